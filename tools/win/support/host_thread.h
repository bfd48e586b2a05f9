// A host thread of a program's own, as a sound card's software has one: it owns a message queue,
// runs what it is given between its messages, and dispatches everything else (the module's window,
// COM's calls into its apartment). Every wait on it is bounded: a call that does not come back
// within the bound ends the program with a report of the stall (stall_report.h), rather than
// leaving it hung; the report names the call the thread is in.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/owners.h"
#include "tools/win/support/stall_report.h"

namespace winsupport {

class HostThread {
 public:
  // `bound`: how long one call on the thread may take, and its start and end.
  explicit HostThread(DWORD boundMilliseconds);
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  DWORD id() const { return id_; }

  // Runs `work`, which does `what` ("ReleaseDLL"), on the host thread between its messages;
  // returns once it has run.
  void Run(const char* what, const std::function<void()>& work);

 private:
  struct Call {
    const char* what;
    const std::function<void()>* work;
    HANDLE done;
  };
  static DWORD WINAPI Main(void* self);
  // Waits for `handle` within the bound; ends the program, naming `what`, when it does not come.
  void Await(HANDLE handle, const char* what) const;
  // What the thread is doing now, for a stall's report.
  std::string Doing() const;

  DWORD bound_;
  tavrin::KernelHandle ready_;
  tavrin::KernelHandle thread_;
  DWORD id_ = 0;
  // The call the thread is in (none: it waits for or dispatches messages) and since when, written
  // by the thread alone.
  std::atomic<const char*> running_{nullptr};
  std::atomic<DWORD> runningSince_{0};
  std::atomic<const char*> posted_{nullptr};  // the latest call posted to it
  StallPart stallPart_{[this] { return Doing(); }};
};

// Runs `work` on a thread of its own in the multithreaded apartment, as a system service's thread
// would call into the module, and waits up to `bound` for it to return. False when it did not (or
// the thread could not be made): the thread then keeps `work`, which must hold what it uses.
bool RunOnApartmentThread(std::function<void()> work, DWORD boundMilliseconds);
// The same, but the wait also ends once `giveUp` is signalled while the thread still runs: the
// thread's handle then goes to *running (which is left empty otherwise), for the caller to wait
// for later.
bool RunOnApartmentThread(std::function<void()> work, DWORD boundMilliseconds, HANDLE giveUp,
                          tavrin::KernelHandle* running);

}  // namespace winsupport
