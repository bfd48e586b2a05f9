// The per-mode memory read: at start-up a device without headphones gets back the layout its
// current mode remembers in HKEY_CURRENT_USER\<base>\<device name>\<mode word>, value "Speaker
// Mode". Whatever lies there (another program, an older run, a hand edit), only a binary value of
// exactly 16 bytes is a layout; the memory is spent once it could be opened.
//
// Input: byte 0 chooses the path (bit 0: endpoint path) and whether the headphones are plugged in
// (bit 1); bytes 1-4 are the value's type, little-endian; the rest is the value's data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "contract/layouts.h"
#include "machine/words.h"
#include "platform/sim/card.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

constexpr char kDeviceName[] = "Card-Out-Main-2-0010-310";
constexpr char kDeviceKey[] = "Software\\Quivel Tech\\RaDazazi\\Card-Out-Main-2-0010-310";
constexpr char kModeKey[] = "Software\\Quivel Tech\\RaDazazi\\Card-Out-Main-2-0010-310\\Gaming";
constexpr char kSpeakerMode[] = "Speaker Mode";
constexpr size_t kHeaderBytes = 5;

std::string Word(const std::optional<GUID>& layout) {
  return layout ? machine::LayoutWord(*layout) : std::string("(unreadable)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return -1;  // not an input of this target
  const bool endpointPath = (data[0] & 1) != 0;
  const bool headphones = (data[0] & 2) != 0;
  DWORD type = 0;
  std::memcpy(&type, data + 1, sizeof(type));
  const std::vector<BYTE> bytes(data + kHeaderBytes, data + size);

  sim::Reset();
  fuzz::SetWindows(endpointPath ? fuzz::Path::Endpoint : fuzz::Path::Legacy);
  sim::CardDeviceSetup device;
  device.name = kDeviceName;
  const std::vector<machine::Guid> items = device.layouts;  // the card's usual six, headphones among them
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == LAYOUT_5_1) device.currentItem = static_cast<int>(i);
  device.jackState = headphones ? 1 : 0;
  fuzz::Expect(sim::AddCardDevice(device) == 0, "device set-up refused");
  sim::RegistrySetValue(sim::Hive::CurrentUser, kModeKey, kSpeakerMode, sim::RegData{type, bytes});

  fuzz::Start();

  const std::string layout = Word(sim::CardLayout(0));
  if (headphones) {
    // The layout the headphones replace is what the memory holds now, whatever it held before.
    fuzz::Expect(layout == "headphones", "headphones plugged in at start, the card on " + layout);
    sim::RegData stored;
    fuzz::Expect(sim::RegistryGetValue(sim::Hive::CurrentUser, kModeKey, kSpeakerMode, &stored) &&
                      stored.type == REG_BINARY && stored.bytes.size() == sizeof(GUID),
                  "the replaced layout was not remembered as 16 binary bytes");
    GUID remembered;
    std::memcpy(&remembered, stored.bytes.data(), sizeof(remembered));
    fuzz::Expect(remembered == LAYOUT_5_1, "remembered " + machine::LayoutWord(remembered) + ", not 5.1");
  } else {
    // A 16-byte binary value names a layout; the card goes there when it has it and it is not the
    // headphones. Anything else changes nothing on the card.
    std::string expected = "5.1";
    if (type == REG_BINARY && bytes.size() == sizeof(GUID)) {
      GUID remembered;
      std::memcpy(&remembered, bytes.data(), sizeof(remembered));
      bool offered = false;
      for (const machine::Guid& item : items) offered = offered || item == remembered;
      if (offered && remembered != LAYOUT_HEADPHONES) expected = machine::LayoutWord(remembered);
    }
    fuzz::Expect(layout == expected, "the card on " + layout + ", expected " + expected);
    fuzz::Expect(!sim::RegistryKeyExists(sim::Hive::CurrentUser, kModeKey), "the memory was not spent");
    fuzz::Expect(sim::RegistryKeyExists(sim::Hive::CurrentUser, kDeviceKey), "the device's key went with it");
  }

  fuzz::StopAndAudit();
  return 0;
}
