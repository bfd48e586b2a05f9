// The notification client: the endpoint service reports a speaker change through it, on a thread of
// its own, and it runs the pull there.
#include "platform/win.h"
#include "synchronizer/spidlg.h"

SPIDLG::CNotificationClient::CNotificationClient() = default;

HRESULT SPIDLG::CNotificationClient::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMMNotificationClient)) {
    *object = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The service may count references from its own threads. The object lives inside the synchronizer,
// so no count frees it.
ULONG SPIDLG::CNotificationClient::AddRef() { return refCount.fetch_add(1) + 1; }
ULONG SPIDLG::CNotificationClient::Release() { return refCount.fetch_sub(1) - 1; }

// Additions, removals, state and default changes leave the S/PDIF flags as start-up set them.
HRESULT SPIDLG::CNotificationClient::OnDeviceStateChanged(LPCWSTR, DWORD) { return S_OK; }
HRESULT SPIDLG::CNotificationClient::OnDeviceAdded(LPCWSTR) { return S_OK; }
HRESULT SPIDLG::CNotificationClient::OnDeviceRemoved(LPCWSTR) { return S_OK; }
HRESULT SPIDLG::CNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }

// The count is raised only while the client is open, in one step with looking at it, so a pull
// that starts is one Shutdown sees and waits for.
bool SPIDLG::CNotificationClient::EnterPull() {
  unsigned state = pulls.load(std::memory_order_acquire);
  do {
    if (state & kClientClosed) return false;
  } while (!pulls.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

// After the decrement the synchronizer may be gone at any moment, with one exception: Shutdown
// closed the client while this pull was counted and is waiting for the last counted pull to end
// (or has given up waiting, and left the synchronizer in place for good). That pull alone touches
// the client again, to set the event Shutdown waits on.
void SPIDLG::CNotificationClient::LeavePull() {
  if (pulls.fetch_sub(1, std::memory_order_acq_rel) - 1 == kClientClosed) SetEvent(pullsDone.get());
}

// Any property of the physical-speakers set, on any endpoint, runs a pull over every endpoint on
// this (the service's) thread, in which the endpoint named wins for its own card device.
HRESULT SPIDLG::CNotificationClient::OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) {
  if (!IsEqualGUID(key.fmtid, PKEY_AudioEndpoint_PhysicalSpeakers.fmtid)) return S_OK;
  if (!EnterPull()) return S_OK;  // closed: the table may already be gone
  SPIDLG* synchronizer = owner.load(std::memory_order_acquire);
  if (synchronizer) synchronizer->PullEndpointLayoutToCard(deviceId, PullCause::WindowsChange);
  LeavePull();
  return S_OK;
}
