// Readings of a device's jack-sense and operating-mode controls, shared by the set-up, the card
// event handlers and the restore of the per-mode memory. Each is false, with its output untouched,
// when the call fails: the value is then unknown, and no caller applies the headphone rule or a
// mode's memory on a reading it does not have. A failed reading taken as 0 would read as
// "headphones out" or "detection off" and restore speakers into plugged-in headphones; a mode
// left from before a mode change would spend or overwrite another mode's memory.
#pragma once
#include "contract/device_service.h"

inline bool ReadDetectionSetting(IJackSenseControl* control, DWORD* setting) {
  DWORD value = 0;
  if (FAILED(control->GetSetting(SETTING_HEADPHONE_DETECTION, &value))) return false;
  *setting = value;
  return true;
}

inline bool ReadJackState(IJackSenseControl* control, DWORD* state) {
  DWORD value = 0;
  if (FAILED(control->GetJackState(&value))) return false;
  *state = value;
  return true;
}

inline bool ReadOperatingMode(IOperatingModeControl* control, GUID* mode) {
  GUID value;
  if (FAILED(control->GetCurrentMode(&value))) return false;
  *mode = value;
  return true;
}
