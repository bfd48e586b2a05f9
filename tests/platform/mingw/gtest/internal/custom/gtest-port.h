// GoogleTest's hook for a port's own pieces, for MinGW-w64 with the win32 thread model: that runtime
// has no std::mutex or std::condition_variable, which GoogleTest's Notification is made of, so it is
// made of an event here. GoogleTest itself uses it only to start its own threads' tests.
#pragma once
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { CloseHandle(event_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace internal
}  // namespace testing
