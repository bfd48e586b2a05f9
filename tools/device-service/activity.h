// The substitute device service's record of what it is busy with, and the guard that marks a
// call on the card as running. Kept apart from the card's state and its lock: it is what the
// service reads to tell where a run stalls.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "machine/card.h"
#include "machine/operations.h"

namespace service {

// What the service is busy with, for the report of a run that stalls (DescribeActivity): each
// call on the card still running, by the thread it runs on, and the event being delivered. Under
// a lock of its own that is never held while anything waits, so the service can tell even while
// the card's lock is held for good.
class Activity {
 public:
  // A call of a user on the card begins, and ends once its answer goes out.
  void Began();
  void Ended();
  // The card names the calling thread's call: the device's operation.
  void IsOperation(machine::Operation operation, int device) { Is(machine::OperationName(operation), device); }
  void Is(const char* operation, int device);
  // Its answer is held back `late` ms, as the file asked.
  void AnsweredLate(DWORD late);
  // The event thread hands an event to its sink, and is back.
  void Delivering(const machine::CardEvent& event);
  void Delivered();

  std::string Describe();

 private:
  struct Call {
    const char* operation;  // none until the card names it
    int device;
    DWORD since;
    DWORD late;
  };
  void Lock() { AcquireSRWLockExclusive(&lock_); }
  void Unlock() { ReleaseSRWLockExclusive(&lock_); }

  SRWLOCK lock_ = SRWLOCK_INIT;
  std::map<DWORD, Call> calls_;
  bool delivering_ = false;
  machine::CardEvent event_;
  DWORD deliveringSince_ = 0;
};

// The service's one record of what it is busy with.
Activity& Busy();

// While it lives, the calling thread's call on the card is running.
class Running {
 public:
  Running() { Busy().Began(); }
  ~Running() { Busy().Ended(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

}  // namespace service
