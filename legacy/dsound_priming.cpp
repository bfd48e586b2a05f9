// Opening each DirectSound output device once at legacy start-up, before the card's DirectSound keys
// are located and watched, so DirectSound has set each device up by the time they are.
#include "legacy/dsound_priming.h"

#include <cstring>

#include "platform/owners.h"
#include "synchronizer/spidlg.h"

GUID DsDeviceGuids[kDsDeviceSlots];
int DsDeviceCount = 0;

BOOL CALLBACK DsEnumCallback(LPGUID deviceGuid, LPCSTR description, LPCSTR driverModule, LPVOID context) {
  // The primary sound driver's entry names no module and stands for another device in the list.
  if (driverModule == nullptr || driverModule[0] == '\0') return TRUE;
  // An entry without a GUID has nothing to open; past the last slot the rest is ignored, but the
  // enumeration goes on so DirectSound is never cut short.
  if (deviceGuid == nullptr || DsDeviceCount >= kDsDeviceSlots) return TRUE;
  std::memcpy(&DsDeviceGuids[DsDeviceCount], deviceGuid, sizeof(GUID));
  ++DsDeviceCount;
  return TRUE;
}

void SPIDLG::PrimeDirectSoundDevices() {
  // A second start-up in the same process begins from an empty table.
  std::memset(DsDeviceGuids, 0, sizeof(DsDeviceGuids));
  DsDeviceCount = 0;

  // A failed enumeration collects nothing, which is all its result could tell.
  DirectSoundEnumerateA(DsEnumCallback, nullptr);

  // Only an object created with exactly DS_OK is initialised; the owner releases whatever was
  // handed out, so a device whose creation failed costs nothing.
  //
  // Creation initialises the object already, so on the systems the module meets (Windows, and
  // Wine) the Initialize below answers DSERR_ALREADYINITIALIZED and does nothing. It stays because
  // opening a device is create, initialise, release: a DirectSound whose creation left the object
  // uninitialised would otherwise never open the device, and opening it is all the priming is for.
  // Its answer is not looked at.
  for (int i = 0; i < DsDeviceCount; ++i) {
    tavrin::ComPtr<IDirectSound8> directSound;
    if (DirectSoundCreate8(&DsDeviceGuids[i], directSound.put(), nullptr) != DS_OK) continue;
    if (directSound) directSound->Initialize(&DsDeviceGuids[i]);
  }
}
