// Selecting a layout by its GUID, through the cached control and through a service instance of
// its own, and the per-mode memory that remembers the layout the headphones replaced.
#include <thread>

#include "tests/device_fixture.h"

namespace {

using device_test::BytesOf;
using device_test::Device;
using device_test::kMemoryBase;
using device_test::kSpeakerMode;
using device_test::ModeKey;
using DeviceSelection = device_test::CardTest;

const GUID kOutside = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

sim::CardDeviceSetup Repeating() {
  sim::CardDeviceSetup setup = Device("card");
  setup.layouts = {LAYOUT_HEADPHONES, LAYOUT_STEREO, LAYOUT_5_1, LAYOUT_STEREO, LAYOUT_7_1};
  setup.currentItem = 2;
  return setup;
}

// Makes the next call of a device operation fail, and only that one.
void FailNext(sim::Operation op, int device = 0) {
  sim::InjectFailure(op, sim::CallCount(op, sim::CardScope(device)) + 1, sim::CardScope(device));
}

TEST_F(DeviceSelection, SelectsTheFirstItemWithTheLayoutUnlessItIsSelectedAlready) {
  Add(Repeating());
  Start();
  const int before = sim::CardSelections(0);
  Module().SelectLayout(0, LAYOUT_5_1);
  Module().SelectLayout(0, kOutside);
  EXPECT_EQ(sim::CardSelections(0), before) << "nothing to select";
  Module().SelectLayout(0, LAYOUT_STEREO);
  EXPECT_EQ(sim::CardCurrentItem(0), 1u);
  EXPECT_EQ(sim::CardSelections(0), before + 1);
  sim::Settle();
  Stop();
  ExpectNothingLeft();
}

// What ends an attempt early differs between the two ways: the cached way stops at anything it
// cannot read; the service's way takes a current item it cannot read, index or item, as matching
// nothing.
TEST_F(DeviceSelection, UnreadableReadsEndOnlyTheCachedWayEarly) {
  struct ReadCase {
    sim::Operation failing;
    bool cachedSelects;
    bool serviceSelects;
  };
  const ReadCase cases[] = {
      {sim::Operation::GetCurrentItem, false, true},
      {sim::Operation::GetItem, false, true},  // the current item's read
      {sim::Operation::GetItemCount, false, false},
  };
  Add(Repeating());
  Start();
  for (const ReadCase& c : cases) {
    // Asking for the layout already selected: only a way that could not read the current item
    // goes on to select it.
    int before = sim::CardSelections(0);
    FailNext(c.failing);
    Module().SelectLayout(0, LAYOUT_STEREO);
    EXPECT_EQ(sim::CardSelections(0) - before, c.cachedSelects ? 1 : 0) << "cached, " << c.failing;

    before = sim::CardSelections(0);
    FailNext(c.failing);
    Module().SelectLayoutViaService(0, LAYOUT_STEREO);
    EXPECT_EQ(sim::CardSelections(0) - before, c.serviceSelects ? 1 : 0) << "service, " << c.failing;
    EXPECT_EQ(device_test::Word(*sim::CardLayout(0)), c.serviceSelects ? "stereo" : "5.1") << c.failing;
    Module().SelectLayout(0, LAYOUT_5_1);
    sim::Settle();
  }
  // An unreadable index is not item 0: the first item's layout is selected, not taken as selected.
  FailNext(sim::Operation::GetCurrentItem);
  Module().SelectLayoutViaService(0, LAYOUT_HEADPHONES);
  EXPECT_EQ(CardLayout(0), "headphones");
  Module().SelectLayout(0, LAYOUT_5_1);
  sim::Settle();
  // With everything readable the service's way also leaves a selected layout alone.
  const int before = sim::CardSelections(0);
  Module().SelectLayoutViaService(0, LAYOUT_5_1);
  EXPECT_EQ(sim::CardSelections(0), before);
  Stop();
  ExpectNothingLeft();
}

TEST_F(DeviceSelection, TheServicesWayReleasesWhatItGotOnEveryWayOut) {
  Add(Repeating());
  Start();
  const int depth = sim::ComInitDepth();
  for (sim::Operation failing : {sim::Operation::GetDevice, sim::Operation::GetControl, sim::Operation::SelectItem}) {
    FailNext(failing);
    Module().SelectLayoutViaService(0, LAYOUT_7_1);
    EXPECT_EQ(CardLayout(0), "5.1") << failing;
    EXPECT_EQ(sim::ComInitDepth(), depth) << failing;
  }
  Module().SelectLayoutViaService(7, LAYOUT_7_1);  // no such device
  sim::SetDeviceServiceAbsent();
  Module().SelectLayoutViaService(0, LAYOUT_7_1);
  EXPECT_EQ(CardLayout(0), "5.1");
  EXPECT_EQ(sim::ComInitDepth(), depth);
  sim::Settle();
  Stop();
  ExpectNothingLeft();
}

// The endpoint service's threads may sit in a multithreaded apartment, where CoInitialize fails:
// a CoUninitialize after that would tear down the caller's apartment.
TEST_F(DeviceSelection, TheServicesWayUndoesOnlyAComInitialisationThatSucceeded) {
  Add(Repeating());
  Start();
  const int depth = sim::ComInitDepth();
  sim::InjectFailure(sim::Operation::CoInitialize, sim::CallCount(sim::Operation::CoInitialize) + 1);
  Module().SelectLayoutViaService(0, LAYOUT_7_1);
  EXPECT_EQ(CardLayout(0), "7.1") << "the thread's own apartment serves";
  EXPECT_EQ(sim::ComInitDepth(), depth);

  // On a thread of its own, COM is initialised for the call and undone after it.
  int depthAfter = -1;
  std::thread other([&] {
    Module().SelectLayoutViaService(0, LAYOUT_STEREO);
    depthAfter = sim::ComInitDepth();
  });
  other.join();
  EXPECT_EQ(depthAfter, 0);
  EXPECT_EQ(CardLayout(0), "stereo");
  sim::Settle();
  Stop();
  ExpectNothingLeft();
}

TEST_F(DeviceSelection, RemembersTheLayoutAsItsSixteenBytesAndSelectsHeadphones) {
  Add(Device("Card 1", LAYOUT_STEREO));
  Start();
  Module().SaveLayoutAndSelectHeadphones(0, LAYOUT_7_1);
  Module().SaveLayoutAndSelectHeadphones(0, LAYOUT_5_1);  // the second overwrites the first
  EXPECT_EQ(CardLayout(0), "headphones");
  sim::RegData value;
  ASSERT_TRUE(sim::RegistryGetValue(sim::Hive::CurrentUser, "Software\\Quivel Tech\\RaDazazi\\Card 1\\Gaming",
                                    kSpeakerMode, &value));
  EXPECT_EQ(value.type, REG_BINARY);
  // Data1, Data2 and Data3 little-endian, then Data4, as earlier runs stored it.
  const std::vector<BYTE> expected = {0xE1, 0xFA, 0xB5, 0x0C, 0xAF, 0x3A, 0x23, 0x4C,
                                      0x84, 0xB6, 0xE8, 0x61, 0x45, 0xEA, 0xD0, 0x12};
  EXPECT_EQ(value.bytes, expected);
  EXPECT_EQ(sim::RegistrySubkeys(sim::Hive::CurrentUser, std::string(kMemoryBase) + "\\Card 1"),
            std::vector<std::string>{"Gaming"});
  sim::Settle();
  Stop();
  ExpectNothingLeft();
}

// Nothing may land in the device key itself, nor outside it; headphones are selected in any case.
TEST_F(DeviceSelection, WhatHasNoMemoryKeyStoresNothingButStillSelectsHeadphones) {
  sim::CardDeviceSetup unknownMode = Device("Odd mode", LAYOUT_STEREO);
  unknownMode.mode = kOutside;
  Add(unknownMode);
  Add(Device("", LAYOUT_STEREO));  // no name, so no key of its own
  Add(Device("Card 3", LAYOUT_STEREO));
  Start();
  // The only key any of them asks to create is the third device's, and that creation fails.
  sim::InjectFailure(sim::Operation::RegCreateKeyExA, sim::CallCount(sim::Operation::RegCreateKeyExA) + 1);
  for (int i = 0; i < 3; ++i) {
    Module().SaveLayoutAndSelectHeadphones(i, LAYOUT_STEREO);
    EXPECT_EQ(CardLayout(i), "headphones") << i;
  }
  EXPECT_FALSE(sim::RegistryKeyExists(sim::Hive::CurrentUser, kMemoryBase))
      << device_test::Joined(sim::RegistrySubkeys(sim::Hive::CurrentUser, kMemoryBase));
  sim::Settle();
  Stop();
  ExpectNothingLeft();
}

// A device's memory key is its name as it stands, where earlier runs stored it, unless the name
// would not keep a key of its own: a name with a backslash has what the registry would not keep
// apart escaped, a plain name only a mark that would read as an escape, and no two names share one.
TEST_F(DeviceSelection, EachNameHasAMemoryKeyOfItsOwn) {
  struct NameCase {
    const char* name;
    const char* key;
  };
  const NameCase cases[] = {
      {"Card Out-Front_2.1 (Rear) & #3", "Card Out-Front_2.1 (Rear) & #3"},
      {"Card/Front,1+2", "Card/Front,1+2"},
      {"Card\\Front", "Card%5CFront"},
      {"Card%5CFront", "Card%255CFront"},
      {"Card%5cFront", "Card%255cFront"},
      {"50% off", "50% off"},
      {"%zz%a%", "%zz%a%"},
      {"%%41", "%%2541"},
      {"Caf\xE9 \xC9", "Caf\xE9 \xC9"},
      {"Tab\there\x7F", "Tab\there\x7F"},
      {"Caf\xE9\\50%", "Caf%E9%5C50%25"},
      {"Card-a-b-12-0005-000000311-with-a-name-that-runs-on-past-64-bytes",
       "Card-a-b-12-0005-000000311-with-a-name-that-runs-on-past-64-byt"
       "%00DA8DFBEC7F7740DA03762330286594093E82C16CBE8B72899BC78E103D079BA6"},
  };
  for (const NameCase& c : cases) {
    sim::Reset();
    Add(Device(c.name, LAYOUT_STEREO));
    Start();
    Module().SaveLayoutAndSelectHeadphones(0, LAYOUT_5_1);
    EXPECT_EQ(sim::RegistrySubkeys(sim::Hive::CurrentUser, kMemoryBase), std::vector<std::string>{c.key}) << c.name;
    EXPECT_EQ(Memory(c.key, "Gaming"), "5.1") << c.name;
    Module().RestoreSavedLayout(0);
    EXPECT_EQ(CardLayout(0), "5.1") << c.name;
    EXPECT_EQ(Memory(c.key, "Gaming"), "none") << c.name;
    sim::Settle();
    Stop();
    ExpectNothingLeft();
  }
}

// A backslash would open further levels and reach another device's keys, and read as a slash it
// would share the key of the name with a slash there.
TEST_F(DeviceSelection, NamesThatDifferOnlyInABackslashKeepApartMemories) {
  Add(Device("Card\\Front", LAYOUT_STEREO));
  Add(Device("Card/Front", LAYOUT_STEREO));
  Add(Device("Card", LAYOUT_STEREO));
  Remember("Card", "Front\\Gaming", LAYOUT_7_1);  // what a path through the name would reach
  Start();
  Module().SaveLayoutAndSelectHeadphones(0, LAYOUT_5_1);
  Module().SaveLayoutAndSelectHeadphones(1, LAYOUT_QUAD);
  Module().RestoreSavedLayout(0);
  Module().RestoreSavedLayout(1);
  EXPECT_EQ(CardLayout(0), "5.1");
  EXPECT_EQ(CardLayout(1), "quad");
  EXPECT_EQ(Memory("Card\\Front", "Gaming"), "7.1") << "another device's subtree is not touched";
  sim::Settle();
  Stop();
  ExpectNothingLeft();
}

// Once the mode subkey opens it is spent, whatever it held: only a binary value of exactly 16
// bytes with a layout the device offers (and not headphones) is selected. Each case follows an
// earlier restore of 5.1, so a read that fills the working storage only in part, or not at all,
// would bring 5.1 back.
TEST_F(DeviceSelection, RestoreSelectsOnlyAWholeRememberedLayoutAndForgetsIt) {
  struct RestoreCase {
    const char* what;
    bool subkey;
    DWORD type;
    std::vector<BYTE> data;
    const char* layoutAfter;
  };
  const std::vector<BYTE> whole = BytesOf(LAYOUT_5_1);
  std::vector<BYTE> longer = whole;
  longer.insert(longer.end(), {0, 0, 0, 0});
  const std::vector<BYTE> half(whole.begin(), whole.begin() + 8);
  const std::vector<BYTE> quarter(whole.begin(), whole.begin() + 4);
  const RestoreCase cases[] = {
      {"5.1", true, REG_BINARY, BytesOf(LAYOUT_5_1), "5.1"},
      {"headphones", true, REG_BINARY, BytesOf(LAYOUT_HEADPHONES), "stereo"},
      {"a layout the device lacks", true, REG_BINARY, BytesOf(LAYOUT_QUAD_B), "stereo"},
      {"a dword", true, REG_DWORD, quarter, "stereo"},
      {"8 bytes", true, REG_BINARY, half, "stereo"},
      {"20 bytes", true, REG_BINARY, longer, "stereo"},
      {"16 bytes of text", true, REG_SZ, BytesOf(LAYOUT_5_1), "stereo"},
      {"no value", true, REG_NONE, {}, "stereo"},
      {"no subkey", false, REG_NONE, {}, "stereo"},
  };
  for (const RestoreCase& c : cases) {
    sim::Reset();
    Add(Device("Card", LAYOUT_STEREO));
    Start();
    Remember("Card", "Gaming", LAYOUT_5_1);
    Module().RestoreSavedLayout(0);
    ASSERT_EQ(CardLayout(0), "5.1");
    Module().SelectLayout(0, LAYOUT_STEREO);
    Remember("Card", "Entertainment", LAYOUT_7_1);
    if (c.subkey) sim::RegistryCreateKey(sim::Hive::CurrentUser, ModeKey("Card", "Gaming"));
    if (!c.data.empty())
      sim::RegistrySetValue(sim::Hive::CurrentUser, ModeKey("Card", "Gaming"), kSpeakerMode, {c.type, c.data});
    const int before = sim::CardSelections(0);
    Module().RestoreSavedLayout(0);
    EXPECT_EQ(CardLayout(0), c.layoutAfter) << c.what;
    EXPECT_EQ(sim::CardSelections(0) - before, std::string(c.layoutAfter) == "stereo" ? 0 : 1) << c.what;
    EXPECT_EQ(Memory("Card", "Gaming"), "none") << c.what;
    EXPECT_EQ(Memory("Card", "Entertainment"), "7.1") << c.what << ": another mode's entry stays";
    EXPECT_TRUE(sim::RegistryKeyExists(sim::Hive::CurrentUser, std::string(kMemoryBase) + "\\Card")) << c.what;
    sim::Settle();
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

// The memory outlives the run that wrote it: what an earlier run stored, byte for byte, is what
// the next start brings back.
TEST_F(DeviceSelection, AnEarlierRunsMemoryIsRestoredAtStart) {
  Add(Device("Card", LAYOUT_STEREO));
  sim::RegistrySetValue(sim::Hive::CurrentUser, ModeKey("Card", "Gaming"), kSpeakerMode,
                        {REG_BINARY,
                         {0xE1, 0xFA, 0xB5, 0x0C, 0xAF, 0x3A, 0x23, 0x4C, 0x84, 0xB6, 0xE8, 0x61, 0x45, 0xEA, 0xD0, 0x12}});
  Start();
  EXPECT_EQ(CardLayout(0), "5.1");
  EXPECT_EQ(Memory("Card", "Gaming"), "none");
  Stop();
  ExpectNothingLeft();
}

}  // namespace
