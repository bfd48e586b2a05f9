// The parts of every simulated machine, which Reset() and ResetCounters() drive directly, in a fixed
// order, rather than through registrations made by static initialisers: each part lives in its own
// source, but no part can be left out of a machine, and the order does not depend on link order.
#pragma once
#include <functional>
#include <vector>

#include "platform/win.h"

namespace sim::core {

// ---- the core, cleared under the machine's lock
void ResetRegistry();
// Clears the COM runtime's tables; returns the CoTaskMem blocks of the old machine, which the
// caller frees once the services have been reset (a service thread may still read one).
std::vector<void*> ResetComRuntime();
void ResetVersion();
// Frees blocks returned by ResetComRuntime.
void FreeComBlocks(std::vector<void*>& blocks);

// ---- the services, reset without the lock held (the kernel joins threads that may need it)
// The kernel first: it stops the endpoint service's thread and lets go of the old machine's
// threads, windows and idle actions, so no thread of the old machine runs into a service below.
void ResetKernel();
// Each of these clears its own state; the two services with a class register it with the COM
// runtime for the new machine.
void ResetCardService();
void ResetEndpointService();
void ResetDirectSound();
void ResetSetupApi();
void ResetShell();

// ---- a call that is to hang (machine.cpp to the kernel)
// The calling thread's current call to the card's service is answered `milliseconds` later; the
// kernel makes it wait when the call ends (sim::EndOutgoingCall). Several rules add up.
void OweHang(DWORD milliseconds);

// Blocks the calling thread until done() holds (asked under the machine's lock, and again whenever
// the machine's state changes), letting the clock run to the end of hanging calls while nothing
// else can move the machine: a wait for another thread that may be held up in one.
void WaitLettingHangsEnd(const std::function<bool()>& done);

// ---- the per-start counts (ResetCounters, and every Reset)
void ResetWindowCounters();    // posted messages
void ResetRegistryCounters();  // the module's writes
void ResetCardCounters();      // selections, pauses, feature writes, the control handed out first
void ResetShellCounters();     // tool launches

}  // namespace sim::core
