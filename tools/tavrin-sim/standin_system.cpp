// The stand-ins' shared part: the counts of calls and the failures injected into them, the import
// hooking, and the two system calls a file can change the answer of: the version query and the
// shell's system directory.
#include <windows.h>
#include <dsound.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "tools/tavrin-sim/standins.h"
#include "tools/win/support/lock.h"

namespace standin {
namespace {

using machine::Operation;
using machine::Part;

struct Counts {
  winsupport::Mutex lock;
  std::map<std::pair<Part, Operation>, int> calls;
  std::map<std::pair<Part, Operation>, std::vector<int>> failures;
  std::optional<machine::WindowsVersion> version;
  void (*observer)() = nullptr;
};

Counts& State() {
  static Counts counts;
  return counts;
}

class Locked : public winsupport::Locked {
 public:
  Locked() : winsupport::Locked(State().lock) {}
};

}  // namespace

void InjectFailure(Part part, Operation operation, int nth) {
  Locked locked;
  State().failures[{part, operation}].push_back(nth);
}

bool ShouldFail(Part part, Operation operation) {
  void (*observer)() = nullptr;
  bool fails = false;
  {
    Locked locked;
    const int call = ++State().calls[{part, operation}];
    const auto rules = State().failures.find({part, operation});
    fails = rules != State().failures.end() &&
            std::any_of(rules->second.begin(), rules->second.end(), [call](int nth) { return nth == 0 || nth == call; });
    observer = State().observer;
  }
  if (observer) observer();
  return fails;
}

int CallCount(Part part, Operation operation) {
  Locked locked;
  const auto found = State().calls.find({part, operation});
  return found == State().calls.end() ? 0 : found->second;
}

void Reset() {
  {
    Locked locked;
    State().calls.clear();
    State().failures.clear();
    State().version.reset();
  }
  StopServingEndpoints();
  ServeDirectSound({});
}

void SetCallObserver(void (*observer)()) {
  Locked locked;
  State().observer = observer;
}

// ---- the version query

void AnswerVersion(const machine::WindowsVersion& version) {
  Locked locked;
  State().version = version;
}

machine::WindowsVersion RunningVersion() {
  static auto real = Real<decltype(&GetVersionExA)>("kernel32.dll", "GetVersionExA");
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  machine::WindowsVersion running;
  if (!real(reinterpret_cast<OSVERSIONINFOA*>(&info))) {
    running.query = machine::WindowsVersion::Query::Fails;
    return running;
  }
  running.platformId = info.dwPlatformId;
  running.major = info.dwMajorVersion;
  running.minor = info.dwMinorVersion;
  running.servicePack = info.wServicePackMajor;
  return running;
}

namespace {

// The answer Windows gives a version in its records: the record is filled only as far as its size
// field says, and a failed query leaves it as it was.
BOOL WINAPI StandInGetVersionExA(LPOSVERSIONINFOA info) {
  static auto real = Real<decltype(&GetVersionExA)>("kernel32.dll", "GetVersionExA");
  std::optional<machine::WindowsVersion> answer;
  {
    Locked locked;
    answer = State().version;
  }
  if (!answer) return real(info);
  if (State().observer) State().observer();
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  if (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  using Query = machine::WindowsVersion::Query;
  if (extended ? answer->query != Query::Extended : answer->query == Query::Fails) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = answer->major;
  info->dwMinorVersion = answer->minor;
  info->dwBuildNumber = 0;
  info->dwPlatformId = answer->platformId;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (answer->servicePack > 0)
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "Service Pack %u",
                  static_cast<unsigned>(answer->servicePack));
  if (extended) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wServicePackMajor = static_cast<WORD>(answer->servicePack);
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = answer->platformId == VER_PLATFORM_WIN32_NT ? VER_NT_WORKSTATION : 0;
    ex->wReserved = 0;
  }
  return TRUE;
}

// The shell's part: the system directory the tool is started from.
UINT WINAPI StandInGetSystemDirectoryA(LPSTR buffer, UINT size) {
  static auto real = Real<decltype(&GetSystemDirectoryA)>("kernel32.dll", "GetSystemDirectoryA");
  if (ShouldFail(Part::Shell, Operation::GetSystemDirectoryA)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return real(buffer, size);
}

}  // namespace

// Declared here, defined beside their stand-ins.
HRESULT WINAPI StandInDirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);

const std::vector<Hook>& Hooks() {
  static const std::vector<Hook> hooks = {
      {"kernel32.dll", "GetVersionExA", reinterpret_cast<void*>(&StandInGetVersionExA)},
      {"kernel32.dll", "GetSystemDirectoryA", reinterpret_cast<void*>(&StandInGetSystemDirectoryA)},
      {"ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&standin::CoCreateInstance)},
      {"dsound.dll", "DirectSoundEnumerateA", reinterpret_cast<void*>(&StandInDirectSoundEnumerateA)},
      {"dsound.dll", "DirectSoundCreate8", reinterpret_cast<void*>(&standin::DirectSoundCreate8)},
  };
  return hooks;
}

void HookImports(HMODULE module, const std::vector<Hook>& hooks) { winsupport::PatchImports(module, hooks); }

void* ImportTarget(HMODULE module, const char* dll, const char* name) {
  return winsupport::ImportTarget(module, dll, name);
}

}  // namespace standin
