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

}  // namespace sim::kernel
