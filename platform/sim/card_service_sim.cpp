// The simulated card's device service: the devices, their controls and event sources, as the
// maker's out-of-process server offers them. All state lies under the machine's lock; nothing of
// the module (a sink) is called while it is held.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "machine/words.h"
#include "platform/sim/card.h"
#include "platform/sim/core_internal.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

constexpr DWORD kFirstCookie = 1;  // 0 is never a cookie: a record that was never advised holds it

using machine::EventSource;
constexpr int kSourceKinds = 3;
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

// One Advise: where the sink wants its calls.
struct Connection {
  DWORD cookie;
  INotifySink* sink;
  DWORD thread;
  bool paused;
};

struct Device {
  CardDeviceSetup setup;
  DWORD current = 0;
  Guid mode;
  DWORD jack = 0;
  DWORD detection = 0;
  std::vector<CardFeature> features;
  std::vector<std::unique_ptr<Connection>> sources[kSourceKinds];
  int selections = 0;
  int pauses = 0;
  int featureWrites = 0;
  bool layoutControlGiven = false;  // since the last counter reset
};

struct Card {
  std::vector<std::unique_ptr<Device>> devices;
  DWORD nextCookie = kFirstCookie;
  int roundTrips = 0;
  int wrongApartmentCalls = 0;
  // Tells callbacks queued for an earlier machine from those of this one.
  unsigned long long generation = 0;
};

Card& State() {
  static Card* card = new Card;
  return *card;
}

using Guard = std::lock_guard<std::recursive_mutex>;

Device* Find(int index) {
  Card& card = State();
  if (index < 0 || static_cast<size_t>(index) >= card.devices.size()) return nullptr;
  return card.devices[static_cast<size_t>(index)].get();
}

std::string DeviceText(int index) { return "device " + std::to_string(index); }

Connection* FindConnection(Device& device, EventSource kind, DWORD cookie) {
  for (auto& connection : device.sources[static_cast<int>(kind)])
    if (connection->cookie == cookie) return connection.get();
  return nullptr;
}

std::string ConnectionText(int index, EventSource kind, DWORD cookie) {
  return DeviceText(index) + " " + SourceWord(kind) + " cookie " + std::to_string(cookie);
}

// ---- events

// Delivers one Notify to a sink if it is still advised when its thread gets to it.
void Deliver(unsigned long long generation, int index, EventSource kind, DWORD cookie, DWORD code, LONG parameter) {
  INotifySink* sink = nullptr;
  {
    Guard guard(Lock());
    if (generation != State().generation) return;
    Device* device = Find(index);
    Connection* connection = device ? FindConnection(*device, kind, cookie) : nullptr;
    if (!connection) return;
    sink = connection->sink;
  }
  sink->Notify(code, parameter);
}

// Raises an event on one source: every advised sink whose cookie is not paused gets it on its own
// thread. A paused cookie's events are dropped, not kept for later.
void Raise(int index, EventSource kind, DWORD code, LONG parameter) {
  struct Target {
    DWORD cookie;
    DWORD thread;
  };
  std::vector<Target> targets;
  unsigned long long generation = 0;
  {
    Guard guard(Lock());
    Device* device = Find(index);
    if (!device) return;
    generation = State().generation;
    for (auto& connection : device->sources[static_cast<int>(kind)])
      if (!connection->paused) targets.push_back(Target{connection->cookie, connection->thread});
  }
  for (const Target& target : targets) {
    PostCallback(target.thread, [generation, index, kind, cookie = target.cookie, code, parameter] {
      Deliver(generation, index, kind, cookie, code, parameter);
    });
  }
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

// A control of device `index` with the event source of its kind: the control's interface, then
// IEventSource, then any further interfaces, answered by one object.
template <EventSource Kind, typename Control, typename... More>
class ControlWithEvents : public ServiceObject<Control, IEventSource, More...> {
 public:
  ControlWithEvents(int index, const char* what)
      : ServiceObject<Control, IEventSource, More...>(DeviceText(index) + " " + what),
        index_(index) {}

  HRESULT STDMETHODCALLTYPE Advise(ULONG_PTR context, DWORD* cookie, INotifySink* sink) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!cookie || !sink) return E_POINTER;
    DWORD given = 0;
    {
      Guard guard(Lock());
      if (ShouldFail(Operation::Advise, CardScope(index_))) return E_FAIL;
      Device* device = Find(index_);
      if (!device) return E_FAIL;
      given = State().nextCookie++;
      auto connection = std::make_unique<Connection>(Connection{given, sink, GetCurrentThreadId(), false});
      TrackOpen("advise", connection.get(), ConnectionText(index_, Kind, given));
      device->sources[static_cast<int>(Kind)].push_back(std::move(connection));
    }
    sink->AddRef();  // the service holds the sink until Unadvise
    *cookie = given;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_FAIL; }

  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    // Every call is seen, also one for a cookie that names no connection.
    RecordEffect(Effect::Unadvise(index_, Kind, cookie));
    INotifySink* sink = nullptr;
    {
      Guard guard(Lock());
      Device* device = Find(index_);
      if (!device) return E_INVALIDARG;
      auto& connections = device->sources[static_cast<int>(Kind)];
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if ((*it)->cookie != cookie) continue;
        TrackClose("paused", it->get());
        TrackClose("advise", it->get());
        sink = (*it)->sink;
        connections.erase(it);
        break;
      }
    }
    if (!sink) return E_INVALIDARG;
    sink->Release();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD cookie) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    Guard guard(Lock());
    if (ShouldFail(Operation::ResumeEvents, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    Connection* connection = device ? FindConnection(*device, Kind, cookie) : nullptr;
    if (!connection) return E_INVALIDARG;
    if (connection->paused) {
      connection->paused = false;
      TrackClose("paused", connection);
    }
    RecordEffect(Effect::Resume(index_, Kind));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE PauseEvents(DWORD cookie) override {
    const typename ControlWithEvents::Call call(this->Enter());
    if (FAILED(call.Refused())) return call.Refused();
    Guard guard(Lock());
    Device* device = Find(index_);
    if (device) ++device->pauses;
    if (ShouldFail(Operation::PauseEvents, CardScope(index_))) return E_FAIL;
    Connection* connection = device ? FindConnection(*device, Kind, cookie) : nullptr;
    if (!connection) return E_INVALIDARG;
    if (!connection->paused) {
      connection->paused = true;
      TrackOpen("paused", connection, ConnectionText(index_, Kind, cookie));
    }
    RecordEffect(Effect::Pause(index_, Kind));
    return S_OK;
  }

 protected:
  const int index_;
};

class LayoutControl final : public ControlWithEvents<EventSource::Layout, ISpeakerLayoutControl, IFeatureList> {
 public:
  LayoutControl(int index, bool featureList) : ControlWithEvents(index, "layout control"), featureList_(featureList) {
    Holds(IID_ISpeakerLayoutControl);
  }

  HRESULT STDMETHODCALLTYPE GetItemCount(DWORD* count) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!count) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetItemCount, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    *count = static_cast<DWORD>(device->setup.layouts.size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetItem(DWORD index, LayoutItem* item) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!item) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetItem, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device || index >= device->setup.layouts.size()) return E_INVALIDARG;
    std::memset(item, 0, sizeof(*item));
    // The item's display name, as the maker's items carry one before the layout.
    const std::string word = machine::LayoutWord(device->setup.layouts[index]);
    std::memcpy(item->reserved, word.c_str(), std::min(word.size(), sizeof(item->reserved) - 1));
    item->layout = ToGuid(device->setup.layouts[index]);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD* index) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!index) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetCurrentItem, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    *index = device->current;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SelectItem(DWORD index, DWORD flags) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    {
      Guard guard(Lock());
      Device* device = Find(index_);
      if (!device) return E_FAIL;
      ++device->selections;
      if (ShouldFail(Operation::SelectItem, CardScope(index_))) return E_FAIL;
      if (index >= device->setup.layouts.size()) return E_INVALIDARG;
      device->current = index;
      RecordEffect(Effect::Select(index_, index, device->setup.layouts[index]));
    }
    Raise(index_, EventSource::Layout, EVENT_LAYOUT, 0);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFeatureEntry(DWORD index, FeatureEntry* entry) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!entry) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetFeatureEntry, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device || index >= device->features.size()) return E_FAIL;  // past the last entry
    const CardFeature& feature = device->features[index];
    entry->id = feature.id;
    entry->value = feature.readable ? feature.value : 0;
    latestEntry_ = static_cast<int>(index);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFeatureValue(DWORD id, DWORD* value) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!value) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetFeatureValue, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    CardFeature* feature = device ? EntryFor(*device, id) : nullptr;
    if (!feature) return E_INVALIDARG;
    if (!feature->readable) return E_FAIL;
    *value = feature->value;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetFeatureValue(DWORD id, DWORD value) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    Guard guard(Lock());
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    ++device->featureWrites;
    CardFeature* feature = EntryFor(*device, id);
    if (!feature) return E_INVALIDARG;
    if (feature->readable) feature->value = value;  // an unreadable entry stays unreadable
    RecordEffect(Effect::FeatureWrite(index_, id, value));
    return S_OK;
  }

 private:
  bool Answers(REFIID iid) const override { return featureList_ || iid != IID_IFeatureList; }

  // The entry the latest GetFeatureEntry on this list returned, when it has the id; otherwise the
  // first entry with the id.
  CardFeature* EntryFor(Device& device, DWORD id) {
    if (latestEntry_ >= 0 && static_cast<size_t>(latestEntry_) < device.features.size() &&
        device.features[static_cast<size_t>(latestEntry_)].id == id)
      return &device.features[static_cast<size_t>(latestEntry_)];
    for (CardFeature& feature : device.features)
      if (feature.id == id) return &feature;
    return nullptr;
  }

  const bool featureList_;
  int latestEntry_ = -1;
};

class ModeControl final : public ControlWithEvents<EventSource::Mode, IOperatingModeControl> {
 public:
  explicit ModeControl(int index) : ControlWithEvents(index, "mode control") { Holds(IID_IOperatingModeControl); }

  HRESULT STDMETHODCALLTYPE Reserved2() override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_FAIL; }

  HRESULT STDMETHODCALLTYPE GetCurrentMode(GUID* mode) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!mode) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetCurrentMode, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    *mode = ToGuid(device->mode);
    return S_OK;
  }
};

class JackControl final : public ControlWithEvents<EventSource::Jack, IJackSenseControl> {
 public:
  explicit JackControl(int index) : ControlWithEvents(index, "jack-sense control") { Holds(IID_IJackSenseControl); }

  HRESULT STDMETHODCALLTYPE GetJackState(DWORD* state) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!state) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetJackState, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    *state = device->jack;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetSetting(DWORD id, DWORD* value) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!value) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetSetting, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    if (id != SETTING_HEADPHONE_DETECTION) return E_INVALIDARG;
    *value = device->detection;
    return S_OK;
  }
};

class CardDeviceObject final : public ServiceObject<ICardDevice> {
 public:
  explicit CardDeviceObject(int index) : ServiceObject(DeviceText(index)), index_(index) { Holds(IID_ICardDevice); }

  HRESULT STDMETHODCALLTYPE GetDescriptor(DeviceDescriptor* descriptor) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!descriptor) return E_POINTER;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetDescriptor, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device || device->setup.descriptorFails) return E_FAIL;
    if (descriptor->size != sizeof(DeviceDescriptor)) return E_INVALIDARG;
    // A name as long as the field or longer fills it without a terminator.
    const std::string& name = device->setup.name;
    const size_t length = std::min(name.size(), sizeof(descriptor->name));
    std::memcpy(descriptor->name, name.data(), length);
    if (length < sizeof(descriptor->name)) descriptor->name[length] = '\0';
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_FAIL; }

  HRESULT STDMETHODCALLTYPE GetControl(REFIID iid, void** control) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!control) return E_POINTER;
    *control = nullptr;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetControl, CardScope(index_))) return E_FAIL;
    Device* device = Find(index_);
    if (!device) return E_FAIL;
    const CardDeviceSetup& setup = device->setup;
    if (iid == IID_ISpeakerLayoutControl && !setup.withoutLayoutControl) {
      const bool cached = !device->layoutControlGiven;
      device->layoutControlGiven = true;
      auto* made = MakeObject<LayoutControl>(index_, !(setup.noFeatureListOnControl && cached));
      *control = static_cast<ISpeakerLayoutControl*>(made);
      return S_OK;
    }
    if (iid == IID_IOperatingModeControl && !setup.withoutModeControl) {
      *control = static_cast<IOperatingModeControl*>(MakeObject<ModeControl>(index_));
      return S_OK;
    }
    if (iid == IID_IJackSenseControl && !setup.withoutJackControl) {
      *control = static_cast<IJackSenseControl*>(MakeObject<JackControl>(index_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  const int index_;
};

class DeviceList final : public ServiceObject<ICardDeviceList> {
 public:
  DeviceList() : ServiceObject("device service instance") { Holds(IID_ICardDeviceList); }

  HRESULT STDMETHODCALLTYPE GetDevice(DWORD index, ICardDevice** device) override {
    const Call call(Enter());
    if (FAILED(call.Refused())) return call.Refused();
    if (!device) return E_POINTER;
    *device = nullptr;
    Guard guard(Lock());
    if (ShouldFail(Operation::GetDevice, CardScope(static_cast<int>(index)))) return E_FAIL;
    if (index >= State().devices.size()) return E_INVALIDARG;  // the first index past the list
    *device = MakeObject<CardDeviceObject>(static_cast<int>(index));
    return S_OK;
  }
};

HRESULT CreateDeviceService(REFIID iid, void** object) {
  DeviceList* instance = MakeObject<DeviceList>();
  const HRESULT hr = instance->QueryInterface(iid, object);
  instance->Release();  // the reference QueryInterface handed out is the caller's
  return hr;
}

// Runs a change on the device under the lock; false when there is no such device.
template <typename Change>
bool ChangeDevice(int index, Change change) {
  Guard guard(Lock());
  Device* device = Find(index);
  if (!device) return false;
  change(*device);
  return true;
}

template <typename T, typename Read>
T ReadDevice(int index, T none, Read read) {
  Guard guard(Lock());
  Device* device = Find(index);
  return device ? read(*device) : none;
}

}  // namespace

void core::ResetCardService() {
  {
    Guard guard(Lock());
    Card& card = State();
    ++card.generation;
    // The sinks of the old machine are not released: their module may be gone.
    card.devices.clear();
    card.nextCookie = kFirstCookie;
    card.roundTrips = 0;
    card.wrongApartmentCalls = 0;
  }
  RegisterComClass(CLSID_DeviceService, CreateDeviceService, Part::DeviceService);
}

void core::ResetCardCounters() {
  Guard guard(Lock());
  for (auto& device : State().devices) {
    device->selections = 0;
    device->pauses = 0;
    device->featureWrites = 0;
    device->layoutControlGiven = false;
  }
}

Scope CardScope(int device) { return Scope{Part::CardDevice, device}; }

int AddCardDevice(const CardDeviceSetup& setup) {
  auto device = std::make_unique<Device>();
  device->setup = setup;
  if (setup.currentItem < 0) {
    device->current = machine::FirstSpeakerItem(setup.layouts);
  } else if (static_cast<size_t>(setup.currentItem) < setup.layouts.size() ||
             (setup.layouts.empty() && setup.currentItem == 0)) {
    device->current = static_cast<DWORD>(setup.currentItem);
  } else {
    return -1;
  }
  device->mode = setup.mode;
  device->jack = setup.jackState;
  device->detection = setup.detection;
  device->features = setup.features;
  int index = 0;
  {
    Guard guard(Lock());
    State().devices.push_back(std::move(device));
    index = static_cast<int>(State().devices.size()) - 1;
  }
  for (const machine::Failure& failure : setup.failures)
    InjectFailure(failure.operation, static_cast<int>(failure.nth), CardScope(index));
  return index;
}

int CardDeviceCount() {
  Guard guard(Lock());
  return static_cast<int>(State().devices.size());
}

void SetDeviceServiceAbsent() {
  UnregisterComClass(CLSID_DeviceService);
}

void CardSetJack(int device, DWORD state) {
  if (!ChangeDevice(device, [state](Device& d) { d.jack = state; })) return;
  Raise(device, EventSource::Jack, EVENT_JACK, 0);
}

void CardSetDetection(int device, DWORD value) {
  if (!ChangeDevice(device, [value](Device& d) { d.detection = value; })) return;
  Raise(device, EventSource::Jack, EVENT_JACK, 0);
}

void CardSetMode(int device, const Guid& mode) {
  if (!ChangeDevice(device, [&mode](Device& d) { d.mode = mode; })) return;
  Raise(device, EventSource::Mode, EVENT_PROPERTY, PROPERTY_MODE);
}

bool CardSelectLayout(int device, const Guid& layout) {
  const bool selected = ReadDevice(device, false, [&layout](Device& d) {
    for (size_t i = 0; i < d.setup.layouts.size(); ++i) {
      if (d.setup.layouts[i] == layout) {
        d.current = static_cast<DWORD>(i);
        return true;
      }
    }
    return false;
  });
  if (selected) Raise(device, EventSource::Layout, EVENT_LAYOUT, 0);
  return selected;
}

void CardNotify(int device, DWORD code, LONG parameter) {
  // One raw call, as the service makes for an event of its own: through the first connection that
  // is advised and not paused, on the mode source, else the layout source, else the jack source.
  DWORD cookie = 0;
  DWORD thread = 0;
  EventSource through = EventSource::Mode;
  unsigned long long generation = 0;
  {
    Guard guard(Lock());
    Device* found = Find(device);
    if (!found) return;
    generation = State().generation;
    for (EventSource kind : {EventSource::Mode, EventSource::Layout, EventSource::Jack}) {
      for (auto& connection : found->sources[static_cast<int>(kind)]) {
        if (connection->paused) continue;
        cookie = connection->cookie;
        thread = connection->thread;
        through = kind;
        break;
      }
      if (cookie != 0) break;
    }
  }
  if (cookie == 0) return;  // nothing is advised and listening: the call has nowhere to go
  PostCallback(thread, [generation, device, through, cookie, code, parameter] {
    Deliver(generation, device, through, cookie, code, parameter);
  });
}

void CardSetFeatures(int device, const std::vector<CardFeature>& features) {
  ChangeDevice(device, [&features](Device& d) { d.features = features; });
}

std::optional<GUID> CardLayout(int device) {
  return ReadDevice(device, std::optional<GUID>(), [](Device& d) -> std::optional<GUID> {
    if (d.current >= d.setup.layouts.size()) return std::nullopt;
    return ToGuid(d.setup.layouts[d.current]);
  });
}

DWORD CardCurrentItem(int device) {
  return ReadDevice(device, DWORD{0}, [](Device& d) { return d.current; });
}

GUID CardMode(int device) {
  return ReadDevice(device, GUID{}, [](Device& d) { return ToGuid(d.mode); });
}

std::vector<CardFeature> CardFeatures(int device) {
  return ReadDevice(device, std::vector<CardFeature>(), [](Device& d) { return d.features; });
}

int CardSelections(int device) {
  return ReadDevice(device, 0, [](Device& d) { return d.selections; });
}

int CardPauses(int device) {
  return ReadDevice(device, 0, [](Device& d) { return d.pauses; });
}

int CardFeatureWrites(int device) {
  return ReadDevice(device, 0, [](Device& d) { return d.featureWrites; });
}

int CardPausedCookies(int device) {
  return ReadDevice(device, 0, [](Device& d) {
    int paused = 0;
    for (const auto& source : d.sources)
      for (const auto& connection : source) paused += connection->paused ? 1 : 0;
    return paused;
  });
}

int DeviceServiceRoundTrips() {
  Guard guard(Lock());
  return State().roundTrips;
}

int WrongApartmentCalls() {
  Guard guard(Lock());
  return State().wrongApartmentCalls;
}

int CardAdviseConnections(int device) {
  return ReadDevice(device, 0, [](Device& d) {
    int open = 0;
    for (const auto& source : d.sources) open += static_cast<int>(source.size());
    return open;
  });
}

}  // namespace sim
