// The simulated machine's core: what every simulated service builds on. All state is process-wide
// and guarded by one lock; Reset() gives a fresh machine between test cases and scenario files.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "machine/model.h"
#include "platform/interface_id.h"
#include "platform/win.h"

namespace sim {

// The machine's records are those of the machine model, which the scenario runner shares.
using machine::Actor;
using machine::Effect;
using machine::EffectKind;
using machine::Guid;
using machine::Hive;
using machine::Operation;
using machine::Part;
using machine::RegData;
using machine::WindowsVersion;

// The same bytes as a GUID of the platform.
inline GUID ToGuid(const Guid& guid) { return guid.As<GUID>(); }

// ---- lifecycle
// Fresh machine: empty registry, no devices, endpoints or windows, default version (XP SP3), no
// failures, empty effect record and audit. The calling thread becomes the host thread. Must not be
// called while module threads run. The first Reset makes the first machine.
// Order: (1) the calling thread becomes the host; (2) the core state is cleared: failure rules and
// call counts, effects, audit and faults, registry, COM classes and initialisation depths, version;
// (3) the services are reset, the kernel first, without the lock held: the card's device service
// and the endpoint service register their classes again; (4) the per-start counts start again;
// (5) the objects kept by KeepUntilReset and the CoTaskMem blocks of the old machine are freed.
// So a service tears its old state down silently (a fault or effect it reports lands in the new
// machine).
void Reset();
// Starts the per-start counts again (posts, the module's registry writes, the card's selections,
// pauses and feature writes, tool launches); Reset does too.
void ResetCounters();
// The global lock of the simulated machine. Never hold it while calling into the module.
std::recursive_mutex& Lock();

// ---- failure injection
// Where calls of an operation are counted: a part of the machine (machine::Part), and for the card
// the device. The operations and the parts that count them are machine::Operation's one list.
struct Scope {
  Part part = Part::Windows;
  int device = -1;  // for Part::CardDevice
  bool operator<(const Scope& other) const { return std::tie(part, device) < std::tie(other.part, other.device); }
};
constexpr Scope kDeviceServiceScope{Part::DeviceService};
constexpr Scope kEndpointServiceScope{Part::EndpointService};
constexpr Scope kShellScope{Part::Shell};
constexpr Scope kDirectSoundScope{Part::DirectSound};
// nth == 0: always fails; nth >= 1: only the nth call (counted from Reset) fails. Throws
// std::invalid_argument for an operation that is never counted in that scope: such a failure could
// never happen, and a test that asks for it tests nothing.
void InjectFailure(Operation op, int nth, Scope scope = {});
// Counts one call of op in scope and tells whether it must fail.
bool ShouldFail(Operation op, Scope scope = {});
// Calls counted so far (every call, whatever its result).
int CallCount(Operation op, Scope scope = {});
// The call is answered `milliseconds` later on the machine's clock, as a server busy elsewhere
// answers late: it is carried out, then its caller waits for the answer (nth as for a failure).
// Only the card's device service hangs (Part::CardDevice); a hanging call's thread counts as at
// rest, so the machine settles around it and the clock moves on to its end only in PassTimeStep
// or while the host thread waits with a time-out, or hangs itself, with nothing else to do.
void InjectHang(Operation op, int nth, DWORD milliseconds, Scope scope);

// ---- observable effects, in order (for --trace and tests)
// Records an effect as the calling thread's doing (CurrentActor), or as `actor`'s.
void RecordEffect(Effect effect);
void RecordEffect(Effect effect, Actor actor);
std::vector<Effect> Effects();
// The effects from the `first`th on (none when there are fewer): a reader that keeps its place
// copies each effect once, however long the record grows.
std::vector<Effect> EffectsFrom(size_t first);
// How many effects Effects and EffectsFrom have copied out since Reset: what reading the record
// has cost.
size_t EffectsCopied();
// The actor of the calling thread: what SetCurrentActor gave it, else Host on the host thread, else
// Other.
Actor CurrentActor();
// Tags the calling thread (thread-local): the kernel tags module threads, the endpoint service its
// thread.
void SetCurrentActor(Actor actor);

// ---- audit of what is open
// category: "key", "handle", "thread", "ref", "registration", "paused", "advise", "cotaskmem",
// "module" (a reference the module holds on itself).
// OpenResources lists "category what" lines in the order the resources were opened.
void TrackOpen(const std::string& category, const void* id, const std::string& what);
void TrackClose(const std::string& category, const void* id);
bool IsTracked(const std::string& category, const void* id);
// The resource's line as OpenResources gives it, or "" when it is not open.
std::string OpenResource(const std::string& category, const void* id);
// Misuse found by a simulated service (a double release, a close of a closed handle, ...).
void ReportFault(const std::string& text);
std::vector<std::string> OpenResources(const std::string& category = "");  // "" = all categories
std::vector<std::string> Faults();

// A COM object of a simulated service with an audited reference count. It starts with one
// reference (the one handed out). Released to 0 it is marked released, not freed: a further
// Release is reported as a fault. Objects are freed on Reset.
class RefCounted {
 public:
  explicit RefCounted(std::string what);
  virtual ~RefCounted();
  ULONG AddRefImpl();
  ULONG ReleaseImpl();
  ULONG Count() const;
  const std::string& What() const { return what_; }
  // True, with a fault reported, when the object is called after its last reference is gone.
  bool CalledAfterRelease() const;

 private:
  std::string what_;
  std::atomic<ULONG> count_{1};
  std::atomic<bool> released_{false};
};
// A service object with an audited reference count that offers some interfaces, IUnknown being the
// first of them. QueryInterface answers each interface for the id that tavrin::InterfaceId ties to
// its type, so what it hands out for an id cannot be another interface; an interface without an
// entry there (the module never asks for it by id) is reached only through the call that made the
// object, or as IUnknown. A call of QueryInterface after the last reference is gone is reported as
// a fault and fails. An object that offers an interface only in some states says so in Answers().
template <typename... Interfaces>
class SimObject : public Interfaces..., public RefCounted {
 public:
  explicit SimObject(std::string what) : RefCounted(std::move(what)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (CalledAfterRelease()) return E_FAIL;
    if (const HRESULT refused = RefuseCaller(iid); FAILED(refused)) return refused;
    if (iid == IID_IUnknown) {
      *object = static_cast<std::tuple_element_t<0, std::tuple<Interfaces...>>*>(this);
    } else if (Answers(iid)) {
      ((*object = *object ? *object : Match<Interfaces>(iid)), ...);
    }
    if (!*object) return E_NOINTERFACE;
    Obtained(iid);
    AddRefImpl();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

 protected:
  // Whether the object offers the interface of `iid` now (all its interfaces unless it says
  // otherwise).
  virtual bool Answers(REFIID iid) const { return true; }
  // A failure when the calling thread may not call the object at all (a proxy called from another
  // apartment); QueryInterface answers with it before it looks at the id.
  virtual HRESULT RefuseCaller(REFIID iid) { return S_OK; }
  // QueryInterface handed out the interface of `iid`.
  virtual void Obtained(REFIID iid) {}

 private:
  template <typename Interface, typename = void>
  struct HasId : std::false_type {};
  template <typename Interface>
  struct HasId<Interface, std::void_t<decltype(tavrin::InterfaceId<Interface>::Get())>> : std::true_type {};

  template <typename Interface>
  void* Match(REFIID iid) {
    if constexpr (HasId<Interface>::value) {
      if (iid == tavrin::InterfaceId<Interface>::Get()) return static_cast<Interface*>(this);
    }
    return nullptr;
  }
};

// Keeps a service object alive until Reset and returns it.
template <typename T, typename... Args>
T* MakeObject(Args&&... args) {
  auto owned = std::make_unique<T>(std::forward<Args>(args)...);
  T* raw = owned.get();
  extern void KeepUntilReset(std::unique_ptr<RefCounted> object);
  KeepUntilReset(std::move(owned));
  return raw;
}
void KeepUntilReset(std::unique_ptr<RefCounted> object);

// ---- COM runtime
using ClassFactory = std::function<HRESULT(REFIID iid, void** object)>;
// CoCreateInstance of clsid calls the factory, after counting the call, and failing it if asked,
// as an operation of `part`.
void RegisterComClass(const CLSID& clsid, ClassFactory factory, Part part);
void UnregisterComClass(const CLSID& clsid);
// The factory CoCreateInstance calls for clsid, or none; a test that stands in for a class can
// hand on to what stood there before.
ClassFactory ComClassFactory(const CLSID& clsid);
int ComInitDepth();  // of the calling thread
int ComInitDepthOf(DWORD threadId);
// The calling thread enters the multithreaded apartment, as the endpoint service's threads have
// before they call a client: CoInitialize there fails with RPC_E_CHANGED_MODE, and a CoUninitialize
// that takes the thread out of its apartment is reported as a fault.
void EnterMultithreadedApartment();
// The apartment of the calling thread: every thread of the multithreaded apartment shares one, any
// other thread is an apartment of its own (a single-threaded apartment is its thread). A proxy is
// bound to the apartment it was obtained in.
using Apartment = DWORD;
constexpr Apartment kMultithreadedApartment = 0;
Apartment CurrentApartment();

// ---- time
// The machine's clock runs only when told: a window's timer (SetTimer) never falls due by itself,
// so settling never waits for one. PassTimeStep lets the clock run on towards `end` (milliseconds
// since Reset) up to the first timer due by then, posts that timer's WM_TIMER to its window's thread
// and returns true; false when none is due by `end`, the clock then standing at `end`. A timer falls
// due again its interval after it fell due, until it is killed or its window is destroyed.
bool PassTimeStep(DWORD end);
DWORD MachineTime();
int ActiveTimers();

// ---- threads and delivery
DWORD HostThreadId();
// Delivers fn on the thread through its message queue, as a single-threaded apartment receives
// calls from another process. It runs when that thread dispatches its messages.
void PostCallback(DWORD threadId, std::function<void()> fn);
// ---- calls that reach the host thread while one of its own outgoing calls waits
// On Windows, while a call from a single-threaded apartment to another process waits for its
// answer, COM's modal loop dispatches the calls coming into the apartment: the card's events can
// reach the module inside its own call to the device service. The rule says which incoming calls
// (entries of PostCallback) the host thread takes there:
//   After: none, they wait in the queue until the host thread dispatches its messages;
//   Inside: every one queued when an outgoing call ends, and those its handling queues in turn;
//   AtPoint: only the incoming call that is the point-th (from 1) to reach the host thread while one
//   of its outgoing calls was pending; every other waits as with After.
// Reset sets After.
enum class Delivery { After, Inside, AtPoint };
void SetDelivery(Delivery delivery, int point = 0);
// Brackets an outgoing call of the calling thread to another process's object (the card's device
// service); on the host thread, the end takes the incoming calls the rule lets in, each handled to
// its end before the call returns.
void BeginOutgoingCall();
void EndOutgoingCall();
// Incoming calls that reached the host thread while one of its outgoing calls was pending, since
// Reset: the points an AtPoint rule can name.
int DeliveryPoints();
// ---- bounded waits given up
// A WaitForSingleObject with a finite, non-zero time-out that ended WAIT_TIMEOUT: the thread went
// on without what it waited for. `object` is the handle's line as OpenResources gave it then.
struct GaveUpWait {
  std::string object;
  bool event = false;  // an event; else a thread
  DWORD milliseconds = 0;
};
// Every such wait since Reset, in the order they ended.
std::vector<GaveUpWait> GaveUpWaits();
// Runs fn on the endpoint service's own thread, after what is already queued there.
void RunOnServiceThread(std::function<void()> fn);
// Runs fn on the host thread once the machine is otherwise quiet (the simulated speaker-setup tool
// acts this way); such actions run one at a time, in the order queued, each settled before the next.
void QueueIdleAction(std::function<void()> fn);
// Dispatches the host thread's messages and waits for the module's threads and the service thread
// until nothing is pending, then runs idle actions, until all is quiet. Decided from state, never
// by sleeping. Call on the host thread.
void Settle();
// Settle, giving up once the machine has done `workLimit` pieces of work (host messages dispatched,
// idle actions run, endpoint notifications queued) without coming to rest: false then, with the
// rest of the work still pending. Settle itself aborts the process on a machine that never rests.
bool TrySettle(int workLimit);
// Dispatches the host thread's queued messages only (one pass until empty).
void PumpHostMessages();
// Module threads still running (created with CreateThread and not ended).
int RunningModuleThreads();
// The references the module holds on itself (PinModule and not yet UnpinModule).
int ModuleSelfReferences();

// ---- kernel objects, from the machine's side (not counted as the module's calls, never failed)
// Whether handle is an open event handle.
bool IsEvent(HANDLE handle);
// Signals an open event, as Windows does when a registry change notification fires. False when
// event is not an open event handle.
bool SignalEvent(HANDLE event);

// ---- windows
struct WindowInfo {
  bool exists;
  bool visible;
  int controls;
  std::string caption;
};
// The dialog templates of the loaded module (registered by the module host at load).
void RegisterDialogTemplate(UINT id, DWORD style, const std::string& caption, int controls);
std::vector<HWND> Windows();  // windows that exist
WindowInfo GetWindowInfo(HWND window);
int PostedMessageCount(UINT message);  // how many times PostMessageA posted this message since ResetCounters

// ---- version
void SetVersion(const WindowsVersion& version);

// ---- registry, from the machine's side (not counted as the module's calls)
void RegistryCreateKey(Hive hive, const std::string& path);
void RegistrySetValue(Hive hive, const std::string& path, const std::string& name, const RegData& value);
bool RegistryDelete(Hive hive, const std::string& path, const std::string* valueName);  // value or key tree
bool RegistryKeyExists(Hive hive, const std::string& path);
bool RegistryGetValue(Hive hive, const std::string& path, const std::string& name, RegData* value);
std::vector<std::string> RegistrySubkeys(Hive hive, const std::string& path);
// Every value of the key and of every key below it, keys in name order, each with its key's path
// (the path given, then the subkeys' names as created). Empty when the key does not exist.
struct RegistryEntry {
  std::string key;
  std::string name;
  RegData value;
};
std::vector<RegistryEntry> RegistryValuesBelow(Hive hive, const std::string& path);
// How many times the module set this value (RegSetValueExA, whatever its result) since the last
// ResetCounters.
int RegistryModuleWrites(Hive hive, const std::string& path, const std::string& name);

}  // namespace sim
