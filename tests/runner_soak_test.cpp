// The soak's own tests, on a fake machine: the changes it makes follow its draw number alone, each of its
// detectors fires on the fault it is for, and a failure comes with its draw and the shortest prefix
// that still fails, as a scenario the runner reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/runner_fake_machine.h"
#include "tools/tavrin-sim/soak.h"

namespace scenario {
namespace {

// A fake module whose fault is decided by the calls the soak makes to it.
struct SoakMachine : FakeMachine {
  std::vector<std::vector<std::string>>* record = nullptr;  // gets the calls when the machine goes
  ~SoakMachine() override {
    if (record) record->push_back(calls);
  }
  std::function<void(SoakMachine&, const std::string&)> onCall;
  std::function<std::optional<ProcessUse>(SoakMachine&)> use;
  void CardJack(int device, bool in) override {
    FakeMachine::CardJack(device, in);
    if (onCall) onCall(*this, calls.back());
  }
  void CardMode(int device, const Guid& mode) override {
    FakeMachine::CardMode(device, mode);
    if (onCall) onCall(*this, calls.back());
  }
  std::optional<ProcessUse> HostUse() override { return use ? use(*this) : std::nullopt; }
  bool SetDelivery(const Delivery&) override { return true; }
};

class Soak : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  int Run(int changes, uint64_t draw, const std::function<void(SoakMachine&)>& fault = nullptr) {
    out.str("");
    err.str("");
    calls.clear();
    path_ = ::testing::TempDir() + "runner_soak_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".scn";
    std::ofstream(path_, std::ios::binary) << "# a card on Windows XP\ndevice \"Card-1-0-0-5-000000311\"\nstart\n";
    SoakOptions options;
    options.changes = changes;
    options.draw = draw;
    options.delivery = delivery;
    return RunSoak(path_, options, [this, fault]() -> std::unique_ptr<Machine> {
      auto machine = std::make_unique<SoakMachine>();
      if (fault) fault(*machine);
      machine->record = &calls;
      return machine;
    }, out, err);
  }

  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::vector<std::string>> calls;  // of each machine made, in order
  std::string path_;
  std::optional<Delivery> delivery;  // none: the machine's own
};

TEST_F(Soak, TheChangesAreTheDrawsAloneAndARunAtRestPasses) {
  ASSERT_EQ(Run(200, 9), kExitPassed) << out.str() << err.str();
  EXPECT_NE(out.str().find("PASS "), std::string::npos);
  EXPECT_NE(out.str().find("200 changes"), std::string::npos);
  EXPECT_NE(out.str().find("draw 9"), std::string::npos);
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> first = calls[0];
  // Both sides' changes, and the module stopped at the end.
  EXPECT_NE(std::find(first.begin(), first.end(), "Stop"), first.end());
  ASSERT_EQ(Run(200, 9), kExitPassed);
  EXPECT_EQ(calls[0], first);
  ASSERT_EQ(Run(200, 10), kExitPassed);
  EXPECT_NE(calls[0], first);
}

TEST_F(Soak, EachDetectorFiresAndTheShortestFailingPrefixComesAsAScenario) {
  struct Case {
    const char* name;
    std::function<void(SoakMachine&)> fault;
    const char* detector;
    bool prefix;  // a shorter prefix is searched and printed
  };
  const Case cases[] = {
      {"a cookie left paused by plugging in",
       [](SoakMachine& m) {
         m.onCall = [](SoakMachine& self, const std::string& call) {
           if (call == "CardJack 0 in") self.cardCounts[{0, "paused"}] = 1;
         };
       },
       "left paused", true},
      {"no rest after plugging in",
       [](SoakMachine& m) {
         m.onCall = [](SoakMachine& self, const std::string& call) {
           if (call == "CardJack 0 in") self.unsettledSettle = self.settles + 1;
         };
       },
       "did not settle", true},
      {"a leak after stop", [](SoakMachine& m) { m.leaks = {"key HKCU\\Software"}; }, "left after stop", true},
      {"a host that gains a handle every step",
       [](SoakMachine& m) { m.use = [](SoakMachine& self) { return ProcessUse{static_cast<uint32_t>(100 + self.settles), 1u << 20}; }; },
       "kept growing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(300, 4, c.fault), kExitCheckFailed) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("draw 4"), std::string::npos) << text;
    EXPECT_NE(text.find(c.detector), std::string::npos) << text;
    const size_t scenarioAt = text.find("# tavrin-sim --soak 300 --draw 4 ");
    if (!c.prefix) {
      EXPECT_EQ(scenarioAt, std::string::npos) << text;
      continue;
    }
    ASSERT_NE(scenarioAt, std::string::npos) << text;
    const std::string prefix = text.substr(scenarioAt);
    EXPECT_TRUE(std::holds_alternative<Scenario>(ParseScenario(prefix))) << prefix;
    // Shortest: where plugging in is the fault, the prefix ends with the step of the first plugging in.
    if (std::string(c.detector) != "left after stop") {
      const size_t jack = prefix.find("card 0 jack in\n");
      ASSERT_NE(jack, std::string::npos) << prefix;
      const std::string tail = prefix.substr(jack);
      EXPECT_EQ(tail.find("burst"), std::string::npos) << prefix;  // the first one is in the last step
      EXPECT_EQ(tail.substr(tail.size() - 23), "stop\nexpect leaks none\n") << prefix;
    } else {
      EXPECT_NE(text.find("The shortest failing prefix, 0 step(s)"), std::string::npos) << text;
    }
  }
}

// The printed case keeps only what the fault needs: a fault that two changes make together, one
// after the other or at once, comes as those two changes alone, whatever else the run drew.
TEST_F(Soak, TheFailingCaseLeavesOutEveryChangeItDoesNotNeed) {
  struct Case {
    const char* name;
    std::function<void(SoakMachine&)> fault;
    const char* changes;  // what the printed case holds between start and stop
    const char* counted;
  };
  const Case cases[] = {
      {"plugging in after a change to the entertainment mode",
       [](SoakMachine& m) {
         m.onCall = [](SoakMachine& self, const std::string& call) {
           if (call == "CardMode 0 entertainment") self.cardCounts[{0, "entertained"}] = 1;
           if (call == "CardJack 0 in" && self.cardCounts[{0, "entertained"}]) self.unsettledSettle = self.settles + 1;
         };
       },
       "card 0 mode entertainment\ncard 0 jack in\n", "2 step(s) of 2 change(s)"},
      {"plugging in at once with another change",
       [](SoakMachine& m) {
         m.onCall = [](SoakMachine& self, const std::string& call) {
           if (call == "CardJack 0 in" && self.calls.size() > 1 && self.calls[self.calls.size() - 2] != "Settle")
             self.unsettledSettle = self.settles + 1;
         };
       },
       nullptr, "1 step(s) of 2 change(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(300, 4, c.fault), kExitCheckFailed) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("Without what it does not need, " + std::string(c.counted) + " fail with: did not settle"),
              std::string::npos)
        << text;
    const size_t scenarioAt = text.find("# tavrin-sim --soak 300 --draw 4 ");
    ASSERT_NE(scenarioAt, std::string::npos) << text;
    const std::string printed = text.substr(scenarioAt);
    ASSERT_TRUE(std::holds_alternative<Scenario>(ParseScenario(printed))) << printed;
    const size_t start = printed.find("\nstart\n");
    const size_t stop = printed.find("stop\nexpect leaks none\n");
    ASSERT_NE(start, std::string::npos) << printed;
    ASSERT_NE(stop, std::string::npos) << printed;
    const std::string changes = printed.substr(start + 7, stop - start - 7);
    if (c.changes) {
      EXPECT_EQ(changes, c.changes) << printed;
    } else {
      // One burst of one change and the plugging in, in that order.
      EXPECT_EQ(changes.rfind("burst", 0), 0u) << printed;
      const size_t jack = changes.find("\ncard 0 jack in\nend\n");
      ASSERT_NE(jack, std::string::npos) << printed;
      EXPECT_EQ(std::count(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(jack), '\n'), 1) << printed;
      EXPECT_EQ(jack + 20, changes.size()) << printed;
    }
  }
}

TEST_F(Soak, AHostThatLevelsOffAfterItsWarmUpPasses) {
  // Rising for the first tenth of the steps, then flat: a warm-up, not a leak.
  ASSERT_EQ(Run(300, 4, [](SoakMachine& m) {
              m.use = [](SoakMachine& self) {
                return ProcessUse{static_cast<uint32_t>(100 + std::min(self.settles, 15)), 1u << 20};
              };
            }),
            kExitPassed)
      << out.str();
  EXPECT_NE(out.str().find("host at each tenth:"), std::string::npos) << out.str();
}

// The printed case reruns as the run was made: with the delivery of card events it was given.
TEST_F(Soak, TheFailingCaseNamesItsDelivery) {
  const auto fault = [](SoakMachine& m) { m.leaks = {"key HKCU\\Software"}; };
  const std::pair<std::optional<Delivery>, const char*> rows[] = {
      {std::nullopt, "# tavrin-sim --soak 300 --draw 4 "},
      {Delivery{Delivery::Rule::Inside, 0}, "# tavrin-sim --deliver inside --soak 300 --draw 4 "},
      {Delivery{Delivery::Rule::AtPoint, 3}, "# tavrin-sim --deliver 3 --soak 300 --draw 4 "},
  };
  for (const auto& [given, shown] : rows) {
    SCOPED_TRACE(shown);
    delivery = given;
    ASSERT_EQ(Run(300, 4, fault), kExitCheckFailed) << out.str();
    EXPECT_NE(out.str().find(shown), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace scenario
