#include "tools/tavrin-sim/sim_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/host/module_host.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"
#include "tools/tavrin-sim/vocabulary.h"

namespace scenario {
namespace {

constexpr uint32_t kMaxChannels = 0xFFFF;  // nChannels is a 16-bit field of the device format

GUID ToPlatform(const Guid& guid) {
  GUID result;
  static_assert(sizeof result == 16, "a GUID is 16 bytes");
  std::memcpy(&result, guid.bytes.data(), sizeof result);
  return result;
}

Guid FromPlatform(const GUID& guid) {
  Guid result;
  std::memcpy(result.bytes.data(), &guid, sizeof guid);
  return result;
}

sim::Root ToRoot(Hive hive) { return hive == Hive::LocalMachine ? sim::Root::LocalMachine : sim::Root::CurrentUser; }

WORD Channels(uint32_t channels) {
  if (channels > kMaxChannels) throw std::runtime_error("a channel count above 65535 does not fit the device format");
  return static_cast<WORD>(channels);
}

TraceActor ToActor(sim::Actor actor) {
  switch (actor) {
    case sim::Actor::Host: return TraceActor::Host;
    case sim::Actor::ModuleThread: return TraceActor::ModuleThread;
    case sim::Actor::ServiceThread: return TraceActor::ServiceThread;
    case sim::Actor::Other: return TraceActor::Other;
  }
  return TraceActor::Other;
}

void Inject(const Failure& failure, const std::string& scope) {
  sim::InjectFailure(failure.operation, static_cast<int>(failure.nth), scope);
}

void CheckDevice(int device) {
  if (device < 0 || device >= sim::CardDeviceCount()) throw std::runtime_error("no card device " + std::to_string(device));
}

// A remembered layout as its word: "... = binary <32 hex digits>" becomes "... = layout 5.1".
std::string WithLayoutWord(const std::string& text) {
  static const std::string kBinary = " = binary ";
  const size_t at = text.rfind(kBinary);
  if (at == std::string::npos || text.size() - at - kBinary.size() != 32) return text;
  Guid guid;
  for (int i = 0; i < 16; ++i) {
    const std::string pair = text.substr(at + kBinary.size() + 2 * i, 2);
    char* end = nullptr;
    const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return text;
    guid.bytes[i] = static_cast<uint8_t>(byte);
  }
  return text.substr(0, at) + " = layout " + LayoutWord(guid);
}

// One effect as a line of the timeline: what happened, said as a verb where the record gives only
// the object, and the message the module posts by its name.
TraceEvent Readable(const sim::Effect& effect) {
  TraceEvent event{ToActor(effect.actor), effect.text};
  if (effect.kind == "reg-create") event.text = "create key " + effect.text;
  if (effect.kind == "reg-set") event.text = "set " + WithLayoutWord(effect.text);
  if (effect.kind == "reg-delete") event.text = "delete " + effect.text;
  if (effect.kind == "launch") event.text = "launch " + effect.text;
  if (effect.kind == "endpoint") event.actor = TraceActor::Windows;  // Windows' own state, changed by the user or the tool
  if (effect.kind == "post") {
    char posted[16];
    std::snprintf(posted, sizeof posted, "post 0x%x ", WM_SPKCFG_CHANGED);
    if (effect.text.rfind(posted, 0) == 0) event.text = "post WM_SPKCFG_CHANGED " + effect.text.substr(std::strlen(posted));
  }
  return event;
}

}  // namespace

SimMachine::SimMachine() { sim::Reset(); }

SimMachine::~SimMachine() {
  // The next file needs a machine without the module's threads: end this run as a host would.
  if (sim::host::Loaded()) {
    sim::host::Stop();
    sim::host::Unload();
    sim::TrySettle(kSettleWorkLimit);  // a module that did not come to rest may leave work behind
  }
}

// ---- set-up

void SimMachine::SetWindowsVersion(const WindowsVersion& version) {
  sim::VersionSetting setting;
  setting.extendedFails = version.query != WindowsVersion::Query::Extended;
  setting.plainFails = version.query == WindowsVersion::Query::Fails;
  setting.platformId = version.platformId;
  setting.major = version.major;
  setting.minor = version.minor;
  setting.servicePackMajor = static_cast<WORD>(version.servicePack);
  sim::SetVersion(setting);
}

void SimMachine::AddCardDevice(const CardDeviceSetup& device) {
  sim::CardDeviceSetup setup;
  setup.name = device.name;
  setup.layouts.clear();
  for (const Guid& layout : device.layouts) setup.layouts.push_back(ToPlatform(layout));
  setup.currentItem = static_cast<int>(device.currentItem);
  setup.mode = ToPlatform(device.mode);
  setup.jackState = device.jackIn ? 1 : 0;
  setup.detection = device.detection;
  for (const FeatureSetup& feature : device.features) setup.features.push_back({feature.id, feature.value, feature.readable});
  setup.noFeatureListOnControl = device.noFeatureListOnControl;
  setup.withoutLayoutControl = device.withoutLayoutControl;
  setup.withoutModeControl = device.withoutModeControl;
  setup.withoutJackControl = device.withoutJackControl;
  setup.descriptorFails = device.descriptorFails;
  const int index = sim::AddCardDevice(setup);
  if (index < 0) throw std::runtime_error("the card refused device \"" + device.name + "\"");
  for (const Failure& failure : device.failures) Inject(failure, sim::CardScope(index));
}

void SimMachine::SetDeviceServiceAbsent() { sim::SetDeviceServiceAbsent(); }

void SimMachine::AddInterface(const Guid& interfaceClass, const std::string& devicePath) {
  sim::AddDeviceInterface(ToPlatform(interfaceClass), devicePath);
}

void SimMachine::AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) {
  sim::AddDirectSoundDevice(description, module, createFails);
}

void SimMachine::AddEndpoint(const EndpointSetup& endpoint) {
  sim::EndpointSetup setup;
  setup.id = endpoint.id;
  setup.channels = Channels(endpoint.channels);
  setup.formatSize = endpoint.formatSize;
  setup.hasFormat = endpoint.hasFormat;
  setup.hasSpeakers = endpoint.hasSpeakers;
  setup.speakers = endpoint.speakers;
  for (const PropertySetup& property : endpoint.properties) setup.properties.push_back({property.wide, property.text});
  switch (endpoint.topology) {
    case EndpointSetup::Topology::OtherPart: setup.topology = sim::EndpointTopology::Analog; break;
    case EndpointSetup::Topology::Spdif: setup.topology = sim::EndpointTopology::Spdif; break;
    case EndpointSetup::Topology::None: setup.topology = sim::EndpointTopology::None; break;
    case EndpointSetup::Topology::Unconnected: setup.topology = sim::EndpointTopology::Unconnected; break;
  }
  setup.active = endpoint.active;
  sim::AddEndpoint(setup);
}

void SimMachine::FailEndpointService(const Failure& failure) { Inject(failure, sim::kEndpointServiceScope); }
void SimMachine::FailShell(const Failure& failure) { Inject(failure, sim::kShellScope); }
void SimMachine::SetToolResult(uint32_t result) { sim::SetToolResult(static_cast<int>(result)); }

void SimMachine::FailDeviceOperation(int device, const Failure& failure) {
  CheckDevice(device);
  Inject(failure, sim::CardScope(device));
}

// ---- registry

void SimMachine::RegistryCreateKey(Hive hive, const std::string& key) { sim::RegistryCreateKey(ToRoot(hive), key); }

void SimMachine::RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) {
  sim::RegistrySetValue(ToRoot(hive), key, value, sim::RegValue{data.type, std::vector<BYTE>(data.bytes.begin(), data.bytes.end())});
}

void SimMachine::RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) {
  sim::RegistryDelete(ToRoot(hive), key, &value);  // deleting what is not there changes nothing
}

void SimMachine::RegistryDeleteKey(Hive hive, const std::string& key) { sim::RegistryDelete(ToRoot(hive), key, nullptr); }

// ---- the module

void SimMachine::Start() {
  // Counts run from here and include what InitDLL itself does.
  sim::ResetCounters();
  sim::host::Start();
}

void SimMachine::Stop() {
  // The host must have the module loaded to call its export.
  sim::host::Load();
  sim::host::Stop();
}

void SimMachine::Unload() { sim::host::Unload(); }

// ---- changes

void SimMachine::CardJack(int device, bool pluggedIn) {
  CheckDevice(device);
  sim::CardSetJack(device, pluggedIn ? 1 : 0);
}

void SimMachine::CardDetection(int device, uint32_t value) {
  CheckDevice(device);
  sim::CardSetDetection(device, value);
}

void SimMachine::CardMode(int device, const Guid& mode) {
  CheckDevice(device);
  sim::CardSetMode(device, ToPlatform(mode));
}

void SimMachine::CardSelectLayout(int device, const Guid& layout) {
  CheckDevice(device);
  if (!sim::CardSelectLayout(device, ToPlatform(layout))) throw std::runtime_error("the card has no item with that layout");
}

void SimMachine::CardNotify(int device, uint32_t code, int32_t parameter) {
  CheckDevice(device);
  sim::CardNotify(device, code, parameter);
}

void SimMachine::EndpointChange(int endpoint, std::optional<uint32_t> channels, std::optional<uint32_t> speakers) {
  std::optional<WORD> count;
  if (channels) count = Channels(*channels);
  sim::ChangeEndpoint(endpoint, count, speakers);
}

void SimMachine::EndpointNotify(int endpoint, EndpointNotification kind, uint32_t pid) {
  PROPERTYKEY key = PKEY_AudioEndpoint_PhysicalSpeakers;
  if (kind == EndpointNotification::PhysicalSpeakersPid) key.pid = pid;
  if (kind == EndpointNotification::Other) key = PKEY_AudioEngine_DeviceFormat;  // a key of another property set
  sim::NotifyEndpointProperty(endpoint, key);
}

bool SimMachine::Settle() { return sim::TrySettle(kSettleWorkLimit); }

// ---- read-backs

std::optional<Guid> SimMachine::CardLayout(int device) {
  CheckDevice(device);
  auto layout = sim::CardLayout(device);
  if (!layout) return std::nullopt;
  return FromPlatform(*layout);
}

int SimMachine::CardSelections(int device) { return sim::CardSelections(device); }
int SimMachine::CardPauses(int device) { return sim::CardPauses(device); }
int SimMachine::CardPausedCookies(int device) { return sim::CardPausedCookies(device); }
int SimMachine::CardFeatureWrites(int device) { return sim::CardFeatureWrites(device); }

bool SimMachine::RegistryKeyExists(Hive hive, const std::string& key) { return sim::RegistryKeyExists(ToRoot(hive), key); }

std::optional<RegData> SimMachine::RegistryValue(Hive hive, const std::string& key, const std::string& value) {
  sim::RegValue stored;
  if (!sim::RegistryGetValue(ToRoot(hive), key, value, &stored)) return std::nullopt;
  return RegData{stored.type, std::vector<uint8_t>(stored.data.begin(), stored.data.end())};
}

int SimMachine::RegistryWrites(Hive hive, const std::string& key, const std::string& value) {
  return sim::RegistryModuleWrites(ToRoot(hive), key, value);
}

int SimMachine::Posts() { return sim::PostedMessageCount(WM_SPKCFG_CHANGED); }

EndpointNow SimMachine::Endpoint(int endpoint) {
  const sim::EndpointState state = sim::GetEndpointState(endpoint);
  return {state.hasFormat, state.formatSize, state.channels, state.hasSpeakers, state.speakers};
}

std::vector<ToolLaunch> SimMachine::ToolLaunches() {
  std::vector<ToolLaunch> launches;
  for (const sim::ToolLaunch& launch : sim::ToolLaunches()) {
    launches.push_back({launch.verb, launch.file, launch.parameters, launch.directory, launch.show});
  }
  return launches;
}

WindowState SimMachine::Window() {
  // The synchronizer's window when there is one; any other window the module left is shown too.
  const std::vector<HWND> windows = sim::Windows();
  if (windows.empty()) return {};
  HWND chosen = windows.front();
  if (SPIDLG* synchronizer = sim::host::Synchronizer()) {
    for (HWND window : windows) {
      if (window == synchronizer->GetSafeHwnd()) chosen = window;
    }
  }
  const sim::WindowInfo info = sim::GetWindowInfo(chosen);
  return {info.exists, info.visible, info.controls};
}

int SimMachine::ComInitDepth() { return sim::ComInitDepth(); }
int SimMachine::ModuleThreads() { return sim::RunningModuleThreads(); }

std::vector<std::string> SimMachine::Registrations() {
  std::vector<std::string> left = sim::OpenResources("advise");
  for (auto& registration : sim::OpenResources("registration")) left.push_back(registration);
  return left;
}

std::vector<std::string> SimMachine::Leaks() {
  // References, keys, kernel handles (a thread's handle among them, not the running thread itself,
  // which `expect threads` counts) and registrations the audit still holds open, then misuse the
  // services caught: a reference released once too often hides a leak elsewhere.
  static const char* const kCategories[] = {"ref", "key", "handle", "thread", "cotaskmem", "advise", "registration"};
  static const std::string kThreadHandle = "thread handle of ";
  std::vector<std::string> left;
  for (const char* category : kCategories) {
    for (auto& resource : sim::OpenResources(category)) {
      if (std::strcmp(category, "thread") == 0 && resource.rfind(kThreadHandle, 0) != 0) continue;
      left.push_back(resource);
    }
  }
  for (auto& fault : sim::Faults()) left.push_back("fault: " + fault);
  return left;
}

std::vector<TraceEvent> SimMachine::TakeTrace() {
  const std::vector<sim::Effect> effects = sim::Effects();
  std::vector<TraceEvent> events;
  for (size_t i = traced_; i < effects.size(); ++i) events.push_back(Readable(effects[i]));
  traced_ = effects.size();
  return events;
}

}  // namespace scenario
