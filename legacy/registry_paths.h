// Where each card device's DirectSound key lies, as the legacy start-up found it.
#pragma once
#include "platform/win.h"

constexpr int kRegPathSize = MAX_PATH;
constexpr int kRegPathSlots = 4;

// Registry path of each device's DirectSound key below HKEY_LOCAL_MACHINE, by device index. Four
// slots: a device past the fourth has no path and takes no part in the legacy path. An empty slot
// is a device whose key was not found. Host thread only.
extern char DeviceRegPaths[kRegPathSlots][kRegPathSize];

// Empties every slot, as at load. Each legacy start-up begins with it: a slot keeps what it held
// when no key is found for its device, so a path left from an earlier start in the same load would
// be watched and written for whatever device now holds the index.
void ClearDeviceRegPaths();
