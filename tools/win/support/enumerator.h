// The endpoint enumerator a module is given, wrapped so that a program sees the module's calls on
// it and which notification client the module registers: Wine never calls a registered client,
// so a program that delivers notifications in Wine's stead needs the one the module holds.
#pragma once
#include <windows.h>
#include <mmdeviceapi.h>

#include <memory>

namespace winsupport {

class EnumeratorObserver {
 public:
  virtual ~EnumeratorObserver() = default;
  // Any call of the module through the enumerator, after the real enumerator has answered it.
  virtual void Called() = 0;
  // A client the real enumerator accepted, and one the module unregistered; after Called().
  virtual void Registered(IMMNotificationClient* client) = 0;
  virtual void Unregistered(IMMNotificationClient* client) = 0;
};

// Replaces the endpoint enumerator in *object (as CoCreateInstance made it for the interface
// `iid`) with the observed wrapper around it, for the same interface. On failure *object is empty
// and the enumerator is released. The wrapper keeps the observer for as long as it lives.
HRESULT WrapEnumerator(REFIID iid, void** object, std::shared_ptr<EnumeratorObserver> observer);

}  // namespace winsupport
