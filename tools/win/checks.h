// The checks of the Windows test programs: each failed check prints where and what, and counts;
// the program's exit code says whether any failed.
#pragma once
#include <windows.h>

#include <cstdio>

namespace checks {
// Being inline, this is one counter shared by every source file that includes the header; a static
// one would give each file its own count.
inline int failures = 0;
}  // namespace checks

// A failed check does not return or throw, so the statements after it still run and must tolerate
// the failure. The do/while wrapper makes it one statement, usable in an unbraced if/else.
#define CHECK(condition)                                                    \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition);      \
      ++checks::failures;                                                   \
    }                                                                       \
  } while (0)

// Compares for equality, not success: S_FALSE where S_OK is expected fails, printing 0x00000001
// against 0x00000000. The call runs once, but expected is evaluated again on failure, so keep it
// free of side effects.
#define CHECK_HR(expected, call)                                                                          \
  do {                                                                                                    \
    const HRESULT hr_ = (call);                                                                           \
    if (hr_ != (expected)) {                                                                              \
      std::printf("FAIL %s:%d: %s gave 0x%08lX, expected 0x%08lX\n", __FILE__, __LINE__, #call,           \
                  static_cast<unsigned long>(hr_), static_cast<unsigned long>(expected));                 \
      ++checks::failures;                                                                                 \
    }                                                                                                     \
  } while (0)
