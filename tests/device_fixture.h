// What the card device tests share: a fresh simulated machine with the card's devices, the module
// started on it as its host would, and read-backs of the card and of the per-mode memory in words.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_table.h"
#include "contract/layouts.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "tests/module_fixture.h"

namespace device_test {

constexpr char kMemoryBase[] = "Software\\Quivel Tech\\RaDazazi";
// The push witness's device and its endpoint: the name carries the ids the endpoint's text holds.
constexpr char kWitnessName[] = "Card-Out-Witness-9-3c-5501";
constexpr char kWitnessText[] = "HDAUDIO\\FUNC_01&VEN_7A31&DEV_003c&SUBSYS_00000550&REV_1009";
constexpr char kWitnessEndpoint[] = "{witness}";
constexpr char kSpeakerMode[] = "Speaker Mode";

using module_test::Joined;

inline std::string Word(const GUID& layout) { return machine::LayoutWord(layout); }

inline std::vector<BYTE> BytesOf(const GUID& layout) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&layout);
  return std::vector<BYTE>(p, p + sizeof(GUID));
}

inline sim::CardDeviceSetup Device(const std::string& name, const GUID& current = LAYOUT_5_1) {
  sim::CardDeviceSetup setup;
  setup.name = name;
  for (size_t i = 0; i < setup.layouts.size(); ++i)
    if (setup.layouts[i] == current) setup.currentItem = static_cast<int>(i);
  return setup;
}

inline std::string ModeKey(const std::string& deviceName, const std::string& mode) {
  return std::string(kMemoryBase) + "\\" + deviceName + "\\" + mode;
}

class CardTest : public module_test::ModuleTest {
 protected:
  static int Add(const sim::CardDeviceSetup& setup) {
    const int index = sim::AddCardDevice(setup);
    EXPECT_GE(index, 0) << "device set-up refused";
    return index;
  }
  static CardDevice& Record(int index) { return Module().Devices[index]; }

  // The card's layout in words; "unreadable" when the current item is outside the items.
  static std::string CardLayout(int device) {
    const auto layout = sim::CardLayout(device);
    return layout ? Word(*layout) : "unreadable";
  }

  // The per-mode memory in words: "none" without the mode subkey, "unreadable" when its value is
  // not a 16-byte binary.
  static std::string Memory(const std::string& deviceName, const std::string& mode) {
    const std::string key = ModeKey(deviceName, mode);
    if (!sim::RegistryKeyExists(sim::Hive::CurrentUser, key)) return "none";
    sim::RegData value;
    if (!sim::RegistryGetValue(sim::Hive::CurrentUser, key, kSpeakerMode, &value)) return "unreadable";
    if (value.type != REG_BINARY || value.bytes.size() != sizeof(GUID)) return "unreadable";
    GUID layout;
    std::memcpy(&layout, value.bytes.data(), sizeof(GUID));
    return Word(layout);
  }
  // What an earlier run left in the memory.
  static void Remember(const std::string& deviceName, const std::string& mode, const GUID& layout) {
    sim::RegistrySetValue(sim::Hive::CurrentUser, ModeKey(deviceName, mode), kSpeakerMode,
                          sim::RegData{REG_BINARY, BytesOf(layout)});
  }

  // A witness of the pushes to Windows: a device whose sync setting is on and whose layout nothing
  // changes, and an endpoint of its own whose format never agrees with it, on Windows 7. Every push
  // then starts the speaker-setup tool for that endpoint once (a start that finds no tool, so
  // nothing comes back), while devices whose sync setting is off are left alone. Add it after the
  // devices a case watches, before the start.
  void AddPushWitness() {
    SetWindows(VER_PLATFORM_WIN32_NT, 6, 1, 1);
    sim::CardDeviceSetup witness = Device(kWitnessName, LAYOUT_STEREO);
    witness.features = {{FEATURE_SYNC, 1, true}};
    pushWitness_ = Add(witness);
    sim::EndpointSetup endpoint;
    endpoint.id = kWitnessEndpoint;
    endpoint.channels = 8;
    endpoint.properties = {{kWitnessText, true}};
    sim::AddEndpoint(endpoint);
    sim::SetToolResult(sim::kToolMissing);
  }
  // Pushes to Windows since the start, as the witness saw them.
  int PushesSeen() const {
    EXPECT_GE(pushWitness_, 0) << "pushes are seen on a witness";
    int pushes = 0;
    for (const sim::ToolLaunch& launch : sim::ToolLaunches())
      pushes += launch.parameters.rfind(std::string(kWitnessEndpoint) + " ", 0) == 0;
    return pushes;
  }

 private:
  int pushWitness_ = -1;
};

}  // namespace device_test
