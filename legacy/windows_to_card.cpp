// Windows-to-card, before NT 6: Windows has rewritten a "Speaker Configuration" value; the card
// follows wherever the value is new to the module.
#include <algorithm>
#include <optional>

#include "device/catalogue.h"
#include "device/current_layout.h"
#include "device/device_table.h"
#include "device/event_pause.h"
#include "legacy/speaker_values.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

namespace {

// The digit of the device's stored configuration, or none when its key cannot be opened or its
// value cannot be read. A missing value counts as 0: Windows keeps no configuration there. A value
// that is there but does not read as four bytes is not taken for 0, which would send the card to
// whatever item carries no layout and make the module take the next real 0 for its own.
std::optional<int> ReadSpeakerDigit(int deviceIndex) {
  tavrin::RegKey key;
  if (!OpenSpeakerValueKey(deviceIndex, kSpeakerConfigurationName, key)) return std::nullopt;
  DWORD stored = 0;
  switch (ReadSpeakerConfiguration(key.get(), &stored)) {
    case StoredConfiguration::Read:
      return SpeakerDigit(stored);
    case StoredConfiguration::Missing:
      return 0;
    case StoredConfiguration::Unreadable:
      break;
  }
  return std::nullopt;
}

}  // namespace

LRESULT SPIDLG::OnSpeakerConfigChanged(WPARAM, LPARAM) {
  HostEntry entry(*this);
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

    ISpeakerLayoutControl* control = device.layoutControl.get();
    if (!control) continue;
    GUID current;
    if (!ReadCurrentLayout(control, &current)) continue;
    // On these versions a card set to 6.1 or 7.1 keeps its layout whatever Windows says.
    if (IsOldOsForWindowsToCard() && IsSevenSpeakerLayout(current)) continue;
    // A card already showing the layout is not touched, and its events are not paused.
    if (current == target) continue;

    // The first item with the layout. An item that cannot be read matches nothing: taken as the
    // all-zero GUID it would be chosen whenever Windows names a configuration the card lacks.
    DWORD chosen = 0;
    if (!FindFirstItemWith(control, target, &chosen)) continue;
    // Only the layout events are held back: the selection must not come back as a card event
    // and be pushed to Windows again.
    EventPause pause(device, EventPause::Sources::Layout);
    control->SelectItem(chosen, 0);  // a failed selection leaves the card as it was
  }
  return 0;
}
