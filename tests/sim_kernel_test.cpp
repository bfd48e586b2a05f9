// The simulated kernel, message queues, windows and Settle: the ground the module's threads and its
// hidden window stand on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "tests/effect_printer.h"
#include "platform/win.h"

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

// What the dialog procedure saw; it runs on the host thread only.
struct DialogLog {
  std::vector<UINT> messages;
  LPARAM initParam = 0;
  bool existedDuringInit = false;
  bool existedDuringDestroy = false;
  std::function<void(HWND, UINT)> onMessage;
};
DialogLog* dialogLog = nullptr;

INT_PTR CALLBACK LoggingProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  dialogLog->messages.push_back(message);
  if (message == WM_INITDIALOG) {
    dialogLog->initParam = lParam;
    dialogLog->existedDuringInit = IsWindow(window) != FALSE;
  }
  if (message == WM_DESTROY) dialogLog->existedDuringDestroy = IsWindow(window) != FALSE;
  if (dialogLog->onMessage) dialogLog->onMessage(window, message);
  return TRUE;
}

// Runs a function as the routine of a module thread.
struct ThreadBody {
  std::function<void()> run;
};
DWORD WINAPI RunBody(LPVOID parameter) {
  static_cast<ThreadBody*>(parameter)->run();
  return 0;
}

void Delay() {
  for (int i = 0; i < kDelaySwitches; ++i) SwitchToThread();
}

class SimKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::RegisterDialogTemplate(kHiddenTemplate, kHiddenStyle, "Tavrin", 0);
    sim::RegisterDialogTemplate(kVisibleTemplate, kHiddenStyle | WS_VISIBLE, "Shown", 2);
    dialogLog = &log_;
  }
  void TearDown() override {
    sim::Settle();
    EXPECT_EQ(sim::RunningModuleThreads(), 0);
    dialogLog = nullptr;
  }

  HWND CreateDialog(UINT id = kHiddenTemplate) {
    return CreateDialogParamA(nullptr, MAKEINTRESOURCEA(id), nullptr, LoggingProc, kInitParam);
  }
  HANDLE StartThread(ThreadBody& body, DWORD* id = nullptr) {
    return CreateThread(nullptr, 0, RunBody, &body, 0, id);
  }
  int Received(UINT message) const {
    int count = 0;
    for (UINT m : log_.messages) count += m == message;
    return count;
  }

  DialogLog log_;
};

// ---- events and waits

struct EventCase {
  const char* name;
  BOOL manualReset;
  BOOL initialState;
  bool resetFirst;
  DWORD firstWait;
  DWORD secondWait;
};

TEST_F(SimKernelTest, EventResetKinds) {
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
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a set event wakes a wait";
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST_F(SimKernelTest, WaitAnyGivesLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr),
                      CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(SimKernelTest, WaitAllNeedsEveryObjectAndTakesNothingUntilThen) {
  HANDLE events[2] = {CreateEventA(nullptr, FALSE, TRUE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a wait-all that timed out consumed the auto event";
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT) << "the auto-reset event is consumed";
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0) << "the manual-reset event stays";
  for (HANDLE event : events) CloseHandle(event);
}

TEST_F(SimKernelTest, WaitsThatCannotBeMade) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event);
  const DWORD tooManyCount = static_cast<DWORD>(tooMany.size());
  HANDLE twice[2] = {event, event};
  struct WaitCase {
    const char* name;
    std::function<DWORD()> wait;
    DWORD expected;
  };
  const WaitCase cases[] = {
      {"no objects", [] { return WaitForMultipleObjects(0, nullptr, FALSE, 0); }, WAIT_FAILED},
      {"null handle", [] { return WaitForSingleObject(nullptr, 0); }, WAIT_FAILED},
      {"closed handle", [&] { return WaitForSingleObject(closed, 0); }, WAIT_FAILED},
      {"more than the limit", [&] { return WaitForMultipleObjects(tooManyCount, tooMany.data(), FALSE, 0); },
       WAIT_FAILED},
      {"one object twice in a wait-all", [&] { return WaitForMultipleObjects(2, twice, TRUE, 0); }, WAIT_FAILED},
      {"one object twice in a wait-any", [&] { return WaitForMultipleObjects(2, twice, FALSE, 0); }, WAIT_OBJECT_0},
      {"queue only, nothing queued", [] { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS); },
       WAIT_TIMEOUT},
  };
  for (const WaitCase& c : cases) EXPECT_EQ(c.wait(), c.expected) << c.name;
  CloseHandle(event);
}

TEST_F(SimKernelTest, ClosingAHandleThatIsNotOpenFailsAndIsAFault) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(sim::Faults().empty());
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(sim::Faults().size(), 2u);
  EXPECT_FALSE(SetEvent(event)) << "a closed handle reaches nothing";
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

TEST_F(SimKernelTest, ThreadRunsApartWithItsOwnIdAndItsHandleIsSignalledWhenItEnds) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD seenId = 0;
  ThreadBody body{[&] {
    seenId = GetCurrentThreadId();
    WaitForSingleObject(release, INFINITE);
  }};
  DWORD id = 0;
  HANDLE thread = StartThread(body, &id);
  ASSERT_NE(thread, nullptr);
  sim::Settle();  // blocked in its wait
  EXPECT_EQ(sim::RunningModuleThreads(), 1);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetThreadId(thread), id);
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  EXPECT_EQ(seenId, id);
  EXPECT_NE(id, GetCurrentThreadId());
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

struct InputCase {
  const char* name;
  DWORD objects;  // how many (never signalled) events the thread waits for besides its queue
  bool callback;  // delivered with PostCallback rather than as a thread message
};

TEST_F(SimKernelTest, MsgWaitWakesForQueuedInput) {
  const InputCase cases[] = {
      {"thread message, with an event", 1, false},
      {"callback, with an event", 1, true},
      {"thread message, queue only", 0, false},
      {"callback, queue only", 0, true},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD woken = 0;
    MSG taken{};
    DWORD callbackRanOn = 0;
    ThreadBody body{[&] {
      woken = MsgWaitForMultipleObjects(c.objects, c.objects ? &never : nullptr, FALSE, INFINITE, QS_ALLEVENTS);
      if (PeekMessageA(&taken, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&taken);
    }};
    DWORD id = 0;
    HANDLE thread = StartThread(body, &id);
    sim::Settle();  // the thread is in its wait, which nothing satisfies
    EXPECT_EQ(sim::RunningModuleThreads(), 1);
    if (c.callback) {
      sim::PostCallback(id, [&] { callbackRanOn = GetCurrentThreadId(); });
    } else {
      EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 0, 0));
    }
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken, WAIT_OBJECT_0 + c.objects);
    if (c.callback) {
      EXPECT_EQ(callbackRanOn, id) << "a callback runs on the thread that dispatches it";
    } else {
      EXPECT_EQ(taken.message, WM_USER + 1);
    }
    CloseHandle(thread);
    CloseHandle(never);
  }
}

TEST_F(SimKernelTest, MsgWaitWakesOnlyForInputNotYetSeen) {
  const DWORD self = GetCurrentThreadId();
  PostThreadMessageA(self, WM_USER + 1, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_TIMEOUT)
      << "the input that woke the last wait is still queued, but not new";
  PostThreadMessageA(self, WM_USER + 2, 0, 0);
  MSG peeked{};
  EXPECT_TRUE(PeekMessageA(&peeked, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(peeked.message, WM_USER + 1u);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_TIMEOUT)
      << "input seen by PeekMessageA does not wake";
  sim::PumpHostMessages();
  EXPECT_FALSE(PeekMessageA(&peeked, nullptr, 0, 0, PM_REMOVE));
}

// ---- windows

TEST_F(SimKernelTest, HiddenDialogIsInitialisedBeforeCreateReturns) {
  HWND dialog = CreateDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(log_.messages, std::vector<UINT>{WM_INITDIALOG});
  EXPECT_EQ(log_.initParam, kInitParam);
  EXPECT_TRUE(log_.existedDuringInit);
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_EQ(GetWindow(dialog, GW_CHILD), nullptr);
  const sim::WindowInfo info = sim::GetWindowInfo(dialog);
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.visible);
  EXPECT_EQ(info.controls, 0);
  EXPECT_EQ(info.caption, "Tavrin");
  EXPECT_EQ(sim::Windows(), std::vector<HWND>{dialog});
  EXPECT_EQ(sim::OpenResources("window").size(), 1u);

  EXPECT_EQ(SetWindowLongPtrA(dialog, DWLP_USER, 42), 0);
  EXPECT_EQ(SetWindowLongPtrA(dialog, DWLP_USER, 43), 42) << "the previous value comes back";
  EXPECT_EQ(GetWindowLongPtrA(dialog, DWLP_USER), 43);
  DestroyWindow(dialog);
}

TEST_F(SimKernelTest, VisibleTemplateWithControls) {
  HWND dialog = CreateDialog(kVisibleTemplate);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(IsWindowVisible(dialog));
  HWND control = GetWindow(dialog, GW_CHILD);
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(IsWindow(control));
  EXPECT_EQ(sim::GetWindowInfo(dialog).controls, 2);
  EXPECT_EQ(sim::Windows(), std::vector<HWND>{dialog}) << "controls are not top-level windows";
  DestroyWindow(dialog);
  EXPECT_FALSE(IsWindow(control)) << "controls go with their dialog";
}

TEST_F(SimKernelTest, DialogIsNotCreatedFromAnUnknownTemplate) {
  EXPECT_EQ(CreateDialog(kUnknownTemplate), nullptr);
  EXPECT_EQ(CreateDialogParamA(nullptr, "named", nullptr, LoggingProc, 0), nullptr);
  EXPECT_TRUE(log_.messages.empty()) << "no procedure runs for a window that is not made";
  EXPECT_TRUE(sim::Windows().empty());
  EXPECT_TRUE(sim::OpenResources("window").empty());
}

TEST_F(SimKernelTest, DestroyedWindowGetsNothingMore) {
  HWND dialog = CreateDialog();
  EXPECT_TRUE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_TRUE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_TRUE(log_.existedDuringDestroy) << "WM_DESTROY comes while the window still exists";
  EXPECT_EQ(Received(WM_DESTROY), 1);
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_FALSE(PostMessageA(dialog, kSpeakerConfigChanged, 0, 0));
  EXPECT_FALSE(DestroyWindow(dialog));
  sim::Settle();
  EXPECT_EQ(Received(kSpeakerConfigChanged), 0) << "messages queued before the destruction are dropped";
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

TEST_F(SimKernelTest, OnlyTheOwningThreadDestroysAWindow) {
  HWND dialog = CreateDialog();
  BOOL destroyed = TRUE;
  ThreadBody body{[&] { destroyed = DestroyWindow(dialog); }};
  HANDLE thread = StartThread(body);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(IsWindow(dialog));
  EXPECT_EQ(sim::Faults().size(), 1u);
  EXPECT_TRUE(DestroyWindow(dialog));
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
