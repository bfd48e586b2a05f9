// Pieces of the simulated machine's core that Reset() drives directly, in a fixed order, rather
// than through reset hooks: the registry, the COM runtime and the version live in their own sources
// but are part of every machine.
#pragma once
#include <vector>

namespace sim::core {

void ResetRegistry();
// Clears the COM runtime's tables; returns the CoTaskMem blocks of the old machine, which the
// caller frees once the services' reset hooks have run (a service thread may still read one).
std::vector<void*> ResetComRuntime();
void ResetVersion();
// Frees blocks returned by ResetComRuntime.
void FreeComBlocks(std::vector<void*>& blocks);

}  // namespace sim::core
