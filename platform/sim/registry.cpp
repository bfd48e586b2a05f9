// The simulated registry: two roots (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER), keys and value names
// compared without regard to ASCII case, typed values, and change notifications with their filters.
//
// Behaviour worth knowing:
// - An HKEY is the address of a handle record that lives until Reset, so a second close of the same
//   handle is recognised (ERROR_INVALID_HANDLE and a fault) and never closes another key. A NULL
//   HKEY gives ERROR_INVALID_HANDLE without a fault, as a key that could not be opened is passed on
//   by design.
// - A handle whose key has been deleted answers ERROR_KEY_DELETED, except to RegCloseKey.
// - Access rights are not checked: every handle may read, write and watch.
// - Empty path components (a doubled or trailing backslash) are skipped. RegOpenKeyA of no subkey
//   (NULL or "") hands back the handle it was given, not a new one; RegOpenKeyExA opens a new one.
// - An injected failure (sim::InjectFailure with the function's own name) makes the call return
//   ERROR_ACCESS_DENIED without any effect, the opens included.
// - A notification registration must be asynchronous with an event (a synchronous watch is refused
//   with ERROR_INVALID_PARAMETER: nothing in the simulated registry blocks). It fires once (one
//   SignalEvent) and is consumed. Closing its handle signals it too, as Windows does, so a waiter
//   never takes the key for open after its wait. Every set of a value notifies, also a rewrite of
//   the data it holds (the scenario format counts on it; Wine skips such a rewrite). Deleting a key
//   notifies its parent's name watchers, not the key's own registrations (nor those of keys below
//   it): those stay until their handles are closed. Only HKLM and HKCU exist; the other predefined
//   roots answer ERROR_INVALID_HANDLE.
// - The module's successful changes are effects: a value set, a key or value deleted, and a key
//   RegCreateKeyExA had to create, each named by its hive and its path in the tree. Every
//   RegSetValueExA on an open key counts for RegistryModuleWrites, whatever its result.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/sim/core_internal.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

constexpr DWORD kCreatedNewKey = 1;      // REG_CREATED_NEW_KEY
constexpr DWORD kOpenedExistingKey = 2;  // REG_OPENED_EXISTING_KEY
constexpr DWORD kKnownNotifyFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                      REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
// Predefined root handles are small values from HKEY_CLASSES_ROOT on.
constexpr ULONG_PTR kPredefinedKeyCount = 0x100;

std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

struct Value {
  std::string name;  // as first written
  DWORD type;
  std::vector<BYTE> data;
};

struct Key {
  Hive root;
  std::string name;      // as created; empty for a root
  Key* parent = nullptr;  // none for a root and for a deleted key
  bool deleted = false;
  std::map<std::string, std::shared_ptr<Key>> subkeys;  // by lower-case name
  std::map<std::string, Value> values;                  // by lower-case name
};

struct KeyHandle {
  std::shared_ptr<Key> key;
  std::string path;  // "HKLM\\..." as the key was named in the tree when opened
  bool open = true;
};

struct Registration {
  KeyHandle* handle;
  Key* key;
  bool subtree;
  DWORD filter;
  HANDLE event;
};

struct Registry {
  std::shared_ptr<Key> localMachine;
  std::shared_ptr<Key> currentUser;
  // Every handle record handed out since Reset, closed ones included.
  std::unordered_map<const void*, std::unique_ptr<KeyHandle>> handles;
  std::vector<Registration> registrations;
  std::map<std::string, int> moduleWrites;  // by WriteKey()
};

Registry& Reg() {
  static Registry* registry = new Registry;
  return *registry;
}

void Clear() {
  Registry& reg = Reg();
  reg.localMachine = std::make_shared<Key>();
  reg.localMachine->root = Hive::LocalMachine;
  reg.currentUser = std::make_shared<Key>();
  reg.currentUser->root = Hive::CurrentUser;
  reg.handles.clear();
  reg.registrations.clear();
  reg.moduleWrites.clear();
}

Key* RootKey(Hive root) {
  Registry& reg = Reg();
  if (!reg.localMachine) Clear();
  return root == Hive::LocalMachine ? reg.localMachine.get() : reg.currentUser.get();
}

std::shared_ptr<Key> Shared(Key* key) {
  if (!key->parent) return key->root == Hive::LocalMachine ? Reg().localMachine : Reg().currentUser;
  return key->parent->subkeys.at(Lower(key->name));
}

std::string KeyPath(const Key* key) {
  std::string path;
  for (const Key* k = key; k->parent; k = k->parent) path = "\\" + k->name + path;
  return (key->root == Hive::LocalMachine ? "HKLM" : "HKCU") + path;
}

std::string NormalPath(const std::string& path) {
  std::string normal;
  for (const auto& part : SplitPath(path)) normal += (normal.empty() ? "" : "\\") + Lower(part);
  return normal;
}

std::string RelativePath(const Key* key) {
  std::string path;
  for (const Key* k = key; k->parent; k = k->parent) path = k->name + (path.empty() ? "" : "\\") + path;
  return path;
}

std::string WriteKey(Hive root, const std::string& path, const std::string& name) {
  return std::string(root == Hive::LocalMachine ? "HKLM" : "HKCU") + "|" + NormalPath(path) + "|" + Lower(name);
}

Key* Find(Key* from, const std::string& path) {
  Key* key = from;
  for (const auto& part : SplitPath(path)) {
    auto found = key->subkeys.find(Lower(part));
    if (found == key->subkeys.end()) return nullptr;
    key = found->second.get();
  }
  return key;
}

bool IsAtOrBelow(const Key* key, const Key* top) {
  for (const Key* k = key; k; k = k->parent) {
    if (k == top) return true;
  }
  return false;
}

// Fires and consumes every registration that matches. The lock stays held through the signal (the
// kernel takes the same lock), so the module cannot close the event between decision and signal;
// an event it closed earlier is simply not found, as nobody could wait on it any more.
template <typename Matches>
void Fire(Matches matches) {
  std::vector<HANDLE> events;
  auto& regs = Reg().registrations;
  for (auto it = regs.begin(); it != regs.end();) {
    if (matches(*it)) {
      events.push_back(it->event);
      it = regs.erase(it);
    } else {
      ++it;
    }
  }
  // The signal is the registry's doing, not the caller's: it is neither counted nor failed as the
  // module's SetEvent, and the caller's last error stays as it was.
  for (HANDLE event : events) SignalEvent(event);
}

void NotifyValueChanged(const Key* key) {
  Fire([key](const Registration& r) {
    return (r.filter & REG_NOTIFY_CHANGE_LAST_SET) && (r.key == key || (r.subtree && IsAtOrBelow(key, r.key)));
  });
}

// A subkey of parent appeared or went away.
void NotifyNameChanged(const Key* parent) {
  Fire([parent](const Registration& r) {
    return (r.filter & REG_NOTIFY_CHANGE_NAME) && (r.key == parent || (r.subtree && IsAtOrBelow(parent, r.key)));
  });
}

// Creates the missing keys of path below from; each new key notifies its parent's watchers.
Key* CreatePath(Key* from, const std::string& path, bool* created) {
  Key* key = from;
  *created = false;
  for (const auto& part : SplitPath(path)) {
    auto& slot = key->subkeys[Lower(part)];
    if (!slot) {
      slot = std::make_shared<Key>();
      slot->root = key->root;
      slot->name = part;
      slot->parent = key;
      *created = true;
      NotifyNameChanged(key);
    }
    key = slot.get();
  }
  return key;
}

void MarkDeleted(Key* key) {
  key->deleted = true;
  for (auto& [name, sub] : key->subkeys) MarkDeleted(sub.get());
  key->subkeys.clear();
  key->values.clear();
  key->parent = nullptr;
}

// Deletes key with everything below it. The parent's watchers see a subkey go; the registrations
// on the deleted keys are left alone, as Windows leaves them.
void DeleteTree(Key* key) {
  Key* parent = key->parent;
  std::shared_ptr<Key> keepAlive = Shared(key);
  parent->subkeys.erase(Lower(key->name));
  MarkDeleted(key);
  NotifyNameChanged(parent);
}

// Returns the value's name as the registry keeps it (as first written).
std::string SetValueIn(Key* key, const std::string& name, DWORD type, std::vector<BYTE> data) {
  auto slot = key->values.try_emplace(Lower(name), Value{name, type, {}}).first;
  slot->second.type = type;
  slot->second.data = std::move(data);
  NotifyValueChanged(key);
  return slot->second.name;
}

bool IsPredefined(HKEY key) {
  const auto value = reinterpret_cast<ULONG_PTR>(key);
  return value >= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) &&
         value < reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) + kPredefinedKeyCount;
}

// Finds the key behind a handle. A misused handle (closed or never handed out) is a fault of the
// caller; a NULL one is what a key that could not be opened looks like, so it is only refused.
LSTATUS Resolve(HKEY handle, const char* op, Key** key, KeyHandle** record = nullptr) {
  *key = nullptr;
  if (record) *record = nullptr;
  if (!handle) return ERROR_INVALID_HANDLE;
  if (handle == HKEY_LOCAL_MACHINE) {
    *key = RootKey(Hive::LocalMachine);
    return ERROR_SUCCESS;
  }
  if (handle == HKEY_CURRENT_USER) {
    *key = RootKey(Hive::CurrentUser);
    return ERROR_SUCCESS;
  }
  if (IsPredefined(handle)) return ERROR_INVALID_HANDLE;  // a root this machine does not have
  auto found = Reg().handles.find(handle);
  if (found == Reg().handles.end()) {
    ReportFault(std::string(op) + " with a key handle that was never opened");
    return ERROR_INVALID_HANDLE;
  }
  KeyHandle* h = found->second.get();
  if (!h->open) {
    ReportFault(std::string(op) + " with closed key " + h->path);
    return ERROR_INVALID_HANDLE;
  }
  if (record) *record = h;
  if (h->key->deleted) return ERROR_KEY_DELETED;
  *key = h->key.get();
  return ERROR_SUCCESS;
}

HKEY NewHandle(Key* key) {
  auto record = std::make_unique<KeyHandle>();
  record->key = Shared(key);
  record->path = KeyPath(key);
  KeyHandle* raw = record.get();
  Reg().handles[raw] = std::move(record);
  TrackOpen("key", raw, raw->path);
  return reinterpret_cast<HKEY>(raw);
}

// noSubkeyIsSame: the open of no subkey (NULL or "") hands back the parent's own handle, as
// RegOpenKeyA does; RegOpenKeyExA opens a second handle to it instead.
LSTATUS OpenKey(Operation operation, HKEY parent, LPCSTR subKey, PHKEY result, bool noSubkeyIsSame) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = ShouldFail(operation);
  const char* op = machine::OperationName(operation);
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Key* from = nullptr;
  if (LSTATUS status = Resolve(parent, op, &from); status != ERROR_SUCCESS) return status;
  if (injected) return ERROR_ACCESS_DENIED;
  if (noSubkeyIsSame && (!subKey || !*subKey)) {
    *result = parent;
    return ERROR_SUCCESS;
  }
  Key* key = Find(from, subKey ? subKey : "");
  if (!key) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(key);
  return ERROR_SUCCESS;
}

}  // namespace

namespace core {

void ResetRegistry() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Clear();
}

}  // namespace core

// ---- the machine's side: Windows and the scenario change the registry

void RegistryCreateKey(Hive root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  bool created = false;
  CreatePath(RootKey(root), path, &created);
}

void RegistrySetValue(Hive root, const std::string& path, const std::string& name, const RegData& value) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  bool created = false;
  SetValueIn(CreatePath(RootKey(root), path, &created), name, value.type, value.bytes);
}

bool RegistryDelete(Hive root, const std::string& path, const std::string* valueName) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Key* key = Find(RootKey(root), path);
  if (!key) return false;
  if (valueName) {
    if (key->values.erase(Lower(*valueName)) == 0) return false;
    NotifyValueChanged(key);
    return true;
  }
  if (!key->parent) return false;  // a root stays
  DeleteTree(key);
  return true;
}

bool RegistryKeyExists(Hive root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return Find(RootKey(root), path) != nullptr;
}

bool RegistryGetValue(Hive root, const std::string& path, const std::string& name, RegData* value) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Key* key = Find(RootKey(root), path);
  if (!key) return false;
  auto found = key->values.find(Lower(name));
  if (found == key->values.end()) return false;
  if (value) *value = RegData{found->second.type, found->second.data};
  return true;
}

std::vector<std::string> RegistrySubkeys(Hive root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::vector<std::string> names;
  Key* key = Find(RootKey(root), path);
  if (!key) return names;
  for (const auto& [lower, sub] : key->subkeys) names.push_back(sub->name);
  return names;
}

std::vector<RegistryEntry> RegistryValuesBelow(Hive root, const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::vector<RegistryEntry> entries;
  Key* top = Find(RootKey(root), path);
  if (!top) return entries;
  struct Walk {
    std::vector<RegistryEntry>& entries;
    void operator()(const Key& key, const std::string& keyPath) {
      for (const auto& [lower, value] : key.values) {
        entries.push_back({keyPath, value.name, RegData{value.type, std::vector<uint8_t>(value.data.begin(), value.data.end())}});
      }
      for (const auto& [lower, sub] : key.subkeys) (*this)(*sub, keyPath.empty() ? sub->name : keyPath + "\\" + sub->name);
    }
  };
  Walk{entries}(*top, path);
  return entries;
}

int RegistryModuleWrites(Hive root, const std::string& path, const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  auto found = Reg().moduleWrites.find(WriteKey(root, path, name));
  return found == Reg().moduleWrites.end() ? 0 : found->second;
}

void core::ResetRegistryCounters() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Reg().moduleWrites.clear();
}

}  // namespace sim

// ---- the module's side

using sim::Lock;

LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return sim::OpenKey(sim::Operation::RegOpenKeyA, key, subKey, result, true);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
  return sim::OpenKey(sim::Operation::RegOpenKeyExA, key, subKey, result, false);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                               LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegCreateKeyExA);
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  sim::Key* from = nullptr;
  if (LSTATUS status = sim::Resolve(key, "RegCreateKeyExA", &from); status != ERROR_SUCCESS) return status;
  if (injected) return ERROR_ACCESS_DENIED;
  bool created = false;
  sim::Key* target = sim::CreatePath(from, subKey, &created);
  if (created) sim::RecordEffect(sim::Effect::KeyCreated(target->root, sim::RelativePath(target)));
  if (disposition) *disposition = created ? sim::kCreatedNewKey : sim::kOpenedExistingKey;
  *result = sim::NewHandle(target);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegQueryValueExA);
  sim::Key* k = nullptr;
  if (LSTATUS status = sim::Resolve(key, "RegQueryValueExA", &k); status != ERROR_SUCCESS) return status;
  if (injected) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  auto found = k->values.find(sim::Lower(valueName ? valueName : ""));
  if (found == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const sim::Value& value = found->second;
  const DWORD needed = static_cast<DWORD>(value.data.size());
  if (type) *type = value.type;
  if (!data) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegSetValueExA);
  sim::Key* k = nullptr;
  if (LSTATUS status = sim::Resolve(key, "RegSetValueExA", &k); status != ERROR_SUCCESS) return status;
  const std::string name = valueName ? valueName : "";
  // Counted whatever the outcome, once the value the call aims at is known.
  ++sim::Reg().moduleWrites[sim::WriteKey(k->root, sim::RelativePath(k), name)];
  if (injected) return ERROR_ACCESS_DENIED;
  if (!data && size > 0) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> bytes(data, data + (data ? size : 0));
  const sim::RegData written{type, bytes};
  const std::string kept = sim::SetValueIn(k, name, type, std::move(bytes));
  sim::RecordEffect(sim::Effect::ValueSet(k->root, sim::RelativePath(k), kept, written));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegDeleteKeyA);
  if (!subKey) return ERROR_INVALID_PARAMETER;
  sim::Key* from = nullptr;
  if (LSTATUS status = sim::Resolve(key, "RegDeleteKeyA", &from); status != ERROR_SUCCESS) return status;
  if (injected) return ERROR_ACCESS_DENIED;
  sim::Key* target = sim::Find(from, subKey);
  if (!target) return ERROR_FILE_NOT_FOUND;
  // Windows deletes only a leaf; a root is never deleted.
  if (!target->parent || !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
  const sim::Effect deleted = sim::Effect::KeyDeleted(target->root, sim::RelativePath(target));
  sim::DeleteTree(target);
  sim::RecordEffect(deleted);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegDeleteValueA);
  sim::Key* k = nullptr;
  if (LSTATUS status = sim::Resolve(key, "RegDeleteValueA", &k); status != ERROR_SUCCESS) return status;
  if (injected) return ERROR_ACCESS_DENIED;
  auto found = k->values.find(sim::Lower(valueName ? valueName : ""));
  if (found == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const std::string kept = found->second.name;
  k->values.erase(found);
  sim::NotifyValueChanged(k);
  sim::RecordEffect(sim::Effect::ValueDeleted(k->root, sim::RelativePath(k), kept));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegNotifyChangeKeyValue);
  sim::Key* k = nullptr;
  sim::KeyHandle* record = nullptr;  // stays none for a predefined root, which is never closed
  if (LSTATUS status = sim::Resolve(key, "RegNotifyChangeKeyValue", &k, &record); status != ERROR_SUCCESS) {
    return status;
  }
  if (injected) return ERROR_ACCESS_DENIED;
  if (filter == 0 || (filter & ~sim::kKnownNotifyFilters) != 0) return ERROR_INVALID_PARAMETER;
  if (!asynchronous || !event) return ERROR_INVALID_PARAMETER;
  sim::Reg().registrations.push_back(sim::Registration{record, k, watchSubtree != FALSE, filter, event});
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const bool injected = sim::ShouldFail(sim::Operation::RegCloseKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (sim::IsPredefined(key)) return injected ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  auto found = sim::Reg().handles.find(key);
  if (found == sim::Reg().handles.end()) {
    sim::ReportFault("RegCloseKey of a key handle that was never opened");
    return ERROR_INVALID_HANDLE;
  }
  sim::KeyHandle* record = found->second.get();
  if (!record->open) {
    sim::ReportFault("RegCloseKey of closed key " + record->path);
    return ERROR_INVALID_HANDLE;
  }
  if (injected) return ERROR_ACCESS_DENIED;
  record->open = false;
  sim::Fire([record](const sim::Registration& r) { return r.handle == record; });
  sim::TrackClose("key", record);
  return ERROR_SUCCESS;
}
