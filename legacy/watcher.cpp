// The registry watcher thread and its start and stop on the host thread.
#include "legacy/watcher.h"

#include <algorithm>

#include "device/device_table.h"
#include "legacy/speaker_values.h"
#include "platform/module_thread.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

std::atomic<HANDLE> WatchEvents[kWatchSlots];
std::atomic<HKEY> WatchKeys[kWatchSlots];
std::atomic<int> StopWatching{0};
std::atomic<HWND> NotifyWindow{nullptr};
std::atomic<HANDLE> WatcherStopEvent{nullptr};

namespace {

// Names, attributes, values and security of the key itself; changes further below are not the
// speaker configuration.
constexpr DWORD kWatchFilter =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
constexpr BOOL kKeyOnly = FALSE;
constexpr BOOL kAsynchronous = TRUE;
constexpr DWORD kStopTimeoutMs = 5000;

// Devices past the last slot are not watched.
int WatchedDeviceCount() { return std::min(DeviceCount.load(std::memory_order_acquire), kWatchSlots); }

}  // namespace

// Runs until StopWatcher asks it to end, or until a wake-up that is none of its events. One post per
// wake-up, whichever key changed: the handler reads every device anyway. Its steps:
//  1. the slots are cleared;
//  2. one event and one key per watched device;
//  3. the loop: arm every key, wait, stop if asked, post, reset the event that woke it;
//  4. keys and events are left for StopWatcher to close.
DWORD WINAPI WatcherThreadProc(LPVOID) {
  // 1. StopWatching is left alone: StartWatcher cleared it, and a stop asked for since must hold.
  for (int i = 0; i < kWatchSlots; ++i) {
    WatchKeys[i].store(nullptr, std::memory_order_release);
    WatchEvents[i].store(nullptr, std::memory_order_release);
  }
  const int watched = WatchedDeviceCount();
  const HANDLE stopEvent = WatcherStopEvent.load(std::memory_order_acquire);

  // 2. A key that cannot be opened stays none: its event still takes part in the wait, and is
  //    never signalled.
  HANDLE waitObjects[kWatchSlots + 1] = {};
  HKEY keys[kWatchSlots] = {};
  for (int i = 0; i < watched; ++i) {
    waitObjects[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WatchEvents[i].store(waitObjects[i], std::memory_order_release);
    tavrin::RegKey opened;
    if (OpenSpeakerValueKey(i, kSpeakerConfigurationName, opened)) keys[i] = opened.detach();
    WatchKeys[i].store(keys[i], std::memory_order_release);
  }
  waitObjects[watched] = stopEvent;
  const DWORD waitCount = static_cast<DWORD>(watched) + 1;

  // 3.
  for (;;) {
    // Every key again on every pass; a registration that fails leaves that key unwatched.
    for (int i = 0; i < watched; ++i) {
      if (keys[i]) RegNotifyChangeKeyValue(keys[i], kKeyOnly, kWatchFilter, waitObjects[i], kAsynchronous);
    }
    const DWORD woken = MsgWaitForMultipleObjects(waitCount, waitObjects, FALSE, INFINITE, QS_ALLEVENTS);
    // A stop wins over any change that came with it.
    if (StopWatching.load(std::memory_order_acquire) != 0) break;
    // A post that fails (the window already gone) changes nothing here.
    const HWND window = NotifyWindow.load(std::memory_order_acquire);
    if (window) PostMessageA(window, WM_SPKCFG_CHANGED, 0, 0);
    // Input, a failed wait, or the stop event without a stop request end the thread.
    const DWORD index = woken - WAIT_OBJECT_0;
    if (index >= static_cast<DWORD>(watched) || !waitObjects[index]) break;
    ResetEvent(waitObjects[index]);
  }

  // 4. Keys and events are StopWatcher's to close, once this thread has ended.
  return 0;
}

void SPIDLG::StartWatcher() {
  NotifyWindow.store(GetSafeHwnd(), std::memory_order_release);

  // The stop request and its event exist before the thread does: a stop that comes before the
  // thread has run, or while there is nothing to watch, still ends it. Without a stop event no
  // thread is started, since nothing could end it.
  StopWatching.store(0, std::memory_order_release);
  tavrin::KernelHandle stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent) return;
  WatcherStopEvent.store(stopEvent.get(), std::memory_order_release);
  tavrin::KernelHandle thread(CreateModuleThread(WatcherThreadProc, nullptr, nullptr));
  if (!thread) {
    WatcherStopEvent.store(nullptr, std::memory_order_release);
    return;
  }
  stopEvent.detach();
  WatcherThread = std::move(thread);
}

// Stops the watcher:
//  1. the request first, so the thread reads it as soon as any wait returns;
//  2. WatchEvents[0] if the thread has made it, and the stop event always;
//  3. a bounded wait for the thread;
//  4. the keys and events are closed only if the thread has ended: one that is still running may
//     wait on them, so they are left rather than closed under it;
//  5. the thread handle goes either way.
void SPIDLG::StopWatcher() {
  if (!WatcherThread) return;
  // 1.
  StopWatching.store(1, std::memory_order_release);
  // 2.
  const HANDLE firstEvent = WatchEvents[0].load(std::memory_order_acquire);
  if (firstEvent) SetEvent(firstEvent);
  const HANDLE stopEvent = WatcherStopEvent.load(std::memory_order_acquire);
  SetEvent(stopEvent);
  // 3.
  const bool ended = WaitForSingleObject(WatcherThread.get(), kStopTimeoutMs) == WAIT_OBJECT_0;
  // 4. Each is taken out of its slot into an owner that closes it.
  if (ended) {
    for (int i = 0; i < kWatchSlots; ++i) {
      tavrin::RegKey(WatchKeys[i].exchange(nullptr, std::memory_order_acq_rel)).reset();
      tavrin::KernelHandle(WatchEvents[i].exchange(nullptr, std::memory_order_acq_rel)).reset();
    }
    WatcherStopEvent.store(nullptr, std::memory_order_release);
    tavrin::KernelHandle(stopEvent).reset();
  }
  // 5.
  WatcherThread.reset();
}
