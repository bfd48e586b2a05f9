#include "tools/tavrin-sim/sim_machine.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/host/module_host.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"

namespace scenario {
namespace {

// Valid numbers run from 0 to CardDeviceCount() - 1: with two devices, 0 and 1 pass while -1 and 2
// throw. The callers check first, so a bad number throws before anything on the card has changed.
void CheckDevice(int device) {
  if (device < 0 || device >= sim::CardDeviceCount()) throw std::runtime_error("no card device " + std::to_string(device));
}

}  // namespace

SimMachine::SimMachine() { sim::Reset(); }

SimMachine::~SimMachine() {
  // The next file needs a machine without the module's threads: end this run as a host would.
  if (sim::host::Loaded()) {
    // Stop calls an export of the module and so needs it still loaded, which is why Unload comes
    // second.
    sim::host::Stop();
    sim::host::Unload();
    // The result is dropped, since a destructor has no verdict to give. The limit keeps a module
    // that goes on making work from holding up the end of the run.
    sim::TrySettle(kSettleWorkLimit);  // a module that did not come to rest may leave work behind
  }
}

// ---- set-up

void SimMachine::SetWindowsVersion(const WindowsVersion& version) { sim::SetVersion(version); }

void SimMachine::AddCardDevice(const CardDeviceSetup& device) {
  // A negative result means refusal. Going on without the device would shift the numbers of those
  // set up after it, because devices count in the order of their set-up.
  if (sim::AddCardDevice(device) < 0) throw std::runtime_error("the card refused device \"" + device.name + "\"");
}

void SimMachine::SetDeviceServiceAbsent() { sim::SetDeviceServiceAbsent(); }

void SimMachine::AddInterface(const Guid& interfaceClass, const std::string& devicePath) {
  sim::AddDeviceInterface(interfaceClass, devicePath);
}

void SimMachine::AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) {
  sim::AddDirectSoundDevice(description, module, createFails);
}

void SimMachine::AddEndpoint(const EndpointSetup& endpoint) { sim::AddEndpoint(endpoint); }

void SimMachine::FailEndpointService(const Failure& failure) {
  // The scope keeps calls of the same operation on a card device or the shell out of this count.
  // CallsMade() counts by the same scopes, so the call it counted third is the one that nth 3
  // fails.
  sim::InjectFailure(failure.operation, static_cast<int>(failure.nth), sim::kEndpointServiceScope);
}

void SimMachine::FailShell(const Failure& failure) {
  sim::InjectFailure(failure.operation, static_cast<int>(failure.nth), sim::kShellScope);
}
void SimMachine::SetToolResult(uint32_t result) { sim::SetToolResult(static_cast<int>(result)); }

void SimMachine::FailDeviceOperation(int device, const Failure& failure) {
  CheckDevice(device);
  // The scope belongs to one device: failing the second call on device 0 leaves the calls on
  // device 1 alone.
  sim::InjectFailure(failure.operation, static_cast<int>(failure.nth), sim::CardScope(device));
}

void SimMachine::HangDeviceOperation(int device, const Failure& call, uint32_t milliseconds) {
  CheckDevice(device);
  sim::InjectHang(call.operation, static_cast<int>(call.nth), milliseconds, sim::CardScope(device));
}

// ---- registry

void SimMachine::RegistryCreateKey(Hive hive, const std::string& key) { sim::RegistryCreateKey(hive, key); }

void SimMachine::RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) {
  sim::RegistrySetValue(hive, key, value, data);
}

void SimMachine::RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) {
  sim::RegistryDelete(hive, key, &value);  // deleting what is not there changes nothing
}

// The null value name makes this delete the key; RegistryDeleteValue() hands a name to the same
// function to delete one value.
void SimMachine::RegistryDeleteKey(Hive hive, const std::string& key) { sim::RegistryDelete(hive, key, nullptr); }

// ---- the module

void SimMachine::Start() {
  // Counts run from here and include what InitDLL itself does.
  sim::ResetCounters();
  sim::host::Start();
}

void SimMachine::Stop() {
  // The host must have the module loaded to call its export.
  sim::host::Load();
  const std::vector<std::string> before = sim::OpenResources();
  const size_t earlier = sim::GaveUpWaits().size();
  sim::host::Stop();
  ++stops_;
  const std::vector<sim::GaveUpWait> waits = sim::GaveUpWaits();
  for (size_t i = earlier; i < waits.size(); ++i) {
    const sim::GaveUpWait& wait = waits[i];
    sim::RecordEffect(Effect::MachineNote(GaveUpNote(wait.event ? "one of its events" : "one of its threads",
                                                     wait.milliseconds, stops_)),
                      Actor::Windows);
    if (wait.event && !leftToPull_) leftToPull_ = KeptByThePull(before, wait.object);
  }
}

// What a pull reads, of what was open when the stop began: the module's reference on itself, the
// enumerator, the client's registration and every card control the device table held (a control
// the pull had reached for itself is the same control again). Then the event the stop gave up on.
std::vector<std::string> SimMachine::KeptByThePull(const std::vector<std::string>& before, const std::string& event) {
  static const std::string kControl = " control";
  std::vector<std::string> kept;
  for (const std::string& open : before) {
    const bool control = open.rfind("ref device ", 0) == 0 && open.size() > kControl.size() &&
                         open.compare(open.size() - kControl.size(), kControl.size(), kControl) == 0;
    const bool read = control || open == "module reference on the module" || open == "ref IMMDeviceEnumerator" ||
                      open == "registration endpoint notification client";
    if (read && std::find(kept.begin(), kept.end(), open) == kept.end()) kept.push_back(open);
  }
  kept.push_back(event);
  return kept;
}

// The host's FreeLibrary: a module whose synchronizer runs holds itself loaded, since nothing can be
// torn down under Windows' loader lock, so its exit does not run and the synchronizer goes on.
void SimMachine::Unload() {
  if (!sim::host::Release())
    sim::RecordEffect(Effect::MachineNote("the module holds a reference on itself: the host's unload leaves it loaded, "
                                          "its synchronizer running"),
                      Actor::Windows);
}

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
  sim::CardSetMode(device, mode);
}

void SimMachine::CardSelectLayout(int device, const Guid& layout) {
  CheckDevice(device);
  // An unknown layout throws, so a scenario cannot go on as if the card had changed.
  if (!sim::CardSelectLayout(device, layout)) throw std::runtime_error("the card has no item with that layout");
}

void SimMachine::CardNotify(int device, uint32_t code, int32_t parameter) {
  CheckDevice(device);
  sim::CardNotify(device, code, parameter);
}

void SimMachine::EndpointChange(int endpoint, std::optional<uint16_t> channels, std::optional<uint32_t> speakers) {
  sim::ChangeEndpoint(endpoint, channels, speakers);
}

void SimMachine::EndpointNotify(int endpoint, EndpointNotification kind, uint32_t pid) {
  // The key starts as the real physical-speakers key. PhysicalSpeakersPid keeps its property set
  // and swaps the pid, so pid 7 gives the same set with property 7; `pid` is ignored for the other
  // kinds.
  PROPERTYKEY key = PKEY_AudioEndpoint_PhysicalSpeakers;
  if (kind == EndpointNotification::PhysicalSpeakersPid) key.pid = pid;
  if (kind == EndpointNotification::Other) key = PKEY_AudioEngine_DeviceFormat;  // a key of another property set
  sim::NotifyEndpointProperty(endpoint, key);
}

// The machine's clock moves to each timer that falls due in turn, and the machine comes to rest
// after each, as after any command.
void SimMachine::PassTime(uint32_t milliseconds) {
  const DWORD end = sim::MachineTime() + milliseconds;
  while (!unsettled_ && sim::PassTimeStep(end)) unsettled_ = !sim::TrySettle(kSettleWorkLimit);
}

bool SimMachine::Settle() { return !unsettled_ && sim::TrySettle(kSettleWorkLimit); }

// ---- read-backs

std::optional<Guid> SimMachine::CardLayout(int device) {
  CheckDevice(device);
  return sim::CardLayout(device);
}

int SimMachine::CardSelections(int device) { return sim::CardSelections(device); }
int SimMachine::CardPauses(int device) { return sim::CardPauses(device); }
int SimMachine::CardPausedCookies(int device) { return sim::CardPausedCookies(device); }
int SimMachine::CardFeatureWrites(int device) { return sim::CardFeatureWrites(device); }

bool SimMachine::RegistryKeyExists(Hive hive, const std::string& key) { return sim::RegistryKeyExists(hive, key); }

std::optional<RegData> SimMachine::RegistryValue(Hive hive, const std::string& key, const std::string& value) {
  RegData stored;
  // An absent value comes back as nullopt, which keeps it apart from a stored value that has no
  // bytes.
  if (!sim::RegistryGetValue(hive, key, value, &stored)) return std::nullopt;
  return stored;
}

int SimMachine::RegistryWrites(Hive hive, const std::string& key, const std::string& value) {
  return sim::RegistryModuleWrites(hive, key, value);
}

int SimMachine::Posts() { return sim::PostedMessageCount(WM_SPKCFG_CHANGED); }

EndpointState SimMachine::Endpoint(int endpoint) { return sim::GetEndpointState(endpoint); }

std::vector<ToolLaunch> SimMachine::ToolLaunches() { return sim::ToolLaunches(); }
void SimMachine::ForgetToolLaunches() { sim::ForgetToolLaunches(); }
std::string SimMachine::SystemDirectory() { return sim::SystemDirectory(); }

WindowState SimMachine::Window() {
  // The synchronizer's window when there is one; any other window the module left is shown too.
  const std::vector<HWND> windows = sim::Windows();
  if (windows.empty()) return {};
  HWND chosen = windows.front();
  // The first window stays chosen when there is no synchronizer, or when its handle matches none
  // in the list, as the null handle of a synchronizer without a window does.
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

std::optional<std::vector<std::string>> SimMachine::LeftToPull() { return leftToPull_; }

std::vector<std::string> SimMachine::Leaks() {
  // The module's references on itself, references, keys, kernel handles (a thread's handle among
  // them, not the running thread itself, which `expect threads` counts) and registrations the audit
  // still holds open, then misuse the services caught: a reference released once too often hides a
  // leak elsewhere.
  static const char* const kCategories[] = {"module", "ref", "key", "handle", "thread", "cotaskmem", "advise", "registration"};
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

int SimMachine::CallsMade(machine::NamedBy line, int device, machine::Operation operation) {
  switch (line) {
    // `device` matters in this case alone; the endpoint service and the shell each have one scope
    // for the whole machine.
    case machine::NamedBy::Device: return sim::CallCount(operation, sim::CardScope(device));
    case machine::NamedBy::EndpointService: return sim::CallCount(operation, sim::kEndpointServiceScope);
    case machine::NamedBy::Shell: return sim::CallCount(operation, sim::kShellScope);
    case machine::NamedBy::None: break;
  }
  return 0;
}

std::vector<RegEntry> SimMachine::RegistryValuesBelow(Hive hive, const std::string& key) {
  std::vector<RegEntry> entries;
  for (sim::RegistryEntry& entry : sim::RegistryValuesBelow(hive, key)) {
    // The names shift between the two types: the simulation's `name` becomes the entry's `value`,
    // and its `value` becomes the entry's `data`.
    entries.push_back({std::move(entry.key), std::move(entry.name), std::move(entry.value)});
  }
  return entries;
}

bool SimMachine::SetDelivery(const Delivery& delivery) {
  switch (delivery.rule) {
    case Delivery::Rule::After: sim::SetDelivery(sim::Delivery::After); break;
    case Delivery::Rule::Inside: sim::SetDelivery(sim::Delivery::Inside); break;
    case Delivery::Rule::AtPoint: sim::SetDelivery(sim::Delivery::AtPoint, delivery.point); break;
  }
  return true;
}

int SimMachine::DeliveryPoints() { return sim::DeliveryPoints(); }

std::vector<Effect> SimMachine::TakeTrace() {
  std::vector<Effect> effects = sim::EffectsFrom(traced_);
  traced_ += effects.size();
  return effects;
}

}  // namespace scenario
