// The version query, the ANSI text conversion and the per-thread last error of the simulated
// Windows.
#include <cstdio>
#include <string>

#include "platform/sim/core_internal.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

constexpr BYTE kProductWorkstation = 1;  // VER_NT_WORKSTATION, reported on the NT family
constexpr WCHAR kLastSingleByteUnit = 0xFF;
constexpr char kReplacementChar = '?';

WindowsVersion& Version() {
  static WindowsVersion* version = new WindowsVersion;
  return *version;
}

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

void SetVersion(const WindowsVersion& version) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Version() = version;
}

namespace core {

void ResetVersion() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Version() = WindowsVersion{};
}

}  // namespace core
}  // namespace sim

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  const bool extended = size == sizeof(OSVERSIONINFOEXA);
  if (!extended && size != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  sim::WindowsVersion version;
  bool injected = false;
  {
    std::lock_guard<std::recursive_mutex> guard(sim::Lock());
    injected = sim::ShouldFail(sim::Operation::GetVersionExA);
    version = sim::Version();
  }
  using Query = sim::WindowsVersion::Query;
  const bool unanswered = extended ? version.query != Query::Extended : version.query == Query::Fails;
  if (injected || unanswered) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller's record is only as long as its size field says: the plain record has no
  // service-pack numbers, so nothing past its end is written.
  info->dwMajorVersion = version.major;
  info->dwMinorVersion = version.minor;
  info->dwBuildNumber = 0;
  info->dwPlatformId = version.platformId;
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  if (version.servicePack > 0) {
    std::snprintf(info->szCSDVersion, sizeof(info->szCSDVersion), "Service Pack %u",
                  static_cast<unsigned>(version.servicePack));
  }
  if (extended) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wServicePackMajor = static_cast<WORD>(version.servicePack);
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = version.platformId == VER_PLATFORM_WIN32_NT ? sim::kProductWorkstation : 0;
    ex->wReserved = 0;
  }
  return TRUE;
}

// The ANSI code page is taken as Latin-1: a code unit below 0x100 is its own byte, every other unit
// has no equivalent and becomes the default character, with or without best-fit mapping.
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multi, int multiCount,
                               LPCSTR defaultChar, BOOL* usedDefault) {
  if (codePage != CP_ACP || !wide || wideCount == 0 || wideCount < -1 || multiCount < 0 ||
      (multiCount > 0 && !multi)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t units = 0;
  if (wideCount == -1) {
    while (wide[units] != 0) ++units;
    ++units;  // the terminator is converted too
  } else {
    units = static_cast<size_t>(wideCount);
  }
  const char replacement = defaultChar ? defaultChar[0] : sim::kReplacementChar;
  std::string converted;
  converted.reserve(units);
  bool replaced = false;
  for (size_t i = 0; i < units; ++i) {
    if (wide[i] <= sim::kLastSingleByteUnit) {
      converted.push_back(static_cast<char>(wide[i]));
    } else {
      converted.push_back(replacement);
      replaced = true;
    }
  }
  if (usedDefault) *usedDefault = replaced ? TRUE : FALSE;
  const int needed = static_cast<int>(converted.size());
  if (multiCount == 0) return needed;
  if (multiCount < needed) {
    // As Windows does, the buffer is filled as far as it goes before the call fails.
    std::memcpy(multi, converted.data(), static_cast<size_t>(multiCount));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multi, converted.data(), converted.size());
  return needed;
}

DWORD WINAPI GetLastError() { return sim::lastError; }

void WINAPI SetLastError(DWORD error) { sim::lastError = error; }
