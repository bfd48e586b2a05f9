// The simulated machine never unmaps the module's code, so a module thread is a plain thread.
#include "platform/module_thread.h"

HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, LPDWORD threadId) {
  return CreateThread(nullptr, 0, start, parameter, 0, threadId);
}

// An unload on the simulated machine runs no loader lock: the module tears the synchronizer down
// itself, so there is nothing to hold it loaded for.
bool PinModule() { return true; }
void UnpinModule() {}
