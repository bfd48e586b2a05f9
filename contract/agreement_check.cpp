// Proves that the declarations used by builds without Windows (contract/device_service_decl.h)
// agree with the contract as the IDL compiler generates it from contract/device_service.idl: the
// same class and interface ids and records of the same size with every field at the same offset
// (checked while this file compiles), and every method in the same slot of its interface's table
// (checked when it runs: exit code 0 when all agree).
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "contract/device_service.h"  // on Windows: the generated declarations

namespace own {
#include "contract/device_service_decl.h"
}  // namespace own

namespace {

constexpr bool Same(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

static_assert(Same(own::CLSID_DeviceService, __uuidof(::DeviceService)), "class id");
static_assert(Same(own::IID_ICardDeviceList, __uuidof(::ICardDeviceList)), "ICardDeviceList id");
static_assert(Same(own::IID_ICardDevice, __uuidof(::ICardDevice)), "ICardDevice id");
static_assert(Same(own::IID_ISpeakerLayoutControl, __uuidof(::ISpeakerLayoutControl)), "ISpeakerLayoutControl id");
static_assert(Same(own::IID_IOperatingModeControl, __uuidof(::IOperatingModeControl)), "IOperatingModeControl id");
static_assert(Same(own::IID_IJackSenseControl, __uuidof(::IJackSenseControl)), "IJackSenseControl id");
static_assert(Same(own::IID_IEventSource, __uuidof(::IEventSource)), "IEventSource id");
static_assert(Same(own::IID_IFeatureList, __uuidof(::IFeatureList)), "IFeatureList id");
static_assert(Same(own::IID_INotifySink, __uuidof(::INotifySink)), "INotifySink id");

#define SAME_FIELD(Record, field)                                                      \
  static_assert(offsetof(own::Record, field) == offsetof(::Record, field) &&          \
                    sizeof(own::Record::field) == sizeof(::Record::field),             \
                #Record "." #field)
static_assert(sizeof(own::DeviceDescriptor) == sizeof(::DeviceDescriptor), "DeviceDescriptor size");
SAME_FIELD(DeviceDescriptor, size);
SAME_FIELD(DeviceDescriptor, name);
static_assert(sizeof(own::LayoutItem) == sizeof(::LayoutItem), "LayoutItem size");
SAME_FIELD(LayoutItem, reserved);
SAME_FIELD(LayoutItem, layout);
static_assert(sizeof(own::FeatureEntry) == sizeof(::FeatureEntry), "FeatureEntry size");
SAME_FIELD(FeatureEntry, id);
SAME_FIELD(FeatureEntry, value);

// The slot of a virtual method in its interface's table, from its member pointer (this compiler's
// ABI stores 1 + the slot's byte offset in the table for a virtual method).
template <typename Method>
long SlotOf(Method method) {
  struct {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  } parts;
  static_assert(sizeof(Method) == sizeof parts, "a member pointer of two words");
  std::memcpy(&parts, &method, sizeof parts);
  return static_cast<long>((parts.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

int g_disagreements = 0;

void Compare(const char* name, long generated, long declared, long expected) {
  if (generated == expected && declared == expected) return;
  std::printf("FAIL %s: slot %ld in the generated header, %ld in the declarations, %ld expected\n", name, generated,
              declared, expected);
  ++g_disagreements;
}

// The slot of each method, counted from IUnknown's three.
#define SLOT(Interface, Method, slot) \
  Compare(#Interface "::" #Method, SlotOf(&::Interface::Method), SlotOf(&own::Interface::Method), slot)

}  // namespace

int main() {
  SLOT(INotifySink, Notify, 3);
  SLOT(IEventSource, Advise, 3);
  SLOT(IEventSource, Reserved1, 4);
  SLOT(IEventSource, Unadvise, 5);
  SLOT(IEventSource, ResumeEvents, 6);
  SLOT(IEventSource, PauseEvents, 7);
  SLOT(IFeatureList, GetFeatureEntry, 3);
  SLOT(IFeatureList, GetFeatureValue, 4);
  SLOT(IFeatureList, SetFeatureValue, 5);
  SLOT(ISpeakerLayoutControl, GetItemCount, 3);
  SLOT(ISpeakerLayoutControl, GetItem, 4);
  SLOT(ISpeakerLayoutControl, Reserved1, 5);
  SLOT(ISpeakerLayoutControl, GetCurrentItem, 6);
  SLOT(ISpeakerLayoutControl, SelectItem, 7);
  SLOT(IOperatingModeControl, Reserved1, 3);
  SLOT(IOperatingModeControl, Reserved2, 4);
  SLOT(IOperatingModeControl, Reserved3, 5);
  SLOT(IOperatingModeControl, GetCurrentMode, 6);
  SLOT(IJackSenseControl, GetJackState, 3);
  SLOT(IJackSenseControl, Reserved1, 4);
  SLOT(IJackSenseControl, GetSetting, 5);
  SLOT(ICardDevice, GetDescriptor, 3);
  SLOT(ICardDevice, Reserved1, 4);
  SLOT(ICardDevice, GetControl, 5);
  SLOT(ICardDeviceList, GetDevice, 3);
  std::printf("%s: %d disagreements\n", g_disagreements ? "FAIL" : "ok", g_disagreements);
  return g_disagreements ? 1 : 0;
}
