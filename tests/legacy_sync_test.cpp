// Both legacy directions on a machine before NT 6: the card's layout written into the DirectSound
// speaker configuration Windows keeps, and Windows' changes of it carried back to the card.
#include <gtest/gtest.h>

#include "contract/device_service.h"
#include "legacy/speaker_values.h"
#include "tests/legacy_fixture.h"

namespace legacy_test {
namespace {

class LegacySyncTest : public LegacyMachine {
 protected:
  // A card that offers 5.1-side, a layout with no DirectSound form, beside stereo, quad and 5.1;
  // Windows holds 6 for it.
  LegacyCard AddSideLayoutCard() {
    CardOptions options;
    options.layouts = {LAYOUT_STEREO, LAYOUT_QUAD, LAYOUT_5_1, LAYOUT_5_1_SIDE};
    options.stored = 6u;
    return AddCard(options);
  }
};

// Headphones in and out on Windows XP: the card and Windows follow each other, and the module's
// own write comes back through the watcher without touching the card.
TEST_F(LegacySyncTest, HeadphonesInAndOutOnWindowsXp) {
  const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
  Start();
  EXPECT_EQ(ConfigurationWrites(card), 0) << "Windows already had 6 for 5.1";
  EXPECT_EQ(Posts(), 0);

  sim::CardSetJack(card.index, 1);
  sim::Settle();
  EXPECT_EQ(CardLayout(card), "headphones");
  EXPECT_EQ(Stored(card), 1u);
  EXPECT_EQ(ConfigurationWrites(card), 1);
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(LastDsSpeakerConfig, 1);
  EXPECT_EQ(sim::CardSelections(card.index), 1) << "the watcher's wake-up must leave the card alone";
  const std::string gaming = "Software\\Quivel Tech\\RaDazazi\\" + card.name + "\\Gaming";
  EXPECT_TRUE(sim::RegistryKeyExists(sim::Hive::CurrentUser, gaming));

  sim::CardSetJack(card.index, 0);
  sim::Settle();
  EXPECT_EQ(CardLayout(card), "5.1");
  EXPECT_FALSE(sim::RegistryKeyExists(sim::Hive::CurrentUser, gaming));
  EXPECT_EQ(Stored(card), 6u);
  EXPECT_EQ(ConfigurationWrites(card), 2);
  EXPECT_EQ(Posts(), 2);
  EXPECT_EQ(sim::CardSelections(card.index), 2);
}

struct WindowsChange {
  DWORD stored;
  const char* layout;  // the card's layout afterwards
};

TEST_F(LegacySyncTest, TheCardFollowsWhatWindowsStores) {
  const WindowsChange changes[] = {
      {4, "stereo"}, {0x140004, "stereo"}, {7, "7.1"}, {8, "7.1"}, {3, "quad"}, {1, "headphones"}, {6, "5.1"},
  };
  for (const WindowsChange& change : changes) {
    SCOPED_TRACE(change.stored);
    FreshMachine();
    const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
    sim::AddCardDevice([] {
      sim::CardDeviceSetup other;  // a device Windows knows nothing of: it is never located
      other.name = "Card-Out-Rear-2-99-990";
      return other;
    }());
    Start();
    const size_t mark = EffectMark();
    WindowsStores(card, change.stored);
    sim::Settle();
    EXPECT_EQ(CardLayout(card), change.layout);
    EXPECT_EQ(ConfigurationWrites(card), 0) << "a change from Windows is not written back";
    EXPECT_EQ(sim::CardSelections(1), 0);

    // Only the layout events are held back, and only around the selection.
    using machine::Effect;
    using machine::EffectKind;
    std::vector<Effect> expected;
    if (std::string(change.layout) != "5.1") {
      const Effect select = EffectsOf({EffectKind::Select}).back();
      expected = {Effect::Pause(0, machine::EventSource::Layout), select, Effect::Resume(0, machine::EventSource::Layout)};
      EXPECT_EQ(sim::CardSelections(card.index), 1);
    } else {
      EXPECT_EQ(sim::CardSelections(card.index), 0) << "a card already showing the layout is not touched";
    }
    EXPECT_EQ(EffectsOf({EffectKind::Pause, EffectKind::Resume, EffectKind::Select}, mark), expected);
  }
}

// A value the module already knows changes nothing, even where the card now differs from it: here
// the card moved to a layout with no DirectSound form, which writes nothing and so leaves the
// remembered configuration as it was.
TEST_F(LegacySyncTest, AValueTheModuleAlreadyKnowsLeavesTheCardAlone) {
  const LegacyCard card = AddSideLayoutCard();
  Start();

  WindowsStores(card, 3);
  sim::Settle();
  ASSERT_EQ(CardLayout(card), "quad");
  sim::CardSelectLayout(card.index, LAYOUT_5_1_SIDE);
  sim::Settle();
  ASSERT_EQ(Stored(card), 3u);
  WindowsStores(card, 3);  // the same value again: nothing to do
  sim::Settle();
  EXPECT_EQ(CardLayout(card), "5.1-side");
  EXPECT_EQ(sim::CardSelections(card.index), 1);

  WindowsStores(card, 4);  // a new one is followed
  sim::Settle();
  EXPECT_EQ(CardLayout(card), "stereo");
}

// The remembered configuration lives as long as the module: a new load starts without it, so a
// value the last load had read is followed again.
TEST_F(LegacySyncTest, ANewLoadForgetsTheRememberedConfiguration) {
  const LegacyCard card = AddSideLayoutCard();
  Start();
  WindowsStores(card, 4);
  sim::Settle();
  ASSERT_EQ(LastDsSpeakerConfig, 4);
  Stop();
  sim::host::Unload();
  EXPECT_EQ(LastDsSpeakerConfig, 0);

  sim::CardSelectLayout(card.index, LAYOUT_5_1_SIDE);  // while the module is away; nothing to write for it
  Start();
  WindowsStores(card, 4);
  sim::Settle();
  EXPECT_EQ(CardLayout(card), "stereo");
}

TEST_F(LegacySyncTest, AValueWithoutACardLayoutSelectsNothing) {
  for (DWORD stored : {0x2u, 0x5u, 0x9u, 0xAu, 0xFu, 0x140000u}) {
    SCOPED_TRACE(stored);
    FreshMachine();
    const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
    Start();
    WindowsStores(card, stored);
    sim::Settle();
    EXPECT_EQ(CardLayout(card), "5.1");
    EXPECT_EQ(sim::CardSelections(card.index), 0);
    EXPECT_EQ(LastDsSpeakerConfig, SpeakerDigit(stored));
  }
}

TEST_F(LegacySyncTest, AMissingValueReadsAsZeroAndIsNeverCreated) {
  const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
  Start();
  const std::string name = kSpeakerConfiguration;
  sim::RegistryDelete(sim::Hive::LocalMachine, card.ConfigurationKey(), &name);
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(LastDsSpeakerConfig, 0);
  EXPECT_EQ(CardLayout(card), "5.1");

  sim::CardSelectLayout(card.index, LAYOUT_QUAD);  // pushed, but there is no value to write
  sim::Settle();
  EXPECT_EQ(Stored(card), std::nullopt);
  EXPECT_EQ(ConfigurationWrites(card), 0);
}

// Two devices with different digits: the remembered configuration moves from one to the other, so
// both are looked at on every wake-up.
TEST_F(LegacySyncTest, EveryDeviceIsReadOnEveryWakeUp) {
  const LegacyCard front = AddCard(LAYOUT_5_1, 6u);
  const LegacyCard rear = AddCard(LAYOUT_QUAD, 3u);
  Start();
  EXPECT_EQ(LastDsSpeakerConfig, 3);
  WindowsStores(front, 4);
  sim::Settle();
  EXPECT_EQ(CardLayout(front), "stereo");
  EXPECT_EQ(CardLayout(rear), "quad");
  WindowsStores(rear, 6);
  sim::Settle();
  EXPECT_EQ(CardLayout(front), "stereo");
  EXPECT_EQ(CardLayout(rear), "5.1");
  EXPECT_EQ(sim::CardSelections(front.index), 1);
  EXPECT_EQ(sim::CardSelections(rear.index), 1);
}

struct PushCase {
  GUID layout;
  DWORD stored;
  std::optional<DWORD> written;  // none: nothing is written
  int last;                      // LastDsSpeakerConfig afterwards
};

TEST_F(LegacySyncTest, TheCardLayoutIsWrittenUnlessWindowsHasItsDigit) {
  const PushCase cases[] = {
      {LAYOUT_HEADPHONES, 6, 1u, 1},
      {LAYOUT_STEREO, 4, 0x140004u, 0x140004},  // a combined value never equals a digit
      {LAYOUT_STEREO, 6, 0x140004u, 0x140004},
      {LAYOUT_QUAD, 3, std::nullopt, 3},
      {LAYOUT_5_1, 6, std::nullopt, 6},
      {LAYOUT_5_1, 0x16, std::nullopt, 6},  // only the digit counts
      {LAYOUT_5_1, 0, 6u, 6},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(machine::LayoutWord(c.layout) + " over " + std::to_string(c.stored));
    FreshMachine();
    const LegacyCard card = AddCard(c.layout, c.stored);
    Start();
    EXPECT_EQ(ConfigurationWrites(card), c.written ? 1 : 0);
    EXPECT_EQ(Stored(card), c.written ? *c.written : c.stored);
    EXPECT_EQ(CardLayout(card), machine::LayoutWord(c.layout)) << "the watcher's wake-up must leave the card alone";
    EXPECT_EQ(LastDsSpeakerConfig, c.last);
  }
}

// The extended configuration goes with its speaker type, and Windows must find the type in place
// when the configuration changes.
TEST_F(LegacySyncTest, SpeakerTypeIsWrittenBeforeTheExtendedConfiguration) {
  for (const GUID& layout : {LAYOUT_7_1, LAYOUT_6_1}) {
    SCOPED_TRACE(machine::LayoutWord(layout));
    FreshMachine();
    const LegacyCard card = AddCard(layout, 6u);
    Start();
    EXPECT_EQ(Dword(card.TypeKey(), kSpeakerType), 13u);
    EXPECT_EQ(Stored(card), 8u);
    std::vector<std::string> written;
    for (const machine::Effect& write : EffectsOf({machine::EffectKind::ValueSet}))
      if (write.key.find("\\DirectSound\\") != std::string::npos) written.push_back(write.valueName);
    EXPECT_EQ(written, (std::vector<std::string>{kSpeakerType, kSpeakerConfiguration}));
  }
}

TEST_F(LegacySyncTest, WithoutTheExtendedTypeOnlyTheConfigurationIsWritten) {
  SetWindows(VER_PLATFORM_WIN32_NT, 5, 1, 1);  // XP before service pack 2
  const LegacyCard card = AddCard(LAYOUT_7_1, 6u);
  Start();
  EXPECT_EQ(Stored(card), 7u);
  EXPECT_EQ(TypeWrites(card), 0);
  EXPECT_EQ(Dword(card.TypeKey(), kSpeakerType), std::nullopt);
}

struct VersionCase {
  const char* name;
  DWORD platform, major, minor;
  GUID layout;
  std::optional<DWORD> pushed;  // what start-up writes over a stored 0; none: nothing
  const char* afterStereo;      // the card's layout once Windows stores 4
};

TEST_F(LegacySyncTest, SixAndSevenSpeakerLayoutsStayOnTheCardOnOlderWindows) {
  const VersionCase cases[] = {
      {"XP", 2, 5, 1, LAYOUT_7_1, 8u, "stereo"},
      {"2000, 7.1", 2, 5, 0, LAYOUT_7_1, std::nullopt, "7.1"},
      {"2000, 6.1", 2, 5, 0, LAYOUT_6_1, std::nullopt, "6.1"},
      {"2000, 5.1", 2, 5, 0, LAYOUT_5_1, 6u, "stereo"},
      {"NT 4, 7.1", 2, 4, 0, LAYOUT_7_1, std::nullopt, "7.1"},
      {"Me, 7.1", 1, 4, 90, LAYOUT_7_1, std::nullopt, "stereo"},
      {"Me, 5.1", 1, 4, 90, LAYOUT_5_1, 6u, "stereo"},
      {"98, 7.1", 1, 4, 10, LAYOUT_7_1, 7u, "7.1"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMachine();
    SetWindows(c.platform, c.major, c.minor, 3);
    const LegacyCard card = AddCard(c.layout, 0u);
    Start();
    EXPECT_EQ(ConfigurationWrites(card), c.pushed ? 1 : 0);
    EXPECT_EQ(Stored(card), c.pushed ? *c.pushed : 0u);
    WindowsStores(card, 4);
    sim::Settle();
    EXPECT_EQ(CardLayout(card), c.afterStereo);
  }
}

TEST_F(LegacySyncTest, AMissingKeyIsNeverCreated) {
  CardOptions options;
  options.configurationKey = false;
  const LegacyCard card = AddCard(options);
  Start();
  sim::CardSelectLayout(card.index, LAYOUT_QUAD);
  sim::Settle();
  EXPECT_FALSE(sim::RegistryKeyExists(sim::Hive::LocalMachine, card.ConfigurationKey()));
  EXPECT_EQ(Posts(), 0);
}

TEST_F(LegacySyncTest, ADeviceOutOfSyncIsNeitherPausedNorWrittenNorFollowed) {
  CardOptions off;
  off.stored = 0u;
  off.features = {{FEATURE_SYNC, 0, true}};
  const LegacyCard excluded = AddCard(off);
  const LegacyCard included = AddCard(LAYOUT_QUAD, 0u);
  Start();
  EXPECT_EQ(sim::CardPauses(excluded.index), 0);
  EXPECT_EQ(ConfigurationWrites(excluded), 0);
  EXPECT_EQ(Stored(included), 3u);

  WindowsStores(excluded, 4);
  sim::Settle();
  EXPECT_EQ(CardLayout(excluded), "5.1");
  EXPECT_EQ(sim::CardPauses(excluded.index), 0);
  EXPECT_EQ(sim::CardSelections(excluded.index), 0);
}

// A layout that has no DirectSound form writes nothing: neither what another device left in the
// remembered configuration nor a value never set. Windows' own value (3) differs from both.
TEST_F(LegacySyncTest, ALayoutWithoutADirectSoundFormWritesNothing) {
  const LegacyCard first = AddCard(LAYOUT_5_1, 0u);
  CardOptions options;
  options.layouts = {LAYOUT_STEREO, LAYOUT_5_1_SIDE, LAYOUT_QUAD_B};
  options.current = LAYOUT_5_1_SIDE;
  options.stored = 3u;
  const LegacyCard side = AddCard(options);
  Start();
  EXPECT_EQ(Stored(first), 6u);
  EXPECT_EQ(Stored(side), 3u);
  EXPECT_EQ(ConfigurationWrites(side), 0);
  EXPECT_EQ(LastDsSpeakerConfig, 6);

  sim::CardSelectLayout(side.index, LAYOUT_QUAD_B);
  sim::Settle();
  EXPECT_EQ(Stored(side), 3u);
  EXPECT_EQ(ConfigurationWrites(side), 0);
  EXPECT_EQ(sim::CardPausedCookies(side.index), 0);
}

// Only four devices have a DirectSound path; a fifth takes no part in the legacy path.
TEST_F(LegacySyncTest, AFifthDeviceTakesNoPart) {
  std::vector<LegacyCard> cards;
  for (int i = 0; i < 5; ++i) cards.push_back(AddCard(LAYOUT_QUAD, 0u));
  Start();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Stored(cards[i]), 3u) << "device " << i;
  EXPECT_EQ(Stored(cards[4]), 0u);
  EXPECT_EQ(sim::CardPauses(4), 0);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetFeatureEntry, sim::CardScope(4)), 0) << "a fifth device is not even asked";

  WindowsStores(cards[4], 4);
  sim::Settle();
  EXPECT_EQ(Posts(), 0) << "its key is not watched";
  WindowsStores(cards[3], 6);
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(CardLayout(cards[3]), "5.1");
  EXPECT_EQ(CardLayout(cards[4]), "quad");
}

// Neither legacy direction may leave a source paused when a resume fails once: the card's events
// would then stay away from the module for good.
TEST_F(LegacySyncTest, AResumeThatFailsOnceLeavesNothingPausedInEitherDirection) {
  for (const bool fromWindows : {false, true}) {
    SCOPED_TRACE(fromWindows ? "Windows to card" : "card to Windows");
    FreshMachine();
    const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
    Start();
    sim::InjectFailure(sim::Operation::ResumeEvents, sim::CallCount(sim::Operation::ResumeEvents, sim::CardScope(card.index)) + 1,
                       sim::CardScope(card.index));
    if (fromWindows) {
      WindowsStores(card, 4);
    } else {
      sim::CardSelectLayout(card.index, LAYOUT_STEREO);
    }
    sim::Settle();
    EXPECT_EQ(CardLayout(card), "stereo");
    EXPECT_EQ(sim::CardPausedCookies(card.index), 0);
  }
}
// Start-up writes every card layout into Windows before the watcher starts, so that write wakes
// nothing; the watcher is armed for the next change.
TEST_F(LegacySyncTest, StartUpWritesWindowsBeforeWatching) {
  const LegacyCard card = AddCard(LAYOUT_5_1, 4u);
  Start();
  EXPECT_EQ(ConfigurationWrites(card), 1);
  EXPECT_EQ(Stored(card), std::optional<DWORD>(6u));
  EXPECT_EQ(Posts(), 0);
  EXPECT_EQ(sim::RunningModuleThreads(), 1);
  WindowsStores(card, 3);
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(CardLayout(card), "quad");
}
}  // namespace
}  // namespace legacy_test
