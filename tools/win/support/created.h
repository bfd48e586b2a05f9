// What CoCreateInstance gave a module, recorded: the endpoint enumerator wrapped for an observer
// (enumerator.h), and the objects the module made held by a reference of the recorder's own, so
// that a program can tell afterwards whether the module let each of them go.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/owners.h"
#include "tools/win/support/enumerator.h"
#include "tools/win/support/lock.h"

namespace winsupport {

class CreationRecorder {
 public:
  // Objects of the `unheld` classes are not held: their own service counts what of them is live.
  explicit CreationRecorder(std::vector<CLSID> unheld);

  // Takes what a CoCreateInstance(clsid, ..., iid, object) call gave: an endpoint enumerator is
  // replaced with one observed by `observer` (none: left as it is), and what was made is held.
  // Returns the call's result, or why the enumerator could not be wrapped.
  HRESULT Record(HRESULT created, REFCLSID clsid, REFIID iid, void** object,
                 const std::shared_ptr<EnumeratorObserver>& observer);
  // Holds an object the module was given otherwise (DirectSoundCreate8), or made of `clsid`.
  void Hold(IUnknown* object, REFCLSID clsid = CLSID_NULL);
  // The classes of the objects held that are referenced by more than the recorder (CLSID_NULL for
  // one held otherwise).
  std::vector<CLSID> StillReferenced();
  void ReleaseAll();

 private:
  std::vector<CLSID> unheld_;
  Mutex lock_;
  struct Held {
    tavrin::ComPtr<IUnknown> object;
    CLSID clsid;
  };
  std::vector<Held> objects_;
};

}  // namespace winsupport
