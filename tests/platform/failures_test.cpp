// The failures a scenario's `fails` lines make, as both machines make them: the Nth call of an
// operation fails, the calls before and after it do not, and the count is of the operation in its
// part of the machine. On Windows the calls pass through the runner's stand-ins, which must count
// as the simulated platform does for a fault sweep's call numbers to name the same call on both.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/owners.h"
#include "platform/win.h"
#include "tests/platform/test_machine.h"

namespace {

using machine::Operation;
using machine::Part;

class Failures : public ::testing::Test {
 protected:
  void SetUp() override { platform_test::FreshMachine(); }
  void TearDown() override { EXPECT_EQ(platform_test::LeftBehind(), ""); }
};

// A client that takes no notification to heart.
class QuietClient final : public IMMNotificationClient {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IMMNotificationClient)) return E_NOINTERFACE;
    *object = static_cast<IMMNotificationClient*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

// The endpoint service's objects down to one endpoint's store, each made once.
struct Endpoint {
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator;
  tavrin::ComPtr<IMMDeviceCollection> collection;
  tavrin::ComPtr<IMMDevice> device;
  tavrin::ComPtr<IPropertyStore> store;
};

bool Open(Endpoint& endpoint) {
  return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          endpoint.enumerator.put_void()) == S_OK &&
         endpoint.enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoint.collection.put()) == S_OK &&
         endpoint.collection->Item(0, endpoint.device.put()) == S_OK &&
         endpoint.device->OpenPropertyStore(0 /* STGM_READ */, endpoint.store.put()) == S_OK;
}

TEST_F(Failures, TheNthCallOfAnOperationFailsAndNoOther) {
  QuietClient client;
  struct Case {
    Part part;
    Operation operation;
    std::function<HRESULT(Endpoint&)> call;  // one call of the operation; S_OK when it succeeds
  };
  const Case cases[] = {
      {Part::EndpointService, Operation::CoCreateInstance,
       [](Endpoint&) {
         tavrin::ComPtr<IMMDeviceEnumerator> enumerator;
         return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                 enumerator.put_void());
       }},
      {Part::EndpointService, Operation::RegisterEndpointNotificationCallback,
       [&client](Endpoint& endpoint) {
         const HRESULT hr = endpoint.enumerator->RegisterEndpointNotificationCallback(&client);
         if (hr == S_OK) endpoint.enumerator->UnregisterEndpointNotificationCallback(&client);
         return hr;
       }},
      {Part::EndpointService, Operation::EnumAudioEndpoints,
       [](Endpoint& endpoint) {
         tavrin::ComPtr<IMMDeviceCollection> collection;
         return endpoint.enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put());
       }},
      {Part::EndpointService, Operation::GetCount,
       [](Endpoint& endpoint) {
         UINT count = 0;
         const HRESULT hr = endpoint.collection->GetCount(&count);
         return hr == S_OK && count != 1 ? E_FAIL : hr;
       }},
      {Part::EndpointService, Operation::Item,
       [](Endpoint& endpoint) {
         tavrin::ComPtr<IMMDevice> device;
         return endpoint.collection->Item(0, device.put());
       }},
      {Part::EndpointService, Operation::OpenPropertyStore,
       [](Endpoint& endpoint) {
         tavrin::ComPtr<IPropertyStore> store;
         return endpoint.device->OpenPropertyStore(0, store.put());
       }},
      {Part::EndpointService, Operation::GetId,
       [](Endpoint& endpoint) {
         LPWSTR id = nullptr;
         const HRESULT hr = endpoint.device->GetId(&id);
         CoTaskMemFree(id);
         return hr;
       }},
      {Part::EndpointService, Operation::StoreGetCount,
       [](Endpoint& endpoint) {
         DWORD count = 0;
         return endpoint.store->GetCount(&count);
       }},
      {Part::EndpointService, Operation::GetAt,
       [](Endpoint& endpoint) {
         PROPERTYKEY key;
         return endpoint.store->GetAt(0, &key);
       }},
      {Part::EndpointService, Operation::GetValue,
       [](Endpoint& endpoint) {
         PROPVARIANT value;
         const HRESULT hr = endpoint.store->GetValue(PKEY_AudioEndpoint_PhysicalSpeakers, &value);
         PropVariantClear(&value);
         return hr;
       }},
      {Part::Shell, Operation::GetSystemDirectoryA,
       [](Endpoint&) {
         char directory[MAX_PATH];
         return GetSystemDirectoryA(directory, MAX_PATH) != 0 ? S_OK : E_FAIL;
       }},
  };
  constexpr int kFailing = 2;
  constexpr int kCalls = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(machine::OperationName(c.operation));
    platform_test::FreshMachine();
    platform_test::OfferEndpoints({"{0.0.0.00000000}.{7D1C2E4A-0000-4000-8000-00000000000A}"});
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    Endpoint endpoint;
    ASSERT_TRUE(Open(endpoint)) << "the endpoint service's objects";
    // The calls that opened the objects count too, as on the simulated platform; the test's own
    // calls begin after them.
    const int before = platform_test::CallCount(c.part, c.operation);
    platform_test::FailNthCall(c.part, c.operation, before + kFailing);
    for (int call = 1; call <= kCalls; ++call) {
      const HRESULT hr = c.call(endpoint);
      if (call == kFailing) {
        EXPECT_TRUE(FAILED(hr)) << "call " << call;
      } else {
        EXPECT_EQ(hr, S_OK) << "call " << call;
      }
    }
    EXPECT_EQ(platform_test::CallCount(c.part, c.operation), before + kCalls);
    endpoint = Endpoint();
    CoUninitialize();
    EXPECT_EQ(platform_test::LeftBehind(), "");
  }
}

}  // namespace
