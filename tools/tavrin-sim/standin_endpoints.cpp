// The audio endpoint service as a scenario file describes it, in front of Windows' own: the
// enumerator the module creates is Windows', wrapped, so that its registration of a notification
// client still reaches Windows; its render endpoints are the file's, with the file's ids, property
// stores (its texts, then the physical speakers, then the device format, and nothing else), device
// topologies and states. Windows' endpoint service has no way to give an endpoint an id of the
// file's, a topology it lacks or a state its driver does not report.
#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>

#include <algorithm>
#include <cstring>

#include "platform/owners.h"
#include "platform/sim/endpoint_answers.h"
#include "tools/tavrin-sim/standins.h"
#include "tools/win/support/lock.h"

namespace standin {
namespace {

using machine::EndpointSetup;
using machine::EndpointTopology;
using machine::Operation;
using machine::Part;
using namespace endpoint_answers;


struct Served {
  winsupport::Mutex lock;
  bool serving = false;
  std::vector<EndpointSetup> endpoints;
  LONG live = 0;
};

Served& State() {
  static Served served;
  return served;
}

class Locked : public winsupport::Locked {
 public:
  Locked() : winsupport::Locked(State().lock) {}
};

// The endpoint at a position as it is now; an endpoint the file no longer has reads as the last one
// seen, which cannot happen while a file runs (endpoints are only added before the first start).
EndpointSetup EndpointAt(size_t index) {
  Locked locked;
  const auto& endpoints = State().endpoints;
  return index < endpoints.size() ? endpoints[index] : EndpointSetup{};
}

bool Fails(Operation operation) { return ShouldFail(Part::EndpointService, operation); }

// Reference counting for the stand-in's objects, with a count of those alive so that what the
// module still holds shows as a leak. The enumerator is not among them: the machine watches what
// the module creates itself.
template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  explicit Object(bool counted = true) : counted_(counted) {
    if (counted_) InterlockedIncrement(&State().live);
  }
  virtual ~Object() {
    if (counted_) InterlockedDecrement(&State().live);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) *object = static_cast<IUnknown*>(static_cast<First*>(this));
    else Find<Interfaces...>(iid, object);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  template <typename Head, typename...>
  struct FirstOf {
    using Type = Head;
  };
  using First = typename FirstOf<Interfaces...>::Type;
  template <typename Interface, typename... Rest>
  void Find(REFIID iid, void** object) {
    if (IsEqualIID(iid, __uuidof(Interface))) {
      *object = static_cast<Interface*>(this);
      return;
    }
    if constexpr (sizeof...(Rest) > 0) Find<Rest...>(iid, object);
  }
  bool counted_;
  LONG references_ = 1;
};

// A connector and the part it belongs to, answered by one object: the module asks a connector for
// its part's subtype.
class Connector final : public Object<IConnector, IPart> {
 public:
  enum class Side { Endpoint, Device };
  Connector(size_t endpoint, Side side) : endpoint_(endpoint), side_(side) {}

  HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** connector) override {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    if (side_ == Side::Endpoint && EndpointAt(endpoint_).topology == EndpointTopology::Unconnected) return kNotConnected;
    *connector = new Connector(endpoint_, side_ == Side::Endpoint ? Side::Device : Side::Endpoint);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSubType(GUID* subtype) override {
    if (!subtype) return E_POINTER;
    if (side_ == Side::Endpoint) *subtype = kSpeakerPart;
    else *subtype = EndpointAt(endpoint_).topology == EndpointTopology::Spdif ? KSNODETYPE_SPDIF_INTERFACE : kLineConnectorPart;
    return S_OK;
  }

  // IConnector's other calls and IPart's: the module makes none.
  HRESULT STDMETHODCALLTYPE GetType(ConnectorType*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDataFlow(DataFlow*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectTo(IConnector*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectorIdConnectedTo(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceIdConnectedTo(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetLocalId(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGlobalId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPartType(PartType*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetControlInterfaceCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetControlInterface(UINT, IControlInterface**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumPartsIncoming(IPartsList**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumPartsOutgoing(IPartsList**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTopologyObjects(IDeviceTopology**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Activate(DWORD, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterControlChangeCallback(REFGUID, IControlChangeNotify*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeCallback(IControlChangeNotify*) override { return E_NOTIMPL; }

 private:
  size_t endpoint_;
  Side side_;
};

class Topology final : public Object<IDeviceTopology> {
 public:
  explicit Topology(size_t endpoint) : endpoint_(endpoint) {}

  HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) override {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    if (index != 0) return E_INVALIDARG;  // an endpoint has one connector
    *connector = new Connector(endpoint_, Connector::Side::Endpoint);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectorCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSubunitCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSubunit(UINT, ISubUnit**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPartById(UINT, IPart**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSignalPath(IPart*, IPart*, BOOL, IPartsList**) override { return E_NOTIMPL; }

 private:
  size_t endpoint_;
};

// Reads the endpoint as it is now, as Windows' store does.
class Store final : public Object<IPropertyStore> {
 public:
  explicit Store(size_t endpoint) : endpoint_(endpoint) {}

  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    if (Fails(Operation::StoreGetCount)) return E_FAIL;
    *count = static_cast<DWORD>(StoreKeys(EndpointAt(endpoint_)).size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (Fails(Operation::GetAt)) return E_FAIL;
    const std::vector<PROPERTYKEY> keys = StoreKeys(EndpointAt(endpoint_));
    if (index >= keys.size()) return E_INVALIDARG;
    *key = keys[index];
    return S_OK;
  }
  // A key the store does not hold reads as VT_EMPTY, as on Windows.
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    if (Fails(Operation::GetValue)) return E_FAIL;
    return StoreValue(EndpointAt(endpoint_), key, value);
  }
  // The module reads only; a write would go to the machine's record, which it does not offer.
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

 private:
  size_t endpoint_;
};

class Device final : public Object<IMMDevice> {
 public:
  explicit Device(size_t endpoint) : endpoint_(endpoint) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IDeviceTopology)) return E_NOINTERFACE;
    if (EndpointAt(endpoint_).topology == EndpointTopology::None) return E_NOINTERFACE;
    *object = static_cast<IDeviceTopology*>(new Topology(endpoint_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    if (Fails(Operation::OpenPropertyStore)) return E_FAIL;
    if (access > kStorageAccessMax) return E_INVALIDARG;
    *store = new Store(endpoint_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = nullptr;
    if (Fails(Operation::GetId)) return E_FAIL;
    *id = TaskText(EndpointAt(endpoint_).id);
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    *state = StateOf(EndpointAt(endpoint_));
    return S_OK;
  }

 private:
  size_t endpoint_;
};

// A snapshot of the endpoints in the states asked for, as Windows' collections are.
class Collection final : public Object<IMMDeviceCollection> {
 public:
  explicit Collection(std::vector<size_t> endpoints) : endpoints_(std::move(endpoints)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    if (Fails(Operation::GetCount)) return E_FAIL;
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (Fails(Operation::Item)) return E_FAIL;
    if (index >= endpoints_.size()) return E_INVALIDARG;
    *device = new Device(endpoints_[index]);
    return S_OK;
  }

 private:
  std::vector<size_t> endpoints_;
};

// Windows' enumerator with the file's endpoints: a registration still reaches Windows' service.
class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(IMMDeviceEnumerator* real) : Object(false), real_(real) {}  // takes over the reference

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (Fails(Operation::EnumAudioEndpoints)) return E_FAIL;
    if (!ServingEndpoints()) return real_->EnumAudioEndpoints(flow, mask, devices);
    if (!ListRequestValid(flow, mask)) return E_INVALIDARG;
    std::vector<size_t> listed;
    {
      Locked locked;
      listed = Listed(State().endpoints, flow, mask);
    }
    *devices = new Collection(std::move(listed));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (Fails(Operation::RegisterEndpointNotificationCallback)) return E_FAIL;
    return real_->RegisterEndpointNotificationCallback(client);
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    return real_->UnregisterEndpointNotificationCallback(client);
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    return real_->GetDefaultAudioEndpoint(flow, role, device);
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override { return real_->GetDevice(id, device); }

 private:
  tavrin::ComPtr<IMMDeviceEnumerator> real_;
};

}  // namespace

void ServeEndpoints(const std::vector<machine::EndpointSetup>& endpoints) {
  Locked locked;
  State().endpoints = endpoints;
  State().serving = true;
}

bool ServingEndpoints() {
  Locked locked;
  return State().serving;
}

long LiveEndpointObjects() { return InterlockedCompareExchange(&State().live, 0, 0); }

void StopServingEndpoints() {
  Locked locked;
  State().endpoints.clear();
  State().serving = false;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  static auto real = Real<decltype(&::CoCreateInstance)>("ole32.dll", "CoCreateInstance");
  if (!IsEqualCLSID(clsid, CLSID_MMDeviceEnumerator)) return real(clsid, outer, context, iid, object);
  // Every call is counted, also one that fails before reaching the class.
  const bool injected = Fails(Operation::CoCreateInstance);
  HRESULT hr = real(clsid, outer, context, iid, object);
  if (FAILED(hr) || !object || !*object) return hr;
  tavrin::ComPtr<IUnknown> created(static_cast<IUnknown*>(*object));
  *object = nullptr;
  if (injected) return E_FAIL;
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator;
  hr = created.query(enumerator);
  created.reset();
  if (FAILED(hr)) return hr;
  const tavrin::ComPtr<Enumerator> wrapped(new Enumerator(enumerator.detach()));
  return wrapped->QueryInterface(iid, object);
}

}  // namespace standin
