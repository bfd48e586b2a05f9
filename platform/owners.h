// One move-only owner per resource the module and its tools hold, all made from one template and
// so all with the same verbs:
//   get()      the raw value, ownership kept
//   put()      releases what is held, then hands out the address for an out-parameter
//   reset()    releases what is held (once) and becomes empty
//   detach()   gives up ownership without releasing
//   attach()   takes ownership of what is handed in, releasing what was held
//   moves, and an explicit bool: whether anything is held
// Each owner is one line below: its value, how it is released, and which values mean none.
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

// What an owner needs to know of its resource: the value type, the value of none, which values are
// held (some resources have a second value of none that is never released), and the release.
template <typename T, auto Release, auto None = nullptr, auto OtherNone = None>
struct ReleasedBy {
  using Value = T;
  static Value Empty() { return static_cast<Value>(None); }
  static bool Held(const Value& value) {
    return value != static_cast<Value>(None) && value != static_cast<Value>(OtherNone);
  }
  static void Free(Value value) { Release(value); }
};

template <typename Traits>
class UniqueOwner {
 public:
  using Value = typename Traits::Value;

  UniqueOwner() = default;
  explicit UniqueOwner(Value adopted) { attach(adopted); }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  UniqueOwner(UniqueOwner&& other) noexcept : v_(other.detach()) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) attach(other.detach());
    return *this;
  }
  ~UniqueOwner() { reset(); }

  const Value& get() const { return v_; }
  explicit operator bool() const { return Traits::Held(v_); }
  Value* put() {
    reset();
    return &v_;
  }
  // Empty before the release runs, so whatever the release reaches sees nothing held here.
  void reset() {
    Value held = std::exchange(v_, Traits::Empty());
    if (Traits::Held(held)) Traits::Free(held);
  }
  Value detach() { return std::exchange(v_, Traits::Empty()); }
  // A value of none is kept as the empty value, so get() of an empty owner is always the same.
  void attach(Value adopted) {
    reset();
    if (Traits::Held(adopted)) v_ = adopted;
  }

 private:
  Value v_ = Traits::Empty();
};

namespace release {
template <typename T>
void ComObject(T* object) { object->Release(); }
inline void RegistryKey(HKEY key) { RegCloseKey(key); }
inline void Kernel(HANDLE handle) { CloseHandle(handle); }
inline void TaskMemory(LPWSTR text) { CoTaskMemFree(text); }
inline void DeviceList(HDEVINFO list) { SetupDiDestroyDeviceInfoList(list); }
}  // namespace release

// A registry key opened by the module.
using RegKey = UniqueOwner<ReleasedBy<HKEY, release::RegistryKey>>;
// A kernel handle; both NULL and INVALID_HANDLE_VALUE mean none, and none is kept as NULL.
struct KernelHandleTraits : ReleasedBy<HANDLE, release::Kernel> {
  static bool Held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};
using KernelHandle = UniqueOwner<KernelHandleTraits>;
// A wide string allocated by COM for the caller (IMMDevice::GetId), freed with CoTaskMemFree.
using CoTaskMemString = UniqueOwner<ReleasedBy<LPWSTR, release::TaskMemory>>;
// A SetupAPI device information set; INVALID_HANDLE_VALUE, what a failed SetupDiGetClassDevs
// gives, means none.
struct DevInfoListTraits : ReleasedBy<HDEVINFO, release::DeviceList> {
  static bool Held(HDEVINFO s) { return s != nullptr && s != INVALID_HANDLE_VALUE; }
};
using DevInfoList = UniqueOwner<DevInfoListTraits>;
// A PROPVARIANT filled by a property store, cleared exactly once; VT_EMPTY means none.
struct PropVariantTraits {
  using Value = PROPVARIANT;
  static Value Empty() {
    PROPVARIANT v;
    PropVariantInit(&v);
    return v;
  }
  static bool Held(const Value& v) { return v.vt != VT_EMPTY; }
  static void Free(Value v) { PropVariantClear(&v); }
};
using PropVariantValue = UniqueOwner<PropVariantTraits>;

// A COM interface pointer: the owner, plus what a call through it needs.
template <typename T>
class ComPtr : public UniqueOwner<ReleasedBy<T*, release::ComObject<T>>> {
  using Owner = UniqueOwner<ReleasedBy<T*, release::ComObject<T>>>;

 public:
  ComPtr() = default;
  // Adopts a reference the caller hands over.
  explicit ComPtr(T* adopted) : Owner(adopted) {}
  // Takes a reference of its own to an object the caller keeps: AddRef now, Release at the end.
  static ComPtr Borrow(T* borrowed) {
    if (borrowed) borrowed->AddRef();
    return ComPtr(borrowed);
  }

  T* operator->() const { return this->get(); }
  // The out-address as void**, for the calls that take an interface id beside it. Pair it with
  // iid() through TAVRIN_IID_PPV_ARGS, so the id is always this pointer's.
  void** put_void() { return reinterpret_cast<void**>(this->put()); }
  static const IID& iid() { return InterfaceId<T>::Get(); }
  // Asks the held object for the interface of `out`'s type; the result is empty on failure.
  template <typename U>
  HRESULT query(ComPtr<U>& out) const {
    if (!this->get()) return E_POINTER;
    return this->get()->QueryInterface(TAVRIN_IID_PPV_ARGS(out));
  }
};

// How many references the object held has besides the holder's own: what Release answers after an
// AddRef of the probe's, less the holder's. For a test program that holds a reference to what a
// module made, to tell whether the module has let it go.
template <typename T>
ULONG OtherReferences(const ComPtr<T>& held) {
  if (!held) return 0;
  held->AddRef();
  const ULONG left = held->Release();
  return left > 0 ? left - 1 : 0;
}

// An advise connection: an event source, and the cookie of the Advise it accepted. A source whose
// Advise was rejected is still held (its events can still be paused by cookie, and it is released
// in its turn), with the cookie NO_COOKIE; its release then skips the Unadvise, which would end
// whatever connection of the source's service holds that cookie. A cookie is taken only from an
// Advise that succeeded, never from what a failed one left. The source is its COM pointer's; the
// connection adds the cookie, and ends it before the source goes.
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
  // source; once. The source stays held while its Unadvise runs.
  void reset() {
    if (!source_) return;
    const DWORD cookie = std::exchange(cookie_, NO_COOKIE);
    if (cookie != NO_COOKIE) source_->Unadvise(cookie);
    source_.reset();
  }
  // Gives up the connection without ending it: the source's reference and the cookie go to the
  // caller.
  Source* detach(DWORD* cookie) {
    *cookie = std::exchange(cookie_, NO_COOKIE);
    return source_.detach();
  }

 private:
  ComPtr<Source> source_;
  DWORD cookie_ = NO_COOKIE;
};

// COM initialised on the calling thread, undone once on every way out. Every CoInitialize that did
// not fail is paired, S_FALSE included. Deferred starts with nothing entered, for an owner whose
// initialisation comes later than its construction (enter()).
class ScopedComInit {
 public:
  struct Deferred {};
  ScopedComInit() { enter(); }
  explicit ScopedComInit(Deferred) {}
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;
  ~ScopedComInit() { reset(); }

  // Undoes what was entered, then initialises COM again.
  HRESULT enter() {
    reset();
    hr_ = CoInitialize(nullptr);
    return hr_;
  }
  // Undoes the initialisation now, if one succeeded; the destruction then does nothing.
  void reset() {
    if (!SUCCEEDED(hr_)) return;
    hr_ = CO_E_NOTINITIALIZED;
    CoUninitialize();
  }
  HRESULT result() const { return hr_; }
  explicit operator bool() const { return SUCCEEDED(hr_); }

 private:
  HRESULT hr_ = CO_E_NOTINITIALIZED;
};

}  // namespace tavrin
