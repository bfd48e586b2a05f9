/*
 * A COM wrapper stands in for the real endpoint enumerator, forwarding its calls and telling an
 * observer about them. WrapEnumerator takes the caller's reference to the real object and hands
 * back one to the wrapper, which from then on owns both the real enumerator and a share of the
 * observer.
 */
#include "tools/win/support/enumerator.h"

#include <utility>

#include "platform/owners.h"

namespace winsupport {
namespace {

class ObservedEnumerator final : public IMMDeviceEnumerator {
 public:
  ObservedEnumerator(tavrin::ComPtr<IMMDeviceEnumerator> real, std::shared_ptr<EnumeratorObserver> observer)
      : real_(std::move(real)), observer_(std::move(observer)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // IUnknown must be answered here too, or the caller could get from it to the real enumerator
    // and bypass the observer. Other interfaces come straight from the real object.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMMDeviceEnumerator)) {
      *object = static_cast<IMMDeviceEnumerator*>(this);
      AddRef();
      return S_OK;
    }
    return real_->QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    // The count is returned from the local copy because the object may already be deleted.
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    observer_->Called();
    return real_->EnumAudioEndpoints(flow, mask, out);
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    observer_->Called();
    return real_->GetDefaultAudioEndpoint(flow, role, out);
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    observer_->Called();
    return real_->GetDevice(id, out);
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    const HRESULT hr = real_->RegisterEndpointNotificationCallback(client);
    observer_->Called();
    // Reported only once the real enumerator has accepted the client, so the observer does not
    // take a refused client for a registered one.
    if (SUCCEEDED(hr) && client) observer_->Registered(client);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    const HRESULT hr = real_->UnregisterEndpointNotificationCallback(client);
    observer_->Called();
    // Reported whatever the real enumerator returned, unlike a registration.
    if (client) observer_->Unregistered(client);
    return hr;
  }

 private:
  ~ObservedEnumerator() = default;
  tavrin::ComPtr<IMMDeviceEnumerator> real_;
  std::shared_ptr<EnumeratorObserver> observer_;
  LONG references_ = 1;
};

}  // namespace

HRESULT WrapEnumerator(REFIID iid, void** object, std::shared_ptr<EnumeratorObserver> observer) {
  if (!object || !*object) return E_POINTER;
  const tavrin::ComPtr<IUnknown> created(static_cast<IUnknown*>(*object));
  *object = nullptr;
  tavrin::ComPtr<IMMDeviceEnumerator> real;
  const HRESULT hr = created->QueryInterface(TAVRIN_IID_PPV_ARGS(real));
  if (FAILED(hr)) return hr;
  // The wrapper's own reference goes once the caller has the interface it asked for.
  const tavrin::ComPtr<IMMDeviceEnumerator> observed(new ObservedEnumerator(std::move(real), std::move(observer)));
  // The wrapper starts with a count of 1 and this call raises it to 2; when the local owner goes,
  // the caller's reference remains. If the request fails, the count drops to 0 and the wrapper
  // deletes itself.
  return observed->QueryInterface(iid, object);
}

}  // namespace winsupport
