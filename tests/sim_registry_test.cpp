// What only the simulated registry has: the machine's own changes (a scenario's, Windows'), which
// notify as the module's writes do; the record of the module's writes and effects; a failed query
// that leaves the buffer alone; failure injection; and the audit of keys left open and misused.
// How the registry behaves to the module's calls is tested on both machines (tests/platform/).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "platform/sim/machine.h"
#include "tests/effect_printer.h"
#include "tests/platform/registry_watch.h"
#include "tests/joined.h"

namespace {

using sim::Hive;
using tavrin::KernelHandle;
using tavrin::RegKey;

constexpr char kWatched[] = "Watched";
constexpr char kBelow[] = "Watched\\Below";
constexpr char kDeeper[] = "Watched\\Below\\Deeper";

using test_text::Joined;

sim::RegData Dword(DWORD value) {
  sim::RegData v{REG_DWORD, std::vector<BYTE>(sizeof(DWORD))};
  std::memcpy(v.bytes.data(), &value, sizeof(DWORD));
  return v;
}

DWORD ReadDword(Hive root, const std::string& path, const std::string& name) {
  sim::RegData v{};
  if (!sim::RegistryGetValue(root, path, name, &v) || v.bytes.size() != sizeof(DWORD)) return 0xFFFFFFFFu;
  DWORD value = 0;
  std::memcpy(&value, v.bytes.data(), sizeof(DWORD));
  return value;
}

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

class SimRegistry : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults()); }

  // HKLM\Watched with value "Speaker Configuration" = 6 and the subkeys Below\Deeper.
  static void BuildTree() {
    sim::RegistrySetValue(Hive::LocalMachine, kWatched, "Speaker Configuration", Dword(6));
    sim::RegistrySetValue(Hive::LocalMachine, kBelow, "Inner", Dword(1));
    sim::RegistryCreateKey(Hive::LocalMachine, kDeeper);
  }
  static RegKey Open(const char* path, HKEY root = HKEY_LOCAL_MACHINE) {
    RegKey key;
    EXPECT_EQ(RegOpenKeyA(root, path, key.put()), ERROR_SUCCESS) << path;
    return key;
  }
  static KernelHandle NewEvent() { return KernelHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr)); }
};

// ---- the machine's changes

using registry_test::NotifyCase;

// A scenario changes the registry through the machine, not through the module's calls; its
// watchers must see those changes as they see the module's.
TEST_F(SimRegistry, MachineChangesNotifyAsTheModulesWritesDo) {
  constexpr DWORD kAll = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                         REG_NOTIFY_CHANGE_SECURITY;
  const auto setValue = [](const char* path, const char* name, DWORD value) {
    return [=] { sim::RegistrySetValue(Hive::LocalMachine, path, name, Dword(value)); };
  };
  const auto deleteValue = [](const char* path, std::string name) {
    return [=] { sim::RegistryDelete(Hive::LocalMachine, path, &name); };
  };
  const auto createKey = [](const char* path) { return [=] { sim::RegistryCreateKey(Hive::LocalMachine, path); }; };
  const auto deleteKey = [](const char* path) { return [=] { sim::RegistryDelete(Hive::LocalMachine, path, nullptr); }; };
  const NotifyCase cases[] = {
      {"value set to the data it holds", false, kAll, setValue(kWatched, "Speaker Configuration", 6), true},
      {"value changed", false, REG_NOTIFY_CHANGE_LAST_SET, setValue(kWatched, "Speaker Configuration", 4), true},
      {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET, deleteValue(kWatched, "speaker configuration"), true},
      {"value of a subkey, key only", false, kAll, setValue(kBelow, "Inner", 2), false},
      {"value of a subkey, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, setValue(kDeeper, "Inner", 2), true},
      {"subkey created directly below", false, REG_NOTIFY_CHANGE_NAME, createKey("Watched\\New"), true},
      {"subkey tree deleted directly below", false, REG_NOTIFY_CHANGE_NAME, deleteKey(kBelow), true},
      {"subkey created further below, key only", false, kAll, createKey("Watched\\Below\\New"), false},
      {"watched key tree deleted", false, kAll, deleteKey(kWatched), false},
  };
  // The machine signals a watch within the change itself: nothing is waited for.
  registry_test::ExpectWatches(
      cases,
      [] {
        sim::Reset();
        BuildTree();
      },
      [] { return Open(kWatched); }, 0);
}

// A deleted key's registrations, those of keys below it included, are signalled by the close of
// their handles, not by the deletion.
TEST_F(SimRegistry, DeletedTreeRegistrationsWaitForTheirClose) {
  BuildTree();
  RegKey watched = Open(kWatched);
  RegKey deeper = Open(kDeeper);
  KernelHandle watchedEvent = NewEvent();
  KernelHandle deeperEvent = NewEvent();
  ASSERT_EQ(RegNotifyChangeKeyValue(watched.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, watchedEvent.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(deeper.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, deeperEvent.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_TRUE(sim::RegistryDelete(Hive::LocalMachine, kWatched, nullptr));
  EXPECT_FALSE(Signalled(watchedEvent.get()));
  EXPECT_FALSE(Signalled(deeperEvent.get()));
  deeper.reset();
  EXPECT_TRUE(Signalled(deeperEvent.get()));
  EXPECT_FALSE(Signalled(watchedEvent.get()));
  watched.reset();
  EXPECT_TRUE(Signalled(watchedEvent.get()));
}

// ---- the record of the module's writes

TEST_F(SimRegistry, WritesAreRecordedUnderTheNamesFirstWritten) {
  sim::RegistrySetValue(Hive::LocalMachine, "System\\Enum\\PCI\\VEN_7A31&DEV_0005\\DirectSound", "Speaker Configuration",
                        Dword(6));
  RegKey key = Open("system\\ENUM\\pci\\ven_7a31&dev_0005\\directsound");
  const DWORD config = 4;
  ASSERT_EQ(RegSetValueExA(key.get(), "speaker configuration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&config),
                           sizeof(config)),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadDword(Hive::LocalMachine, "SYSTEM\\enum\\PCI\\VEN_7A31&DEV_0005\\DIRECTSOUND", "Speaker Configuration"), 4u);
  EXPECT_EQ(sim::RegistrySubkeys(Hive::LocalMachine, "SYSTEM\\ENUM\\PCI"), std::vector<std::string>{"VEN_7A31&DEV_0005"});
  EXPECT_EQ(sim::RegistryModuleWrites(Hive::LocalMachine, "System\\Enum\\PCI\\ven_7a31&dev_0005\\DirectSound",
                                      "SPEAKER Configuration"),
            1);
  ASSERT_FALSE(sim::Effects().empty());
  EXPECT_EQ(sim::Effects().back(), sim::Effect::ValueSet(sim::Hive::LocalMachine,
                                                         "System\\Enum\\PCI\\VEN_7A31&DEV_0005\\DirectSound",
                                                         "Speaker Configuration", Dword(4)));

  // A write of the data the value holds changes nothing, but it is still a write the module made.
  ASSERT_EQ(RegSetValueExA(key.get(), "Speaker Configuration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&config),
                           sizeof(config)),
            ERROR_SUCCESS);
  EXPECT_EQ(sim::RegistryModuleWrites(Hive::LocalMachine, "System\\Enum\\PCI\\VEN_7A31&DEV_0005\\DirectSound",
                                      "Speaker Configuration"),
            2);
}

TEST_F(SimRegistry, KeyDeletionIsAnEffect) {
  RegKey created;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Maker\\Device\\Gaming", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, created.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sim::Effects().back(), sim::Effect::KeyCreated(sim::Hive::CurrentUser, "Software\\Maker\\Device\\Gaming"));
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "software\\maker\\device\\GAMING"), ERROR_SUCCESS);
  EXPECT_EQ(sim::Effects().back(), sim::Effect::KeyDeleted(sim::Hive::CurrentUser, "Software\\Maker\\Device\\Gaming"));
  EXPECT_TRUE(sim::RegistryKeyExists(Hive::CurrentUser, "Software\\Maker\\Device"));
}

// What a failed query leaves in the buffer is not said; this registry leaves it as it was, so a
// reader of it that assumes otherwise shows up here rather than on Windows.
TEST_F(SimRegistry, FailedQueryLeavesTheBufferAlone) {
  const std::vector<BYTE> layout = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sim::RegistrySetValue(Hive::CurrentUser, "Memory", "Speaker Mode", {REG_BINARY, layout});
  RegKey key = Open("Memory", HKEY_CURRENT_USER);
  constexpr BYTE kUntouched = 0xCC;
  for (const char* name : {"Speaker Mode", "Speaker Type"}) {  // too long for the buffer; missing
    SCOPED_TRACE(name);
    std::vector<BYTE> buffer(64, kUntouched);
    DWORD size = 4;
    EXPECT_NE(RegQueryValueExA(key.get(), name, nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == kUntouched; }));
  }
}

// ---- the audit and failure injection

TEST_F(SimRegistry, OpenKeysAreAuditedAndMisuseIsReported) {
  BuildTree();
  RegKey second;
  {
    RegKey key = Open(kWatched);
    ASSERT_EQ(RegOpenKeyExA(key.get(), nullptr, 0, KEY_READ, second.put()), ERROR_SUCCESS);
    HKEY same = nullptr;
    ASSERT_EQ(RegOpenKeyA(key.get(), nullptr, &same), ERROR_SUCCESS);
    EXPECT_EQ(sim::OpenResources("key"), (std::vector<std::string>{"key HKLM\\Watched", "key HKLM\\Watched"}))
        << "RegOpenKeyA of no subkey opens nothing";
  }
  EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{"key HKLM\\Watched"});
  HKEY raw = second.detach();
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_TRUE(sim::OpenResources().empty());

  // A second close, or any use, of a closed handle is refused and reported; a NULL key is only refused.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(raw, "Speaker Configuration", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegNotifyChangeKeyValue(nullptr, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_HANDLE);
  EXPECT_EQ(sim::Faults(), (std::vector<std::string>{"RegQueryValueExA with closed key HKLM\\Watched",
                                                      "RegCloseKey of closed key HKLM\\Watched"}));
  sim::Reset();  // the faults were expected
}

TEST_F(SimRegistry, InjectedFailuresChangeNothing) {
  BuildTree();
  sim::InjectFailure(sim::Operation::RegOpenKeyA, 2);
  sim::InjectFailure(sim::Operation::RegSetValueExA, 0);
  HKEY results[3] = {};
  const LSTATUS expected[3] = {ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kWatched, &results[i]), expected[i]) << i;
  EXPECT_EQ(results[1], nullptr);
  EXPECT_EQ(sim::OpenResources("key").size(), 2u);

  const DWORD config = 4;
  EXPECT_EQ(RegSetValueExA(results[0], "Speaker Configuration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&config),
                           sizeof(config)),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadDword(Hive::LocalMachine, kWatched, "Speaker Configuration"), 6u);
  EXPECT_EQ(sim::RegistryModuleWrites(Hive::LocalMachine, kWatched, "Speaker Configuration"), 1);  // counted anyway
  EXPECT_TRUE(sim::Effects().empty());
  EXPECT_EQ(sim::CallCount(sim::Operation::RegOpenKeyA), 3);
  RegCloseKey(results[0]);
  RegCloseKey(results[2]);

  sim::ResetCounters();
  EXPECT_EQ(sim::RegistryModuleWrites(Hive::LocalMachine, kWatched, "Speaker Configuration"), 0);
}

}  // namespace
