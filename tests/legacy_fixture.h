// A machine before NT 6 with card devices whose DirectSound keys Windows keeps, and the module
// started on it as its host would: what the legacy path's tests share.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "contract/layouts.h"
#include "platform/sim/card.h"
#include "platform/sim/legacy_machine.h"
#include "tests/module_fixture.h"

namespace legacy_test {

constexpr char kSpeakerConfiguration[] = "Speaker Configuration";
constexpr char kSpeakerType[] = "Speaker Type";
constexpr char kEnumPci[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI\\";

using module_test::Joined;

inline std::string Word(const std::optional<GUID>& layout) {
  return layout ? machine::LayoutWord(*layout) : std::string("(unreadable)");
}

// One card device as the legacy path finds it: a name carrying its PCI device and subsystem ids, a
// capture interface with the same ids, and the DirectSound key Windows keeps for it.
struct LegacyCard {
  int index;
  std::string name;
  std::string directSoundKey;  // below HKLM, ends in a backslash
  std::string ConfigurationKey() const { return directSoundKey + kSpeakerConfiguration; }
  std::string TypeKey() const { return directSoundKey + kSpeakerType; }
};

struct CardOptions {
  GUID current = LAYOUT_5_1;
  std::optional<DWORD> stored;   // "Speaker Configuration" as Windows keeps it; none: the key has no value
  bool configurationKey = true;  // false: Windows has no "Speaker Configuration" key for the device
  bool captureInterface = true;  // false: the device cannot be located
  std::vector<sim::CardFeature> features;
  DWORD jackState = 0;
  std::vector<machine::Guid> layouts;  // the layout control's items; empty: the card's usual six
};

class LegacyMachine : public module_test::ModuleTest {
 protected:
  // Device n gets device id 0x10+n and subsystem id 0x31, and a DirectSound key of its own.
  LegacyCard AddCard(const CardOptions& options = {}) {
    const int n = sim::CardDeviceCount();
    char deviceId[8];
    std::snprintf(deviceId, sizeof(deviceId), "%04x", 0x10 + n);
    sim::CardDeviceSetup setup;
    setup.name = "Card-Out-Main-2-" + std::string(deviceId) + "-310";  // last field: 0x31 and one more
    if (!options.layouts.empty()) setup.layouts = options.layouts;
    for (size_t i = 0; i < setup.layouts.size(); ++i)
      if (setup.layouts[i] == options.current) setup.currentItem = static_cast<int>(i);
    setup.features = options.features;
    setup.jackState = options.jackState;
    LegacyCard card;
    card.index = sim::AddCardDevice(setup);
    EXPECT_EQ(card.index, n);
    card.name = setup.name;
    const std::string hardwareId = "VEN_7A31&DEV_" + std::string(deviceId) + "&SUBSYS_00000031&REV_04";
    const std::string instanceId = "4&2B8260C3&0&0" + std::to_string(n) + "F0";
    card.directSoundKey = kEnumPci + hardwareId + "\\" + instanceId + "\\DirectSound\\";
    if (options.captureInterface) {
      std::string path =
          "\\\\?\\pci#" + hardwareId + "#" + instanceId + "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\wave";
      for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      sim::AddCaptureInterface(path);
    }
    if (options.configurationKey) sim::RegistryCreateKey(sim::Hive::LocalMachine, card.ConfigurationKey());
    sim::RegistryCreateKey(sim::Hive::LocalMachine, card.TypeKey());
    if (options.stored) WindowsStores(card, *options.stored);
    return card;
  }

  LegacyCard AddCard(const GUID& current, std::optional<DWORD> stored) {
    CardOptions options;
    options.current = current;
    options.stored = stored;
    return AddCard(options);
  }

  // Windows rewrites a device's speaker configuration (its control panel, or another program).
  static void WindowsStores(const LegacyCard& card, DWORD value) {
    sim::RegistrySetValue(sim::Hive::LocalMachine, card.ConfigurationKey(), kSpeakerConfiguration,
                          sim::RegData{REG_DWORD, DwordBytes(value)});
  }
  static std::vector<BYTE> DwordBytes(DWORD value) {
    std::vector<BYTE> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
  }
  // A REG_DWORD value below HKLM, or none.
  static std::optional<DWORD> Dword(const std::string& key, const char* name) {
    sim::RegData value;
    if (!sim::RegistryGetValue(sim::Hive::LocalMachine, key, name, &value)) return std::nullopt;
    EXPECT_EQ(value.type, REG_DWORD) << key << "\\" << name;
    if (value.bytes.size() != sizeof(DWORD)) return std::nullopt;
    DWORD result;
    std::memcpy(&result, value.bytes.data(), sizeof(result));
    return result;
  }
  static std::optional<DWORD> Stored(const LegacyCard& card) {
    return Dword(card.ConfigurationKey(), kSpeakerConfiguration);
  }
  static int ConfigurationWrites(const LegacyCard& card) {
    return sim::RegistryModuleWrites(sim::Hive::LocalMachine, card.ConfigurationKey(), kSpeakerConfiguration);
  }
  static int TypeWrites(const LegacyCard& card) {
    return sim::RegistryModuleWrites(sim::Hive::LocalMachine, card.TypeKey(), kSpeakerType);
  }
  static std::string CardLayout(const LegacyCard& card) { return Word(sim::CardLayout(card.index)); }
  static int Posts() { return sim::PostedMessageCount(WM_SPKCFG_CHANGED); }
};

}  // namespace legacy_test
