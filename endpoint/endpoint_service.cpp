// The connection to the Windows audio endpoint service (NT 6 and later): the enumerator, the
// registration of the notification client, and the S/PDIF tagging of the render endpoints.
#include <cstring>
#include <utility>

#include "endpoint/endpoint_internal.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

using endpoint_detail::ListActiveRenderEndpoints;
using tavrin::ComPtr;

// From the registration on, the endpoint service may call the client on threads of its own; the
// client's owner is set before this runs, so such a call already finds its synchronizer. The event
// that ends Shutdown's wait for running pulls exists before any pull can: without it a pull could
// not be waited for, so the client is not registered at all, as if the registration had failed.
HRESULT SPIDLG::ConnectEndpointService() {
  ComPtr<IMMDeviceEnumerator> created;
  const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(created));
  if (FAILED(hr)) return hr;
  // After a failed registration, or none, the enumerator stays until Shutdown, which still
  // unregisters.
  Enumerator = std::move(created);
  NotificationClient.pullsDone.attach(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!NotificationClient.pullsDone) return E_FAIL;
  return Enumerator->RegisterEndpointNotificationCallback(&NotificationClient);
}

namespace {

// How long teardown waits for running pulls: the bound the legacy path gives its watcher.
constexpr DWORD kPullWaitTimeoutMs = 5000;

}  // namespace

// Shuts the endpoint service out before the device table goes:
//  1. close the client, so that no notification, on its way or to come, starts a pull;
//  2. wait for the pulls that were counted before the close: they read the table and the
//     enumerator. The last one to end sets pullsDone;
//  3. once they have ended, unregister the client, so that the service calls it no more;
//  4. close the event and release the enumerator.
// The wait sleeps on the event rather than spinning: a pull is a round of calls into the endpoint
// service and the card's, which may take a while, and the host thread should not burn a processor
// the pull's thread may need.
//
// The wait is bounded: a pull waits on calls into the card's service, in another process, and a
// service that hangs must not hang the host's ReleaseDLL with it. That is why the client is closed
// and the pulls waited for before the unregistration, not after: the endpoint service gives a
// client back only once the notification it is delivering has returned, so unregistering while a
// pull hangs in that notification would hang the host as long, and the bound would never be
// reached. Once the pulls have ended, a notification still being delivered finds the client closed
// and returns at once, so the unregistration does not wait for long.
//
// Only the event tells that the last pull is done with the client (it sets the event after its
// count is down), so whatever the wait ends with but the event, the pulls are taken to be running.
// Nothing they read may then be freed under them, and the client is not unregistered: steps 3 and
// 4 are not taken, and false tells Shutdown to leave the table and this object as well. The
// registration stays with a client that is closed for good: whatever the service delivers to it
// later returns at once, touching nothing but the client, which lives as long as this object,
// that is for the life of the process, in a module that stays loaded. The pull that ends last
// finds everything in place and sets an event nobody waits on. It does not free anything itself,
// which would be neither simple nor safe: it runs on a thread that is not in the host thread's
// apartment, where the card's controls in the table were obtained and must be released, it cannot
// unregister the client from inside the notification it runs in, and it returns through the
// module's code, so it cannot drop the module's reference either.
bool SPIDLG::ReleaseEndpointService() {
  if (!Enumerator) return true;
  const unsigned running = NotificationClient.pulls.fetch_or(CNotificationClient::kClientClosed,
                                                             std::memory_order_acq_rel);
  if (running != 0 && WaitForSingleObject(NotificationClient.pullsDone.get(), kPullWaitTimeoutMs) != WAIT_OBJECT_0)
    return false;
  Enumerator->UnregisterEndpointNotificationCallback(&NotificationClient);  // also after a failed registration
  NotificationClient.pullsDone.reset();
  Enumerator.reset();
  return true;
}

HRESULT endpoint_detail::ListActiveRenderEndpoints(IMMDeviceEnumerator* enumerator,
                                                   ComPtr<IMMDeviceCollection>& endpoints, UINT* count) {
  *count = 0;
  if (!enumerator) return E_FAIL;
  HRESULT hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put());
  if (FAILED(hr)) return hr;
  UINT listed = 0;
  hr = endpoints->GetCount(&listed);
  if (FAILED(hr)) {
    endpoints.reset();
    return hr;
  }
  *count = listed;
  return S_OK;
}

// Flags are written once each, with their final value: a pull on the service's thread sees a flag
// either still 0 or final. Positions from kSpdifSlots on have no flag: the push and the pull look at
// such an endpoint itself whenever they come to it.
// A passing failure of the listing or of one Item must not leave an S/PDIF output taken for an
// ordinary one for the rest of the run: what could not be looked at is marked undetermined, and
// the next push or pull tags again first. The flags are written before the mark is cleared.
HRESULT SPIDLG::TagSpdifEndpoints() {
  ComPtr<IMMDeviceCollection> endpoints;
  UINT count = 0;
  const HRESULT hr = ListActiveRenderEndpoints(Enumerator.get(), endpoints, &count);
  if (FAILED(hr)) {
    SpdifUndetermined.store(kEverySpdifSlot, std::memory_order_release);
    return hr;
  }

  DWORD undetermined = 0;
  for (UINT position = 0; position < count && position < static_cast<UINT>(kSpdifSlots); ++position) {
    DWORD flag = 0;
    ComPtr<IMMDevice> endpoint;
    if (SUCCEEDED(endpoints->Item(position, endpoint.put())))
      flag = IsSpdifEndpoint(endpoint.get());
    else
      undetermined |= 1u << position;
    SpdifFlags[position].store(flag, std::memory_order_release);
  }
  SpdifUndetermined.store(undetermined, std::memory_order_release);
  return S_OK;
}

// Runs on the host thread and on the endpoint service's; two taggings at once write the same flags.
void SPIDLG::RetagSpdifEndpointsIfUndetermined() {
  if (SpdifUndetermined.load(std::memory_order_acquire) != 0) TagSpdifEndpoints();
}

// An endpoint is an S/PDIF output when the part on the other side of its first connector is an
// S/PDIF interface. Whatever cannot be followed counts as not S/PDIF. Scope releases the part, the
// connected-to connector, the connector and the topology, in that order.
DWORD SPIDLG::IsSpdifEndpoint(IMMDevice* endpoint) {
  if (!endpoint) return 0;
  ComPtr<IDeviceTopology> topology;
  if (FAILED(endpoint->Activate(topology.iid(), CLSCTX_ALL, nullptr, topology.put_void()))) return 0;
  ComPtr<IConnector> connector;
  if (FAILED(topology->GetConnector(0, connector.put()))) return 0;
  ComPtr<IConnector> connectedTo;
  if (FAILED(connector->GetConnectedTo(connectedTo.put()))) return 0;
  ComPtr<IPart> part;
  if (FAILED(connectedTo.query(part))) return 0;
  GUID subtype;
  std::memset(&subtype, 0, sizeof(subtype));
  if (FAILED(part->GetSubType(&subtype))) return 0;
  return IsEqualGUID(subtype, KSNODETYPE_SPDIF_INTERFACE) ? 1 : 0;
}
