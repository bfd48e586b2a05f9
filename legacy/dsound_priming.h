// Opening every DirectSound output device once at legacy start-up, before the card devices' keys
// are located and watched.
#pragma once
#include "platform/win.h"

constexpr int kDsDeviceSlots = 4;

// Device GUIDs collected by the enumeration, filled from slot 0; DsDeviceCount of them are set.
// Host thread only.
extern GUID DsDeviceGuids[kDsDeviceSlots];
extern int DsDeviceCount;

// DirectSound enumeration callback: collects the GUID of every device that names a driver module,
// at most kDsDeviceSlots of them, and always asks for the next device.
BOOL CALLBACK DsEnumCallback(LPGUID deviceGuid, LPCSTR description, LPCSTR driverModule, LPVOID context);
