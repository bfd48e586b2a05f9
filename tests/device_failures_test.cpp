// Any device service operation the card layer uses may fail, always or once: whatever fails, the
// module leaves no reference held, no cookie paused and no sink advised, and misuses nothing.
#include "tests/device_fixture.h"

namespace {

using device_test::Device;
using DeviceFailures = device_test::CardTest;

const char* const kOperations[] = {
    "GetDevice",      "GetDescriptor", "GetControl",  "GetItemCount", "GetItem",
    "GetCurrentItem", "SelectItem",    "GetCurrentMode", "GetJackState", "GetSetting",
    "Advise",         "PauseEvents",   "ResumeEvents",   "GetFeatureEntry", "GetFeatureValue",
};
// Always, then each of the first few calls on its own.
const int kNths[] = {0, 1, 2, 3, 4, 6, 9};

// Start-up, the headphones in and out, a mode change, a layout change from the user and one from
// Windows' side through the fresh-instance gate, then a jack event that touches nothing.
void RunThrough() {
  sim::CardSetJack(0, 1);
  sim::Settle();
  sim::CardSetMode(1, MODE_ENTERTAINMENT);
  sim::Settle();
  sim::CardSetJack(0, 0);
  sim::Settle();
  sim::CardSelectLayout(1, LAYOUT_7_1);
  sim::Settle();
  sim::CardSetDetection(1, 0);
  sim::Settle();
  sim::CardSetJack(0, 0);
  sim::Settle();
}

TEST_F(DeviceFailures, NoFailureLeavesAReferenceACookieOrAnAdviseBehind) {
  for (const char* op : kOperations) {
    for (int nth : kNths) {
      // A resume that always fails cannot be undone by anyone: the cookie stays paused.
      const bool resumesNever = std::string(op) == "ResumeEvents" && nth == 0;
      for (int device : {0, 1}) {
        const std::string what = std::string(op) + " on device " + std::to_string(device) +
                                 (nth ? ", call " + std::to_string(nth) : ", always");
        sim::Reset();
        sim::CardDeviceSetup plain = Device("Card 0", LAYOUT_5_1);
        plain.features = {{FEATURE_SYNC, 1, true}};
        sim::CardDeviceSetup fresh = Device("Card 1", LAYOUT_STEREO);
        fresh.jackState = 1;
        fresh.noFeatureListOnControl = true;
        fresh.features = {{FEATURE_SYNC, 0, false}, {FEATURE_SYNC, 1, true}};
        Add(plain);
        Add(fresh);
        Remember("Card 1", "Entertainment", LAYOUT_6_1);
        sim::InjectFailure(op, nth, sim::CardScope(device));
        Start();
        RunThrough();
        if (!resumesNever) {
          EXPECT_EQ(sim::CardPausedCookies(0), 0) << what;
          EXPECT_EQ(sim::CardPausedCookies(1), 0) << what;
        }
        Stop();
        sim::host::Unload();
        sim::Settle();
        EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{})
            << what << "\n" << device_test::Lines(sim::OpenResources("ref"));
        EXPECT_EQ(sim::OpenResources("advise"), std::vector<std::string>{})
            << what << "\n" << device_test::Lines(sim::OpenResources("advise"));
        EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << what << "\n" << device_test::Lines(sim::Faults());
        EXPECT_EQ(sim::ComInitDepth(), 0) << what;
        if (HasFailure()) return;  // one case's report is enough to go on
      }
    }
  }
}

}  // namespace
