// The simulated Windows audio endpoint service: the enumerator of CLSID_MMDeviceEnumerator, its
// collections of render endpoints, each endpoint's property store and device topology, and the
// notification clients, which it calls on a thread of its own.
//
// As on Windows, a collection is a snapshot of the endpoints in the asked-for states, while a
// property store reads the endpoint as it is now. UnregisterEndpointNotificationCallback returns
// only once no call into that client is in progress, so that no call reaches a client after its
// unregistration has returned; unregistering from inside a notification would deadlock on Windows,
// and is reported as a fault here instead.
#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/core_internal.h"
#include "platform/sim/endpoint_answers.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

using namespace endpoint_answers;

// The size of a WAVEFORMATEXTENSIBLE, as the audio engine reports a mix format.
constexpr DWORD kExtensibleSize = 40;

// Guarded by the machine's lock. Outside a reset, endpoints are only appended, so a position
// identifies one endpoint for the life of a machine; the COM objects below keep that position
// instead of a pointer, which a push_back could invalidate. clients holds one entry per
// registration, so the same pointer may appear more than once, and no reference is taken on it
// here.
struct CoreAudio {
  std::vector<EndpointSetup> endpoints;
  std::vector<IMMNotificationClient*> clients;
};

CoreAudio& State() {
  // Allocated once and never deleted, so a thread still running while the process exits does not
  // find it destroyed.
  static CoreAudio* state = new CoreAudio;
  return *state;
}

// Held by the service's thread while it calls clients; an unregistration waits for it.
std::mutex& DispatchMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// True on a thread while it is inside DeliverPropertyChange. It lets an unregistration tell a call
// made from within a notification, which would wait for itself, from one on another thread, which
// can wait.
thread_local bool dispatching = false;

std::u16string Widen(const std::string& text) {
  std::u16string wide;
  // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9. Each byte gives one UTF-16 unit.
  for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
  return wide;
}

// Call with the machine's lock held. A client registered twice still counts as registered after
// one of its entries is removed.
bool Registered(IMMNotificationClient* client) {
  const auto& clients = State().clients;
  return std::find(clients.begin(), clients.end(), client) != clients.end();
}

std::string EndpointName(int index) {
  // The lock is recursive, so the constructors below can call this from methods that already hold
  // it.
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const auto& endpoints = State().endpoints;
  if (index < 0 || static_cast<size_t>(index) >= endpoints.size()) return "endpoint " + std::to_string(index);
  return "endpoint " + std::to_string(index) + " \"" + endpoints[static_cast<size_t>(index)].id + "\"";
}

// On the service's thread: every client registered when its turn comes is called, outside the
// machine's lock.
void DeliverPropertyChange(const std::u16string& id, const PROPERTYKEY& key) {
  // Held for the whole delivery and taken before the machine's lock. Code that holds the machine's
  // lock must therefore not block on this mutex, or the two threads would wait for each other.
  std::lock_guard<std::mutex> dispatch(DispatchMutex());
  dispatching = true;
  std::vector<IMMNotificationClient*> clients;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // Iterating over a copy lets a client register or unregister during its callback without
    // invalidating the loop. A client added after this point first hears of the next change.
    clients = State().clients;
  }
  for (IMMNotificationClient* client : clients) {
    {
      std::lock_guard<std::recursive_mutex> guard(Lock());
      // Skips a client that was unregistered since the copy was made. One removed just after this
      // check may still be called, but its unregistration then waits on the dispatch mutex, so it
      // has not returned yet.
      if (!Registered(client)) continue;
    }
    client->OnPropertyValueChanged(id.c_str(), key);
  }
  dispatching = false;
}

// The index is not range-checked here, so callers validate it first. The id is copied into the
// task, so the delivery does not look the endpoint up again.
void QueuePropertyChange(int index, const PROPERTYKEY& key) {
  std::u16string id;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    id = Widen(State().endpoints[static_cast<size_t>(index)].id);
  }
  RunOnServiceThread([id, key] { DeliverPropertyChange(id, key); });
}

// ---- the service's objects

// A connector and the part it belongs to, answered by one object: the module asks a connector for
// its part's subtype.
class Connector final : public SimObject<IConnector, IPart> {
 public:
  // Endpoint is the connector the topology hands out; Device is the one at the other end of the
  // connection.
  enum class Side { Endpoint, Device };
  Connector(int endpoint, Side side)
      : SimObject(std::string(side == Side::Endpoint ? "IConnector of " : "connected-to IConnector of ") +
                  EndpointName(endpoint)),
        endpoint_(endpoint),
        side_(side) {}

  HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** connector) override {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    // The far connector is made on request and not stored, so the two ends hold no references to
    // each other. An Unconnected endpoint is refused from its own side; from the Device side the
    // way back to the endpoint is always answered.
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (side_ == Side::Endpoint &&
        State().endpoints[static_cast<size_t>(endpoint_)].topology == EndpointTopology::Unconnected)
      return kNotConnected;
    *connector = MakeObject<Connector>(endpoint_, side_ == Side::Endpoint ? Side::Device : Side::Endpoint);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetSubType(GUID* subtype) override {
    if (!subtype) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // The endpoint's own side reports a speaker whatever the topology. Telling a digital output
    // from an analogue one takes the far side: GetConnector(0), then GetConnectedTo, then
    // GetSubType on the result.
    if (side_ == Side::Endpoint) {
      *subtype = kSpeakerPart;
    } else {
      const bool spdif = State().endpoints[static_cast<size_t>(endpoint_)].topology == EndpointTopology::Spdif;
      *subtype = spdif ? KSNODETYPE_SPDIF_INTERFACE : kLineConnectorPart;
    }
    return S_OK;
  }

 private:
  int endpoint_;
  Side side_;
};

class Topology final : public SimObject<IDeviceTopology> {
 public:
  explicit Topology(int endpoint) : SimObject("IDeviceTopology of " + EndpointName(endpoint)), endpoint_(endpoint) {}

  HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) override {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    if (index != 0) return E_INVALIDARG;  // an endpoint has one connector
    *connector = MakeObject<Connector>(endpoint_, Connector::Side::Endpoint);
    return S_OK;
  }

 private:
  int endpoint_;
};

// Keeps the position and no values, so a store opened before ChangeEndpoint returns the changed
// values afterwards.
class Store final : public SimObject<IPropertyStore> {
 public:
  explicit Store(int endpoint) : SimObject("IPropertyStore of " + EndpointName(endpoint)), endpoint_(endpoint) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (ShouldFail(Operation::StoreGetCount, kEndpointServiceScope)) return E_FAIL;
    *count = static_cast<DWORD>(StoreKeys(Endpoint()).size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (ShouldFail(Operation::GetAt, kEndpointServiceScope)) return E_FAIL;
    // The key list is built anew for each call, so an index is checked against the endpoint's
    // set-up at this moment, not at the time of an earlier GetCount.
    const std::vector<PROPERTYKEY> keys = StoreKeys(Endpoint());
    if (index >= keys.size()) return E_INVALIDARG;
    *key = keys[index];
    return S_OK;
  }

  // A key the store does not hold reads as VT_EMPTY, as on Windows.
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // Initialised before anything can fail, so the caller may pass the value to PropVariantClear
    // whatever the result.
    PropVariantInit(value);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (ShouldFail(Operation::GetValue, kEndpointServiceScope)) return E_FAIL;
    return StoreValue(Endpoint(), key, value);
  }

 private:
  // Call with the machine's lock held, and drop the reference before releasing it: AddEndpoint may
  // reallocate the vector.
  const EndpointSetup& Endpoint() const { return State().endpoints[static_cast<size_t>(endpoint_)]; }
  int endpoint_;
};

class Device final : public SimObject<IMMDevice> {
 public:
  explicit Device(int endpoint) : SimObject("IMMDevice of " + EndpointName(endpoint)), endpoint_(endpoint) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IDeviceTopology) return E_NOINTERFACE;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // An endpoint with topology None has no topology object at all, while an Unconnected one does
    // and is refused later, in GetConnectedTo.
    if (State().endpoints[static_cast<size_t>(endpoint_)].topology == EndpointTopology::None) return E_NOINTERFACE;
    *object = static_cast<IDeviceTopology*>(MakeObject<Topology>(endpoint_));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // Asked before the access mode is checked, so a call with a bad mode is counted too, as in
    // CoCreateInstance.
    if (ShouldFail(Operation::OpenPropertyStore, kEndpointServiceScope)) return E_FAIL;
    if (access > kStorageAccessMax) return E_INVALIDARG;
    *store = MakeObject<Store>(endpoint_);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = nullptr;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (ShouldFail(Operation::GetId, kEndpointServiceScope)) return E_FAIL;
    *id = TaskText(State().endpoints[static_cast<size_t>(endpoint_)].id);
    // TaskText may return null, which is reported as lack of memory. On success the caller owns
    // the string and frees it with CoTaskMemFree.
    return *id ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    *state = StateOf(State().endpoints[static_cast<size_t>(endpoint_)]);
    return S_OK;
  }

 private:
  int endpoint_;
};

// The snapshot covers which endpoints are listed, not their set-up: a Device taken from it reads
// the endpoint's current state. The list is fixed at construction.
class Collection final : public SimObject<IMMDeviceCollection> {
 public:
  explicit Collection(std::vector<int> endpoints)
      : SimObject("IMMDeviceCollection of " + std::to_string(endpoints.size()) + " endpoints"),
        endpoints_(std::move(endpoints)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    if (ShouldFail(Operation::GetCount, kEndpointServiceScope)) return E_FAIL;
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (ShouldFail(Operation::Item, kEndpointServiceScope)) return E_FAIL;
    // The index counts within this collection, not within the machine. With endpoints 0 and 2
    // listed, Item(1) gives endpoint 2 and Item(2) is refused.
    if (index >= endpoints_.size()) return E_INVALIDARG;
    *device = MakeObject<Device>(endpoints_[index]);
    return S_OK;
  }

 private:
  std::vector<int> endpoints_;
};

// Holds no state of its own. Registrations live in State(), so they outlast the enumerator they
// were made through and can be removed through another.
class Enumerator final : public SimObject<IMMDeviceEnumerator> {
 public:
  Enumerator() : SimObject("IMMDeviceEnumerator") {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (ShouldFail(Operation::EnumAudioEndpoints, kEndpointServiceScope)) return E_FAIL;
    if (!ListRequestValid(flow, stateMask)) return E_INVALIDARG;
    const std::vector<size_t> positions = Listed(State().endpoints, flow, stateMask);
    std::vector<int> listed(positions.begin(), positions.end());
    *devices = MakeObject<Collection>(std::move(listed));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (ShouldFail(Operation::RegisterEndpointNotificationCallback, kEndpointServiceScope)) return E_FAIL;
    if (!client) return E_POINTER;
    // No AddRef is made, so the client must stay alive until it is unregistered. Registering it
    // twice adds two entries, and a change is then delivered to it twice.
    State().clients.push_back(client);
    TrackOpen("registration", client, "endpoint notification client");
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    {
      std::lock_guard<std::recursive_mutex> guard(Lock());
      auto& clients = State().clients;
      auto found = std::find(clients.begin(), clients.end(), client);
      if (found == clients.end()) return E_NOTFOUND;
      // Removed before the wait below, so a delivery that has not yet reached this client skips
      // it. One call undoes one registration.
      clients.erase(found);
      // Tracking ends with the last entry: of two registrations, the first removal leaves it open
      // and the second closes it.
      if (!Registered(client)) TrackClose("registration", client);
    }
    // This thread already holds the dispatch mutex, so waiting for it here would never end. The
    // entry is already gone, hence S_OK.
    if (dispatching) {
      ReportFault("UnregisterEndpointNotificationCallback from inside an endpoint notification (deadlocks on Windows)");
      return S_OK;
    }
    // A notification being delivered finishes before the client is given back, however long the
    // client takes: one held up in a hanging call to the card's service holds this up as long.
    core::WaitLettingHangsEnd([] {
      // Tried, not locked, because this runs under the machine's lock, which the delivering thread
      // needs to finish. Getting the mutex once is enough, so it is released immediately: any
      // later delivery copies a list without this registration.
      if (!DispatchMutex().try_lock()) return false;
      DispatchMutex().unlock();
      return true;
    });
    return S_OK;
  }
};

// Reached through CoCreateInstance, which has already cleared *object and calls this without the
// machine's lock.
HRESULT CreateEnumerator(REFIID iid, void** object) {
  if (iid != IID_IUnknown && iid != IID_IMMDeviceEnumerator) return E_NOINTERFACE;
  *object = static_cast<IMMDeviceEnumerator*>(MakeObject<Enumerator>());
  return S_OK;
}


// Windows' own change of an endpoint's set-up, whoever asked for it.
void RecordEndpointChange(int index, const EndpointSetup& endpoint) {
  // Both callers hold the lock and have already updated the endpoint, so the effect shows the
  // set-up after the change.
  RecordEffect(Effect::EndpointChanged(index, endpoint.id, endpoint.channels, endpoint.hasSpeakers, endpoint.speakers),
               Actor::Windows);
}

}  // namespace

// Runs after ResetKernel has stopped the service's thread, so the clients can be dropped without
// the dispatch mutex. It must also follow ResetComRuntime, which empties the class table; in the
// other order CoCreateInstance would answer REGDB_E_CLASSNOTREG.
void core::ResetEndpointService() {
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    State().endpoints.clear();
    State().clients.clear();
  }
  RegisterComClass(CLSID_MMDeviceEnumerator, CreateEnumerator, Part::EndpointService);
}

int AddEndpoint(const EndpointSetup& setup) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().endpoints.push_back(setup);
  // The position of the new endpoint, 0 for the first, is what the functions below take as index.
  // Adding one sends no notification.
  return static_cast<int>(State().endpoints.size()) - 1;
}

EndpointState GetEndpointState(int index) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  // at() throws std::out_of_range for a bad index, including a negative one, which becomes a huge
  // size_t.
  const EndpointSetup& endpoint = State().endpoints.at(static_cast<size_t>(index));
  return EndpointState{endpoint.hasFormat, endpoint.formatSize, endpoint.channels, endpoint.hasSpeakers,
                       endpoint.speakers};
}

// A value not given stays as it was. Clients are told of a change to the physical speakers even
// when only the channel count was passed.
void ChangeEndpoint(int index, std::optional<WORD> channels, std::optional<DWORD> speakers) {
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    EndpointSetup& endpoint = State().endpoints.at(static_cast<size_t>(index));
    // An endpoint without a format gains one even if only speakers are given; an existing format
    // keeps its size.
    if (!endpoint.hasFormat) {
      endpoint.hasFormat = true;
      endpoint.formatSize = kExtensibleSize;
    }
    if (channels) endpoint.channels = *channels;
    if (speakers) {
      endpoint.hasSpeakers = true;
      endpoint.speakers = *speakers;
    }
    RecordEndpointChange(index, endpoint);
  }
  // Queued once the lock has been released and the new values are in place, so a client that reads
  // the store from its callback sees them.
  QueuePropertyChange(index, PKEY_AudioEndpoint_PhysicalSpeakers);
}

void NotifyEndpointProperty(int index, const PROPERTYKEY& key) {
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // Throws here, on the caller's thread, before QueuePropertyChange indexes without a check. No
    // value of the endpoint is altered.
    State().endpoints.at(static_cast<size_t>(index));  // the endpoint must exist
  }
  QueuePropertyChange(index, key);
}

bool ApplySpeakerSetup(const std::string& id, DWORD mask) {
  int index = -1;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    auto& endpoints = State().endpoints;
    // Stops at the first endpoint with this id. If there is none, the function returns false with
    // nothing changed, recorded or queued.
    for (size_t i = 0; i < endpoints.size() && index < 0; ++i)
      if (endpoints[i].id == id) index = static_cast<int>(i);
    if (index < 0) return false;
    EndpointSetup& endpoint = endpoints[static_cast<size_t>(index)];
    endpoint.hasSpeakers = true;
    endpoint.speakers = mask;
    // A zero mask is stored as the speakers but leaves the format and channel count alone, since
    // counting its bits would give zero channels.
    if (mask != 0) {
      if (!endpoint.hasFormat) {
        endpoint.hasFormat = true;
        endpoint.formatSize = kExtensibleSize;
      }
      // One channel per speaker bit: 0x3 gives 2, 0x3F gives 6.
      endpoint.channels = static_cast<WORD>(std::bitset<32>(mask).count());
    }
    RecordEndpointChange(index, endpoint);
  }
  QueuePropertyChange(index, PKEY_AudioEndpoint_PhysicalSpeakers);
  return true;
}

int EndpointRegistrations() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  // Counts registrations, not distinct clients: one registered twice counts as two.
  return static_cast<int>(State().clients.size());
}

}  // namespace sim
