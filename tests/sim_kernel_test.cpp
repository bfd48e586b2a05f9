// What only the simulated kernel, message queues and windows have: Settle, which follows the
// module's threads and the machine's own work to rest; calls delivered into a thread's queue as an
// apartment receives them; the audit of handles, threads and windows; the faults of misuse; the
// record of posts; and failure injection. How events, waits, queues and the dialog behave to the
// module's calls is tested on both machines (tests/platform/).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/win.h"
#include "tests/effect_printer.h"
#include "tests/platform/dialog_log.h"
#include "tests/platform/thread_body.h"

namespace {

constexpr UINT kHiddenTemplate = 1000;
constexpr UINT kVisibleTemplate = 1001;
constexpr UINT kUnknownTemplate = 4242;
constexpr DWORD kHiddenStyle = 0x80C00040u;  // popup, caption, font: no WS_VISIBLE
constexpr UINT kSpeakerConfigChanged = WM_USER + 0x11;
constexpr LPARAM kInitParam = 0x5150;
// Enough thread switches between a thread's wake-up and what it does next that a Settle which
// did not wait for it would return first.
constexpr int kDelaySwitches = 2000;

using platform_test::RunBody;
using platform_test::ThreadBody;

void Delay() {
  for (int i = 0; i < kDelaySwitches; ++i) SwitchToThread();
}

class SimKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::RegisterDialogTemplate(kHiddenTemplate, kHiddenStyle, "Tavrin", 0);
    sim::RegisterDialogTemplate(kVisibleTemplate, kHiddenStyle | WS_VISIBLE, "Shown", 2);
  }
  void TearDown() override {
    sim::Settle();
    EXPECT_EQ(sim::RunningModuleThreads(), 0);
  }

  HWND CreateDialog(UINT id = kHiddenTemplate) {
    return dialogs_.Make(id, kInitParam);
  }
  HANDLE StartThread(ThreadBody& body, DWORD* id = nullptr) {
    return CreateThread(nullptr, 0, RunBody, &body, 0, id);
  }
  int Received(UINT message) const { return log_.Received(message); }

  dialog_test::DialogLogger dialogs_;  // the dialog procedure's log (host thread only)
  dialog_test::DialogLog& log_ = dialogs_.log;
};

// ---- events and waits

// Handle values are never given out twice here, so a closed handle stays closed and its misuse is
// caught (on Windows the value may name a newer object by then).
TEST_F(SimKernelTest, ClosingAHandleThatIsNotOpenFailsAndIsAFault) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(sim::Faults().empty());
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(sim::Faults().size(), 2u);
  EXPECT_FALSE(SetEvent(event)) << "a closed handle reaches nothing";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED) << "nor can it be waited for";
}

TEST_F(SimKernelTest, InjectedFailuresHaveNoEffect) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HWND dialog = CreateDialog();
  ASSERT_NE(dialog, nullptr);
  log_.messages.clear();
  ThreadBody idle{[] {}};
  struct FailureCase {
    sim::Operation op;
    std::function<bool()> call;       // true when the call succeeded
    std::function<bool()> untouched;  // true when the failed call left everything as it was
  };
  const FailureCase cases[] = {
      {sim::Operation::CreateEventA, [] {
         HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         if (made) CloseHandle(made);
         return made != nullptr;
       },
       [] { return sim::OpenResources("handle").size() == 1; }},
      {sim::Operation::SetEvent, [&] { return SetEvent(event) != FALSE; },
       [&] { return WaitForSingleObject(event, 0) == WAIT_TIMEOUT; }},
      {sim::Operation::WaitForSingleObject, [&] {
         SetEvent(event);
         return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
       },
       [&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }},
      {sim::Operation::CloseHandle, [&] {
         HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
         const bool closed = CloseHandle(made) != FALSE;
         if (!closed) CloseHandle(made);
         return closed;
       },
       [] { return sim::Faults().empty(); }},
      {sim::Operation::CreateThread, [&] {
         HANDLE thread = CreateThread(nullptr, 0, RunBody, &idle, 0, nullptr);
         if (thread) {
           WaitForSingleObject(thread, INFINITE);
           CloseHandle(thread);
         }
         return thread != nullptr;
       },
       [] { return sim::OpenResources("thread").empty(); }},
      {sim::Operation::PostMessageA, [&] { return PostMessageA(dialog, kSpeakerConfigChanged, 0, 0) != FALSE; },
       [&] {
         sim::PumpHostMessages();
         return log_.messages.empty();
       }},
      {sim::Operation::CreateDialogParamA, [&] {
         HWND made = CreateDialog();
         if (made) DestroyWindow(made);
         return made != nullptr;
       },
       [] { return sim::Windows().size() == 1; }},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.op);
    sim::InjectFailure(c.op, sim::CallCount(c.op) + 1);
    EXPECT_FALSE(c.call()) << "the call that is made to fail";
    EXPECT_TRUE(c.untouched());
    EXPECT_TRUE(c.call()) << "the next call";
    sim::PumpHostMessages();
  }
  DestroyWindow(dialog);
  CloseHandle(event);
}

// ---- threads

// A thread counts as running until its routine has returned; the thread that reset the machine is
// its host.
TEST_F(SimKernelTest, RunningThreadsAreCountedUntilTheyEnd) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ThreadBody body{[&] { WaitForSingleObject(release, INFINITE); }};
  HANDLE thread = StartThread(body);
  ASSERT_NE(thread, nullptr);
  sim::Settle();  // blocked in its wait
  EXPECT_EQ(sim::RunningModuleThreads(), 1);
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  EXPECT_EQ(GetCurrentThreadId(), sim::HostThreadId());
  CloseHandle(thread);
  CloseHandle(release);
}

TEST_F(SimKernelTest, AuditListsUnclosedHandlesAndRunningThreads) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ThreadBody body{[&] { WaitForSingleObject(release, INFINITE); }};
  HANDLE thread = StartThread(body);
  EXPECT_EQ(sim::OpenResources("handle").size(), 1u);
  EXPECT_EQ(sim::OpenResources("thread").size(), 2u) << "its handle, and the thread itself while it runs";
  SetEvent(release);
  WaitForSingleObject(thread, INFINITE);
  EXPECT_EQ(sim::OpenResources("thread").size(), 1u) << "an ended thread whose handle is still open";
  CloseHandle(thread);
  CloseHandle(release);
  EXPECT_TRUE(sim::OpenResources("handle").empty());
  EXPECT_TRUE(sim::OpenResources("thread").empty());
}

// ---- message queues

// A call from another apartment is posted input like any message: it wakes a message wait, and runs
// on the thread when that thread dispatches it.
TEST_F(SimKernelTest, MsgWaitWakesForADeliveredCall) {
  for (DWORD objects : {1u, 0u}) {  // (never signalled) events the thread waits for besides its queue
    SCOPED_TRACE(objects ? "with an event" : "queue only");
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD woken = 0;
    MSG taken{};
    DWORD callbackRanOn = 0;
    ThreadBody body{[&] {
      woken = MsgWaitForMultipleObjects(objects, objects ? &never : nullptr, FALSE, INFINITE, QS_ALLEVENTS);
      if (PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&taken);
    }};
    DWORD id = 0;
    HANDLE thread = StartThread(body, &id);
    sim::Settle();  // the thread is in its wait, which nothing satisfies
    EXPECT_EQ(sim::RunningModuleThreads(), 1);
    sim::PostCallback(id, [&] { callbackRanOn = GetCurrentThreadId(); });
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken, WAIT_OBJECT_0 + objects);
    EXPECT_EQ(callbackRanOn, id) << "a callback runs on the thread that dispatches it";
    CloseHandle(thread);
    CloseHandle(never);
  }
}

// ---- windows

// The dialog procedure sees WM_INITDIALOG alone before the creation returns (Windows sends more,
// which the module's procedure leaves to the default); the window is listed and audited.
TEST_F(SimKernelTest, HiddenDialogIsListedAndAudited) {
  HWND dialog = CreateDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(log_.messages, std::vector<UINT>{WM_INITDIALOG});
  EXPECT_EQ(log_.initParam, kInitParam);
  const sim::WindowInfo info = sim::GetWindowInfo(dialog);
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.visible);
  EXPECT_EQ(info.controls, 0);
  EXPECT_EQ(info.caption, "Tavrin");
  EXPECT_EQ(sim::Windows(), std::vector<HWND>{dialog});
  EXPECT_EQ(sim::OpenResources("window").size(), 1u);
  DestroyWindow(dialog);
}

TEST_F(SimKernelTest, ControlsAreNotTopLevelWindows) {
  HWND dialog = CreateDialog(kVisibleTemplate);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(sim::GetWindowInfo(dialog).controls, 2);
  EXPECT_EQ(sim::Windows(), std::vector<HWND>{dialog});
  DestroyWindow(dialog);
}

TEST_F(SimKernelTest, NoWindowFromAnUnknownTemplate) {
  EXPECT_EQ(CreateDialog(kUnknownTemplate), nullptr);
  EXPECT_TRUE(sim::Windows().empty());
  EXPECT_TRUE(sim::OpenResources("window").empty());
}

// Every post is counted, whatever its result; only what was posted is an effect.
TEST_F(SimKernelTest, PostsAreCountedAndRecorded) {
  HWND dialog = CreateDialog();
  EXPECT_TRUE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_TRUE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_FALSE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  sim::Settle();
  EXPECT_EQ(Received(kSpeakerConfigChanged), 0);
  EXPECT_TRUE(sim::Windows().empty());
  EXPECT_TRUE(sim::OpenResources("window").empty());
  EXPECT_EQ(sim::PostedMessageCount(kSpeakerConfigChanged), 3) << "every call counts";
  std::vector<sim::Effect> posted;
  for (const sim::Effect& effect : sim::Effects())
    if (effect.kind == sim::EffectKind::Posted) posted.push_back(effect);
  EXPECT_EQ(posted, std::vector<sim::Effect>(2, sim::Effect::Posted(kSpeakerConfigChanged, true)))
      << "only what was posted is an effect";
  sim::ResetCounters();
  EXPECT_EQ(sim::PostedMessageCount(kSpeakerConfigChanged), 0);
}

// ---- settling

TEST_F(SimKernelTest, SettleWaitsForAThreadThatIsAboutToPost) {
  HWND dialog = CreateDialog();
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ThreadBody body{[&] {
    WaitForSingleObject(go, INFINITE);
    Delay();
    PostMessageA(dialog, kSpeakerConfigChanged, 0, 0);
  }};
  HANDLE thread = StartThread(body);
  sim::Settle();
  EXPECT_EQ(Received(kSpeakerConfigChanged), 0);
  EXPECT_EQ(sim::RunningModuleThreads(), 1);
  SetEvent(go);
  sim::Settle();
  EXPECT_EQ(Received(kSpeakerConfigChanged), 1);
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  CloseHandle(thread);
  CloseHandle(go);
  DestroyWindow(dialog);
}

// The host's handler wakes the thread again and again: Settle follows the exchange to its end.
TEST_F(SimKernelTest, SettleFollowsAnExchangeBetweenHostAndThread) {
  constexpr int kRounds = 20;
  HWND dialog = CreateDialog();
  HANDLE turn = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ThreadBody body{[&] {
    for (int i = 0; i < kRounds; ++i) {
      MsgWaitForMultipleObjects(1, &turn, FALSE, INFINITE, QS_ALLEVENTS);
      Delay();
      PostMessageA(dialog, kSpeakerConfigChanged, 0, 0);
    }
  }};
  log_.onMessage = [&](HWND, UINT message) {
    if (message == kSpeakerConfigChanged) SetEvent(turn);
  };
  HANDLE thread = StartThread(body);
  sim::Settle();
  EXPECT_EQ(Received(kSpeakerConfigChanged), kRounds);
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  CloseHandle(thread);
  CloseHandle(turn);
  DestroyWindow(dialog);
}

// The service thread and the host log into one list; the mutex is the test's own.
class OrderLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST_F(SimKernelTest, CallbackPostedByAServiceTaskRunsAfterTheTask) {
  OrderLog order;
  const DWORD host = sim::HostThreadId();
  sim::RunOnServiceThread([&] {
    order.Add("notification begins");
    sim::PostCallback(host, [&] { order.Add("card event"); });
    Delay();
    order.Add("notification ends");
  });
  sim::Settle();
  EXPECT_EQ(order.Entries(), (std::vector<std::string>{"notification begins", "notification ends", "card event"}));
}

TEST_F(SimKernelTest, IdleActionsRunOneAtATimeEachSettled) {
  OrderLog order;
  const DWORD host = sim::HostThreadId();
  for (const std::string tool : {"tool 1", "tool 2"}) {
    sim::QueueIdleAction([&order, host, tool] {
      order.Add(tool + " acts");
      sim::RunOnServiceThread([&order, host, tool] {
        Delay();
        order.Add(tool + " notified");
        sim::PostCallback(host, [&order, tool] { order.Add(tool + " card event"); });
      });
    });
  }
  // A message already queued is handled before any idle action.
  sim::PostCallback(host, [&] { order.Add("queued before"); });
  sim::Settle();
  EXPECT_EQ(order.Entries(), (std::vector<std::string>{"queued before", "tool 1 acts", "tool 1 notified",
                                                       "tool 1 card event", "tool 2 acts", "tool 2 notified",
                                                       "tool 2 card event"}));
}

// Work that keeps causing work, whichever of the three kinds it is, ends TrySettle at the limit with
// the rest still pending; work that ends within it settles.
TEST_F(SimKernelTest, TrySettleGivesUpOnWorkThatNeverEnds) {
  enum class Kind { HostMessage, IdleAction, ServiceTask };
  const DWORD host = sim::HostThreadId();
  for (Kind kind : {Kind::HostMessage, Kind::IdleAction, Kind::ServiceTask}) {
    // A service task runs apart from the host: it may go on after TrySettle has given up.
    std::atomic<int> done{0};
    std::atomic<int> left{0};  // how much more work each piece causes; -1: for ever
    std::function<void()> piece;
    piece = [&] {
      ++done;
      if (left == 0) return;
      if (left > 0) --left;
      switch (kind) {
        case Kind::HostMessage: sim::PostCallback(host, piece); break;
        case Kind::IdleAction: sim::QueueIdleAction(piece); break;
        case Kind::ServiceTask: sim::RunOnServiceThread(piece); break;
      }
    };
    left = 50;
    piece();
    EXPECT_TRUE(sim::TrySettle(100)) << static_cast<int>(kind);
    EXPECT_EQ(done, 51) << static_cast<int>(kind);
    done = 0;
    left = -1;
    piece();
    EXPECT_FALSE(sim::TrySettle(100)) << static_cast<int>(kind);
    EXPECT_GE(done, 100) << static_cast<int>(kind);
    left = 0;  // the piece still pending ends the chain
    EXPECT_TRUE(sim::TrySettle(100)) << static_cast<int>(kind);
  }
}

}  // namespace
