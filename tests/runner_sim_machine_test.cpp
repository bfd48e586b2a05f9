// The runner's Machine on the simulated platform: that each scenario word reaches the simulated
// machine as the format means it, and that read-backs and the trace show what the machine holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "contract/layouts.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/host/module_host.h"
#include "platform/sim/machine.h"
#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/soak.h"
#include "tools/tavrin-sim/sim_machine.h"
#include "machine/words.h"
#include "tests/effect_printer.h"
#include "tests/runner_parse.h"

namespace scenario {
namespace {

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs the text on the machine; every check in it must hold.
void RunText(SimMachine& machine, const std::string& text) {
  std::ostringstream trace;
  RunResult result = RunScenario(Parse(text), machine, false, trace);
  EXPECT_EQ(result.machineError, "") << "line " << result.machineErrorLine;
  for (const auto& failure : result.failures) ADD_FAILURE() << "line " << failure.line << ": " << failure.text << ", actual " << failure.actual;
}

TEST(RunnerSimMachine, DeviceSetUpReachesTheCard) {
  SimMachine machine;
  RunText(machine,
      "device A layouts headphones stereo 5.1-side current 5.1-side mode entertainment jack in detection 2 "
      "sync 0 sync unreadable feature 9 4 fails GetItem 3\n"
      "device B layouts {01234567-89AB-CDEF-0123-456789ABCDEF}\n");
  ASSERT_EQ(sim::CardDeviceCount(), 2);
  EXPECT_EQ(sim::CardCurrentItem(0), 2u);
  ASSERT_TRUE(sim::CardLayout(0).has_value());
  EXPECT_TRUE(Same(*sim::CardLayout(0), LAYOUT_5_1_SIDE));
  EXPECT_TRUE(Same(sim::CardMode(0), MODE_ENTERTAINMENT));
  const auto features = sim::CardFeatures(0);
  ASSERT_EQ(features.size(), 3u);
  EXPECT_TRUE(features[0].id == 1 && features[0].value == 0 && features[0].readable);
  EXPECT_TRUE(features[1].id == 1 && !features[1].readable);
  EXPECT_TRUE(features[2].id == 9 && features[2].value == 4);
  // The failure is the device's own, on its third call.
  EXPECT_FALSE(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(0)));
  EXPECT_FALSE(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(1)));
  EXPECT_FALSE(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(0)));
  EXPECT_TRUE(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(0)));
  EXPECT_EQ(machine::LayoutWord(*machine.CardLayout(1)), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
}

TEST(RunnerSimMachine, EndpointsAndTheirChanges) {
  SimMachine machine;
  RunText(machine,
      "endpoint A channels 6 format-size 18 speakers 0x3F\n"
      "endpoint B no-format speakers none\n"
      "endpoint-change 1 channels 4\n");
  const sim::EndpointState a = sim::GetEndpointState(0);
  EXPECT_TRUE(a.hasFormat && a.hasSpeakers);
  EXPECT_EQ(a.channels, 6);
  EXPECT_EQ(a.formatSize, 18u);
  EXPECT_EQ(a.speakers, 0x3Fu);
  const sim::EndpointState b = sim::GetEndpointState(1);
  EXPECT_TRUE(b.hasFormat);  // a missing format becomes a 40-byte one
  EXPECT_EQ(b.formatSize, 40u);
  EXPECT_EQ(b.channels, 4);
  EXPECT_FALSE(b.hasSpeakers);
}

TEST(RunnerSimMachine, RegistryFromWindowsSideAndItsChecks) {
  SimMachine machine;
  RunText(machine,
      "registry set hklm \"A\\B\" \"V\" dword 0x140004\n"
      "registry set hkcu \"A\" \"L\" layout 7.1\n"
      "registry set hkcu \"A\" \"S\" sz \"text\"\n"
      "registry key hkcu \"A\\Empty\"\n"
      "expect registry hklm \"a\\b\" \"v\" dword 0x140004\n"
      "expect registry hkcu \"A\" \"L\" layout 7.1\n"
      "expect registry hkcu \"A\" \"S\" sz \"text\"\n"
      "expect registry hkcu \"a\\empty\" present\n"
      "registry delete hklm \"A\\B\" \"V\"\n"
      "registry delete hkcu \"A\\Empty\"\n"
      "registry delete hkcu \"A\" \"Missing\"\n"
      "expect registry hklm \"A\\B\" \"V\" absent\n"
      "expect registry hklm \"A\\B\" present\n"
      "expect registry hkcu \"A\\Empty\" absent\n"
      "expect writes hklm \"A\\B\" \"V\" 0\n");
  sim::RegData value;
  ASSERT_TRUE(sim::RegistryGetValue(sim::Hive::CurrentUser, "A", "L", &value));
  EXPECT_EQ(value.type, 3u);
  ASSERT_EQ(value.bytes.size(), 16u);
  EXPECT_EQ(std::memcmp(value.bytes.data(), &LAYOUT_7_1, 16), 0);
}

TEST(RunnerSimMachine, CountsStartAgainAtEachStartAndIncludeTheStartItself) {
  SimMachine machine;
  // Headphones are in at start-up: the set-up itself selects headphones.
  RunText(machine,
      "device Card-1-0-0-5-000000311 current 5.1 jack in\n"
      "card 0 mode entertainment\n"  // before start: the machine exists without the module
      "start\n"
      "expect card 0 layout headphones\n"
      "expect card 0 selections 1\n"
      "expect memory 0 entertainment 5.1\n"
      "stop\n"
      "expect card 0 selections 1\n"
      "start\n"
      "expect card 0 selections 0\n"
      "expect card 0 pauses 2\n"  // the first push only; the first run paused twice as often
      "stop\n"
      "unload\n"
      "expect window none\n"
      "expect threads 0\n");
  EXPECT_FALSE(sim::host::Loaded());
}

// As FreeLibrary on Windows: a running synchronizer holds the module loaded through the host's
// unload, and goes on; a later start replaces it in the same load, and after a stop the unload
// unloads.
TEST(RunnerSimMachine, AnUnloadWithoutStopLeavesARunningModuleLoaded) {
  SimMachine machine;
  RunText(machine,
      "windows 2000\n"
      "device Card-1-0-0-5-000000311 current 5.1\n"
      "start\n"
      "unload\n"
      "expect window hidden\n"
      "expect threads 1\n"
      "card 0 layout stereo\n"
      "expect card 0 layout stereo\n"
      "start\n"
      "expect threads 1\n"
      "expect com-init 2\n");
  EXPECT_TRUE(sim::host::Loaded());
  RunText(machine, "stop\nunload\nexpect window none\nexpect threads 0\nexpect leaks none\n");
  EXPECT_FALSE(sim::host::Loaded());
}

TEST(RunnerSimMachine, InjectedFailuresCountCallsFromTheStartOfTheFileAcrossStarts) {
  SimMachine machine;
  // The first SelectItem (the first run's set-up choosing headphones) fails; the second run's works.
  RunText(machine,
      "device Card-1-0-0-5-000000311 current 5.1 jack in fails SelectItem 1\n"
      "start\n"
      "expect card 0 layout 5.1\n"
      "expect card 0 selections 1\n"
      "stop\n"
      "start\n"
      "expect card 0 layout headphones\n"
      "expect card 0 selections 1\n"
      "stop\n");
}

TEST(RunnerSimMachine, AThreadHandleLeftOpenIsALeakAndARunningThreadIsNot) {
  SimMachine machine;
  int handle = 0;
  int thread = 0;
  sim::TrackOpen("thread", &handle, "handle of module thread 9");
  sim::TrackOpen("thread", &thread, "module thread 9 running");
  EXPECT_EQ(machine.Leaks(), std::vector<std::string>{"thread handle of module thread 9"});
  sim::TrackClose("thread", &handle);
  sim::TrackClose("thread", &thread);
}

TEST(RunnerSimMachine, StopBeforeAnyStartLoadsTheModuleAndDoesNothing) {
  SimMachine machine;
  RunText(machine, "stop\nexpect window none\nexpect com-init 0\nstop\nunload\nunload\nexpect leaks none\n");
}

TEST(RunnerSimMachine, TheMachineEndsAModuleLeftRunning) {
  {
    SimMachine machine;
    RunText(machine, "windows 2000\ndevice A\nstart\nexpect threads 1\n");
    EXPECT_TRUE(sim::host::Loaded());
  }
  EXPECT_FALSE(sim::host::Loaded());
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
}

// The trace is the machine's effects, each handed out once, in order, with who did it: Windows
// itself for an endpoint it changed.
TEST(RunnerSimMachine, TheTraceHandsOutEachEffectOnceWithWhoDidIt) {
  SimMachine machine;
  RunText(machine, "device A\nendpoint E\n");
  EXPECT_TRUE(machine.TakeTrace().empty());  // setting up is not the module's doing
  machine.EndpointChange(0, 4, std::nullopt);
  sim::RecordEffect(Effect::Select(0, 1, LAYOUT_STEREO));
  const std::vector<Effect> expected = {Effect::EndpointChanged(0, "E", 4, true, 0x3).By(Actor::Windows),
                                        Effect::Select(0, 1, LAYOUT_STEREO)};
  EXPECT_EQ(machine.TakeTrace(), expected);
  EXPECT_TRUE(machine.TakeTrace().empty());
  machine.Settle();  // the change is notified to nobody
}

TEST(RunnerSimMachine, LeaksListWhatIsOpenAndWhatWasMisused) {
  SimMachine machine;
  EXPECT_TRUE(machine.Leaks().empty());
  int key = 0;
  sim::TrackOpen("key", &key, "HKCU\\Left");
  sim::ReportFault("Release on released thing");
  const auto leaks = machine.Leaks();
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_EQ(leaks[0], "key HKCU\\Left");
  EXPECT_EQ(leaks[1], "fault: Release on released thing");
  sim::TrackClose("key", &key);
}

TEST(RunnerSimMachine, ToolResultsReachTheShell) {
  SimMachine machine;
  RunText(machine,
      "windows 7\n"
      "device Card-1-0-0-5-000000311 current 5.1\n"
      "endpoint E channels 2 prop \"DEV_0005&SUBSYS_00000031\"\n"
      "tool result 33\n"
      "start\n"
      "expect tool launches 1\n"
      "expect tool launch 1 \"E 0000003F\"\n");
  const auto launches = sim::ToolLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].result, 33);
  // A result above 32 is a start: the tool set the endpoint.
  EXPECT_EQ(sim::GetEndpointState(0).speakers, 0x3Fu);
}

// A long file costs the same per line as a short one: the trace reads each effect of the record
// once, where copying the whole record after every line made the run time grow with the square
// of the file's length. Jack changes on the legacy path each select, remember and write.
TEST(RunnerSimMachine, ReadingTheTraceCopiesEachEffectOnceHoweverLongTheFile) {
  auto copiedPerLine = [](int lines) {
    std::string text = "windows xp\ndevice Card-1-0-0-5-000000311 current 5.1\nstart\n";
    for (int line = 0; line < lines; ++line) text += line % 2 ? "card 0 jack out\n" : "card 0 jack in\n";
    SimMachine machine;
    std::ostringstream trace;
    const RunResult result = RunScenario(Parse(text), machine, true, trace);
    EXPECT_TRUE(result.failures.empty() && result.machineError.empty()) << lines << " lines";
    const size_t copied = sim::EffectsCopied();
    const size_t recorded = sim::Effects().size();
    EXPECT_EQ(copied, recorded) << lines << " lines";
    EXPECT_GT(recorded, static_cast<size_t>(lines)) << "each jack change has effects";
    return static_cast<double>(copied) / lines;
  };
  const double shortFile = copiedPerLine(200);
  const double longFile = copiedPerLine(1600);
  EXPECT_LT(longFile, shortFile * 1.1);
}

// A soak shows how far its run has come on standard error, step by step, and nothing on its own
// output but the verdict. (The clock here moves 10 s at each reading, so every step is shown.)
TEST(RunnerSimMachine, ASoakShowsHowFarItHasCome) {
  const std::string path = ::testing::TempDir() + "runner_soak_progress.scn";
  std::ofstream(path) << "windows xp\ndevice Card-1-0-0-5-000000311 current 5.1\nstart\n";
  SoakOptions options;
  options.changes = 6;
  options.draw = 3;
  std::ostringstream progress, out, err;
  long long now = 0;
  options.progress.out = &progress;
  options.progress.now = [&now] { return now += 10000; };
  const int exit = RunSoak(path, options, [] { return std::make_unique<SimMachine>(); }, out, err);
  std::remove(path.c_str());
  ASSERT_EQ(exit, kExitPassed) << out.str() << err.str();
  const std::string shown = progress.str();
  const size_t last = shown.rfind("soak: ");
  ASSERT_NE(last, std::string::npos) << shown;
  const std::string closing = shown.substr(last);
  EXPECT_NE(closing.find(" steps (100%)\n"), std::string::npos) << shown;
  EXPECT_EQ(out.str().find("soak: "), std::string::npos) << out.str();
}


// A call the card's service answers late holds only its caller: the machine settles around it, the
// next line meets it still waiting, and the clock runs on to its end in a wait, in teardown's wait
// for the pull, or when the host thread itself is the caller.
TEST(RunnerSimMachine, AHangingCallHoldsItsCallerWhileTheMachineGoesOn) {
  const std::string endpointMachine =
      "windows 7\n"
      "device \"Card-1-0-0-5-000000311\" layouts headphones stereo quad 5.1 current stereo\n"
      "endpoint E channels 2 prop \"HDAUDIO\\FUNC_01&VEN_7A31&DEV_0005&SUBSYS_00000031\"\n"
      "start\n"
      "device 0 hangs GetCurrentItem for 300\n"
      "endpoint-change 0 channels 4 speakers 0x33\n"
      // The pull has read the current item and waits for the answer: nothing is selected yet.
      "expect card 0 layout stereo\n";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"a wait shorter than the hang leaves the pull waiting; one past its end lets it select",
       endpointMachine + "wait 299\nexpect card 0 layout stereo\nwait 1\nexpect card 0 layout quad\n"
                         "expect card 0 selections 1\nstop\nexpect leaks none\n"},
      {"a stop meanwhile waits the pull out, then releases everything",
       endpointMachine + "stop\nexpect card 0 layout quad\nexpect threads 0\nexpect registrations none\n"
                         "expect leaks none\n"},
      {"the host thread hanging in a card event's handler",
       "device \"Card-1-0-0-5-000000311\" current 5.1\nstart\ndevice 0 hangs GetJackState 1 for 200\n"
       "card 0 jack in\nexpect card 0 layout headphones\nexpect memory 0 gaming 5.1\nstop\nexpect leaks none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    RunText(machine, c.text);
  }
}

// A soak whose file makes the pull's read hang past teardown's bound: its closing stop gives the
// pull up, and what it judges left is judged once the hang is over, less what the pull keeps.
TEST(RunnerSimMachine, ASoakWhoseStopGivesUpAPullJudgesWhatItLeavesOnceTheHangIsOver) {
  const std::string path = ::testing::TempDir() + "runner_soak_hung_pull.scn";
  std::ofstream(path) << "windows 7\n"
                         "device \"Card-1-0-0-5-000000311\" layouts headphones stereo quad 5.1 current stereo\n"
                         "endpoint E channels 2 prop \"HDAUDIO\\FUNC_01&VEN_7A31&DEV_0005&SUBSYS_00000031\"\n"
                         "device 0 hangs GetCurrentItem for 7000\n"
                         "start\n";
  SoakOptions options;
  options.changes = 40;
  options.draw = 4;
  std::ostringstream out, err;
  const int exit = RunSoak(path, options, [] { return std::make_unique<SimMachine>(); }, out, err);
  std::remove(path.c_str());
  EXPECT_EQ(exit, kExitPassed) << out.str() << err.str();
}

}  // namespace
}  // namespace scenario
