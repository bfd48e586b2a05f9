// The fault sweep against fake machines with a known fault each: every detector must fire on its
// fault, name the call that caused it, and hand back a scenario that reruns it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "tests/runner_fake_machine.h"
#include "tools/tavrin-sim/sweep.h"

namespace scenario {
namespace {

// A fake module: device 0's service gets three GetItem calls and one PauseEvents call in every
// run; `fault` decides what a run looks like once the module has stopped, knowing which calls
// were made to fail.
struct FaultyMachine : FakeMachine {
  std::function<void(FaultyMachine&)> fault;
  std::set<std::string> failing;  // "GetItem 2", ...
  bool stopped = false;

  FaultyMachine() {
    callsMade["device 0 GetItem"] = 3;
    callsMade["device 0 PauseEvents"] = 1;
  }
  void FailDeviceOperation(int device, const Failure& f) override {
    FakeMachine::FailDeviceOperation(device, f);
    failing.insert(std::string(machine::OperationName(f.operation)) + " " + std::to_string(f.nth));
  }
  void Stop() override {
    FakeMachine::Stop();
    stopped = true;
    if (fault) fault(*this);
  }
  bool Fails(const std::string& call) const { return failing.count(call) > 0; }
  int Posts() override { return static_cast<int>(failing.size()); }  // the file's check holds in the clean run only
};

class Sweep : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    path_ = ::testing::TempDir() + "runner_sweep_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".scn";
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  int Run(const std::function<void(FaultyMachine&)>& fault, const std::string& text = kFile, int pairs = 0) {
    out.str("");
    err.str("");
    const std::string file = Write(text);
    return RunSweep({file}, SweepOptions{2, pairs, {}}, [fault] {
      auto machine = std::make_unique<FaultyMachine>();
      machine->fault = fault;
      return machine;
    }, out, err);
  }

  static constexpr const char* kFile = "# a card\ndevice A\nstart\ncard 0 jack in\nexpect posts 0\n";
  std::ostringstream out;
  std::ostringstream err;
  std::string path_;
};

TEST_F(Sweep, AModuleThatKeepsItsPromisesPassesEveryRunAndCountsThemPerOperation) {
  EXPECT_EQ(Run(nullptr), kExitPassed) << out.str() << err.str();
  // The file's own check (expect posts 0) fails in every faulty run and is not the sweep's business there.
  EXPECT_NE(out.str().find("  GetItem: 3 runs, 3 clean\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  PauseEvents: 1 runs, 1 clean\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  GetControl: 0 runs, 0 clean\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\n5 passed, 0 failed\n"), std::string::npos) << out.str();  // the clean run and four
  EXPECT_EQ(out.str().find("BROKEN"), std::string::npos);
}

// The clean run is the file as written: a check of its own that fails there fails the sweep, named
// with its line and the value seen, while the faulty runs are judged as ever.
TEST_F(Sweep, AFileWhoseOwnCleanRunFailsFailsTheSweep) {
  const std::string file = "device A\nstart\ncard 0 jack in\nexpect posts 3\n";
  EXPECT_EQ(Run(nullptr, file), kExitCheckFailed) << out.str();
  EXPECT_NE(out.str().find("BROKEN " + path_ + " (clean run): line 4 (expect posts 3): check: expect posts 3: "
                           "actual 0\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\n4 passed, 1 failed\n"), std::string::npos) << out.str();
}

// A sweep shows how far it has come on standard error: the clean runs, then the others. (The clock
// here moves 10 s at each reading, so every run finished is shown.)
TEST_F(Sweep, ItShowsHowFarItHasCome) {
  SweepOptions options{2, 0, {}};
  std::ostringstream progress;
  long long now = 0;
  options.progress.out = &progress;
  options.progress.now = [&now] { return now += 10000; };
  EXPECT_EQ(RunSweep({Write(kFile)}, options, [] { return std::make_unique<FaultyMachine>(); }, out, err), kExitPassed);
  EXPECT_EQ(progress.str(), "sweep: 1 of 1 clean runs (100%)\nsweep: 1 of 4 runs (25%)\nsweep: 2 of 4 runs (50%)\n"
                            "sweep: 3 of 4 runs (75%)\nsweep: 4 of 4 runs (100%)\n");
  EXPECT_EQ(err.str(), "");
}

// Each detector on a fault it must catch, shown only by the run with that one failure.
TEST_F(Sweep, EachDetectorFiresOnItsFaultAndNamesTheCall) {
  struct DetectorCase {
    const char* what;
    std::function<void(FaultyMachine&)> fault;
    const char* shown;  // a part of the BROKEN line
  };
  const Guid stereo = *machine::LayoutFromWord("stereo");
  const DetectorCase cases[] = {
      {"a reference left", [](FaultyMachine& m) { if (m.Fails("GetItem 2")) m.leaks = {"ref ICardDevice"}; },
       "after the run: left after stop: leak: ref ICardDevice"},
      {"a registration left", [](FaultyMachine& m) { if (m.Fails("GetItem 2")) m.registrations = {"advise device 0"}; },
       "left after stop: registration: advise device 0"},
      {"a thread left", [](FaultyMachine& m) { if (m.Fails("GetItem 2")) m.threads = 1; }, "1 module threads running"},
      {"a window left", [](FaultyMachine& m) { if (m.Fails("GetItem 2")) m.window = {true, false, 0}; }, "a hidden window"},
      {"COM left initialised", [](FaultyMachine& m) { if (m.Fails("GetItem 2")) m.comDepth = 1; },
       "COM initialisation depth 1"},
      {"a remembered layout overwritten",
       [stereo](FaultyMachine& m) {
         if (m.Fails("GetItem 2"))
           m.SetValue(Hive::CurrentUser, "Software\\Quivel Tech\\RaDazazi\\A\\Gaming", "Speaker Mode",
                      {kRegBinary, std::vector<uint8_t>(stereo.bytes.begin(), stereo.bytes.end())});
       },
       "changed value: hkcu\\software\\quivel tech\\radazazi\\a\\gaming\\\\speaker mode is now layout stereo; the clean "
       "run kept layout 5.1"},
      {"a DirectSound value deleted",
       [](FaultyMachine& m) { if (m.Fails("GetItem 2")) m.values.erase(FakeMachine::ValueName(Hive::LocalMachine, "Dev\\DirectSound\\Speaker Configuration", "Speaker Configuration")); },
       "speaker configuration is deleted; the clean run kept dword 6 (0x6)"},
  };
  // The sweep guards the values there were when the module first started.
  const std::string setUp = "device A\n"
                            "registry set hkcu \"Software\\Quivel Tech\\RaDazazi\\A\\Gaming\" \"Speaker Mode\" layout 5.1\n"
                            "registry set hklm \"Dev\\DirectSound\\Speaker Configuration\" \"Speaker Configuration\" dword 6\n"
                            "start\ncard 0 jack in\n";
  for (const DetectorCase& c : cases) {
    EXPECT_EQ(Run(c.fault, setUp), kExitCheckFailed) << c.what << "\n" << out.str() << err.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("BROKEN " + path_ + " with `device 0 fails GetItem 2`: "), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find("  GetItem: 3 runs, 2 clean\n"), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find("\n4 passed, 1 failed\n"), std::string::npos) << c.what << "\n" << text;
  }
}

TEST_F(Sweep, ACookieLeftPausedIsCaughtAfterTheLineThatLeftIt) {
  // Paused after `card 0 jack in` and resumed by the stop: a check after stop alone would miss it.
  struct Pausing : FaultyMachine {
    void CardJack(int device, bool in) override {
      FaultyMachine::CardJack(device, in);
      if (Fails("PauseEvents 1")) cardCounts[{0, "paused"}] = 1;
    }
    void Stop() override {
      FaultyMachine::Stop();
      cardCounts[{0, "paused"}] = 0;
    }
  };
  out.str("");
  const std::string file = Write(kFile);
  EXPECT_EQ(RunSweep({file}, SweepOptions{2, 0, {}}, [] { return std::make_unique<Pausing>(); }, out, err), kExitCheckFailed);
  EXPECT_NE(out.str().find("with `device 0 fails PauseEvents 1`: line 4 (card 0 jack in): paused: device 0 has 1 cookie(s) "
                           "left paused"),
            std::string::npos)
      << out.str();
}

TEST_F(Sweep, ARunThatDoesNotSettleOrCrashesBreaksOnlyItself) {
  struct Restless : FaultyMachine {
    bool Settle() override { return !Fails("GetItem 1") || calls.empty() || calls.back() != "CardJack 0 in"; }
    void Stop() override {
      FaultyMachine::Stop();
      if (Fails("GetItem 3")) std::abort();
    }
  };
  out.str("");
  const std::string file = Write(kFile);
  EXPECT_EQ(RunSweep({file}, SweepOptions{3, 0, {}}, [] { return std::make_unique<Restless>(); }, out, err), kExitCheckFailed);
  const std::string text = out.str();
  EXPECT_NE(text.find("`device 0 fails GetItem 1`: line 4 (card 0 jack in): did not settle"), std::string::npos) << text;
  EXPECT_NE(text.find("`device 0 fails GetItem 3`: after the run: crash: killed by signal 6"), std::string::npos) << text;
  EXPECT_NE(text.find("  GetItem: 3 runs, 1 clean\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n3 passed, 2 failed\n"), std::string::npos) << text;
}

// The smallest failing case comes back as the file with its fails line added before the first
// start, and a comment that gives the broken line as it stands in the new file.
TEST_F(Sweep, TheSmallestFailingCaseIsPrintedAsAScenarioToRerun) {
  EXPECT_EQ(Run([](FaultyMachine& m) { if (m.Fails("GetItem 3") || m.Fails("PauseEvents 1")) m.threads = 1; }),
            kExitCheckFailed);
  const std::string text = out.str();
  const size_t at = text.find("The smallest failing case, " + path_ + " with `device 0 fails PauseEvents 1`, as a scenario to rerun:\n\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find("\n\n", at) + 2),
            "# a card\ndevice A\n"
            "# tavrin-sim --sweep: with the failure below, the end of this file (after a stop) broke the promise "
            "\"left after stop\": 1 module threads running\n"
            "device 0 fails PauseEvents 1\n"
            "start\ncard 0 jack in\nexpect posts 0\n");
}

TEST(SweepRerun, TheBrokenLineIsNumberedAsInTheRerunnableFile) {
  const std::string file = "device A\nstart\ncard 0 jack in\n";
  auto parsed = ParseScenario(file);
  const Scenario& scenario = std::get<Scenario>(parsed);
  RunVerdict verdict{true, 3, "paused", "device 0 has 1 cookie(s) left paused"};
  const std::vector<FailurePoint> failures = {
      {machine::NamedBy::EndpointService, 0, machine::Operation::GetCount, 2},
      {machine::NamedBy::Shell, 0, machine::Operation::GetSystemDirectoryA, 1}};
  EXPECT_EQ(RerunnableScenario(file, scenario, failures, verdict),
            "device A\n"
            "# tavrin-sim --sweep: with the failure below, line 6 of this file broke the promise \"paused\": device 0 has 1 "
            "cookie(s) left paused\n"
            "endpoint-service fails GetCount 2\nshell fails GetSystemDirectoryA 1\n"
            "start\ncard 0 jack in\n");
  // Each added line is one the format defines.
  EXPECT_TRUE(std::holds_alternative<Scenario>(ParseScenario(RerunnableScenario(file, scenario, failures, verdict))));
}

TEST_F(Sweep, PairsAreDrawnTheSameEveryTimeAndCountedApart) {
  ASSERT_EQ(Run(nullptr, kFile, 6), kExitPassed) << out.str();
  const std::string first = out.str();
  EXPECT_NE(first.find("  pairs: 6 runs, 6 clean\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\n11 passed, 0 failed\n"), std::string::npos) << first;
  // Two failures that break only together, found by the pairs drawn (the draw is fixed), and in the
  // same words each time.
  auto together = [](FaultyMachine& m) { if (m.Fails("GetItem 1") && m.Fails("PauseEvents 1")) m.threads = 1; };
  EXPECT_EQ(Run(together, kFile, 6), kExitCheckFailed) << out.str();
  const std::string a = out.str();
  EXPECT_EQ(Run(together, kFile, 6), kExitCheckFailed);
  EXPECT_EQ(out.str(), a);
  const size_t broken = a.find("BROKEN ");
  ASSERT_NE(broken, std::string::npos) << a;
  const std::string line = a.substr(broken, a.find('\n', broken) - broken);
  EXPECT_NE(line.find("`device 0 fails GetItem 1`"), std::string::npos) << line;
  EXPECT_NE(line.find("`device 0 fails PauseEvents 1`"), std::string::npos) << line;
  EXPECT_NE(a.find("  GetItem: 3 runs, 3 clean\n"), std::string::npos) << a;
}

}  // namespace
}  // namespace scenario
