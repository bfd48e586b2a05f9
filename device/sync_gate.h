// The sync gate's reading of one layout control, for callers that hold a control of their own.
#pragma once
#include "contract/device_service.h"

// The device's FEATURE_SYNC setting as the control's feature list gives it: 1 unless a readable
// entry says 0, an unreadable entry being switched on. False, with *answer untouched, when the
// control gives no feature list; the caller then decides where else to look. Must run in the
// apartment that obtained the control.
bool ReadSyncSetting(ISpeakerLayoutControl* control, DWORD* answer);
