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

namespace module_test {

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }  // Windows XP SP3 unless a case chooses
  void TearDown() override {
    EndModule();
    ExpectNothingLeft();
  }

  // The module stopped if it runs, then unloaded, as a host ends.
  static void EndModule() {
    if (sim::host::Synchronizer()) Stop();
    sim::host::Unload();
    sim::Settle();
  }
  // For a table of cases: the module ended and audited, and a new machine, so each case starts
  // from a first load (module-wide values live as long as the module).
  static void FreshMachine() {
    EndModule();
    ExpectNothingLeft();
    sim::Reset();
  }

  static void SetWindows(DWORD platform, DWORD major, DWORD minor, DWORD servicePack = 0) {
    sim::WindowsVersion version;
    version.platformId = platform;
    version.major = major;
    version.minor = minor;
    version.servicePack = servicePack;
    sim::SetVersion(version);
  }

  // InitDLL on the host thread, and whatever it set going; the per-start counts start again.
  static void Start() {
    sim::ResetCounters();
    sim::host::Start();
    sim::Settle();
  }
  // ReleaseDLL, and whatever it set going.
  static void Stop() {
    sim::host::Stop();
    sim::Settle();
  }
  static SPIDLG& Module() { return *sim::host::Synchronizer(); }

  // A mark in the record of effects, and the effects of some kinds after it, in order.
  static size_t EffectMark() { return sim::Effects().size(); }
  static std::vector<machine::Effect> EffectsOf(std::initializer_list<machine::EffectKind> kinds, size_t since = 0) {
    const std::vector<machine::Effect> all = sim::Effects();
    std::vector<machine::Effect> chosen;
    for (size_t i = since; i < all.size(); ++i)
      for (machine::EffectKind kind : kinds)
        if (all[i].kind == kind) chosen.push_back(all[i]);
    return chosen;
  }

  // Nothing the module was handed is still referenced, nothing it opened, registered or started
  // is left (keys, handles, task memory, advise connections, paused cookies, notification
  // callbacks, threads, windows, COM initialisations), and nothing was misused.
  static void ExpectNothingLeft() {
    EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{}) << Joined(sim::OpenResources());
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
    EXPECT_EQ(sim::RunningModuleThreads(), 0);
    EXPECT_EQ(sim::ComInitDepth(), 0);
    EXPECT_TRUE(sim::Windows().empty());
  }
};

}  // namespace module_test
