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

// Any property of the physical-speakers set, on any endpoint, runs a pull over every endpoint on
// this (the service's) thread, in which the endpoint named wins for its own card device. The pull is counted while it runs, and a client that Shutdown has closed
// starts none: Shutdown waits for the count to fall to 0 before it frees what the pull reads. The
// count is raised before `closed` is looked at, so either the pull sees it closed or Shutdown sees
// the pull.
HRESULT SPIDLG::CNotificationClient::OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) {
  if (!IsEqualGUID(key.fmtid, PKEY_AudioEndpoint_PhysicalSpeakers.fmtid)) return S_OK;
  pullsInFlight.fetch_add(1);
  if (!closed.load()) {
    SPIDLG* synchronizer = owner.load(std::memory_order_acquire);
    if (synchronizer) synchronizer->PullEndpointLayoutToCard(deviceId, PullCause::WindowsChange);
  }
  pullsInFlight.fetch_sub(1);  // the last touch of this object
  return S_OK;
}
