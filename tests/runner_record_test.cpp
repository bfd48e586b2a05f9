// tavrin-sim --record's rule for who made a change: what it saw, in the order it saw it, and the
// lines it writes after `start`. The order of arrival is not the order of events (the card's events
// reach the recording after the module's own sink), so the cases give what the recording meets.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/tavrin-sim/record_lines.h"
#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/sim_machine.h"

namespace scenario {
namespace {

// Each constant is a quoted key path and a quoted value name, already in scenario syntax, so it
// can follow `registry set hklm` or `expect registry hklm` unchanged. kMemory belongs after `hkcu`
// instead.
const std::string kConfig = "\"DS\\Speaker Configuration\" \"Speaker Configuration\"";
const std::string kType = "\"DS\\Speaker Type\" \"Speaker Type\"";
const std::string kMemory = "\"Software\\Quivel Tech\\RaDazazi\\Card\\Gaming\" \"Speaker Mode\"";

// The line replays the jack, but the list of checks is empty: a jack leaves no state to compare,
// so it can open a spell and adds no `expect` line to it.
RecordedChange Jack(unsigned long long at, const char* state) {
  return {at, Side::User, std::string("card 0 jack ") + state, {}, ""};
}
// The pair is the thing's name and the check of its state. Layout(150, 0, "quad") gives the line
// `card 0 layout quad`, the thing `card 0 layout` and the check `expect card 0 layout quad`. A
// later change to the same thing replaces the check.
RecordedChange Layout(unsigned long long at, int device, const std::string& layout) {
  const std::string card = "card " + std::to_string(device);
  return {at, Side::Card, card + " layout " + layout, {{card + " layout", "expect " + card + " layout " + layout}}, ""};
}
// The value is part of the thing's name, so kConfig and kType are checked apart, while two writes
// to kConfig leave one check with the later number.
RecordedChange Speakers(unsigned long long at, const std::string& value, int dword) {
  const std::string words = value + " dword " + std::to_string(dword);
  return {at, Side::Windows, "registry set hklm " + words, {{"hklm " + value, "expect registry hklm " + words}}, ""};
}
RecordedChange Memory(unsigned long long at, const std::string& layout) {
  const std::string words = kMemory + " layout " + layout;
  return {at, Side::Memory, "registry set hkcu " + words, {{"hkcu memory", "expect registry hkcu " + words}}, ""};
}
// With neither a line nor a check, this change carries a remark alone, so it can't be replayed as
// a cause.
RecordedChange ToolStart(unsigned long long at) { return {at, Side::Tool, "", {}, "the speaker-setup tool started"}; }

// The lines after `start` that are neither blank nor comments.
std::vector<std::string> Lines(const std::string& text) {
  // Text before `start` is dropped, and so is `start` itself, which leaves just the causes and
  // checks to compare.
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "start") started = true;
    else if (started && !line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// `layouts` holds each device's layout before the first change, indexed by device, with nullopt
// for one that could not be read. A layout in `seen` takes the place of the one given here.
struct Case {
  const char* what;
  std::vector<RecordedChange> seen;
  std::vector<std::optional<std::string>> layouts;
  std::vector<std::string> lines;
};

// A spell's registry checks come before its layout checks, and each readable device gets a layout
// check even if nothing touched it. A registry write that was the cause isn't checked again, but a
// layout that was the cause is: `card 0 layout stereo` is followed by `expect card 0 layout
// stereo`.
TEST(RecordLines, EachSpellIsItsCauseThenTheStateTheModuleLeft) {
  const std::string headphones = "expect card 0 layout headphones";
  // The two quiet rows fix the boundary and where it is measured from. A change exactly kQuietMs
  // after the layout at 200 still belongs to the jack's spell, though it is kQuietMs + 100 after
  // the jack, so the quiet counts from the last change and not from the cause. One millisecond
  // more starts a new spell.
  const Case cases[] = {
      {"the module's answers, seen in the same look as the jack that caused them, follow it",
       {Memory(100, "5.1"), Speakers(100, kConfig, 1), Jack(100, "in"), Layout(100, 0, "headphones")},
       {"5.1"},
       {"card 0 jack in", "expect registry hkcu " + kMemory + " layout 5.1",
        "expect registry hklm " + kConfig + " dword 1", headphones}},
      {"Windows' change answered on the card",
       {Speakers(100, kConfig, 3), Layout(150, 0, "quad")},
       {"5.1"},
       {"registry set hklm " + kConfig + " dword 3", "expect card 0 layout quad"}},
      {"a user's selection answered in Windows",
       {Layout(100, 0, "stereo"), Speakers(120, kConfig, 2)},
       {"5.1"},
       {"card 0 layout stereo", "expect registry hklm " + kConfig + " dword 2", "expect card 0 layout stereo"}},
      {"both DirectSound values before the card moves are one cause",
       {Speakers(100, kConfig, 6), Speakers(105, kType, 6), Layout(200, 0, "5.1")},
       {"stereo"},
       {"registry set hklm " + kConfig + " dword 6", "registry set hklm " + kType + " dword 6",
        "expect card 0 layout 5.1"}},
      {"the memory between two DirectSound values does not end the cause",
       {Speakers(100, kConfig, 6), Memory(102, "stereo"), Speakers(105, kType, 6), Layout(200, 0, "5.1")},
       {"stereo"},
       {"registry set hklm " + kConfig + " dword 6", "registry set hklm " + kType + " dword 6",
        "expect registry hkcu " + kMemory + " layout stereo", "expect card 0 layout 5.1"}},
      {"a thing's last state is checked, once",
       {Jack(100, "out"), Speakers(150, kConfig, 1), Speakers(160, kConfig, 6), Layout(170, 0, "5.1")},
       {"headphones"},
       {"card 0 jack out", "expect registry hklm " + kConfig + " dword 6", "expect card 0 layout 5.1"}},
      {"an answer after the quiet is a cause of its own",
       {Jack(100, "in"), Layout(200, 0, "headphones"), Layout(200 + kQuietMs + 1, 0, "stereo")},
       {"5.1"},
       {"card 0 jack in", headphones, "card 0 layout stereo", "expect card 0 layout stereo"}},
      {"within the quiet it is still the answer",
       {Jack(100, "in"), Layout(200, 0, "headphones"), Layout(200 + kQuietMs, 0, "stereo")},
       {"5.1"},
       {"card 0 jack in", "expect card 0 layout stereo"}},
      {"a user's change seen later in a spell begins a spell of its own",
       {Layout(100, 0, "stereo"), Speakers(120, kConfig, 2), Jack(400, "in"), Layout(450, 0, "headphones")},
       {"5.1"},
       {"card 0 layout stereo", "expect registry hklm " + kConfig + " dword 2", "expect card 0 layout stereo",
        "card 0 jack in", headphones}},
      {"only the memory changed: another program's write",
       {Memory(100, "quad")},
       {"5.1"},
       {"registry set hkcu " + kMemory + " layout quad", "expect card 0 layout 5.1"}},
      {"a tool start is never the cause",
       {ToolStart(100), Layout(150, 0, "7.1")},
       {"5.1"},
       {"card 0 layout 7.1", "expect card 0 layout 7.1"}},
      {"every device's layout is checked, a device that could not be read is not",
       {Jack(100, "in"), Layout(120, 0, "headphones")},
       {"5.1", "quad", std::nullopt},
       {"card 0 jack in", headphones, "expect card 1 layout quad"}},
      {"nothing happened", {}, {"5.1"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(RecordedLines(10, c.seen, c.layouts)), c.lines) << c.what;
  }
}

TEST(RecordLines, ATextNoLineCanSayIsAComment) {
  // The layout given below is nullopt as well, so no layout check is written and the remark is all
  // that could follow `start`.
  RecordedChange unreadable{100, Side::Card, "", {}, "card 0: its layout could not be read after an event"};
  const std::string text = RecordedLines(10, {unreadable}, {std::nullopt});
  EXPECT_NE(text.find("\n# card 0: its layout could not be read after an event\n"), std::string::npos) << text;
  EXPECT_TRUE(Lines(text).empty()) << text;
}

// A recording of the typical road, in the words the recording writes, replays on the simulated
// machine; the same recording with the module's memory answer changed fails on that line.
TEST(RecordLines, ARecordedRoadReplaysAndAWrongAnswerFailsOnItsLine) {
  // This key and the capture interface in setUp name the same device instance, with backslashes
  // here and # there, and differ in letter case. Change one and the other must follow.
  const std::string ds =
      "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI\\VEN_7A31&DEV_0005&"
      "SUBSYS_00000031&REV_04\\4&2B8260C3&0&00F0\\DirectSound";
  const std::string config = "\"" + ds + "\\Speaker Configuration\" \"Speaker Configuration\"";
  const std::string memory = "\"Software\\Quivel Tech\\RaDazazi\\Card-1-0-0-5-000000311\\Gaming\" \"Speaker Mode\"";
  // The starting state agrees with itself: the card is at 5.1 and the DirectSound value is 6, the
  // number that goes with 5.1 in the cases above.
  const std::string setUp =
      "windows xp sp 3\n"
      "device \"Card-1-0-0-5-000000311\" layouts headphones stereo quad 5.1 6.1 7.1 current 5.1\n"
      "capture-interface \"\\\\?\\pci#ven_7a31&dev_0005&subsys_00000031&rev_04#4&2b8260c3&0&00f0#"
      "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\wave\"\n"
      "dsound \"Primary Sound Driver\" \"\"\n"
      "registry set hklm \"" + ds + "\\Speaker Configuration\" \"Speaker Configuration\" dword 6\n"
      "registry key hklm \"" + ds + "\\Speaker Type\"\n";
  // Both registry answers have an empty line, so they can serve as checks but not as causes, and
  // they come before the jack as they would in a real look. The change at 3000 opens a second
  // spell, where dword 3 must bring the card to quad. `remembered` goes into one check alone, so
  // the two recordings differ in a single line.
  auto recorded = [&](const std::string& remembered) {
    const RecordedChange remember{100, Side::Memory, "", {{"memory", "expect registry hkcu " + memory + " layout " + remembered}}, ""};
    const RecordedChange written{100, Side::Windows, "", {{"config", "expect registry hklm " + config + " dword 1"}}, ""};
    return setUp + RecordedLines(10, {remember, written, Jack(100, "in"), Layout(100, 0, "headphones"),
                                      Speakers(3000, config, 3), Layout(3050, 0, "quad")},
                                 {"5.1"});
  };
  // 5.1 is the right answer because it was the layout before the jack went in.
  for (const char* remembered : {"5.1", "stereo"}) {
    const std::string file = recorded(remembered);
    std::istringstream in(file);
    std::ostringstream out, err;
    // The name `-` makes the runner read the recording from `in`, and the factory supplies the
    // simulated machine in place of a fake.
    const int exit = RunCommandLine({"-"}, [] { return std::make_unique<SimMachine>(); }, out, err, {}, &in);
    if (std::string(remembered) == "5.1") {
      EXPECT_EQ(exit, kExitPassed) << out.str() << err.str() << file;
    } else {
      size_t line = 1, at = 0;
      for (size_t found = file.find("expect registry hkcu"); at < found; ++at) line += file[at] == '\n';
      EXPECT_EQ(exit, kExitCheckFailed) << out.str() << err.str();
      EXPECT_NE(out.str().find("  line " + std::to_string(line) + ": expect registry hkcu"), std::string::npos)
          << out.str() << file;
      // The second search starts one character past the first hit, so finding nothing means that
      // exactly one failed check was listed.
      EXPECT_EQ(out.str().find("  line ", out.str().find("  line ") + 1), std::string::npos)
          << "only the memory's check fails:\n" << out.str();
    }
  }
}

}  // namespace
}  // namespace scenario
