// What this process holds, as a host's use is judged: its kernel handles and its private bytes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>

namespace winsupport {

struct ProcessUse {
  uint32_t handles = 0;
  uint64_t privateBytes = 0;
};

// Nothing when either cannot be read.
std::optional<ProcessUse> ThisProcessUse();

}  // namespace winsupport
