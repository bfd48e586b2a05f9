// A function run as a thread's routine, for the tests that start threads of their own:
// CreateThread(nullptr, 0, RunBody, &body, 0, &id) runs body.run on the new thread.
#pragma once
#include <functional>

#include "platform/win.h"

namespace platform_test {

struct ThreadBody {
  std::function<void()> run;
};

inline DWORD WINAPI RunBody(LPVOID parameter) {
  static_cast<ThreadBody*>(parameter)->run();
  return 0;
}

}  // namespace platform_test
