// What the simulated kernel, its windows and the settling of the machine share among themselves.
// Private to kernel.cpp, windows.cpp and settle.cpp. Unless a function says otherwise, the caller
// holds sim::Lock().
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>

#include "platform/sim/machine.h"

namespace sim::kernel {

// Notified on every change a waiting thread or Settle may be waiting for: an event signalled, a
// message queued, a thread that starts or ends a wait or ends, the service thread going idle.
// Waits use it with sim::Lock().
std::condition_variable_any& StateChanged();

// ---- message queues (kernel.cpp)
// Queues a message at the end of the thread's queue. False when the thread is unknown or has ended.
bool Enqueue(DWORD threadId, const MSG& message);
// Removes every queued message for the window: a destroyed window receives nothing more.
void DropQueuedFor(HWND window);
// Takes the first entry of the host thread's queue. False when it is empty.
bool TakeHostEntry(MSG* message);
// Every module thread has ended or waits for objects that are not signalled and input that has not
// come. Otherwise false, with what is busy in *busy.
bool ModuleThreadsQuiet(std::string* busy);
// The calling thread's id, its record made if it has none yet.
DWORD CurrentThread();

// ---- windows (windows.cpp)
// The procedure of an existing window (null for a control). False when the window does not exist.
bool FindWindowProc(HWND window, DLGPROC* proc);
// Forgets every window: the windows of the old machine are gone.
void ResetWindows();

// ---- service thread and idle actions (settle.cpp)
// Nothing queued on the service thread and nothing running there.
bool ServiceIdle();
// Stops and joins the service thread, dropping what was queued there but not started. Called
// without the lock: the thread may need it to finish what it is running.
void StopServiceThread();
// Takes the queued idle actions away, for the caller to destroy without the lock.
std::deque<std::function<void()>> TakeIdleActions();

// ---- calls to the card's service that hang (hung_calls.cpp)
// The earliest end, on the machine's clock, of a hang still waiting for it. False when none waits.
bool EarliestHangEnd(DWORD* end);
// The endpoint service's thread waits in a hanging call: it has nothing else to do until then.
bool ServiceThreadHangs();
// When only time can move the machine (OnlyTimeCanMove), lets the clock run to the end of the next
// hang, if that comes by `limit`; false, with the clock left alone, otherwise.
bool PassTimeToNextHang(DWORD limit);
// A new machine: every hang of the old one ends at once.
void ReleaseHangs();
// Called without the lock. Clear: a call begins; HangIfOwed: a call ends, and waits first for its
// answer when the service is to answer it late.
void ClearOwedHang();
void HangIfOwed();
// Nothing but the clock can move the machine on: the service thread has nothing to run (or hangs),
// and every module thread waits for what has not come (settle.cpp).
bool OnlyTimeCanMove();

}  // namespace sim::kernel
