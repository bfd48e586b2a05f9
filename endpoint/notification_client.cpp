// Windows to card on NT 6 and later: the endpoint service reports a speaker change through the
// notification client, and the pull gives each card device the layout its endpoint's format implies.
#include "device/device_table.h"
#include "contract/layouts.h"
#include "endpoint/endpoint_internal.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

using endpoint_detail::ListActiveRenderEndpoints;
using endpoint_detail::ReadDeviceFormatChannels;
using endpoint_detail::VisitCandidateEndpoints;
using tavrin::ComPtr;
using tavrin::PropVariantValue;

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

// Any property of the physical-speakers set, on any endpoint, runs a full pull on this (the
// service's) thread. The pull is counted while it runs, and a client that Shutdown has closed
// starts none: Shutdown waits for the count to fall to 0 before it frees what the pull reads. The
// count is raised before `closed` is looked at, so either the pull sees it closed or Shutdown sees
// the pull.
HRESULT SPIDLG::CNotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) {
  if (!IsEqualGUID(key.fmtid, PKEY_AudioEndpoint_PhysicalSpeakers.fmtid)) return S_OK;
  pullsInFlight.fetch_add(1);
  if (!closed.load()) {
    SPIDLG* synchronizer = owner.load(std::memory_order_acquire);
    if (synchronizer) synchronizer->PullEndpointLayoutToCard();
  }
  pullsInFlight.fetch_sub(1);  // the last touch of this object
  return S_OK;
}

namespace {

// Only the presence of the property with its type matters: an endpoint without a Windows speaker
// configuration is left alone.
bool HasPhysicalSpeakers(IPropertyStore* store) {
  PropVariantValue speakers;
  return SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_PhysicalSpeakers, speakers.put())) && speakers.get().vt == VT_UI4;
}

}  // namespace

// Looks at neither the card's current layout nor its headphone state, and does not pause the
// card's events: the push that the selection's layout event causes derives the same layout from
// the same channel count and starts nothing. Runs on the service's thread, or on the
// synchronizer's inside a push whose tool start was refused.
DWORD SPIDLG::PullEndpointLayoutToCard() {
  ComPtr<IMMDeviceCollection> endpoints;
  UINT count = 0;
  if (FAILED(ListActiveRenderEndpoints(Enumerator.get(), endpoints, &count))) return 0;

  VisitCandidateEndpoints(SpdifFlags, endpoints.get(), count, [this](IMMDevice*, IPropertyStore* store) {
    const int device = FindDeviceForEndpoint(store);
    if (device < 0) return;
    if (!HasPhysicalSpeakers(store)) return;
    int channels = 0;
    if (!ReadDeviceFormatChannels(store, &channels)) return;
    SpeakerLayout layout = LAYOUT_NONE;
    LayoutFromChannelCount(device, channels, layout);
    if (IsEqualGUID(layout, LAYOUT_NONE)) return;  // 1, 3, 5 channels and the like select nothing
    SelectLayoutViaService(device, layout);
  });
  return 1;
}
