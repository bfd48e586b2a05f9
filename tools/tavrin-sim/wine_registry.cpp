/*
 * Copies registry values into memory, either one by name or all those at and below a key. The walk
 * down a subtree lists names only and fetches each value's data through the single-value reader,
 * which opens the key again for itself.
 */
#include "tools/tavrin-sim/wine_registry.h"

#include <windows.h>

#include "platform/owners.h"
#include "tools/tavrin-sim/wine_observation.h"

namespace scenario {

std::optional<RegData> ReadRegistryValue(Hive hive, const std::string& key, const std::string& value) {
  tavrin::RegKey opened;
  if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_READ, opened.put()) != ERROR_SUCCESS) return std::nullopt;
  RegData data;
  DWORD type = 0, size = 0;
  LONG status = RegQueryValueExA(opened.get(), value.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    data.bytes.resize(size);
    status = RegQueryValueExA(opened.get(), value.c_str(), nullptr, &type, data.bytes.data(), &size);
    // The value may have shrunk since the first query, so the buffer is cut to the size now
    // reported; if it grew, the query fails and the caller gets nullopt.
    data.bytes.resize(size);
    data.type = type;
  }
  if (status != ERROR_SUCCESS) return std::nullopt;
  return data;
}

std::vector<RegEntry> ReadRegistryValuesBelow(Hive hive, const std::string& key) {
  std::vector<RegEntry> entries;
  tavrin::RegKey opened;
  if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_READ, opened.put()) != ERROR_SUCCESS) return entries;
  char name[16384];
  for (DWORD i = 0;; ++i) {
    // The call overwrites size with the name's length, so it must be set again on each pass.
    DWORD size = sizeof name;
    if (RegEnumValueA(opened.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (auto data = ReadRegistryValue(hive, key, name)) entries.push_back(RegEntry{key, name, *data});
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(opened.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Under an empty key "A" stays "A"; under "A", "B" becomes "A\B".
    subkeys.push_back(key.empty() ? name : key + "\\" + name);
  }
  // Closed before descending, so the recursion doesn't hold a handle per level.
  opened.reset();
  for (const std::string& subkey : subkeys) {
    std::vector<RegEntry> below = ReadRegistryValuesBelow(hive, subkey);
    entries.insert(entries.end(), below.begin(), below.end());
  }
  return entries;
}

}  // namespace scenario
