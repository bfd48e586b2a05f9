// tavrin-sim --record: the machine as --capture writes it, then what happens on it, as a scenario.
//
// The recording is a client of the machine like any other: an instance of the device service of
// its own, with a sink of its own advised on every source of every device; the endpoint service's
// notifications; change notifications on the registry keys the module and Windows keep the speaker
// values in; and the process list, for starts of the speaker-setup tool. It writes nothing but the
// output file, so it works the same with the card maker's own service and tool.
//
// Who made a change is not something any of these sources says. The recording takes it from the
// timing (docs/capture.md): the first change after a quiet spell is a cause, written as a command,
// and what follows until the machine is quiet again is the module's answer, written as checks. A
// jack, detection or mode change is always a cause, since the module never makes one. What cannot
// be said in a scenario line, or not attributed with certainty, is written as a comment.
#include "tools/tavrin-sim/record.h"

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contract/card_events.h"
#include "contract/device_service.h"
#include "contract/speaker_setup.h"
#include "machine/words.h"
#include "platform/owners.h"
#include "tools/tavrin-sim/capture.h"
#include "tools/tavrin-sim/record_lines.h"
#include "tools/tavrin-sim/standins.h"

namespace scenario {
namespace {

using tavrin::ComPtr;

// How often the process list is looked at for starts of the speaker-setup tool.
constexpr DWORD kToolPollMs = 100;

std::string Quoted(const std::string& text) {
  std::string word;
  return QuotedWord(text, &word) ? word : std::string();
}

// ---- the card, through an instance of the device service of the recording's own

// A device's state as scenario words; nothing where it could not be read.
struct CardState {
  std::optional<std::string> layout, jack, detection, mode;
};

// The IUnknown of an object the recording owns and its peers only borrow: the references are
// counted for the peers, never to delete it.
template <typename Interface, const IID& kInterfaceId>
class Borrowed : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, kInterfaceId)) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&count_)); }

 private:
  LONG count_ = 1;
};

// Takes every event of one device and only notes that it came: the state is read afterwards, on
// the recording's thread, outside the service's call. Lives as long as the recording.
class DeviceSink final : public Borrowed<INotifySink, IID_INotifySink> {
 public:
  DeviceSink(size_t device, std::vector<size_t>* arrived) : device_(device), arrived_(arrived) {}
  HRESULT STDMETHODCALLTYPE Notify(DWORD, LONG) override {
    arrived_->push_back(device_);
    return S_OK;
  }

 private:
  size_t device_;
  std::vector<size_t>* arrived_;
};

struct WatchedDevice {
  std::unique_ptr<DeviceSink> sink;  // first, so that it outlives the connections below
  ComPtr<ICardDevice> device;
  ComPtr<ISpeakerLayoutControl> layout;
  ComPtr<IOperatingModeControl> mode;
  ComPtr<IJackSenseControl> jack;
  std::vector<GUID> items;
  CardState state;
  tavrin::AdviseConnection<IEventSource> connections[3];
};

CardState ReadCard(const WatchedDevice& watched) {
  CardState state;
  DWORD current = 0, value = 0;
  GUID mode = {};
  if (watched.layout && SUCCEEDED(watched.layout->GetCurrentItem(&current)) && current < watched.items.size())
    state.layout = machine::LayoutWord(machine::Guid(watched.items[current]));
  if (watched.jack && SUCCEEDED(watched.jack->GetJackState(&value))) state.jack = value ? "in" : "out";
  if (watched.jack && SUCCEEDED(watched.jack->GetSetting(SETTING_HEADPHONE_DETECTION, &value)))
    state.detection = std::to_string(value);
  if (watched.mode && SUCCEEDED(watched.mode->GetCurrentMode(&mode))) state.mode = machine::ModeWord(machine::Guid(mode));
  return state;
}

class Card {
 public:
  // Connects to every device the capture listed; what could not be connected is said in `notes`.
  void Connect(size_t devices, std::vector<std::string>* notes) {
    if (devices == 0) return;
    if (FAILED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(list_)))) {
      notes->push_back("the device service could not be reached again: the card's changes are not recorded");
      return;
    }
    for (size_t index = 0; index < devices; ++index) {
      auto watched = std::make_unique<WatchedDevice>();
      watched->sink = std::make_unique<DeviceSink>(index, &arrived_);
      if (FAILED(list_->GetDevice(static_cast<DWORD>(index), watched->device.put()))) {
        notes->push_back("device " + std::to_string(index) + " could not be had again: its changes are not recorded");
        devices_.push_back(std::move(watched));
        continue;
      }
      ICardDevice* device = watched->device.get();
      device->GetControl(TAVRIN_IID_PPV_ARGS(watched->layout));  // a control it lacks is one the capture said it lacks
      device->GetControl(TAVRIN_IID_PPV_ARGS(watched->mode));
      device->GetControl(TAVRIN_IID_PPV_ARGS(watched->jack));
      DWORD count = 0;
      if (watched->layout && SUCCEEDED(watched->layout->GetItemCount(&count))) {
        for (DWORD item = 0; item < count; ++item) {
          LayoutItem read = {};
          if (FAILED(watched->layout->GetItem(item, &read))) break;
          watched->items.push_back(read.layout);
        }
      }
      IUnknown* controls[3] = {watched->layout.get(), watched->mode.get(), watched->jack.get()};
      const char* names[3] = {"layout", "mode", "jack"};
      for (int source = 0; source < 3; ++source) {
        if (!controls[source]) continue;
        ComPtr<IEventSource> events;
        if (FAILED(controls[source]->QueryInterface(TAVRIN_IID_PPV_ARGS(events))) ||
            FAILED(watched->connections[source].attach(std::move(events), [&](IEventSource* events, DWORD* cookie) {
              return events->Advise(static_cast<ULONG_PTR>(index), cookie, watched->sink.get());
            })))
          notes->push_back("device " + std::to_string(index) + ": its " + names[source] +
                           " events could not be listened to: changes there are seen only with the next other event");
      }
      watched->state = ReadCard(*watched);
      devices_.push_back(std::move(watched));
    }
  }

  // Reads again each device that raised an event (every device, with `all`) and says what changed.
  void Changes(ULONGLONG at, std::vector<RecordedChange>* seen, bool all = false) {
    std::set<size_t> raised;
    while (!arrived_.empty()) {
      std::vector<size_t> taken;
      taken.swap(arrived_);  // a read below may let another event in
      raised.insert(taken.begin(), taken.end());
    }
    for (size_t index = 0; all && index < devices_.size(); ++index) raised.insert(index);
    for (size_t index : raised) {
      if (!devices_[index]->device) continue;
      WatchedDevice& watched = *devices_[index];
      const CardState now = ReadCard(watched);
      const std::string card = "card " + std::to_string(index);
      auto changed = [&](const std::optional<std::string>& was, const std::optional<std::string>& is, Side side,
                         const std::string& what) {
        if (was == is) return;
        RecordedChange observation;
        observation.at = at;
        observation.side = side;
        if (!is) {
          observation.comment = card + ": its " + what + " could not be read after an event";
        } else {
          observation.command = card + " " + what + " " + *is;
          if (side == Side::Card) observation.checks.push_back({card + " layout", "expect " + card + " layout " + *is});
        }
        seen->push_back(observation);
      };
      changed(watched.state.jack, now.jack, Side::User, "jack");
      changed(watched.state.detection, now.detection, Side::User, "detection");
      changed(watched.state.mode, now.mode, Side::User, "mode");
      changed(watched.state.layout, now.layout, Side::Card, "layout");
      watched.state = now;
    }
  }

  std::optional<std::string> Layout(size_t device) const { return devices_[device]->state.layout; }
  size_t Count() const { return devices_.size(); }

 private:
  std::vector<size_t> arrived_;  // filled by the sinks while the thread waits in COM or pumps
  ComPtr<ICardDeviceList> list_;
  std::vector<std::unique_ptr<WatchedDevice>> devices_;
};

// ---- the registry

struct Value {
  bool key = false;                  // a key's own entry
  bool empty = false;                // a key with neither values nor subkeys
  std::optional<std::string> words;  // a value's words; nothing when no line can hold it
};
using Snapshot = std::map<std::string, Value>;  // by "KEY\nVALUE", a key's own entry by "KEY"

class RegistryWatch {
 public:
  RegistryWatch(HKEY root, const char* rootWord, std::string watched, std::vector<std::string> trees, Side side)
      : root_(root), rootWord_(rootWord), watched_(std::move(watched)), trees_(std::move(trees)), side_(side) {}

  // Opens the watched key and asks for its first notification; false when it cannot be watched.
  bool Start() {
    // Reset by hand: the wait that wakes on it must leave it set for the look that follows.
    event_.attach(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event_ || RegOpenKeyExA(root_, watched_.c_str(), 0, KEY_NOTIFY | KEY_READ, key_.put()) != ERROR_SUCCESS)
      return false;
    snapshot_ = Read();
    return Arm();
  }
  HANDLE Event() const { return event_.get(); }
  const std::string& Watched() const { return watched_; }

  // After the event: listens again first (so no change slips between), then says what changed.
  void Changes(ULONGLONG at, std::vector<RecordedChange>* seen) {
    ResetEvent(event_.get());
    Arm();
    Snapshot now = Read();
    const std::string root = rootWord_;
    auto keyGone = [&](const std::string& key) { return now.count(key) == 0; };
    for (const auto& [name, value] : now) {
      const auto was = snapshot_.find(name);
      if (was != snapshot_.end() && was->second.words == value.words && was->second.empty == value.empty) continue;
      const auto [key, valueName] = Split(name, value);
      if (value.key) {
        if (!value.empty || was != snapshot_.end()) continue;  // a key that came with values is said by them
        seen->push_back(Change(at, key, valueName, "registry key", "", "present",
                               root + " " + key + " was made: no scenario line can name it"));
        continue;
      }
      const std::string unheld = root + " " + key + " \"" + *valueName + "\" changed to a value no scenario line can hold";
      if (value.words) {
        seen->push_back(Change(at, key, valueName, "registry set", " " + *value.words, *value.words, unheld));
      } else {
        RecordedChange observation = Seen(at);
        observation.comment = unheld;
        seen->push_back(observation);
      }
    }
    for (const auto& [name, value] : snapshot_) {
      if (now.count(name)) continue;
      const auto [key, valueName] = Split(name, value);
      const size_t parent = key.rfind('\\');
      if (value.key) {
        // Only the topmost key that went: its values and subkeys went with it.
        if (parent != std::string::npos && keyGone(key.substr(0, parent)) && snapshot_.count(key.substr(0, parent)))
          continue;
        seen->push_back(Change(at, key, valueName, "registry delete", "", "absent",
                               root + " " + key + " was deleted: no scenario line can name it"));
      } else if (!keyGone(key)) {
        seen->push_back(Change(at, key, valueName, "registry delete", "", "absent",
                               root + " " + key + " \"" + *valueName + "\" was deleted: no scenario line can name it"));
      }
    }
    snapshot_ = std::move(now);
  }

 private:
  // A snapshot entry's key, and its value's name where it is a value's.
  static std::pair<std::string, std::optional<std::string>> Split(const std::string& name, const Value& value) {
    if (value.key) return {name, std::nullopt};
    const size_t end = name.find('\n');
    return {name.substr(0, end), name.substr(end + 1)};
  }
  RecordedChange Seen(ULONGLONG at) const {
    RecordedChange observation;
    observation.at = at;
    observation.side = side_;
    return observation;
  }
  // A change at `key`, or at its value `valueName`: `verb` on the thing named and then `words` as
  // the command, with the check that the thing is now `state`; where no line can name the thing,
  // the comment `unnamed` instead.
  RecordedChange Change(ULONGLONG at, const std::string& key, const std::optional<std::string>& valueName,
                     const std::string& verb, const std::string& words, const std::string& state,
                     const std::string& unnamed) const {
    RecordedChange observation = Seen(at);
    const std::string keyWord = Quoted(key), nameWord = valueName ? Quoted(*valueName) : std::string();
    if (keyWord.empty() || (valueName && nameWord.empty())) {
      observation.comment = unnamed;
      return observation;
    }
    const std::string root = rootWord_;
    const std::string thing = root + " " + keyWord + (valueName ? " " + nameWord : std::string());
    observation.command = verb + " " + thing + words;
    observation.checks.push_back(
        {root + "|" + key + (valueName ? "|" + *valueName : std::string()), "expect registry " + thing + " " + state});
    return observation;
  }
  bool Arm() {
    return RegNotifyChangeKeyValue(key_.get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event_.get(),
                                   TRUE) == ERROR_SUCCESS;
  }
  Snapshot Read() const {
    Snapshot snapshot;
    for (const std::string& tree : trees_) {
      for (const RegistryEntry& entry : ReadTree(root_, tree)) {
        Value value;
        value.key = !entry.value;
        value.empty = entry.empty;
        if (entry.value && entry.readable) value.words = ValueWords(entry.type, entry.data);
        snapshot[entry.value ? entry.key + "\n" + *entry.value : entry.key] = value;
      }
    }
    return snapshot;
  }

  HKEY root_;
  const char* rootWord_;
  std::string watched_;
  std::vector<std::string> trees_;
  Side side_;
  tavrin::KernelHandle event_;
  tavrin::RegKey key_;
  Snapshot snapshot_;
};

// ---- the endpoints

const PROPERTYKEY kPhysicalSpeakers = {{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 3};
const PROPERTYKEY kDeviceFormat = {{0xF19F064D, 0x082C, 0x4E27, {0xBC, 0x73, 0x68, 0x82, 0xA1, 0xBB, 0x8E, 0x4C}}, 0};

// Sets an event when an endpoint's property changes; runs on the endpoint service's threads.
class EndpointClient final : public Borrowed<IMMNotificationClient, IID_IMMNotificationClient> {
 public:
  explicit EndpointClient(HANDLE event) : event_(event) {}
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    SetEvent(event_);
    return S_OK;
  }

 private:
  HANDLE event_;
};

struct EndpointState {
  std::optional<std::string> speakers, channels;  // scenario words; nothing: not readable
};

EndpointState ReadEndpoint(IMMDeviceEnumerator* enumerator, const std::string& id) {
  EndpointState state;
  std::wstring wide(id.begin(), id.end());
  ComPtr<IMMDevice> endpoint;
  ComPtr<IPropertyStore> store;
  if (FAILED(enumerator->GetDevice(wide.c_str(), endpoint.put())) ||
      FAILED(endpoint->OpenPropertyStore(STGM_READ, store.put())))
    return state;
  tavrin::PropVariantValue speakers, format;
  if (SUCCEEDED(store->GetValue(kPhysicalSpeakers, speakers.put()))) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", speakers.get().vt == VT_UI4 ? speakers.get().ulVal : 0ul);
    state.speakers = speakers.get().vt == VT_UI4 ? std::string(text) : std::string("none");
  }
  if (SUCCEEDED(store->GetValue(kDeviceFormat, format.put()))) {
    const PROPVARIANT& value = format.get();
    if (value.vt != VT_BLOB) state.channels = "none";
    else if (value.blob.cbSize >= contract::kChannelCountEnd)
      state.channels = std::to_string(value.blob.pBlobData[contract::kChannelCountOffset] |
                                      value.blob.pBlobData[contract::kChannelCountOffset + 1] << 8);
  }
  return state;
}

class Endpoints {
 public:
  void Connect(const std::vector<std::string>& ids, std::vector<std::string>* notes) {
    ids_ = ids;
    if (ids_.empty()) return;
    event_.attach(CreateEventA(nullptr, TRUE, FALSE, nullptr));  // reset by hand, as the registry's
    if (!event_ || FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                           TAVRIN_IID_PPV_ARGS(enumerator_)))) {
      notes->push_back("the endpoint service could not be reached again: the endpoints' changes are not recorded");
      return;
    }
    client_ = std::make_unique<EndpointClient>(event_.get());
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(client_.get()))) {
      notes->push_back("the endpoint service takes no notification client: the endpoints' changes are not recorded");
      client_.reset();
      return;
    }
    for (const std::string& id : ids_) states_.push_back(ReadEndpoint(enumerator_.get(), id));
  }
  ~Endpoints() {
    if (client_) enumerator_->UnregisterEndpointNotificationCallback(client_.get());
  }
  HANDLE Event() const { return client_ ? event_.get() : nullptr; }

  void Changes(ULONGLONG at, std::vector<RecordedChange>* seen) {
    ResetEvent(event_.get());
    for (size_t index = 0; index < ids_.size(); ++index) {
      const EndpointState now = ReadEndpoint(enumerator_.get(), ids_[index]);
      EndpointState& was = states_[index];
      if (now.speakers == was.speakers && now.channels == was.channels) continue;
      const std::string endpoint = "endpoint " + std::to_string(index);
      RecordedChange observation;
      observation.at = at;
      observation.side = Side::Windows;
      std::string options;
      if (now.channels != was.channels && now.channels && *now.channels != "none") options += " channels " + *now.channels;
      if (now.speakers != was.speakers && now.speakers && *now.speakers != "none") options += " speakers " + *now.speakers;
      if (now.channels) observation.checks.push_back({endpoint + " channels", "expect " + endpoint + " channels " + *now.channels});
      if (now.speakers) observation.checks.push_back({endpoint + " speakers", "expect " + endpoint + " speakers " + *now.speakers});
      if (!options.empty()) observation.command = "endpoint-change " + std::to_string(index) + options;
      if (!now.speakers || !now.channels || options.empty())
        observation.comment = endpoint + " changed in a way no endpoint-change line gives (a property gone or unreadable)";
      seen->push_back(observation);
      was = now;
    }
  }

 private:
  std::vector<std::string> ids_;
  std::vector<EndpointState> states_;
  tavrin::KernelHandle event_;
  ComPtr<IMMDeviceEnumerator> enumerator_;
  std::unique_ptr<EndpointClient> client_;  // after the enumerator: unregistered before it goes
};

// ---- starts of the speaker-setup tool, from the process list

class ToolStarts {
 public:
  ToolStarts() { Look(0, nullptr); }
  void Look(ULONGLONG at, std::vector<RecordedChange>* seen) {
    tavrin::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry)) {
      if (_stricmp(entry.szExeFile, contract::kToolFile) != 0 || !known_.insert(entry.th32ProcessID).second) continue;
      if (!seen) continue;
      RecordedChange observation;
      observation.at = at;
      observation.side = Side::Tool;
      observation.comment = std::string("the speaker-setup tool started (process ") + std::to_string(entry.th32ProcessID) +
                            "); its parameters cannot be read from outside, and a start shorter than " +
                            std::to_string(kToolPollMs) + " ms is not seen, so no tool check is written";
      seen->push_back(observation);
    }
  }

 private:
  std::set<DWORD> known_;
};

std::string Recording(const CapturedMachine& captured, const std::vector<std::string>& notes, int seconds,
                      const std::vector<RecordedChange>& seen, std::vector<std::optional<std::string>> layouts) {
  std::ostringstream out;
  out << captured.text;
  for (const std::string& note : notes) out << "# " << note << "\n";
  out << RecordedLines(seconds, seen, std::move(layouts));
  return out.str();
}

}  // namespace

int RunRecord(int seconds, const std::string& path, std::ostream& progress, std::ostream& err) {
  tavrin::ScopedComInit com;
  const CapturedMachine captured = CaptureMachine(Purpose::Record);
  std::vector<std::string> notes;
  Card card;
  card.Connect(captured.devices, &notes);
  std::vector<std::unique_ptr<RegistryWatch>> watches;
  watches.push_back(std::make_unique<RegistryWatch>(HKEY_CURRENT_USER, "hkcu", "Software",
                                                    std::vector<std::string>{kModeMemoryKey}, Side::Memory));
  std::set<std::string> watched;  // devices of one card share their DirectSound key
  for (const std::string& key : captured.speakerKeys) {
    if (key.empty() || !watched.insert(key).second) continue;
    watches.push_back(std::make_unique<RegistryWatch>(
        HKEY_LOCAL_MACHINE, "hklm", key, std::vector<std::string>{key + "\\Speaker Configuration", key + "\\Speaker Type"},
        Side::Windows));
  }
  for (auto it = watches.begin(); it != watches.end();) {
    if ((*it)->Start()) {
      ++it;
      continue;
    }
    notes.push_back("the registry key " + (*it)->Watched() + " could not be watched: its changes are not recorded");
    it = watches.erase(it);
  }
  Endpoints endpoints;
  endpoints.Connect(captured.endpointIds, &notes);
  ToolStarts tools;
  std::vector<HANDLE> events;
  for (const auto& watch : watches) events.push_back(watch->Event());
  if (endpoints.Event()) events.push_back(endpoints.Event());
  std::vector<std::optional<std::string>> layouts;  // each device's, as the recording begins
  for (size_t device = 0; device < card.Count(); ++device) layouts.push_back(card.Layout(device));

  progress << "recording\n" << std::flush;
  std::vector<RecordedChange> seen;
  const ULONGLONG begun = GetTickCount64();
  const ULONGLONG end = begun + static_cast<ULONGLONG>(seconds) * 1000;
  for (ULONGLONG now = begun; now < end; now = GetTickCount64()) {
    const DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(end - now, kToolPollMs));
    MsgWaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait, QS_ALLINPUT);
    const ULONGLONG at = GetTickCount64() - begun;
    // A card event reaches this sink only after the sinks advised before it, the module's among
    // them, so the module's answer to a change on the card can be written before the event comes
    // here. Windows' side, though, is seen at once. So when Windows' side moved, the card is read
    // first: a card that has moved already moved first. (Windows' change answered by the module
    // on the card takes the module more calls than this read takes.)
    const bool windowsMoved =
        std::any_of(events.begin(), events.end(), [](HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; });
    if (windowsMoved) card.Changes(at, &seen, true);
    for (const auto& watch : watches)
      if (WaitForSingleObject(watch->Event(), 0) == WAIT_OBJECT_0) watch->Changes(at, &seen);
    if (endpoints.Event() && WaitForSingleObject(endpoints.Event(), 0) == WAIT_OBJECT_0) endpoints.Changes(at, &seen);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    card.Changes(at, &seen);
    tools.Look(at, &seen);
  }
  const std::string text = Recording(captured, notes, seconds, seen, layouts);
  progress << "recorded\n" << std::flush;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.flush();
  if (file) return 0;
  err << "tavrin-sim: " << path << ": the recording could not be written\n";
  return 2;
}

// ---- the planted fault of the record tests

namespace {

using SetValue = LONG(WINAPI*)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD);
SetValue passedOn = nullptr;  // what the module's import pointed at before the plant

LONG WINAPI PlantedSetValue(HKEY key, LPCSTR value, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  // A layout is the only 16-byte binary the module writes, and only into its per-mode memory.
  if (type == REG_BINARY && size == 16 && data) {
    const machine::Guid quad = *machine::LayoutFromWord("quad");
    const machine::Guid stereo = *machine::LayoutFromWord("stereo");
    const machine::Guid& wrong = std::memcmp(data, quad.bytes.data(), 16) == 0 ? stereo : quad;
    return passedOn(key, value, reserved, type, wrong.bytes.data(), size);
  }
  return passedOn(key, value, reserved, type, data, size);
}

}  // namespace

bool PlantMemoryWriteFault() {
  HMODULE module = GetModuleHandleA("Tavrin.dll");
  if (!module) return false;
  void* present = standin::ImportTarget(module, "advapi32.dll", "RegSetValueExA");
  if (!present) return false;
  if (present == reinterpret_cast<void*>(&PlantedSetValue)) return true;
  passedOn = reinterpret_cast<SetValue>(present);
  standin::HookImports(module, {{"advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(&PlantedSetValue)}});
  return true;
}

}  // namespace scenario
