// Reads scenario files exactly as the format defines them and refuses everything else: a file
// written from the format alone must mean one thing, and a typo must not pass as a quiet no-op.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "tools/tavrin-sim/scenario.h"
#include "contract/speaker_setup.h"
#include "device/name_digest.h"
#include "machine/words.h"

namespace scenario {
namespace {

constexpr size_t kMaxDeviceName = 512;     // the descriptor's name field: a name that fills it has no NUL
constexpr uint32_t kMaxChannels = 0xFFFF;  // the device format's channel count is 16 bits
constexpr uint32_t kMaxServicePack = 0xFFFF;  // so is the version record's service-pack number
constexpr uint32_t kMaxWaitMilliseconds = 600000;  // ten minutes
const char kCaptureClass[] = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";

const char kACommand[] =
    "a command (let windows device device-service capture-interface interface dsound registry endpoint "
    "endpoint-service shell tool start stop unload card endpoint-change endpoint-notify wait expect)";
// Editors on Windows begin a UTF-8 text with it; it is no part of the first line.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Thrown inside the parser only, caught by ParseScenario.
struct Failed {
  std::string message;
};

struct Word {
  std::string text;
  bool quoted = false;
};

std::string Shown(const Word& word) { return "\"" + word.text + "\""; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsNameChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '-');
}

// The text of a quoted word: `\"` is a quote, every other backslash stays; `${NAME}` is replaced.
std::string Unquote(const std::string& raw, const std::map<std::string, std::string>& lets) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') {
      text += '"';
      ++i;
    } else if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
      size_t close = raw.find('}', i + 2);
      if (close == std::string::npos) throw Failed{"expected } to close ${ in a quoted word"};
      std::string name = raw.substr(i + 2, close - i - 2);
      auto found = lets.find(name);
      if (found == lets.end()) throw Failed{"expected a text defined by an earlier let, found ${" + name + "}"};
      text += found->second;
      i = close;
    } else {
      text += raw[i];
    }
  }
  return text;
}

// Splits a line into words. `code` receives the line without its comment, `comment` the comment.
std::vector<Word> SplitLine(const std::string& line, const std::map<std::string, std::string>& lets, std::string* code,
                            std::string* comment) {
  std::vector<Word> words;
  size_t i = 0;
  size_t codeEnd = line.size();
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '#') {
      codeEnd = i;
      *comment = line.substr(i + 1);
      break;
    }
    if (line[i] == '"') {
      std::string raw;
      size_t j = i + 1;
      bool closed = false;
      while (j < line.size()) {
        if (line[j] == '\\' && j + 1 < line.size() && line[j + 1] == '"') {
          raw += "\\\"";
          j += 2;
        } else if (line[j] == '"') {
          closed = true;
          break;
        } else {
          raw += line[j++];
        }
      }
      if (!closed) throw Failed{"expected a closing quote before the end of the line"};
      ++j;
      if (j < line.size() && !IsBlank(line[j]) && line[j] != '#') {
        throw Failed{"expected a blank after the closing quote, found '" + std::string(1, line[j]) + "'"};
      }
      words.push_back({Unquote(raw, lets), true});
      i = j;
      continue;
    }
    std::string text;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
      if (line[i] == '"') throw Failed{"expected a blank before a quote (a quote may only start a word)"};
      text += line[i++];
    }
    words.push_back({text, false});
  }
  std::string kept = line.substr(0, codeEnd);
  size_t first = kept.find_first_not_of(" \t\r");
  size_t last = kept.find_last_not_of(" \t\r");
  *code = first == std::string::npos ? std::string() : kept.substr(first, last - first + 1);
  return words;
}

std::optional<uint32_t> NumberOf(const Word& word) {
  if (word.quoted || word.text.empty()) return std::nullopt;
  const std::string& t = word.text;
  uint64_t value = 0;
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    for (size_t i = 2; i < t.size(); ++i) {
      const int digit = machine::HexDigit(t[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(digit);
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

const std::set<std::string> kDeviceOptions = {
    "layouts", "current", "mode", "jack", "detection", "sync", "feature", "no-feature-list-on-control",
    "without", "descriptor-fails", "fails"};



std::string Join(const std::set<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// What the file has set up so far, and whether the module runs: what a line may refer to.
struct FileState {
  std::map<std::string, std::string> lets;
  std::vector<CardDeviceSetup> devices;
  uint32_t endpoints = 0;
  bool windowsGiven = false;
  bool everStarted = false;
  bool running = false;
};

class LineParser {
 public:
  LineParser(const std::vector<Word>& words, FileState& state) : words_(words), state_(state) {}

  Operation Parse() {
    const std::string command = Keyword("a command");
    if (command == "windows") {
      Setup(command);
      return ParseWindows();
    }
    if (command == "device") return ParseDevice();
    if (command == "device-service") {
      Setup(command);
      Expect("absent");
      End();
      return DeviceServiceAbsent{};
    }
    if (command == "capture-interface") {
      Setup(command);
      AddInterface op{*machine::GuidFromText(kCaptureClass), Text("a device path")};
      End();
      return op;
    }
    if (command == "interface") {
      Setup(command);
      AddInterface op;
      op.interfaceClass = GuidWord("an interface class GUID in braces");
      op.path = Text("a device path");
      End();
      return op;
    }
    if (command == "dsound") {
      Setup(command);
      AddDsound op;
      op.description = Text("a DirectSound description");
      op.module = Text("a driver module name");
      if (!AtEnd()) {
        Expect("create-fails");
        op.createFails = true;
      }
      End();
      return op;
    }
    if (command == "registry") return ParseRegistry();
    if (command == "endpoint") {
      Setup(command);
      return ParseEndpoint();
    }
    if (command == "endpoint-service") {
      Expect("fails");
      EndpointServiceFails op{ParseFailure(machine::NamedBy::EndpointService)};
      End();
      return op;
    }
    if (command == "shell") {
      Expect("fails");
      ShellFails op{ParseFailure(machine::NamedBy::Shell)};
      End();
      return op;
    }
    if (command == "tool") return ParseTool();
    if (command == "start") {
      End();
      state_.everStarted = true;
      state_.running = true;
      return Start{};
    }
    if (command == "stop") {
      End();
      state_.running = false;
      return Stop{};
    }
    if (command == "unload") {
      End();
      state_.running = false;
      return Unload{};
    }
    if (command == "card") return ParseCard();
    if (command == "endpoint-change") return ParseEndpointChange();
    if (command == "endpoint-notify") return ParseEndpointNotify();
    if (command == "wait") return ParseWait();
    if (command == "expect") return ParseExpect();
    throw Failed{std::string("expected ") + kACommand + ", found \"" + command + "\""};
  }

 private:
  // ---- words
  bool AtEnd() const { return at_ >= words_.size(); }
  bool PeekIs(const char* keyword) const { return !AtEnd() && !words_[at_].quoted && words_[at_].text == keyword; }
  std::string Found() const { return AtEnd() ? "the end of the line" : Shown(words_[at_]); }
  [[noreturn]] void Fail(const std::string& expected) const { throw Failed{"expected " + expected + ", found " + Found()}; }

  std::string Keyword(const std::string& what) {
    if (AtEnd() || words_[at_].quoted) Fail(what);
    return words_[at_++].text;
  }
  void Expect(const char* keyword) {
    if (!PeekIs(keyword)) Fail(std::string(keyword));
    ++at_;
  }
  std::string OneOf(std::initializer_list<const char*> choices) {
    std::string list;
    for (const char* c : choices) {
      if (PeekIs(c)) {
        ++at_;
        return c;
      }
      list += (list.empty() ? "" : "|") + std::string(c);
    }
    Fail(list);
  }
  void End() const {
    if (!AtEnd()) Fail("the end of the line");
  }
  std::string Text(const std::string& what) {
    if (AtEnd()) Fail(what);
    return words_[at_++].text;
  }
  uint32_t Number(const std::string& what) {
    if (AtEnd()) Fail(what + " (decimal or 0x hexadecimal)");
    auto value = NumberOf(words_[at_]);
    if (!value) Fail(what + " (decimal or 0x hexadecimal, at most 0xFFFFFFFF)");
    ++at_;
    return *value;
  }
  uint32_t ServicePack() {
    const uint32_t sp = Number("a service-pack number");
    if (sp > kMaxServicePack) throw Failed{"expected a service-pack number up to 65535, found " + std::to_string(sp)};
    return sp;
  }
  uint16_t ChannelCount() {
    const uint32_t count = Number("a channel count");
    if (count > kMaxChannels) throw Failed{"expected a channel count up to 65535, found " + std::to_string(count)};
    return static_cast<uint16_t>(count);
  }
  bool PeekNumber() const { return !AtEnd() && NumberOf(words_[at_]).has_value(); }
  Guid GuidWord(const std::string& what) {
    if (AtEnd() || words_[at_].quoted) Fail(what);
    auto guid = machine::GuidFromText(words_[at_].text);
    if (!guid) Fail(what);
    ++at_;
    return *guid;
  }
  Named Layout() {
    if (AtEnd() || words_[at_].quoted) Fail(std::string("a layout (") + machine::kLayoutWords + ")");
    auto guid = machine::LayoutFromWord(words_[at_].text);
    if (!guid) Fail(std::string("a layout (") + machine::kLayoutWords + ")");
    return {*guid, words_[at_++].text};
  }
  Named Mode() {
    if (AtEnd() || words_[at_].quoted) Fail(std::string("a mode (") + machine::kModeWords + ")");
    auto guid = machine::ModeFromWord(words_[at_].text);
    if (!guid) Fail(std::string("a mode (") + machine::kModeWords + ")");
    return {*guid, words_[at_++].text};
  }
  Hive HiveWord() { return OneOf({"hklm", "hkcu"}) == "hklm" ? Hive::LocalMachine : Hive::CurrentUser; }

  int DeviceIndex() {
    if (AtEnd()) Fail("a device index");
    uint32_t index = Number("a device index");
    if (index >= state_.devices.size()) {
      throw Failed{"expected the index of a device set up earlier (" + std::to_string(state_.devices.size()) +
                   " so far, counted from 0), found " + std::to_string(index)};
    }
    return static_cast<int>(index);
  }
  int EndpointIndex() {
    uint32_t index = Number("an endpoint index");
    if (index >= state_.endpoints) {
      throw Failed{"expected the index of an endpoint set up earlier (" + std::to_string(state_.endpoints) +
                   " so far, counted from 0), found " + std::to_string(index)};
    }
    return static_cast<int>(index);
  }

  void Setup(const std::string& command) const {
    if (state_.everStarted) {
      throw Failed{"expected set-up commands such as " + command + " before the first start, found it after start"};
    }
  }

  // An operation that the line may name, and the call that fails (none: every call).
  Failure ParseFailure(machine::NamedBy line) {
    std::set<std::string> names;
    for (machine::Operation operation : machine::OperationsNamedBy(line)) names.insert(machine::OperationName(operation));
    if (AtEnd() || words_[at_].quoted || !names.count(words_[at_].text)) Fail("an operation (" + Join(names) + ")");
    Failure failure;
    failure.operation = *machine::FindOperation(words_[at_++].text);
    if (PeekNumber()) {
      failure.nth = Number("a call number");
      if (failure.nth == 0) throw Failed{"expected a call number counted from 1, found 0"};
    }
    return failure;
  }

  // ---- commands
  Operation ParseWindows() {
    if (state_.windowsGiven) throw Failed{"expected one windows line per file, found a second one"};
    state_.windowsGiven = true;
    WindowsVersion version;
    if (PeekIs("version-query-fails")) {
      ++at_;
      End();
      version.query = WindowsVersion::Query::Fails;
      return SetWindows{version};
    }
    if (PeekIs("version")) {
      ++at_;
      version.platformId = Number("a platform id");
      version.major = Number("a major version");
      version.minor = Number("a minor version");
      version.servicePack = 0;
      if (!AtEnd()) {
        Expect("sp");
        version.servicePack = ServicePack();
      }
      End();
      return SetWindows{version};
    }
    const std::string expected =
        std::string("a Windows name (") + machine::kWindowsWords + "), version or version-query-fails";
    std::string name = Keyword(expected);
    const machine::WindowsName* found = machine::WindowsNamed(name);
    if (!found) {
      --at_;
      Fail(expected);
    }
    version.platformId = found->platformId;
    version.major = found->major;
    version.minor = found->minor;
    version.servicePack = 0;
    bool spGiven = false;
    while (!AtEnd()) {
      std::string option = OneOf({"sp", "plain-query-only"});
      if (option == "sp") {
        if (spGiven) throw Failed{"expected sp once, found it twice"};
        spGiven = true;
        version.servicePack = ServicePack();
      } else {
        if (version.query == WindowsVersion::Query::PlainOnly) throw Failed{"expected plain-query-only once, found it twice"};
        version.query = WindowsVersion::Query::PlainOnly;
      }
    }
    return SetWindows{version, true};
  }

  Operation ParseDevice() {
    // `device N fails OPERATION [N]`: an unquoted index names a device set up earlier.
    if (!AtEnd() && !words_[at_].quoted && NumberOf(words_[at_]) && at_ + 1 < words_.size() &&
        !words_[at_ + 1].quoted && words_[at_ + 1].text == "fails") {
      DeviceFails op;
      op.device = DeviceIndex();
      Expect("fails");
      op.failure = ParseFailure(machine::NamedBy::Device);
      End();
      return op;
    }
    if (state_.everStarted) {
      if (AtEnd()) Fail("a device index");
      throw Failed{"expected device DEV fails OPERATION [N] after start (devices are set up before the first start), found " +
                   Found()};
    }
    CardDeviceSetup device;
    device.name = Text("a device name");
    if (device.name.size() > kMaxDeviceName) throw Failed{"expected a device name of at most 512 bytes (the size of the descriptor's name), found " + std::to_string(device.name.size())};
    std::optional<Named> current;
    std::set<std::string> given;
    auto once = [&](const std::string& option) {
      if (!given.insert(option).second) throw Failed{"expected " + option + " at most once, found it twice"};
    };
    while (!AtEnd()) {
      if (words_[at_].quoted || !kDeviceOptions.count(words_[at_].text)) Fail("a device option (" + Join(kDeviceOptions) + ")");
      const std::string option = words_[at_++].text;
      if (option == "layouts") {
        once(option);
        device.layouts.clear();
        while (!AtEnd() && !(!words_[at_].quoted && kDeviceOptions.count(words_[at_].text))) {
          device.layouts.push_back(Layout().guid);
        }
      } else if (option == "current") {
        once(option);
        current = Layout();
      } else if (option == "mode") {
        once(option);
        device.mode = Mode().guid;
      } else if (option == "jack") {
        once(option);
        device.jackState = OneOf({"in", "out"}) == "in" ? 1 : 0;
      } else if (option == "detection") {
        once(option);
        device.detection = Number("a detection setting");
      } else if (option == "sync") {
        CardFeature entry;
        entry.id = 1;
        if (PeekIs("unreadable")) {
          ++at_;
          entry.readable = false;
        } else {
          entry.value = Number("a sync value or unreadable");
        }
        device.features.push_back(entry);
      } else if (option == "feature") {
        CardFeature entry;
        entry.id = Number("a feature id");
        entry.value = Number("a feature value");
        device.features.push_back(entry);
      } else if (option == "no-feature-list-on-control") {
        once(option);
        device.noFeatureListOnControl = true;
      } else if (option == "without") {
        std::string control = OneOf({"layout-control", "mode-control", "jack-control"});
        if (control == "layout-control") device.withoutLayoutControl = true;
        if (control == "mode-control") device.withoutModeControl = true;
        if (control == "jack-control") device.withoutJackControl = true;
      } else if (option == "descriptor-fails") {
        once(option);
        device.descriptorFails = true;
      } else {  // fails
        device.failures.push_back(ParseFailure(machine::NamedBy::Device));
      }
    }
    if (current) {
      const auto found = std::find(device.layouts.begin(), device.layouts.end(), current->guid);
      if (found == device.layouts.end()) {
        throw Failed{"expected current to name one of the device's layouts, found " + current->word};
      }
      device.currentItem = static_cast<int>(found - device.layouts.begin());
    } else {
      device.currentItem = static_cast<int>(machine::FirstSpeakerItem(device.layouts));
    }
    state_.devices.push_back(device);
    return AddDevice{device};
  }

  RegData Typed() {
    const std::string type = OneOf({"dword", "layout", "binary", "sz"});
    RegData data;
    if (type == "dword") {
      uint32_t value = Number("a dword value");
      data.type = kRegDword;
      for (int i = 0; i < 4; ++i) data.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    } else if (type == "layout") {
      data.type = kRegBinary;
      const Guid layout = Layout().guid;
      data.bytes.assign(layout.bytes.begin(), layout.bytes.end());
    } else if (type == "binary") {
      data.type = kRegBinary;
      if (AtEnd()) Fail("hexadecimal bytes");
      const std::string hex = words_[at_].text;
      if (hex.size() % 2 != 0) Fail("hexadecimal bytes (two digits per byte)");
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = machine::HexDigit(hex[i]);
        const int low = machine::HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) Fail("hexadecimal bytes (two digits per byte)");
        data.bytes.push_back(static_cast<uint8_t>(high * 16 + low));
      }
      ++at_;
    } else {
      data.type = kRegSz;
      const std::string text = Text("a text");
      data.bytes.assign(text.begin(), text.end());
      data.bytes.push_back(0);
    }
    return data;
  }

  Operation ParseRegistry() {
    const std::string verb = OneOf({"key", "set", "delete"});
    const Hive hive = HiveWord();
    const std::string key = Text("a registry key");
    if (verb == "key") {
      End();
      return RegistryKey{hive, key};
    }
    if (verb == "set") {
      RegistrySet op{hive, key, Text("a value name"), {}};
      op.data = Typed();
      End();
      return op;
    }
    RegistryDelete op{hive, key, std::nullopt};
    if (!AtEnd()) op.value = Text("a value name");
    End();
    return op;
  }

  Operation ParseEndpoint() {
    EndpointSetup endpoint;
    endpoint.id = Text("an endpoint id");
    std::set<std::string> given;
    auto once = [&](const std::string& option) {
      if (!given.insert(option).second) throw Failed{"expected " + option + " at most once, found it twice"};
    };
    const std::set<std::string> options = {"channels", "format-size", "no-format", "speakers", "prop", "prop-lpstr",
                                           "spdif", "topology", "inactive"};
    while (!AtEnd()) {
      if (words_[at_].quoted || !options.count(words_[at_].text)) Fail("an endpoint option (" + Join(options) + ")");
      const std::string option = words_[at_++].text;
      if (option == "prop" || option == "prop-lpstr") {
        endpoint.properties.push_back({Text("a property text"), option == "prop"});
        continue;
      }
      once(option);
      if (option == "channels") {
        endpoint.channels = ChannelCount();
      } else if (option == "format-size") {
        endpoint.formatSize = Number("a format size in bytes");
      } else if (option == "no-format") {
        endpoint.hasFormat = false;
      } else if (option == "speakers") {
        if (PeekIs("none")) {
          ++at_;
          endpoint.hasSpeakers = false;
        } else {
          endpoint.speakers = Number("a speaker mask or none");
        }
      } else if (option == "spdif") {
        endpoint.topology = EndpointTopology::Spdif;
      } else if (option == "topology") {
        endpoint.topology =
            OneOf({"none", "unconnected"}) == "none" ? EndpointTopology::None : EndpointTopology::Unconnected;
      } else {  // inactive
        endpoint.active = false;
      }
    }
    // The only options that exclude each other. With no-format, channels is still the count that a
    // format given later (by endpoint-change or the tool) carries; such a format is 40 bytes.
    if (given.count("spdif") && given.count("topology")) throw Failed{"expected either spdif or topology, found both"};
    ++state_.endpoints;
    return AddEndpoint{endpoint};
  }

  Operation ParseTool() {
    const std::string how = OneOf({"ok", "refused", "missing", "result"});
    SetTool op;
    if (how == "ok") op.result = contract::kToolStarted;
    if (how == "refused") op.result = 5;
    if (how == "missing") op.result = 2;
    if (how == "result") op.result = Number("a result");
    End();
    return op;
  }

  Operation ParseCard() {
    const int device = DeviceIndex();
    const std::string what = OneOf({"jack", "detection", "mode", "layout", "notify"});
    Operation op;
    if (what == "jack") {
      op = CardJack{device, OneOf({"in", "out"}) == "in"};
    } else if (what == "detection") {
      op = CardDetection{device, Number("a detection setting")};
    } else if (what == "mode") {
      op = CardMode{device, Mode()};
    } else if (what == "layout") {
      Named layout = Layout();
      bool offered = false;
      for (const auto& item : state_.devices[device].layouts) offered = offered || item == layout.guid;
      if (!offered) throw Failed{"expected a layout that device " + std::to_string(device) + " offers, found " + layout.word};
      op = CardLayout{device, layout};
    } else {
      CardNotify notify{device, 0, 0};
      notify.code = Number("an event code");
      notify.parameter = static_cast<int32_t>(Number("an event parameter"));
      op = notify;
    }
    End();
    return op;
  }

  Operation ParseEndpointChange() {
    EndpointChange op;
    op.endpoint = EndpointIndex();
    std::set<std::string> given;
    while (!AtEnd()) {
      const std::string option = OneOf({"channels", "speakers"});
      if (!given.insert(option).second) throw Failed{"expected " + option + " at most once, found it twice"};
      if (option == "channels") op.channels = ChannelCount();
      if (option == "speakers") op.speakers = Number("a speaker mask");
    }
    return op;
  }

  // Time passes for the module; what it set to happen by then happens.
  Operation ParseWait() {
    Wait op;
    op.milliseconds = Number("a number of milliseconds");
    if (op.milliseconds < 1 || op.milliseconds > kMaxWaitMilliseconds)
      throw Failed{"expected a number of milliseconds from 1 to " + std::to_string(kMaxWaitMilliseconds) + ", found " +
                   std::to_string(op.milliseconds)};
    End();
    return op;
  }

  Operation ParseEndpointNotify() {
    if (!state_.running) throw Failed{"expected endpoint-notify while the module runs (after start), found it while it does not"};
    EndpointNotify op;
    op.endpoint = EndpointIndex();
    const std::string kind = OneOf({"physical-speakers", "physical-speakers-pid", "other"});
    if (kind == "physical-speakers") op.kind = EndpointNotification::PhysicalSpeakers;
    if (kind == "other") op.kind = EndpointNotification::Other;
    if (kind == "physical-speakers-pid") {
      op.kind = EndpointNotification::PhysicalSpeakersPid;
      op.pid = Number("a property id");
    }
    End();
    return op;
  }

  Operation ParseExpect() {
    const std::string what = OneOf({"card", "registry", "writes", "posts", "memory", "endpoint", "tool", "window",
                                    "com-init", "threads", "registrations", "leaks"});
    Operation op;
    if (what == "card") {
      const int device = DeviceIndex();
      const std::string item = OneOf({"layout", "selections", "pauses", "paused", "feature-writes"});
      if (item == "layout") op = ExpectCardLayout{device, Layout()};
      if (item == "selections") op = ExpectCardCount{device, ExpectCardCount::What::Selections, Number("a count")};
      if (item == "pauses") op = ExpectCardCount{device, ExpectCardCount::What::Pauses, Number("a count")};
      if (item == "feature-writes") op = ExpectCardCount{device, ExpectCardCount::What::FeatureWrites, Number("a count")};
      if (item == "paused") {
        Expect("no");
        op = ExpectCardNotPaused{device};
      }
    } else if (what == "registry") {
      const Hive hive = HiveWord();
      const std::string key = Text("a registry key");
      if (at_ + 1 == words_.size() && (PeekIs("present") || PeekIs("absent"))) {
        op = ExpectRegistryKey{hive, key, words_[at_++].text == "present"};
      } else {
        ExpectRegistryValue check{hive, key, Text("a value name, present or absent"), std::nullopt, ""};
        const size_t from = at_;
        if (PeekIs("absent")) {
          ++at_;
        } else {
          check.data = Typed();
        }
        for (size_t i = from; i < at_; ++i) check.shown += (i > from ? " " : "") + words_[i].text;
        op = check;
      }
    } else if (what == "writes") {
      ExpectWrites check{HiveWord(), "", "", 0};
      check.key = Text("a registry key");
      check.value = Text("a value name");
      check.count = Number("a count");
      op = check;
    } else if (what == "posts") {
      op = ExpectPosts{Number("a count")};
    } else if (what == "memory") {
      ExpectMemory check;
      check.device = DeviceIndex();
      check.mode = Mode();
      check.modeSubkey = machine::ModeSubkey(check.mode.guid);
      if (PeekIs("none")) {
        ++at_;
      } else {
        check.layout = Layout();
      }
      op = check;
    } else if (what == "endpoint") {
      ExpectEndpoint check;
      check.endpoint = EndpointIndex();
      const bool channels = OneOf({"channels", "speakers"}) == "channels";
      check.what = channels ? ExpectEndpoint::What::Channels : ExpectEndpoint::What::Speakers;
      if (PeekIs("none")) {
        ++at_;
      } else {
        check.value = channels ? ChannelCount() : Number("a speaker mask or none");
      }
      op = check;
    } else if (what == "tool") {
      if (OneOf({"launches", "launch"}) == "launches") {
        op = ExpectToolLaunches{Number("a count")};
      } else {
        ExpectToolLaunch check;
        check.index = Number("a launch number");
        if (check.index == 0) throw Failed{"expected a launch number counted from 1, found 0"};
        check.parameters = Text("the launch's parameters");
        op = check;
      }
    } else if (what == "window") {
      op = ExpectWindow{OneOf({"hidden", "none"}) == "hidden"};
    } else if (what == "com-init") {
      op = ExpectComInit{Number("a depth")};
    } else if (what == "threads") {
      op = ExpectThreads{Number("a count")};
    } else if (what == "registrations") {
      Expect("none");
      op = ExpectRegistrationsNone{};
    } else {
      Expect("none");
      op = ExpectLeaksNone{};
    }
    End();
    return op;
  }

  const std::vector<Word>& words_;
  FileState& state_;
  size_t at_ = 0;
};

void ParseLet(const std::vector<Word>& words, FileState& state) {
  if (words.size() < 2 || words[1].quoted) throw Failed{"expected a name after let"};
  const std::string& name = words[1].text;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0)) throw Failed{"expected a name of letters, digits, _ and - after let, found \"" + name + "\""};
  }
  if (words.size() < 3) throw Failed{"expected a text after let " + name + ", found the end of the line"};
  if (words.size() > 3) throw Failed{"expected the end of the line, found \"" + words[3].text + "\""};
  state.lets[name] = words[2].text;
}

}  // namespace

std::variant<Scenario, ParseError> ParseScenario(const std::string& text) {
  Scenario scenario;
  FileState state;
  int lineNumber = 0;
  size_t from = text.rfind(kByteOrderMark, 0) == 0 ? sizeof kByteOrderMark - 1 : 0;
  while (from <= text.size()) {
    size_t newline = text.find('\n', from);
    if (newline == std::string::npos) newline = text.size();
    const std::string line = text.substr(from, newline - from);
    ++lineNumber;
    from = newline + 1;
    try {
      std::string code;
      std::string comment;
      const std::vector<Word> words = SplitLine(line, state.lets, &code, &comment);
      if (words.empty()) {
        size_t start = comment.find_first_not_of(" \t");
        if (!code.empty() || start == std::string::npos) continue;
        size_t end = comment.find_last_not_of(" \t\r");
        scenario.commands.push_back({lineNumber, code, Note{comment.substr(start, end - start + 1)}});
        continue;
      }
      if (!words[0].quoted && words[0].text == "let") {
        ParseLet(words, state);
        continue;
      }
      LineParser parser(words, state);
      scenario.commands.push_back({lineNumber, code, parser.Parse()});
    } catch (const Failed& failed) {
      return ParseError{lineNumber, failed.message};
    }
    if (newline == text.size()) break;
  }
  for (const auto& device : state.devices) scenario.deviceNames.push_back(device.name);
  return scenario;
}

std::variant<Scenario, ParseError> ParseScenarioFile(const std::string& text) {
  auto parsed = ParseScenario(text);
  const Scenario* scenario = std::get_if<Scenario>(&parsed);
  if (!scenario) return parsed;
  const bool anyCommand = std::any_of(scenario->commands.begin(), scenario->commands.end(),
                                      [](const Command& command) { return !std::holds_alternative<Note>(command.operation); });
  if (anyCommand) return parsed;
  // A file that does nothing is a mistake (the wrong file, an empty one), never a pass: named at
  // its last line that holds anything.
  int line = 0;
  int lastWritten = 0;
  for (size_t from = text.rfind(kByteOrderMark, 0) == 0 ? sizeof kByteOrderMark - 1 : 0; from <= text.size(); ++line) {
    size_t newline = text.find('\n', from);
    if (newline == std::string::npos) newline = text.size();
    if (text.find_first_not_of(" \t\r", from) < newline) lastWritten = line + 1;
    from = newline + 1;
  }
  return ParseError{std::max(lastWritten, 1),
                    std::string("expected ") + kACommand + ", found " +
                        (lastWritten == 0 ? "an empty file" : "no command in the whole file, only comments and let lines")};
}

const char kMemoryRoot[] = "Software\\Quivel Tech\\RaDazazi";

// Where the module keeps a device's memory. A name of fewer than 64 bytes without a backslash is
// its key, with only a '%' before two hexadecimal digits written "%25"; with a backslash every byte
// outside printable ASCII, the backslash and every '%' are written as '%' and two upper-case
// hexadecimal digits. A longer name's key is its leading printable ASCII without '\\' or '%' (at
// most 63 bytes), "%00" and its SHA-256 digest in upper-case hexadecimal.
std::string MemoryKey(const std::string& deviceName, const std::string& modeSubkey) {
  static const char kDigits[] = "0123456789ABCDEF";
  auto escaped = [](unsigned char byte) { return std::string{'%', kDigits[byte >> 4], kDigits[byte & 15]}; };
  auto plain = [](unsigned char byte) { return byte >= 0x20 && byte <= 0x7E && byte != '\\' && byte != '%'; };
  std::string key;
  if (deviceName.size() >= 64) {
    for (size_t i = 0; i < 63 && plain(deviceName[i]); ++i) key += deviceName[i];
    key += "%00";
    uint8_t digest[kNameDigestBytes];
    NameDigest(deviceName.data(), deviceName.size(), digest);
    for (uint8_t byte : digest) key += escaped(byte).substr(1);
  } else if (deviceName.find('\\') != std::string::npos) {
    for (unsigned char byte : deviceName) key += plain(byte) ? std::string(1, static_cast<char>(byte)) : escaped(byte);
  } else {
    for (size_t i = 0; i < deviceName.size(); ++i) {
      const bool readsAsEscape = deviceName[i] == '%' && i + 2 < deviceName.size() &&
                                 std::isxdigit(static_cast<unsigned char>(deviceName[i + 1])) &&
                                 std::isxdigit(static_cast<unsigned char>(deviceName[i + 2]));
      key += readsAsEscape ? std::string("%25") : std::string(1, deviceName[i]);
    }
  }
  return std::string(kMemoryRoot) + "\\" + key + "\\" + modeSubkey;
}

bool IsCheck(const Operation& operation) {
  return std::holds_alternative<ExpectCardLayout>(operation) || std::holds_alternative<ExpectCardCount>(operation) ||
         std::holds_alternative<ExpectCardNotPaused>(operation) || std::holds_alternative<ExpectRegistryValue>(operation) ||
         std::holds_alternative<ExpectRegistryKey>(operation) || std::holds_alternative<ExpectWrites>(operation) ||
         std::holds_alternative<ExpectPosts>(operation) || std::holds_alternative<ExpectMemory>(operation) || std::holds_alternative<ExpectEndpoint>(operation) ||
         std::holds_alternative<ExpectToolLaunches>(operation) || std::holds_alternative<ExpectToolLaunch>(operation) ||
         std::holds_alternative<ExpectWindow>(operation) || std::holds_alternative<ExpectComInit>(operation) ||
         std::holds_alternative<ExpectThreads>(operation) || std::holds_alternative<ExpectRegistrationsNone>(operation) ||
         std::holds_alternative<ExpectLeaksNone>(operation);
}

}  // namespace scenario
