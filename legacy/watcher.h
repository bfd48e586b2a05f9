// The registry watcher: a thread of the module that waits on every card device's "Speaker
// Configuration" key and posts WM_SPKCFG_CHANGED to the synchronizer's window when one changes.
// It only waits and posts; the handler reads the values on the host thread.
#pragma once
#include <atomic>

#include "platform/win.h"

constexpr int kWatchSlots = 4;

// Slot i belongs to device i. The thread fills them when it starts; StopWatcher closes them once
// the thread has ended. Published with release/acquire because both threads touch them.
extern std::atomic<HANDLE> WatchEvents[kWatchSlots];
extern std::atomic<HKEY> WatchKeys[kWatchSlots];
// 1 asks the thread to end. Cleared by StartWatcher before the thread exists, so a stop requested
// before the thread has run is not lost.
extern std::atomic<int> StopWatching;
// Where wake-ups are posted; none while not set.
extern std::atomic<HWND> NotifyWindow;
// A manual-reset event that only StopWatcher signals, created before the thread and the last object
// of every wait: it ends the thread in every state, also with no device to wait on or before the
// thread has created WatchEvents[0]. None while no watcher exists.
extern std::atomic<HANDLE> WatcherStopEvent;

// The thread's procedure; the parameter is not used. Returns 0.
DWORD WINAPI WatcherThreadProc(LPVOID parameter);
