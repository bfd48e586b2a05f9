// Calls to the card's service that hang: the service has carried a call out but answers it only a
// while later on the machine's clock, and its caller waits for the answer meanwhile.
//
// A hanging caller is at rest: the machine settles around it, so the next line of a scenario meets
// the call still waiting (a `stop` during a pull, say). The clock, which otherwise moves only in
// PassTimeStep, runs on to the end of a hang when the machine has nothing left to do but wait for
// time: while the host thread waits with a time-out (teardown waiting for a pull), or hangs itself.
// So a hang costs no real time and every run of a file is the same.
#include <algorithm>
#include <list>
#include <mutex>

#include "platform/sim/core_internal.h"
#include "platform/sim/kernel_state.h"
#include "platform/sim/machine.h"

namespace sim {
namespace kernel {
namespace {

struct HungCall {
  DWORD end;  // on the machine's clock
  bool serviceThread;
};

// Guarded by sim::Lock().
struct Hangs {
  std::list<HungCall> calls;
  unsigned long long generation = 0;  // a new machine lets every hang of the old one go
};

Hangs& TheHangs() {
  static Hangs* hangs = new Hangs;
  return *hangs;
}

thread_local DWORD owedHang = 0;

// Lets the clock run to `end`, the window timers due by then falling due on the way.
void PassTimeTo(DWORD end) {
  while (PassTimeStep(end)) {
  }
}

}  // namespace

bool EarliestHangEnd(DWORD* end) {
  const DWORD now = MachineTime();
  bool found = false;
  for (const HungCall& call : TheHangs().calls) {
    if (call.end <= now) continue;
    if (!found || call.end < *end) *end = call.end;
    found = true;
  }
  return found;
}

bool ServiceThreadHangs() {
  const DWORD now = MachineTime();
  return std::any_of(TheHangs().calls.begin(), TheHangs().calls.end(),
                     [now](const HungCall& call) { return call.serviceThread && call.end > now; });
}

bool PassTimeToNextHang(DWORD limit) {
  DWORD next = 0;
  if (!OnlyTimeCanMove() || !EarliestHangEnd(&next) || next > limit) return false;
  PassTimeTo(next);
  return true;
}

void ReleaseHangs() {
  ++TheHangs().generation;
  StateChanged().notify_all();
}

void ClearOwedHang() { owedHang = 0; }

void HangIfOwed() {
  const DWORD milliseconds = owedHang;
  owedHang = 0;
  if (milliseconds == 0) return;
  std::unique_lock<std::recursive_mutex> lock(Lock());
  Hangs& hangs = TheHangs();
  const unsigned long long generation = hangs.generation;
  const DWORD end = MachineTime() + milliseconds;
  const bool host = GetCurrentThreadId() == HostThreadId();
  const auto call = hangs.calls.insert(hangs.calls.end(), HungCall{end, CurrentActor() == Actor::ServiceThread});
  StateChanged().notify_all();  // Settle may be waiting for this thread to come to rest
  while (MachineTime() < end && generation == hangs.generation) {
    // The host thread hanging holds up everything it would do next: once the rest of the machine
    // is at rest too, only time can end the hang.
    if (host && PassTimeToNextHang(end)) continue;
    StateChanged().wait(lock);
  }
  hangs.calls.erase(call);
  StateChanged().notify_all();
}

}  // namespace kernel

namespace core {

void OweHang(DWORD milliseconds) { kernel::owedHang += milliseconds; }

void WaitLettingHangsEnd(const std::function<bool()>& done) {
  std::unique_lock<std::recursive_mutex> lock(Lock());
  while (!done()) {
    if (kernel::PassTimeToNextHang(~DWORD{0})) continue;
    kernel::StateChanged().wait(lock);
  }
}

}  // namespace core

}  // namespace sim
