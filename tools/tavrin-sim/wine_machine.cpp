#include "tools/tavrin-sim/wine_machine.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "contract/device_service.h"
#include "contract/speaker_setup.h"
#include "machine/words.h"
#include "platform/owners.h"
#include "tools/tavrin-sim/standins.h"
#include "tools/tavrin-sim/wine_card.h"
#include "tools/tavrin-sim/wine_doing.h"
#include "tools/tavrin-sim/wine_leaks.h"
#include "tools/tavrin-sim/wine_observation.h"
#include "tools/tavrin-sim/wine_registry.h"
#include "tools/win/support/endpoint_store.h"
#include "tools/win/support/host_thread.h"
#include "tools/win/support/process_use.h"
#include "tools/win/support/prologue.h"
#include "tools/win/support/provision.h"
#include "tools/win/support/service_control.h"
#include "tools/win/support/stall_report.h"
#include "tools/win/support/window.h"

namespace scenario {
namespace {

using machine::GuidText;
using winsupport::WideText;

GUID ToPlatform(const Guid& guid) { return guid.As<GUID>(); }
Guid FromPlatform(const GUID& guid) { return Guid(guid); }

// How long a machine with nothing in flight must stay so before it counts as at rest: registry
// notifications reach a waiting thread in about a millisecond under Wine.
constexpr DWORD kQuietMilliseconds = 40;
constexpr DWORD kSettleMilliseconds = 30000;
// How long one call on the host thread may take: a notification's delivery, bounded by the
// settling bound, runs inside one.
constexpr DWORD kHostCallMilliseconds = 4 * kSettleMilliseconds;
constexpr uint32_t kExtensibleFormatSize = contract::kExtensibleFormatSize;

using winsupport::Check;

// "Windows xp service pack 3", "Windows 2.5.3 service pack 0", "a version query that fails".
std::string VersionText(const WindowsVersion& version) {
  using Query = WindowsVersion::Query;
  if (version.query == Query::Fails) return "a version query that fails";
  const char* word = machine::WindowsWord(version);
  std::string text = "Windows " + (word ? std::string(word)
                                        : std::to_string(version.platformId) + "." + std::to_string(version.major) +
                                              "." + std::to_string(version.minor)) +
                     " service pack " + std::to_string(version.servicePack);
  if (version.query == Query::PlainOnly) text += " whose extended query fails";
  return text;
}

// ---- the machine

class WineMachine final : public Machine {
 public:
  WineMachine() {
    standin::Reset();
    standin::SetCallObserver(&NoteCall);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    seen_->hostThread = host_.id();
  }

  ~WineMachine() override {
    const Doing::Step step(doing_, "ends: stops the module, releases what it holds");
    // A module left running by an unload is stopped as a host ends: with a reference of its own
    // again, so that the module's letting go of itself in ReleaseDLL does not unmap it under the call.
    if (!module_ && strayModule_) {
      Load();
      started_ = true;
    }
    if (module_) {
      if (started_) host_.Run("ReleaseDLL", [this] { ReleaseDll(); });
      host_.Run("FreeLibrary of the module", [this] { FreeLibrary(module_); });
      module_ = nullptr;
    }
    seen_->created.ReleaseAll();
    seen_->threads.Clear();
    tavrin::ComPtr<IMMNotificationClient> client;
    {
      winsupport::Locked locked(seen_->lock);
      std::swap(client, seen_->client);
      seen_->toolsToRun.clear();
    }
    client.reset();
    enumerator_.reset();
    control_.reset();
    service_.reset();
    CoUninitialize();
  }

  // ---- set-up
  // The prefix was made for the version where Wine can give it; where it cannot (a service pack
  // Wine does not report, a version it falls back from, a query that fails), the module's version
  // query is answered with the file's values. The trace says which.
  void SetWindowsVersion(const WindowsVersion& version) override {
    const WindowsVersion running = standin::RunningVersion();
    const std::string wanted = VersionText(version);
    if (version.query == running.query && version.platformId == running.platformId && version.major == running.major &&
        version.minor == running.minor && version.servicePack == running.servicePack) {
      versionNote_ = "the prefix runs as " + wanted + ", which the module's version query reads from Wine";
      return;
    }
    standin::AnswerVersion(version);
    versionNote_ = "answers the module's version query with " + wanted + ": the prefix runs as " + VersionText(running);
  }
  void AddCardDevice(const CardDeviceSetup& device) override {
    if (described_) throw std::runtime_error("a device added after the card was described");
    description_ += DescriptionLine(device);
    setups_.push_back(device);
    ++devices_;
  }
  void SetDeviceServiceAbsent() override {
    absent_ = true;
    char key[80];
    std::snprintf(key, sizeof key, "Software\\Classes\\CLSID\\%s", GuidText(FromPlatform(CLSID_DeviceService)).c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(key) + "\\LocalServer32").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
  }
  void AddInterface(const Guid& interfaceClass, const std::string& path) override {
    winsupport::MakeInterface(ToPlatform(interfaceClass), path, KeysMadeIn(Hive::LocalMachine));
  }
  void AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) override {
    dsound_.push_back(standin::DirectSoundDevice{description, module, createFails});
  }
  void AddEndpoint(const EndpointSetup& endpoint) override {
    if (prepared_) throw std::runtime_error("an endpoint added after Wine's endpoints were set up");
    endpoints_.push_back(endpoint);
  }
  void FailEndpointService(const Failure& failure) override {
    standin::InjectFailure(machine::Part::EndpointService, failure.operation, static_cast<int>(failure.nth));
  }
  void FailShell(const Failure& failure) override {
    standin::InjectFailure(machine::Part::Shell, failure.operation, static_cast<int>(failure.nth));
  }
  void SetToolResult(uint32_t result) override {
    winsupport::Locked locked(seen_->lock);
    seen_->toolResult = result;
  }
  void FailDeviceOperation(int device, const Failure& failure) override {
    if (absent_) return;  // no call can reach a service that is not there
    Control()->FailOperation(Index(device), machine::OperationName(failure.operation), failure.nth);
  }
  void HangDeviceOperation(int device, const Failure& call, uint32_t milliseconds) override {
    if (absent_) return;
    Control()->HangOperation(Index(device), machine::OperationName(call.operation), call.nth, milliseconds);
    hangsGiven_ = true;
  }

  // ---- registry
  void RegistryCreateKey(Hive hive, const std::string& key) override {
    winsupport::CreateKeyPath(Root(hive), key, KeysMadeIn(hive));
  }
  void RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) override {
    const tavrin::RegKey opened = winsupport::CreateKeyPath(Root(hive), key, KeysMadeIn(hive));
    const LONG status = seen_->SetValueNotified(opened.get(), hive, key, value.c_str(), data.type, data.bytes.data(),
                                                static_cast<DWORD>(data.bytes.size()), &RegSetValueExA);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set \"" + value + "\"");
  }
  void RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) override {
    tavrin::RegKey opened;
    if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_SET_VALUE, opened.put()) != ERROR_SUCCESS) return;
    if (RegDeleteValueA(opened.get(), value.c_str()) == ERROR_SUCCESS)
      seen_->WatchesFired(hive, key, REG_NOTIFY_CHANGE_LAST_SET);
  }
  void RegistryDeleteKey(Hive hive, const std::string& key) override {
    RegDeleteTreeA(Root(hive), key.c_str());
    if (RegDeleteKeyA(Root(hive), key.c_str()) == ERROR_SUCCESS) seen_->WatchesFired(hive, key, REG_NOTIFY_CHANGE_NAME);
  }

  // ---- the module
  bool MakeSetUp() override {
    if (!absent_) Control();
    PrepareEndpoints();
    standin::ServeEndpoints(endpoints_);
    if (!dsound_.empty()) standin::ServeDirectSound(dsound_);
    return true;
  }
  void Start() override {
    if (!absent_) Control()->ResetCounts();
    ResetCounts();
    if (!versionNote_.empty()) seen_->NoteMachine(versionNote_);
    versionNote_.clear();
    PrepareEndpoints();
    standin::ServeEndpoints(endpoints_);
    if (!dsound_.empty() && !dsoundNoted_) {
      dsoundNoted_ = true;
      standin::ServeDirectSound(dsound_);
      seen_->NoteMachine("lists the file's " + std::to_string(dsound_.size()) +
                  " DirectSound devices in Wine's stead; one that opens is Wine's default device");
    }
    StartModuleSpan();  // the module's loading is its own cost
    if (!module_) Load();
    host_.Run("InitDLL", [this] { winsupport::ExportsOf(module_).init(); });
    started_ = true;
  }
  void Stop() override {
    if (!module_) Load();
    size_t earlier = 0;
    bool client = false;
    bool pinned = false;
    {
      winsupport::Locked locked(seen_->lock);
      earlier = seen_->gaveUp.size();
      client = seen_->client.get() != nullptr;
      pinned = seen_->selfReferences > 0;
    }
    const bool enumerator = EnumeratorReferenced(*seen_);
    host_.Run("ReleaseDLL", [this] { ReleaseDll(); });
    started_ = false;
    ++stops_;
    std::vector<Observation::GaveUp> waits;
    {
      winsupport::Locked locked(seen_->lock);
      waits.assign(seen_->gaveUp.begin() + static_cast<std::ptrdiff_t>(earlier), seen_->gaveUp.end());
    }
    for (const Observation::GaveUp& wait : waits) {
      seen_->NoteMachine(GaveUpNote(wait.what, wait.milliseconds, stops_));
      if (leftToPull_ || wait.what != "one of its events") continue;
      // What a pull reads that this machine can tell apart: the card's controls went with the host
      // thread's apartment, whose proxies COM disconnects at its last CoUninitialize.
      leftToPull_ = LeftToThePull(pinned, client, enumerator);
      winsupport::Locked locked(seen_->lock);
      if (seen_->handles.count(wait.handle)) seen_->keptEvent = wait.handle;
    }
  }
  std::optional<std::vector<std::string>> LeftToPull() override { return leftToPull_; }
  // A module whose synchronizer runs holds a reference on itself: FreeLibrary leaves it loaded
  // and running, and a later start calls InitDLL in it again.
  void Unload() override {
    if (!module_) return;
    bool stays = false;
    host_.Run("FreeLibrary of the module", [this, &stays] {
      FreeLibrary(module_);
      stays = GetModuleHandleA("Tavrin.dll") != nullptr;
    });
    if (stays) {
      seen_->NoteMachine("the module holds a reference on itself: the host's unload leaves it loaded, its synchronizer running");
      strayModule_ = true;
    }
    module_ = nullptr;
    started_ = false;
  }

  // ---- changes
  // Without the service the card is still there, unheard: its state is the machine's own.
  void CardJack(int device, bool in) override {
    if (absent_) setups_[Index(device)].jackState = in ? 1 : 0;
    else Control()->SetJack(Index(device), in ? 1 : 0);
  }
  void CardDetection(int device, uint32_t value) override {
    if (absent_) setups_[Index(device)].detection = value;
    else Control()->SetDetection(Index(device), value);
  }
  void CardMode(int device, const Guid& mode) override {
    const GUID value = ToPlatform(mode);
    if (absent_) setups_[Index(device)].mode = mode;
    else Control()->SetMode(Index(device), &value);
  }
  void CardSelectLayout(int device, const Guid& layout) override {
    const GUID value = ToPlatform(layout);
    if (!absent_) {
      Control()->SelectLayout(Index(device), &value);
      return;
    }
    CardDeviceSetup& setup = setups_[Index(device)];
    const auto item = std::find(setup.layouts.begin(), setup.layouts.end(), layout);
    if (item != setup.layouts.end()) setup.currentItem = static_cast<int>(item - setup.layouts.begin());
  }
  void CardNotify(int device, uint32_t code, int32_t parameter) override {
    if (!absent_) Control()->RawNotify(Index(device), code, parameter);
  }
  // Windows changes the endpoint's speaker set-up (a missing format becomes a 40-byte one) and
  // notifies the change of the physical speakers.
  void EndpointChange(int index, std::optional<uint16_t> channels, std::optional<uint32_t> speakers) override {
    PrepareEndpoints();
    EndpointSetup& endpoint = endpoints_.at(EndpointIndex(index));
    if (!endpoint.hasFormat) {
      endpoint.hasFormat = true;
      endpoint.formatSize = kExtensibleFormatSize;
    }
    if (channels) endpoint.channels = *channels;
    if (speakers) {
      endpoint.hasSpeakers = true;
      endpoint.speakers = *speakers;
    }
    standin::ServeEndpoints(endpoints_);
    NoteEndpointChanged(index);
    StartModuleSpan();
    if (!Deliver(index, PKEY_AudioEndpoint_PhysicalSpeakers)) settleFailed_ = true;
  }
  // Real time passes: the host thread runs its messages meanwhile, the module's timers among them.
  void PassTime(uint32_t milliseconds) override { Sleep(milliseconds); }

  void EndpointNotify(int index, EndpointNotification kind, uint32_t pid) override {
    PrepareEndpoints();
    PROPERTYKEY key = PKEY_AudioEndpoint_PhysicalSpeakers;
    if (kind == EndpointNotification::PhysicalSpeakersPid) key.pid = pid;
    if (kind == EndpointNotification::Other) key = PKEY_AudioEngine_DeviceFormat;  // a key of another property set
    StartModuleSpan();
    if (!Deliver(EndpointIndex(index), key)) settleFailed_ = true;
  }

  // At rest: the service has no event in flight, the host thread has nothing queued, every thread
  // of the module waits, and the module made no call for a while.
  // Then the started tools, one at a time: each runs to its end and its notification is handled,
  // and the module comes to rest again, before the next.
  bool Settle() override {
    if (settleFailed_) return false;
    for (int work = 0;; ++work) {
      if (!SettleModule()) return false;
      ToolLaunch next;
      {
        winsupport::Locked locked(seen_->lock);
        if (seen_->toolsToRun.empty()) return true;
        next = seen_->toolsToRun.front();
        seen_->toolsToRun.erase(seen_->toolsToRun.begin());
      }
      if (work >= kSettleWorkLimit || !RunTool(next)) return false;
    }
  }

  bool SettleModule() {
    const Doing::Step step(doing_, "settles: asks the card's service for its pending events, the host thread for its "
                                   "queue, the module's threads whether they wait");
    const DWORD began = GetTickCount();
    long lastActivity = -1;
    DWORD quietSince = GetTickCount();
    LONGLONG busyUntil = Ticks();
    while (GetTickCount() - began < kSettleMilliseconds) {
      const bool serviceQuiet = ServiceQuiet();
      bool hostIdle = false;
      host_.Run("settling's look at its queue", [&hostIdle] { hostIdle = HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; });
      const bool threadsWaiting = seen_->threads.AllWaiting();
      long activity;
      {
        winsupport::Locked locked(seen_->lock);
        activity = seen_->activity;
      }
      if (!serviceQuiet || !hostIdle || !threadsWaiting || activity != lastActivity) {
        lastActivity = activity;
        quietSince = GetTickCount();
        busyUntil = Ticks();
        Sleep(serviceQuiet && hostIdle && threadsWaiting ? 1 : 0);
        continue;
      }
      if (GetTickCount() - quietSince >= kQuietMilliseconds) {
        EndModuleSpan(busyUntil);
        return true;
      }
      Sleep(2);
    }
    return false;
  }

  // ---- read-backs
  std::optional<Guid> CardLayout(int device) override {
    if (absent_) {
      const CardDeviceSetup& setup = setups_[Index(device)];
      if (setup.currentItem < 0 || static_cast<size_t>(setup.currentItem) >= setup.layouts.size()) return std::nullopt;
      return setup.layouts[static_cast<size_t>(setup.currentItem)];
    }
    GUID layout = {};
    if (Control()->GetCurrentLayout(Index(device), &layout) != S_OK) return std::nullopt;
    return FromPlatform(layout);
  }
  int CardSelections(int device) override { return static_cast<int>(Counts(device).selections); }
  int CardPauses(int device) override { return static_cast<int>(Counts(device).pauses); }
  int CardPausedCookies(int device) override { return static_cast<int>(Counts(device).pausedCookies); }
  int CardFeatureWrites(int device) override { return static_cast<int>(Counts(device).featureWrites); }
  bool RegistryKeyExists(Hive hive, const std::string& key) override {
    tavrin::RegKey opened;
    return RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
  }
  std::optional<RegData> RegistryValue(Hive hive, const std::string& key, const std::string& value) override {
    return ReadRegistryValue(hive, key, value);
  }
  int RegistryWrites(Hive hive, const std::string& key, const std::string& value) override {
    winsupport::Locked locked(seen_->lock);
    auto it = seen_->writes.find(std::string(HiveWord(hive)) + "|" + Lower(key) + "|" + Lower(value));
    return it == seen_->writes.end() ? 0 : it->second;
  }
  // What a failure sweep needs. The stand-ins count the endpoint service's and the shell's calls
  // as the simulated machine does; the card's are counted inside the substitute service only as
  // totals of a few kinds, so a sweep of device failures runs on the simulated machine only.
  int CallsMade(machine::NamedBy line, int, machine::Operation operation) override {
    if (line == machine::NamedBy::EndpointService) return standin::CallCount(machine::Part::EndpointService, operation);
    if (line == machine::NamedBy::Shell) return standin::CallCount(machine::Part::Shell, operation);
    throw std::runtime_error("the card's calls are not counted on this machine");
  }

  std::optional<ProcessUse> HostUse() override {
    const std::optional<winsupport::ProcessUse> use = winsupport::ThisProcessUse();
    if (!use) return std::nullopt;
    return ProcessUse{use->handles, use->privateBytes};
  }

  std::vector<RegEntry> RegistryValuesBelow(Hive hive, const std::string& key) override {
    return ReadRegistryValuesBelow(hive, key);
  }

  int Posts() override {
    winsupport::Locked locked(seen_->lock);
    return seen_->posts;
  }
  EndpointState Endpoint(int index) override {
    const EndpointSetup& endpoint = endpoints_.at(EndpointIndex(index));
    return EndpointState{endpoint.hasFormat, endpoint.formatSize, endpoint.channels, endpoint.hasSpeakers,
                         endpoint.speakers};
  }
  std::vector<ToolLaunch> ToolLaunches() override {
    winsupport::Locked locked(seen_->lock);
    return seen_->launches;
  }
  void ForgetToolLaunches() override {
    winsupport::Locked locked(seen_->lock);
    seen_->launches.clear();
  }
  std::string SystemDirectory() override { return winsupport::SystemDirectoryPath(); }
  // The module's window: the dialog on the host thread.
  WindowState Window() override {
    const winsupport::DialogWindow found = winsupport::FindThreadDialog(host_.id());
    WindowState state;
    state.exists = found.window != nullptr;
    state.visible = found.visible;
    state.controls = found.controls;
    return state;
  }
  int ComInitDepth() override {
    winsupport::Locked locked(seen_->lock);
    return seen_->hostComDepth;
  }
  int ModuleThreads() override { return seen_->threads.Running(); }
  std::vector<std::string> Registrations() override {
    std::vector<std::string> open;
    for (int device = 0; !absent_ && device < devices_; ++device) {
      const DWORD connections = Counts(device).connections;
      if (connections) open.push_back("device " + std::to_string(device) + ": " + std::to_string(connections) + " advise connections");
    }
    winsupport::Locked locked(seen_->lock);
    if (seen_->client) open.push_back(kClientLeft);
    return open;
  }
  std::vector<std::string> Leaks() override {
    std::vector<std::string> leaks = Registrations();
    winsupport::Locked locked(seen_->lock);
    AddObservedLeaks(*seen_, leaks);
    if (!absent_ && control_) {
      DWORD live = 0;
      control_->GetLiveObjects(&live);
      if (live > 1) leaks.push_back(std::to_string(live - 1) + " device service objects still referenced");
    }
    return leaks;
  }

  // The imports' effects and the card's journal, in the order they happened. What the card was
  // asked while the machine delivered an endpoint notification was the pull's, on the endpoint
  // service's thread (the host thread waits meanwhile); the rest came from the host thread.
  std::vector<Effect> TakeTrace() override {
    std::vector<std::pair<LONGLONG, Effect>> stamped = TakeJournal();
    {
      winsupport::Locked locked(seen_->lock);
      stamped.insert(stamped.end(), seen_->trace.begin(), seen_->trace.end());
      seen_->trace.clear();
    }
    deliveries_.clear();
    std::stable_sort(stamped.begin(), stamped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Effect> taken;
    for (auto& entry : stamped) taken.push_back(std::move(entry.second));
    return taken;
  }

 private:
  void Load() {
    host_.Run("LoadLibrary of the module", [this] {
      module_ = LoadLibraryA(winsupport::ModuleBesideProgram().c_str());
      if (module_) HookImports(module_);
    });
    if (!module_) throw std::runtime_error("Tavrin.dll cannot be loaded");
    strayModule_ = false;  // the host holds it again
  }

  void ReleaseDll() { winsupport::ExportsOf(module_).release(); }

  // Tells the observation of each key the machine makes, as the registry would tell a watch.
  winsupport::KeyMade KeysMadeIn(Hive hive) {
    return [this, hive](const std::string& path) { seen_->WatchesFired(hive, path, REG_NOTIFY_CHANGE_NAME); };
  }

  void ResetCounts() {
    TakeJournal();
    deliveries_.clear();
    winsupport::Locked locked(seen_->lock);
    seen_->writes.clear();
    seen_->posts = 0;
    seen_->launches.clear();
    seen_->trace.clear();
  }

  DWORD Index(int device) const {
    if (device < 0 || device >= devices_) throw std::runtime_error("no card device " + std::to_string(device));
    return static_cast<DWORD>(device);
  }

  // The substitute service's test control, with the devices described on first use.
  IDeviceServiceControl* Control() {
    if (absent_) throw std::runtime_error("the device service is absent");
    if (!control_) {
      const Doing::Step step(doing_, "creates the card's service");
      Check(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(service_)),
            "creating the device service");
      Check(service_.query(control_), "its test control");
    }
    if (!described_) {
      DWORD line = 0;
      const HRESULT described = control_->DescribeDevices(description_.c_str(), &line);
      if (FAILED(described)) {
        // The service says why, as it would to a test of its own.
        char reason[512] = {};
        control_->GetDescriptionError(&line, sizeof reason, reason);
        Check(described, std::string("describing the devices (") + reason + ")");
      }
      described_ = true;
    }
    return control_.get();
  }

  bool ServiceQuiet() {
    if (absent_ || !control_) return true;
    DWORD pending = 0;
    return SUCCEEDED(control_->GetPendingEvents(&pending)) && pending == 0;
  }

  DeviceCounts Counts(int device) {
    DeviceCounts counts = {};
    if (absent_) return counts;
    Check(Control()->GetCounts(Index(device), &counts), "reading the device's counts");
    return counts;
  }

  size_t EndpointIndex(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= endpoints_.size())
      throw std::runtime_error("no endpoint " + std::to_string(index));
    return static_cast<size_t>(index);
  }

  // The module is served the file's endpoints (standins.h); the speaker-setup tool, a program of
  // its own, finds endpoints through Wine's service. One of Wine's endpoints stands in for each of
  // the file's while the tool runs for it (RunTool). Taken in this process before the module's first
  // enumerator: each process's first enumerator makes Wine write every endpoint's device format
  // from the driver, and the machine's enumerator, held to the end, keeps that from happening again
  // in this process.
  void PrepareEndpoints() {
    if (prepared_ || endpoints_.empty()) return;
    prepared_ = true;
    toolEndpoint_ = winsupport::FirstRenderEndpoint(enumerator_);
    for (size_t i = 0; i < endpoints_.size(); ++i)
      seen_->NoteMachine("endpoint " + std::to_string(i) + " \"" + endpoints_[i].id +
                  "\" is served to the module as the file has it (id, store, topology, state); Wine's " +
                  toolEndpoint_ + " stands in for it while the tool runs for it");
  }

  // The card's journal since it was last taken, as stamped effects.
  std::vector<std::pair<LONGLONG, Effect>> TakeJournal() {
    std::vector<std::pair<LONGLONG, Effect>> effects;
    if (absent_ || !control_) return effects;
    const std::string text = TakeServiceText(control_.get(), &IDeviceServiceControl::TakeJournal);
    for (const char* line = text.c_str(); *line;) {
      const char* end = std::strchr(line, '\n');
      const std::string entry(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
      line = end ? end + 1 : line + entry.size();
      const std::optional<std::pair<LONGLONG, Effect>> journaled = JournalEntry(entry, setups_);
      if (!journaled) continue;
      const LONGLONG stamp = journaled->first;
      const bool inPull = std::any_of(deliveries_.begin(), deliveries_.end(), [stamp](const auto& window) {
        return stamp >= window.first && stamp <= window.second;
      });
      effects.emplace_back(stamp, journaled->second.By(inPull ? Actor::ServiceThread : Actor::Host));
    }
    return effects;
  }

  void NoteEndpointChanged(int index) {
    const EndpointSetup& endpoint = endpoints_[static_cast<size_t>(index)];
    seen_->Trace(Effect::EndpointChanged(index, endpoint.id, endpoint.channels, endpoint.hasSpeakers, endpoint.speakers)
                     .By(Actor::Windows));
  }

  // Wine sends no endpoint notification: the machine calls the client the module registered, from
  // a thread of the multithreaded apartment, and waits until the call returns. False when it does
  // not return within the settling bound.
  bool Deliver(size_t index, const PROPERTYKEY& key) {
    tavrin::ComPtr<IMMNotificationClient> client;
    {
      winsupport::Locked locked(seen_->lock);
      client = tavrin::ComPtr<IMMNotificationClient>::Borrow(seen_->client.get());
    }
    char property[64];
    std::snprintf(property, sizeof property, "%s,%lu", GuidText(FromPlatform(key.fmtid)).c_str(),
                  static_cast<unsigned long>(key.pid));
    seen_->NoteMachine(std::string(client ? "delivers" : "has no client registered for") +
                " OnPropertyValueChanged(" + property + ") of endpoint " + std::to_string(index) +
                (client ? " from a thread of the multithreaded apartment, as Wine sends none" : ""));
    if (!client) return true;
    // The host thread waits without dispatching while the notification is handled, so that card
    // events the pull raises wait in its queue until the pull is done, as the scenario format has
    // them (a busy host thread would hold them so on Windows too).
    bool returned = false;
    const Doing::Step step(doing_, "delivers OnPropertyValueChanged(" + std::string(property) + ") of endpoint " +
                                       std::to_string(index) + " and waits for it");
    const LONGLONG began = Ticks();
    // Where the file makes calls hang, the machine goes on once the notification waits in one, as
    // the scenario format has it: the next line meets the pull still waiting.
    HangWatch watch(hangsGiven_ ? Control() : nullptr);
    tavrin::KernelHandle running;
    // The call runs on a thread of the multithreaded apartment, as the endpoint service's would,
    // and keeps what it uses should it not return (or not yet, when it hangs).
    host_.Run("the wait for an endpoint notification it delivers", [&returned, &watch, &running, notified = client.get(), id = WideText(endpoints_[index].id), key] {
      returned = winsupport::RunOnApartmentThread(
          [notified, id, key] {
            DeliveringNotification();
            notified->OnPropertyValueChanged(id.c_str(), key);
          },
          kSettleMilliseconds, watch.found(), &running);
    });
    deliveries_.emplace_back(began, Ticks());
    if (!returned) client.detach();  // the call still uses it
    // A call that hangs uses the client until it returns, which the unregistration waits for.
    if (running) {
      winsupport::Locked locked(seen_->lock);
      seen_->deliveriesHanging.push_back(std::move(running));
    }
    return returned;
  }

  // Runs a started speaker-setup tool to its end as the shell would have started it. The tool's
  // process makes Wine write every endpoint's device format from the driver again: what the tool
  // set on its own endpoint is taken over, and every endpoint's set-up is then written back.
  bool RunTool(const ToolLaunch& launch) {
    // The tool finds endpoints by Wine's ids: the file's id the module named is given as the Wine
    // endpoint behind it. An id that names none of the file's endpoints is passed on as it is.
    const std::string named = launch.parameters.substr(0, launch.parameters.find(' '));
    int index = -1;
    for (size_t i = 0; i < endpoints_.size() && index < 0; ++i)
      if (endpoints_[i].id == named) index = static_cast<int>(i);
    const std::string parameters =
        index < 0 ? launch.parameters : toolEndpoint_ + launch.parameters.substr(named.size());
    if (index >= 0) winsupport::WriteEndpoint(toolEndpoint_, endpoints_[static_cast<size_t>(index)]);
    seen_->NoteMachine("starts " + launch.file + " \"" + launch.parameters + "\" now that the module is at rest" +
                (index < 0 ? std::string()
                           : ", naming Wine's endpoint " + toolEndpoint_ + ", set up as the file's endpoint " +
                                 std::to_string(index)));
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = launch.verb.c_str();
    info.lpFile = launch.file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = launch.hasDirectory ? launch.directory.c_str() : nullptr;
    info.nShow = launch.show;
    const Doing::Step step(doing_, "runs " + launch.file + " \"" + parameters + "\" and waits for its end");
    const LONGLONG toolStarted = Ticks();
    if (!ShellExecuteExA(&info) || !info.hProcess)
      throw std::runtime_error("the substitute tool cannot be started from the system directory");
    const tavrin::KernelHandle process(info.hProcess);
    const bool ended = WaitForSingleObject(process.get(), kSettleMilliseconds) == WAIT_OBJECT_0;
    lineTime_.toolMs += Milliseconds(Ticks() - toolStarted);
    ++lineTime_.tools;
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    if (!ended) return false;
    if (index >= 0 && exitCode == 0) {
      EndpointSetup& endpoint = endpoints_[static_cast<size_t>(index)];
      const EndpointState set = winsupport::ReadEndpoint(toolEndpoint_);
      endpoint.hasSpeakers = set.hasSpeakers;
      endpoint.speakers = set.speakers;
      if (set.hasSpeakers && set.speakers != 0 && set.hasFormat) {
        endpoint.hasFormat = true;
        endpoint.formatSize = set.formatSize;
        endpoint.channels = set.channels;
      }
    }
    standin::ServeEndpoints(endpoints_);
    if (index < 0 || exitCode != 0) {
      seen_->NoteMachine("the tool ended with " + std::to_string(exitCode) + "; nothing is notified");
      return true;
    }
    NoteEndpointChanged(index);
    StartModuleSpan();
    return Deliver(static_cast<size_t>(index), PKEY_AudioEndpoint_PhysicalSpeakers);
  }

  // ---- time: the module is at work from the start of a line (or from the machine's delivery of
  // what the line or a tool changed in Windows) to the last moment the machine saw it busy before
  // it came to rest; the tools' processes run apart, while it is at rest.
  void NowAt(int line, const std::string& text) override { doing_.Line(line, text); }

  void BeginLineTime() override {
    lineTime_ = LineTime();
    timing_ = true;
    StartModuleSpan();
  }
  std::optional<LineTime> TakeLineTime() override {
    if (!timing_) return std::nullopt;
    timing_ = false;
    return lineTime_;
  }
  void StartModuleSpan() { spanStart_ = Ticks(); }
  void EndModuleSpan(LONGLONG busyUntil) {
    if (spanStart_ == 0) return;
    if (busyUntil > spanStart_) lineTime_.moduleMs += Milliseconds(busyUntil - spanStart_);
    spanStart_ = 0;
  }

  // The observation the module's imports record into, installed for the machine's life; then the
  // host thread, which the observation tells apart from the module's.
  std::shared_ptr<Observation> seen_ = std::make_shared<Observation>();
  Observe observe_{seen_};
  winsupport::HostThread host_{kHostCallMilliseconds};
  HMODULE module_ = nullptr;
  bool started_ = false;
  bool absent_ = false;
  bool described_ = false;
  int devices_ = 0;
  std::string description_;
  std::vector<CardDeviceSetup> setups_;
  tavrin::ComPtr<ICardDeviceList> service_;
  tavrin::ComPtr<IDeviceServiceControl> control_;
  std::vector<EndpointSetup> endpoints_;  // the file's endpoints, as Windows holds them now
  std::string toolEndpoint_;              // Wine's endpoint that the tool is started for
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator_;
  bool prepared_ = false;
  bool settleFailed_ = false;  // a notification did not return
  bool hangsGiven_ = false;    // the file makes some call of the card's service hang
  std::string versionNote_;    // how the module's version query is answered, for the first start's trace
  std::vector<standin::DirectSoundDevice> dsound_;
  bool dsoundNoted_ = false;
  LineTime lineTime_;
  bool timing_ = false;
  LONGLONG spanStart_ = 0;  // 0: the module is not taken to be at work
  bool strayModule_ = false;  // an unload left the module loaded, running on its own reference
  int stops_ = 0;             // the file's stops so far
  std::optional<std::vector<std::string>> leftToPull_;  // see Machine::LeftToPull
  std::vector<std::pair<LONGLONG, LONGLONG>> deliveries_;  // when notifications were delivered, since the trace was taken
  Doing doing_;
  // Last, so that it goes first: a report never reads a machine that is ending.
  winsupport::StallPart stallPart_{
      [this] { return DescribeForStall(doing_, *seen_, absent_ ? nullptr : control_.get()); }};
};

// ---- what this machine cannot make or observe

}  // namespace

std::optional<std::string> WineSkipReason(const Scenario& scenario) {
  for (const Command& command : scenario.commands) {
    const Operation& operation = command.operation;
    if (auto* added = std::get_if<AddInterface>(&operation)) {
      std::string instance, hardware, reference;
      if (!winsupport::SplitDevicePath(added->path, instance, hardware, reference))
        return "a device interface path SetupAPI cannot make: " + added->path;
    }
  }
  return std::nullopt;
}

std::unique_ptr<Machine> MakeWineMachine() { return std::make_unique<WineMachine>(); }

}  // namespace scenario
