// The module's life in its host process: exports, load and unload.
#pragma once
#include "platform/win.h"

// The exports are declared once, in the header hosts include; here they are defined, so exported.
#ifdef _WIN32
#define TAVRIN_API __declspec(dllexport)
#endif
#include "include/tavrin.h"

// The module has been mapped into the process (instance: where its templates are).
void ModuleAttach(HINSTANCE instance);
// The module is being unloaded: the application object's ExitInstance runs, and every module-wide
// value goes back to what it was at load, so a later load starts afresh.
void ModuleDetach();
