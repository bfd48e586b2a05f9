// A substitute for the card maker's device service: a local COM server over the card of
// machine::Card (the one the simulated service wraps too, so both answer every call alike). It
// answers CLSID_DeviceService with the devices of a description the tests give it, raises the
// card's events from a thread of its own through the sinks' proxies, and lets the tests change the
// card, make operations fail and read what its users did (IDeviceServiceControl).
//
// The server lives in the multithreaded apartment: calls arrive on RPC threads and sinks' proxies
// can be called from the event thread directly. The card lies under one lock; no sink is called
// while it is held. The process ends when its last object is released.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "activity.h"
#include "contract/device_service.h"
#include "description.h"
#include "machine/card.h"
#include "machine/com/card_skin.h"
#include "machine/model.h"
#include "machine/operations.h"
#include "platform/owners.h"
#include "service_control_com.h"
#include "sync.h"

namespace {

using machine::CardAnswer;
using machine::CardDeviceRef;
using machine::EventSource;
using service::Busy;
using service::DescriptionError;
using service::ErrorAt;
using service::Guard;
using service::Lock;
using service::Narrow;
using service::ParseDescription;
using service::ReadFileText;
using service::Running;
using service::SystemMessage;
using service::Wake;

// A call the service answers late: the device's nth call of the operation (0: every one).
struct Hang {
  int device;
  machine::Operation operation;
  uint32_t nth;
  DWORD milliseconds;
};

// How long an Unadvise waits for an event on its way to the connection's sink.
constexpr DWORD kUnadviseWaitMilliseconds = 5000;

thread_local DWORD g_owedHang = 0;  // how late the calling thread's call is to be answered
LONG g_hangingCalls = 0;

}  // namespace

void service::AnswerLateIfOwed() {
  const DWORD milliseconds = g_owedHang;
  g_owedHang = 0;
  if (milliseconds == 0) return;
  Busy().AnsweredLate(milliseconds);
  InterlockedIncrement(&g_hangingCalls);
  Sleep(milliseconds);
  InterlockedDecrement(&g_hangingCalls);
}

namespace {

struct ServiceState {
  Lock lock;
  machine::Card card;
  std::deque<machine::CardEvent> events;  // taken from the card, not yet delivered
  DWORD delivering = 0;
  // The event the event thread is handing to its sink, until it has let go of the sink.
  std::optional<machine::CardEvent> inFlight;
  bool stopping = false;
  Wake wake;
  std::string journal;  // TakeJournal's lines not yet taken
  // The hangs asked for since the description, and each device's calls of each operation that
  // could hang, counted as the card counts them for its failures.
  std::vector<Hang> hangs;
  std::map<std::pair<int, machine::Operation>, uint32_t> calls;

  ServiceState() {
    card.SetFailureCheck([this](machine::Operation operation, int device) {
      Busy().IsOperation(operation, device);
      const bool fails = card.OwnFailureCheck(operation, device);
      const uint32_t call = ++calls[{device, operation}];
      for (const Hang& hang : hangs)
        if (hang.device == device && hang.operation == operation && (hang.nth == 0 || hang.nth == call))
          g_owedHang += hang.milliseconds;
      return fails;
    });
  }
};

ServiceState& State() {
  static ServiceState state;
  return state;
}

// A manual-reset event that main waits on; it is set when the server process count drops to zero.
HANDLE g_lastObjectGone = nullptr;
// Kept apart from the process count, which also includes LockServer calls and so cannot tell how
// many objects users still hold.
LONG g_liveObjects = 0;

using machine::ResultOf;

// The journal's line for what a user did, stamped now; none for what it does not show.
void Journal(const machine::Effect& effect) {
  std::string what;
  const std::string device = std::to_string(effect.device);
  const std::string source = std::to_string(static_cast<int>(effect.source));
  switch (effect.kind) {
    case machine::EffectKind::Select:
      what = "select " + device + " " + std::to_string(effect.item);
      break;
    case machine::EffectKind::Pause:
      what = "pause " + device + " " + source;
      break;
    case machine::EffectKind::Resume:
      what = "resume " + device + " " + source;
      break;
    case machine::EffectKind::FeatureWrite:
      what = "feature " + device + " " + std::to_string(effect.featureId) + " " + std::to_string(effect.featureValue);
      break;
    default:
      return;
  }
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  State().journal += std::to_string(now.QuadPart) + " " + what + "\n";
}

// Hands what the latest call on the card left on: its effects to the journal, its events to the
// event thread. Called with the lock held.
void Publish() {
  ServiceState& state = State();
  for (const machine::Effect& effect : state.card.TakeEffects()) Journal(effect);
  if (!state.card.HasEvents()) return;
  for (const machine::CardEvent& event : state.card.TakeEvents()) state.events.push_back(event);
  state.wake.notify_all();
}

// Runs one call on the card under the lock and hands on what it left.
template <typename Action>
HRESULT OnCard(Action action) {
  const Running running;  // through the late answer, which the guard's end gives
  Guard guard(State().lock);
  const CardAnswer answer = action(State().card);
  Publish();
  return ResultOf(answer);
}

// Delivers the queued events one after another, each to its connection if it is still advised.
DWORD WINAPI DeliverEvents(void*) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ServiceState& state = State();
  Guard guard(state.lock);
  for (;;) {
    state.wake.wait(guard, [&] { return state.stopping || !state.events.empty(); });
    if (state.stopping) break;
    const machine::CardEvent event = state.events.front();
    state.events.pop_front();
    auto* sink = static_cast<INotifySink*>(state.card.SinkFor(event));
    if (!sink) continue;
    tavrin::ComPtr<INotifySink> held = tavrin::ComPtr<INotifySink>::Borrow(sink);
    ++state.delivering;
    state.inFlight = event;
    guard.unlock();
    Busy().Delivering(event);
    held->Notify(event.code, event.parameter);  // a sink that has gone away fails; nothing to do
    Busy().Delivered();
    held.reset();
    guard.lock();
    --state.delivering;
    state.inFlight.reset();
    state.wake.notify_all();  // for an Unadvise that waits for this delivery
  }
  guard.unlock();
  CoUninitialize();
  return 0;
}

// Releases the sinks of connections the card dropped, outside the lock.
void ReleaseSinks(const std::vector<machine::Card::Dropped>& dropped) {
  for (const machine::Card::Dropped& connection : dropped)
    tavrin::ComPtr<INotifySink>(static_cast<INotifySink*>(connection.sink)).reset();
}

// ---- objects

// IUnknown for an object of the server; each keeps the process alive.
template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  // Both counts go up in the constructor, so an object is accounted for before any reference to it
  // is handed out.
  Object() {
    CoAddRefServerProcess();
    InterlockedIncrement(&g_liveObjects);
  }
  virtual ~Object() {
    InterlockedDecrement(&g_liveObjects);
    // When the process count reaches zero COM also suspends the class objects, so no new
    // activation slips in while main wakes and shuts down.
    if (CoReleaseServerProcess() == 0) SetEvent(g_lastObjectGone);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result is kept in a local because the object may be gone by the time it is returned.
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  // Takes the pointer already cast to the wanted interface: with several bases each has its own
  // address, and the void pointer must hold the right one.
  template <typename Interface>
  HRESULT Hand(Interface* as, void** out) {
    AddRef();
    *out = as;
    return S_OK;
  }

 private:
  // The creator owns the first reference. GetDevice and GetControl pass it straight to their
  // caller without another AddRef; CreateInstance releases it after its query.
  LONG refs_ = 1;
};

// The IEventSource of a control.
class EventSourceOf : public IEventSource {
 public:
  EventSourceOf(const CardDeviceRef& device, EventSource kind) : device_(device), kind_(kind) {}

  HRESULT STDMETHODCALLTYPE Advise(ULONG_PTR context, DWORD* cookie, INotifySink* sink) override {
    if (!cookie || !sink) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t given = 0;
      const CardAnswer answer = card.Advise(device_, kind_, sink, 0, &given);
      if (answer != CardAnswer::Ok) return answer;
      sink->AddRef();  // the service holds the sink until Unadvise (a proxy counts it locally)
      *cookie = given;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  // Once Unadvise has answered, the service makes no call into the sink's apartment any more: an
  // event already on its way to the sink is let through first (its caller's apartment takes it
  // while it waits for this answer), and so is the release of the sink that follows it. A call
  // that reached the apartment later could meet it ended: the caller may uninitialise COM as soon
  // as its last Unadvise returns, and Wine's COM crashes on a call that comes to a thread whose
  // apartment is gone. The wait is bounded, so an apartment that takes nothing holds the caller
  // no longer than that.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    void* held = nullptr;
    const HRESULT hr = OnCard([&](machine::Card& card) { return card.Unadvise(device_, kind_, cookie, &held); });
    if (held) ReleaseSinks({{cookie, held}});  // the reference its Advise took
    if (hr == S_OK) AwaitDeliveryTo(cookie);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD cookie) override {
    bool changed = false;
    return OnCard([&](machine::Card& card) { return card.ResumeEvents(device_, kind_, cookie, &changed); });
  }
  HRESULT STDMETHODCALLTYPE PauseEvents(DWORD cookie) override {
    bool changed = false;
    return OnCard([&](machine::Card& card) { return card.PauseEvents(device_, kind_, cookie, &changed); });
  }

 protected:
  const CardDeviceRef device_;
  const EventSource kind_;

 private:
  void AwaitDeliveryTo(DWORD cookie) {
    Busy().Began();
    Busy().Is("Unadvise", device_.index);
    ServiceState& state = State();
    Guard guard(state.lock);
    state.wake.wait_for(guard, kUnadviseWaitMilliseconds, [&] {
      const std::optional<machine::CardEvent>& event = state.inFlight;
      return !event || event->generation != device_.generation || event->device != device_.index ||
             event->source != kind_ || event->cookie != cookie;
    });
    guard.unlock();
    Busy().Ended();
  }
};

class LayoutControl final : public Object<ISpeakerLayoutControl, IFeatureList>, public EventSourceOf {
 public:
  LayoutControl(const CardDeviceRef& device, bool featureList)
      : EventSourceOf(device, EventSource::Layout), featureList_(featureList) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered with the same pointer each time, as COM's identity rule demands;
    // picking another base for it would make one object look like two.
    if (iid == IID_IUnknown || iid == IID_ISpeakerLayoutControl)
      return Hand(static_cast<ISpeakerLayoutControl*>(this), object);
    if (iid == IID_IEventSource) return Hand(static_cast<IEventSource*>(this), object);
    // The class implements the interface in any case, but an object made without a feature list
    // denies having it.
    if (iid == IID_IFeatureList && featureList_) return Hand(static_cast<IFeatureList*>(this), object);
    return E_NOINTERFACE;
  }
  // IUnknown comes in through several bases, so AddRef and Release are overridden here to send
  // calls through any of the interfaces to the one count in Object.
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }

  HRESULT STDMETHODCALLTYPE GetItemCount(DWORD* count) override {
    if (!count) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t items = 0;
      const CardAnswer answer = card.GetItemCount(device_, &items);
      if (answer == CardAnswer::Ok) *count = items;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE GetItem(DWORD index, LayoutItem* item) override {
    if (!item) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      machine::Guid layout;
      std::string name;
      const CardAnswer answer = card.GetItem(device_, index, &layout, &name);
      if (answer != CardAnswer::Ok) return answer;
      std::memset(item, 0, sizeof *item);
      std::memcpy(item->reserved, name.c_str(), std::min(name.size(), sizeof item->reserved - 1));
      item->layout = layout.As<GUID>();
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD* index) override {
    if (!index) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t current = 0;
      const CardAnswer answer = card.GetCurrentItem(device_, &current);
      if (answer == CardAnswer::Ok) *index = current;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE SelectItem(DWORD index, DWORD flags) override {
    return OnCard([&](machine::Card& card) { return card.SelectItem(device_, index); });
  }

  HRESULT STDMETHODCALLTYPE GetFeatureEntry(DWORD index, FeatureEntry* entry) override {
    if (!entry) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t id = 0, value = 0;
      const CardAnswer answer = card.GetFeatureEntry(device_, cursor_, index, &id, &value);
      if (answer == CardAnswer::Ok) *entry = FeatureEntry{id, value};
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE GetFeatureValue(DWORD id, DWORD* value) override {
    if (!value) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t read = 0;
      const CardAnswer answer = card.GetFeatureValue(device_, cursor_, id, &read);
      if (answer == CardAnswer::Ok) *value = read;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE SetFeatureValue(DWORD id, DWORD value) override {
    return OnCard([&](machine::Card& card) { return card.SetFeatureValue(device_, cursor_, id, value); });
  }

 private:
  const bool featureList_;
  machine::FeatureCursor cursor_;  // under the state's lock
};

class ModeControl final : public Object<IOperatingModeControl>, public EventSourceOf {
 public:
  explicit ModeControl(const CardDeviceRef& device) : EventSourceOf(device, EventSource::Mode) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IOperatingModeControl)
      return Hand(static_cast<IOperatingModeControl*>(this), object);
    if (iid == IID_IEventSource) return Hand(static_cast<IEventSource*>(this), object);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }
  HRESULT STDMETHODCALLTYPE Reserved2() override { return ResultOf(machine::Card::Reserved()); }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetCurrentMode(GUID* mode) override {
    if (!mode) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      machine::Guid current;
      const CardAnswer answer = card.GetCurrentMode(device_, &current);
      if (answer == CardAnswer::Ok) *mode = current.As<GUID>();
      return answer;
    });
  }
};

class JackControl final : public Object<IJackSenseControl>, public EventSourceOf {
 public:
  explicit JackControl(const CardDeviceRef& device) : EventSourceOf(device, EventSource::Jack) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IJackSenseControl) return Hand(static_cast<IJackSenseControl*>(this), object);
    if (iid == IID_IEventSource) return Hand(static_cast<IEventSource*>(this), object);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }

  HRESULT STDMETHODCALLTYPE GetJackState(DWORD* state) override {
    if (!state) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t jack = 0;
      const CardAnswer answer = card.GetJackState(device_, &jack);
      if (answer == CardAnswer::Ok) *state = jack;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetSetting(DWORD id, DWORD* value) override {
    if (!value) return E_POINTER;
    return OnCard([&](machine::Card& card) {
      uint32_t setting = 0;
      const CardAnswer answer = card.GetSetting(device_, id, &setting);
      if (answer == CardAnswer::Ok) *value = setting;
      return answer;
    });
  }
};

class CardDevice final : public Object<ICardDevice> {
 public:
  explicit CardDevice(const CardDeviceRef& device) : device_(device) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_ICardDevice) return Hand(static_cast<ICardDevice*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE GetDescriptor(DeviceDescriptor* descriptor) override {
    if (!descriptor) return E_POINTER;
    return OnCard([&](machine::Card& card) { return card.GetDescriptor(device_, descriptor->size, descriptor->name); });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetControl(REFIID iid, void** control) override {
    if (!control) return E_POINTER;
    *control = nullptr;
    return OnCard([&](machine::Card& card) {
      return machine::GetControlOn(
          card, device_, iid, control, [&](bool featureList) { return new LayoutControl(device_, featureList); },
          [&] { return new ModeControl(device_); }, [&] { return new JackControl(device_); });
    });
  }

 private:
  const CardDeviceRef device_;
};

// ---- the service object

class DeviceList final : public Object<ICardDeviceList, IDeviceServiceControl> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_ICardDeviceList) return Hand(static_cast<ICardDeviceList*>(this), object);
    if (iid == IID_IDeviceServiceControl) return Hand(static_cast<IDeviceServiceControl*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE GetDevice(DWORD index, ICardDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    return OnCard([&](machine::Card& card) {
      const CardAnswer answer = card.GetDevice(index);
      if (answer == CardAnswer::Ok) *device = new CardDevice(card.Ref(static_cast<int>(index)));
      return answer;
    });
  }

  // ---- IDeviceServiceControl
  HRESULT STDMETHODCALLTYPE DescribeDevices(LPCSTR description, DWORD* errorLine) override {
    if (!description || !errorLine) return E_POINTER;
    *errorLine = 0;
    std::vector<machine::CardDeviceSetup> devices;
    DescriptionError error;
    const bool read = ParseDescription(description, devices, error);
    {
      Guard guard(State().lock);
      lastError_ = error;
    }
    if (!read) {
      *errorLine = error.line;
      return E_INVALIDARG;
    }
    std::vector<machine::Card::Dropped> dropped;
    {
      ServiceState& state = State();
      Guard guard(state.lock);
      dropped = state.card.Reset();
      for (const machine::CardDeviceSetup& device : devices) state.card.AddDevice(device);
      state.events.clear();
      state.hangs.clear();
      state.calls.clear();
    }
    ReleaseSinks(dropped);  // the earlier description's connections
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE LoadDevices(LPCWSTR path, DWORD* errorLine) override {
    if (!path || !errorLine) return E_POINTER;
    *errorLine = 0;
    std::string text;
    if (const DWORD failure = ReadFileText(path, text)) {
      Guard guard(State().lock);
      lastError_ = ErrorAt(0, "cannot read " + Narrow(path) + ": " + SystemMessage(failure));
      return HRESULT_FROM_WIN32(failure);
    }
    return DescribeDevices(text.c_str(), errorLine);
  }

  HRESULT STDMETHODCALLTYPE GetDescriptionError(DWORD* errorLine, DWORD capacity, CHAR* message) override {
    if (!errorLine || !message) return E_POINTER;
    if (capacity == 0) return E_INVALIDARG;
    Guard guard(State().lock);
    const std::string& text = lastError_.message;
    const size_t length = std::min(text.size(), static_cast<size_t>(capacity) - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
    *errorLine = lastError_.line;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE TakeJournal(DWORD capacity, CHAR* journal, DWORD* needed) override {
    if (!journal || !needed) return E_POINTER;
    if (capacity == 0) return E_INVALIDARG;
    Guard guard(State().lock);
    std::string& lines = State().journal;
    *needed = static_cast<DWORD>(lines.size() + 1);
    if (lines.size() + 1 > capacity) {
      journal[0] = '\0';
      return S_FALSE;
    }
    std::memcpy(journal, lines.c_str(), lines.size() + 1);
    lines.clear();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetJack(DWORD index, DWORD jack) override {
    return OnCard([&](machine::Card& card) { return card.SetJack(Index(index), jack); });
  }

  HRESULT STDMETHODCALLTYPE SetDetection(DWORD index, DWORD value) override {
    return OnCard([&](machine::Card& card) { return card.SetDetection(Index(index), value); });
  }

  HRESULT STDMETHODCALLTYPE SetMode(DWORD index, const GUID* mode) override {
    if (!mode) return E_POINTER;
    return OnCard([&](machine::Card& card) { return card.SetMode(Index(index), *mode); });
  }

  HRESULT STDMETHODCALLTYPE SelectLayout(DWORD index, const GUID* layout) override {
    if (!layout) return E_POINTER;
    return OnCard([&](machine::Card& card) { return card.SelectLayout(Index(index), *layout); });
  }

  HRESULT STDMETHODCALLTYPE RawNotify(DWORD index, DWORD code, LONG parameter) override {
    return OnCard([&](machine::Card& card) { return card.Notify(Index(index), code, parameter); });
  }

  // Only the operations the card's devices count can fail; a name of no such operation is refused.
  HRESULT STDMETHODCALLTYPE FailOperation(DWORD index, LPCSTR operation, DWORD nth) override {
    if (!operation) return E_POINTER;
    const std::optional<machine::Operation> named = machine::FindOperation(operation);
    if (!named || !machine::CountedIn(*named, machine::Part::CardDevice)) return E_INVALIDARG;
    Guard guard(State().lock);
    return State().card.AddFailure(Index(index), machine::Failure{*named, nth}) ? S_OK : E_INVALIDARG;
  }

  HRESULT STDMETHODCALLTYPE HangOperation(DWORD index, LPCSTR operation, DWORD nth, DWORD milliseconds) override {
    if (!operation) return E_POINTER;
    const std::optional<machine::Operation> named = machine::FindOperation(operation);
    if (!named || !machine::CountedIn(*named, machine::Part::CardDevice)) return E_INVALIDARG;
    const int device = Index(index);
    Guard guard(State().lock);
    if (device < 0 || device >= State().card.DeviceCount()) return E_INVALIDARG;
    State().hangs.push_back(Hang{device, *named, nth, milliseconds});
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetHangingCalls(DWORD* hanging) override {
    if (!hanging) return E_POINTER;
    *hanging = static_cast<DWORD>(InterlockedCompareExchange(&g_hangingCalls, 0, 0));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ResetCounts() override {
    Guard guard(State().lock);
    State().card.ResetCounts();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCounts(DWORD index, DeviceCounts* counts) override {
    if (!counts) return E_POINTER;
    Guard guard(State().lock);
    const std::optional<machine::CardCounts> now = State().card.Counts(Index(index));
    if (!now) return E_INVALIDARG;
    *counts = DeviceCounts{now->selections, now->pauses, now->featureWrites, now->pausedCookies, now->connections};
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCurrentLayout(DWORD index, GUID* layout) override {
    if (!layout) return E_POINTER;
    *layout = GUID{};
    Guard guard(State().lock);
    const machine::Card& card = State().card;
    if (Index(index) >= card.DeviceCount()) return E_INVALIDARG;
    const std::optional<machine::Guid> current = card.Layout(Index(index));
    if (!current) return S_FALSE;
    *layout = current->As<GUID>();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetLiveObjects(DWORD* objects) override {
    if (!objects) return E_POINTER;
    *objects = static_cast<DWORD>(InterlockedCompareExchange(&g_liveObjects, 0, 0));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE DescribeActivity(DWORD capacity, CHAR* text, DWORD* needed) override {
    if (!text || !needed) return E_POINTER;
    if (capacity == 0) return E_INVALIDARG;
    std::string described = Busy().Describe();
    ServiceState& state = State();
    if (state.lock.try_lock()) {
      described += std::to_string(state.events.size()) + " events queued";
      size_t listed = 0;
      for (const machine::CardEvent& event : state.events) {
        if (++listed > 8) break;
        char item[64];
        std::snprintf(item, sizeof item, "%s device %d: 0x%X 0x%lX", listed == 1 ? ":" : ",", event.device, event.code,
                      static_cast<unsigned long>(event.parameter));
        described += item;
      }
      described += "\n";
      state.lock.unlock();
    } else {
      described += "the card's lock is held: its queue of events cannot be read\n";
    }
    *needed = static_cast<DWORD>(described.size() + 1);
    if (described.size() + 1 > capacity) {
      text[0] = '\0';
      return S_FALSE;
    }
    std::memcpy(text, described.c_str(), described.size() + 1);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetPendingEvents(DWORD* pending) override {
    if (!pending) return E_POINTER;
    Guard guard(State().lock);
    *pending = static_cast<DWORD>(State().events.size()) + State().delivering;
    return S_OK;
  }

 private:
  DescriptionError lastError_;  // of this object's latest description, under the state's lock

  // A device index as the card takes it; one past every device stays one the card does not have.
  static int Index(DWORD index) { return index > 0x7FFFFFFF ? -1 : static_cast<int>(index); }
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The factory lives as long as the process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    const tavrin::ComPtr<DeviceList> instance(new DeviceList);
    return instance->QueryInterface(iid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      CoAddRefServerProcess();
    } else if (CoReleaseServerProcess() == 0) {
      SetEvent(g_lastObjectGone);
    }
    return S_OK;
  }
};

}  // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  g_lastObjectGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  tavrin::KernelHandle events(CreateThread(nullptr, 0, DeliverEvents, nullptr, 0, nullptr));
  if (!events) return 1;
  static Factory factory;
  DWORD registration = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_DeviceService, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &registration);
  if (SUCCEEDED(hr)) hr = CoResumeClassObjects();
  if (SUCCEEDED(hr)) WaitForSingleObject(g_lastObjectGone, INFINITE);
  if (registration) CoRevokeClassObject(registration);
  {
    Guard guard(State().lock);
    State().stopping = true;
    State().wake.notify_all();
  }
  WaitForSingleObject(events.get(), INFINITE);
  events.reset();
  std::vector<machine::Card::Dropped> dropped;
  {
    Guard guard(State().lock);
    dropped = State().card.Reset();
  }
  ReleaseSinks(dropped);
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}
