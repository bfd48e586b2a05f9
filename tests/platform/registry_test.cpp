// The registry as the module meets it, through the Win32 calls alone: names without case, the size
// rules of a value query, the handle RegOpenKeyA gives for no subkey, keys created with their
// parents and deleted as leaves, and change notifications with their filters and scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "platform/win.h"
#include "tests/platform/registry_watch.h"
#include "tests/platform/test_machine.h"

namespace {

using tavrin::KernelHandle;
using tavrin::RegKey;

// The tests write, watch, query and delete keys below the tests' own key in HKEY_CURRENT_USER and
// compare the status codes and data that come back. Small helpers take paths relative to that key,
// and BuildTree lays out the tree that most notification tests watch. Such a test registers an
// event on an open key, makes a change and looks at the event: it waits up to kNotificationMs for
// a signal that must come, and checks without waiting for one that must not. The fixture makes the
// machine fresh before and after each test.
constexpr DWORD kCreatedNewKey = 1;      // REG_CREATED_NEW_KEY
constexpr DWORD kOpenedExistingKey = 2;  // REG_OPENED_EXISTING_KEY
// Where a case expects silence under this mask, the filter cannot be the cause, so the scope of
// the registration must be.
constexpr DWORD kAllFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                              REG_NOTIFY_CHANGE_SECURITY;
// A notification Windows delivers arrives within this; one that must not come is looked for at once.
constexpr DWORD kNotificationMs = 5000;

// Paths below the tests' own key.
std::string Path(const std::string& below) { return std::string(platform_test::kTestKey) + "\\" + below; }

// These paths are relative. Create, Open, Exists and the path form of SetDword put Path around
// them; a direct registry call must do so itself.
const std::string kWatched = "Watched";
const std::string kBelow = "Watched\\Below";
const std::string kDeeper = "Watched\\Below\\Deeper";
const std::string kLeaf = "Watched\\Leaf";

// Makes missing parents too, and opens the key if it is already there. A failure is recorded
// without ending the test. A caller that drops the result leaves the key in the registry but holds
// no handle to it.
RegKey Create(const std::string& below) {
  RegKey key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, Path(below).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS)
      << below;
  return key;
}

// For keys that must be there: a missing one counts as a test failure, unlike in Exists.
RegKey Open(const std::string& below) {
  RegKey key;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, Path(below).c_str(), key.put()), ERROR_SUCCESS) << below;
  return key;
}

// Any failure to open reads as absence and records nothing, so this can be asked about deleted
// keys.
bool Exists(const std::string& below) {
  RegKey key;
  return RegOpenKeyA(HKEY_CURRENT_USER, Path(below).c_str(), key.put()) == ERROR_SUCCESS;
}

// Hands back the status instead of checking it, so that tests can also expect a refusal, such as
// ERROR_KEY_DELETED on a deleted key's handle.
LSTATUS SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// Goes through Create, so a missing key is made along with its value. On a watched tree that would
// be a key creation as well as a value change.
void SetDword(const std::string& below, const char* name, DWORD value) {
  EXPECT_EQ(SetDword(Create(below).get(), name, value), ERROR_SUCCESS) << below << "\\" << name;
}

// Returns 0xFFFFFFFF when the query fails, so a stored value of 0xFFFFFFFF could not be told from
// a failure. The size passed in limits the read to four bytes; the value's type is not checked.
DWORD ReadDword(const std::string& below, const char* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  RegKey key = Open(below);
  if (RegQueryValueExA(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    return 0xFFFFFFFFu;
  return value;
}

// With the default of zero this only looks at the event. A successful wait does not clear it, as
// NewEvent makes manual-reset events.
bool Signalled(HANDLE event, DWORD milliseconds = 0) { return WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0; }

// Starts unsignalled and stays signalled once set, until ResetEvent is called.
KernelHandle NewEvent() { return KernelHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr)); }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { platform_test::FreshMachine(); }
  void TearDown() override {
    // The check comes before FreshMachine, so it sees the state the test itself ended with.
    EXPECT_EQ(platform_test::LeftBehind(), "");
    platform_test::FreshMachine();
  }

  // Watched with "Speaker Configuration" = 6, the subkeys Below\Deeper and Leaf, and a sibling.
  static void BuildTree() {
    // No separate Create is needed for Watched or Below, as SetDword makes the keys it writes to.
    SetDword(kWatched, "Speaker Configuration", 6);
    SetDword(kBelow, "Inner", 1);
    Create(kDeeper);
    Create(kLeaf);
    Create("Sibling");
  }
};

// ---- change notifications

using registry_test::NotifyCase;

TEST_F(Registry, NotificationFollowsFilterAndScope) {
  // Returns the change as a closure to be run later, once the watch is in place. It captures by
  // copy because the parameters are gone by then; name is copied only as a pointer, so pass a
  // string literal.
  const auto setValue = [](std::string below, const char* name, DWORD value) {
    return [=] { SetDword(below, name, value); };
  };
  // Stores the four bytes of the DWORD as REG_BINARY. With the value 6 the bytes equal those
  // BuildTree stored and only the type differs.
  const auto setBinary = [](std::string below, const char* name, DWORD value) {
    return [=] {
      EXPECT_EQ(RegSetValueExA(Create(below).get(), name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&value),
                               sizeof(value)),
                ERROR_SUCCESS);
    };
  };
  // Uses Open rather than Create, so a missing key shows up as a failure instead of being made on
  // the way.
  const auto deleteValue = [](std::string below, const char* name) {
    return [=] { EXPECT_EQ(RegDeleteValueA(Open(below).get(), name), ERROR_SUCCESS); };
  };
  const auto createKey = [](std::string below) { return [=] { Create(below); }; };
  const auto deleteKey = [](std::string below) {
    return [=] { EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, Path(below).c_str()), ERROR_SUCCESS) << below; };
  };
  // The watched key goes, its subkeys first (a key is deleted only as a leaf).
  const auto deleteWatched = [&] {
    // deleteKey only builds a closure; the second pair of parentheses runs it at once. Below can
    // go only after Deeper, and Watched only after Below and Leaf.
    for (const std::string& below : {kDeeper, kBelow, kLeaf, kWatched}) deleteKey(below)();
  };
  // Each row gives a label, whether the subtree is watched, the filter, the change and whether a
  // signal is expected. Scope counts from the watched key: with the subtree off, deleting Leaf
  // signals a name watcher because Leaf lies directly below, while deleting Deeper signals nothing
  // because its parent is Below.
  const NotifyCase cases[] = {
      {"value set to its bytes as another type", false, REG_NOTIFY_CHANGE_LAST_SET, setBinary(kWatched, "Speaker Configuration", 6),
       true},
      {"value changed", false, REG_NOTIFY_CHANGE_LAST_SET, setValue(kWatched, "Speaker Configuration", 4), true},
      {"new value", false, REG_NOTIFY_CHANGE_LAST_SET, setValue(kWatched, "Speaker Type", 13), true},
      {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET, deleteValue(kWatched, "speaker configuration"), true},
      {"value set, name filter only", false, REG_NOTIFY_CHANGE_NAME, setValue(kWatched, "Speaker Configuration", 4),
       false},
      {"value of a subkey, key only", false, kAllFilters, setValue(kBelow, "Inner", 2), false},
      {"value of a subkey, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, setValue(kDeeper, "Inner", 2), true},
      {"subkey created directly below", false, REG_NOTIFY_CHANGE_NAME, createKey("Watched\\New"), true},
      {"subkey created, last-set filter only", false, REG_NOTIFY_CHANGE_LAST_SET, createKey("Watched\\New"), false},
      {"subkey deleted directly below", false, REG_NOTIFY_CHANGE_NAME, deleteKey(kLeaf), true},
      {"subkey created further below, key only", false, kAllFilters, createKey("Watched\\Below\\New"), false},
      {"subkey deleted further below, key only", false, kAllFilters, deleteKey(kDeeper), false},
      {"subkey created further below, subtree", true, REG_NOTIFY_CHANGE_NAME, createKey("Watched\\Below\\New"), true},
      {"sibling key changed", true, kAllFilters, setValue("Sibling", "Speaker Configuration", 4), false},
      {"watched key deleted", false, REG_NOTIFY_CHANGE_LAST_SET, deleteWatched, false},
  };
  registry_test::ExpectWatches(
      cases,
      [] {
        // The reset comes before the tree is built, so nothing of an earlier change stays in it.
        // Watched\New appears in two rows and counts as a creation only while it is absent.
        platform_test::FreshMachine();
        BuildTree();
      },
      [] { return Open(kWatched); }, kNotificationMs);
}

// Every set of a value notifies its key's watchers, also when the data is what the value held: the
// machine's scenario format counts on it (a rewrite of the speaker configuration wakes the watcher
// once more). Wine skips such a rewrite; the real machine delivers that wake-up itself.
TEST_F(Registry, ARewriteOfTheDataHeldNotifies) {
  SKIP_ON_WINE("Wine notifies no watcher when a value is set to the data it holds");
  BuildTree();
  RegKey key = Open(kWatched);
  KernelHandle event = NewEvent();
  // FALSE limits the watch to the key itself, and the final TRUE makes the call return at once and
  // report through the event.
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  // BuildTree stored 6 already, so this write changes no data.
  SetDword(kWatched, "Speaker Configuration", 6);
  EXPECT_TRUE(Signalled(event.get(), kNotificationMs));
}

// The watcher arms its keys again after every wake-up: a registration fires once, and only a new
// one sees the next change.
TEST_F(Registry, RegistrationSignalsOnce) {
  BuildTree();
  RegKey key = Open(kWatched);
  KernelHandle event = NewEvent();
  // The changes write 7, 8 and 9 in turn. Each differs from the value held, so the test does not
  // depend on a rewrite of equal data being notified.
  DWORD configuration = 6;
  const auto change = [&configuration] { SetDword(kWatched, "Speaker Configuration", ++configuration); };

  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  change();
  EXPECT_TRUE(Signalled(event.get(), kNotificationMs));

  // The event would stay signalled from the first change, and the check below could not tell that
  // from a second signal.
  ResetEvent(event.get());
  change();
  EXPECT_FALSE(Signalled(event.get())) << "a consumed registration signals nothing";
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE), ERROR_SUCCESS);
  change();
  EXPECT_TRUE(Signalled(event.get(), kNotificationMs));
}

TEST_F(Registry, TwoRegistrationsOnOneHandleEachSignal) {
  BuildTree();
  RegKey key = Open(kWatched);
  KernelHandle first = NewEvent();
  KernelHandle second = NewEvent();
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, first.get(), TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, second.get(), TRUE), ERROR_SUCCESS);
  // One write has to serve both registrations; neither uses up the other's signal.
  SetDword(kWatched, "Speaker Configuration", 4);
  EXPECT_TRUE(Signalled(first.get(), kNotificationMs));
  EXPECT_TRUE(Signalled(second.get(), kNotificationMs));
}

// Closing the key signals its registration, so a waiter never takes the key for open after its
// wait; the registration is over, and a later change reaches the event no more. A deleted key's
// registration waits for that close too.
TEST_F(Registry, ClosingTheKeySignalsItsRegistration) {
  for (const bool deletedFirst : {false, true}) {
    SCOPED_TRACE(deletedFirst ? "key deleted, then closed" : "key closed");
    // Each pass needs its own start, since the previous one leaves a changed value behind.
    platform_test::FreshMachine();
    SetDword(kWatched, "Speaker Configuration", 6);
    RegKey key = Open(kWatched);
    KernelHandle event = NewEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, kAllFilters, event.get(), TRUE), ERROR_SUCCESS);
    if (deletedFirst) {
      // This works because Watched has no subkeys here: the test sets only its value and does not
      // call BuildTree. The open handle does not prevent the deletion.
      ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, Path(kWatched).c_str()), ERROR_SUCCESS);
      EXPECT_FALSE(Signalled(event.get())) << "the deletion itself";
    }
    // Closes the handle the registration was made on, which is what must set the event in both
    // passes.
    key.reset();
    EXPECT_TRUE(Signalled(event.get(), kNotificationMs));
    ResetEvent(event.get());
    // In the pass that deleted the key, this makes it anew before setting the value; neither step
    // may reach the old registration's event.
    SetDword(kWatched, "Speaker Configuration", 4);
    EXPECT_FALSE(Signalled(event.get()));
  }
}

// Writes through one handle reach the watchers of another, each by its filter: the legacy
// directions see each other's writes this way.
TEST_F(Registry, WritesNotifyOtherHandles) {
  BuildTree();
  RegKey forValues = Open(kWatched);
  RegKey forNames = Open(kWatched);
  // Another spelling opens the same key, so the writer shares only the key with the watchers, not
  // a handle.
  RegKey writer = Open("WATCHED");
  KernelHandle values = NewEvent();
  KernelHandle names = NewEvent();
  ASSERT_EQ(RegNotifyChangeKeyValue(forValues.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, values.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(forNames.get(), FALSE, REG_NOTIFY_CHANGE_NAME, names.get(), TRUE), ERROR_SUCCESS);

  ASSERT_EQ(SetDword(writer.get(), "Speaker Configuration", 4), ERROR_SUCCESS);
  EXPECT_TRUE(Signalled(values.get(), kNotificationMs));
  // Looked at after the value watcher's signal has arrived, when the write is known to have been
  // notified.
  EXPECT_FALSE(Signalled(names.get()));

  RegKey created;
  // The new key is named relative to the writer's handle, so Path is not used. It lies directly
  // below Watched, which is a name change for the second watcher.
  ASSERT_EQ(RegCreateKeyExA(writer.get(), "Gaming", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            created.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_TRUE(Signalled(names.get(), kNotificationMs));
}

TEST_F(Registry, NotificationNeedsAKeyAndAnEvent) {
  BuildTree();
  RegKey key = Open(kWatched);
  EXPECT_EQ(RegNotifyChangeKeyValue(nullptr, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_HANDLE);
  // Only some failure is asked for here, not a particular code.
  EXPECT_NE(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_SUCCESS)
      << "an asynchronous registration without an event";
}

// ---- values

TEST_F(Registry, QueryFollowsTheSizeRules) {
  const std::vector<BYTE> layout = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  RegKey key = Create("Memory");
  ASSERT_EQ(RegSetValueExA(key.get(), "Speaker Mode", 0, REG_BINARY, layout.data(), static_cast<DWORD>(layout.size())),
            ERROR_SUCCESS);
  constexpr BYTE kUntouched = 0xCC;
  const DWORD needed = static_cast<DWORD>(layout.size());

  // bufferSize is the size the query is told, and withData decides whether it gets a buffer or
  // null. sizeAfter is what the size variable must hold afterwards: 16, the value's full size,
  // even when 4 was offered, but the untouched 64 when the value is missing.
  struct Case {
    const char* what;
    const char* name;
    bool withData;
    DWORD bufferSize;
    LSTATUS result;
    DWORD sizeAfter;
  };
  // What a failed query leaves in the buffer is not said: only a query that succeeds is read.
  const Case cases[] = {
      {"size only", "Speaker Mode", false, 0, ERROR_SUCCESS, needed},
      {"buffer too small", "Speaker Mode", true, 4, ERROR_MORE_DATA, needed},
      {"empty buffer", "Speaker Mode", true, 0, ERROR_MORE_DATA, needed},
      {"exact buffer", "Speaker Mode", true, needed, ERROR_SUCCESS, needed},
      {"larger buffer", "speaker mode", true, 64, ERROR_SUCCESS, needed},
      {"missing value", "Speaker Type", true, 64, ERROR_FILE_NOT_FOUND, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The real buffer has 64 bytes in every case, whatever size the query is told. The fill 0xCC
    // does not occur in the layout's bytes 1 to 16, so a stray write of them shows.
    std::vector<BYTE> buffer(64, kUntouched);
    DWORD type = REG_NONE;
    DWORD size = c.bufferSize;
    EXPECT_EQ(RegQueryValueExA(key.get(), c.name, nullptr, &type, c.withData ? buffer.data() : nullptr, &size), c.result);
    EXPECT_EQ(size, c.sizeAfter);
    // The type is reported even when the data does not fit; only the missing value leaves it at
    // REG_NONE.
    EXPECT_EQ(type, c.result == ERROR_FILE_NOT_FOUND ? REG_NONE : REG_BINARY);
    if (c.result == ERROR_SUCCESS && c.withData) {
      EXPECT_TRUE(std::equal(layout.begin(), layout.end(), buffer.begin()));
      // Checks bytes 16 to 63, in the exact case as well as the larger one.
      EXPECT_TRUE(std::all_of(buffer.begin() + needed, buffer.end(), [](BYTE b) { return b == kUntouched; }))
          << "nothing is written past the value";
    }
  }
  DWORD size = 0;
  BYTE one = 0;
  // A buffer without a size is refused, while a size without a buffer, on the next line, is the
  // plain size query.
  EXPECT_EQ(RegQueryValueExA(key.get(), "Speaker Mode", nullptr, nullptr, &one, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(key.get(), "Speaker Mode", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, needed);
}

TEST_F(Registry, NamesIgnoreCase) {
  const std::string device = "System\\Enum\\PCI\\VEN_7A31&DEV_0005\\DirectSound";
  SetDword(device, "Speaker Configuration", 6);
  // Every part of the path is spelled otherwise than when it was created.
  RegKey key = Open("system\\ENUM\\pci\\ven_7a31&dev_0005\\directsound");
  DWORD value = 0;
  DWORD size = sizeof(value);
  EXPECT_EQ(RegQueryValueExA(key.get(), "SPEAKER CONFIGURATION", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 6u);

  // A write under another spelling replaces the value.
  ASSERT_EQ(SetDword(key.get(), "speaker configuration", 4), ERROR_SUCCESS);
  // Reads through a third spelling of the path and the first spelling of the value, so a second
  // value beside the old one would show up as 6.
  EXPECT_EQ(ReadDword("SYSTEM\\enum\\PCI\\VEN_7A31&DEV_0005\\DIRECTSOUND", "Speaker Configuration"), 4u);
  RegKey created;
  DWORD disposition = 0;
  // This key was never created by name: it came into being as the parent of DirectSound, and still
  // counts as existing.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, Path("SYSTEM\\ENUM\\PCI\\ven_7a31&dev_0005").c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, created.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, kOpenedExistingKey) << "the key exists under any spelling";
}

// ---- keys

TEST_F(Registry, KeysAreCreatedWithParentsAndDeletedOnlyAsLeaves) {
  const std::string mode = "Maker\\Device\\Gaming";
  RegKey created;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, Path(mode).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, created.put(), &disposition),
            ERROR_SUCCESS);
  // The disposition speaks for the last key of the path, whose parents were missing as well.
  EXPECT_EQ(disposition, kCreatedNewKey);
  EXPECT_TRUE(Exists(mode));
  // A second handle to the same key; both stay open across the deletion below.
  RegKey again;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, Path(mode).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, again.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, kOpenedExistingKey);

  // Refused because Gaming still lies below it, and the refusal must leave Gaming in place.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, Path("Maker\\Device").c_str()), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(mode));
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, Path("Maker\\Device\\Entertainment").c_str()), ERROR_FILE_NOT_FOUND);
  // Succeeds under another spelling and with two handles open. The parent stays although it is now
  // empty.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, Path("maker\\device\\GAMING").c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(mode));
  EXPECT_TRUE(Exists("Maker\\Device"));

  // Handles to the deleted key refuse work but still close.
  EXPECT_EQ(SetDword(created.get(), "Speaker Mode", 1), ERROR_KEY_DELETED);
  // detach gives up ownership, so the result of the close can be checked and the owner does not
  // close the handle again.
  EXPECT_EQ(RegCloseKey(created.detach()), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(again.detach()), ERROR_SUCCESS);
  // A predefined key accepts a close too, although nobody opened it.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

// RegOpenKeyA with no subkey hands back the handle it was given; RegOpenKeyExA opens a second one,
// which lives on after the first is closed.
TEST_F(Registry, OpeningNoSubkey) {
  SetDword(kWatched, "Speaker Configuration", 6);
  RegKey key = Open(kWatched);
  // The cast gives both list elements the same type, without which the loop's list type could not
  // be deduced.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    // A plain HKEY and not a RegKey: the call returns key's own handle, and a second owner would
    // close it twice.
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyA(key.get(), none, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, key.get()) << (none ? "empty" : "null") << " subkey";
  }
  RegKey second;
  ASSERT_EQ(RegOpenKeyExA(key.get(), nullptr, 0, KEY_READ, second.put()), ERROR_SUCCESS);
  EXPECT_NE(second.get(), key.get());
  // Closes the first handle, so the query below can succeed only if second is a handle in its own
  // right.
  key.reset();
  DWORD value = 0;
  DWORD size = sizeof(value);
  EXPECT_EQ(RegQueryValueExA(second.get(), "Speaker Configuration", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 6u);
  HKEY root = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "", &root), ERROR_SUCCESS);
  EXPECT_EQ(root, HKEY_CURRENT_USER);
}

TEST_F(Registry, NullKeysAreRefused) {
  HKEY opened = nullptr;
  DWORD size = 0;
  EXPECT_EQ(RegOpenKeyA(nullptr, "Software", &opened), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(nullptr, "Speaker Configuration", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // The cast selects the SetDword that takes a handle and returns a status; the one that takes a
  // path returns nothing to compare.
  EXPECT_EQ(SetDword(static_cast<HKEY>(nullptr), "Speaker Configuration", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

}  // namespace
