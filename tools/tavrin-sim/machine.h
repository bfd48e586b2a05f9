// The machine a scenario runs on, as the runner sees it: the set-up, the changes and the read-backs
// that scenario files name. The runner's parser and checks know only this interface; one
// implementation drives the simulated platform, another may drive the real module on Windows.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/model.h"

namespace scenario {

// The records a machine is set up with and reports in: the machine model's, shared with every
// machine.
using machine::Actor;
using machine::CardDeviceSetup;
using machine::CardFeature;
using machine::Effect;
using machine::EffectKind;
using machine::EndpointProperty;
using machine::EndpointSetup;
using machine::EndpointState;
using machine::EndpointTopology;
using machine::Failure;
using machine::Guid;
using machine::Hive;
using machine::kRegBinary;
using machine::kRegDword;
using machine::kRegSz;
using machine::RegData;
using machine::ToolLaunch;
using machine::WindowsVersion;

enum class EndpointNotification { PhysicalSpeakers, PhysicalSpeakersPid, Other };

// One registry value with the path of its key.
struct RegEntry {
  std::string key;
  std::string value;
  RegData data;
};

struct WindowState {
  bool exists = false;
  bool visible = false;
  int controls = 0;
};

// Where the card's events that reach the host thread while one of its device service calls waits
// for its answer are handled (the runner's --deliver): after the call (After), inside it as COM's
// modal loop does (Inside), or only the point-th such event inside its call and every other after
// (AtPoint, the points counted from 1 as Machine::DeliveryPoints counts them).
struct Delivery {
  enum class Rule { After, Inside, AtPoint };
  Rule rule = Rule::After;
  int point = 0;
};

// What the host process holds now: its open handles and its private bytes.
struct ProcessUse {
  uint32_t handles = 0;
  uint64_t privateBytes = 0;
};

// The trace's note of a bounded wait the module gave up (a wait for one object with a finite time-out
// that ended WAIT_TIMEOUT), the same on every machine: `what` names the object ("one of its
// events"), `stop` the file's stop it came in, from 1.
inline std::string GaveUpNote(const std::string& what, uint32_t milliseconds, int stop) {
  return "the module gave up its " + std::to_string(milliseconds) + " ms wait for " + what + " during stop " +
         std::to_string(stop) + " and went on without it";
}

// The work a machine may do for one command before it counts as not coming to rest.
constexpr int kSettleWorkLimit = 10000;

class Machine {
 public:
  virtual ~Machine() = default;

  // ---- set-up
  virtual void SetWindowsVersion(const WindowsVersion& version) = 0;
  virtual void AddCardDevice(const CardDeviceSetup& device) = 0;
  virtual void SetDeviceServiceAbsent() = 0;
  virtual void AddInterface(const Guid& interfaceClass, const std::string& devicePath) = 0;
  virtual void AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) = 0;
  virtual void AddEndpoint(const EndpointSetup& endpoint) = 0;
  virtual void FailEndpointService(const Failure& failure) = 0;
  virtual void FailShell(const Failure& failure) = 0;
  // Result that a start of the speaker-setup tool gives (above 32: started).
  virtual void SetToolResult(uint32_t result) = 0;
  virtual void FailDeviceOperation(int device, const Failure& failure) = 0;
  // The service answers the call (every call of the operation, or its nth) only once `milliseconds`
  // have passed; meanwhile the caller waits, as for a server busy elsewhere. A machine that cannot
  // keep a call waiting throws std::runtime_error.
  virtual void HangDeviceOperation(int device, const Failure& call, uint32_t milliseconds) {
    (void)device;
    (void)call;
    (void)milliseconds;
    throw std::runtime_error("this machine cannot keep a device service call waiting");
  }

  // ---- the registry, from Windows' side (at any time)
  virtual void RegistryCreateKey(Hive hive, const std::string& key) = 0;
  virtual void RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) = 0;
  virtual void RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) = 0;
  virtual void RegistryDeleteKey(Hive hive, const std::string& key) = 0;

  // ---- the module. Counts of the read-backs run from the latest Start (from the beginning of the
  // file before any).
  virtual void Start() = 0;   // load if not loaded, then InitDLL on the host thread
  virtual void Stop() = 0;    // ReleaseDLL (loads the module first if it is not loaded)
  virtual void Unload() = 0;  // unload if loaded

  // ---- changes on the card and in Windows
  virtual void CardJack(int device, bool pluggedIn) = 0;
  virtual void CardDetection(int device, uint32_t value) = 0;
  virtual void CardMode(int device, const Guid& mode) = 0;
  virtual void CardSelectLayout(int device, const Guid& layout) = 0;
  virtual void CardNotify(int device, uint32_t code, int32_t parameter) = 0;
  virtual void EndpointChange(int endpoint, std::optional<uint16_t> channels, std::optional<uint32_t> speakers) = 0;
  virtual void EndpointNotify(int endpoint, EndpointNotification kind, uint32_t pid) = 0;
  // `wait`: that many milliseconds pass, in which the module's timers that fall due act, each
  // handled to rest before the next (a machine that did not come to rest says so at Settle).
  virtual void PassTime(uint32_t milliseconds) = 0;

  // Lets the machine become quiet: host messages dispatched, other threads waiting, nothing in
  // flight. Called after every command. False when it did not come to rest within the work one
  // command may cause (kSettleWorkLimit host messages, tool starts and endpoint notifications).
  virtual bool Settle() = 0;

  // ---- read-backs
  virtual std::optional<Guid> CardLayout(int device) = 0;  // none: no current item can be read
  virtual int CardSelections(int device) = 0;
  virtual int CardPauses(int device) = 0;
  virtual int CardPausedCookies(int device) = 0;
  virtual int CardFeatureWrites(int device) = 0;
  virtual bool RegistryKeyExists(Hive hive, const std::string& key) = 0;
  virtual std::optional<RegData> RegistryValue(Hive hive, const std::string& key, const std::string& value) = 0;
  virtual int RegistryWrites(Hive hive, const std::string& key, const std::string& value) = 0;
  virtual int Posts() = 0;
  virtual EndpointState Endpoint(int endpoint) = 0;
  virtual std::vector<ToolLaunch> ToolLaunches() = 0;
  // Lets go of the launches seen so far: ToolLaunches then lists only later ones. For a long run
  // that judges no launch, whose list would otherwise be what grows in the host process.
  virtual void ForgetToolLaunches() = 0;
  // Windows' system directory, which holds the speaker-setup tool (without a closing backslash).
  virtual std::string SystemDirectory() = 0;
  virtual WindowState Window() = 0;
  virtual int ComInitDepth() = 0;
  virtual int ModuleThreads() = 0;
  virtual std::vector<std::string> Registrations() = 0;  // what of the module is still registered
  virtual std::vector<std::string> Leaks() = 0;          // everything still open, and misuse found
  // What a stop that gave up the module's bounded wait for one of its events (teardown's wait for a
  // running pull) leaves to that pull for the rest of the process, as Leaks() and Registrations()
  // name it: the module's reference on itself, the endpoint enumerator, that event, the
  // notification client's registration and the card's controls of the devices its table held, each
  // as far as this machine can tell it apart. None when no stop was seen giving up such a wait.
  virtual std::optional<std::vector<std::string>> LeftToPull() { return std::nullopt; }
  // Calls of an operation that a `fails` line may name (of device `device`'s service for a device
  // line), counted from the beginning of the file, whatever their result.
  virtual int CallsMade(machine::NamedBy line, int device, machine::Operation operation) = 0;
  // Every value of the key and of the keys below it (the whole hive for an empty key).
  virtual std::vector<RegEntry> RegistryValuesBelow(Hive hive, const std::string& key) = 0;
  // Chooses the delivery of events inside the host's calls, before the file's first line; false
  // when this machine cannot choose (its apartment delivers as Windows does).
  virtual bool SetDelivery(const Delivery& delivery) { return false; }
  // Events that reached the host thread while one of its device service calls was pending, so
  // far: the points an AtPoint delivery can name.
  virtual int DeliveryPoints() { return 0; }
  // What the host process holds now, on a machine whose module runs in a real process; none where
  // the process is the test's own (the simulated machine audits every resource instead).
  virtual std::optional<ProcessUse> HostUse() { return std::nullopt; }

  // ---- time, where the machine can tell it (the Windows machine): from BeginLineTime, before a
  // line is carried out, to the end of its settling, how long the module was at work and how long
  // the speaker-setup tools it started ran in their own processes.
  struct LineTime {
    double moduleMs = 0;
    double toolMs = 0;
    int tools = 0;
  };
  // Makes the set-up lines given so far real on the machine, as a start does before it loads the
  // module, so that a capture (tools/tavrin-sim/capture.h) finds them there. False: this machine
  // has nothing outside itself to make them on.
  virtual bool MakeSetUp() { return false; }

  virtual void BeginLineTime() {}
  virtual std::optional<LineTime> TakeLineTime() { return std::nullopt; }

  // The line of the file the runner carries out or judges next, for a machine that tells, should
  // the run stall, where it was (the Windows machine).
  virtual void NowAt(int line, const std::string& text) {}

  // ---- trace: what an observer saw the module (and Windows) do since the last call, in order.
  virtual std::vector<Effect> TakeTrace() = 0;
};

}  // namespace scenario
