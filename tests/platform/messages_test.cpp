// Message queues and the hidden dialog, through the Win32 calls alone: a message wait wakes for
// posted input that is new, the dialog is initialised before its creation returns, messages
// posted to a window that is destroyed never reach it, and only the owning thread destroys it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/win.h"
#include "tests/platform/dialog_log.h"
#include "tests/platform/test_dialogs.h"
#include "tests/platform/test_machine.h"
#include "tests/platform/thread_body.h"

namespace {

// The tests drive the thread message queue and the dialog calls and compare what Win32 answers
// with fixed expectations. The fixture starts each test with a fresh machine and a drained queue,
// and holds a logger whose log the dialog procedure fills while a dialog is created, destroyed or
// sent queued messages by Pump. Where a second thread is needed, the test waits for its end before
// it reads what that thread wrote, so the shared locals need no lock. A test destroys the dialogs
// it makes before TearDown looks for leftovers.
constexpr UINT kSpeakerConfigChanged = WM_USER + 0x11;
constexpr LPARAM kInitParam = 0x5150;

using dialog_test::LoggingProc;

using platform_test::RunBody;
using platform_test::ThreadBody;

// Dispatches what is queued for this thread.
void Pump() {
  // The null window takes window messages and thread messages alike. DispatchMessageA has no
  // procedure to call for a thread message, so those are simply dropped, and the loop empties the
  // queue as well as delivering.
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_test::FreshMachine();
    Pump();  // nothing of an earlier test
  }
  void TearDown() override {
    // What a test left queued is taken out here, while its dialog log is still installed for any
    // procedure that runs.
    Pump();
    EXPECT_EQ(platform_test::LeftBehind(), "");
  }

  HWND MakeDialog(UINT id = TEST_HIDDEN_DIALOG_ID) { return dialogs_.Make(id, kInitParam); }
  int Received(UINT message) const { return log_.Received(message); }

  dialog_test::DialogLogger dialogs_;  // the dialog procedure's log (this thread only)
  // This refers into dialogs_, so it stays declared after it: members are initialised in
  // declaration order.
  dialog_test::DialogLog& log_ = dialogs_.log;
};

// ---- message queues

TEST_F(Messages, MsgWaitWakesForAPostedThreadMessage) {
  // Both counts matter because the queue's result index depends on the number of handles.
  for (DWORD objects : {1u, 0u}) {  // (never signalled) events the thread waits for besides its queue
    SCOPED_TRACE(objects ? "with an event" : "queue only");
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE queueMade = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD woken = 0;
    MSG taken{};
    ThreadBody body{[&] {
      // A thread has a queue once it has looked at it; a message posted from then on is new input.
      PeekMessageA(&taken, nullptr, 0, 0, PM_NOREMOVE);
      // Signalled only after the peek above, so the main thread cannot post before the queue
      // exists.
      SetEvent(queueMade);
      woken = MsgWaitForMultipleObjects(objects, objects ? &never : nullptr, FALSE, INFINITE, QS_ALLEVENTS);
      PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE);
    }};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, 0, &id);
    ASSERT_NE(thread, nullptr);
    // Without this wait the post could come too early: PostThreadMessageA fails for a thread that
    // has no queue yet.
    ASSERT_EQ(WaitForSingleObject(queueMade, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 7, 9));
    // The thread's end makes woken and taken final, and only then may body and the events it uses
    // go away.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // The queue answers with the index just past the handles: WAIT_OBJECT_0 + 1 with the event,
    // plain WAIT_OBJECT_0 without.
    EXPECT_EQ(woken, WAIT_OBJECT_0 + objects);
    EXPECT_EQ(taken.message, WM_USER + 1u);
    EXPECT_EQ(taken.wParam, 7u);
    EXPECT_EQ(taken.lParam, 9);
    CloseHandle(thread);
    CloseHandle(queueMade);
    CloseHandle(never);
  }
}

// A message wait, like a look at the queue, makes what is queued old: the next wait wakes for new
// input only.
TEST_F(Messages, MsgWaitWakesOnceForTheSameInput) {
  SKIP_ON_WINE("Wine's message wait wakes again for input that woke an earlier wait and is still queued");
  PostThreadMessageA(GetCurrentThreadId(), WM_USER + 1, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_TIMEOUT)
      << "the input that woke the last wait is still queued, but not new";
  Pump();
}

TEST_F(Messages, MsgWaitWakesOnlyForInputNotYetPeeked) {
  const DWORD self = GetCurrentThreadId();
  PostThreadMessageA(self, WM_USER + 1, 0, 0);
  PostThreadMessageA(self, WM_USER + 2, 0, 0);
  MSG peeked{};
  // The peek returns only the first message and removes neither, yet it makes both old, so the
  // wait below times out with two messages queued.
  EXPECT_TRUE(PeekMessageA(&peeked, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(peeked.message, WM_USER + 1u);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_TIMEOUT)
      << "input seen by PeekMessageA does not wake";
  PostThreadMessageA(self, WM_USER + 3, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_OBJECT_0) << "new input wakes";
  // All three messages are still queued, as no wait or PM_NOREMOVE peek took one; the peek after
  // this finds nothing.
  Pump();
  EXPECT_FALSE(PeekMessageA(&peeked, nullptr, 0, 0, PM_REMOVE));
}

// A null window posts to the calling thread, as a thread message.
TEST_F(Messages, PeekTakesByWindowAndRange) {
  const DWORD self = GetCurrentThreadId();
  EXPECT_TRUE(PostMessageA(nullptr, WM_USER + 1, 0, 0));
  PostThreadMessageA(self, WM_USER + 2, 0, 0);
  PostThreadMessageA(self, WM_USER + 3, 0, 0);
  MSG taken{};
  // The range passes over the older WM_USER + 1, which stays queued for the next peek.
  ASSERT_TRUE(PeekMessageA(&taken, nullptr, WM_USER + 2, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(taken.message, WM_USER + 2u) << "the first message in the range";
  // A window of -1 selects messages that have no window, so finding WM_USER + 1 here shows that
  // PostMessageA with a null window made a thread message.
  ASSERT_TRUE(PeekMessageA(&taken, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));
  EXPECT_EQ(taken.message, WM_USER + 1u) << "thread messages only";
  ASSERT_TRUE(PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(taken.message, WM_USER + 3u);
  EXPECT_FALSE(PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE));
}

// ---- the dialog

TEST_F(Messages, HiddenDialogIsInitialisedBeforeCreateReturns) {
  HWND dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(log_.initDialogs, 1);
  EXPECT_TRUE(log_.initBeforeCreateReturned);
  EXPECT_EQ(log_.initParam, kInitParam);
  EXPECT_TRUE(log_.existedDuringInit);
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_EQ(GetWindow(dialog, GW_CHILD), nullptr);

  // A new dialog's user slot holds zero, and each set returns the value it replaces: 0 for 42,
  // then 42 for 43.
  EXPECT_EQ(SetWindowLongPtrA(dialog, DWLP_USER, 42), 0);
  EXPECT_EQ(SetWindowLongPtrA(dialog, DWLP_USER, 43), 42) << "the previous value comes back";
  EXPECT_EQ(GetWindowLongPtrA(dialog, DWLP_USER), 43);
  EXPECT_TRUE(DestroyWindow(dialog));
}

TEST_F(Messages, VisibleTemplateWithControls) {
  HWND dialog = MakeDialog(TEST_SHOWN_DIALOG_ID);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(IsWindowVisible(dialog));
  HWND control = GetWindow(dialog, GW_CHILD);
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(IsWindow(control));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_FALSE(IsWindow(control)) << "controls go with their dialog";
}

TEST_F(Messages, DialogIsNotCreatedFromAnUnknownTemplate) {
  EXPECT_EQ(MakeDialog(TEST_MISSING_DIALOG_ID), nullptr);
  // A template can be missing by name as well as by number; this one is looked up by a string.
  EXPECT_EQ(CreateDialogParamA(nullptr, "named", nullptr, LoggingProc, 0), nullptr);
  EXPECT_TRUE(log_.messages.empty()) << "no procedure runs for a window that is not made";
}

TEST_F(Messages, DestroyedWindowGetsNothingMore) {
  HWND dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  // These stay queued, since nothing pumps between the posts and the destruction.
  EXPECT_TRUE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_TRUE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_TRUE(log_.existedDuringDestroy) << "WM_DESTROY comes while the window still exists";
  EXPECT_EQ(Received(WM_DESTROY), 1);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_FALSE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_FALSE(DestroyWindow(dialog));
  Pump();
  EXPECT_EQ(Received(kSpeakerConfigChanged), 0) << "messages queued before the destruction never arrive";
}

TEST_F(Messages, PostedMessagesArriveInOrderOnTheOwningThread) {
  HWND dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  ThreadBody body{[&] {
    for (UINT i = 0; i < 3; ++i) PostMessageA(dialog, kSpeakerConfigChanged + i, 0, 0);
  }};
  HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // Drops the messages logged during creation. The posted ones are not lost: they reach the
  // procedure only when Pump dispatches them on this thread.
  log_.messages.clear();
  Pump();
  std::vector<UINT> posted;
  // Other messages may be dispatched too, so only WM_USER + 0x11 to WM_USER + 0x13 are compared.
  for (UINT m : log_.messages)
    if (m >= kSpeakerConfigChanged && m < kSpeakerConfigChanged + 3) posted.push_back(m);
  EXPECT_EQ(posted, (std::vector<UINT>{kSpeakerConfigChanged, kSpeakerConfigChanged + 1, kSpeakerConfigChanged + 2}));
  EXPECT_TRUE(DestroyWindow(dialog));
}

TEST_F(Messages, OnlyTheOwningThreadDestroysAWindow) {
  HWND dialog = MakeDialog();
  ASSERT_NE(dialog, nullptr);
  // Starts as TRUE so that the FALSE expected below can only come from the call.
  BOOL destroyed = TRUE;
  DWORD error = 0;
  ThreadBody body{[&] {
    destroyed = DestroyWindow(dialog);
    // The last error belongs to the calling thread, so it must be read here and not after the
    // wait.
    error = GetLastError();
  }};
  HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(dialog));
  // Announces one misuse, the refused DestroyWindow above, before TearDown looks at the machine.
  platform_test::ExpectMisuse(1);
  EXPECT_TRUE(DestroyWindow(dialog));
}

}  // namespace
