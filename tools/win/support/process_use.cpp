#include "tools/win/support/process_use.h"

#include <psapi.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace winsupport {
namespace {

// The entries of this process in the system's handle list (SystemHandleInformation, 16, whose
// entries carry the low 16 bits of the process id); 0 when it cannot be read.
DWORD HandlesInSystemList() {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  struct Entry {
    USHORT process;
    USHORT backTrace;
    UCHAR type;
    UCHAR attributes;
    USHORT value;
    PVOID object;
    ULONG access;
  };
  struct HandleList {
    ULONG count;
    Entry first;
  };
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  for (ULONG size = 1 << 16; size <= (1u << 26); size *= 2) {
    std::vector<unsigned char> buffer(size);
    ULONG got = 0;
    const LONG status = query(16, buffer.data(), size, &got);
    if (status == kInfoLengthMismatch) continue;
    if (status != 0) return 0;
    ULONG count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    const size_t first = offsetof(HandleList, first);
    DWORD own = 0;
    for (ULONG i = 0; i < count && first + (i + 1) * sizeof(Entry) <= size; ++i) {
      Entry entry;
      std::memcpy(&entry, buffer.data() + first + i * sizeof(Entry), sizeof entry);
      if (entry.process == static_cast<USHORT>(GetCurrentProcessId())) ++own;
    }
    return own;
  }
  return 0;
}

}  // namespace

// Wine answers GetProcessHandleCount with 0 and leaves PrivateUsage at 0: the handles are then
// counted in the system's handle list, and the commit charge (the same figure on Windows) stands
// for the private bytes.
std::optional<ProcessUse> ThisProcessUse() {
  DWORD handles = 0;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters))
    return std::nullopt;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles) || handles == 0) handles = HandlesInSystemList();
  if (handles == 0) return std::nullopt;
  return ProcessUse{handles, counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage};
}

}  // namespace winsupport
