// Which Windows the module runs on decides its whole road: the endpoint path from NT 6 on, the
// legacy DirectSound path before, and on some older versions which speaker values are exchanged.
#include <cstring>

#include "synchronizer/spidlg.h"

namespace {
constexpr DWORD kExtendedRecordSize = sizeof(OSVERSIONINFOEXA);
constexpr DWORD kPlainRecordSize = sizeof(OSVERSIONINFOA);
static_assert(kExtendedRecordSize == 156 && kPlainRecordSize == 148, "version records as Windows defines them");
constexpr DWORD kWindowsMeMinor = 90;
}  // namespace

HRESULT SPIDLG::DetectPlatform() {
  PlatformId = 0;
  MinorVersion = 0;
  MajorVersion = 0;

  OSVERSIONINFOEXA info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = kExtendedRecordSize;
  if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) {
    // Older systems know only the plain record; the service pack then reads as 0.
    info.dwOSVersionInfoSize = kPlainRecordSize;
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return E_FAIL;
  }

  PlatformId = info.dwPlatformId;
  MinorVersion = info.dwMinorVersion;
  MajorVersion = info.dwMajorVersion;

  if (PlatformId == VER_PLATFORM_WIN32_NT) {
    const bool xpSp2 = MajorVersion == 5 && MinorVersion == 1 && info.wServicePackMajor >= 2;
    const bool server2003Sp1 = MajorVersion == 5 && MinorVersion == 2 && info.wServicePackMajor >= 1;
    if (xpSp2 || server2003Sp1 || MajorVersion >= 6) ExtendedSpeakerType = 1;
  }
  return S_OK;
}

bool SPIDLG::IsNt6OrLater() const { return PlatformId == VER_PLATFORM_WIN32_NT && MajorVersion >= 6; }

// 95 and 98, and NT x.0 (NT 4.0, 2000): a card on 6.1 or 7.1 keeps its layout whatever Windows says.
bool SPIDLG::IsOldOsForWindowsToCard() const {
  return (PlatformId == VER_PLATFORM_WIN32_WINDOWS && MinorVersion != kWindowsMeMinor) ||
         (PlatformId == VER_PLATFORM_WIN32_NT && MinorVersion < 1);
}

// Me, and NT x.0: 6.1 and 7.1 layouts are not written into Windows.
bool SPIDLG::IsOldOsForCardToWindows() const {
  return (PlatformId == VER_PLATFORM_WIN32_NT && MinorVersion < 1) ||
         (PlatformId == VER_PLATFORM_WIN32_WINDOWS && MinorVersion == kWindowsMeMinor);
}
