// Loads the module into the simulated machine and calls it as its host process would: on the
// host thread, which dispatches the thread's messages between calls.
#pragma once
#include "synchronizer/spidlg.h"

namespace sim {
namespace host {

// Maps the module: its dialog templates become available and every module-wide value is as at
// a first load. Loading an already loaded module does nothing.
void Load();
// Unloads the module: the application object's ExitInstance runs and the module-wide values go.
void Unload();
// The host lets go of the module as FreeLibrary does on Windows: the module is unloaded (Unload)
// unless it holds a reference on itself, as a running synchronizer does; then it stays loaded and
// running, and false says so.
bool Release();
bool Loaded();

// The exports, called on the calling (host) thread; Start loads the module first if needed.
void Start();  // InitDLL
void Stop();   // ReleaseDLL

// The synchronizer, or none.
SPIDLG* Synchronizer();

}  // namespace host
}  // namespace sim
