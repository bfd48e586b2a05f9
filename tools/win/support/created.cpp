/*
 * Each creation result passes through Record, which wraps an endpoint enumerator before holding
 * it. StillReferenced then looks for owners beyond the recorder's own list, so it has to be asked
 * before ReleaseAll empties that list.
 */
#include "tools/win/support/created.h"

#include <algorithm>
#include <utility>

namespace winsupport {

CreationRecorder::CreationRecorder(std::vector<CLSID> unheld) : unheld_(std::move(unheld)) {}

HRESULT CreationRecorder::Record(HRESULT created, REFCLSID clsid, REFIID iid, void** object,
                                 const std::shared_ptr<EnumeratorObserver>& observer) {
  HRESULT hr = created;
  if (SUCCEEDED(hr) && object && *object && IsEqualCLSID(clsid, CLSID_MMDeviceEnumerator) && observer)
    hr = WrapEnumerator(iid, object, observer);
  const bool unheld = std::any_of(unheld_.begin(), unheld_.end(),
                                  [&clsid](const CLSID& other) { return IsEqualCLSID(clsid, other) != FALSE; });
  // This runs after the wrapping, so the held object is the one the module received, and a failed
  // wrap holds nothing.
  if (SUCCEEDED(hr) && object && *object && !unheld) Hold(static_cast<IUnknown*>(*object), clsid);
  return hr;
}

void CreationRecorder::Hold(IUnknown* object, REFCLSID clsid) {
  if (!object) return;
  Held held{tavrin::ComPtr<IUnknown>::Borrow(object), clsid};
  Locked locked(lock_);
  objects_.push_back(std::move(held));
}

std::vector<CLSID> CreationRecorder::StillReferenced() {
  Locked locked(lock_);
  std::vector<CLSID> referenced;
  for (const Held& held : objects_)
    if (tavrin::OtherReferences(held.object) > 0) referenced.push_back(held.clsid);
  return referenced;
}

void CreationRecorder::ReleaseAll() {
  std::vector<Held> held;
  {
    Locked locked(lock_);
    // The swapped-out entries are destroyed when the function returns, after the lock is gone, so
    // no object's release runs under it.
    held.swap(objects_);
  }
}

}  // namespace winsupport
