// DirectSound priming at legacy start-up: every output device that names a driver module is opened,
// initialised and released once; nothing else is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/dsound_priming.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"
#include "tests/joined.h"

namespace {

using test_text::Joined;

// Each test fills the simulated machine, primes once or twice, then compares the module's table
// with the use each simulated device recorded.
class LegacyPrimingTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { sim::Reset(); }

  // The synchronizer is gone when this returns, so the tests read the outcome from the globals
  // DsDeviceCount and DsDeviceGuids and from the simulated devices.
  static void Prime() {
    SPIDLG synchronizer;
    synchronizer.PrimeDirectSoundDevices();
  }
  // The device number is the order of AddDirectSoundDevice, not a slot of the module's table; the
  // two part ways once an entry is passed over.
  static void ExpectUse(int device, int creations, int initializations) {
    const sim::DirectSoundDeviceUse use = sim::DirectSoundUse(device);
    EXPECT_EQ(use.creations, creations) << "device " << device;
    EXPECT_EQ(use.initializations, initializations) << "device " << device;
    // Whatever the counts, no reference may remain: an object that was created must also have been
    // released.
    EXPECT_EQ(use.references, 0) << "device " << device;
  }
  static void ExpectNothingLeft() {
    EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{}) << Joined(sim::OpenResources("ref"));
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
  }
};

TEST_F(LegacyPrimingTest, OpensEveryDeviceThatNamesADriverModule) {
  sim::AddDirectSoundDevice("Card output", "card.sys");
  sim::AddDirectSoundDevice("Primary Sound Driver", "");
  sim::AddDirectSoundDevice("Other output", "other.sys");
  Prime();
  ExpectUse(0, 1, 1);
  ExpectUse(1, 0, 0);
  ExpectUse(2, 1, 1);
  // The slots are filled without gaps: device 1 is passed over, so device 2 lands in slot 1. The
  // count must hold before the slots are worth reading.
  ASSERT_EQ(DsDeviceCount, 2);
  EXPECT_EQ(DsDeviceGuids[0], sim::DirectSoundDeviceGuid(0));
  EXPECT_EQ(DsDeviceGuids[1], sim::DirectSoundDeviceGuid(2));
  ExpectNothingLeft();
}

// The module name decides, not the GUID: an entry that names no module is passed over even when it
// carries a GUID.
TEST_F(LegacyPrimingTest, AnEntryWithoutAModuleIsNeverCollected) {
  Prime();  // nothing to enumerate: an empty table
  ASSERT_EQ(DsDeviceCount, 0);
  GUID carried = sim::DirectSoundDeviceGuid(0);
  EXPECT_EQ(DsEnumCallback(&carried, "Modem line", "", nullptr), TRUE);
  EXPECT_EQ(DsEnumCallback(nullptr, "Primary Sound Driver", "", nullptr), TRUE);
  EXPECT_EQ(DsDeviceCount, 0);
}

TEST_F(LegacyPrimingTest, OnlyThePrimaryDriverMeansNothingIsCreated) {
  sim::AddDirectSoundDevice("Primary Sound Driver", "");
  Prime();
  EXPECT_EQ(DsDeviceCount, 0);
  EXPECT_EQ(sim::CallCount(sim::Operation::DirectSoundCreate8, sim::kDirectSoundScope), 0);
}

TEST_F(LegacyPrimingTest, ADeviceThatCannotBeCreatedIsNeitherInitialisedNorReleased) {
  sim::AddDirectSoundDevice("Broken output", "broken.sys", true);
  sim::AddDirectSoundDevice("Card output", "card.sys");
  Prime();
  // The failed attempt still counts as a creation, hence 1 and 0; a failure here must not keep the
  // next device from being primed.
  ExpectUse(0, 1, 0);
  EXPECT_EQ(sim::DirectSoundUse(0).objects, 0);
  ExpectUse(1, 1, 1);
  ExpectNothingLeft();
}

TEST_F(LegacyPrimingTest, AFifthDeviceIsIgnoredAndTheEnumerationGoesOn) {
  for (int i = 0; i < 6; ++i) sim::AddDirectSoundDevice("Output " + std::to_string(i), "out.sys");
  Prime();
  EXPECT_EQ(DsDeviceCount, kDsDeviceSlots);
  for (int i = 0; i < kDsDeviceSlots; ++i) ExpectUse(i, 1, 1);
  // Devices 0 to 3 fill the table, so these two lines also pin the number of slots at four.
  ExpectUse(4, 0, 0);
  ExpectUse(5, 0, 0);
  // Past the last slot the callback still asks for more, and stores nothing.
  GUID another = sim::DirectSoundDeviceGuid(5);
  EXPECT_EQ(DsEnumCallback(&another, "Output 5", "out.sys", nullptr), TRUE);
  EXPECT_EQ(DsDeviceCount, kDsDeviceSlots);
  ExpectNothingLeft();
}

// The use counts add up over both runs, one per run. Were the table not emptied, the second run
// would hold four entries and open each device twice, giving 3 instead of 2.
TEST_F(LegacyPrimingTest, ASecondStartUpBeginsFromAnEmptyTable) {
  sim::AddDirectSoundDevice("Card output", "card.sys");
  sim::AddDirectSoundDevice("Other output", "other.sys");
  Prime();
  Prime();
  EXPECT_EQ(DsDeviceCount, 2);
  ExpectUse(0, 2, 2);
  ExpectUse(1, 2, 2);
  ExpectNothingLeft();
}

TEST_F(LegacyPrimingTest, AFailedEnumerationCollectsNothing) {
  sim::AddDirectSoundDevice("Card output", "card.sys");
  sim::InjectFailure(sim::Operation::DirectSoundEnumerateA, 0, sim::kDirectSoundScope);
  Prime();
  EXPECT_EQ(DsDeviceCount, 0);
  // The device is there and names a module, so only the failed enumeration keeps it from being
  // opened.
  ExpectUse(0, 0, 0);
}

}  // namespace
