// The simulated card's device service: the card (machine::Card) behind COM objects shaped as the
// maker's out-of-process server offers them. The card and every call on it lie under the machine's
// lock; nothing of the module (a sink) is called while it is held.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "machine/card.h"
#include "machine/com/card_skin.h"
#include "platform/sim/card.h"
#include "platform/sim/core_internal.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

using machine::CardAnswer;
using machine::CardDeviceRef;
using machine::EventSource;

const char* SourceWord(EventSource kind) {
  switch (kind) {
    case EventSource::Layout:
      return "layout";
    case EventSource::Mode:
      return "mode";
    default:
      return "jack";
  }
}

// The card, and the machine's part of it: the round trips and misplaced calls its objects saw.
struct CardService {
  machine::Card card;
  int roundTrips = 0;
  int wrongApartmentCalls = 0;

  CardService() {
    // Failures are injected and counted by the machine, with every other part's.
    card.SetFailureCheck([](Operation operation, int device) { return ShouldFail(operation, CardScope(device)); });
  }
};

CardService& State() {
  static CardService* service = new CardService;
  return *service;
}

machine::Card& TheCard() { return State().card; }

using Guard = std::lock_guard<std::recursive_mutex>;

std::string DeviceText(int index) { return "device " + std::to_string(index); }

std::string ConnectionText(int index, EventSource kind, DWORD cookie) {
  return DeviceText(index) + " " + SourceWord(kind) + " cookie " + std::to_string(cookie);
}

// What the audit knows a connection by: its cookie, which no other connection of the machine has.
const void* ConnectionId(DWORD cookie) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(cookie)); }

using machine::ResultOf;

// ---- events and effects

// Delivers one Notify to a sink if it is still advised when its thread gets to it.
void Deliver(const machine::CardEvent& event) {
  INotifySink* sink = nullptr;
  {
    Guard guard(Lock());
    sink = static_cast<INotifySink*>(TheCard().SinkFor(event));
  }
  if (sink) sink->Notify(event.code, event.parameter);
}

// Hands what the latest call on the card left to the machine: its effects to the record, and its
// events to the threads that advised their connections, each through its message queue. Called
// under the lock.
void Publish() {
  for (const Effect& effect : TheCard().TakeEffects()) RecordEffect(effect);
  for (const machine::CardEvent& event : TheCard().TakeEvents())
    PostCallback(event.thread, [event] { Deliver(event); });
}

// Runs one call on the card under the lock and publishes what it left.
template <typename Action>
HRESULT OnCard(Action action) {
  Guard guard(Lock());
  const CardAnswer answer = action(TheCard());
  Publish();
  return ResultOf(answer);
}

// ---- objects

// An object of the service as the module holds it: a proxy, bound to the apartment of the thread
// that obtained it. Called from a thread of another apartment, every method and QueryInterface
// fails with RPC_E_WRONG_THREAD, as a proxy's do; AddRef and Release still count references (a
// proxy's are kept on the client's side) but are noted as misuse all the same.
// What travels to the service, as a proxy makes it: every method call; a QueryInterface for an
// interface the proxy does not hold yet (one it holds, and IUnknown, are answered on the client's
// side); the final Release, which hands the proxy's references back to the server. AddRef and
// every other Release stay in the caller's process.
template <typename... Interfaces>
class ServiceObject : public SimObject<Interfaces...> {
 public:
  // Binds the object to the apartment of the thread that makes it. The controls and device objects
  // are made inside a call that has passed Enter, so they belong to the same apartment as the
  // object they came from.
  explicit ServiceObject(std::string what)
      : SimObject<Interfaces...>(std::move(what)), apartment_(CurrentApartment()) {}

  ULONG STDMETHODCALLTYPE AddRef() override {
    NoteApartment();
    return this->AddRefImpl();
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const bool sameApartment = NoteApartment();
    const ULONG left = this->ReleaseImpl();
    if (left == 0 && sameApartment) CountRoundTrip();
    return left;
  }

 protected:
  // One call that travels to the service, from its start to its answer. A released object or a
  // caller in another apartment gets no further; while the host thread waits for the answer of a
  // call that went out, its apartment may take the card's events (sim::EndOutgoingCall).
  class Call {
   public:
    explicit Call(HRESULT refused) : refused_(refused) {
      if (SUCCEEDED(refused_)) BeginOutgoingCall();
    }
    ~Call() {
      if (SUCCEEDED(refused_)) EndOutgoingCall();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    HRESULT Refused() const { return refused_; }

   private:
    const HRESULT refused_;
  };

  HRESULT Enter() {
    if (this->CalledAfterRelease()) return E_FAIL;
    if (!NoteApartment()) return RPC_E_WRONG_THREAD;
    CountRoundTrip();
    return S_OK;
  }

  // The interface the proxy was made for comes with it: asking it for that one again is free.
  void Holds(REFIID iid) { held_.push_back(iid); }

 private:
  HRESULT RefuseCaller(REFIID iid) override {
    if (this->CalledAfterRelease()) return E_FAIL;
    if (!NoteApartment()) return RPC_E_WRONG_THREAD;
    if (!(iid == IID_IUnknown) && !IsHeld(iid)) CountRoundTrip();
    return S_OK;
  }
  void Obtained(REFIID iid) override {
    Guard guard(Lock());
    if (!IsHeld(iid)) held_.push_back(iid);
  }
  bool IsHeld(REFIID iid) {
    Guard guard(Lock());
    return std::find(held_.begin(), held_.end(), iid) != held_.end();
  }
  static void CountRoundTrip() {
    Guard guard(Lock());
    ++State().roundTrips;
  }

  // True when the caller is in the object's apartment; a caller that is not is counted.
  bool NoteApartment() {
    if (CurrentApartment() == apartment_) return true;
    Guard guard(Lock());
    ++State().wrongApartmentCalls;
    RecordEffect(Effect::WrongApartmentCall(this->What()));
    return false;
  }

  const Apartment apartment_;
  std::vector<IID> held_;
};

// A control of a device with the event source of its kind: the control's interface, then
// IEventSource, then any further interfaces, answered by one object.
template <EventSource Kind, typename Control, typename... More>
class ControlWithEvents : public ServiceObject<Control, IEventSource, More...> {
 public:
  ControlWithEvents(const CardDeviceRef& device, const char* what)
      : ServiceObject<Control, IEventSource, More...>(DeviceText(device.index) + " " + what), device_(device) {}

  HRESULT STDMETHODCALLTYPE Advise(ULONG_PTR context, DWORD* cookie, INotifySink* sink) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!cookie || !sink) return E_POINTER;
    uint32_t given = 0;
    const HRESULT hr = OnCard([&](machine::Card& card) {
      const CardAnswer answer = card.Advise(device_, Kind, sink, GetCurrentThreadId(), &given);
      if (answer == CardAnswer::Ok) TrackOpen("advise", ConnectionId(given), ConnectionText(device_.index, Kind, given));
      return answer;
    });
    if (FAILED(hr)) return hr;
    sink->AddRef();  // the service holds the sink until Unadvise
    *cookie = given;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    void* held = nullptr;
    const HRESULT hr = OnCard([&](machine::Card& card) {
      const CardAnswer answer = card.Unadvise(device_, Kind, cookie, &held);
      if (answer == CardAnswer::Ok) {
        TrackClose("paused", ConnectionId(cookie));
        TrackClose("advise", ConnectionId(cookie));
      }
      return answer;
    });
    if (held) static_cast<INotifySink*>(held)->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD cookie) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    return OnCard([&](machine::Card& card) {
      bool changed = false;
      const CardAnswer answer = card.ResumeEvents(device_, Kind, cookie, &changed);
      if (changed) TrackClose("paused", ConnectionId(cookie));
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE PauseEvents(DWORD cookie) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    return OnCard([&](machine::Card& card) {
      bool changed = false;
      const CardAnswer answer = card.PauseEvents(device_, Kind, cookie, &changed);
      if (changed) TrackOpen("paused", ConnectionId(cookie), ConnectionText(device_.index, Kind, cookie));
      return answer;
    });
  }

 protected:
  // One call of the control's own on the card; `out`, when given, is where its answer goes.
  template <typename Action>
  HRESULT On(const void* out, Action action) {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!out) return E_POINTER;
    return OnCard(action);
  }
  template <typename Action>
  HRESULT On(Action action) {
    return On(this, action);
  }

  const CardDeviceRef device_;
};

class LayoutControl final : public ControlWithEvents<EventSource::Layout, ISpeakerLayoutControl, IFeatureList> {
 public:
  LayoutControl(const CardDeviceRef& device, bool featureList)
      : ControlWithEvents(device, "layout control"), featureList_(featureList) {
    Holds(IID_ISpeakerLayoutControl);
  }

  HRESULT STDMETHODCALLTYPE GetItemCount(DWORD* count) override {
    return On(count, [&](machine::Card& card) {
      uint32_t items = 0;
      const CardAnswer answer = card.GetItemCount(device_, &items);
      if (answer == CardAnswer::Ok) *count = items;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE GetItem(DWORD index, LayoutItem* item) override {
    return On(item, [&](machine::Card& card) {
      machine::Guid layout;
      std::string name;
      const CardAnswer answer = card.GetItem(device_, index, &layout, &name);
      if (answer != CardAnswer::Ok) return answer;
      std::memset(item, 0, sizeof(*item));
      std::memcpy(item->reserved, name.c_str(), std::min(name.size(), sizeof(item->reserved) - 1));
      item->layout = ToGuid(layout);
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD* index) override {
    return On(index, [&](machine::Card& card) {
      uint32_t current = 0;
      const CardAnswer answer = card.GetCurrentItem(device_, &current);
      if (answer == CardAnswer::Ok) *index = current;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE SelectItem(DWORD index, DWORD flags) override {
    return On([&](machine::Card& card) { return card.SelectItem(device_, index); });
  }

  HRESULT STDMETHODCALLTYPE GetFeatureEntry(DWORD index, FeatureEntry* entry) override {
    return On(entry, [&](machine::Card& card) {
      uint32_t id = 0, value = 0;
      const CardAnswer answer = card.GetFeatureEntry(device_, cursor_, index, &id, &value);
      if (answer == CardAnswer::Ok) *entry = FeatureEntry{id, value};
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE GetFeatureValue(DWORD id, DWORD* value) override {
    return On(value, [&](machine::Card& card) {
      uint32_t read = 0;
      const CardAnswer answer = card.GetFeatureValue(device_, cursor_, id, &read);
      if (answer == CardAnswer::Ok) *value = read;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE SetFeatureValue(DWORD id, DWORD value) override {
    return On([&](machine::Card& card) { return card.SetFeatureValue(device_, cursor_, id, value); });
  }

 private:
  // Hides IFeatureList alone when the object was made without it; requests for other interfaces
  // are not turned down here.
  bool Answers(REFIID iid) const override { return featureList_ || iid != IID_IFeatureList; }

  const bool featureList_;
  machine::FeatureCursor cursor_;  // under the machine's lock
};

class ModeControl final : public ControlWithEvents<EventSource::Mode, IOperatingModeControl> {
 public:
  explicit ModeControl(const CardDeviceRef& device) : ControlWithEvents(device, "mode control") {
    Holds(IID_IOperatingModeControl);
  }

  HRESULT STDMETHODCALLTYPE Reserved2() override { return ResultOf(machine::Card::Reserved()); }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetCurrentMode(GUID* mode) override {
    return On(mode, [&](machine::Card& card) {
      machine::Guid current;
      const CardAnswer answer = card.GetCurrentMode(device_, &current);
      if (answer == CardAnswer::Ok) *mode = ToGuid(current);
      return answer;
    });
  }
};

class JackControl final : public ControlWithEvents<EventSource::Jack, IJackSenseControl> {
 public:
  explicit JackControl(const CardDeviceRef& device) : ControlWithEvents(device, "jack-sense control") {
    Holds(IID_IJackSenseControl);
  }

  HRESULT STDMETHODCALLTYPE GetJackState(DWORD* state) override {
    return On(state, [&](machine::Card& card) {
      uint32_t jack = 0;
      const CardAnswer answer = card.GetJackState(device_, &jack);
      if (answer == CardAnswer::Ok) *state = jack;
      return answer;
    });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetSetting(DWORD id, DWORD* value) override {
    return On(value, [&](machine::Card& card) {
      uint32_t setting = 0;
      const CardAnswer answer = card.GetSetting(device_, id, &setting);
      if (answer == CardAnswer::Ok) *value = setting;
      return answer;
    });
  }
};

class CardDeviceObject final : public ServiceObject<ICardDevice> {
 public:
  explicit CardDeviceObject(const CardDeviceRef& device) : ServiceObject(DeviceText(device.index)), device_(device) {
    Holds(IID_ICardDevice);
  }

  HRESULT STDMETHODCALLTYPE GetDescriptor(DeviceDescriptor* descriptor) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!descriptor) return E_POINTER;
    return OnCard([&](machine::Card& card) { return card.GetDescriptor(device_, descriptor->size, descriptor->name); });
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return ResultOf(machine::Card::Reserved()); }

  HRESULT STDMETHODCALLTYPE GetControl(REFIID iid, void** control) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!control) return E_POINTER;
    *control = nullptr;
    return OnCard([&](machine::Card& card) {
      return machine::GetControlOn(
          card, device_, iid, control, [&](bool featureList) { return MakeObject<LayoutControl>(device_, featureList); },
          [&] { return MakeObject<ModeControl>(device_); }, [&] { return MakeObject<JackControl>(device_); });
    });
  }

 private:
  const CardDeviceRef device_;
};

class DeviceList final : public ServiceObject<ICardDeviceList> {
 public:
  DeviceList() : ServiceObject("device service instance") { Holds(IID_ICardDeviceList); }

  HRESULT STDMETHODCALLTYPE GetDevice(DWORD index, ICardDevice** device) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!device) return E_POINTER;
    *device = nullptr;
    return OnCard([&](machine::Card& card) {
      const CardAnswer answer = card.GetDevice(index);
      if (answer == CardAnswer::Ok) *device = MakeObject<CardDeviceObject>(card.Ref(static_cast<int>(index)));
      return answer;
    });
  }
};

HRESULT CreateDeviceService(REFIID iid, void** object) {
  DeviceList* instance = MakeObject<DeviceList>();
  // If the interface is refused, the Release below drops the only reference and the new object
  // ends there.
  const HRESULT hr = instance->QueryInterface(iid, object);
  instance->Release();  // the reference QueryInterface handed out is the caller's
  return hr;
}

// Reads the card under the lock.
template <typename Read>
auto ReadCard(Read read) {
  Guard guard(Lock());
  return read(TheCard());
}

}  // namespace

void core::ResetCardService() {
  {
    Guard guard(Lock());
    // The sinks of the old machine are not released: their module may be gone.
    TheCard().Reset();
    State().roundTrips = 0;
    State().wrongApartmentCalls = 0;
  }
  RegisterComClass(CLSID_DeviceService, CreateDeviceService, Part::DeviceService);
}

void core::ResetCardCounters() { ReadCard([](machine::Card& card) { card.ResetCounts(); }); }

Scope CardScope(int device) { return Scope{Part::CardDevice, device}; }

int AddCardDevice(const CardDeviceSetup& setup) {
  const int index = ReadCard([&setup](machine::Card& card) { return card.AddDevice(setup); });
  if (index < 0) return index;
  for (const machine::Failure& failure : setup.failures)
    InjectFailure(failure.operation, static_cast<int>(failure.nth), CardScope(index));
  return index;
}

void ReplaceCardDevices(const std::vector<CardDeviceSetup>& devices) {
  std::vector<machine::Card::Dropped> dropped;
  {
    Guard guard(Lock());
    dropped = TheCard().Reset();
    for (const machine::Card::Dropped& connection : dropped) {
      TrackClose("paused", ConnectionId(connection.cookie));
      TrackClose("advise", ConnectionId(connection.cookie));
    }
  }
  for (const machine::Card::Dropped& connection : dropped) static_cast<INotifySink*>(connection.sink)->Release();
  for (const CardDeviceSetup& device : devices) AddCardDevice(device);
}

int CardDeviceCount() {
  return ReadCard([](machine::Card& card) { return card.DeviceCount(); });
}

// Stops new instances only. Those already handed out read the shared state and keep answering.
void SetDeviceServiceAbsent() {
  UnregisterComClass(CLSID_DeviceService);
}

void CardSetJack(int device, DWORD state) {
  OnCard([&](machine::Card& card) { return card.SetJack(device, state); });
}

void CardSetDetection(int device, DWORD value) {
  OnCard([&](machine::Card& card) { return card.SetDetection(device, value); });
}

void CardSetMode(int device, const Guid& mode) {
  OnCard([&](machine::Card& card) { return card.SetMode(device, mode); });
}

bool CardSelectLayout(int device, const Guid& layout) {
  return OnCard([&](machine::Card& card) { return card.SelectLayout(device, layout); }) == S_OK;
}

void CardNotify(int device, DWORD code, LONG parameter) {
  OnCard([&](machine::Card& card) { return card.Notify(device, code, parameter); });
}

void CardSetFeatures(int device, const std::vector<CardFeature>& features) {
  ReadCard([&](machine::Card& card) { card.SetFeatures(device, features); });
}

std::optional<GUID> CardLayout(int device) {
  const std::optional<machine::Guid> layout = ReadCard([device](machine::Card& card) { return card.Layout(device); });
  if (!layout) return std::nullopt;
  return ToGuid(*layout);
}

DWORD CardCurrentItem(int device) {
  return ReadCard([device](machine::Card& card) { return card.CurrentItem(device); });
}

GUID CardMode(int device) {
  return ToGuid(ReadCard([device](machine::Card& card) { return card.Mode(device); }));
}

std::vector<CardFeature> CardFeatures(int device) {
  return ReadCard([device](machine::Card& card) { return card.Features(device); });
}

namespace {
machine::CardCounts CountsOf(int device) {
  return ReadCard([device](machine::Card& card) { return card.Counts(device).value_or(machine::CardCounts()); });
}
}  // namespace

int CardSelections(int device) { return static_cast<int>(CountsOf(device).selections); }
int CardPauses(int device) { return static_cast<int>(CountsOf(device).pauses); }
int CardFeatureWrites(int device) { return static_cast<int>(CountsOf(device).featureWrites); }
int CardPausedCookies(int device) { return static_cast<int>(CountsOf(device).pausedCookies); }
int CardAdviseConnections(int device) { return static_cast<int>(CountsOf(device).connections); }

int DeviceServiceRoundTrips() {
  return ReadCard([](machine::Card&) { return State().roundTrips; });
}

int WrongApartmentCalls() {
  return ReadCard([](machine::Card&) { return State().wrongApartmentCalls; });
}

}  // namespace sim
