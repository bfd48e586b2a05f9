#include "tools/tavrin-sim/soak.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <variant>
#include <vector>

#include "contract/card_events.h"
#include "contract/layouts.h"
#include "machine/words.h"

namespace scenario {
namespace {

// A fixed sequence for each draw number, the same on every machine and build.
struct Draw {
  uint64_t state;
  explicit Draw(uint64_t number) : state(number * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    if (state == 0) state = 1;
  }
  size_t Below(size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % bound);
  }
  template <typename T>
  const T& Pick(const std::vector<T>& items) { return items[Below(items.size())]; }
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// What the file set up, as far as the changes and the agreement need it.
struct Setup {
  std::vector<std::string> setupText;  // the file's lines up to and including its first start
  std::vector<CardDeviceSetup> devices;
  std::vector<EndpointSetup> endpoints;
  std::vector<std::string> speakerKeys;  // hklm keys the file gives a "Speaker Configuration"
  bool endpointPath = false;
  // The file makes something fail: the agreement is then not judged (a failure only skips its
  // step, and which the soak cannot tell).
  bool faulty = false;
  std::vector<int> resumeRefused;  // devices whose ResumeEvents the file makes fail: they may stay paused
};

// One change, or a burst of several made without waiting for rest between them.
using Step = std::vector<std::string>;

// The Windows channel mask of a layout the card can take; none for headphones and for a layout the
// catalogue does not know (nothing is then judged).
std::optional<uint32_t> MaskOf(const Guid& layout) {
  const struct {
    const SpeakerLayout& layout;
    uint32_t mask;
  } kMasks[] = {{LAYOUT_STEREO, 0x3},   {LAYOUT_QUAD, 0x33},     {LAYOUT_QUAD_B, 0x33},
                {LAYOUT_5_1, 0x3F},     {LAYOUT_5_1_SIDE, 0x60F}, {LAYOUT_6_1, 0x13F},
                {LAYOUT_6_1_SIDE, 0x70F}, {LAYOUT_7_1, 0x63F}};
  for (const auto& entry : kMasks)
    if (Guid(entry.layout) == layout) return entry.mask;
  return std::nullopt;
}

int Speakers(uint32_t mask) {
  int count = 0;
  for (; mask; mask &= mask - 1) ++count;
  return count;
}

// The three ids a device name carries, as the endpoint's texts hold them: the fourth and fifth
// fields and the last one without its final character, in lower-case hexadecimal.
std::optional<std::vector<std::string>> IdTexts(const std::string& name) {
  std::vector<std::string> fields;
  std::stringstream split(name);
  for (std::string field; std::getline(split, field, '-');) fields.push_back(field);
  if (fields.size() < 6) return std::nullopt;  // judged only for names of the plain shape
  auto hex = [](std::string text) -> std::optional<std::string> {
    uint32_t value = 0;
    for (char c : text) {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!std::isxdigit(static_cast<unsigned char>(lower))) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(lower)) ? lower - '0' : lower - 'a' + 10);
    }
    char out[16];
    std::snprintf(out, sizeof out, "%x", value);
    return std::string(out);
  };
  const std::string& last = fields.back();
  const auto a = hex(fields[3]);
  const auto b = hex(fields[4]);
  const auto c = hex(last.empty() ? last : last.substr(0, last.size() - 1));
  if (!a || !b || !c || fields[3].size() > 8 || fields[4].size() > 8 || last.size() > 9) return std::nullopt;
  return std::vector<std::string>{*a, *b, *c};
}

// Whether a device takes part in the mirroring for certain: no sync entry, or the last readable one
// not 0, on a short list (a long one is judged elsewhere) that its layout control offers.
bool SurelyMirrored(const CardDeviceSetup& device) {
  if (device.features.size() > 4 || device.withoutLayoutControl || device.descriptorFails) return false;
  bool on = true;
  for (const CardFeature& feature : device.features)
    if (feature.id == FEATURE_SYNC && feature.readable) on = feature.value != 0;
  return on;
}

// The devices whose ids one of the endpoint's wide texts holds.
std::vector<int> DevicesOf(const EndpointSetup& endpoint, const std::vector<CardDeviceSetup>& devices) {
  std::vector<int> found;
  for (size_t d = 0; d < devices.size(); ++d) {
    const auto ids = IdTexts(devices[d].name);
    if (!ids) continue;
    for (const EndpointProperty& property : endpoint.properties) {
      if (!property.wide) continue;
      if (std::all_of(ids->begin(), ids->end(), [&](const std::string& id) { return property.text.find(id) != std::string::npos; })) {
        found.push_back(static_cast<int>(d));
        break;
      }
    }
  }
  return found;
}

std::string ChangeLine(Draw& draw, const Setup& setup) {
  std::vector<int> kinds;  // 0 card, 1 Windows, 2 tool
  if (!setup.devices.empty()) kinds.insert(kinds.end(), {0, 0, 0, 0});
  if (!setup.endpoints.empty() || !setup.speakerKeys.empty()) kinds.insert(kinds.end(), {1, 1, 1});
  if (setup.endpointPath) kinds.push_back(2);
  if (kinds.empty()) return "# nothing to change";
  const int kind = draw.Pick(kinds);
  if (kind == 0) {
    const size_t device = draw.Below(setup.devices.size());
    const std::string card = "card " + std::to_string(device) + " ";
    switch (draw.Below(6)) {
      case 0: return card + (draw.Below(2) ? "jack in" : "jack out");
      case 1: return card + "detection " + std::to_string(draw.Below(2));
      case 2: return card + "mode " + draw.Pick(std::vector<std::string>{"gaming", "entertainment", "audiocreation"});
      case 3: {
        static const std::vector<std::string> kNotifies = {"0x801 0", "0x809 0xC0001101", "0x809 0xC0001103",
                                                           "0x80B 0", "0x809 0"};
        return card + "notify " + draw.Pick(kNotifies);
      }
      default: {
        const std::vector<Guid>& layouts = setup.devices[device].layouts;
        if (layouts.empty()) return card + "jack out";
        return card + "layout " + machine::LayoutWord(draw.Pick(layouts));
      }
    }
  }
  if (kind == 1) {
    const bool endpoint = setup.speakerKeys.empty() || (!setup.endpoints.empty() && draw.Below(2));
    if (endpoint) {
      static const std::vector<std::pair<int, uint32_t>> kFormats = {
          {2, 0x3}, {4, 0x33}, {6, 0x3F}, {6, 0x60F}, {7, 0x13F}, {7, 0x70F}, {8, 0x63F}, {3, 0x7}, {1, 0x4}};
      const auto& [channels, speakers] = draw.Pick(kFormats);
      return "endpoint-change " + std::to_string(draw.Below(setup.endpoints.size())) + " channels " +
             std::to_string(channels) + " speakers " + Hex(speakers);
    }
    static const std::vector<uint32_t> kConfigurations = {1, 3, 4, 6, 7, 8, 0x140004, 5, 0};
    return "registry set hklm \"" + draw.Pick(setup.speakerKeys) + "\" \"Speaker Configuration\" dword " +
           Hex(draw.Pick(kConfigurations));
  }
  return "tool " + draw.Pick(std::vector<std::string>{"ok", "ok", "refused", "missing"});
}

std::vector<Step> DrawSteps(const Setup& setup, const SoakOptions& options) {
  Draw draw(options.draw);
  std::vector<Step> steps;
  for (int made = 0; made < options.changes;) {
    // About one step in five is a burst of two to four changes from both sides at once.
    const int size = draw.Below(5) == 0 ? 2 + static_cast<int>(draw.Below(3)) : 1;
    Step step;
    for (int i = 0; i < size && made < options.changes; ++i, ++made) step.push_back(ChangeLine(draw, setup));
    steps.push_back(step);
  }
  return steps;
}

// The lines that end every run: the tool working again and the card changing on every device (to
// one layout and then another, so that the last one is a change whatever the card was on), after
// which the agreement is judged. A refused start lets Windows win until the card changes again.
std::vector<std::string> ClosingLines(const Setup& setup) {
  if (!setup.endpointPath) return {};
  std::vector<std::string> lines = {"tool ok"};
  for (size_t d = 0; d < setup.devices.size(); ++d) {
    std::vector<Guid> speakers;
    for (const Guid& layout : setup.devices[d].layouts)
      if (MaskOf(layout) && std::find(speakers.begin(), speakers.end(), layout) == speakers.end()) speakers.push_back(layout);
    if (speakers.size() < 2) continue;
    for (size_t i : {size_t{0}, size_t{1}})
      lines.push_back("card " + std::to_string(d) + " layout " + machine::LayoutWord(speakers[i]));
  }
  return lines;
}

// Which check a run failed: a shorter case must fail the same one to stand for it.
enum class Check { None, Runnable, Rest, Paused, Growing, Agreement, LeftAfterStop };

struct Verdict {
  bool failed = false;
  size_t step = 0;  // the step after which a check failed (steps.size(): the closing lines or stop)
  std::string what;
  std::string use;  // what the host process held, on a machine that tells
  Check check = Check::None;
};

Verdict Failed(Check check, size_t step, std::string what) { return Verdict{true, step, std::move(what), "", check}; }

// How far the host's use may rise once more after the middle of a run without counting as growth:
// high-water marks of the host's own machinery, seen under Wine at random points of a run whatever
// the module did: its heap commits about 1 MiB more at a time as it grows, and the apartment's
// worker threads (a thread handle and an event each) grow with the largest burst so far. A leak of
// one record or handle per change goes past them within a long run.
constexpr uint64_t kPrivateBytesSlack = 2 * 1024 * 1024;
constexpr uint32_t kHandlesSlack = 4;
const std::string kGrowing = "the host kept growing after the first tenth of the changes: ";

// After the first tenth of the steps (the warm-up: the host's first endpoint enumerator, Wine's
// first worker threads), the host's handles and private bytes stop growing: the second half of the
// steps takes them no higher than the steps from the first tenth to the half did, by more than the
// slack above; a leak keeps rising to the end. The samples are taken in the host process itself
// (the runner hosts the module), so they are folded in as they come, in room that does not grow
// with the run: the two peaks and the use at each tenth.
class UseTrend {
 public:
  // `samples`: how many the run will take, one after each step and one at its end.
  explicit UseTrend(size_t samples) : total_(samples), tenth_(samples / 10), half_(samples / 2) {}

  void Add(const ProcessUse& use) {
    const size_t i = taken_++;
    if (total_ < 10 || i >= total_) return;
    if (i >= tenth_) {
      ProcessUse& peak = i < half_ ? middle_ : last_;
      peak.handles = std::max(peak.handles, use.handles);
      peak.privateBytes = std::max(peak.privateBytes, use.privateBytes);
    }
    if ((i + 1) % tenth_ == 0) marks_ += " " + std::to_string(use.handles) + "/" + std::to_string(use.privateBytes / 1024);
  }

  std::optional<std::string> StillGrowing(std::string* use) const {
    if (total_ < 10 || taken_ != total_) return std::nullopt;
    *use = "host at each tenth:" + marks_ + " handles/KiB private";
    if (last_.handles > middle_.handles + kHandlesSlack || last_.privateBytes > middle_.privateBytes + kPrivateBytesSlack) {
      return kGrowing + *use;
    }
    return std::nullopt;
  }

 private:
  size_t total_;
  size_t tenth_;
  size_t half_;
  size_t taken_ = 0;
  ProcessUse middle_, last_;
  std::string marks_;
};

// The scenario text of a run: the set-up, the changes (a burst as a block of its own) and the
// closing lines.
std::string RunText(const Setup& setup, const std::vector<Step>& steps, size_t count) {
  std::string text;
  for (const std::string& line : setup.setupText) text += line + "\n";
  for (size_t s = 0; s < count; ++s) {
    if (steps[s].size() > 1) text += "burst  # made at once, without waiting for rest between them\n";
    for (const std::string& line : steps[s]) text += line + "\n";
    if (steps[s].size() > 1) text += "end\n";
  }
  for (const std::string& line : ClosingLines(setup)) text += line + "\n";
  return text;
}

// Plays the set-up and the first `count` steps on a fresh machine, with the checks after each step,
// the agreement after the closing lines, and stop.
Verdict Play(const Setup& setup, const std::vector<Step>& steps, size_t count, const SoakOptions& options,
             const MachineFactory& factory, Progress* progress = nullptr) {
  const std::string text = RunText(setup, steps, count);
  auto parsed = ParseScenario(text);
  if (const ParseError* error = std::get_if<ParseError>(&parsed)) {
    return Failed(Check::Runnable, 0, "the soak made a line the runner refuses: " + error->message);
  }
  const Scenario& scenario = std::get<Scenario>(parsed);
  std::unique_ptr<Machine> machine = factory();
  if (options.delivery && !machine->SetDelivery(*options.delivery)) {
    return Failed(Check::Runnable, 0, "this machine cannot choose where card events are handled");
  }
  // Which step each command belongs to: the set-up's lines come first, each step's lines after.
  const int setupLines = static_cast<int>(setup.setupText.size());
  std::vector<int> stepOfLine(static_cast<size_t>(setupLines) + 1, -1);
  for (size_t s = 0; s < count; ++s) {
    if (steps[s].size() > 1) stepOfLine.push_back(-1);  // the burst's opening line
    for (size_t i = 0; i < steps[s].size(); ++i) stepOfLine.push_back(static_cast<int>(s));
    if (steps[s].size() > 1) stepOfLine.push_back(-1);  // and its end
  }
  const std::vector<Command>& commands = scenario.commands;
  const int devices = static_cast<int>(setup.devices.size());
  UseTrend trend(count + 1);
  auto judgeStep = [&](size_t step) -> std::optional<Verdict> {
    if (!machine->Settle()) return Failed(Check::Rest, step, "did not settle");
    machine->TakeTrace();  // what the machine recorded for a trace is let go, not kept for the run
    machine->ForgetToolLaunches();  // and so are the launches: the soak judges none of them
    if (const std::optional<ProcessUse> use = machine->HostUse()) trend.Add(*use);
    for (int d = 0; d < devices; ++d) {
      if (std::count(setup.resumeRefused.begin(), setup.resumeRefused.end(), d)) continue;
      if (int paused = machine->CardPausedCookies(d)) {
        return Failed(Check::Paused, step, "device " + std::to_string(d) + " has " + std::to_string(paused) +
                                       " event source(s) left paused");
      }
    }
    return std::nullopt;
  };
  try {
    for (size_t at = 0; at < commands.size();) {
      const Command& command = commands[at];
      const int line = command.line;
      const int step = line < static_cast<int>(stepOfLine.size()) ? stepOfLine[static_cast<size_t>(line)] : -1;
      if (step < 0) {
        // The set-up and the closing lines, one at a time; the set-up's own checks are not judged.
        if (!IsCheck(command.operation) && !std::holds_alternative<Note>(command.operation)) {
          CarryOut(command.operation, *machine);
          if (!machine->Settle()) return Failed(Check::Rest, line <= setupLines ? 0 : count, "did not settle");
        }
        ++at;
        continue;
      }
      // Every line of the step at once, then the checks.
      for (; at < commands.size() && commands[at].line < static_cast<int>(stepOfLine.size()) &&
             stepOfLine[static_cast<size_t>(commands[at].line)] == step;
           ++at)
        CarryOut(commands[at].operation, *machine);
      if (auto verdict = judgeStep(static_cast<size_t>(step))) return *verdict;
      if (progress) progress->Update(static_cast<size_t>(step) + 1);
    }
    if (auto verdict = judgeStep(count)) return *verdict;
    std::string use;
    if (std::optional<std::string> growing = trend.StillGrowing(&use)) return Failed(Check::Growing, count, *growing);
    // The agreement: each endpoint of exactly one device, a mirrored one that is not on headphones,
    // has as many channels as the card's layout has speakers.
    if (!ClosingLines(setup).empty() && !setup.faulty) {
      for (size_t e = 0; e < setup.endpoints.size(); ++e) {
        const EndpointSetup& endpoint = setup.endpoints[e];
        // An endpoint whose id the tool's command line cannot carry is passed over.
        const bool passedOver = endpoint.id.empty() || endpoint.id.size() >= 260;
        // A format cut short holds no channel count the agreement could be read from.
        if (endpoint.hasFormat && endpoint.formatSize != 40) continue;
        if (!endpoint.active || endpoint.topology == EndpointTopology::Spdif || passedOver) continue;
        const std::vector<int> owners = DevicesOf(endpoint, setup.devices);
        if (owners.size() != 1 || !SurelyMirrored(setup.devices[static_cast<size_t>(owners[0])])) continue;
        const std::optional<Guid> layout = machine->CardLayout(owners[0]);
        const std::optional<uint32_t> mask = layout ? MaskOf(*layout) : std::nullopt;
        if (!mask) continue;
        const EndpointState state = machine->Endpoint(static_cast<int>(e));
        if (!state.hasFormat || state.formatSize < 4 || state.channels != Speakers(*mask)) {
          return Failed(Check::Agreement, count, "endpoint " + std::to_string(e) + " has " + std::to_string(state.channels) +
                                   " channels while its device " + std::to_string(owners[0]) + " is on " +
                                   machine::LayoutWord(*layout));
        }
      }
    }
    machine->Stop();
    if (!machine->Settle()) return Failed(Check::Rest, count, "did not settle after stop");
    const std::vector<std::string> left = LeftOnceHangsEnd(*machine, LongestHang(scenario));
    if (!left.empty()) {
      std::string text;
      for (const auto& item : left) text += (text.empty() ? "" : "; ") + item;
      return Failed(Check::LeftAfterStop, count, "left after stop: " + text);
    }
    return Verdict{false, 0, "", use};
  } catch (const std::exception& error) {
    return Failed(Check::Runnable, count, std::string("machine error: ") + error.what());
  }
  return Verdict{};
}

// The --deliver option that makes a rerun hand card events to the module as this run did.
std::string DeliveryOption(const std::optional<Delivery>& delivery) {
  if (!delivery) return "";
  switch (delivery->rule) {
    case Delivery::Rule::After: return " --deliver after";
    case Delivery::Rule::Inside: return " --deliver inside";
    case Delivery::Rule::AtPoint: return " --deliver " + std::to_string(delivery->point);
  }
  return "";
}

// Runs the shortening may make after the prefix is found: enough to take a few hundred steps down
// to the few a fault needs, bounded so that a machine whose runs are slow still ends.
constexpr int kShorteningRuns = 1000;

// Leaves out of a failing case what its failure does not need: runs of steps, halving in length
// down to single steps, then single lines of the bursts that are left, until nothing more can go.
// A case without some steps stands for the one with them only when it fails the same check. On
// return `*shortest` is the verdict of the case returned, and `*complete` false when the runs ran
// out before nothing more could go.
std::vector<Step> WithoutUnneeded(const Setup& setup, std::vector<Step> steps, const SoakOptions& options,
                                  const MachineFactory& factory, Verdict* shortest, bool* complete) {
  int runs = 0;
  *complete = true;
  const Check check = shortest->check;
  auto stillFails = [&](const std::vector<Step>& tried) {
    if (runs == kShorteningRuns) {
      *complete = false;
      return false;
    }
    ++runs;
    Verdict verdict = Play(setup, tried, tried.size(), options, factory);
    if (!verdict.failed || verdict.check != check) return false;
    *shortest = std::move(verdict);
    return true;
  };
  auto without = [](const std::vector<Step>& from, size_t at, size_t length) {
    std::vector<Step> rest(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(at));
    rest.insert(rest.end(), from.begin() + static_cast<std::ptrdiff_t>(std::min(from.size(), at + length)), from.end());
    return rest;
  };
  for (size_t length = std::max<size_t>(1, steps.size() / 2); length > 1; length /= 2) {
    for (size_t at = 0; at < steps.size();) {
      std::vector<Step> tried = without(steps, at, length);
      if (stillFails(tried)) {
        steps = std::move(tried);
      } else {
        at += length;
      }
    }
  }
  for (bool dropped = true; dropped && *complete;) {
    dropped = false;
    for (size_t at = 0; at < steps.size();) {
      std::vector<Step> tried = without(steps, at, 1);
      if (stillFails(tried)) {
        steps = std::move(tried);
        dropped = true;
      } else {
        ++at;
      }
    }
    for (size_t s = 0; s < steps.size(); ++s) {
      for (size_t line = 0; steps[s].size() > 1 && line < steps[s].size();) {
        std::vector<Step> tried = steps;
        tried[s].erase(tried[s].begin() + static_cast<std::ptrdiff_t>(line));
        if (stillFails(tried)) {
          steps = std::move(tried);
          dropped = true;
        } else {
          ++line;
        }
      }
    }
  }
  return steps;
}

std::optional<Setup> ReadSetup(const ScenarioFile& file, std::string* why) {
  Setup setup;
  const auto start = std::find_if(file.scenario.commands.begin(), file.scenario.commands.end(),
                                  [](const Command& c) { return std::holds_alternative<Start>(c.operation); });
  if (start == file.scenario.commands.end()) {
    *why = "has no start: the soak changes things once the module runs";
    return std::nullopt;
  }
  std::istringstream lines(file.text);
  int number = 0;
  for (std::string line; number < start->line && std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    setup.setupText.push_back(line);
  }
  WindowsVersion version;
  auto noteFailure = [&setup](int device, const Failure& failure) {
    setup.faulty = true;
    if (failure.operation == machine::Operation::ResumeEvents) setup.resumeRefused.push_back(device);
  };
  for (const Command& command : file.scenario.commands) {
    if (const auto* add = std::get_if<AddDevice>(&command.operation)) {
      for (const Failure& failure : add->device.failures) noteFailure(static_cast<int>(setup.devices.size()), failure);
      if (add->device.descriptorFails) setup.faulty = true;
      setup.devices.push_back(add->device);
    }
    if (const auto* fails = std::get_if<DeviceFails>(&command.operation)) noteFailure(fails->device, fails->failure);
    const Operation& op = command.operation;
    if (std::holds_alternative<EndpointServiceFails>(op) || std::holds_alternative<ShellFails>(op) ||
        std::holds_alternative<DeviceServiceAbsent>(op))
      setup.faulty = true;
  }
  setup.devices.clear();
  for (auto it = file.scenario.commands.begin(); it != start; ++it) {
    if (const auto* add = std::get_if<AddDevice>(&it->operation)) setup.devices.push_back(add->device);
    if (const auto* add = std::get_if<AddEndpoint>(&it->operation)) setup.endpoints.push_back(add->endpoint);
    if (const auto* windows = std::get_if<SetWindows>(&it->operation)) version = windows->version;
    if (const auto* set = std::get_if<RegistrySet>(&it->operation)) {
      if (set->hive == Hive::LocalMachine && Lower(set->value) == "speaker configuration")
        setup.speakerKeys.push_back(set->key);
    }
  }
  setup.endpointPath = version.query != WindowsVersion::Query::Fails && version.platformId == 2 && version.major >= 6;
  if (setup.endpointPath) setup.speakerKeys.clear();  // Windows keeps its layout in the endpoints there
  return setup;
}

}  // namespace

int RunSoak(const std::string& path, const SoakOptions& options, const MachineFactory& factory, std::ostream& out,
            std::ostream& err) {
  const ScenarioFile file = LoadScenarioFile(path, std::cin);
  if (!file.refusal.empty()) {
    err << file.refusal << "\n";
    return kExitUnreadable;
  }
  std::string why;
  const std::optional<Setup> setup = ReadSetup(file, &why);
  if (!setup) {
    err << path << ": " << why << "\n";
    return kExitUnreadable;
  }
  const std::vector<Step> steps = DrawSteps(*setup, options);
  Verdict verdict;
  {
    Progress progress(options.progress, "soak", "steps", steps.size());
    verdict = Play(*setup, steps, steps.size(), options, factory, &progress);
  }
  if (!verdict.failed) {
    out << "PASS " << path << ": " << options.changes << " changes in " << steps.size() << " steps, draw "
        << options.draw << (verdict.use.empty() ? "" : "; " + verdict.use) << "\n";
    return kExitPassed;
  }
  out << "FAIL " << path << ": draw " << options.draw << ": after step " << verdict.step << " of " << steps.size()
      << ": " << verdict.what << "\n";
  if (verdict.what.rfind(kGrowing, 0) == 0) return kExitCheckFailed;  // a shorter run shows no trend
  // The shortest prefix of steps that still fails, found by halving the gap.
  size_t passing = 0;  // no prefix shorter than this is known to fail
  size_t failing = std::min(steps.size(), verdict.step + 1);
  Verdict shortest = verdict;
  if (failing > 0 && !Play(*setup, steps, 0, options, factory).failed) {
    while (failing - passing > 1) {
      const size_t middle = passing + (failing - passing) / 2;
      const Verdict tried = Play(*setup, steps, middle, options, factory);
      if (tried.failed) {
        failing = middle;
        shortest = tried;
      } else {
        passing = middle;
      }
    }
  } else {
    failing = 0;
    shortest = Play(*setup, steps, 0, options, factory);
  }
  out << "The shortest failing prefix, " << failing << " step(s), fails with: " << shortest.what << "\n";
  out.flush();  // the finding stands even if the shortening below is cut off
  bool complete = true;
  const std::vector<Step> needed =
      failing == 0 ? std::vector<Step>{}
                   : WithoutUnneeded(*setup, std::vector<Step>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(failing)),
                                     options, factory, &shortest, &complete);
  size_t lines = 0;
  for (const Step& step : needed) lines += step.size();
  out << "Without what it does not need, " << needed.size() << " step(s) of " << lines
      << " change(s) fail with: " << shortest.what << "\n";
  if (!complete) {
    out << "(the shortening stopped after " << kShorteningRuns << " runs: some of these may not be needed)\n";
  }
  out << "As a scenario:\n\n"
      << "# tavrin-sim" << DeliveryOption(options.delivery) << " --soak " << options.changes << " --draw "
      << options.draw << " " << path << "\n"
      << RunText(*setup, needed, needed.size()) << "stop\nexpect leaks none\n";
  return kExitCheckFailed;
}

}  // namespace scenario
