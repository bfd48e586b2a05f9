// One move-only owner per resource the logic holds, all with the same verbs:
//   get()      the raw value, ownership kept
//   put()      releases what is held and hands out the address for an out-parameter
//   reset()    releases what is held (once) and becomes empty
//   detach()   gives up ownership without releasing
// Locals are declared in acquisition order, so scope releases them in reverse.
#pragma once
#include "platform/win.h"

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
  void** put_void() { return reinterpret_cast<void**>(put()); }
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
  // Asks the held object for another interface; the result is empty on failure.
  template <typename U>
  HRESULT query(REFIID iid, ComPtr<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out.put_void());
  }

 private:
  T* p_ = nullptr;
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
