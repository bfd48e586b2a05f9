// The substitute device service's lock, the guard its calls hold it by, and the event thread's
// wake-up, on the system's own primitives. A guard's end is also where a call the service is to
// answer late waits.
#pragma once

#include <windows.h>

namespace service {

// Holds back the calling thread's answer as long as its call was asked to hang, if it was; the
// service defines it beside the hangs it keeps.
void AnswerLateIfOwed();

// The one lock of the service, and the event thread's wake-up. (The compiler's runtime for this
// target has no standard threads: these are the system's.)
class Lock {
 public:
  Lock() { InitializeSRWLock(&lock_); }
  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_;
};

class Guard {
 public:
  explicit Guard(Lock& lock) : lock_(lock) { lock_.lock(); }
  // A call the service is to answer late waits here, once the card is let go: each call holds the
  // lock through its work on the card, so the end of its guard is where the answer would go out.
  ~Guard() {
    if (held_) lock_.unlock();
    AnswerLateIfOwed();
  }
  void lock() {
    lock_.lock();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    lock_.unlock();
  }
  Lock& mutex() { return lock_; }

 private:
  Lock& lock_;
  bool held_ = true;
};

class Wake {
 public:
  Wake() { InitializeConditionVariable(&condition_); }
  void notify_all() { WakeAllConditionVariable(&condition_); }
  template <typename Ready>
  void wait(Guard& guard, Ready ready) {
    while (!ready()) SleepConditionVariableSRW(&condition_, guard.mutex().native(), INFINITE, 0);
  }
  // The same, for `milliseconds` at most; whether it is ready.
  template <typename Ready>
  bool wait_for(Guard& guard, DWORD milliseconds, Ready ready) {
    const DWORD began = GetTickCount();
    while (!ready()) {
      const DWORD waited = GetTickCount() - began;
      if (waited >= milliseconds) return false;
      SleepConditionVariableSRW(&condition_, guard.mutex().native(), milliseconds - waited, 0);
    }
    return true;
  }

 private:
  CONDITION_VARIABLE condition_;
};

}  // namespace service
