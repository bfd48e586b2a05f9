// Threads that run the module's own code.
#pragma once
#include "platform/win.h"

// Starts a thread as CreateThread(nullptr, 0, start, parameter, 0, threadId) would: default
// security and stack, running at once; the handle is the caller's to close, none on failure.
//
// On Windows the thread holds a reference on the module from before it starts until it has left
// the module's code, and drops it as it exits. An unload can therefore never unmap code the thread
// still runs, and unloading never has to wait for the thread, which it could not do anyway: the
// loader lock it runs under is needed by every thread that ends. A module thread that is still
// running keeps the module loaded until it ends.
HANDLE CreateModuleThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, LPDWORD threadId);

// Keeps the module loaded while something outside it may still call into it: the device service's
// advise connections and the endpoint service's registration of a running synchronizer. A host
// that unloads the module without ReleaseDLL then leaves it resident, instead of the loader tearing
// the synchronizer down under its lock with calls into other processes. Each successful
// PinModule is paired with one UnpinModule; the caller of UnpinModule must itself be held in the
// module by another reference (the host's, while it calls an export).
bool PinModule();
void UnpinModule();
