// Events, threads and waits as the module's threads meet them, through the Win32 calls alone:
// manual and auto-reset events, which object a wait-any takes, what a wait-all takes, the waits
// that cannot be made, a thread's id and its handle signalled when it ends.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/win.h"
#include "tests/platform/test_machine.h"
#include "tests/platform/thread_body.h"

namespace {

using platform_test::RunBody;
using platform_test::ThreadBody;

// Each test makes its own kernel objects and mostly reads their state through waits with a zero
// timeout, which return at once and so serve as probes. A probe is not neutral: a successful wait
// on an auto-reset event clears it, so the order of the waits is part of what is checked. The
// fixture starts each test on a fresh machine and afterwards requires an empty report of what was
// left behind, so handles are closed before a test ends.
class Waits : public ::testing::Test {
 protected:
  void SetUp() override { platform_test::FreshMachine(); }
  void TearDown() override { EXPECT_EQ(platform_test::LeftBehind(), ""); }
};

// The second wait tells the two kinds apart: an event created signalled gives WAIT_OBJECT_0 twice
// if it is manual-reset, but WAIT_OBJECT_0 and then WAIT_TIMEOUT if it is auto-reset.
struct EventCase {
  const char* name;
  BOOL manualReset;
  BOOL initialState;
  bool resetFirst;
  DWORD firstWait;
  DWORD secondWait;
};

TEST_F(Waits, EventResetKinds) {
  const EventCase cases[] = {
      {"manual reset stays signalled", TRUE, TRUE, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"auto reset is consumed by the wake", FALSE, TRUE, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"not signalled at first", TRUE, FALSE, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"ResetEvent clears a manual event", TRUE, TRUE, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE event = CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
    ASSERT_NE(event, nullptr);
    if (c.resetFirst) {
      EXPECT_TRUE(ResetEvent(event));
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
    // Must work from whatever state the two waits left, including a manual event that is still
    // set.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a set event wakes a wait";
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST_F(Waits, WaitAnyGivesLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr),
                      CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(events[2]);
  SetEvent(events[1]);
  // Event 2 was set before event 1, so the result 1 shows that the index decides and not the order
  // of setting. The next wait gives 2 because this one left event 2 alone; after that both are
  // clear.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(Waits, WaitAllNeedsEveryObjectAndTakesNothingUntilThen) {
  // Event 0 is auto-reset and starts set, event 1 is manual-reset and starts clear, so the first
  // wait-all finds only one of its two objects ready.
  HANDLE events[2] = {CreateEventA(nullptr, FALSE, TRUE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a wait-all that timed out consumed the auto event";
  // The probe above consumed event 0, so it needs setting again before the wait-all can succeed.
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT) << "the auto-reset event is consumed";
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0) << "the manual-reset event stays";
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(Waits, WaitsThatCannotBeMade) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // One handle over the limit. The handles are all the same signalled event, which a wait-any
  // accepts, so only the count can make the call fail.
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event);
  const DWORD tooManyCount = static_cast<DWORD>(tooMany.size());
  HANDLE twice[2] = {event, event};
  struct WaitCase {
    const char* name;
    std::function<DWORD()> wait;
    DWORD expected;
  };
  // The calls are made when the loop runs the lambdas, and the capturing ones hold references, so
  // the event stays open until the loop is done. The last two rows are the contrast: waits that
  // are accepted.
  const WaitCase cases[] = {
      {"no objects", [] { return WaitForMultipleObjects(0, nullptr, FALSE, 0); }, WAIT_FAILED},
      {"null handle", [] { return WaitForSingleObject(nullptr, 0); }, WAIT_FAILED},
      {"more than the limit", [&] { return WaitForMultipleObjects(tooManyCount, tooMany.data(), FALSE, 0); },
       WAIT_FAILED},
      {"one object twice in a wait-any", [&] { return WaitForMultipleObjects(2, twice, FALSE, 0); }, WAIT_OBJECT_0},
      {"queue only, nothing queued", [] { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS); },
       WAIT_TIMEOUT},
  };
  for (const WaitCase& c : cases) EXPECT_EQ(c.wait(), c.expected) << c.name;
  CloseHandle(event);
}

TEST_F(Waits, WaitAllRefusesOneObjectTwice) {
  SKIP_ON_WINE("Wine waits for all of a set that names one object twice instead of refusing it");
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE twice[2] = {event, event};
  // Cleared first, so that the error read below must come from the refused wait.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(event);
}

TEST_F(Waits, ThreadRunsApartWithItsOwnIdAndItsHandleIsSignalledWhenItEnds) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE waiting = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD seenId = 0;
  // The thread gets a pointer to this local and the lambda refers to others, so they must outlive
  // the thread.
  ThreadBody body{[&] {
    seenId = GetCurrentThreadId();
    SetEvent(waiting);
    WaitForSingleObject(release, INFINITE);
  }};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, 0, &id);
  ASSERT_NE(thread, nullptr);
  // From here the thread has stored its id and cannot end before `release` is set, so the
  // zero-timeout probe of its handle does not depend on timing.
  ASSERT_EQ(WaitForSingleObject(waiting, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "a thread that runs is not signalled";
  EXPECT_EQ(GetThreadId(thread), id);
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  // Read after the thread has ended, so its write to seenId is complete.
  EXPECT_EQ(seenId, id);
  EXPECT_NE(id, GetCurrentThreadId());
  CloseHandle(thread);
  CloseHandle(waiting);
  CloseHandle(release);
}

}  // namespace
