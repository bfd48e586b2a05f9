// A resume the service refused is owed, and made again on the synchronizer's own timer while no
// card event comes: first 500 ms after the refusal, then at intervals that double up to 32 s. The
// timer runs only while a resume is owed, and what the paused source dropped is looked at again
// once the resume is made. Time here is the simulated machine's own, so every count is exact.
#include <vector>

#include "tests/device_fixture.h"

namespace {

using device_test::Device;

// One card device on Windows 7 without endpoints: only the headphone rule acts, and no push pauses
// the sources.
class DeviceResumeRetry : public device_test::CardTest {
 protected:
  void SetUp() override {
    device_test::CardTest::SetUp();
    SetWindows(VER_PLATFORM_WIN32_NT, 6, 1, 1);
    Add(Device("Card", LAYOUT_5_1));
    Start();
  }
};

constexpr DWORD kLongAfter = 200000;

// The headphones go in and the jack source's resume is refused (its first try and the second),
// and then `retriesRefused` more times; the unplug that follows is dropped by the paused source.
void PlugInWithResumeRefused(int retriesRefused) {
  const sim::Scope card = sim::CardScope(0);
  const int before = sim::CallCount(sim::Operation::ResumeEvents, card);
  // The layout source's resume (the first) is taken; the jack source's are refused.
  for (int nth = before + 2; nth <= before + 3 + retriesRefused; ++nth)
    sim::InjectFailure(sim::Operation::ResumeEvents, nth, card);
  sim::CardSetJack(0, 1);
  sim::Settle();
  sim::CardSetJack(0, 0);
  sim::Settle();
}

// The machine times at which the device's event sources were resumed, from now until `end`.
std::vector<DWORD> ResumeTimesUntil(DWORD end) {
  std::vector<DWORD> times;
  int calls = sim::CallCount(sim::Operation::ResumeEvents, sim::CardScope(0));
  while (sim::PassTimeStep(end)) {
    sim::Settle();
    for (int now = sim::CallCount(sim::Operation::ResumeEvents, sim::CardScope(0)); calls < now; ++calls)
      times.push_back(sim::MachineTime());
  }
  return times;
}

TEST_F(DeviceResumeRetry, AnOwedResumeIsRetriedOnABoundedBackOffAndTheDroppedUnplugActedOn) {
  EXPECT_EQ(sim::ActiveTimers(), 0) << "nothing owed, no timer";
  const DWORD refused = sim::MachineTime();
  PlugInWithResumeRefused(8);
  ASSERT_EQ(CardLayout(0), "headphones") << "the unplug was dropped";
  EXPECT_EQ(sim::ActiveTimers(), 1);

  // Eight refused retries, then the one taken, which resumes the jack source and, looking at the
  // device again, pauses and resumes both sources to bring the 5.1 back.
  std::vector<DWORD> expected;
  for (DWORD after : {500u, 1500u, 3500u, 7500u, 15500u, 31500u, 63500u, 95500u, 127500u}) expected.push_back(refused + after);
  expected.push_back(refused + 127500u);
  expected.push_back(refused + 127500u);
  EXPECT_EQ(ResumeTimesUntil(refused + kLongAfter), expected);
  EXPECT_EQ(CardLayout(0), "5.1");
  EXPECT_EQ(Memory("Card", "Gaming"), "none");
  EXPECT_EQ(sim::CardPausedCookies(0), 0);
  EXPECT_EQ(sim::ActiveTimers(), 0) << "the timer ends with the last owed resume";
  Stop();
  ExpectNothingLeft();
}

// A card event before the first retry makes the owed resume itself: the timer goes with it.
TEST_F(DeviceResumeRetry, AResumeMadeAtACardEventEndsTheTimer) {
  PlugInWithResumeRefused(0);
  ASSERT_EQ(sim::ActiveTimers(), 1);
  sim::CardNotify(0, 0x800, 0);  // a code the module does not react to, through the mode source
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "5.1") << "the dropped unplug is acted on";
  EXPECT_EQ(sim::ActiveTimers(), 0);
  EXPECT_TRUE(ResumeTimesUntil(sim::MachineTime() + kLongAfter).empty());
  Stop();
  ExpectNothingLeft();
}

// Without a timer the resume waits for the next card event, as it did before there was one.
TEST_F(DeviceResumeRetry, ATimerThatCannotBeSetLeavesTheResumeToTheNextEvent) {
  sim::InjectFailure(sim::Operation::SetTimer, 0);
  PlugInWithResumeRefused(0);
  EXPECT_GE(sim::CallCount(sim::Operation::SetTimer), 1) << "the timer was asked for";
  EXPECT_EQ(sim::ActiveTimers(), 0);
  EXPECT_TRUE(ResumeTimesUntil(sim::MachineTime() + kLongAfter).empty());
  EXPECT_EQ(CardLayout(0), "headphones");
  sim::CardNotify(0, 0x800, 0);
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "5.1");
  EXPECT_EQ(sim::CardPausedCookies(0), 0);
  Stop();
  ExpectNothingLeft();
}

}  // namespace
