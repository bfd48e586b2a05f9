// The registry watcher: one post per change of a watched "Speaker Configuration" key, nothing for
// changes it must not see, and a stop that ends it in every state.
#include <gtest/gtest.h>

#include "legacy/watcher.h"
#include "platform/sim/card.h"
#include "tests/legacy_fixture.h"

namespace legacy_test {
namespace {

class LegacyWatcherTest : public LegacyMachine {};

TEST_F(LegacyWatcherTest, EveryChangeOfAWatchedKeyIsOnePost) {
  const LegacyCard front = AddCard(LAYOUT_5_1, 6u);
  const LegacyCard rear = AddCard(LAYOUT_5_1, 6u);
  Start();
  ASSERT_EQ(sim::RunningModuleThreads(), 1);
  EXPECT_EQ(Posts(), 0);

  WindowsStores(rear, 6);  // unchanged, but rewritten: Windows notifies it all the same
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  // The event was reset and the key registered again: the next change is one more post.
  WindowsStores(rear, 3);
  sim::Settle();
  EXPECT_EQ(Posts(), 2);
  WindowsStores(front, 4);
  sim::Settle();
  EXPECT_EQ(Posts(), 3);
  EXPECT_EQ(CardLayout(front), "stereo");
  EXPECT_EQ(CardLayout(rear), "quad");
}

TEST_F(LegacyWatcherTest, OnlyTheKeyItselfIsWatched) {
  const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
  Start();
  const std::string below = card.ConfigurationKey() + "\\Below";

  sim::RegistryCreateKey(sim::Hive::LocalMachine, below);  // a new subkey is a change of the key
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  sim::RegistrySetValue(sim::Hive::LocalMachine, below, kSpeakerConfiguration,
                        sim::RegData{REG_DWORD, DwordBytes(4)});  // further below: not seen
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  sim::RegistrySetValue(sim::Hive::LocalMachine, card.TypeKey(), kSpeakerType,
                        sim::RegData{REG_DWORD, DwordBytes(13)});  // the speaker type is not watched
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  sim::RegistryDelete(sim::Hive::LocalMachine, below, nullptr);  // a subkey removed is a change too
  sim::Settle();
  EXPECT_EQ(Posts(), 2);
  EXPECT_EQ(CardLayout(card), "5.1");
}

// A device that was not located has no key to watch; in particular not the key of that name
// straight below HKEY_LOCAL_MACHINE.
TEST_F(LegacyWatcherTest, ADeviceWithoutAPathIsNotWatched) {
  CardOptions unlocated;
  unlocated.captureInterface = false;
  unlocated.stored = 6u;
  const LegacyCard lost = AddCard(unlocated);
  const LegacyCard found = AddCard(LAYOUT_5_1, 6u);
  sim::RegistrySetValue(sim::Hive::LocalMachine, kSpeakerConfiguration, kSpeakerConfiguration,
                        sim::RegData{REG_DWORD, DwordBytes(6)});
  Start();
  EXPECT_EQ(sim::RegistryModuleWrites(sim::Hive::LocalMachine, kSpeakerConfiguration, kSpeakerConfiguration), 0);

  WindowsStores(lost, 4);
  sim::RegistrySetValue(sim::Hive::LocalMachine, kSpeakerConfiguration, kSpeakerConfiguration,
                        sim::RegData{REG_DWORD, DwordBytes(4)});
  sim::Settle();
  EXPECT_EQ(Posts(), 0);
  EXPECT_EQ(CardLayout(lost), "5.1");

  WindowsStores(found, 4);
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(CardLayout(found), "stereo");
  EXPECT_EQ(CardLayout(lost), "5.1") << "a device without a path is not read";
}

TEST_F(LegacyWatcherTest, AStopEndsTheThreadWithoutAPost) {
  AddCard(LAYOUT_5_1, 6u);
  Start();
  Module().StopWatcher();
  EXPECT_FALSE(Module().WatcherThread);
  EXPECT_EQ(Posts(), 0);
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  for (int i = 0; i < kWatchSlots; ++i) {
    EXPECT_EQ(WatchEvents[i].load(), nullptr) << i;
    EXPECT_EQ(WatchKeys[i].load(), nullptr) << i;
  }
}

// The stop request is seen before anything else a wake-up brings: a key that changes at the same
// moment is not posted.
TEST_F(LegacyWatcherTest, AStopWinsOverAChangeAtTheSameMoment) {
  AddCard(LAYOUT_5_1, 6u);
  const LegacyCard rear = AddCard(LAYOUT_5_1, 6u);
  Start();
  StopWatching.store(1);  // as the stop does first, before it signals anything
  WindowsStores(rear, 4);
  sim::Settle();
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  EXPECT_EQ(Posts(), 0);
  EXPECT_EQ(CardLayout(rear), "5.1");
}

// A watcher that is not seen to end in time may still be waiting on its keys and events: the stop
// leaves them open rather than close them under it, and lets go of the thread handle only.
TEST_F(LegacyWatcherTest, AWatcherNotSeenToEndKeepsWhatItWaitsOn) {
  AddCard(LAYOUT_5_1, 6u);
  Start();
  const HANDLE event = WatchEvents[0].load();
  const HKEY key = WatchKeys[0].load();
  const HANDLE stopEvent = WatcherStopEvent.load();
  ASSERT_NE(event, nullptr);
  ASSERT_NE(key, nullptr);
  sim::InjectFailure(sim::Operation::WaitForSingleObject, sim::CallCount(sim::Operation::WaitForSingleObject) + 1);  // the wait gives up
  Module().StopWatcher();
  EXPECT_FALSE(Module().WatcherThread);
  EXPECT_EQ(WatchEvents[0].load(), event);
  EXPECT_EQ(WatchKeys[0].load(), key);
  EXPECT_EQ(WatcherStopEvent.load(), stopEvent);

  sim::Settle();  // asked to stop, the thread ends on its own
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  EXPECT_EQ(Posts(), 0);
  // Everything it waited on was still open.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(stopEvent));
  WatchEvents[0].store(nullptr);
  WatchKeys[0].store(nullptr);
  WatcherStopEvent.store(nullptr);
}

// With no card device there is nothing to watch, and the thread still waits for the stop alone.
TEST_F(LegacyWatcherTest, WithoutDevicesTheThreadStillStops) {
  sim::SetDeviceServiceAbsent();
  Start();
  EXPECT_EQ(sim::RunningModuleThreads(), 1);
  Stop();
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  EXPECT_EQ(Posts(), 0);
}

// A stop asked for before the thread has run (so before WatchEvents[0] exists) still ends it: the
// thread keeps the request it finds and wakes on the stop event.
TEST_F(LegacyWatcherTest, AStopBeforeTheThreadHasRunStillEndsIt) {
  AddCard(LAYOUT_5_1, 6u);
  Start();
  Module().StopWatcher();
  ASSERT_EQ(sim::RunningModuleThreads(), 0);

  // As a start does, up to the thread; then the stop; then the thread runs for the first time.
  StopWatching.store(0);
  WatcherStopEvent.store(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  StopWatching.store(1);
  ASSERT_EQ(WatchEvents[0].load(), nullptr);
  SetEvent(WatcherStopEvent.load());
  Module().WatcherThread.attach(CreateThread(nullptr, 0, WatcherThreadProc, nullptr, 0, nullptr));
  sim::Settle();
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  EXPECT_EQ(Posts(), 0);
  Module().StopWatcher();  // closes what the late thread made
  EXPECT_EQ(sim::OpenResources("handle"), std::vector<std::string>{}) << Joined(sim::OpenResources("handle"));
  EXPECT_EQ(sim::OpenResources("key"), std::vector<std::string>{}) << Joined(sim::OpenResources("key"));
}

// Input in the thread's own queue is no change of a key: it is passed on once and ends the thread,
// and the stop later closes what it left.
TEST_F(LegacyWatcherTest, InputForTheThreadEndsItAfterOnePost) {
  const LegacyCard card = AddCard(LAYOUT_5_1, 6u);
  Start();
  ASSERT_TRUE(PostThreadMessageA(GetThreadId(Module().WatcherThread.get()), WM_NULL, 0, 0));
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(sim::RunningModuleThreads(), 0);
  WindowsStores(card, 4);
  sim::Settle();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(CardLayout(card), "5.1");
}

}  // namespace
}  // namespace legacy_test
