// The module's life in its host process: exports, load and unload.
#pragma once
#include "platform/win.h"

extern "C" {
#ifdef _WIN32
__declspec(dllexport) void InitDLL();
__declspec(dllexport) void ReleaseDLL();
#else
void InitDLL();
void ReleaseDLL();
#endif
}

// The module has been mapped into the process (instance: where its templates are).
void ModuleAttach(HINSTANCE instance);
// The module is being unloaded: the application object's ExitInstance runs, and every module-wide
// value goes back to what it was at load, so a later load starts afresh.
void ModuleDetach();
