// How the runner drives a machine, judges checks and reports, against a recording fake machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "synchronizer/spidlg.h"
#include "tests/runner_fake_machine.h"
#include "tests/runner_parse.h"
#include "tools/tavrin-sim/junit.h"
#include "tools/tavrin-sim/runner.h"

namespace scenario {
namespace {

// The result is dereferenced unchecked, so pass only words that LayoutFromWord knows.
Guid L(const char* word) { return *machine::LayoutFromWord(word); }
// The speaker-setup tool in the fake machine's system directory.
constexpr char kTool[] = "C:\\WINDOWS\\system32\\QVSETSPK.EXE";
// A registry dword is stored with its low byte first: Dword(6) is the bytes 6, 0, 0, 0, and
// 0x12345678 would be 78 56 34 12.
RegData Dword(uint32_t v) {
  return {kRegDword, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}};
}

// The expected calls show words already turned into values: `windows 7` becomes 2.6.1, 0x801
// becomes 2049, `capture-interface` supplies its own interface GUID and `tool refused` becomes
// result 5. The fake records registry names in lower case, hence `hkcu\k` for K. A new command
// needs a line in the scenario and its call at the same place in the list.
TEST(RunnerRun, EveryCommandReachesTheMachineInOrderAndTheMachineSettlesAfterEach) {
  FakeMachine machine;
  std::ostringstream out;
  Scenario scenario = Parse(
      "# comment lines are not commands\n"
      "windows 7 sp 1\n"
      "device A\n"
      "device-service absent\n"
      "capture-interface \"\\\\?\\pci#x\"\n"
      "interface {00000000-0000-0000-0000-000000000001} p\n"
      "dsound \"Primary\" \"\"\n"
      "dsound D m create-fails\n"
      "endpoint E\n"
      "endpoint-service fails Item 2\n"
      "shell fails GetSystemDirectoryA\n"
      "tool refused\n"
      "registry key hklm K\n"
      "registry set hkcu K V dword 1\n"
      "registry delete hkcu K V\n"
      "registry delete hklm K\n"
      "start\n"
      "device 0 fails SelectItem 1\n"
      "card 0 jack in\n"
      "card 0 detection 0\n"
      "card 0 mode entertainment\n"
      "card 0 layout 5.1\n"
      "card 0 notify 0x801 0\n"
      "endpoint-change 0 channels 6\n"
      "endpoint-notify 0 physical-speakers\n"
      "stop\n"
      "unload\n");
  RunResult result = RunScenario(scenario, machine, false, out);
  EXPECT_TRUE(result.failures.empty());
  EXPECT_TRUE(result.machineError.empty());
  const std::vector<std::string> commands = {
      "SetWindowsVersion 0 2.6.1 sp1",
      "AddCardDevice A",
      "SetDeviceServiceAbsent",
      "AddInterface {65E8773D-8F56-11D0-A3B9-00A0C9223196} \\\\?\\pci#x",
      "AddInterface {00000000-0000-0000-0000-000000000001} p",
      "AddDirectSoundDevice Primary|",
      "AddDirectSoundDevice D|m create-fails",
      "AddEndpoint E",
      "FailEndpointService Item 2",
      "FailShell GetSystemDirectoryA 0",
      "SetToolResult 5",
      "RegistryCreateKey hklm\\k",
      "RegistrySetValue hkcu\\k\\\\v type 4",
      "RegistryDeleteValue hkcu\\k\\\\v",
      "RegistryDeleteKey hklm\\k",
      "Start",
      "FailDeviceOperation 0 SelectItem 1",
      "CardJack 0 in",
      "CardDetection 0 0",
      "CardMode 0 entertainment",
      "CardSelectLayout 0 5.1",
      "CardNotify 0 2049 0",
      "EndpointChange 0 6 -",
      "EndpointNotify 0 0 0",
      "Stop",
      "Unload",
  };
  // The 26 commands become 52 calls, each followed by its own Settle. Comparing the whole list
  // catches a missing, extra or misplaced settle as well as a wrong command.
  std::vector<std::string> expected;
  for (const auto& c : commands) {
    expected.push_back(c);
    expected.push_back("Settle");
  }
  EXPECT_EQ(machine.calls, expected);
}

// A burst's changes reach the machine one after another, and it is let come to rest only after
// the last of them.
TEST(RunnerRun, ABurstSettlesOnlyAfterItsLastChange) {
  // `burst` and `end` make no calls of their own, not even a Settle. The three changes between
  // them share the one after `card 0 jack in`, and the jack after `end` has its own again.
  FakeMachine machine;
  std::ostringstream out;
  Scenario scenario = Parse("device A\nendpoint E\nstart\nburst\ncard 0 layout 5.1\nendpoint-change 0 channels 4\n"
                            "card 0 jack in\nend\ncard 0 jack out\n");
  RunResult result = RunScenario(scenario, machine, false, out);
  EXPECT_TRUE(result.failures.empty());
  const std::vector<std::string> expected = {
      "AddCardDevice A", "Settle", "AddEndpoint E", "Settle", "Start", "Settle",
      "CardSelectLayout 0 5.1", "EndpointChange 0 4 -", "CardJack 0 in", "Settle", "CardJack 0 out", "Settle"};
  EXPECT_EQ(machine.calls, expected);
}

// `actual` is compared as a whole with the text a user would see, so rewording a verdict means
// changing its row here.
struct CheckCase {
  const char* check;
  const char* actual;  // nullptr: the check holds
};

// A machine in a known state; every case judges one check against it.
class RunnerJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only device 0 has a layout. Device 1 is left without one, so a check on it meets a layout
    // that can't be read.
    machine.cardLayouts[0] = L("5.1");
    machine.cardCounts[{0, "selections"}] = 2;
    machine.cardCounts[{0, "pauses"}] = 4;
    machine.cardCounts[{1, "paused"}] = 1;
    machine.cardCounts[{0, "feature-writes"}] = 1;
    machine.SetValue(Hive::LocalMachine, "Dev\\DirectSound\\Speaker Configuration", "Speaker Configuration", Dword(6));
    // The text is stored with its closing NUL, as Windows programs usually write it, so the checks
    // can show that `sz ab` matches and that the NUL isn't printed.
    machine.SetValue(Hive::LocalMachine, "Dev", "Name", {kRegSz, {'a', 'b', 0}});
    machine.SetValue(Hive::LocalMachine, "Dev", "Bytes", {kRegBinary, {1, 2, 3}});
    // Type 7 without data is none of the kinds that the checks can name, so its verdict falls back
    // to the type number and the byte count.
    machine.SetValue(Hive::LocalMachine, "Dev", "Odd", {7, {}});
    const Guid stereo = L("stereo");
    // A remembered layout is the GUID's bytes as a binary value, the form that both `expect
    // memory` and `expect registry ... layout` read back as a word.
    machine.SetValue(Hive::CurrentUser, "Software\\Quivel Tech\\RaDazazi\\Card-A\\Gaming", "Speaker Mode",
                     {kRegBinary, std::vector<uint8_t>(stereo.bytes.begin(), stereo.bytes.end())});
    // The entertainment key exists but holds no value, while audiocreation has no key at all.
    // `expect memory ... none` holds for the second and fails for the first.
    machine.keys[FakeMachine::KeyName(Hive::CurrentUser, "Software\\Quivel Tech\\RaDazazi\\Card-A\\Entertainment")] = true;
    machine.writes[FakeMachine::ValueName(Hive::LocalMachine, "Dev", "Name")] = 3;
    machine.posts = 2;
    // The second launch differs from the first in its show command, 1 against 3, and has no
    // working directory. Its parameters match its check exactly, so something other than the
    // parameters has to fail it.
    machine.launches = {{"open", kTool, "{e1} 0000003F", true, "C:\\WINDOWS\\system32", 3, 42},
                        {"open", kTool, "{e2} 00000003", false, "", 1, 42}};
    // The fields are whether a window exists, whether it is visible and how many controls it has.
    machine.window = {true, false, 0};
    machine.comDepth = 2;
    machine.threads = 1;
    machine.leaks = {"ref ICardDevice", "key HKCU\\x"};
  }

  void Judge(const CheckCase& c) {
    // Two devices are declared so that indexes 0 and 1 parse and the memory checks have the names
    // Card-A and Card-B to build keys from. The scenario isn't run: its last command alone is
    // judged, against the state from SetUp.
    Scenario scenario = Parse(std::string("device Card-A\ndevice Card-B\n") + c.check);
    // back() on an empty list is undefined, so a text that gave no commands has to end the case
    // here.
    ASSERT_FALSE(scenario.commands.empty());
    // The namespace is spelled out because this member function has the same name and would hide
    // the free function. An empty verdict means that the check holds; otherwise it carries the
    // actual value.
    auto verdict = scenario::Judge(scenario.commands.back().operation, scenario, machine);
    if (c.actual == nullptr) {
      EXPECT_FALSE(verdict.has_value()) << c.check << "\n actual: " << verdict.value_or("");
    } else {
      ASSERT_TRUE(verdict.has_value()) << c.check;
      EXPECT_EQ(*verdict, c.actual) << c.check;
    }
  }

  FakeMachine machine;
};

TEST_F(RunnerJudge, ChecksHoldOrShowTheActualValue) {
  // Registry keys and value names match whatever their case, but tool parameters do not: 0000003f
  // fails against 0000003F. A missing value in a key that exists is `absent`, and one in a key
  // that doesn't is `absent (no such key)`.
  const CheckCase cases[] = {
      {"expect card 0 layout 5.1", nullptr},
      {"expect card 0 layout stereo", "5.1"},
      {"expect card 1 layout stereo", "no current item can be read"},
      {"expect card 0 selections 2", nullptr},
      {"expect card 0 selections 1", "2"},
      {"expect card 0 pauses 4", nullptr},
      {"expect card 0 feature-writes 0", "1"},
      {"expect card 0 paused no", nullptr},
      {"expect card 1 paused no", "1 cookie left paused"},
      {"expect registry hklm \"dev\\directsound\\SPEAKER CONFIGURATION\" \"speaker configuration\" dword 6", nullptr},
      {"expect registry hklm \"Dev\\DirectSound\\Speaker Configuration\" \"Speaker Configuration\" dword 1", "dword 6 (0x6)"},
      {"expect registry hklm \"Dev\\DirectSound\\Speaker Configuration\" \"Speaker Configuration\" absent", "dword 6 (0x6)"},
      {"expect registry hklm Dev Missing absent", nullptr},
      {"expect registry hklm Dev Missing dword 0", "absent"},
      {"expect registry hklm Nowhere Missing dword 0", "absent (no such key)"},
      {"expect registry hklm Dev Name sz ab", nullptr},  // the stored NUL does not count
      {"expect registry hklm Dev Name sz abc", "sz \"ab\""},
      {"expect registry hklm Dev Bytes binary 010203", nullptr},
      {"expect registry hklm Dev Bytes binary 0102", "binary 010203"},
      {"expect registry hklm Dev Odd dword 0", "type 7, 0 bytes"},
      {"expect registry hklm Dev Name layout stereo", "sz \"ab\""},
      {"expect registry hklm Dev present", nullptr},
      {"expect registry hklm Dev absent", "present"},
      {"expect registry hkcu Dev present", "absent"},
      {"expect writes hklm dev name 3", nullptr},
      {"expect writes hklm Dev Other 1", "0"},
      {"expect posts 2", nullptr},
      {"expect posts 0", "2"},
      {"expect memory 0 gaming stereo", nullptr},
      {"expect memory 0 gaming 5.1", "layout stereo"},
      {"expect memory 0 gaming none", "layout stereo"},
      {"expect memory 0 entertainment none", "a subkey without a Speaker Mode value"},
      {"expect memory 0 audiocreation none", nullptr},
      {"expect memory 0 audiocreation stereo", "none"},
      {"expect memory 1 gaming none", nullptr},
      {"expect memory 0 {01234567-89AB-CDEF-0123-456789ABCDEF} none", nullptr},
      {"expect memory 0 {01234567-89AB-CDEF-0123-456789ABCDEF} stereo",
       "none (mode {01234567-89AB-CDEF-0123-456789ABCDEF} has no memory subkey)"},
      {"expect tool launches 2", nullptr},
      {"expect tool launches 1", "2"},
      {"expect tool launch 1 \"{e1} 0000003F\"", nullptr},
      {"expect tool launch 1 \"{e1} 0000003f\"",
       "verb \"open\", file \"C:\\WINDOWS\\system32\\QVSETSPK.EXE\", parameters \"{e1} 0000003F\", show 3"},
      {"expect tool launch 2 \"{e2} 00000003\"",  // the show command is checked too
       "verb \"open\", file \"C:\\WINDOWS\\system32\\QVSETSPK.EXE\", parameters \"{e2} 00000003\", show 1"},
      {"expect tool launch 3 \"x\"", "only 2 launches"},
      {"expect window hidden", nullptr},
      {"expect window none", "a hidden window"},
      {"expect com-init 2", nullptr},
      {"expect com-init 1", "2"},
      {"expect threads 0", "1"},
      {"expect registrations none", nullptr},
      {"expect leaks none", "ref ICardDevice; key HKCU\\x"},
  };
  // A failed ASSERT inside Judge returns from that call alone, so the remaining rows are still
  // judged.
  for (const auto& c : cases) Judge(c);
}

// What a stop that gave up its wait left to a running pull is passed over exactly, one of each
// item, by the check and by what the sweep and the soak take for left behind; where no stop was
// seen giving up, the same set is left behind.
TEST_F(RunnerJudge, WhatAStopLeftToAPullIsPassedOverExactly) {
  // The fixture's thread, COM depth and window are cleared so that the lists compared below can
  // come from leaks and registrations alone.
  machine.threads = 0;
  machine.comDepth = 0;
  machine.window = {};
  // The same text stands in both `leaks` and `registrations`, and LeftBehind reports it once for
  // each, under its own prefix.
  const std::string client = "registration endpoint notification client";
  const std::vector<std::string> kept = {"ref IMMDeviceEnumerator", client};
  machine.leaks = kept;
  machine.registrations = {client};
  // Nothing is in `leftToPull` yet, so the check fails although the leaks are the very set that is
  // allowed further down.
  Judge({"expect leaks left-to-pull",
         "no stop was seen giving up its wait for one of the module's events; left: ref IMMDeviceEnumerator; "
         "registration endpoint notification client"});
  EXPECT_EQ(LeftBehind(machine), (std::vector<std::string>{"leak: ref IMMDeviceEnumerator", "leak: " + client,
                                                           "registration: " + client}));

  // Now the same leaks are excused, both by `left-to-pull` and by LeftBehind. `expect leaks none`
  // makes no such allowance and still lists them.
  machine.leftToPull = kept;
  Judge({"expect leaks left-to-pull", nullptr});
  // The joined string is a temporary that lives until the end of this statement, so its pointer
  // stays valid throughout the call.
  Judge({"expect leaks none", ("ref IMMDeviceEnumerator; " + client).c_str()});
  EXPECT_EQ(LeftBehind(machine), std::vector<std::string>{});

  // Each kept item excuses one leak. Of the two enumerator references one is passed over and one
  // reported, the client is passed over, and the key was not kept at all. Among the registrations
  // the client is excused in the same way and the advise connection is not.
  machine.leaks = {"ref IMMDeviceEnumerator", "ref IMMDeviceEnumerator", client, "key HKCU\\x"};
  machine.registrations = {client, "device 0: 1 advise connections"};
  Judge({"expect leaks left-to-pull", "left besides what the pull keeps: ref IMMDeviceEnumerator; key HKCU\\x"});
  EXPECT_EQ(LeftBehind(machine), (std::vector<std::string>{"leak: ref IMMDeviceEnumerator", "leak: key HKCU\\x",
                                                           "registration: device 0: 1 advise connections"}));

  // Too little left fails as well: the enumerator was kept for the pull but is no longer among the
  // leaks.
  machine.leaks = {client};
  Judge({"expect leaks left-to-pull", "not left of what the pull keeps: ref IMMDeviceEnumerator"});
}

// A launch is of the tool only when it names the system directory's file by its full path: a bare
// name is searched for, and a file elsewhere is some other program.
TEST_F(RunnerJudge, AToolLaunchNamesTheSystemDirectorysTool) {
  // The third row is the directory and the name without a backslash between them, which a plain
  // joining of the two would wrongly accept. The last is a full path with the right name in
  // another directory.
  const struct {
    const char* file;
    bool tool;
  } cases[] = {
      {kTool, true},
      {"QVSETSPK.EXE", false},
      {"C:\\WINDOWS\\system32QVSETSPK.EXE", false},
      {"C:\\Users\\user\\AppData\\Local\\Microsoft\\WindowsApps\\QVSETSPK.EXE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    machine.launches = {{"open", c.file, "{e1} 0000003F", true, "C:\\WINDOWS\\system32", 3, 42}};
    // The string is a local of the loop body so that the pointer handed to Judge outlives the
    // call.
    const std::string actual =
        std::string("verb \"open\", file \"") + c.file + "\", parameters \"{e1} 0000003F\", show 3";
    Judge({"expect tool launch 1 \"{e1} 0000003F\"", c.tool ? nullptr : actual.c_str()});
  }
  // The system directory is the machine's own.
  machine.systemDirectory = "D:\\Win\\System32";
  // Both halves are needed: the tool under the new directory is accepted, and the path that was
  // right until now is refused. Together they show that the check asks the machine for its
  // directory and compares with no fixed path.
  machine.launches = {{"open", "D:\\Win\\System32\\QVSETSPK.EXE", "{e1} 0000003F", true, "D:\\Win\\System32", 3, 42}};
  Judge({"expect tool launch 1 \"{e1} 0000003F\"", nullptr});
  machine.launches[0].file = kTool;
  Judge({"expect tool launch 1 \"{e1} 0000003F\"",
         "verb \"open\", file \"C:\\WINDOWS\\system32\\QVSETSPK.EXE\", parameters \"{e1} 0000003F\", show 3"});
}

// `hidden` asks for a window that exists, isn't visible and has no controls. Two controls fail it
// even on a hidden window, and with no window at all the verdict is `none`.
TEST_F(RunnerJudge, WindowChecks) {
  machine.window = {true, true, 0};
  Judge({"expect window hidden", "visible, 0 controls"});
  machine.window = {true, false, 2};
  Judge({"expect window hidden", "hidden, 2 controls"});
  machine.window = {};
  Judge({"expect window hidden", "none"});
  Judge({"expect window none", nullptr});
  machine.registrations = {"endpoint notification callback"};
  Judge({"expect registrations none", "endpoint notification callback"});
}

// An endpoint's channels and speakers as Windows holds them now: a format too short for its channel
// count is neither a count nor `none`.
TEST_F(RunnerJudge, EndpointChecksReadTheFormatAndSpeakersNow) {
  // The fields are whether there is a format, its size in bytes, its channel count, whether
  // speakers are set, and their mask. Endpoint 0 has six channels and 0x3F, which has six bits
  // set. Endpoint 1 has neither property.
  machine.endpointStates[0] = {true, 40, 6, true, 0x3F};
  machine.endpointStates[1] = {false, 0, 0, false, 0};
  // A wave format begins with a two-byte tag, and the channel count is in the two bytes after it,
  // so a format of 2 bytes ends before the count. That is why even `channels 0` fails here. The
  // speakers are set and are zero, so `speakers 0` holds, while on endpoint 1 it fails with
  // `none`.
  machine.endpointStates[2] = {true, 2, 0, true, 0};
  const CheckCase cases[] = {
      {"expect endpoint 0 channels 6", nullptr},
      {"expect endpoint 0 channels 2", "6"},
      {"expect endpoint 0 channels none", "6 channels"},
      {"expect endpoint 0 speakers 0x3F", nullptr},
      {"expect endpoint 0 speakers 3", "0x3f"},
      {"expect endpoint 0 speakers none", "0x3f"},
      {"expect endpoint 1 channels none", nullptr},
      {"expect endpoint 1 channels 2", "none"},
      {"expect endpoint 1 speakers none", nullptr},
      {"expect endpoint 1 speakers 0", "none"},
      {"expect endpoint 2 channels 0", "a format of 2 bytes, too short to hold a channel count"},
      {"expect endpoint 2 channels none", "a format of 2 bytes, too short to hold a channel count"},
      {"expect endpoint 2 speakers 0", nullptr},
  };
  for (const auto& c : cases) {
    // The fixture's Judge declares devices only, so the three endpoints that make indexes 0 to 2
    // valid are declared here.
    Scenario scenario = Parse(std::string("endpoint A\nendpoint B\nendpoint C\n") + c.check);
    ASSERT_FALSE(scenario.commands.empty());
    auto verdict = scenario::Judge(scenario.commands.back().operation, scenario, machine);
    // An empty verdict and a null `actual` both turn into the word `holds`, so one comparison
    // covers the rows that pass and those that fail.
    EXPECT_EQ(verdict.value_or("holds"), c.actual ? c.actual : "holds") << c.check;
  }
}

TEST_F(RunnerJudge, TheMemoryCheckReadsTheDevicesKeyOfTheMode) {
  // Calls recorded while the fixture was set up are dropped, so the list below holds just what the
  // check itself does.
  machine.calls.clear();
  Judge({"expect memory 1 entertainment none", nullptr});
  // Device 1 was declared as Card-B, so the key is built from that name and from the mode's word.
  // A single read is expected, with no look at another device's or mode's key.
  EXPECT_EQ(machine.calls, std::vector<std::string>{"read key hkcu\\software\\quivel tech\\radazazi\\card-b\\entertainment"});
}

TEST(RunnerRun, TheTraceShowsEachLineWithWhatFollowedIt) {
  // The machine reports what the module did as it happens; this one does all of it at Start.
  struct Recording : FakeMachine {
    // The base class runs first so that the call is still recorded. Then the pending trace is
    // filled, one effect for each actor that the trace can name; an effect without By() is shown
    // as the host's.
    void Start() override {
      FakeMachine::Start();
      pendingTrace = {Effect::Select(0, 0, L("headphones")),
                      Effect::Posted(WM_SPKCFG_CHANGED, true).By(Actor::ModuleThread),
                      Effect::ComInitRefused().By(Actor::ServiceThread),
                      Effect::Launched({"open", "QVSETSPK.EXE", "{e1} 0000003F", false, "", 3, 42}).By(Actor::Other),
                      Effect::EndpointChanged(0, "{e1}", 6, true, 0x3F).By(Actor::Windows)};
    }
  } recording;
  // This effect is there before the run begins and must not show up under the first line. The
  // expected text has no trace of it.
  recording.pendingTrace = {Effect::KeyCreated(Hive::CurrentUser, "left over from building the machine")};
  recording.posts = 1;
  Scenario scenario = Parse("# plug in\nstart\nexpect posts 1\nexpect posts 0\n");
  std::ostringstream out;
  RunResult result = RunScenario(scenario, recording, true, out);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].line, 4);
  EXPECT_EQ(result.failures[0].text, "expect posts 0");
  EXPECT_EQ(result.failures[0].actual, "1");
  // Comment lines are shown with their numbers too. Effects stand under the line that they
  // followed, and a check carries its verdict on its own line.
  EXPECT_EQ(out.str(),
            "  1\t# plug in\n"
            "  2\tstart\n"
            "        [host] select device 0 item 0 (headphones)\n"
            "        [watcher] post WM_SPKCFG_CHANGED to window\n"
            "        [endpoint service] CoInitialize refused: the thread is in the multithreaded apartment\n"
            "        [other] launch open QVSETSPK.EXE \"{e1} 0000003F\" in (no directory), show 3: 42\n"
            "        [windows] endpoint 0 \"{e1}\": 6 channels, speakers 0000003F\n"
            "  3\texpect posts 1   -> ok\n"
            "  4\texpect posts 0   -> FAILED, actual: 1\n");
}

// Each kind of effect reads as one line of the trace.
TEST(RunnerTrace, EachEffectReadsAsOneLine) {
  using machine::EventSource;
  struct Case {
    Effect effect;
    const char* line;
  };
  // The rows also cover the fallbacks: an unknown layout shows as its GUID, an unnamed value as
  // `(default)`, an empty key path without a stray backslash, and an unknown message as a hex
  // number. A value of an unknown type shows its type number and bytes, and a speaker mask that
  // isn't set reads `none` whatever number comes with it.
  const Case cases[] = {
      {Effect::Select(0, 1, L("stereo")), "select device 0 item 1 (stereo)"},
      {Effect::Select(0, 2, *machine::GuidFromText("{01234567-89AB-CDEF-0123-456789ABCDEF}")),
       "select device 0 item 2 ({01234567-89AB-CDEF-0123-456789ABCDEF})"},
      {Effect::Pause(1, EventSource::Jack), "pause device 1 jack"},
      {Effect::Resume(0, EventSource::Layout), "resume device 0 layout"},
      {Effect::Unadvise(0, EventSource::Mode, 7), "unadvise device 0 mode cookie 7"},
      {Effect::FeatureWrite(2, 1, 1), "feature write device 2 id 1 value 1"},
      {Effect::KeyCreated(Hive::CurrentUser, "X\\Y"), "create key HKCU\\X\\Y"},
      {Effect::ValueSet(Hive::CurrentUser, "X", "Speaker Mode", {kRegBinary, std::vector<uint8_t>(16, 0)}),
       "set HKCU\\X\\Speaker Mode = layout none"},
      {Effect::ValueSet(Hive::LocalMachine, "K", "", Dword(6)), "set HKLM\\K\\(default) = dword 6"},
      {Effect::ValueSet(Hive::LocalMachine, "", "V", Dword(1)), "set HKLM\\V = dword 1"},
      {Effect::ValueSet(Hive::LocalMachine, "K", "S", {kRegSz, {'a', 'b', 0}}), "set HKLM\\K\\S = sz \"ab\""},
      {Effect::ValueSet(Hive::LocalMachine, "K", "B", {kRegBinary, {0x0a, 0x1b}}), "set HKLM\\K\\B = binary 0a1b"},
      {Effect::ValueSet(Hive::LocalMachine, "K", "T", {7, {1}}), "set HKLM\\K\\T = type 7 01"},
      {Effect::KeyDeleted(Hive::CurrentUser, "X"), "delete key HKCU\\X"},
      {Effect::ValueDeleted(Hive::LocalMachine, "K", "V"), "delete value HKLM\\K\\V"},
      {Effect::Posted(WM_SPKCFG_CHANGED, true), "post WM_SPKCFG_CHANGED to window"},
      {Effect::Posted(0x12, false), "post 0x12 to thread"},
      {Effect::Launched({"open", kTool, "E 0000003F", true, "C:\\WINDOWS\\system32", 3, 42}),
       "launch open C:\\WINDOWS\\system32\\QVSETSPK.EXE \"E 0000003F\" in \"C:\\WINDOWS\\system32\", show 3: 42"},
      {Effect::ComInit(2), "CoInitialize, depth 2"},
      {Effect::ComInitRefused(), "CoInitialize refused: the thread is in the multithreaded apartment"},
      {Effect::ComUninit(1), "CoUninitialize, depth 1"},
      {Effect::EndpointChanged(0, "E", 6, true, 0x3F), "endpoint 0 \"E\": 6 channels, speakers 0000003F"},
      {Effect::EndpointChanged(1, "F", 2, false, 0), "endpoint 1 \"F\": 2 channels, speakers none"},
      {Effect::WrongApartmentCall("device 0 layout control"), "call into device 0 layout control from another apartment"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceLine(c.effect), c.line);
}

TEST(RunnerRun, AMachineThatCannotCarryOutALineStopsTheFile) {
  FakeMachine machine;
  // The fake throws when this call is made, which stands for a machine that can't do what the line
  // asks.
  machine.throwOn = "CardJack";
  std::ostringstream out;
  RunResult result = RunScenario(Parse("device A\ncard 0 jack in\nstart\n"), machine, false, out);
  EXPECT_EQ(result.machineErrorLine, 2);
  EXPECT_EQ(result.machineError, "cannot CardJack");
  EXPECT_EQ(machine.calls.back(), "CardJack 0 in");
}

// A machine that keeps working after a line fails the file there; nothing after it runs.
TEST(RunnerRun, AMachineThatDoesNotSettleFailsTheFileAtThatLine) {
  FakeMachine machine;
  // The first Settle follows `device A`, so the second is the one after `start`.
  machine.unsettledSettle = 2;  // after `start`
  std::ostringstream out;
  RunResult result = RunScenario(Parse("device A\nstart\ncard 0 jack in\nexpect posts 1\n"), machine, true, out);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].line, 2);
  EXPECT_EQ(result.failures[0].text, "start");
  EXPECT_EQ(result.failures[0].actual, kDidNotSettle);
  EXPECT_EQ(result.unsettledLine, 2);
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"AddCardDevice A", "Settle", "Start", "Settle"}));
  EXPECT_NE(out.str().find("did not settle; the rest of the file is not run"), std::string::npos);
}

// A machine that cannot make endpoints: it skips every file that sets one up, for `reason`.
SkipReason SkipEndpoints(const std::string& reason) {
  // The reason is captured by value because the returned function is called long after the
  // argument has gone.
  return [reason](const Scenario& scenario) -> std::optional<std::string> {
    // The decision is taken from the parsed commands alone, so a file can be skipped before a
    // machine is made for it.
    for (const Command& command : scenario.commands)
      if (std::holds_alternative<AddEndpoint>(command.operation)) return reason;
    return std::nullopt;
  };
}

// The command line over real files.
class RunnerCommandLine : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    // The prefix keeps these files apart from others in the shared temporary directory. Within one
    // test a repeated name overwrites the earlier file.
    std::string path = ::testing::TempDir() + "runner_cli_" + name;
    // Binary mode keeps carriage returns and a byte-order mark exactly as given. The stream is a
    // temporary, so the file is written and closed before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    // The result of remove is ignored, so a listed path that was never created does no harm.
    for (const auto& p : paths_) std::remove(p.c_str());
  }
  int Run(const std::vector<std::string>& arguments) {
    // Both outputs start empty on every call, so a test can compare them whole after each run.
    // `machinesMade` isn't reset and adds up over all the runs in a test.
    out.str("");
    err.str("");
    return RunCommandLine(arguments, [this] {
      auto machine = std::make_unique<FakeMachine>();
      // `posts` is read when the machine is made, so a test has to set it before it calls Run.
      machine->posts = posts;
      ++machinesMade;
      return machine;
    }, out, err, skipReason, &in);
  }

  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  int posts = 0;
  int machinesMade = 0;
  // Left empty, it skips nothing; a test assigns it before Run to have files skipped.
  SkipReason skipReason;
  std::vector<std::string> paths_;
};

TEST_F(RunnerCommandLine, PassingFilesExitZero) {
  const std::string a = Write("a.scn", "start\nexpect posts 0\n");
  // This file has no `start` and no newline at its end; its single line must still be read and
  // judged.
  const std::string b = Write("b.scn", "expect posts 0");
  EXPECT_EQ(Run({a, b}), kExitPassed);
  EXPECT_EQ(out.str(), "PASS " + a + "\nPASS " + b + "\n2 passed, 0 failed\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(machinesMade, 2);  // a fresh machine per file
}

TEST_F(RunnerCommandLine, AFailedCheckIsListedWithItsLineAndActualValue) {
  const std::string good = Write("good.scn", "expect posts 0\n");
  const std::string bad = Write("bad.scn", "start\nexpect posts 1   # one post\nexpect posts 0\nexpect tool launches 2\n");
  EXPECT_EQ(Run({good, bad}), kExitCheckFailed);
  EXPECT_EQ(out.str(), "PASS " + good + "\nFAIL " + bad +
                           "\n  line 2: expect posts 1\n      actual: 0\n"
                           "  line 4: expect tool launches 2\n      actual: 0\n"
                           "1 passed, 1 failed\n");
}

TEST_F(RunnerCommandLine, AnUnreadableOrUnparsableFileExitsTwoAndNamesFileLineAndWhatWasExpected) {
  const std::string good = Write("ok.scn", "expect posts 0\n");
  const std::string broken = Write("broken.scn", "start\n\ncard 0 jack sideways\n");
  const std::string failing = Write("failing.scn", "expect posts 3\n");
  const std::string missing = ::testing::TempDir() + "runner_cli_missing.scn";
  // One of these files fails a check and two are refused. The exit code for unreadable files wins,
  // but the files that can be run still are.
  EXPECT_EQ(Run({good, broken, failing, missing}), kExitUnreadable);
  EXPECT_EQ(err.str(), broken + ":3: expected the index of a device set up earlier (0 so far, counted from 0), found 0\n" +
                           missing + ": cannot be read: " + std::strerror(ENOENT) + "\n");
  // Refused files are counted apart: they were never run, so they neither pass nor fail.
  EXPECT_EQ(out.str(), "PASS " + good + "\nREFUSED " + broken + "\nFAIL " + failing +
                           "\n  line 1: expect posts 3\n      actual: 0\n"
                           "REFUSED " + missing + "\n2 refused (not run)\n1 passed, 1 failed\n");
  EXPECT_EQ(machinesMade, 2);  // nothing of an unparsable file runs
}

// --needs reads each file, runs none, and says in one line per file what Windows it sets up: by
// its word only where the file names it so (the scripts choose a prefix by the word alone).
TEST_F(RunnerCommandLine, NeedsSaysWhatEachFileSetsUpAndRunsNothing) {
  struct Case {
    const char* text;
    const char* needs;
  };
  // Numbers may be given in hex and come out in decimal: `0x2 0x5 0x1 sp 0x2` reads `version 2.5.1
  // service-pack 2`. A missing service pack counts as 0 where the file names a Windows, but a file
  // with no `windows` line gets XP with service pack 3.
  const Case cases[] = {
      {"start\n", "windows xp service-pack 3"},  // no windows line: the default one
      {"windows 7\nstart\n", "windows 7 service-pack 0"},
      {"windows 2000 sp 4 plain-query-only\n", "windows 2000 service-pack 4"},
      {"windows version 2 6 0\n", "windows version 2.6.0 service-pack 0"},
      {"windows version 0x2 0x5 0x1 sp 0x2\n", "windows version 2.5.1 service-pack 2"},
      {"windows version-query-fails\n", "windows version-query-fails"},
      {"windows 7\nwindows xp\n", "refused"},
  };
  std::vector<std::string> files;
  std::string expected;
  for (const Case& c : cases) {
    files.push_back(Write("needs" + std::to_string(files.size()) + ".scn", c.text));
    // The refused file has its line on standard output too, so the output still has one line per
    // file, in the order given.
    expected += std::string(c.needs) + "\n";
  }
  EXPECT_EQ(Run({"--needs"}), kExitUnreadable) << "no file";
  EXPECT_EQ(Run({"--needs", "--trace", files[0]}), kExitUnreadable);
  files.insert(files.begin(), "--needs");
  EXPECT_EQ(Run(files), kExitUnreadable) << "a refused file";
  EXPECT_EQ(out.str(), expected);
  EXPECT_NE(err.str().find("a second one"), std::string::npos) << err.str();
  // The last file is the one with two `windows` lines. Without it nothing is refused and the same
  // command passes.
  files.pop_back();
  EXPECT_EQ(Run(files), kExitPassed);
  // This covers all four runs above, including the one that passed.
  EXPECT_EQ(machinesMade, 0);
}

// What is not a scenario is refused with the reason, and runs nothing: a folder, a file that does
// nothing. A byte-order mark is no part of the text, and `-` reads standard input.
TEST_F(RunnerCommandLine, WhatIsNoScenarioIsRefusedWithTheReason) {
  struct Case {
    std::string path;
    std::string message;  // on standard error; empty: the file passes
  };
  const std::string folder = ::testing::TempDir() + "runner_cli_folder";
  mkdir(folder.c_str(), 0700);
  const Case cases[] = {
      {folder, folder + ": is a directory, not a scenario file"},
      {Write("empty.scn", ""), ":1: expected a command ("},
      {Write("notes.scn", "# a note\nlet A \"x\"\n\n"), ":2: expected a command ("},
      {Write("bom.scn", "\xEF\xBB\xBFstart\nexpect posts 0\n"), ""},
  };
  for (const Case& c : cases) {
    const int exit = Run({c.path});
    if (c.message.empty()) {
      EXPECT_EQ(exit, kExitPassed) << c.path << ": " << err.str();
      EXPECT_EQ(out.str(), "PASS " + c.path + "\n1 passed, 0 failed\n");
      continue;
    }
    EXPECT_EQ(exit, kExitUnreadable) << c.path;
    // rfind with position 0 can match at the very start only, so this asks whether the error text
    // begins with the message.
    EXPECT_EQ(err.str().rfind(c.message[0] == ':' ? c.path + c.message : c.message, 0), 0u) << err.str();
  }
  rmdir(folder.c_str());
  // Of the four paths just the one with the byte-order mark was run.
  EXPECT_EQ(machinesMade, 1);

  // Reading from standard input changes nothing else: the report uses `-` as the file's name.
  in.str("start\nexpect posts 1\n");
  EXPECT_EQ(Run({"-"}), kExitCheckFailed);
  EXPECT_EQ(out.str(), "FAIL -\n  line 2: expect posts 1\n      actual: 0\n0 passed, 1 failed\n");
}

// A machine that cannot run a file skips it unrun: never a pass, and a failing check in it does
// not fail the run; the closing line counts it.
TEST_F(RunnerCommandLine, ASkippedFileIsNotRunAndCountsAsSkipped) {
  const std::string good = Write("kept.scn", "expect posts 0\n");
  // The check in this file would fail if it were run, so a pass for the whole run proves that it
  // wasn't.
  const std::string skip = Write("skip.scn", "endpoint \"E\"\nexpect posts 5\n");
  skipReason = SkipEndpoints("no endpoint can be made");
  EXPECT_EQ(Run({good, skip}), kExitPassed);
  // The skipped count is added to the closing line when there is something to count; the runs
  // without a skip end after `failed`.
  EXPECT_EQ(out.str(), "PASS " + good + "\nSKIP " + skip + ": no endpoint can be made\n1 passed, 0 failed, 1 skipped\n");
  EXPECT_EQ(machinesMade, 1);
  // A failure elsewhere still fails the run.
  const std::string bad = Write("bad2.scn", "expect posts 1\n");
  EXPECT_EQ(Run({skip, bad}), kExitCheckFailed);
  EXPECT_NE(out.str().find("0 passed, 1 failed, 1 skipped\n"), std::string::npos);
}

TEST_F(RunnerCommandLine, TraceFlagAndUsage) {
  const std::string a = Write("t.scn", "start\n");
  EXPECT_EQ(Run({"--trace", a}), kExitPassed);
  // The trace has a heading with the file's name and comes before its verdict.
  EXPECT_EQ(out.str(), "== " + a + "\n  1\tstart\nPASS " + a + "\n1 passed, 0 failed\n");
  // No arguments at all is a mistake, unlike `--help`: the usage goes to standard error and the
  // exit code is the one for unreadable input.
  EXPECT_EQ(Run({}), kExitUnreadable);
  EXPECT_NE(err.str().find("usage: tavrin-sim [--trace] [--time] [--junit FILE] [--timeline FILE.html] FILE..."), std::string::npos);
  EXPECT_EQ(Run({"--verbose", a}), kExitUnreadable);
  EXPECT_NE(err.str().find("unknown option --verbose"), std::string::npos);
}

TEST_F(RunnerCommandLine, HelpPrintsTheUsageAndExitsZero) {
  EXPECT_EQ(Run({"--help"}), kExitPassed);
  // Help that was asked for goes to standard output, and the usage line must be the first thing
  // there.
  EXPECT_EQ(out.str().rfind("usage: tavrin-sim [--trace] [--time] [--junit FILE] [--timeline FILE.html] FILE...\n", 0), 0u);
  EXPECT_EQ(err.str(), "");
}

// Options with a value take it as the next argument or after =; a mistake in them is named, with
// the usage, and nothing runs.
TEST_F(RunnerCommandLine, OptionsTakeTheirValueAfterABlankOrAnEqualsSign) {
  const std::string a = Write("opts.scn", "start\n");
  struct Case {
    std::vector<std::string> arguments;
    int exit;
    const char* message;  // on standard error; empty: none
  };
  // The rows cover a value after a blank and after =, one that is missing at the end of the line,
  // an empty one, one given to an option that takes none, and options that can't be combined.
  // `--junit=-` is refused although `-` is a valid input.
  const Case cases[] = {
      {{"--trace", a}, kExitPassed, ""},
      {{"--deliver=after", a}, kExitUnreadable, "--deliver chooses on the simulated machine only"},
      {{"--trace=yes", a}, kExitUnreadable, "tavrin-sim: --trace takes no value\n"},
      {{"--deliver", "sideways", a}, kExitUnreadable, "tavrin-sim: --deliver needs after, inside or an event's number"},
      {{"--sweep", "--jobs=0", a}, kExitUnreadable, "tavrin-sim: --jobs needs a count of at least 1\n"},
      {{"--sweep", "-j", "x", a}, kExitUnreadable, "tavrin-sim: -j needs a count of at least 1\n"},
      {{"--sweep", "--sweep-pairs=", a}, kExitUnreadable, "tavrin-sim: --sweep-pairs needs a count\n"},
      {{a, "--junit"}, kExitUnreadable, "tavrin-sim: --junit needs the name of the file to write\n"},
      {{"--junit=-", a}, kExitUnreadable, "tavrin-sim: --junit needs the name of the file to write\n"},
      {{"--timeline=", a}, kExitUnreadable, "tavrin-sim: --timeline needs the name of the file to write\n"},
      {{"--soak", "5", "--timeline", "t.html", a}, kExitUnreadable, "--soak takes one file, and neither"},
      {{"--sweep", "--junit", "r.xml", a}, kExitUnreadable, "without a trace, a JUnit report or a timeline"},
      {{"-x", a}, kExitUnreadable, "tavrin-sim: unknown option -x\n"},
      {{"--verbose=2", a}, kExitUnreadable, "tavrin-sim: unknown option --verbose=2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.arguments), c.exit) << c.arguments[0];
    if (*c.message == 0) {
      EXPECT_EQ(err.str(), "") << c.arguments[0];
    } else {
      EXPECT_NE(err.str().find(c.message), std::string::npos) << c.arguments[0] << " gave " << err.str();
    }
  }
  // `--deliver=after` is well formed, so it is turned down only once a machine has been made and
  // found to be of the wrong kind. The other mistakes are caught before that.
  EXPECT_EQ(machinesMade, 2);  // the trace run and the delivery the fake machine cannot make
}

TEST_F(RunnerCommandLine, VersionNamesTheModulesVersionAndTheMachine) {
  EXPECT_EQ(Run({"--version"}), kExitPassed);
  EXPECT_EQ(out.str(), "tavrin-sim 1.0.0.0, running scenario files on the simulated machine, with the module built in\n");
  EXPECT_EQ(err.str(), "");
}

// The JUnit report: one test case per file, in the order given; the failed checks with their
// lines and actual values; a refused file and a line the machine could not carry out as errors; a
// skipped file with its reason. Texts are escaped, and bytes that are not UTF-8 replaced.
TEST_F(RunnerCommandLine, TheJUnitReportHasATestCasePerFile) {
  const std::string passing = Write("j_pass.scn", "start\nexpect posts 0\n");
  // The name holds the characters that XML reserves, so both attributes that carry the path have
  // to be escaped.
  const std::string failing = Write("j_fail&<>.scn", "start\nexpect posts 1\nexpect tool launches 2\n");
  const std::string refused = Write("j_refused.scn", "start\ncard 0 jack in\n");
  const std::string skip = Write("j_skip.scn", "endpoint \"E\"\nexpect posts 0\n");
  const std::string machineError = Write("j_machine.scn", "device \"\xFF\"\nstart\n");
  skipReason = SkipEndpoints("no \"endpoint\" here");
  const std::string report = ::testing::TempDir() + "runner_cli_report.xml";
  // The report is added to the list so that TearDown removes it along with the scenario files.
  paths_.push_back(report);
  struct Thrower : FakeMachine {
    Thrower() { throwOn = "AddCardDevice"; }
  };
  int made = 0;
  // These hide the fixture's streams. The test calls RunCommandLine itself because Run can make
  // plain fake machines only.
  std::ostringstream out, err;
  const int exit = RunCommandLine({"--junit", report, passing, failing, refused, skip, machineError}, [&made]() -> std::unique_ptr<Machine> {
    // Machines are made just for files that are run: the first for `passing`, the second for
    // `failing`, none for the refused and the skipped file, and so the third is for
    // `machineError`. Reordering the files or adding one changes which of them gets the Thrower.
    if (++made == 3) return std::make_unique<Thrower>();
    return std::make_unique<FakeMachine>();
  }, out, err, skipReason);
  EXPECT_EQ(exit, kExitUnreadable);
  std::ifstream file(report, std::ios::binary);
  std::ostringstream xml;
  xml << file.rdbuf();
  const std::string esc = ::testing::TempDir() + "runner_cli_j_fail&amp;&lt;&gt;.scn";
  // The five cases are one pass, one failure, two errors and one skip. A file with several failed
  // checks is still one failure: its message attribute has the first check, and the element's text
  // lists them all.
  EXPECT_EQ(xml.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
            "<testsuite name=\"tavrin-sim\" tests=\"5\" failures=\"1\" errors=\"2\" skipped=\"1\">\n"
            "  <testcase classname=\"scenario\" name=\"" + passing + "\" file=\"" + passing + "\">\n  </testcase>\n"
            "  <testcase classname=\"scenario\" name=\"" + esc + "\" file=\"" + esc + "\">\n"
            "    <failure type=\"check\" message=\"line 2: expect posts 1: actual 0\">line 2: expect posts 1: actual 0\n"
            "line 3: expect tool launches 2: actual 0\n</failure>\n  </testcase>\n"
            "  <testcase classname=\"scenario\" name=\"" + refused + "\" file=\"" + refused + "\">\n"
            "    <error type=\"refused\" message=\"" + refused + ":2: expected the index of a device set up earlier (0 so "
            "far, counted from 0), found 0\"/>\n  </testcase>\n"
            "  <testcase classname=\"scenario\" name=\"" + skip + "\" file=\"" + skip + "\">\n"
            "    <skipped message=\"no &quot;endpoint&quot; here\"/>\n  </testcase>\n"
            "  <testcase classname=\"scenario\" name=\"" + machineError + "\" file=\"" + machineError + "\">\n"
            "    <error type=\"machine\" message=\"" + machineError + ":1: the machine could not carry out this line: "
            "cannot AddCardDevice\"></error>\n  </testcase>\n"
            "</testsuite>\n</testsuites>\n");
  // What the terminal shows is the same run.
  EXPECT_NE(out.str().find("REFUSED " + refused + "\n"), std::string::npos);
  // The closing line counts differently from the report: the file that the machine could not carry
  // out is an error there but one of the two failed here.
  EXPECT_NE(out.str().find("1 refused (not run)\n1 passed, 2 failed, 1 skipped\n"), std::string::npos) << out.str();
  // The control character becomes the replacement character EF BF BD, because XML 1.0 doesn't
  // allow it. The valid sequences of two, three and four bytes pass unchanged. C0 AF is an
  // overlong form and ED A0 80 a surrogate, so neither is valid UTF-8; they are replaced byte by
  // byte, which gives five replacements. The apostrophe becomes &#39;.
  EXPECT_EQ(XmlText("a\x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7\xC0\xAF\xED\xA0\x80'"),
            "a\xEF\xBF\xBD\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA7\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD&#39;");
}

// The timeline page puts each line's marks in the lanes it concerns, with the texts escaped: the
// browser's view of a real run is tested by format.run.timeline_in_a_browser.
TEST_F(RunnerCommandLine, TheTimelinePutsEachLineInItsLanes) {
  // The device's name is chosen to break the markup if it isn't escaped. The check fails because
  // the fake reports no posts, which gives the page a failed mark to show.
  const std::string a = Write("timeline.scn", "device \"<A&B>\"\n# a note\nstart\ncard 0 jack in\nexpect posts 1\n");
  const std::string page = ::testing::TempDir() + "runner_cli_timeline.html";
  paths_.push_back(page);
  EXPECT_EQ(Run({"--timeline", page, a}), kExitCheckFailed);
  std::ifstream file(page, std::ios::binary);
  std::ostringstream html;
  html << file.rdbuf();
  const std::string text = html.str();
  for (const std::string& part : {
           std::string("<section class=\"scenario\" data-file=\"") + a + "\" data-result=\"FAIL\">",
           std::string("<th class=\"lane\" data-lane=\"device-0\" title=\"&lt;A&amp;B&gt;\">device 0<small>"),
           std::string("<tr class=\"note\" data-line=\"2\">"),
           std::string("<td data-lane=\"device-0\"><span class=\"mark jack\" title=\"card 0 jack in\">card 0 jack in</span>"),
           std::string("<tr data-line=\"5\">"),
           std::string("<td data-lane=\"module\"><span class=\"mark check-fail\" title=\"actual: 0\">expect posts 1</span>"),
           std::string("content=\"default-src 'none';")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  }
  // The raw name must not be found anywhere in the page, and not just be escaped in the one place
  // checked above.
  EXPECT_EQ(text.find("<A&B>"), std::string::npos);
}

TEST_F(RunnerCommandLine, AFileThatDoesNotSettleFailsWithItsLine) {
  struct Restless : FakeMachine {
    Restless() { unsettledSettle = 1; }
  };
  const std::string a = Write("restless.scn", "start\nexpect posts 0\n");
  std::ostringstream out;
  std::ostringstream err;
  // The last two arguments are left out, so no file can be skipped and no input stream is given.
  EXPECT_EQ(RunCommandLine({a}, [] { return std::make_unique<Restless>(); }, out, err), kExitCheckFailed);
  EXPECT_EQ(out.str(), "FAIL " + a + "\n  line 1: start\n      did not settle after 10000 host messages, tool starts "
                       "and endpoint notifications; the rest of the file was not run\n0 passed, 1 failed\n");
}

TEST_F(RunnerCommandLine, CarriageReturnsAtLineEndsAreBlanks) {
  // Write keeps the carriage returns, so the parser meets them. If they weren't taken as blanks,
  // the words would be read as `start\r` and `0\r`.
  const std::string a = Write("crlf.scn", "start\r\nexpect posts 0\r\n");
  EXPECT_EQ(Run({a}), kExitPassed);
}

}  // namespace
}  // namespace scenario
