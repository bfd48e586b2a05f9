/*
 * Work is run on other threads with bounded waits. HostThread posts a pointer to a call on the
 * caller's stack and blocks until the message loop signals it done, ending the process if the
 * bound passes. RunOnApartmentThread instead gives a new thread its own heap copy of the work, so
 * the caller can return while the thread is still busy.
 */
#include "tools/win/support/host_thread.h"

#include <objbase.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace winsupport {
namespace {
constexpr UINT kRunOnHost = WM_APP + 1;
// The exit code of a program whose host thread hung: a failure, as a failed check's.
constexpr UINT kHostHung = 1;
}  // namespace

HostThread::HostThread(DWORD boundMilliseconds) : bound_(boundMilliseconds) {
  ready_.attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  thread_.attach(CreateThread(nullptr, 0, &HostThread::Main, this, 0, &id_));
  if (!ready_ || !thread_) {
    std::fprintf(stderr, "the host thread cannot be started\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kHostHung);
  }
  // Until the thread has made its message queue, a message posted to it would fail, so no Run may
  // start before this wait ends.
  Await(ready_.get(), "starting");
}

HostThread::~HostThread() {
  PostThreadMessageW(id_, WM_QUIT, 0, 0);
  // A thread that does not end within the bound is left to the process's end.
  WaitForSingleObject(thread_.get(), bound_);
}

// Must not be called from the host thread itself: it would wait for a message that only it can
// take, until the bound ends the process.
void HostThread::Run(const char* what, const std::function<void()>& work) {
  tavrin::KernelHandle done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Call call{what, &work, done.get()};
  // Stored before posting, so the host thread cannot finish the call and clear the name before it
  // is set.
  posted_.store(what);
  if (!done || !PostThreadMessageW(id_, kRunOnHost, 0, reinterpret_cast<LPARAM>(&call))) {
    std::fprintf(stderr, "a call cannot be posted to the host thread\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kHostHung);
  }
  // The call lives on this stack: the host thread may still be in it when the bound passes, so
  // the program ends there rather than unwinding under it.
  Await(done.get(), what);
}

void HostThread::Await(HANDLE handle, const char* what) const {
  if (WaitForSingleObject(handle, bound_) == WAIT_OBJECT_0) return;
  ReportStall("the host thread did not finish " + std::string(what) + " within " + std::to_string(bound_) +
              " ms: the run ends here");
  TerminateProcess(GetCurrentProcess(), kHostHung);
}

std::string HostThread::Doing() const {
  const char* running = running_.load();
  const char* posted = posted_.load();
  std::string text = "host thread " + std::to_string(id_) + ": ";
  // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  if (running)
    text += "in " + std::string(running) + ", for " + std::to_string(GetTickCount() - runningSince_.load()) + " ms";
  else
    text += "between calls, at its messages (or in one: a call of COM's into its apartment, a window's)";
  if (posted && posted != running) text += "; " + std::string(posted) + " posted to it, not begun";
  return text + "\n";
}

DWORD WINAPI HostThread::Main(void* self) {
  auto* host = static_cast<HostThread*>(self);
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
  SetEvent(host->ready_.get());
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // A null window handle marks a message posted to the thread, so a window's own message with
    // the same number is still dispatched.
    if (message.hwnd == nullptr && message.message == kRunOnHost) {
      auto* call = reinterpret_cast<Call*>(message.lParam);
      // The start time is stored before the name, so a report that sees the name does not pair it
      // with an earlier call's time.
      host->runningSince_.store(GetTickCount());
      host->running_.store(call->what);
      (*call->work)();
      host->running_.store(nullptr);
      const char* ran = call->what;
      // Clears the name only if it is still this call's, keeping one posted since. A copy is
      // passed because a failed exchange overwrites it.
      host->posted_.compare_exchange_strong(ran, nullptr);
      // This comes last: once signalled, Run may return and the call on its stack is gone.
      SetEvent(call->done);
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

namespace {
DWORD WINAPI ApartmentThread(void* context) {
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
  const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (*work)();
  // Each successful CoInitializeEx needs its matching CoUninitialize; a failed one must have none.
  if (SUCCEEDED(entered)) CoUninitialize();
  return 0;
}
}  // namespace

bool RunOnApartmentThread(std::function<void()> work, DWORD boundMilliseconds) {
  return RunOnApartmentThread(std::move(work), boundMilliseconds, nullptr, nullptr);
}

bool RunOnApartmentThread(std::function<void()> work, DWORD boundMilliseconds, HANDLE giveUp,
                          tavrin::KernelHandle* running) {
  // On the heap because the thread may outlive this function. The thread deletes it, except when
  // no thread could be made.
  auto* handed = new std::function<void()>(std::move(work));
  tavrin::KernelHandle thread(CreateThread(nullptr, 0, &ApartmentThread, handed, 0, nullptr));
  if (!thread) {
    delete handed;
    return false;
  }
  const HANDLE ends[] = {thread.get(), giveUp};
  const DWORD ended = WaitForMultipleObjects(giveUp ? 2 : 1, ends, FALSE, boundMilliseconds);
  // The thread may have ended just after giveUp was signalled; the second look counts that as
  // finished and leaves *running empty. A caller passing giveUp must therefore pass running too,
  // and check it to tell the two true results apart.
  if (ended == WAIT_OBJECT_0 + 1 && WaitForSingleObject(thread.get(), 0) != WAIT_OBJECT_0) {
    *running = std::move(thread);
    return true;
  }
  return ended == WAIT_OBJECT_0 || ended == WAIT_OBJECT_0 + 1;
}

}  // namespace winsupport
