// The simulated registry as the module meets it: names without case, the size rules of a value
// query, change notifications with their filters and scope, failure injection, and the audit of
// keys left open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "platform/sim/machine.h"
#include "tests/effect_printer.h"

namespace {

using sim::Hive;
using tavrin::KernelHandle;
using tavrin::RegKey;

constexpr char kWatched[] = "Watched";
constexpr char kBelow[] = "Watched\\Below";
constexpr char kDeeper[] = "Watched\\Below\\Deeper";

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

sim::RegData Dword(DWORD value) {
  sim::RegData v{REG_DWORD, std::vector<BYTE>(sizeof(DWORD))};
  std::memcpy(v.bytes.data(), &value, sizeof(DWORD));
  return v;
}

DWORD ReadDword(sim::Hive root, const std::string& path, const std::string& name) {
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

// ---- change notifications

struct NotifyCase {
  const char* what;
  bool subtree;
  DWORD filter;
  std::function<void()> change;
  bool signalled;
};

TEST_F(SimRegistry, NotificationFollowsFilterAndScope) {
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
      {"value set to the same data", false, kAll, setValue(kWatched, "Speaker Configuration", 6), true},
      {"value changed", false, REG_NOTIFY_CHANGE_LAST_SET, setValue(kWatched, "Speaker Configuration", 4), true},
      {"new value", false, REG_NOTIFY_CHANGE_LAST_SET, setValue(kWatched, "Speaker Type", 13), true},
      {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET, deleteValue(kWatched, "speaker configuration"), true},
      {"value set, name filter only", false, REG_NOTIFY_CHANGE_NAME, setValue(kWatched, "Speaker Configuration", 4),
       false},
      {"value of a subkey, key only", false, kAll, setValue(kBelow, "Inner", 2), false},
      {"value of a subkey, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, setValue(kDeeper, "Inner", 2), true},
      {"subkey created directly below", false, REG_NOTIFY_CHANGE_NAME, createKey("Watched\\New"), true},
      {"subkey created, last-set filter only", false, REG_NOTIFY_CHANGE_LAST_SET, createKey("Watched\\New"), false},
      {"subkey deleted directly below", false, REG_NOTIFY_CHANGE_NAME, deleteKey(kBelow), true},
      {"subkey created further below, key only", false, kAll, createKey("Watched\\Below\\New"), false},
      {"subkey deleted further below, key only", false, kAll, deleteKey(kDeeper), false},
      {"subkey created further below, subtree", true, REG_NOTIFY_CHANGE_NAME, createKey("Watched\\Below\\New"), true},
      {"sibling key changed", true, kAll, setValue("Sibling", "Speaker Configuration", 4), false},
      {"watched key deleted", false, REG_NOTIFY_CHANGE_LAST_SET, deleteKey(kWatched), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Reset();
    BuildTree();
    RegKey key = Open(kWatched);
    KernelHandle event = NewEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), c.subtree, c.filter, event.get(), TRUE), ERROR_SUCCESS);
    c.change();
    EXPECT_EQ(Signalled(event.get()), c.signalled);
  }
}

TEST_F(SimRegistry, RegistrationSignalsOnceAndDiesWithItsHandle) {
  BuildTree();
  RegKey key = Open(kWatched);
  KernelHandle first = NewEvent();
  KernelHandle second = NewEvent();
  const auto change = [] { sim::RegistrySetValue(Hive::LocalMachine, kWatched, "Speaker Configuration", Dword(6)); };

  // Two registrations on one handle each fire once.
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, first.get(), TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, second.get(), TRUE), ERROR_SUCCESS);
  change();
  EXPECT_TRUE(Signalled(first.get()));
  EXPECT_TRUE(Signalled(second.get()));

  // Consumed: a second change signals nothing until registered again.
  ResetEvent(first.get());
  ResetEvent(second.get());
  change();
  EXPECT_FALSE(Signalled(first.get()));
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, first.get(), TRUE), ERROR_SUCCESS);
  change();
  EXPECT_TRUE(Signalled(first.get()));

  // Closing the handle ends its registration without a signal.
  ResetEvent(first.get());
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, first.get(), TRUE), ERROR_SUCCESS);
  key.reset();
  EXPECT_FALSE(Signalled(first.get()));
  change();
  EXPECT_FALSE(Signalled(first.get()));
  EXPECT_FALSE(Signalled(second.get()));
}

// The module's own writes reach watchers exactly as Windows' do: the legacy directions rely on
// seeing each other's writes.
TEST_F(SimRegistry, ModuleWritesNotifyOtherHandles) {
  BuildTree();
  RegKey watched = Open(kWatched);
  RegKey writer = Open("WATCHED");
  KernelHandle values = NewEvent();
  KernelHandle names = NewEvent();
  ASSERT_EQ(RegNotifyChangeKeyValue(watched.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, values.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched.get(), FALSE, REG_NOTIFY_CHANGE_NAME, names.get(), TRUE), ERROR_SUCCESS);

  const DWORD config = 4;
  ASSERT_EQ(RegSetValueExA(writer.get(), "Speaker Configuration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&config),
                           sizeof(config)),
            ERROR_SUCCESS);
  EXPECT_TRUE(Signalled(values.get()));
  EXPECT_FALSE(Signalled(names.get()));

  RegKey created;
  ASSERT_EQ(RegCreateKeyExA(writer.get(), "Gaming", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            created.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_TRUE(Signalled(names.get()));
}

// ---- values

TEST_F(SimRegistry, QueryFollowsTheSizeRules) {
  const std::vector<BYTE> layout = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sim::RegistrySetValue(Hive::CurrentUser, "Memory", "Speaker Mode", {REG_BINARY, layout});
  RegKey key = Open("Memory", HKEY_CURRENT_USER);
  constexpr BYTE kUntouched = 0xCC;
  const DWORD needed = static_cast<DWORD>(layout.size());

  struct Case {
    const char* what;
    const char* name;
    bool withData;
    DWORD bufferSize;
    LSTATUS result;
    DWORD sizeAfter;
    bool copied;
  };
  const Case cases[] = {
      {"size only", "Speaker Mode", false, 0, ERROR_SUCCESS, needed, false},
      {"buffer too small", "Speaker Mode", true, 4, ERROR_MORE_DATA, needed, false},
      {"empty buffer", "Speaker Mode", true, 0, ERROR_MORE_DATA, needed, false},
      {"exact buffer", "Speaker Mode", true, needed, ERROR_SUCCESS, needed, true},
      {"larger buffer", "speaker mode", true, 64, ERROR_SUCCESS, needed, true},
      {"missing value", "Speaker Type", true, 64, ERROR_FILE_NOT_FOUND, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> buffer(64, kUntouched);
    DWORD type = REG_NONE;
    DWORD size = c.bufferSize;
    EXPECT_EQ(RegQueryValueExA(key.get(), c.name, nullptr, &type, c.withData ? buffer.data() : nullptr, &size), c.result);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(type, c.result == ERROR_FILE_NOT_FOUND ? REG_NONE : REG_BINARY);
    const bool copied = std::equal(layout.begin(), layout.end(), buffer.begin());
    const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == kUntouched; });
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(untouched, !c.copied);
  }
  DWORD size = 0;
  BYTE one = 0;
  EXPECT_EQ(RegQueryValueExA(key.get(), "Speaker Mode", nullptr, nullptr, &one, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(key.get(), "Speaker Mode", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, needed);
}

TEST_F(SimRegistry, NamesIgnoreCase) {
  sim::RegistrySetValue(Hive::LocalMachine, "System\\Enum\\PCI\\VEN_7A31&DEV_0005\\DirectSound", "Speaker Configuration",
                        Dword(6));
  RegKey key = Open("system\\ENUM\\pci\\ven_7a31&dev_0005\\directsound");
  DWORD value = 0;
  DWORD size = sizeof(value);
  EXPECT_EQ(RegQueryValueExA(key.get(), "SPEAKER CONFIGURATION", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 6u);

  // A write under another spelling replaces the value and keeps the names as first written.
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
}

// ---- keys

TEST_F(SimRegistry, KeysAreCreatedWithParentsAndDeletedOnlyAsLeaves) {
  const char* const mode = "Software\\Maker\\Device\\Gaming";
  RegKey created;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, mode, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            created.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, 1u);  // created
  EXPECT_TRUE(sim::RegistryKeyExists(Hive::CurrentUser, mode));
  RegKey again;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, mode, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            again.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, 2u);  // opened

  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Maker\\Device"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(sim::RegistryKeyExists(Hive::CurrentUser, mode));
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Maker\\Device\\Entertainment"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "software\\maker\\device\\GAMING"), ERROR_SUCCESS);
  EXPECT_FALSE(sim::RegistryKeyExists(Hive::CurrentUser, mode));
  EXPECT_TRUE(sim::RegistryKeyExists(Hive::CurrentUser, "Software\\Maker\\Device"));
  EXPECT_EQ(sim::Effects().back(), sim::Effect::KeyDeleted(sim::Hive::CurrentUser, "Software\\Maker\\Device\\Gaming"));

  // Handles to the deleted key refuse work but still close.
  const DWORD value = 1;
  EXPECT_EQ(RegSetValueExA(created.get(), "Speaker Mode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof(value)),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(created.detach()), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(again.detach()), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

TEST_F(SimRegistry, OpenKeysAreAuditedAndMisuseIsReported) {
  BuildTree();
  RegKey same;
  {
    RegKey key = Open(kWatched);
    ASSERT_EQ(RegOpenKeyA(key.get(), nullptr, same.put()), ERROR_SUCCESS);
    EXPECT_NE(same.get(), key.get());
    EXPECT_EQ(sim::OpenResources("key"), (std::vector<std::string>{"key HKLM\\Watched", "key HKLM\\Watched"}));
  }
  EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{"key HKLM\\Watched"});
  HKEY raw = same.detach();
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
