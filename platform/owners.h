// One move-only owner per resource the logic holds, all with the same verbs:
//   get()      the raw value, ownership kept
//   put()      releases what is held and hands out the address for an out-parameter
//   reset()    releases what is held (once) and becomes empty
//   detach()   gives up ownership without releasing
//   attach()   takes ownership of what is handed in, releasing what was held
// Locals are declared in acquisition order, so scope releases them in reverse.
#pragma once
#include <utility>

#include "platform/interface_id.h"
#include "platform/win.h"

// The cookie of no connection: what a source whose Advise was rejected has.
constexpr DWORD NO_COOKIE = static_cast<DWORD>(-1);

// The interface id and the out-address that a call of the (REFIID, void**) shape wants, both taken
// from one COM pointer, so they cannot disagree: CoCreateInstance(clsid, nullptr, context,
// TAVRIN_IID_PPV_ARGS(service)).
#define TAVRIN_IID_PPV_ARGS(comPtr) (comPtr).iid(), (comPtr).put_void()

namespace tavrin {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* adopted) : p_(adopted) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(other.detach()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.detach();
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  // The out-address as void**, for the calls that take an interface id beside it. Pair it with
  // iid() through TAVRIN_IID_PPV_ARGS, so the id is always this pointer's.
  void** put_void() { return reinterpret_cast<void**>(put()); }
  static const IID& iid() { return InterfaceId<T>::Get(); }
  void reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Asks the held object for the interface of `out`'s type; the result is empty on failure.
  template <typename U>
  HRESULT query(ComPtr<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(TAVRIN_IID_PPV_ARGS(out));
  }

 private:
  T* p_ = nullptr;
};

// An advise connection: an event source, and the cookie of the Advise it accepted. A source whose
// Advise was rejected is still held (its events can still be paused by cookie, and it is released
// in its turn), with the cookie NO_COOKIE; its release then skips the Unadvise, which would end
// whatever connection of the source's service holds that cookie. A cookie is taken only from an
// Advise that succeeded, never from what a failed one left.
template <typename Source>
class AdviseConnection {
 public:
  AdviseConnection() = default;
  AdviseConnection(const AdviseConnection&) = delete;
  AdviseConnection& operator=(const AdviseConnection&) = delete;
  AdviseConnection(AdviseConnection&& other) noexcept
      : source_(std::move(other.source_)), cookie_(std::exchange(other.cookie_, NO_COOKIE)) {}
  AdviseConnection& operator=(AdviseConnection&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::move(other.source_);
      cookie_ = std::exchange(other.cookie_, NO_COOKIE);
    }
    return *this;
  }
  ~AdviseConnection() { reset(); }

  Source* get() const { return source_.get(); }
  Source* operator->() const { return source_.get(); }
  explicit operator bool() const { return static_cast<bool>(source_); }
  DWORD cookie() const { return cookie_; }

  // Releases what was held, then holds `source` and advises on it: advise(source, &cookie) makes
  // the caller's Advise call. The source is held whatever Advise answers.
  template <typename Advise>
  HRESULT attach(ComPtr<Source> source, Advise advise) {
    reset();
    source_ = std::move(source);
    if (!source_) return E_POINTER;
    DWORD given = NO_COOKIE;
    const HRESULT hr = advise(source_.get(), &given);
    if (SUCCEEDED(hr)) cookie_ = given;
    return hr;
  }
  // Ends an accepted connection (a failed Unadvise leaves nothing to do), then releases the
  // source; once.
  void reset() {
    if (!source_) return;
    const DWORD cookie = std::exchange(cookie_, NO_COOKIE);
    if (cookie != NO_COOKIE) source_->Unadvise(cookie);
    source_.reset();
  }

 private:
  ComPtr<Source> source_;
  DWORD cookie_ = NO_COOKIE;
};

// A registry key opened by the module; predefined root keys are never closed.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : k_(other.detach()) {}
  RegKey& operator=(RegKey&& other) noexcept {
    if (this != &other) {
      reset();
      k_ = other.detach();
    }
    return *this;
  }
  ~RegKey() { reset(); }

  HKEY get() const { return k_; }
  explicit operator bool() const { return k_ != nullptr; }
  HKEY* put() {
    reset();
    return &k_;
  }
  void reset() {
    if (k_) {
      HKEY k = k_;
      k_ = nullptr;
      RegCloseKey(k);
    }
  }
  HKEY detach() {
    HKEY k = k_;
    k_ = nullptr;
    return k;
  }

 private:
  HKEY k_ = nullptr;
};

// A kernel handle; both NULL and INVALID_HANDLE_VALUE mean none.
class KernelHandle {
 public:
  KernelHandle() = default;
  explicit KernelHandle(HANDLE adopted) : h_(Valid(adopted) ? adopted : nullptr) {}
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
  KernelHandle(KernelHandle&& other) noexcept : h_(other.detach()) {}
  KernelHandle& operator=(KernelHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.detach();
    }
    return *this;
  }
  ~KernelHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void attach(HANDLE h) {
    reset();
    h_ = Valid(h) ? h : nullptr;
  }
  void reset() {
    if (h_) {
      HANDLE h = h_;
      h_ = nullptr;
      CloseHandle(h);
    }
  }
  HANDLE detach() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE h_ = nullptr;
};

// A wide string allocated by COM for the caller (IMMDevice::GetId), freed with CoTaskMemFree.
class CoTaskMemString {
 public:
  CoTaskMemString() = default;
  CoTaskMemString(const CoTaskMemString&) = delete;
  CoTaskMemString& operator=(const CoTaskMemString&) = delete;
  ~CoTaskMemString() { reset(); }
  LPWSTR get() const { return s_; }
  LPWSTR* put() {
    reset();
    return &s_;
  }
  void reset() {
    if (s_) {
      LPWSTR s = s_;
      s_ = nullptr;
      CoTaskMemFree(s);
    }
  }

 private:
  LPWSTR s_ = nullptr;
};

// A PROPVARIANT filled by a property store, cleared exactly once.
class PropVariantValue {
 public:
  PropVariantValue() { PropVariantInit(&v_); }
  PropVariantValue(const PropVariantValue&) = delete;
  PropVariantValue& operator=(const PropVariantValue&) = delete;
  ~PropVariantValue() { reset(); }
  const PROPVARIANT& get() const { return v_; }
  PROPVARIANT* put() {
    reset();
    return &v_;
  }
  void reset() {
    if (v_.vt != VT_EMPTY) PropVariantClear(&v_);
    PropVariantInit(&v_);
  }

 private:
  PROPVARIANT v_;
};

// A SetupAPI device information set.
class DevInfoList {
 public:
  DevInfoList() = default;
  explicit DevInfoList(HDEVINFO adopted) : s_(adopted == INVALID_HANDLE_VALUE ? nullptr : adopted) {}
  DevInfoList(const DevInfoList&) = delete;
  DevInfoList& operator=(const DevInfoList&) = delete;
  ~DevInfoList() { reset(); }
  HDEVINFO get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() {
    if (s_) {
      HDEVINFO s = s_;
      s_ = nullptr;
      SetupDiDestroyDeviceInfoList(s);
    }
  }

 private:
  HDEVINFO s_ = nullptr;
};

// COM initialised on the calling thread for the life of the scope, undone once on every way out.
class ScopedComInit {
 public:
  ScopedComInit() : hr_(CoInitialize(nullptr)) {}
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;
  // Every CoInitialize that did not fail is paired, S_FALSE included.
  ~ScopedComInit() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace tavrin
