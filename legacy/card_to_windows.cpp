// Card-to-Windows, before NT 6: the layout selected on each card device becomes the DirectSound
// speaker configuration that Windows keeps for it. This is the only writer of those values.
#include <algorithm>

#include "device/catalogue.h"
#include "device/current_layout.h"
#include "device/device_table.h"
#include "device/event_pause.h"
#include "legacy/speaker_values.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

namespace {

void SetDwordValue(HKEY key, const char* name, DWORD value) {
  // A failed write is not detected: Windows keeps what it had.
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The extended configuration needs its speaker type beside it, so the type is written before the
// configuration that the watcher and Windows react to. A missing key is not created.
void WriteSpeakerType(int deviceIndex, DWORD speakerType) {
  tavrin::RegKey key;
  if (!OpenSpeakerValueKey(deviceIndex, kSpeakerTypeName, key)) return;
  SetDwordValue(key.get(), kSpeakerTypeName, speakerType);
}

// Writes one device's layout, whose events the caller holds back around it.
void WriteCardLayout(const SPIDLG& synchronizer, int deviceIndex, const CardDevice& device) {
  // A layout that cannot be read is not guessed at: the first item in its place would tell Windows
  // of speakers the card does not play, and the read-back would agree with it.
  if (!device.layoutControl) return;
  GUID layout;
  if (!ReadCurrentLayout(device.layoutControl.get(), &layout)) return;

  // A layout that has no DirectSound form writes nothing and leaves LastDsSpeakerConfig alone: a
  // value left from another device, or never set, must not be written for this one.
  const DsSpeakerValues values = DsConfigFromLayout(layout, synchronizer.ExtendedSpeakerType);
  if (!values.present) return;

  // These versions do not take 6.1 or 7.1 from the card.
  if (IsSevenSpeakerLayout(layout) && synchronizer.IsOldOsForCardToWindows()) return;

  // A missing key or value is never created.
  tavrin::RegKey key;
  if (!OpenSpeakerValueKey(deviceIndex, kSpeakerConfigurationName, key)) return;
  DWORD stored = 0;
  if (ReadSpeakerConfiguration(key.get(), &stored) != StoredConfiguration::Read) return;

  // The digit is compared with the whole configuration, so a combined value such as stereo's is
  // written again on every push. Remembered before the comparison: the watcher brings it back.
  const int digit = SpeakerDigit(stored);
  LastDsSpeakerConfig = static_cast<int>(values.config);
  if (digit == LastDsSpeakerConfig) return;

  if (IsSevenSpeakerLayout(layout) && synchronizer.ExtendedSpeakerType == 1 && values.hasSpeakerType) {
    WriteSpeakerType(deviceIndex, values.speakerType);
  }
  SetDwordValue(key.get(), kSpeakerConfigurationName, values.config);
}

}  // namespace

void SPIDLG::PushCardLayoutToWindowsLegacy() {
  if (!Devices) return;
  // A device past the last path slot has no key and is not pushed.
  const int count = std::min(DeviceCount.load(std::memory_order_acquire), kRegPathSlots);
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    // An excluded device is not even paused.
    if (!IsSyncEnabled(i)) continue;
    // Held back for the whole of the device's turn, so nothing done here comes back to the module
    // as a card event.
    EventPause pause(device, EventPause::Sources::LayoutAndJack);
    WriteCardLayout(*this, i, device);
  }
}
