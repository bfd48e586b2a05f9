/*
 * Loads a scenario's text, runs its lines in order on a simulated machine and says where the
 * machine's state differs from what the lines expect. RunScenario visits each operation with one
 * of two visitors: Executor changes the machine, CheckJudge reads it and returns the actual value
 * only when a check fails. After a line the machine is left to settle, and the effects it recorded
 * are taken as that line's trace, so taking them late or twice would credit them to the wrong
 * line. The remaining functions turn registry data and effects into text, or list what the module
 * left behind once it has stopped.
 */
#include "tools/tavrin-sim/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "contract/speaker_setup.h"
#include "machine/words.h"
#include "synchronizer/spidlg.h"  // the message the module posts, by its name
#include "tools/tavrin-sim/why_nothing.h"

namespace scenario {
namespace {

// Read under each mode's memory subkey by the ExpectMemory check; the name is also spelled out in
// that check's failure texts.
const char kMemoryValue[] = "Speaker Mode";
using contract::kToolFile;
using contract::kToolShow;
using contract::kToolVerb;
// A stored format with fewer bytes than this has no complete channel count, so the endpoint check
// must compare the size before it uses the channels.
constexpr uint32_t kFormatChannelsEnd = contract::kChannelCountEnd;
using machine::HexBytes;
using machine::LayoutWord;

std::string HexNumber(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Only exactly 1 takes the singular, so 0 gives "0 bytes".
std::string Count(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

std::string JoinList(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

// The items without one of each of `taken`.
std::vector<std::string> Without(std::vector<std::string> items, const std::vector<std::string>& taken) {
  for (const std::string& item : taken) {
    // Each taken item removes one match at most, so duplicates count: {a, a, b} without {a} leaves
    // {a, b}. A taken item that is not found is ignored, which lets callers pass a list that
    // covers more than these items.
    const auto found = std::find(items.begin(), items.end(), item);
    if (found != items.end()) items.erase(found);
  }
  return items;
}

// A REG_SZ compares by its text: a terminating NUL may or may not be stored with it.
bool SameValue(const RegData& expected, const RegData& actual) {
  // The text rule needs a string on both sides; any other pair must agree in full, so a string
  // never equals a binary that holds the same bytes.
  if (expected.type != kRegSz || actual.type != kRegSz) return expected == actual;
  auto text = [](const std::vector<uint8_t>& bytes) {
    std::string s(bytes.begin(), bytes.end());
    // With no NUL, find gives npos and substr keeps the whole text. Bytes after the first NUL do
    // not count: "ab" and "ab" followed by a NUL are equal.
    return s.substr(0, s.find('\0'));
  };
  return text(expected.bytes) == text(actual.bytes);
}

// The form in which a remembered layout is compared: the GUID's bytes in their stored order, typed
// as binary.
RegData LayoutValue(const Guid& layout) { return {kRegBinary, std::vector<uint8_t>(layout.bytes.begin(), layout.bytes.end())}; }

std::string DescribeLaunch(const ToolLaunch& launch) {
  return "verb " + Quoted(launch.verb) + ", file " + Quoted(launch.file) + ", parameters " + Quoted(launch.parameters) +
         ", show " + std::to_string(launch.show);
}

// Carries out one non-check command on the machine.
struct Executor {
  Machine& machine;

  void operator()(const SetWindows& op) { machine.SetWindowsVersion(op.version); }
  void operator()(const AddDevice& op) { machine.AddCardDevice(op.device); }
  void operator()(const DeviceServiceAbsent&) { machine.SetDeviceServiceAbsent(); }
  void operator()(const AddInterface& op) { machine.AddInterface(op.interfaceClass, op.path); }
  void operator()(const AddDsound& op) { machine.AddDirectSoundDevice(op.description, op.module, op.createFails); }
  void operator()(const AddEndpoint& op) { machine.AddEndpoint(op.endpoint); }
  void operator()(const EndpointServiceFails& op) { machine.FailEndpointService(op.failure); }
  void operator()(const ShellFails& op) { machine.FailShell(op.failure); }
  void operator()(const SetTool& op) { machine.SetToolResult(op.result); }
  void operator()(const DeviceFails& op) { machine.FailDeviceOperation(op.device, op.failure); }
  void operator()(const DeviceHangs& op) { machine.HangDeviceOperation(op.device, op.call, op.milliseconds); }
  void operator()(const RegistryKey& op) { machine.RegistryCreateKey(op.hive, op.key); }
  void operator()(const RegistrySet& op) { machine.RegistrySetValue(op.hive, op.key, op.value, op.data); }
  void operator()(const RegistryDelete& op) {
    // A missing value name means the whole key. An empty name is still a name and takes this
    // branch, where it stands for the key's default value.
    if (op.value) {
      machine.RegistryDeleteValue(op.hive, op.key, *op.value);
    } else {
      machine.RegistryDeleteKey(op.hive, op.key);
    }
  }
  void operator()(const Start&) { machine.Start(); }
  void operator()(const Stop&) { machine.Stop(); }
  void operator()(const Unload&) { machine.Unload(); }
  void operator()(const CardJack& op) { machine.CardJack(op.device, op.pluggedIn); }
  void operator()(const CardDetection& op) { machine.CardDetection(op.device, op.value); }
  void operator()(const CardMode& op) { machine.CardMode(op.device, op.mode.guid); }
  void operator()(const CardLayout& op) { machine.CardSelectLayout(op.device, op.layout.guid); }
  void operator()(const CardNotify& op) { machine.CardNotify(op.device, op.code, op.parameter); }
  void operator()(const EndpointChange& op) { machine.EndpointChange(op.endpoint, op.channels, op.speakers); }
  void operator()(const EndpointNotify& op) { machine.EndpointNotify(op.endpoint, op.kind, op.pid); }
  void operator()(const Wait& op) { machine.PassTime(op.milliseconds); }
  void operator()(const Note&) {}
  // Overload resolution prefers the exact overloads above, so this takes only the types they do
  // not list. A new command type compiles without an overload of its own, but lands here and does
  // nothing.
  template <typename CheckType>
  void operator()(const CheckType&) {}  // checks are judged, not executed
};

// Judges one check: empty when it holds, else the actual value.
struct CheckJudge {
  // Needed beside the machine because a memory check names its device by index, and the registry
  // key is built from the device's name in the scenario.
  const Scenario& scenario;
  Machine& machine;
  using Verdict = std::optional<std::string>;

  // Widened to long long so that counts of different integer types compare without being cut
  // short. On a mismatch only the actual number is returned, since the line's own text already
  // shows the expected one.
  static Verdict Equal(long long expected, long long actual) {
    if (expected == actual) return std::nullopt;
    return std::to_string(actual);
  }

  Verdict operator()(const ExpectCardLayout& check) {
    auto actual = machine.CardLayout(check.device);
    // An unreadable layout fails the check whatever layout it names, and is worded apart from a
    // wrong one.
    if (!actual) return std::string("no current item can be read");
    if (*actual == check.layout.guid) return std::nullopt;
    return LayoutWord(*actual);
  }
  Verdict operator()(const ExpectCardCount& check) {
    switch (check.what) {
      case ExpectCardCount::What::Selections: return Equal(check.count, machine.CardSelections(check.device));
      case ExpectCardCount::What::Pauses: return Equal(check.count, machine.CardPauses(check.device));
      case ExpectCardCount::What::FeatureWrites: return Equal(check.count, machine.CardFeatureWrites(check.device));
    }
    // Reached only by a value outside the three cases; it is returned as a verdict, so such a
    // check fails and does not pass unnoticed.
    return std::string("unknown count");
  }
  Verdict operator()(const ExpectCardNotPaused& check) {
    int paused = machine.CardPausedCookies(check.device);
    if (paused == 0) return std::nullopt;
    return Count(paused, "cookie left paused", "cookies left paused");
  }
  Verdict operator()(const ExpectRegistryValue& check) {
    auto actual = machine.RegistryValue(check.hive, check.key, check.value);
    // A check without data expects the value to be absent, so finding one is the failure. A
    // missing key satisfies it as well as a missing value.
    if (!check.data) {
      if (!actual) return std::nullopt;
      return DescribeRegData(*actual);
    }
    // Both cases fail alike; the wording tells a key that was never created from a key that lacks
    // this value.
    if (!actual) return std::string(machine.RegistryKeyExists(check.hive, check.key) ? "absent" : "absent (no such key)");
    if (SameValue(*check.data, *actual)) return std::nullopt;
    return DescribeRegData(*actual);
  }
  Verdict operator()(const ExpectRegistryKey& check) {
    bool exists = machine.RegistryKeyExists(check.hive, check.key);
    if (exists == check.present) return std::nullopt;
    return std::string(exists ? "present" : "absent");
  }
  Verdict operator()(const ExpectWrites& check) { return Equal(check.count, machine.RegistryWrites(check.hive, check.key, check.value)); }
  Verdict operator()(const ExpectPosts& check) { return Equal(check.count, machine.Posts()); }
  Verdict operator()(const ExpectMemory& check) {
    if (check.modeSubkey.empty()) {
      // A mode outside the three has no subkey: nothing can be remembered for it.
      if (!check.layout) return std::nullopt;
      // A layout expected for a mode without a subkey can never be met, so it fails before a key
      // is built from an empty subkey name.
      return std::string("none (mode ") + check.mode.word + " has no memory subkey)";
    }
    const std::string key = MemoryKey(scenario.deviceNames[check.device], check.modeSubkey);
    const bool exists = machine.RegistryKeyExists(Hive::CurrentUser, key);
    if (!check.layout) {
      // Nothing remembered means that the subkey itself is absent. A subkey that exists without
      // the value still fails, two lines on.
      if (!exists) return std::nullopt;
      auto value = machine.RegistryValue(Hive::CurrentUser, key, kMemoryValue);
      if (!value) return std::string("a subkey without a Speaker Mode value");
      return DescribeRegData(*value);
    }
    if (!exists) return std::string("none");
    auto value = machine.RegistryValue(Hive::CurrentUser, key, kMemoryValue);
    if (!value) return std::string("a subkey without a Speaker Mode value");
    // Compared strictly, type and bytes, not through SameValue: the same 16 bytes stored under
    // another type do not count as the layout.
    if (*value == LayoutValue(check.layout->guid)) return std::nullopt;
    return DescribeRegData(*value);
  }
  Verdict operator()(const ExpectEndpoint& check) {
    const EndpointState now = machine.Endpoint(check.endpoint);
    if (check.what == ExpectEndpoint::What::Speakers) {
      // With no speaker value stored, the check holds only if it expected none; the explicit
      // Verdict gives both arms of the conditional one type.
      if (!now.hasSpeakers) return check.value ? Verdict("none") : std::nullopt;
      // When the check expected none but a value is there, this test is false and the value found
      // is reported.
      if (check.value && *check.value == now.speakers) return std::nullopt;
      return HexNumber(now.speakers);
    }
    if (!now.hasFormat) return check.value ? Verdict("none") : std::nullopt;
    // Comes before any use of the channel count, and fails even a check that expects no format,
    // because a format of some kind is stored.
    if (now.formatSize < kFormatChannelsEnd) {
      return "a format of " + Count(static_cast<int>(now.formatSize), "byte", "bytes") + ", too short to hold a channel count";
    }
    // Expecting 6 and finding 2 reports "2"; expecting no format and finding one reports "2
    // channels", which says what was there.
    return check.value ? Equal(*check.value, now.channels) : Verdict(std::to_string(now.channels) + " channels");
  }
  Verdict operator()(const ExpectToolLaunches& check) { return Equal(check.count, static_cast<long long>(machine.ToolLaunches().size())); }
  Verdict operator()(const ExpectToolLaunch& check) {
    const auto launches = machine.ToolLaunches();
    // The index counts from 1 and must not be 0: index 1 is launches[0], and index 3 after two
    // launches reports "only 2 launches".
    if (check.index > launches.size()) return "only " + Count(static_cast<int>(launches.size()), "launch", "launches");
    const ToolLaunch& launch = launches[check.index - 1];
    // The tool is the file of its name in the system directory, named by that full path: a bare
    // name would be searched for, and could start some other program of that name.
    const std::string toolPath = machine.SystemDirectory() + "\\" + kToolFile;
    // All four parts must match at once. The failure text then lists all four, so the one that
    // differs can be found by reading it against the constants.
    if (launch.verb == kToolVerb && launch.file == toolPath && launch.show == kToolShow && launch.parameters == check.parameters) {
      return std::nullopt;
    }
    return DescribeLaunch(launch);
  }
  Verdict operator()(const ExpectWindow& check) {
    const WindowState window = machine.Window();
    if (!check.exists) {
      if (!window.exists) return std::nullopt;
      return std::string(window.visible ? "a visible window" : "a hidden window");
    }
    // An expected window is a hidden one with no controls; a visible window, or one with controls,
    // fails although it exists.
    if (window.exists && !window.visible && window.controls == 0) return std::nullopt;
    if (!window.exists) return std::string("none");
    return std::string(window.visible ? "visible" : "hidden") + ", " + Count(window.controls, "control", "controls");
  }
  Verdict operator()(const ExpectComInit& check) { return Equal(check.depth, machine.ComInitDepth()); }
  Verdict operator()(const ExpectThreads& check) { return Equal(check.count, machine.ModuleThreads()); }
  Verdict operator()(const ExpectRegistrationsNone&) {
    auto left = machine.Registrations();
    if (left.empty()) return std::nullopt;
    return JoinList(left);
  }
  Verdict operator()(const ExpectLeaks& check) {
    const std::vector<std::string> left = machine.Leaks();
    // Without this flag the check is the plain one: nothing may be left. With it, what is left
    // must be exactly what the stop handed to the running pull.
    if (!check.leftToPull) {
      if (left.empty()) return std::nullopt;
      return JoinList(left);
    }
    const std::optional<std::vector<std::string>> kept = machine.LeftToPull();
    if (!kept) {
      // The check fails here even when nothing is left, since the situation it describes never
      // came about.
      return "no stop was seen giving up its wait for one of the module's events" +
             (left.empty() ? std::string() : "; left: " + JoinList(left));
    }
    const std::vector<std::string> beyond = Without(left, *kept);
    // Compared in both directions, so too little left fails as well as too much: left {a, b}
    // against kept {b, c} reports a as left besides and c as not left.
    const std::vector<std::string> missing = Without(*kept, left);
    if (beyond.empty() && missing.empty()) return std::nullopt;
    std::string differs;
    if (!beyond.empty()) differs = "left besides what the pull keeps: " + JoinList(beyond);
    if (!missing.empty()) differs += (differs.empty() ? "" : "; ") + std::string("not left of what the pull keeps: ") + JoinList(missing);
    return differs;
  }
  template <typename CommandType>
  Verdict operator()(const CommandType&) {
    // An empty verdict is also what a check that holds gives, so Judge's result means something
    // only for operations that IsCheck accepts.
    return std::nullopt;  // not a check
  }
};

std::vector<Effect> PrintTrace(Machine& machine, bool trace, std::ostream& out) {
  // Taken even when nothing is printed: the caller needs the effects for the line's record, and
  // those not taken now would show up under a later line.
  auto effects = machine.TakeTrace();
  if (trace) {
    for (const auto& effect : effects) out << "        [" << TraceActorName(effect.actor) << "] " << TraceLine(effect) << "\n";
  }
  return effects;
}

const char* SourceName(machine::EventSource source) {
  switch (source) {
    case machine::EventSource::Layout: return "layout";
    case machine::EventSource::Mode: return "mode";
    case machine::EventSource::Jack: return "jack";
  }
  return "source";
}

std::string KeyName(Hive hive, const std::string& key) {
  // An empty key names the hive alone, with no trailing backslash.
  return std::string(hive == Hive::LocalMachine ? "HKLM" : "HKCU") + (key.empty() ? "" : "\\" + key);
}

std::string ValueName(const Effect& effect) {
  return KeyName(effect.hive, effect.key) + "\\" + (effect.valueName.empty() ? "(default)" : effect.valueName);
}

// A value the module wrote, as the trace shows it: a 16-byte binary by its layout's word.
std::string WrittenValue(const RegData& data) {
  if (data.type == kRegDword && data.bytes.size() == 4) {
    uint32_t value = 0;
    // The bytes are stored lowest first, so the loop runs from the last to the first: 10 02 00 00
    // in hex builds up 0, 0, 2, then 0x210, shown as "dword 528".
    for (int i = 3; i >= 0; --i) value = value << 8 | data.bytes[i];
    return "dword " + std::to_string(value);
  }
  if (data.type == kRegSz) {
    std::string text(data.bytes.begin(), data.bytes.end());
    return "sz " + Quoted(text.substr(0, text.find('\0')));
  }
  if (data.type == kRegBinary && data.bytes.size() == 16) {
    Guid layout;
    std::copy(data.bytes.begin(), data.bytes.end(), layout.bytes.begin());
    return "layout " + LayoutWord(layout);
  }
  // Also takes a dword that is not 4 bytes long, which shows its type number and raw bytes in
  // place of a made-up value.
  return (data.type == kRegBinary ? "binary " : "type " + std::to_string(data.type) + " ") + HexBytes(data.bytes);
}

std::string DeviceName(const Effect& effect) { return "device " + std::to_string(effect.device); }

std::string LaunchLine(const ToolLaunch& launch) {
  return "launch " + launch.verb + " " + launch.file + " " + Quoted(launch.parameters) + " in " +
         (launch.hasDirectory ? Quoted(launch.directory) : std::string("(no directory)")) + ", show " +
         std::to_string(launch.show) + ": " + std::to_string(launch.result);
}

std::string EndpointLine(const Effect& effect) {
  char speakers[16];
  // Padded to eight digits, so 0x3F shows as 0000003F. The text is built in any case but used only
  // when the endpoint has a speaker value.
  std::snprintf(speakers, sizeof speakers, "%08X", static_cast<unsigned>(effect.speakers));
  return "endpoint " + std::to_string(effect.endpoint) + " " + Quoted(effect.endpointId) + ": " +
         std::to_string(effect.channels) + " channels, speakers " + (effect.hasSpeakers ? speakers : "none");
}

std::string PostLine(const Effect& effect) {
  char message[16];
  std::snprintf(message, sizeof message, "0x%x", static_cast<unsigned>(effect.message));
  return std::string("post ") + (effect.message == WM_SPKCFG_CHANGED ? "WM_SPKCFG_CHANGED" : message) +
         (effect.toWindow ? " to window" : " to thread");
}

// The whole text of a file, or why it cannot be had: the system's own reason.
std::optional<std::string> ReadText(const std::string& path, std::istream& standardInput, std::string* text) {
  if (path == kStandardInput) {
    std::ostringstream content;
    // Empty input sets the fail bit on content, not on standardInput, so it yields an empty text
    // for the parser and no refusal.
    content << standardInput.rdbuf();
    if (standardInput.bad()) return std::string("standard input cannot be read");
    *text = content.str();
    return std::nullopt;
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  // Asked before opening, because some systems let a directory be opened for reading and fail only
  // at the first read, with a less helpful reason.
  if (S_ISDIR(info.st_mode)) return std::string("is a directory, not a scenario file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::string("cannot be read: ") + std::strerror(errno);
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
  // A read that returns nothing means either the end or an error, and ferror tells which. The
  // error number is saved before fclose, which may overwrite it.
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) return std::string("cannot be read: ") + std::strerror(error);
  return std::nullopt;
}

}  // namespace

// Reports failure through the refusal text, never by a result of its own. refusalLine is set only
// when the parser rejects a line, and the text read stays in the result so that the line can still
// be shown.
ScenarioFile LoadScenarioFile(const std::string& path, std::istream& standardInput) {
  ScenarioFile file;
  file.path = path;
  if (std::optional<std::string> reason = ReadText(path, standardInput, &file.text)) {
    file.refusal = path + ": " + *reason;
    return file;
  }
  auto parsed = ParseScenarioFile(file.text);
  if (const ParseError* error = std::get_if<ParseError>(&parsed)) {
    file.refusalLine = error->line;
    file.refusal = path + ":" + std::to_string(error->line) + ": " + error->message;
    return file;
  }
  // Reached only when the parse result is not an error, so std::get finds the scenario; it is
  // moved out, not copied.
  file.scenario = std::move(std::get<Scenario>(parsed));
  return file;
}

// The longer wording, used for a check's actual value: a dword is shown in decimal and hex, where
// the trace's WrittenValue gives decimal only. Data of an unexpected type or size is never
// dropped, but shown by its type, size and bytes.
std::string DescribeRegData(const RegData& data) {
  if (data.type == kRegDword && data.bytes.size() == 4) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | data.bytes[i];
    char text[32];
    // The longest result, "dword 4294967295 (0xffffffff)", has 29 characters and fits the buffer
    // with its NUL.
    std::snprintf(text, sizeof text, "dword %u (0x%x)", value, value);
    return text;
  }
  // Size and type alone decide this, so a 16-byte binary that is no known layout is handed to
  // LayoutWord too.
  if (data.type == kRegBinary && data.bytes.size() == 16) {
    Guid guid;
    for (int i = 0; i < 16; ++i) guid.bytes[i] = data.bytes[i];
    return "layout " + LayoutWord(guid);
  }
  if (data.type == kRegBinary) return "binary " + (data.bytes.empty() ? std::string("(no bytes)") : HexBytes(data.bytes));
  if (data.type == kRegSz) {
    std::string text(data.bytes.begin(), data.bytes.end());
    return "sz " + Quoted(text.substr(0, text.find('\0')));
  }
  return "type " + std::to_string(data.type) + ", " + Count(static_cast<int>(data.bytes.size()), "byte", "bytes") +
         (data.bytes.empty() ? "" : " " + HexBytes(data.bytes));
}

std::string TraceActorName(Actor actor) {
  switch (actor) {
    case Actor::Host: return "host";
    case Actor::ModuleThread: return "watcher";  // the registry watcher is the module's one thread
    case Actor::ServiceThread: return "endpoint service";
    case Actor::Other: return "other";
    case Actor::Windows: return "windows";
  }
  return "other";
}

std::string TraceLine(const Effect& effect) {
  switch (effect.kind) {
    case EffectKind::Select:
      return "select " + DeviceName(effect) + " item " + std::to_string(effect.item) + " (" + LayoutWord(effect.layout) +
             ")";
    case EffectKind::Pause: return "pause " + DeviceName(effect) + " " + SourceName(effect.source);
    case EffectKind::Resume: return "resume " + DeviceName(effect) + " " + SourceName(effect.source);
    case EffectKind::Unadvise:
      return "unadvise " + DeviceName(effect) + " " + SourceName(effect.source) + " cookie " +
             std::to_string(effect.cookie);
    case EffectKind::FeatureWrite:
      return "feature write " + DeviceName(effect) + " id " + std::to_string(effect.featureId) + " value " +
             std::to_string(effect.featureValue);
    case EffectKind::KeyCreated: return "create key " + KeyName(effect.hive, effect.key);
    case EffectKind::ValueSet: return "set " + ValueName(effect) + " = " + WrittenValue(effect.value);
    case EffectKind::KeyDeleted: return "delete key " + KeyName(effect.hive, effect.key);
    case EffectKind::ValueDeleted: return "delete value " + ValueName(effect);
    case EffectKind::Posted: return PostLine(effect);
    case EffectKind::Launched: return LaunchLine(effect.launch);
    case EffectKind::ComInit: return "CoInitialize, depth " + std::to_string(effect.depth);
    case EffectKind::ComInitRefused: return "CoInitialize refused: the thread is in the multithreaded apartment";
    case EffectKind::ComUninit: return "CoUninitialize, depth " + std::to_string(effect.depth);
    case EffectKind::EndpointChanged: return EndpointLine(effect);
    case EffectKind::WrongApartmentCall: return "call into " + effect.object + " from another apartment";
    case EffectKind::MachineNote: return "(machine) " + effect.object;
  }
  // An effect kind without a case above still gets a line, with its bare name and no details.
  return machine::EffectKindName(effect.kind);
}

std::optional<std::string> Judge(const Operation& check, const Scenario& scenario, Machine& machine) {
  return std::visit(CheckJudge{scenario, machine}, check);
}

// Whether a change reached the side it did not come from: Windows (a value of the local machine's,
// a post, a tool start) for a change on the card, the card (a selection) for one in Windows.
bool ReachedTheOtherSide(const Operation& change, const std::vector<Effect>& effects) {
  // Only endpoint operations count as coming from Windows; every other operation is judged as if
  // it came from the card.
  const bool fromWindows = std::holds_alternative<EndpointChange>(change) || std::holds_alternative<EndpointNotify>(change);
  return std::any_of(effects.begin(), effects.end(), [fromWindows](const Effect& effect) {
    if (fromWindows) return effect.kind == EffectKind::Select;
    // The hive matters: a card change that only updates the current user's values has not reached
    // Windows, so it returns false and RunScenario asks for the reason.
    const bool windowsValue = (effect.kind == EffectKind::ValueSet || effect.kind == EffectKind::ValueDeleted) &&
                              effect.hive == Hive::LocalMachine;
    return windowsValue || effect.kind == EffectKind::Launched || effect.kind == EffectKind::Posted;
  });
}

void CarryOut(const Operation& operation, Machine& machine) { std::visit(Executor{machine}, operation); }

// What a stop that gave up its wait for a running pull left to the pull is the module's by design,
// not left behind; anything else is, and so is that set where no such stop was seen.
std::vector<std::string> LeftBehind(Machine& machine) {
  // With no such stop the kept list is empty, so everything found is reported. The one list is
  // taken from both leaks and registrations, which works because Without skips entries it cannot
  // find.
  const std::vector<std::string> kept = machine.LeftToPull().value_or(std::vector<std::string>());
  std::vector<std::string> left;
  for (const auto& leak : Without(machine.Leaks(), kept)) left.push_back("leak: " + leak);
  for (const auto& registration : Without(machine.Registrations(), kept)) left.push_back("registration: " + registration);
  if (int threads = machine.ModuleThreads()) left.push_back(std::to_string(threads) + " module threads running");
  const WindowState window = machine.Window();
  if (window.exists) left.push_back(window.visible ? "a visible window" : "a hidden window");
  if (int depth = machine.ComInitDepth()) left.push_back("COM initialisation depth " + std::to_string(depth));
  return left;
}

// Gives 0 for a scenario without hangs, which makes LeftOnceHangsEnd report at once and pass no
// time.
uint32_t LongestHang(const Scenario& scenario) {
  uint32_t longest = 0;
  for (const Command& command : scenario.commands) {
    if (const auto* hangs = std::get_if<DeviceHangs>(&command.operation)) longest = std::max(longest, hangs->milliseconds);
  }
  return longest;
}

std::vector<std::string> LeftOnceHangsEnd(Machine& machine, uint32_t hang) {
  // A pull may make several calls that hang, one after another, before it ends.
  constexpr int kRounds = 8;
  std::vector<std::string> left = LeftBehind(machine);
  // Time passes only while something is left and a stop handed work to a pull; otherwise waiting
  // could not explain what remains. With a hang of 2000 ms the limit is 8 rounds, 16000 ms of the
  // machine's time, after which what is still there is reported.
  for (int round = 0; round < kRounds && hang != 0 && !left.empty() && machine.LeftToPull(); ++round) {
    machine.PassTime(hang);
    // If the machine does not come to rest, the list from the round before is returned.
    if (!machine.Settle()) break;
    left = LeftBehind(machine);
  }
  return left;
}

// Stops early on a machine that does not settle, on an exception or when afterCommand returns
// false; a failed check is only recorded, and the run goes on. The machine must be fresh, since
// nothing here resets it.
RunResult RunScenario(const Scenario& scenario, Machine& machine, bool trace, std::ostream& out,
                      const CommandHook& afterCommand, const LineObserver& observe) {
  RunResult result;
  PrintTrace(machine, false, out);  // whatever building the fresh machine recorded is not the module's
  NothingExplained explained;
  for (const Command& command : scenario.commands) {
    explained.Saw(command);  // a change adds nothing to what the module has to look at
    LineRecord record{&command, {}, IsCheck(command.operation), std::nullopt, {}, {}};
    // Captures the record by reference, so the observer sees what is filled in by the time of the
    // call. It is called before each way out of the loop body; a new exit must call it too, or its
    // line goes unobserved. The record points into the scenario, which must outlive it.
    auto observed = [&] {
      if (observe) observe(record);
    };
    if (const Note* note = std::get_if<Note>(&command.operation)) {
      if (trace) out << "  " << command.line << "\t# " << note->text << "\n";
      // A note touches nothing on the machine, so it neither settles it nor reaches afterCommand.
      observed();
      continue;
    }
    try {
      machine.NowAt(command.line, command.text);
      if (record.check) {
        // Judged before this line's own Settle, on the state in which the previous line left the
        // machine at rest.
        auto actual = Judge(command.operation, scenario, machine);
        if (actual) result.failures.push_back({command.line, command.text, *actual});
        record.actual = actual;
        if (trace) out << "  " << command.line << "\t" << command.text << (actual ? "   -> FAILED, actual: " + *actual : "   -> ok") << "\n";
      } else {
        if (trace) out << "  " << command.line << "\t" << command.text << "\n";
        machine.BeginLineTime();
        CarryOut(command.operation, machine);
        if (command.withNext) {
          // What the burst's changes did shows after its last one, once the machine is at rest.
          observed();
          continue;
        }
      }
      // The result is kept and acted on further down, so that the effects of a machine that never
      // settles are still printed and recorded.
      const bool settled = machine.Settle();
      record.effects = PrintTrace(machine, trace, out);
      // A change that never reached the other side: say what the module had to look at.
      if (!record.check && !ReachedTheOtherSide(command.operation, record.effects)) {
        // Judged by this line's effects; for a burst that is the whole burst's effects, against
        // the last command alone.
        record.whyNothing = explained.Why(command);
        if (trace) {
          for (const std::string& why : record.whyNothing) out << "        [why nothing] " << why << "\n";
        }
      }
      if (!settled) {
        // The module keeps causing work: what the rest of the file would see is not defined.
        result.unsettledLine = command.line;
        // Counted as a failure as well as noted in unsettledLine, so a caller that looks only at
        // the failures sees it too.
        result.failures.push_back({command.line, command.text, kDidNotSettle});
        if (trace) out << "  " << command.line << "\t" << kDidNotSettle << "; the rest of the file is not run\n";
        record.ended = kDidNotSettle;
        observed();
        return result;
      }
      observed();
      // Comes last, once the line is observed and the machine is at rest. A false return ends the
      // run with the results so far and adds no failure.
      if (afterCommand && !afterCommand(command)) return result;
    } catch (const std::exception& error) {
      // A machine error is kept apart from the failures: it says that the line could not be
      // carried out, not that the module answered wrongly. Failures from earlier lines stay in the
      // result.
      result.machineError = error.what();
      result.machineErrorLine = command.line;
      record.ended = std::string("the machine could not carry out this line: ") + error.what();
      observed();
      return result;
    }
  }
  return result;
}

}  // namespace scenario
