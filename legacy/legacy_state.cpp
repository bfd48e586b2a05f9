// The legacy path's module-wide values as they are when the module is loaded.
#include <cstring>

#include "legacy/dsound_priming.h"
#include "legacy/legacy_state.h"
#include "legacy/registry_paths.h"
#include "legacy/speaker_values.h"
#include "legacy/watcher.h"

// Only values go back here: a handle still open at unload belongs to a watcher that did not end
// when asked, and closing what it may still wait on would be worse than leaving it.
void ResetLegacyGlobals() {
  std::memset(DsDeviceGuids, 0, sizeof(DsDeviceGuids));
  DsDeviceCount = 0;
  ClearDeviceRegPaths();
  LastDsSpeakerConfig = 0;
  for (int i = 0; i < kWatchSlots; ++i) {
    WatchEvents[i].store(nullptr, std::memory_order_release);
    WatchKeys[i].store(nullptr, std::memory_order_release);
  }
  StopWatching.store(0, std::memory_order_release);
  NotifyWindow.store(nullptr, std::memory_order_release);
  WatcherStopEvent.store(nullptr, std::memory_order_release);
}
