// Windows' registry as the runner's Windows machine reads it back for a file's checks: a value, and
// every value below a key. Plain reads of the registry the module wrote, apart from the machine's
// observation of the module's own calls (wine_observation.h).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrin-sim/machine.h"

namespace scenario {

// The value's type and bytes; nothing when the key or the value cannot be read.
std::optional<RegData> ReadRegistryValue(Hive hive, const std::string& key, const std::string& value);

// Every value of `key` and of the keys below it, each with the path of its key.
std::vector<RegEntry> ReadRegistryValuesBelow(Hive hive, const std::string& key);

}  // namespace scenario
