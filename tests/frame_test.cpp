// The module frame: platform classification, and the synchronizer's start-up and teardown as the
// host sees them.
#include <gtest/gtest.h>

#include "frame/module.h"
#include "platform/sim/card.h"
#include "tests/module_fixture.h"

namespace {

using FrameTest = module_test::ModuleTest;
using Query = sim::WindowsVersion::Query;

// The fields up to query describe the simulated Windows; those from result on are what
// DetectPlatform must return and leave behind for it.
struct VersionCase {
  const char* name;
  DWORD platform, major, minor;
  WORD sp;
  Query query;
  HRESULT result;
  DWORD extended;
  bool nt6, oldWindowsToCard, oldCardToWindows;
};

// The rows sit on both sides of each boundary. The extended flag turns on between XP SP1 and SP2
// and between 2003 and 2003 SP1, and it stays 0 on XP SP2 when only the plain query works. In the
// platform 2 rows that succeed, both old-OS flags are true exactly where the minor version is 0,
// so 10.0 is expected to answer like Vista 6.0 while 7 (6.1) does not.
const VersionCase kVersionCases[] = {
    {"95", 1, 4, 0, 0, Query::Extended, S_OK, 0, false, true, false},
    {"98", 1, 4, 10, 0, Query::Extended, S_OK, 0, false, true, false},
    {"Me", 1, 4, 90, 0, Query::Extended, S_OK, 0, false, false, true},
    {"NT4", 2, 4, 0, 6, Query::Extended, S_OK, 0, false, true, true},
    {"2000 SP4", 2, 5, 0, 4, Query::Extended, S_OK, 0, false, true, true},
    {"XP SP1", 2, 5, 1, 1, Query::Extended, S_OK, 0, false, false, false},
    {"XP SP2", 2, 5, 1, 2, Query::Extended, S_OK, 1, false, false, false},
    {"XP SP2, plain query only", 2, 5, 1, 2, Query::PlainOnly, S_OK, 0, false, false, false},
    {"2003", 2, 5, 2, 0, Query::Extended, S_OK, 0, false, false, false},
    {"2003 SP1", 2, 5, 2, 1, Query::Extended, S_OK, 1, false, false, false},
    {"Vista", 2, 6, 0, 0, Query::Extended, S_OK, 1, true, true, true},
    {"7", 2, 6, 1, 0, Query::Extended, S_OK, 1, true, false, false},
    {"10", 2, 10, 0, 0, Query::Extended, S_OK, 1, true, true, true},
    {"both queries fail", 2, 6, 1, 0, Query::Fails, E_FAIL, 0, false, false, false},
};

TEST_F(FrameTest, DetectPlatformClassifiesEveryVersion) {
  for (const VersionCase& c : kVersionCases) {
    sim::WindowsVersion v;
    v.platformId = c.platform;
    v.major = c.major;
    v.minor = c.minor;
    v.servicePack = c.sp;
    v.query = c.query;
    sim::SetVersion(v);
    // A fresh object for each row, because a failed query keeps an earlier extended flag and one
    // row's result could otherwise show up in the next.
    SPIDLG dialog;
    EXPECT_EQ(dialog.DetectPlatform(), c.result) << c.name;
    EXPECT_EQ(dialog.ExtendedSpeakerType, c.extended) << c.name;
    EXPECT_EQ(dialog.IsNt6OrLater(), c.nt6) << c.name;
    EXPECT_EQ(dialog.IsOldOsForWindowsToCard(), c.oldWindowsToCard) << c.name;
    EXPECT_EQ(dialog.IsOldOsForCardToWindows(), c.oldCardToWindows) << c.name;
    // The failing row describes 6.1 on platform 2, yet the version fields must read 0: a failed
    // query passes on none of those numbers.
    if (FAILED(c.result)) {
      EXPECT_EQ(dialog.PlatformId, 0u);
      EXPECT_EQ(dialog.MajorVersion, 0u);
      EXPECT_EQ(dialog.MinorVersion, 0u);
    } else {
      EXPECT_EQ(dialog.PlatformId, c.platform) << c.name;
      EXPECT_EQ(dialog.MajorVersion, c.major) << c.name;
      EXPECT_EQ(dialog.MinorVersion, c.minor) << c.name;
    }
  }
}

// Both detections run on one object, the first only to set the flag to 1. After the failure the
// flag is still 1, but IsNt6OrLater has gone back to false, so the two answers no longer come from
// the same query.
TEST_F(FrameTest, FailedQueryLeavesAnEarlierExtendedFlagAlone) {
  SetWindows(2, 6, 1);
  SPIDLG dialog;
  ASSERT_EQ(dialog.DetectPlatform(), S_OK);
  ASSERT_EQ(dialog.ExtendedSpeakerType, 1u);
  sim::WindowsVersion failing;
  failing.query = Query::Fails;
  sim::SetVersion(failing);
  EXPECT_EQ(dialog.DetectPlatform(), E_FAIL);
  EXPECT_EQ(dialog.ExtendedSpeakerType, 1u);
  EXPECT_FALSE(dialog.IsNt6OrLater());
}

struct PathCase {
  const char* name;
  DWORD major, minor;
};
const PathCase kPaths[] = {{"legacy (XP)", 5, 1}, {"endpoint (7)", 6, 1}};

// A case of a table on a fresh machine of that path's Windows, with the module started on it.
void StartOn(const PathCase& path) {
  sim::Reset();
  module_test::SetWindows(2, path.major, path.minor, 3);
  sim::host::Start();
  // Start-up leaves a watcher thread running, so the machine settles before a test counts threads
  // or looks at the synchronizer.
  sim::Settle();
}

TEST_F(FrameTest, StartAndStopOnBothPathsLeaveNothingBehind) {
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    StartOn(path);
    SPIDLG* dialog = sim::host::Synchronizer();
    ASSERT_NE(dialog, nullptr);
    // The sink's construction and start-up each initialise COM once on the host thread.
    EXPECT_EQ(sim::ComInitDepth(), 2);
    ASSERT_NE(dialog->GetSafeHwnd(), nullptr);
    sim::WindowInfo window = sim::GetWindowInfo(dialog->GetSafeHwnd());
    EXPECT_TRUE(window.exists);
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(window.controls, 0);
    EXPECT_EQ(window.caption, "Tavrin");

    // Shutdown is called directly because the synchronizer object outlives it and its members can
    // still be read. After the host's Stop the pointer is null and there is nothing to inspect.
    dialog->Shutdown();
    EXPECT_EQ(dialog->Devices, nullptr);
    EXPECT_EQ(dialog->Enumerator.get(), nullptr);
    EXPECT_FALSE(dialog->WatcherThread);
    // Of the two initialisations, Shutdown takes back the one from start-up; the sink's remains.
    EXPECT_EQ(sim::ComInitDepth(), 1);
    EXPECT_EQ(sim::RunningModuleThreads(), 0);

    sim::host::Stop();  // a second Shutdown finds nothing more to release
    sim::Settle();
    EXPECT_EQ(sim::host::Synchronizer(), nullptr);
    ExpectNothingLeft();
    // Each round unloads the module before the next StartOn resets the machine under it.
    sim::host::Unload();
  }
}

TEST_F(FrameTest, ReleaseWithoutInitDoesNothing) {
  sim::host::Load();
  sim::host::Stop();
  sim::Settle();
  EXPECT_EQ(sim::host::Synchronizer(), nullptr);
  ExpectNothingLeft();
}

// The host's Stop is left out on purpose, so the unload alone has to do the whole teardown on
// either path.
TEST_F(FrameTest, UnloadWithoutReleaseTearsTheSynchronizerDown) {
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    StartOn(path);
    ASSERT_NE(sim::host::Synchronizer(), nullptr);
    sim::host::Unload();
    sim::Settle();
    EXPECT_EQ(sim::host::Synchronizer(), nullptr);
    ExpectNothingLeft();
  }
}

// No Stop comes between the two starts. Had the first synchronizer stayed, there would be two
// windows and a COM depth of 4 (two for each) instead of one window and 2.
TEST_F(FrameTest, SecondInitReplacesTheFirstSynchronizer) {
  sim::host::Start();
  sim::Settle();
  sim::host::Start();
  sim::Settle();
  EXPECT_EQ(sim::Windows().size(), 1u);
  EXPECT_EQ(sim::ComInitDepth(), 2);
  EXPECT_EQ(sim::RunningModuleThreads(), 1) << "the first watcher ended, the second runs";
  sim::host::Stop();
  sim::Settle();
  ExpectNothingLeft();
}

TEST_F(FrameTest, FailedWindowCreationIsTornDownWithoutTouchingUnsetMembers) {
  // The failure must be in place before Start, since the window is created during it. The
  // synchronizer still exists afterwards, without a window or a watcher, and Stop has to cope with
  // that.
  sim::InjectFailure(sim::Operation::CreateDialogParamA, 0);
  sim::host::Start();
  sim::Settle();
  SPIDLG* dialog = sim::host::Synchronizer();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->GetSafeHwnd(), nullptr);
  EXPECT_EQ(sim::ComInitDepth(), 1);  // only the sink's; start-up never ran
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  sim::host::Stop();
  sim::Settle();
  ExpectNothingLeft();
}

// The teardown order of the event sources is a contract of each path: layout, jack, mode on the
// endpoint path; jack, layout, mode on the legacy path. Each with the cookie its Advise gave.
TEST_F(FrameTest, ShutdownUnadvisesEverySourceInThePathsOrder) {
  struct OrderCase {
    const char* name;
    DWORD major, minor;
    std::vector<machine::EventSource> order;
  };
  using machine::EventSource;
  const OrderCase cases[] = {
      {"endpoint (7)", 6, 1, {EventSource::Layout, EventSource::Jack, EventSource::Mode}},
      {"legacy (XP)", 5, 1, {EventSource::Jack, EventSource::Layout, EventSource::Mode}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    SetWindows(2, c.major, c.minor, 3);
    sim::CardDeviceSetup card;
    card.name = "Card-0-0-0-5-000000311";
    ASSERT_EQ(sim::AddCardDevice(card), 0);
    sim::host::Start();
    sim::Settle();
    // One connection each for layout, jack and mode. With fewer, the order compared below would be
    // incomplete for a reason that has nothing to do with teardown.
    ASSERT_EQ(sim::CardAdviseConnections(0), 3);
    // Taken after start-up, so that only effects of the teardown are compared.
    const size_t mark = EffectMark();
    sim::host::Stop();
    sim::Settle();
    std::vector<EventSource> unadvised;
    for (const machine::Effect& effect : EffectsOf({machine::EffectKind::Unadvise}, mark)) {
      EXPECT_EQ(effect.device, 0);
      unadvised.push_back(effect.source);
    }
    // Comparing the whole list checks more than the order: a source unadvised twice or left out
    // fails as well.
    EXPECT_EQ(unadvised, c.order);
    EXPECT_EQ(sim::CardAdviseConnections(0), 0);
    ExpectNothingLeft();
    sim::host::Unload();
  }
}

// A source whose Advise was rejected is released without an Unadvise that could end a connection
// that is not the module's.
TEST_F(FrameTest, RejectedAdviseIsNotUnadvised) {
  // With minor version 1 these are XP (5.1) and 7 (6.1), one for each path.
  for (DWORD major : {5u, 6u}) {
    SCOPED_TRACE(major);
    sim::Reset();
    SetWindows(2, major, 1, 3);
    sim::CardDeviceSetup card;
    card.name = "Card-0-0-0-5-000000311";
    ASSERT_EQ(sim::AddCardDevice(card), 0);
    // Set after the card is added, as it is scoped to card 0, and before Start, which is when the
    // module advises.
    sim::InjectFailure(sim::Operation::Advise, 0, sim::CardScope(0));
    sim::host::Start();
    sim::Settle();
    const size_t mark = EffectMark();
    sim::host::Stop();
    sim::Settle();
    // The list must be empty, not merely shorter: no source of the card may be unadvised here.
    EXPECT_EQ(EffectsOf({machine::EffectKind::Unadvise}, mark), std::vector<machine::Effect>{});
    ExpectNothingLeft();
    sim::host::Unload();
  }
}

}  // namespace
