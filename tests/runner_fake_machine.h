// A Machine for the runner's own tests: it records every call in order and answers read-backs from
// what the test put in. It models no module; the scenario suite runs on the simulated platform.
#pragma once
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/tavrin-sim/machine.h"
#include "machine/words.h"

namespace scenario {

// Keeps a log of what the runner asked for beside a set of public fields that hold the answers.
// Actions such as Start or CardJack only add a line to `calls`; registry writes and the adding of
// devices and endpoints also store their data. Read-backs answer from the fields, so a test fills
// in what an action would have caused on a real machine. Registry data is found by lower-case
// names that KeyName and ValueName build, so tests that fill the maps directly need the same form.
class FakeMachine : public Machine {
 public:
  std::vector<std::string> calls;  // one line per call, in order
  std::vector<CardDeviceSetup> devices;
  std::vector<EndpointSetup> endpoints;
  std::map<int, Guid> cardLayouts;
  std::map<std::pair<int, std::string>, int> cardCounts;  // (device, "selections"|"pauses"|"feature-writes"|"paused")
  std::map<std::string, RegData> values;                  // HIVE\key\value, lower case
  std::map<std::string, bool> keys;                       // HIVE\key, lower case
  // Keyed by ValueName and filled by the test; RegistrySetValue does not add to it.
  std::map<std::string, int> writes;
  int posts = 0;
  std::vector<ToolLaunch> launches;
  std::string systemDirectory = "C:\\WINDOWS\\system32";
  WindowState window;
  int comDepth = 0;
  int threads = 0;
  std::vector<std::string> registrations;
  std::vector<std::string> leaks;
  // No list at all and an empty list are different answers, and LeftToPull passes on either as it
  // stands.
  std::optional<std::vector<std::string>> leftToPull;
  std::vector<Effect> pendingTrace;
  std::map<int, EndpointState> endpointStates;
  int settles = 0;
  int unsettledSettle = 0;  // the Settle call (counted from 1) after which the machine is not at rest
  std::string throwOn;  // a call name that throws, as a machine that cannot do something would

  static std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so each character goes through
    // unsigned char first.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }
  // Registry names ignore case, so the whole name is lowered, hive included: LocalMachine with
  // `Software\X` gives `hklm\software\x`. Both hive prefixes are five characters long, and
  // RegistryValuesBelow relies on that when it cuts them off.
  static std::string KeyName(Hive hive, const std::string& key) {
    return Lower(std::string(hive == Hive::LocalMachine ? "HKLM\\" : "HKCU\\") + key);
  }
  // Two backslashes divide key from value, where the parts of a key have one, so the name can be
  // split again later: `Software\A` and `B` in LocalMachine give `hklm\software\a\\b`.
  static std::string ValueName(Hive hive, const std::string& key, const std::string& value) {
    return KeyName(hive, key) + "\\\\" + Lower(value);
  }
  // Stores a value without a line in `calls`, so a test can use it for set-up. The key is marked
  // as existing too, but its parent keys are not.
  void SetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) {
    keys[KeyName(hive, key)] = true;
    values[ValueName(hive, key, value)] = data;
  }

  // The line is recorded before the throw, so a failed call still shows in the log. throwOn is
  // compared with the start of the line: `CardJack` throws for every device, `CardJack 1 in` only
  // for that one change.
  void Call(const std::string& line) {
    calls.push_back(line);
    if (!throwOn.empty() && line.rfind(throwOn, 0) == 0) throw std::runtime_error("cannot " + throwOn);
  }

  // A query numbered 0 on platform 2, version 5.1, service pack 3 is logged as `SetWindowsVersion
  // 0 2.5.1 sp3`.
  void SetWindowsVersion(const WindowsVersion& v) override {
    Call("SetWindowsVersion " + std::to_string(static_cast<int>(v.query)) + " " + std::to_string(v.platformId) + "." +
         std::to_string(v.major) + "." + std::to_string(v.minor) + " sp" + std::to_string(v.servicePack));
  }
  // The device is stored before Call, so it stays in `devices` even when throwOn makes the call
  // throw. The other overrides that store something keep the same order.
  void AddCardDevice(const CardDeviceSetup& device) override {
    devices.push_back(device);
    Call("AddCardDevice " + device.name);
  }
  void SetDeviceServiceAbsent() override { Call("SetDeviceServiceAbsent"); }
  void AddInterface(const Guid& cls, const std::string& path) override {
    Call("AddInterface " + machine::GuidText(cls) + " " + path);
  }
  void AddDirectSoundDevice(const std::string& d, const std::string& m, bool fails) override {
    Call("AddDirectSoundDevice " + d + "|" + m + (fails ? " create-fails" : ""));
  }
  void AddEndpoint(const EndpointSetup& endpoint) override {
    endpoints.push_back(endpoint);
    Call("AddEndpoint " + endpoint.id);
  }
  // The common end of the failure lines: an operation named GetCount with nth 2 gives `GetCount
  // 2`.
  static std::string Named(const Failure& f) { return std::string(machine::OperationName(f.operation)) + " " + std::to_string(f.nth); }
  void FailEndpointService(const Failure& f) override { Call("FailEndpointService " + Named(f)); }
  void FailShell(const Failure& f) override { Call("FailShell " + Named(f)); }
  void SetToolResult(uint32_t result) override { Call("SetToolResult " + std::to_string(result)); }
  void FailDeviceOperation(int device, const Failure& f) override {
    Call("FailDeviceOperation " + std::to_string(device) + " " + Named(f));
  }
  void RegistryCreateKey(Hive hive, const std::string& key) override {
    keys[KeyName(hive, key)] = true;
    Call("RegistryCreateKey " + KeyName(hive, key));
  }
  void RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) override {
    SetValue(hive, key, value, data);
    Call("RegistrySetValue " + ValueName(hive, key, value) + " type " + std::to_string(data.type));
  }
  // Erasing a value that is not there does nothing, and the call is logged either way.
  void RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) override {
    values.erase(ValueName(hive, key, value));
    Call("RegistryDeleteValue " + ValueName(hive, key, value));
  }
  // Takes out this one entry of `keys`; `values` is left as it is.
  void RegistryDeleteKey(Hive hive, const std::string& key) override {
    keys.erase(KeyName(hive, key));
    Call("RegistryDeleteKey " + KeyName(hive, key));
  }
  void Start() override { Call("Start"); }
  void Stop() override { Call("Stop"); }
  void Unload() override { Call("Unload"); }
  void CardJack(int device, bool in) override { Call("CardJack " + std::to_string(device) + (in ? " in" : " out")); }
  void CardDetection(int device, uint32_t v) override { Call("CardDetection " + std::to_string(device) + " " + std::to_string(v)); }
  void CardMode(int device, const Guid& mode) override {
    Call("CardMode " + std::to_string(device) + " " + machine::ModeWord(mode));
  }
  void CardSelectLayout(int device, const Guid& layout) override {
    Call("CardSelectLayout " + std::to_string(device) + " " + machine::LayoutWord(layout));
  }
  void CardNotify(int device, uint32_t code, int32_t parameter) override {
    Call("CardNotify " + std::to_string(device) + " " + std::to_string(code) + " " + std::to_string(parameter));
  }
  // A part that is not given is logged as a dash: speakers 3 alone on endpoint 0 gives
  // `EndpointChange 0 - 3`.
  void EndpointChange(int endpoint, std::optional<uint16_t> channels, std::optional<uint32_t> speakers) override {
    Call("EndpointChange " + std::to_string(endpoint) + " " + (channels ? std::to_string(*channels) : "-") + " " +
         (speakers ? std::to_string(*speakers) : "-"));
  }
  void PassTime(uint32_t milliseconds) override { Call("PassTime " + std::to_string(milliseconds)); }
  void EndpointNotify(int endpoint, EndpointNotification kind, uint32_t pid) override {
    Call("EndpointNotify " + std::to_string(endpoint) + " " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(pid));
  }
  bool Settle() override {
    // Added directly and not through Call, so throwOn has no effect on Settle; the registry reads
    // below do the same.
    calls.push_back("Settle");
    // Counts up before comparing, so the default 0 never matches. With unsettledSettle at 2, three
    // calls give true, false, true.
    return ++settles != unsettledSettle;
  }

  std::optional<Guid> CardLayout(int device) override {
    auto found = cardLayouts.find(device);
    if (found == cardLayouts.end()) return std::nullopt;
    return found->second;
  }
  // An entry the test did not put in counts as 0, and so does a word in `what` that no entry uses.
  int Count(int device, const char* what) {
    auto found = cardCounts.find({device, what});
    return found == cardCounts.end() ? 0 : found->second;
  }
  int CardSelections(int device) override { return Count(device, "selections"); }
  int CardPauses(int device) override { return Count(device, "pauses"); }
  int CardPausedCookies(int device) override { return Count(device, "paused"); }
  int CardFeatureWrites(int device) override { return Count(device, "feature-writes"); }
  // Reads are logged among the actions, so a test can check when the runner looked as well as what
  // it did.
  bool RegistryKeyExists(Hive hive, const std::string& key) override {
    calls.push_back("read key " + KeyName(hive, key));
    return keys.count(KeyName(hive, key)) > 0;
  }
  std::optional<RegData> RegistryValue(Hive hive, const std::string& key, const std::string& value) override {
    calls.push_back("read value " + ValueName(hive, key, value));
    auto found = values.find(ValueName(hive, key, value));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  int RegistryWrites(Hive hive, const std::string& key, const std::string& value) override {
    auto found = writes.find(ValueName(hive, key, value));
    return found == writes.end() ? 0 : found->second;
  }
  int Posts() override { return posts; }
  // Unlike the counts, this has no default: `at` throws std::out_of_range for an endpoint the test
  // gave no state.
  EndpointState Endpoint(int endpoint) override { return endpointStates.at(endpoint); }
  std::vector<ToolLaunch> ToolLaunches() override { return launches; }
  void ForgetToolLaunches() override { launches.clear(); }
  std::string SystemDirectory() override { return systemDirectory; }
  WindowState Window() override { return window; }
  int ComInitDepth() override { return comDepth; }
  int ModuleThreads() override { return threads; }
  std::vector<std::string> Registrations() override { return registrations; }
  std::vector<std::string> Leaks() override { return leaks; }
  std::optional<std::vector<std::string>> LeftToPull() override { return leftToPull; }
  std::map<std::string, int> callsMade;  // "device 0 GetItem", "endpoint-service GetCount", "shell GetSystemDirectoryA"
  // Rebuilds the text the test used as key in callsMade. The device number matters only for
  // NamedBy::Device: device 0 and GetItem give `device 0 GetItem`, while a line of another kind
  // than these three looks up the bare operation name. The count is the test's own and is not
  // taken from `calls`.
  int CallsMade(machine::NamedBy line, int device, machine::Operation operation) override {
    std::string site = machine::OperationName(operation);
    if (line == machine::NamedBy::Device) site = "device " + std::to_string(device) + " " + site;
    if (line == machine::NamedBy::EndpointService) site = "endpoint-service " + site;
    if (line == machine::NamedBy::Shell) site = "shell " + site;
    auto found = callsMade.find(site);
    return found == callsMade.end() ? 0 : found->second;
  }
  std::vector<RegEntry> RegistryValuesBelow(Hive hive, const std::string& key) override {
    std::vector<RegEntry> entries;
    const std::string prefix = KeyName(hive, key);
    for (const auto& [name, data] : values) {
      // The last double backslash is the one ValueName put in. In `hklm\software\a\\b` it is at
      // 15, so the key is the first 15 characters and the value name `b` starts at 17.
      const size_t split = name.rfind("\\\\");
      const std::string keyName = name.substr(0, split);
      if (keyName.compare(0, prefix.size(), prefix) != 0) continue;
      // The entry gets `software\a` and `b`, both in lower case whatever the test wrote; entries
      // come in the map's sorted order.
      entries.push_back({keyName.substr(5), name.substr(split + 2), data});  // without "hklm\\"
    }
    return entries;
  }
  // Hands over the effects and empties the list in one step, so none is given out twice.
  std::vector<Effect> TakeTrace() override { return std::exchange(pendingTrace, {}); }
};

}  // namespace scenario
