// The version query and the ANSI conversion as the module meets them, through the Win32 calls
// alone: the record's size decides what is written, and a wide text the ANSI code page cannot hold
// says so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win.h"
#include "tests/platform/test_machine.h"

// A wide text literal as WCHAR holds it: wchar_t on Windows, char16_t in our own declarations.
#ifdef _WIN32
#define WIDE(text) L##text
#else
#define WIDE(text) u##text
#endif

namespace {

class System : public ::testing::Test {
 protected:
  void SetUp() override { platform_test::FreshMachine(); }
  void TearDown() override { EXPECT_EQ(platform_test::LeftBehind(), ""); }
};

TEST_F(System, VersionQueryHonoursTheRecordSize) {
  constexpr BYTE kUntouched = 0xCC;
  constexpr WORD kUntouchedWord = 0xCCCC;
  struct Case {
    const char* what;
    DWORD recordSize;
    BOOL result;
  };
  const Case cases[] = {
      {"extended", sizeof(OSVERSIONINFOEXA), TRUE},
      {"plain", sizeof(OSVERSIONINFOA), TRUE},
      {"wrong size", sizeof(OSVERSIONINFOA) + 1, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OSVERSIONINFOEXA info;
    std::memset(&info, kUntouched, sizeof(info));
    info.dwOSVersionInfoSize = c.recordSize;
    SetLastError(ERROR_SUCCESS);
    ASSERT_EQ(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)), c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      continue;
    }
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_GE(info.dwMajorVersion, 5u);
    EXPECT_NE(std::memchr(info.szCSDVersion, '\0', sizeof(info.szCSDVersion)), nullptr) << "a terminated text";
    // The plain record ends before the service-pack numbers: nothing is written there.
    if (c.recordSize == sizeof(OSVERSIONINFOEXA)) {
      EXPECT_NE(info.wServicePackMajor, kUntouchedWord);
    } else {
      EXPECT_EQ(info.wServicePackMajor, kUntouchedWord);
    }
  }
}

TEST_F(System, WideTextConvertsToTheAnsiCodePage) {
  const WCHAR id[] = WIDE("{0.0.0}.Zo\u00e9\u4e2d");  // a letter the Western code page has, and one it has not
  const std::string expected("{0.0.0}.Zo\xe9?", 12);
  char buffer[32];
  std::memset(buffer, 'x', sizeof(buffer));

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, id, -1, nullptr, 0, nullptr, nullptr), 13);
  BOOL usedDefault = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, id, -1, buffer, sizeof(buffer), nullptr, &usedDefault), 13);
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, id, 3, buffer, sizeof(buffer), nullptr, &usedDefault), 3);
  EXPECT_FALSE(usedDefault);

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, id, -1, buffer, 12, nullptr, nullptr), 0) << "no room for the terminator";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(System, LastErrorIsPerThread) {
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  DWORD otherThreadError = 0xFFFFFFFFu;
  struct Body {
    DWORD* seen;
    static DWORD WINAPI Run(LPVOID parameter) {
      Body* body = static_cast<Body*>(parameter);
      *body->seen = GetLastError();
      SetLastError(ERROR_MORE_DATA);
      return 0;
    }
  } body{&otherThreadError};
  HANDLE thread = CreateThread(nullptr, 0, &Body::Run, &body, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(otherThreadError, static_cast<DWORD>(ERROR_SUCCESS)) << "a new thread starts with none";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << "another thread's is its own";
}

}  // namespace
