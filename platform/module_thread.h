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
