// A substitute for the card maker's device service: a local COM server that answers
// CLSID_DeviceService with the devices of a description the tests give it, raises the card's
// events from a thread of its own through the sinks' proxies, and lets the tests change the card,
// make operations fail and read what its users did (IDeviceServiceControl).
//
// The server lives in the multithreaded apartment: calls arrive on RPC threads and sinks' proxies
// can be called from the event thread directly. All state lies under one lock; no sink is called
// while it is held. The process ends when its last object is released.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "platform/owners.h"
#include "service_control_com.h"
#include "tools/tavrin-sim/scenario.h"

namespace {

constexpr DWORD kFirstCookie = 1;

enum SourceKind { kLayoutSource = 0, kModeSource = 1, kJackSource = 2, kSourceKinds = 3 };

struct Connection {
  DWORD cookie;
  INotifySink* sink;  // held until Unadvise or until the devices are replaced
  bool paused;
};

struct Failure {
  std::string operation;
  DWORD nth;  // 0: always
};

// A device as described (name, controls present, layouts) and as it is now.
struct Device {
  scenario::CardDeviceSetup setup;
  std::vector<GUID> layouts;
  DWORD current = 0;
  GUID mode = {};
  DWORD jack = 0;
  DWORD detection = 0;
  std::vector<scenario::CardFeature> features;
  std::vector<Failure> failures;
  std::map<std::string, DWORD> calls;  // per operation, since the description was given
  std::vector<Connection> sources[kSourceKinds];
  DeviceCounts counts = {};
  bool layoutControlGiven = false;  // since the latest ResetCounts
};

struct PendingEvent {
  unsigned generation;
  DWORD device;
  int kind;
  DWORD cookie;
  DWORD code;
  LONG parameter;
};

// The one lock of the service, and the event thread's wake-up. (The compiler's runtime for this
// target has no standard threads: these are the system's.)
class Lock {
 public:
  Lock() { InitializeSRWLock(&lock_); }
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_;
};

class Guard {
 public:
  explicit Guard(Lock& lock) : lock_(lock) { lock_.lock(); }
  ~Guard() {
    if (held_) lock_.unlock();
  }
  void lock() {
    lock_.lock();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    lock_.unlock();
  }
  Lock& mutex() { return lock_; }

 private:
  Lock& lock_;
  bool held_ = true;
};

class Wake {
 public:
  Wake() { InitializeConditionVariable(&condition_); }
  void notify_all() { WakeAllConditionVariable(&condition_); }
  template <typename Ready>
  void wait(Guard& guard, Ready ready) {
    while (!ready()) SleepConditionVariableSRW(&condition_, guard.mutex().native(), INFINITE, 0);
  }

 private:
  CONDITION_VARIABLE condition_;
};

struct ServiceState {
  Lock lock;
  std::vector<Device> devices;
  DWORD nextCookie = kFirstCookie;
  // Tells objects and events of an earlier description from those of the current one.
  unsigned generation = 0;
  std::deque<PendingEvent> events;
  DWORD delivering = 0;
  bool stopping = false;
  Wake wake;
  std::string journal;  // TakeJournal's lines not yet taken
};

ServiceState& State() {
  static ServiceState state;
  return state;
}

// A line of the journal, stamped now. Called with the state's lock held.
void Journal(const std::string& what) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  State().journal += std::to_string(now.QuadPart) + " " + what + "\n";
}

HANDLE g_lastObjectGone = nullptr;
LONG g_liveObjects = 0;

// The device an object was made for, while the description it was made from is current.
Device* Find(unsigned generation, DWORD index) {
  ServiceState& state = State();
  if (generation != state.generation || index >= state.devices.size()) return nullptr;
  return &state.devices[index];
}

// Counts the call and tells whether it is to fail.
bool ShouldFail(Device& device, const char* operation) {
  const DWORD call = ++device.calls[operation];
  for (const Failure& failure : device.failures)
    if (failure.operation == operation && (failure.nth == 0 || failure.nth == call)) return true;
  return false;
}

// Queues an event for every connection of the source that is not paused: a paused cookie's events
// are dropped, not kept for later. Called under the lock.
void Raise(Device& device, DWORD index, int kind, DWORD code, LONG parameter) {
  ServiceState& state = State();
  for (const Connection& connection : device.sources[kind])
    if (!connection.paused)
      state.events.push_back(PendingEvent{state.generation, index, kind, connection.cookie, code, parameter});
  state.wake.notify_all();
}

// Delivers the queued events one after another, each to its connection if it is still advised.
DWORD WINAPI DeliverEvents(void*) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ServiceState& state = State();
  Guard guard(state.lock);
  for (;;) {
    state.wake.wait(guard, [&] { return state.stopping || !state.events.empty(); });
    if (state.stopping) break;
    const PendingEvent event = state.events.front();
    state.events.pop_front();
    Device* device = Find(event.generation, event.device);
    INotifySink* sink = nullptr;
    if (device)
      for (const Connection& connection : device->sources[event.kind])
        if (connection.cookie == event.cookie) sink = connection.sink;
    if (!sink) continue;
    tavrin::ComPtr<INotifySink> held = tavrin::ComPtr<INotifySink>::Borrow(sink);
    ++state.delivering;
    guard.unlock();
    held->Notify(event.code, event.parameter);  // a sink that has gone away fails; nothing to do
    held.reset();
    guard.lock();
    --state.delivering;
  }
  guard.unlock();
  CoUninitialize();
  return 0;
}

// Releases every sink of the devices, outside the lock.
void ReleaseSinks(std::vector<Device>& devices) {
  for (Device& device : devices)
    for (auto& source : device.sources)
      for (Connection& connection : source) tavrin::ComPtr<INotifySink>(connection.sink).reset();
}

// ---- objects

// IUnknown for an object of the server; each keeps the process alive.
template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  Object() {
    CoAddRefServerProcess();
    InterlockedIncrement(&g_liveObjects);
  }
  virtual ~Object() {
    InterlockedDecrement(&g_liveObjects);
    if (CoReleaseServerProcess() == 0) SetEvent(g_lastObjectGone);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  template <typename Interface>
  HRESULT Hand(Interface* as, void** out) {
    AddRef();
    *out = as;
    return S_OK;
  }

 private:
  LONG refs_ = 1;
};

// The IEventSource of a control.
class EventSource : public IEventSource {
 public:
  EventSource(unsigned generation, DWORD index, int kind) : generation_(generation), index_(index), kind_(kind) {}

  HRESULT STDMETHODCALLTYPE Advise(ULONG_PTR context, DWORD* cookie, INotifySink* sink) override {
    if (!cookie || !sink) return E_POINTER;
    {
      Guard guard(State().lock);
      Device* device = Find(generation_, index_);
      if (!device) return E_FAIL;
      if (ShouldFail(*device, "Advise")) return E_FAIL;
      *cookie = State().nextCookie++;
      device->sources[kind_].push_back(Connection{*cookie, sink, false});
      sink->AddRef();
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    INotifySink* sink = nullptr;
    {
      Guard guard(State().lock);
      Device* device = Find(generation_, index_);
      if (!device) return E_FAIL;
      if (ShouldFail(*device, "Unadvise")) return E_FAIL;
      auto& connections = device->sources[kind_];
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->cookie != cookie) continue;
        sink = it->sink;
        connections.erase(it);
        break;
      }
    }
    if (!sink) return E_INVALIDARG;
    tavrin::ComPtr<INotifySink>(sink).reset();  // the reference its Advise took
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD cookie) override { return SetPaused(cookie, false, "ResumeEvents"); }
  HRESULT STDMETHODCALLTYPE PauseEvents(DWORD cookie) override { return SetPaused(cookie, true, "PauseEvents"); }

 private:
  HRESULT SetPaused(DWORD cookie, bool paused, const char* operation) {
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device) return E_FAIL;
    if (paused) ++device->counts.pauses;
    if (ShouldFail(*device, operation)) return E_FAIL;
    for (Connection& connection : device->sources[kind_]) {
      if (connection.cookie != cookie) continue;
      connection.paused = paused;
      Journal(std::string(paused ? "pause " : "resume ") + std::to_string(index_) + " " + std::to_string(kind_));
      return S_OK;
    }
    return E_INVALIDARG;
  }

 protected:
  unsigned generation_;
  DWORD index_;
  int kind_;
};

class LayoutControl final : public Object<ISpeakerLayoutControl, IFeatureList>, public EventSource {
 public:
  LayoutControl(unsigned generation, DWORD index, bool featureList)
      : EventSource(generation, index, kLayoutSource), featureList_(featureList) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_ISpeakerLayoutControl)
      return Hand(static_cast<ISpeakerLayoutControl*>(this), object);
    if (iid == IID_IEventSource) return Hand(static_cast<IEventSource*>(this), object);
    if (iid == IID_IFeatureList && featureList_) return Hand(static_cast<IFeatureList*>(this), object);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }

  HRESULT STDMETHODCALLTYPE GetItemCount(DWORD* count) override {
    if (!count) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetItemCount")) return E_FAIL;
    *count = static_cast<DWORD>(device->layouts.size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetItem(DWORD index, LayoutItem* item) override {
    if (!item) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetItem")) return E_FAIL;
    if (index >= device->layouts.size()) return E_INVALIDARG;
    std::memset(item, 0, sizeof *item);
    std::snprintf(reinterpret_cast<char*>(item->reserved), sizeof item->reserved, "Item %lu",
                  static_cast<unsigned long>(index));
    item->layout = device->layouts[index];
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD* index) override {
    if (!index) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetCurrentItem")) return E_FAIL;
    *index = device->current;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SelectItem(DWORD index, DWORD flags) override {
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device) return E_FAIL;
    ++device->counts.selections;
    if (ShouldFail(*device, "SelectItem")) return E_FAIL;
    if (index >= device->layouts.size()) return E_INVALIDARG;
    device->current = index;
    Journal("select " + std::to_string(index_) + " " + std::to_string(index));
    Raise(*device, index_, kLayoutSource, EVENT_LAYOUT, 0);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFeatureEntry(DWORD index, FeatureEntry* entry) override {
    if (!entry) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetFeatureEntry")) return E_FAIL;
    if (index >= device->features.size()) return E_FAIL;  // past the last entry
    const scenario::CardFeature& feature = device->features[index];
    entry->id = feature.id;
    entry->value = feature.readable ? feature.value : 0;
    latestEntry_ = static_cast<int>(index);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFeatureValue(DWORD id, DWORD* value) override {
    if (!value) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetFeatureValue")) return E_FAIL;
    scenario::CardFeature* feature = EntryFor(*device, id);
    if (!feature) return E_INVALIDARG;
    if (!feature->readable) return E_FAIL;
    *value = feature->value;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetFeatureValue(DWORD id, DWORD value) override {
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device) return E_FAIL;
    ++device->counts.featureWrites;
    if (ShouldFail(*device, "SetFeatureValue")) return E_FAIL;
    scenario::CardFeature* feature = EntryFor(*device, id);
    if (!feature) return E_INVALIDARG;
    if (feature->readable) feature->value = value;  // an unreadable entry stays unreadable
    Journal("feature " + std::to_string(index_) + " " + std::to_string(id) + " " + std::to_string(value));
    return S_OK;
  }

 private:
  // The entry the latest GetFeatureEntry on this list returned, when it has the id; otherwise the
  // first entry with the id.
  scenario::CardFeature* EntryFor(Device& device, DWORD id) {
    if (latestEntry_ >= 0 && static_cast<size_t>(latestEntry_) < device.features.size() &&
        device.features[static_cast<size_t>(latestEntry_)].id == id)
      return &device.features[static_cast<size_t>(latestEntry_)];
    for (scenario::CardFeature& feature : device.features)
      if (feature.id == id) return &feature;
    return nullptr;
  }

  bool featureList_;
  int latestEntry_ = -1;
};

class ModeControl final : public Object<IOperatingModeControl>, public EventSource {
 public:
  ModeControl(unsigned generation, DWORD index) : EventSource(generation, index, kModeSource) {}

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

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved2() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetCurrentMode(GUID* mode) override {
    if (!mode) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetCurrentMode")) return E_FAIL;
    *mode = device->mode;
    return S_OK;
  }
};

class JackControl final : public Object<IJackSenseControl>, public EventSource {
 public:
  JackControl(unsigned generation, DWORD index) : EventSource(generation, index, kJackSource) {}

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
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetJackState")) return E_FAIL;
    *state = device->jack;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetSetting(DWORD id, DWORD* value) override {
    if (!value) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetSetting")) return E_FAIL;
    if (id != SETTING_HEADPHONE_DETECTION) return E_INVALIDARG;
    *value = device->detection;
    return S_OK;
  }
};

class CardDevice final : public Object<ICardDevice> {
 public:
  CardDevice(unsigned generation, DWORD index) : generation_(generation), index_(index) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_ICardDevice) return Hand(static_cast<ICardDevice*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE GetDescriptor(DeviceDescriptor* descriptor) override {
    if (!descriptor) return E_POINTER;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetDescriptor") || device->setup.descriptorFails) return E_FAIL;
    if (descriptor->size != sizeof(DeviceDescriptor)) return E_INVALIDARG;
    // A name as long as the field or longer fills it without a terminator.
    const size_t length = std::min(device->setup.name.size(), sizeof descriptor->name);
    std::memcpy(descriptor->name, device->setup.name.data(), length);
    if (length < sizeof descriptor->name) descriptor->name[length] = '\0';
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetControl(REFIID iid, void** control) override {
    if (!control) return E_POINTER;
    *control = nullptr;
    Guard guard(State().lock);
    Device* device = Find(generation_, index_);
    if (!device || ShouldFail(*device, "GetControl")) return E_FAIL;
    if (iid == IID_ISpeakerLayoutControl && !device->setup.withoutLayoutControl) {
      // The first layout control after each counter reset is the one a user's set-up keeps.
      const bool first = !device->layoutControlGiven;
      device->layoutControlGiven = true;
      *control = static_cast<ISpeakerLayoutControl*>(
          new LayoutControl(generation_, index_, !(device->setup.noFeatureListOnControl && first)));
      return S_OK;
    }
    if (iid == IID_IOperatingModeControl && !device->setup.withoutModeControl) {
      *control = static_cast<IOperatingModeControl*>(new ModeControl(generation_, index_));
      return S_OK;
    }
    if (iid == IID_IJackSenseControl && !device->setup.withoutJackControl) {
      *control = static_cast<IJackSenseControl*>(new JackControl(generation_, index_));
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  unsigned generation_;
  DWORD index_;
};

// ---- descriptions

// Why a description could not be read: the line at fault (0: none) and what is wrong there.
struct DescriptionError {
  DWORD line = 0;
  std::string message;
};

DescriptionError ErrorAt(DWORD line, const std::string& what) {
  return {line, (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + what};
}

// Reads a description into devices, or says what is wrong with it.
bool ParseDescription(const std::string& text, std::vector<Device>& devices, DescriptionError& error) {
  // A description of no device (empty, or only comments) is a card that lists none, while a
  // scenario file of no command is refused: the text is read with a closing line of its own,
  // which sets nothing up and is passed over.
  const int closingLine = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 2;
  auto parsed = scenario::ParseScenario(text + "\nstop\n");
  if (auto* refused = std::get_if<scenario::ParseError>(&parsed)) {
    error = ErrorAt(static_cast<DWORD>(refused->line), refused->message);
    return false;
  }
  for (const scenario::Command& command : std::get<scenario::Scenario>(parsed).commands) {
    if (command.line == closingLine) continue;
    if (auto* add = std::get_if<scenario::AddDevice>(&command.operation)) {
      const scenario::CardDeviceSetup& setup = add->device;
      Device device;
      device.setup = setup;
      for (const scenario::Guid& layout : setup.layouts) device.layouts.push_back(layout.As<GUID>());
      device.current = static_cast<DWORD>(setup.currentItem);
      device.mode = setup.mode.As<GUID>();
      device.jack = setup.jackState;
      device.detection = setup.detection;
      device.features = setup.features;
      for (const scenario::Failure& failure : setup.failures)
        device.failures.push_back({machine::OperationName(failure.operation), failure.nth});
      devices.push_back(std::move(device));
    } else if (auto* fails = std::get_if<scenario::DeviceFails>(&command.operation)) {
      if (fails->device < 0 || static_cast<size_t>(fails->device) >= devices.size()) {
        error = ErrorAt(static_cast<DWORD>(command.line),
                        "no device " + std::to_string(fails->device) + " is described above this line");
        return false;
      }
      devices[static_cast<size_t>(fails->device)].failures.push_back(
          {machine::OperationName(fails->failure.operation), fails->failure.nth});
    } else if (!std::holds_alternative<scenario::Note>(command.operation)) {
      error = ErrorAt(static_cast<DWORD>(command.line),
                      "a description holds only device lines and `device N fails` lines, found \"" + command.text + "\"");
      return false;
    }
  }
  return true;
}

// The system's words for an error code, without the line end it closes them with.
std::string SystemMessage(DWORD code) {
  char text[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

std::string Narrow(LPCWSTR text) {
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, &narrow[0], size, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(size - 1));
  return narrow;
}

// The file's text, or 0 and the system's error code.
DWORD ReadFileText(LPCWSTR path, std::string& text) {
  const tavrin::KernelHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return GetLastError() ? GetLastError() : ERROR_READ_FAULT;
  char buffer[4096];
  DWORD read = 0;
  DWORD failure = 0;
  for (;;) {
    if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
      failure = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
      break;
    }
    if (read == 0) break;
    text.append(buffer, read);
  }
  return failure;
}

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
    Guard guard(State().lock);
    Device* found = Find(State().generation, index);
    if (!found) return E_INVALIDARG;  // the first index past the list
    if (ShouldFail(*found, "GetDevice")) return E_FAIL;
    *device = new CardDevice(State().generation, index);
    return S_OK;
  }

  // ---- IDeviceServiceControl
  HRESULT STDMETHODCALLTYPE DescribeDevices(LPCSTR description, DWORD* errorLine) override {
    if (!description || !errorLine) return E_POINTER;
    *errorLine = 0;
    std::vector<Device> devices;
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
    {
      ServiceState& state = State();
      Guard guard(state.lock);
      std::swap(state.devices, devices);
      ++state.generation;
      state.nextCookie = kFirstCookie;
      state.events.clear();
    }
    ReleaseSinks(devices);  // the earlier description's connections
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
    return Change(index, [&](Device& device) {
      device.jack = jack;
      Raise(device, index, kJackSource, EVENT_JACK, 0);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE SetDetection(DWORD index, DWORD value) override {
    return Change(index, [&](Device& device) {
      device.detection = value;
      Raise(device, index, kJackSource, EVENT_JACK, 0);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE SetMode(DWORD index, const GUID* mode) override {
    if (!mode) return E_POINTER;
    return Change(index, [&](Device& device) {
      device.mode = *mode;
      Raise(device, index, kModeSource, EVENT_PROPERTY, PROPERTY_MODE);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE SelectLayout(DWORD index, const GUID* layout) override {
    if (!layout) return E_POINTER;
    return Change(index, [&](Device& device) {
      for (size_t item = 0; item < device.layouts.size(); ++item) {
        if (device.layouts[item] != *layout) continue;
        device.current = static_cast<DWORD>(item);
        Raise(device, index, kLayoutSource, EVENT_LAYOUT, 0);
        return S_OK;
      }
      return S_FALSE;
    });
  }

  HRESULT STDMETHODCALLTYPE RawNotify(DWORD index, DWORD code, LONG parameter) override {
    return Change(index, [&](Device& device) {
      for (int kind : {kModeSource, kLayoutSource, kJackSource}) {
        for (const Connection& connection : device.sources[kind]) {
          if (connection.paused) continue;
          ServiceState& state = State();
          state.events.push_back(PendingEvent{state.generation, index, kind, connection.cookie, code, parameter});
          state.wake.notify_all();
          return S_OK;
        }
      }
      return S_FALSE;
    });
  }

  HRESULT STDMETHODCALLTYPE FailOperation(DWORD index, LPCSTR operation, DWORD nth) override {
    if (!operation) return E_POINTER;
    return Change(index, [&](Device& device) {
      device.failures.push_back({operation, nth});
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE ResetCounts() override {
    Guard guard(State().lock);
    for (Device& device : State().devices) {
      device.counts = {};
      device.layoutControlGiven = false;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetCounts(DWORD index, DeviceCounts* counts) override {
    if (!counts) return E_POINTER;
    return Change(index, [&](Device& device) {
      *counts = device.counts;
      counts->pausedCookies = 0;
      counts->connections = 0;
      for (const auto& source : device.sources) {
        for (const Connection& connection : source) {
          ++counts->connections;
          if (connection.paused) ++counts->pausedCookies;
        }
      }
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetCurrentLayout(DWORD index, GUID* layout) override {
    if (!layout) return E_POINTER;
    *layout = GUID{};
    return Change(index, [&](Device& device) {
      if (device.current >= device.layouts.size()) return S_FALSE;
      *layout = device.layouts[device.current];
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetLiveObjects(DWORD* objects) override {
    if (!objects) return E_POINTER;
    *objects = static_cast<DWORD>(InterlockedCompareExchange(&g_liveObjects, 0, 0));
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

  // Runs a change or read on a device of the current description under the lock.
  template <typename Action>
  HRESULT Change(DWORD index, Action action) {
    Guard guard(State().lock);
    Device* device = Find(State().generation, index);
    if (!device) return E_INVALIDARG;
    return action(*device);
  }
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
  std::vector<Device> devices;
  {
    Guard guard(State().lock);
    std::swap(devices, State().devices);
  }
  ReleaseSinks(devices);
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}
