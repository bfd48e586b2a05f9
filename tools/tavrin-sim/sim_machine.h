// The runner's Machine on the simulated platform: the module linked in, the card, Windows and the
// endpoint service simulated in this process. One SimMachine is one fresh machine; the calling
// thread is its host thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrin-sim/machine.h"

namespace scenario {

// Forwards scenario commands to the process-wide simulation in `sim::` and turns its answers into
// the runner's types. The simulated state lives there, not in the object, so constructing a second
// instance resets the machine under the first. Set-up comes first, because calls that check a
// device index throw until that device has been added. Stop, PassTime and TakeTrace keep state of
// their own between calls.
class SimMachine : public Machine {
 public:
  SimMachine();   // resets the simulated machine
  ~SimMachine() override;  // releases and unloads a module still loaded, so the next machine starts clean
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  void SetWindowsVersion(const WindowsVersion& version) override;
  void AddCardDevice(const CardDeviceSetup& device) override;
  void SetDeviceServiceAbsent() override;
  void AddInterface(const Guid& interfaceClass, const std::string& devicePath) override;
  void AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) override;
  void AddEndpoint(const EndpointSetup& endpoint) override;
  void FailEndpointService(const Failure& failure) override;
  void FailShell(const Failure& failure) override;
  void SetToolResult(uint32_t result) override;
  // Throws unless the index is within the devices added so far: with two devices, 0 and 1 pass and
  // 2 throws.
  void FailDeviceOperation(int device, const Failure& failure) override;
  void HangDeviceOperation(int device, const Failure& call, uint32_t milliseconds) override;

  void RegistryCreateKey(Hive hive, const std::string& key) override;
  void RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) override;
  // Passes the name's address even when the name is empty; a null pointer is what selects deletion
  // of the key.
  void RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) override;
  void RegistryDeleteKey(Hive hive, const std::string& key) override;

  void Start() override;
  void Stop() override;
  void Unload() override;

  void CardJack(int device, bool pluggedIn) override;
  void CardDetection(int device, uint32_t value) override;
  void CardMode(int device, const Guid& mode) override;
  void CardSelectLayout(int device, const Guid& layout) override;
  void CardNotify(int device, uint32_t code, int32_t parameter) override;
  void EndpointChange(int endpoint, std::optional<uint16_t> channels, std::optional<uint32_t> speakers) override;
  // `pid` counts only for PhysicalSpeakersPid; Other replaces the whole property key.
  void EndpointNotify(int endpoint, EndpointNotification kind, uint32_t pid) override;
  // Stops early once a timer's work fails to come to rest, leaving the remaining time unplayed.
  void PassTime(uint32_t milliseconds) override;

  // After such a failure in PassTime this stays false without trying again.
  bool Settle() override;

  std::optional<Guid> CardLayout(int device) override;
  int CardSelections(int device) override;
  int CardPauses(int device) override;
  int CardPausedCookies(int device) override;
  int CardFeatureWrites(int device) override;
  bool RegistryKeyExists(Hive hive, const std::string& key) override;
  std::optional<RegData> RegistryValue(Hive hive, const std::string& key, const std::string& value) override;
  int RegistryWrites(Hive hive, const std::string& key, const std::string& value) override;
  int Posts() override;
  EndpointState Endpoint(int endpoint) override;
  std::vector<ToolLaunch> ToolLaunches() override;
  void ForgetToolLaunches() override;
  std::string SystemDirectory() override;
  WindowState Window() override;
  int ComInitDepth() override;
  int ModuleThreads() override;
  std::vector<std::string> Registrations() override;
  std::vector<std::string> Leaks() override;
  std::optional<std::vector<std::string>> LeftToPull() override;
  // `device` matters only when `line` is Device; None gives 0.
  int CallsMade(machine::NamedBy line, int device, machine::Operation operation) override;
  std::vector<RegEntry> RegistryValuesBelow(Hive hive, const std::string& key) override;

  bool SetDelivery(const Delivery& delivery) override;
  int DeliveryPoints() override;

  // With 5 effects handed out and 8 recorded, returns the last 3 and moves `traced_` to 8.
  std::vector<Effect> TakeTrace() override;

 private:
  // Keeps the order of `before`, drops repeats, and puts `event` last.
  static std::vector<std::string> KeptByThePull(const std::vector<std::string>& before, const std::string& event);

  int stops_ = 0;
  // Set by the first stop that gave up on an event and not overwritten by later stops; empty until
  // then.
  std::optional<std::vector<std::string>> leftToPull_;
  size_t traced_ = 0;  // effects already handed out by TakeTrace
  bool unsettled_ = false;  // a timer's work within a wait did not come to rest
};

}  // namespace scenario
