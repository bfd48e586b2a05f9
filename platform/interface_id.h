// Which interface id goes with which interface type, so that a request for an interface names the
// type alone and can never carry another interface's id. Windows' headers tie ids to types only
// where the compiler offers __uuidof, and the device service's interfaces not at all; this table
// serves both builds alike.
#pragma once
#include "platform/win.h"

namespace tavrin {
// Specialised once per interface the module asks for, with TAVRIN_INTERFACE_ID. An interface with
// no entry cannot be asked for: the request does not compile.
template <typename Interface>
struct InterfaceId;
}  // namespace tavrin

#define TAVRIN_INTERFACE_ID(Interface, iid)          \
  namespace tavrin {                                 \
  template <>                                        \
  struct InterfaceId<Interface> {                    \
    static const IID& Get() { return iid; }          \
  };                                                 \
  }

// Windows' interfaces that the module asks for by id.
TAVRIN_INTERFACE_ID(IMMDeviceEnumerator, IID_IMMDeviceEnumerator)
TAVRIN_INTERFACE_ID(IDeviceTopology, IID_IDeviceTopology)
TAVRIN_INTERFACE_ID(IPart, IID_IPart)
