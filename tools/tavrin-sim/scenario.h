// A scenario file as the runner understands it: one command per line, parsed in full before any of
// it runs, so a file that cannot be parsed changes nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "machine/line_words.h"
#include "tools/tavrin-sim/machine.h"

namespace scenario {

// A layout or mode as written, with the GUID it names. `word` is the text shown in messages.
using Named = machine::Named;

// ---- set-up
struct SetWindows {
  WindowsVersion version;
  bool named = false;  // by its word (`windows xp`), not by its numbers or a failing query
};
struct AddDevice { CardDeviceSetup device; };
struct DeviceServiceAbsent {};
struct AddInterface { Guid interfaceClass; std::string path; };
struct AddDsound { std::string description; std::string module; bool createFails = false; };
struct AddEndpoint { EndpointSetup endpoint; };
struct EndpointServiceFails { Failure failure; };
struct ShellFails { Failure failure; };
struct SetTool { uint32_t result = 0; };
struct DeviceFails { int device = 0; Failure failure; };
// The service keeps a call (the operation and which call of it, as a failure names them) waiting
// for its answer.
struct DeviceHangs { int device = 0; Failure call; uint32_t milliseconds = 0; };

// ---- registry (set-up and changes alike)
struct RegistryKey { Hive hive; std::string key; };
struct RegistrySet { Hive hive; std::string key; std::string value; RegData data; };
struct RegistryDelete { Hive hive; std::string key; std::optional<std::string> value; };

// ---- the module
struct Start {};
struct Stop {};
struct Unload {};

// ---- changes
struct CardJack { int device = 0; bool pluggedIn = false; };
struct CardDetection { int device = 0; uint32_t value = 0; };
struct CardMode { int device = 0; Named mode; };
struct CardLayout { int device = 0; Named layout; };
struct CardNotify { int device = 0; uint32_t code = 0; int32_t parameter = 0; };
struct EndpointChange { int endpoint = 0; std::optional<uint16_t> channels; std::optional<uint32_t> speakers; };
struct EndpointNotify { int endpoint = 0; EndpointNotification kind = EndpointNotification::Other; uint32_t pid = 0; };
struct Wait { uint32_t milliseconds = 0; };

// ---- checks
struct ExpectCardLayout { int device = 0; Named layout; };
struct ExpectCardCount {
  enum class What { Selections, Pauses, FeatureWrites };
  int device = 0;
  What what = What::Selections;
  uint32_t count = 0;
};
struct ExpectCardNotPaused { int device = 0; };
// `data` empty: the value must be absent. `shown` is the expected value as the file wrote it.
struct ExpectRegistryValue { Hive hive; std::string key; std::string value; std::optional<RegData> data; std::string shown; };
struct ExpectRegistryKey { Hive hive; std::string key; bool present = false; };
struct ExpectWrites { Hive hive; std::string key; std::string value; uint32_t count = 0; };
struct ExpectPosts { uint32_t count = 0; };
// `modeSubkey` empty: the mode has no subkey name, so nothing can be remembered for it.
// `layout` empty: no mode subkey expected.
struct ExpectMemory { int device = 0; Named mode; std::string modeSubkey; std::optional<Named> layout; };
// `value` empty: the endpoint has no format (channels) or no physical speakers (speakers).
struct ExpectEndpoint {
  enum class What { Channels, Speakers };
  int endpoint = 0;
  What what = What::Channels;
  std::optional<uint32_t> value;
};
struct ExpectToolLaunches { uint32_t count = 0; };
struct ExpectToolLaunch { uint32_t index = 0; std::string parameters; };  // index counts from 1
struct ExpectWindow { bool exists = false; };  // true: hidden, without controls
struct ExpectComInit { uint32_t depth = 0; };
struct ExpectThreads { uint32_t count = 0; };
struct ExpectRegistrationsNone {};
// none: nothing is left; leftToPull: exactly what a stop that gave up its wait for a running pull
// leaves to it (Machine::LeftToPull).
struct ExpectLeaks { bool leftToPull = false; };

// A comment on a line of its own; shown in the trace, not run.
struct Note { std::string text; };

using Operation = std::variant<
    SetWindows, AddDevice, DeviceServiceAbsent, AddInterface, AddDsound, AddEndpoint, EndpointServiceFails,
    ShellFails, SetTool, DeviceFails, DeviceHangs, RegistryKey, RegistrySet, RegistryDelete, Start, Stop, Unload, CardJack,
    CardDetection, CardMode, CardLayout, CardNotify, EndpointChange, EndpointNotify, Wait, ExpectCardLayout,
    ExpectCardCount, ExpectCardNotPaused, ExpectRegistryValue, ExpectRegistryKey, ExpectWrites, ExpectPosts,
    ExpectMemory, ExpectEndpoint, ExpectToolLaunches, ExpectToolLaunch, ExpectWindow, ExpectComInit, ExpectThreads,
    ExpectRegistrationsNone, ExpectLeaks, Note>;

struct Command {
  int line = 0;
  std::string text;  // the line as written, without its comment and outer blanks
  Operation operation;
  // A change of a burst that is made at once with the next one: the machine is not let come to
  // rest after it.
  bool withNext = false;
};

struct Scenario {
  std::vector<Command> commands;
  std::vector<std::string> deviceNames;  // in the order of their set-up lines
};

struct ParseError {
  int line = 0;
  std::string message;  // what was expected, and what was found
};

// Parses a whole file. On failure returns the first error; nothing of the file is run.
std::variant<Scenario, ParseError> ParseScenario(const std::string& text);
// Parses a whole scenario file: as ParseScenario, and a file that holds no command (empty, or only
// comments and let lines) is refused, since it would check nothing.
std::variant<Scenario, ParseError> ParseScenarioFile(const std::string& text);

// The key below HKEY_CURRENT_USER that holds every device's per-mode memory, and the key of one
// device's memory for one mode.
extern const char kMemoryRoot[];
std::string MemoryKey(const std::string& deviceName, const std::string& modeSubkey);

bool IsCheck(const Operation& operation);

}  // namespace scenario
