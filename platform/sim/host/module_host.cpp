#include "platform/sim/host/module_host.h"

#include "frame/module.h"
#include "platform/sim/machine.h"

namespace sim {
namespace host {
namespace {
bool g_loaded = false;
// Stands for the module's instance handle; templates are looked up by it.
HINSTANCE const kModuleInstance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000));
// Dialog template 1000 of the module's resources: a hidden popup with a caption and no controls.
constexpr DWORD kDialogStyle = 0x80C00040u;  // WS_POPUP | WS_CAPTION | DS_SETFONT, not WS_VISIBLE
}  // namespace

void Load() {
  if (g_loaded) return;
  RegisterDialogTemplate(IDD_SPIDLG, kDialogStyle, "Tavrin", 0);
  ModuleAttach(kModuleInstance);
  g_loaded = true;
}

void Unload() {
  if (!g_loaded) return;
  ModuleDetach();
  g_loaded = false;
}

bool Release() {
  if (!g_loaded) return true;
  if (ModuleSelfReferences() > 0) return false;
  Unload();
  return true;
}

bool Loaded() { return g_loaded; }

void Start() {
  Load();
  InitDLL();
}

void Stop() { ReleaseDLL(); }

SPIDLG* Synchronizer() { return SyncDialog; }

}  // namespace host
}  // namespace sim
