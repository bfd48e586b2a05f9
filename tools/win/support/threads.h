// The threads of a module, seen from the program that hosts it: those the module starts, each held
// by a handle of the program's own so that it can be asked whether it still runs and whether it is
// inside a wait; and a snapshot of the process's threads that tells which were started inside the
// module's image.
#pragma once
#include <windows.h>

#include <map>
#include <vector>

#include "platform/owners.h"
#include "tools/win/support/lock.h"

namespace winsupport {

class ModuleThreads {
 public:
  // A thread the module started (the handle CreateThread gave it): held by a duplicate of ours.
  void Started(HANDLE thread);
  // The calling thread enters a wait, and leaves it.
  void EnterWait();
  void LeaveWait();
  // How many of the module's threads still run.
  int Running();
  // Whether every thread of the module that still runs is inside a wait.
  bool AllWaiting();
  void Clear();

 private:
  Mutex lock_;
  std::vector<tavrin::KernelHandle> threads_;
  std::map<DWORD, int> waiting_;  // thread id: inside a wait
};

// While it lives, the calling thread counts as inside a wait.
class InsideWait {
 public:
  explicit InsideWait(ModuleThreads& threads) : threads_(threads) { threads_.EnterWait(); }
  ~InsideWait() { threads_.LeaveWait(); }
  InsideWait(const InsideWait&) = delete;
  InsideWait& operator=(const InsideWait&) = delete;

 private:
  ModuleThreads& threads_;
};

// The ids of this process's threads that were started inside the module's image, from a snapshot
// of the process's threads taken now.
std::vector<DWORD> ThreadsStartedIn(HMODULE module);

}  // namespace winsupport
