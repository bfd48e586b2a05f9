// The sync gate: a device's FEATURE_SYNC setting, read from the cached layout control or, when
// that gives no feature list, from a service instance of the gate's own. It fails open.
#include "tests/device_fixture.h"

namespace {

using device_test::Device;
using DeviceGate = device_test::CardTest;

constexpr DWORD kOtherFeature = 2;
constexpr DWORD kThirdFeature = 3;

sim::CardFeature Sync(DWORD value) { return {FEATURE_SYNC, value, true}; }
sim::CardFeature UnreadableSync() { return {FEATURE_SYNC, 0, false}; }

struct GateCase {
  const char* what;
  std::vector<sim::CardFeature> features;
  DWORD answer;
  int writes;
};

const GateCase kGateCases[] = {
    {"an empty list", {}, 1, 0},
    {"other settings only", {{kOtherFeature, 0, true}, {kThirdFeature, 0, true}}, 1, 0},
    {"sync 0", {Sync(0)}, 0, 0},
    {"sync 5", {Sync(5)}, 1, 0},
    {"sync unreadable", {UnreadableSync()}, 1, 1},
    {"sync 0, then sync 1", {Sync(0), Sync(1)}, 1, 0},
    {"sync 1, then sync 0", {Sync(1), Sync(0)}, 0, 0},
    {"sync 0, then unreadable", {Sync(0), UnreadableSync()}, 0, 1},
    {"unreadable, then sync 0", {UnreadableSync(), Sync(0)}, 0, 1},
    {"sync 0 among others", {{kOtherFeature, 1, true}, Sync(0), {kThirdFeature, 1, true}}, 0, 0},
};

// The same answers whichever way the gate reaches the list.
TEST_F(DeviceGate, TheLastReadableSyncEntryDecides) {
  for (bool cached : {true, false}) {
    sim::Reset();
    for (const GateCase& c : kGateCases) {
      sim::CardDeviceSetup setup = Device(c.what);
      setup.features = c.features;
      setup.noFeatureListOnControl = !cached;
      Add(setup);
    }
    Start();
    for (int i = 0; i < static_cast<int>(std::size(kGateCases)); ++i) {
      const GateCase& c = kGateCases[i];
      const int writes = sim::CardFeatureWrites(i);
      const size_t mark = EffectMark();
      EXPECT_EQ(Module().IsSyncEnabled(i), c.answer) << c.what << (cached ? "" : ", fresh instance");
      EXPECT_EQ(sim::CardFeatureWrites(i) - writes, c.writes) << c.what << (cached ? "" : ", fresh instance");
      // The repair switches the setting on: FEATURE_SYNC, value 1, and nothing else.
      const std::vector<machine::Effect> repairs(static_cast<size_t>(c.writes),
                                                 machine::Effect::FeatureWrite(i, FEATURE_SYNC, 1));
      EXPECT_EQ(EffectsOf({machine::EffectKind::FeatureWrite}, mark), repairs)
          << c.what << (cached ? "" : ", fresh instance");
    }
    sim::Settle();
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

TEST_F(DeviceGate, AnUnreadableSettingIsSwitchedOnAndStaysUnreadable) {
  sim::CardDeviceSetup setup = Device("Card");
  setup.features = {UnreadableSync()};
  Add(setup);
  Start();
  EXPECT_EQ(Module().IsSyncEnabled(0), 1u);
  ASSERT_EQ(sim::CardFeatures(0).size(), 1u);
  EXPECT_FALSE(sim::CardFeatures(0)[0].readable);
  Stop();
  ExpectNothingLeft();
}

TEST_F(DeviceGate, ADeviceWithoutLayoutControlIsInWithoutAsking) {
  sim::CardDeviceSetup setup = Device("Card");
  setup.withoutLayoutControl = true;
  setup.features = {Sync(0)};
  Add(setup);
  Start();
  const int creations = sim::CallCount(sim::Operation::CoCreateInstance, sim::kDeviceServiceScope);
  EXPECT_EQ(Module().IsSyncEnabled(0), 1u);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetFeatureEntry, sim::CardScope(0)), 0);
  EXPECT_EQ(sim::CallCount(sim::Operation::CoCreateInstance, sim::kDeviceServiceScope), creations);
  Stop();
  ExpectNothingLeft();
}

// The fresh instance's way initialises COM once around its walk and undoes it, and fails open on
// every step it cannot take, releasing what it got.
TEST_F(DeviceGate, TheFreshInstanceWayFailsOpenAndReleasesEverything) {
  sim::CardDeviceSetup setup = Device("Card");
  setup.noFeatureListOnControl = true;
  setup.features = {Sync(0)};
  Add(setup);
  Start();
  const int depth = sim::ComInitDepth();
  const size_t mark = EffectMark();
  EXPECT_EQ(Module().IsSyncEnabled(0), 0u);
  // The fresh instance's call initialises COM once more and undoes it.
  const std::vector<machine::Effect> initialisations = {machine::Effect::ComInit(depth + 1),
                                                        machine::Effect::ComUninit(depth)};
  EXPECT_EQ(EffectsOf({machine::EffectKind::ComInit, machine::EffectKind::ComUninit}, mark), initialisations);
  EXPECT_EQ(sim::ComInitDepth(), depth);

  for (sim::Operation failing : {sim::Operation::GetDevice, sim::Operation::GetControl, sim::Operation::GetFeatureEntry}) {
    sim::InjectFailure(failing, sim::CallCount(failing, sim::CardScope(0)) + 1, sim::CardScope(0));
    const char* name = machine::OperationName(failing);
    EXPECT_EQ(Module().IsSyncEnabled(0), 1u) << name;
    EXPECT_EQ(sim::ComInitDepth(), depth) << name;
    EXPECT_EQ(sim::OpenResources("ref").size(), 3u) << name << ": only the cached controls are held";
  }
  // A thread whose CoInitialize fails keeps its apartment: nothing is undone.
  sim::InjectFailure(sim::Operation::CoInitialize, sim::CallCount(sim::Operation::CoInitialize) + 1);
  EXPECT_EQ(Module().IsSyncEnabled(0), 0u);
  EXPECT_EQ(sim::ComInitDepth(), depth);

  sim::SetDeviceServiceAbsent();
  EXPECT_EQ(Module().IsSyncEnabled(0), 1u);
  EXPECT_EQ(sim::ComInitDepth(), depth);
  Stop();
  ExpectNothingLeft();
}

// A list that never fails past its end would hold the thread for good; the walk is bounded.
TEST_F(DeviceGate, AListWithoutEndIsWalkedOnlySoFar) {
  sim::CardDeviceSetup setup = Device("Card");
  setup.features.assign(5000, sim::CardFeature{kOtherFeature, 1, true});
  setup.features.push_back(Sync(0));
  Add(setup);
  Start();
  const int entries = sim::CallCount(sim::Operation::GetFeatureEntry, sim::CardScope(0));
  EXPECT_EQ(Module().IsSyncEnabled(0), 1u);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetFeatureEntry, sim::CardScope(0)) - entries, 256);
  Stop();
  ExpectNothingLeft();
}

// The gate looks no further than the entry the service gives: the value it judges is the one the
// service answers for the entry it just returned.
TEST_F(DeviceGate, EachSyncEntryIsJudgedByItsOwnValue) {
  sim::CardDeviceSetup setup = Device("Card");
  setup.features = {Sync(1), {kOtherFeature, 0, true}, Sync(0), {kThirdFeature, 1, true}};
  Add(setup);
  Start();
  EXPECT_EQ(Module().IsSyncEnabled(0), 0u);
  sim::CardSetFeatures(0, {Sync(0), {kOtherFeature, 0, true}, Sync(1)});
  EXPECT_EQ(Module().IsSyncEnabled(0), 1u);
  Stop();
  ExpectNothingLeft();
}

}  // namespace
