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
#include "machine/device_line.h"
#include "machine/line_words.h"
#include "machine/words.h"

namespace scenario {
namespace {

constexpr uint32_t kMaxChannels = 0xFFFF;  // the device format's channel count is 16 bits
constexpr uint32_t kMaxServicePack = 0xFFFF;  // so is the version record's service-pack number
constexpr uint32_t kMaxWaitMilliseconds = 600000;  // ten minutes
// ParseCommand's capture-interface branch dereferences the result of GuidFromText on this text
// without testing it, so it must stay a well-formed GUID in braces.
const char kCaptureClass[] = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";

// Message text only: Parse does not consult it, so a command added to the chain of comparisons
// there has to be added here by hand. The burst handling and the check for files without a command
// quote it too.
const char kACommand[] =
    "a command (let windows device device-service capture-interface interface dsound registry endpoint "
    "endpoint-service shell tool start stop unload card endpoint-change endpoint-notify wait expect)";

using Failed = machine::LineError;
using machine::Join;
using machine::NumberOf;
using machine::Word;

// What the file has set up so far, and whether the module runs: what a line may refer to.
struct FileState {
  // A device's index in a scenario is its position here. The whole set-up is kept, not just a
  // count, because a later card layout line is checked against the layouts its device offers.
  std::vector<CardDeviceSetup> devices;
  // Endpoints are referred to by index alone, so a count is enough to check them.
  uint32_t endpoints = 0;
  bool windowsGiven = false;
  // Goes true at the first start and never back, so set-up stays closed after a stop. `running`
  // follows each start, stop and unload instead.
  bool everStarted = false;
  bool running = false;
};

// Turns the words of one line into one Operation. A new parser is made for each line, while the
// FileState it refers to lives for the whole file and carries what earlier lines set up. The
// methods consume words from left to right by moving at_, and a branch must account for every word
// before it returns, by End() or by looping until AtEnd(). Errors leave as a thrown Failed without
// a line number.
class LineParser : public machine::WordReader {
 public:
  LineParser(const std::vector<Word>& words, FileState& state) : WordReader(words), state_(state) {}

  // Dispatches on the first word. Branches that call Setup do so before reading their arguments,
  // so a set-up line that comes too late is reported as such, whatever else is wrong with it.
  // Registry, endpoint-service, shell and tool lines have no such call and may also come after
  // start; device lines decide for themselves in ParseDevice.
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
      // The option is the only thing that may follow the module name; any other word is refused by
      // Expect.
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
      EndpointServiceFails op{ReadFailure(machine::NamedBy::EndpointService)};
      End();
      return op;
    }
    if (command == "shell") {
      Expect("fails");
      ShellFails op{ReadFailure(machine::NamedBy::Shell)};
      End();
      return op;
    }
    if (command == "tool") return ParseTool();
    if (command == "start") {
      // The flags change only once the line is known to hold nothing more. Start, stop and unload
      // are accepted in any order here: the parser just records the state that endpoint-notify and
      // the set-up lines depend on.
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
  uint32_t ServicePack() {
    const uint32_t sp = Number("a service-pack number");
    if (sp > kMaxServicePack) throw Failed{"expected a service-pack number up to 65535, found " + std::to_string(sp)};
    return sp;
  }
  uint16_t ChannelCount() {
    const uint32_t count = Number("a channel count");
    // Checked while the number still has 32 bits: after the cast 65536 would have become 0 and
    // passed as a valid count.
    if (count > kMaxChannels) throw Failed{"expected a channel count up to 65535, found " + std::to_string(count)};
    return static_cast<uint16_t>(count);
  }
  Hive HiveWord() { return OneOf({"hklm", "hkcu"}) == "hklm" ? Hive::LocalMachine : Hive::CurrentUser; }

  // Hides the base method of the same name and supplies the number of devices set up so far, so a
  // line can refer only to devices above it.
  int DeviceIndex() { return WordReader::DeviceIndex(state_.devices.size()); }
  int EndpointIndex() {
    uint32_t index = Number("an endpoint index");
    // With two endpoints set up, 0 and 1 pass and 2 is refused; with none, every index is refused.
    // The test runs on the unsigned value, so the cast below gets only small numbers.
    if (index >= state_.endpoints) {
      throw Failed{"expected the index of an endpoint set up earlier (" + std::to_string(state_.endpoints) +
                   " so far, counted from 0), found " + std::to_string(index)};
    }
    return static_cast<int>(index);
  }

  // Throws once the first start has been parsed, even if the module has been stopped since.
  // `command` is used only for the message.
  void Setup(const std::string& command) const {
    if (state_.everStarted) {
      throw Failed{"expected set-up commands such as " + command + " before the first start, found it after start"};
    }
  }

  // ---- commands
  Operation ParseWindows() {
    // Reads one of three forms: a failing query, bare version numbers, or a Windows name with
    // options. Only the last returns with SetWindows::named true.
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
      // Set explicitly so that a version without sp means service pack 0.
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
      // Keyword has already moved past the name; stepping back makes Fail report the unknown name
      // and not the word after it.
      --at_;
      Fail(expected);
    }
    version.platformId = found->platformId;
    version.major = found->major;
    version.minor = found->minor;
    version.servicePack = 0;
    bool spGiven = false;
    // The two options may come in either order, each at most once. A separate flag is needed for
    // sp because `sp 0` leaves servicePack at the value it had before; for plain-query-only the
    // query field itself shows that it was given.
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

  // Tells three kinds of line apart by peeking: a hang of an existing device, a failure of an
  // existing device, and otherwise the set-up of a new one. The first two are tried before the
  // everStarted test, which is why they are allowed after start and a new device is not.
  Operation ParseDevice() {
    // `device DEV hangs OPERATION [N] for MS`: the call is named as a failure is.
    if (PeekNumberThen("hangs")) {
      DeviceHangs op;
      op.device = DeviceIndex();
      Expect("hangs");
      op.call = ReadFailure(machine::NamedBy::Device);
      Expect("for");
      op.milliseconds = Number("how long the call hangs, in milliseconds");
      // Zero is refused because a hang of no length would hang nothing, and LongestHang uses 0 for
      // a file without hangs.
      if (op.milliseconds == 0 || op.milliseconds > kMaxWaitMilliseconds)
        throw Failed{"expected a hang of 1 to " + std::to_string(kMaxWaitMilliseconds) + " milliseconds, found " +
                     std::to_string(op.milliseconds)};
      End();
      return op;
    }
    if (machine::NamesEarlierDevice(*this)) {
      const machine::DeviceFailure fails = machine::ReadDeviceFailure(*this, state_.devices.size());
      return DeviceFails{fails.device, fails.failure};
    }
    if (state_.everStarted) {
      if (AtEnd()) Fail("a device index");
      throw Failed{"expected device DEV fails OPERATION [N] after start (devices are set up before the first start), found " +
                   Found()};
    }
    CardDeviceSetup device = machine::ReadDeviceSetup(*this);
    // The new device takes the next index: the first line gets 0, the second 1. It is stored only
    // after its set-up was read, so a line cannot refer to the device it is creating.
    state_.devices.push_back(device);
    return AddDevice{device};
  }

  // Reads a type word and its value and returns the bytes as the registry holds them. Both
  // registry set and expect registry use it, so what is written and what is compared are encoded
  // alike. It does not call End(): callers do, and the check first needs at_ to see which words
  // were consumed.
  RegData Typed() {
    const std::string type = OneOf({"dword", "layout", "binary", "sz"});
    RegData data;
    if (type == "dword") {
      uint32_t value = Number("a dword value");
      data.type = kRegDword;
      // Least significant byte first: 0x12345678 becomes 78 56 34 12.
      for (int i = 0; i < 4; ++i) data.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    } else if (type == "layout") {
      data.type = kRegBinary;
      const Guid layout = Layout().guid;
      data.bytes.assign(layout.bytes.begin(), layout.bytes.end());
    } else if (type == "binary") {
      data.type = kRegBinary;
      // Must come before words_[at_], which would otherwise be read past the end.
      if (AtEnd()) Fail("hexadecimal bytes");
      const std::string hex = words_[at_].text;
      // An odd number of digits is refused before the loop, which therefore can read hex[i + 1]
      // without a further test. `1F` gives one byte, 1 * 16 + 15 = 31; `1F0` is refused.
      if (hex.size() % 2 != 0) Fail("hexadecimal bytes (two digits per byte)");
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = machine::HexDigit(hex[i]);
        const int low = machine::HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) Fail("hexadecimal bytes (two digits per byte)");
        data.bytes.push_back(static_cast<uint8_t>(high * 16 + low));
      }
      // Moved only after all digits were accepted, so that each Fail above still points at the
      // hexadecimal word.
      ++at_;
    } else {
      data.type = kRegSz;
      const std::string text = Text("a text");
      data.bytes.assign(text.begin(), text.end());
      // The terminating zero is part of the stored data: the text ab becomes 61 62 00, three
      // bytes.
      data.bytes.push_back(0);
    }
    return data;
  }

  // Has no set-up test, so the same three verbs prepare the registry before start and change it
  // afterwards. A delete without a value name leaves `value` empty.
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
    // insert reports false for an option already in the set. Without this a repeated option would
    // silently override the first one.
    auto once = [&](const std::string& option) {
      if (!given.insert(option).second) throw Failed{"expected " + option + " at most once, found it twice"};
    };
    const std::set<std::string> options = {"channels", "format-size", "no-format", "speakers", "prop", "prop-lpstr",
                                           "spdif", "topology", "inactive"};
    while (!AtEnd()) {
      // A quoted word is refused even when its text matches an option, since options are keywords
      // and quotes mark free text.
      if (words_[at_].quoted || !options.count(words_[at_].text)) Fail("an endpoint option (" + Join(options) + ")");
      const std::string option = words_[at_++].text;
      if (option == "prop" || option == "prop-lpstr") {
        // Properties may repeat and keep the order of the line, so they skip the once() test. The
        // flag tells the two kinds apart: true for prop, false for prop-lpstr.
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
        // `speakers none` and `speakers 0` differ: the first clears hasSpeakers, the second gives
        // a mask of 0.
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
    // Counted only when the whole line was accepted; from here on later lines may use the new
    // index.
    ++state_.endpoints;
    return AddEndpoint{endpoint};
  }

  // All four words end in the one number SetTool carries, so `refused` and `result 5` give the
  // same operation. The line may also come after start or inside a burst, to change the answer
  // midway.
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
    // Starts out as the variant's first alternative and is replaced in whichever branch runs. The
    // final else stands for notify and relies on OneOf having refused other words: a word added to
    // that list needs its own branch before it.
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
      // Compares GUIDs, not the words, so two spellings of one layout are equal. Only this change
      // is held to the offered layouts; expect card layout may name any layout. DeviceIndex has
      // already checked the subscript.
      for (const auto& item : state_.devices[device].layouts) offered = offered || item == layout.guid;
      if (!offered) throw Failed{"expected a layout that device " + std::to_string(device) + " offers, found " + layout.word};
      op = CardLayout{device, layout};
    } else {
      CardNotify notify{device, 0, 0};
      notify.code = Number("an event code");
      // Negative parameters are written as their unsigned 32-bit form: 4294967295 becomes -1.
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
    // Runs until the line is used up, so no End() is needed after it. An option not given stays
    // empty, which keeps it distinct from one given as 0.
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
    // Tested before the arguments are read. A stop or unload closes this command again until the
    // next start.
    if (!state_.running) throw Failed{"expected endpoint-notify while the module runs (after start), found it while it does not"};
    EndpointNotify op;
    op.endpoint = EndpointIndex();
    const std::string kind = OneOf({"physical-speakers", "physical-speakers-pid", "other"});
    if (kind == "physical-speakers") op.kind = EndpointNotification::PhysicalSpeakers;
    if (kind == "other") op.kind = EndpointNotification::Other;
    if (kind == "physical-speakers-pid") {
      op.kind = EndpointNotification::PhysicalSpeakersPid;
      // Only this kind reads a property id; for the other two pid stays 0 and an extra number is
      // refused by End().
      op.pid = Number("a property id");
    }
    End();
    return op;
  }

  Operation ParseExpect() {
    const std::string what = OneOf({"card", "registry", "writes", "posts", "memory", "endpoint", "tool", "window",
                                    "com-init", "threads", "registrations", "leaks"});
    // Each branch below assigns the operation and the single End() at the bottom refuses leftover
    // words for all of them. The last else stands for leaks, again relying on OneOf.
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
      // The same words can mean the key or a value, so position decides. In `KEY absent` the word
      // is last and the check is about the key; in `KEY NAME absent` two words remain after the
      // key, so NAME is read as a value name and absent applies to it.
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
        // Rebuilds the expectation from the words just consumed, joined by single blanks, so
        // `dword 5` is shown as it was written and not as bytes.
        for (size_t i = from; i < at_; ++i) check.shown += (i > from ? " " : "") + words_[i].text;
        op = check;
      }
    } else if (what == "writes") {
      // The fields after the hive are filled one statement at a time, in the order the words stand
      // on the line.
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
      // Worked out here so that the check carries the subkey along; it stays empty for a mode that
      // has none.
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
        // A channel count is held to 16 bits before it is widened into the 32-bit field; a speaker
        // mask may use all 32.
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
      op = ExpectLeaks{OneOf({"none", "left-to-pull"}) == "left-to-pull"};
    }
    End();
    return op;
  }

  // Refers to the FileState owned by ParseScenario, which outlives each parser.
  FileState& state_;
};

}  // namespace

// What a burst may hold: the changes someone makes on the card, in Windows or to the tool, which
// can come at once; not set-up, the module's start or stop, a wait or a check.
bool IsBurstChange(const Operation& operation) {
  // Works from an explicit list, so a new kind of change is refused inside bursts until it is
  // added here. Failures and hangs of a device are not on the list.
  return std::holds_alternative<CardJack>(operation) || std::holds_alternative<CardDetection>(operation) ||
         std::holds_alternative<CardMode>(operation) || std::holds_alternative<CardLayout>(operation) ||
         std::holds_alternative<CardNotify>(operation) || std::holds_alternative<EndpointChange>(operation) ||
         std::holds_alternative<EndpointNotify>(operation) || std::holds_alternative<SetTool>(operation) ||
         std::holds_alternative<RegistrySet>(operation) || std::holds_alternative<RegistryDelete>(operation) ||
         std::holds_alternative<RegistryKey>(operation);
}

// ReadLines calls the first function for each line with words and the second for comment lines;
// both append to `scenario` in file order. The first handles burst and end itself, since they
// yield no command, and gives other lines to a LineParser sharing `state`. The first failure
// discards everything collected so far.
std::variant<Scenario, ParseError> ParseScenario(const std::string& text) {
  Scenario scenario;
  FileState state;
  int burstLine = 0;  // the line of the burst that is open, else 0
  int burstChanges = 0;
  const std::optional<machine::LineFailure> failed = machine::ReadLines(
      text,
      [&](int number, const std::vector<Word>& words, const std::string& code) {
        if (!words[0].quoted && (words[0].text == "burst" || words[0].text == "end")) {
          const bool opens = words[0].text == "burst";
          if (words.size() > 1) throw Failed{"expected the end of the line, found \"" + words[1].text + "\""};
          if (opens && burstLine)
            throw Failed{"expected the end of the burst begun at line " + std::to_string(burstLine) + ", found burst"};
          if (!opens && !burstLine) throw Failed{std::string("expected ") + kACommand + ", found \"end\" outside a burst"};
          if (opens) {
            burstLine = number;
            burstChanges = 0;
            return;
          }
          // Comment lines do not raise burstChanges, so a burst holding only comments is refused
          // like an empty one.
          if (burstChanges == 0)
            throw Failed{"expected a change in the burst begun at line " + std::to_string(burstLine) + ", found end"};
          // Every change of the burst but its last is made without waiting for rest after it.
          bool last = true;
          for (auto it = scenario.commands.rbegin(); it != scenario.commands.rend() && it->line > burstLine; ++it) {
            if (std::holds_alternative<Note>(it->operation)) continue;
            it->withNext = !last;
            last = false;
          }
          burstLine = 0;
          return;
        }
        LineParser parser(words, state);
        // Parsing comes before the burst test, so a malformed line is reported for its own error
        // first. It may already have changed `state`, which does not matter because a refusal ends
        // the whole parse.
        Operation operation = parser.Parse();
        if (burstLine) {
          if (!IsBurstChange(operation))
            throw Failed{"expected a change of the card, of Windows or of the tool in the burst begun at line " +
                         std::to_string(burstLine) + ", found \"" + words[0].text + "\""};
          ++burstChanges;
        }
        scenario.commands.push_back({number, code, std::move(operation)});
      },
      [&](int number, const std::string& code, const std::string& comment) {
        scenario.commands.push_back({number, code, Note{comment}});
      });
  // Must precede the open-burst test: a line that fails inside a burst leaves burstLine set, and
  // the missing end would then hide the real error.
  if (failed) return ParseError{failed->line, failed->message};
  if (burstLine) {
    // One more than the newlines counted: a file of two lines gives 2 without a final newline and
    // 3 with one.
    const int lastLine = 1 + static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(machine::TextStart(text)), text.end(), '\n'));
    return ParseError{lastLine, "expected the end of the burst begun at line " + std::to_string(burstLine) +
                                    ", found the end of the file"};
  }
  // Same order as the indices in the operations, so deviceNames[device] is the name of the device
  // an operation means.
  for (const auto& device : state.devices) scenario.deviceNames.push_back(device.name);
  return scenario;
}

std::variant<Scenario, ParseError> ParseScenarioFile(const std::string& text) {
  auto parsed = ParseScenario(text);
  const Scenario* scenario = std::get_if<Scenario>(&parsed);
  // A file that failed to parse keeps its own error; the test for commands applies only to one
  // that parsed.
  if (!scenario) return parsed;
  const bool anyCommand = std::any_of(scenario->commands.begin(), scenario->commands.end(),
                                      [](const Command& command) { return !std::holds_alternative<Note>(command.operation); });
  if (anyCommand) return parsed;
  // A file that does nothing is a mistake (the wrong file, an empty one), never a pass: named at
  // its last line that holds anything.
  int line = 0;
  int lastWritten = 0;
  // The bound includes text.size() so that a last line without a newline is still looked at. After
  // a final newline this adds one empty pass, which finds nothing and ends the loop.
  for (size_t from = machine::TextStart(text); from <= text.size(); ++line) {
    size_t newline = text.find('\n', from);
    if (newline == std::string::npos) newline = text.size();
    // On a blank line the search stops at the newline itself or returns npos, and neither is below
    // `newline`, so the line does not count. For a comment line followed by two blank ones the
    // result is 1.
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
  // Taking an unsigned char matters: bytes from 0x80 up would be negative as a signed char,
  // whereas here they simply fail the upper bound.
  auto plain = [](unsigned char byte) { return byte >= 0x20 && byte <= 0x7E && byte != '\\' && byte != '%'; };
  std::string key;
  if (deviceName.size() >= 64) {
    // Stops at the first byte that is not plain and does not skip it: a long name beginning
    // `ab\cd` contributes only `ab`. The length test above keeps the index in range.
    for (size_t i = 0; i < 63 && plain(deviceName[i]); ++i) key += deviceName[i];
    key += "%00";
    // Taken over the whole name, so long names that share their first 63 bytes still get different
    // keys.
    uint8_t digest[kNameDigestBytes];
    NameDigest(deviceName.data(), deviceName.size(), digest);
    // Reuses the escape for its two digits and drops the '%': 0x0F adds 0F.
    for (uint8_t byte : digest) key += escaped(byte).substr(1);
  } else if (deviceName.find('\\') != std::string::npos) {
    // For example `A\B%` becomes `A%5CB%25`.
    for (unsigned char byte : deviceName) key += plain(byte) ? std::string(1, static_cast<char>(byte)) : escaped(byte);
  } else {
    for (size_t i = 0; i < deviceName.size(); ++i) {
      // The length test keeps both following bytes inside the name. `50%ab` becomes `50%25ab`,
      // while `100%` and `5%zz` stay as they are. The casts are needed because isxdigit is
      // undefined for negative values.
      const bool readsAsEscape = deviceName[i] == '%' && i + 2 < deviceName.size() &&
                                 std::isxdigit(static_cast<unsigned char>(deviceName[i + 1])) &&
                                 std::isxdigit(static_cast<unsigned char>(deviceName[i + 2]));
      key += readsAsEscape ? std::string("%25") : std::string(1, deviceName[i]);
    }
  }
  return std::string(kMemoryRoot) + "\\" + key + "\\" + modeSubkey;
}

// Everything not listed counts as no check, comments included. A new Expect type must be added
// here as well as to the variant, or it will be taken for an operation to carry out.
bool IsCheck(const Operation& operation) {
  return std::holds_alternative<ExpectCardLayout>(operation) || std::holds_alternative<ExpectCardCount>(operation) ||
         std::holds_alternative<ExpectCardNotPaused>(operation) || std::holds_alternative<ExpectRegistryValue>(operation) ||
         std::holds_alternative<ExpectRegistryKey>(operation) || std::holds_alternative<ExpectWrites>(operation) ||
         std::holds_alternative<ExpectPosts>(operation) || std::holds_alternative<ExpectMemory>(operation) || std::holds_alternative<ExpectEndpoint>(operation) ||
         std::holds_alternative<ExpectToolLaunches>(operation) || std::holds_alternative<ExpectToolLaunch>(operation) ||
         std::holds_alternative<ExpectWindow>(operation) || std::holds_alternative<ExpectComInit>(operation) ||
         std::holds_alternative<ExpectThreads>(operation) || std::holds_alternative<ExpectRegistrationsNone>(operation) ||
         std::holds_alternative<ExpectLeaks>(operation);
}

}  // namespace scenario
