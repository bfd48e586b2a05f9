// What every test of the module on the simulated machine shares: a fresh machine for each case, the
// module started and stopped on it as its host would, the machine's effects by kind, and an audit at
// the end of every case. Whatever a case did, once the module is stopped and unloaded nothing it
// was handed is still held, nothing it opened, registered or started is left, and nothing was
// misused.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "machine/model.h"
#include "machine/words.h"
#include "platform/sim/host/module_host.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"
#include "tests/effect_printer.h"
#include "tests/module_driver.h"
#include "tests/joined.h"

namespace module_test {

using test_text::Joined;

class ModuleTest : public ::testing::Test {
 protected:
  // A fresh machine, and what the fixture sets up on it: the same for each test and, through
  // FreshMachine, for each case of a table.
  void SetUp() override {
    sim::Reset();  // Windows XP SP3 unless a case chooses
    PrepareMachine();
  }
  // What a fixture sets up on every fresh machine before its test or case runs.
  virtual void PrepareMachine() {}
  void TearDown() override {
    EndModule();
    ExpectNothingLeft();
  }

  static void SetWindows(DWORD platform, DWORD major, DWORD minor, DWORD servicePack = 0) {
    module_test::SetWindows(platform, major, minor, servicePack);
  }
  static void Start() { module_test::Start(); }
  static void Stop() { module_test::Stop(); }
  static void EndModule() { module_test::EndModule(); }
  // For a table of cases: the module ended and audited, and a new machine set up as SetUp sets
  // one up, so each case starts from a first load (module-wide values live as long as the module).
  void FreshMachine() {
    EndModule();
    ExpectNothingLeft();
    sim::Reset();
    PrepareMachine();
  }
  static SPIDLG& Module() { return *sim::host::Synchronizer(); }

  // A mark in the record of effects, and the effects of some kinds after it, in order.
  static size_t EffectMark() { return sim::Effects().size(); }
  static std::vector<machine::Effect> EffectsOf(std::initializer_list<machine::EffectKind> kinds, size_t since = 0) {
    return module_test::EffectsOf(kinds, since);
  }

  static void ExpectNothingLeft() { EXPECT_EQ(LeftBehind(), std::vector<std::string>{}); }
};

}  // namespace module_test
