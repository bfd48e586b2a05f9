// The catalogue: every card layout in Windows' terms, and the variant flags that pick between the
// layouts Windows cannot tell apart.
#include "device/catalogue.h"
#include "platform/owners.h"
#include "tests/device_fixture.h"

namespace {

using DeviceCatalogue = device_test::CardTest;
using device_test::Word;

// Stands for a GUID the catalogue does not know: an unlisted layout in the table, a mode without a
// subkey word, and the caller's own value in the channel count test. It must differ from every
// layout the tests expect, or an untouched value could not be told from a chosen one.
const GUID kOutside = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct LayoutRow {
  const GUID* layout;
  // When false, the two config values and extendedType are not compared; the row only asserts that
  // both conversions report nothing present.
  bool hasConfig;
  DWORD config;          // with ExtendedSpeakerType 0
  DWORD extendedConfig;  // with ExtendedSpeakerType 1
  bool extendedType;     // speaker type 13 with ExtendedSpeakerType 1
  bool hasMask;
  DWORD mask;
};

// Rows that share a value are the ones Windows cannot tell apart: 6.1 and 7.1 both give config 7,
// or 8 with the extended type, and both quads give mask 0x33. Headphones are the one row without a
// mask. The unknown GUID and LAYOUT_NONE do yield a mask, and it is 0, so a caller cannot take
// success to mean that there are speakers.
const LayoutRow kLayouts[] = {
    {&LAYOUT_HEADPHONES, true, 1, 1, false, false, 0},
    {&LAYOUT_STEREO, true, 0x140004, 0x140004, false, true, 0x3},
    {&LAYOUT_QUAD, true, 3, 3, false, true, 0x33},
    {&LAYOUT_QUAD_B, false, 0, 0, false, true, 0x33},
    {&LAYOUT_5_1, true, 6, 6, false, true, 0x3F},
    {&LAYOUT_5_1_SIDE, false, 0, 0, false, true, 0x60F},
    {&LAYOUT_6_1, true, 7, 8, true, true, 0x13F},
    {&LAYOUT_6_1_SIDE, false, 0, 0, false, true, 0x70F},
    {&LAYOUT_7_1, true, 7, 8, true, true, 0x63F},
    {&kOutside, false, 0, 0, false, true, 0},
    {&LAYOUT_NONE, false, 0, 0, false, true, 0},
};

TEST_F(DeviceCatalogue, EveryLayoutHasItsWindowsForms) {
  for (const LayoutRow& row : kLayouts) {
    const std::string name = Word(*row.layout);
    const DsSpeakerValues plain = DsConfigFromLayout(*row.layout, 0);
    const DsSpeakerValues extended = DsConfigFromLayout(*row.layout, 1);
    EXPECT_EQ(plain.present, row.hasConfig) << name;
    EXPECT_EQ(extended.present, row.hasConfig) << name;
    if (row.hasConfig) {
      EXPECT_EQ(plain.config, row.config) << name;
      EXPECT_FALSE(plain.hasSpeakerType) << name;
      EXPECT_EQ(extended.config, row.extendedConfig) << name;
      EXPECT_EQ(extended.hasSpeakerType, row.extendedType) << name;
      if (row.extendedType) {
        EXPECT_EQ(extended.speakerType, 13u) << name;
      }
    }
    // No row expects all ones, so a conversion that returns true without writing the mask fails
    // the comparison below.
    DWORD mask = 0xFFFFFFFF;
    EXPECT_EQ(ChannelMaskFromLayout(*row.layout, &mask), row.hasMask) << name;
    if (row.hasMask) {
      EXPECT_EQ(mask, row.mask) << name;
    }
  }
}

TEST_F(DeviceCatalogue, OnlySixDigitsHaveACardLayout) {
  // Indexed by the digit. 7 and 8 both read back as 7.1, so the way back loses 6.1: it is written
  // as 7 or 8 and returns as 7.1.
  const char* expected[16] = {"none", "headphones", "none", "quad", "stereo", "none", "5.1", "7.1",
                              "7.1",  "none",       "none", "none", "none",  "none", "none", "none"};
  for (int digit = 0; digit < 16; ++digit) EXPECT_EQ(Word(LayoutFromDsConfig(digit)), expected[digit]) << digit;
  EXPECT_EQ(Word(LayoutFromDsConfig(-1)), "none");
}

TEST_F(DeviceCatalogue, ModesHaveTheirSubkeyWords) {
  EXPECT_STREQ(ModeSubkeyName(MODE_GAMING), "Gaming");
  EXPECT_STREQ(ModeSubkeyName(MODE_ENTERTAINMENT), "Entertainment");
  EXPECT_STREQ(ModeSubkeyName(MODE_AUDIOCREATION), "AudioCreation");
  // Neither an unknown GUID nor a layout GUID is a mode; the answer is a null pointer, not an
  // empty string, so callers have to test for it before building a key.
  EXPECT_EQ(ModeSubkeyName(kOutside), nullptr);
  EXPECT_EQ(ModeSubkeyName(LAYOUT_NONE), nullptr);
}

struct CountCase {
  int channels;
  DWORD quadB, side51, side61;
  const char* layout;  // "untouched": the caller's value stands
};

// Each flag matters for its own channel count only: 4 channels with quadB 0 stay "quad" though the
// other two flags are 1, while 6 channels with side51 1 become "5.1-side". Counts 2 and 8 have no
// variant, so flags of all 0 or all 1 change nothing for 8.
TEST_F(DeviceCatalogue, ChannelCountsPickTheDevicesVariant) {
  const CountCase cases[] = {
      {2, 1, 1, 1, "stereo"},     {4, 0, 1, 1, "quad"},       {4, 1, 0, 0, "quad-b"},
      {6, 1, 0, 1, "5.1"},        {6, 0, 1, 0, "5.1-side"},   {7, 1, 1, 0, "6.1"},
      {7, 0, 0, 1, "6.1-side"},   {8, 0, 0, 0, "7.1"},        {8, 1, 1, 1, "7.1"},
      {0, 1, 1, 1, "untouched"},  {1, 0, 0, 0, "untouched"},  {3, 0, 0, 0, "untouched"},
      {5, 1, 1, 1, "untouched"},  {9, 0, 0, 0, "untouched"},  {-2, 0, 0, 0, "untouched"},
  };
  SPIDLG dialog;
  dialog.Devices = AllocateDeviceTable(1);
  ASSERT_NE(dialog.Devices, nullptr);
  DeviceCount = 1;
  for (const CountCase& c : cases) {
    dialog.Devices[0].hasQuadB = c.quadB;
    dialog.Devices[0].has51Side = c.side51;
    dialog.Devices[0].has61Side = c.side61;
    // Set anew for each case, so that a layout left by the case before cannot pass for this one's
    // answer.
    GUID layout = kOutside;
    dialog.LayoutFromChannelCount(0, c.channels, layout);
    EXPECT_EQ(layout == kOutside ? std::string("untouched") : Word(layout), c.layout) << c.channels << " channels";
  }
  dialog.ReleaseDeviceTable(false);
}

// The flags come from the items the device lists, in any order; an item that cannot be read sets
// nothing. The set-up clears them and reads no item for them: they are read when first needed.
TEST_F(DeviceCatalogue, VariantFlagsFollowTheDevicesItems) {
  struct FlagCase {
    std::vector<GUID> layouts;
    DWORD quadB, side51, side61;
  };
  const FlagCase cases[] = {
      {{LAYOUT_STEREO, LAYOUT_5_1_SIDE, LAYOUT_QUAD}, 0, 1, 0},
      {{LAYOUT_6_1_SIDE, LAYOUT_QUAD_B, LAYOUT_STEREO, LAYOUT_5_1_SIDE}, 1, 1, 1},
      {{LAYOUT_STEREO, LAYOUT_5_1, LAYOUT_6_1}, 0, 0, 0},
      {{}, 0, 0, 0},
  };
  // Cases are added first and in order, so the case number is also the device index that the
  // checks at the end use.
  for (size_t i = 0; i < std::size(cases); ++i) {
    sim::CardDeviceSetup setup;
    setup.name = "card";
    setup.layouts.assign(cases[i].layouts.begin(), cases[i].layouts.end());
    setup.currentItem = 0;
    Add(setup);
  }
  sim::CardDeviceSetup variants = device_test::Device("unreadable items");
  variants.layouts = {LAYOUT_QUAD_B, LAYOUT_5_1_SIDE, LAYOUT_6_1_SIDE};
  variants.currentItem = 0;
  const int unreadable = Add(variants);
  // An nth of 0 makes every GetItem call fail, on this device alone. Its list holds all three
  // variants, so flags that stay 0 can only come from the failed reads.
  sim::InjectFailure(sim::Operation::GetItem, 0, sim::CardScope(unreadable));
  // One whose layout control is missing keeps all three at 0.
  sim::CardDeviceSetup without = device_test::Device("no layout control");
  without.withoutLayoutControl = true;
  const int noControl = Add(without);

  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  {
    SPIDLG dialog;
    const int count = sim::CardDeviceCount();
    dialog.Devices = AllocateDeviceTable(count);
    tavrin::ComPtr<ICardDeviceList> service;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                                           service.put_void())));
    for (int i = 0; i < count; ++i) {
      tavrin::ComPtr<ICardDevice> device;
      ASSERT_TRUE(SUCCEEDED(service->GetDevice(i, device.put())));
      // 7 is a value no case expects, so the zero sum after the set-up shows that the set-up
      // itself cleared the flags.
      dialog.Devices[i].hasQuadB = dialog.Devices[i].has51Side = dialog.Devices[i].has61Side = 7;
      dialog.SetUpDevice(i, device.get(), SPIDLG::SetUpPath::Endpoint);
      DeviceCount = i + 1;
      EXPECT_EQ(dialog.Devices[i].hasQuadB + dialog.Devices[i].has51Side + dialog.Devices[i].has61Side, 0u) << i;
      // The zeros are not an answer yet: the flag stays false so that EnsureVariantFlags knows it
      // still has to ask the device.
      EXPECT_FALSE(dialog.Devices[i].variantFlagsKnown.load()) << i;
    }
    // By now the loop's own device pointers are released, and the call gets only an index, so it
    // has to work from what the set-up kept in the table.
    for (int i = 0; i < count; ++i) dialog.EnsureVariantFlags(i);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(dialog.Devices[i].hasQuadB, cases[i].quadB) << "case " << i;
      EXPECT_EQ(dialog.Devices[i].has51Side, cases[i].side51) << "case " << i;
      EXPECT_EQ(dialog.Devices[i].has61Side, cases[i].side61) << "case " << i;
    }
    for (int i : {unreadable, noControl}) {
      EXPECT_EQ(dialog.Devices[i].hasQuadB + dialog.Devices[i].has51Side + dialog.Devices[i].has61Side, 0u) << i;
    }
    // Here the devices have been set up, so the argument is true, unlike in the channel count
    // test, whose table never saw a device. It runs before the block ends and COM is undone.
    dialog.ReleaseDeviceTable(true);
  }
  CoUninitialize();
  sim::Settle();
  ExpectNothingLeft();
}

}  // namespace
