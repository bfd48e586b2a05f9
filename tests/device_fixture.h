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
#include "platform/sim/host/module_host.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"

namespace device_test {

constexpr char kMemoryBase[] = "Software\\Quivel Tech\\RaDazazi";
constexpr char kSpeakerMode[] = "Speaker Mode";

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

inline std::string Word(const GUID& layout) { return sim::CardLayoutWord(layout); }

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

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override {
    sim::host::Stop();
    sim::host::Unload();
    sim::Settle();
  }

  static int Add(const sim::CardDeviceSetup& setup) {
    const int index = sim::AddCardDevice(setup);
    EXPECT_GE(index, 0) << "device set-up refused";
    return index;
  }
  // InitDLL on the host thread (Windows XP unless the test chose), and whatever it set going.
  static void Start() {
    sim::ResetCounters();
    sim::host::Start();
    sim::Settle();
  }
  static void Stop() {
    sim::host::Stop();
    sim::Settle();
  }
  static SPIDLG& Module() { return *sim::host::Synchronizer(); }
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
    if (!sim::RegistryKeyExists(sim::Root::CurrentUser, key)) return "none";
    sim::RegValue value;
    if (!sim::RegistryGetValue(sim::Root::CurrentUser, key, kSpeakerMode, &value)) return "unreadable";
    if (value.type != REG_BINARY || value.data.size() != sizeof(GUID)) return "unreadable";
    GUID layout;
    std::memcpy(&layout, value.data.data(), sizeof(GUID));
    return Word(layout);
  }
  // What an earlier run left in the memory.
  static void Remember(const std::string& deviceName, const std::string& mode, const GUID& layout) {
    sim::RegistrySetValue(sim::Root::CurrentUser, ModeKey(deviceName, mode), kSpeakerMode,
                          sim::RegValue{REG_BINARY, BytesOf(layout)});
  }

  // Pushes to Windows so far: the sync gate reads device 0's one FEATURE_SYNC value once a push.
  static int PushesSeen() { return sim::CallCount("GetFeatureValue", sim::CardScope(0)); }

  // Nothing the card handed out is still referenced, advised or paused, and nothing was misused.
  static void ExpectCardLeftClean() {
    EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{}) << Lines(sim::OpenResources("ref"));
    EXPECT_EQ(sim::OpenResources("advise"), std::vector<std::string>{}) << Lines(sim::OpenResources("advise"));
    EXPECT_EQ(sim::OpenResources("paused"), std::vector<std::string>{}) << Lines(sim::OpenResources("paused"));
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Lines(sim::Faults());
  }

  // The effects of a kind, in order, since the machine was reset.
  static std::vector<std::string> EffectsOf(const std::vector<std::string>& kinds) {
    std::vector<std::string> texts;
    for (const sim::Effect& effect : sim::Effects())
      for (const std::string& kind : kinds)
        if (effect.kind == kind) texts.push_back(effect.text);
    return texts;
  }
};

}  // namespace device_test
