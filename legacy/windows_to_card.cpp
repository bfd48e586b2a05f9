// Windows-to-card, before NT 6: Windows has rewritten a "Speaker Configuration" value; the card
// follows wherever the value is new to the module.
#include <algorithm>
#include <optional>

#include "device/catalogue.h"
#include "device/device_table.h"
#include "device/event_pause.h"
#include "legacy/speaker_values.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

namespace {

// The digit of the device's stored configuration, or none when its key cannot be opened. A value
// that is missing or cannot be read counts as 0.
std::optional<int> ReadSpeakerDigit(int deviceIndex) {
  char keyName[kSpeakerKeySize];
  if (!SpeakerValueKey(deviceIndex, kSpeakerConfigurationName, keyName)) return std::nullopt;
  tavrin::RegKey key;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, keyName, key.put()) != ERROR_SUCCESS) return std::nullopt;
  DWORD stored = 0;
  DWORD size = sizeof(stored);
  // Whatever the value's type: Windows and older tools have not always written a REG_DWORD.
  if (RegQueryValueExA(key.get(), kSpeakerConfigurationName, nullptr, nullptr, reinterpret_cast<BYTE*>(&stored),
                       &size) != ERROR_SUCCESS) {
    return 0;
  }
  return SpeakerDigit(stored);
}

bool IsSevenSpeakerLayout(const GUID& layout) { return layout == LAYOUT_6_1 || layout == LAYOUT_7_1; }

}  // namespace

LRESULT SPIDLG::OnSpeakerConfigChanged(WPARAM, LPARAM) {
  if (!Devices) return 0;
  // A device past the last path slot has no key and is not read.
  const int count = std::min(DeviceCount.load(std::memory_order_acquire), kRegPathSlots);
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    if (!IsSyncEnabled(i)) continue;
    const std::optional<int> read = ReadSpeakerDigit(i);
    if (!read) continue;
    // The module's own write comes back this way. A new digit is remembered before the card is
    // asked anything, so it holds even when nothing is selected.
    const int digit = *read;
    if (digit == LastDsSpeakerConfig) continue;
    LastDsSpeakerConfig = digit;
    const SpeakerLayout target = LayoutFromDsConfig(digit);  // LAYOUT_NONE: no card equivalent

    if (!device.layoutControl) continue;
    DWORD current = 0;
    if (FAILED(device.layoutControl->GetCurrentItem(&current))) continue;
    LayoutItem currentItem = {};
    if (FAILED(device.layoutControl->GetItem(current, &currentItem))) continue;
    // On these versions a card set to 6.1 or 7.1 keeps its layout whatever Windows says.
    if (IsOldOsForWindowsToCard() && IsSevenSpeakerLayout(currentItem.layout)) continue;
    // A card already showing the layout is not touched, and its events are not paused.
    if (currentItem.layout == target) continue;

    // The first item with the layout; one that cannot be read compares as the all-zero GUID.
    DWORD itemCount = 0;
    if (FAILED(device.layoutControl->GetItemCount(&itemCount)) || itemCount == 0) continue;
    DWORD chosen = 0;
    bool found = false;
    for (DWORD j = 0; j < itemCount && !found; ++j) {
      LayoutItem item = {};
      device.layoutControl->GetItem(j, &item);
      if (item.layout == target) {
        chosen = j;
        found = true;
      }
    }
    if (!found) continue;
    // Only the layout events are held back: the selection must not come back as a card event
    // and be pushed to Windows again.
    EventPause pause(device, EventPause::Sources::Layout);
    device.layoutControl->SelectItem(chosen, 0);  // a failed selection leaves the card as it was
  }
  return 0;
}
