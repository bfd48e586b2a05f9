// The DLL's entry point. It runs under the loader lock, so it only hands the instance over on load
// and the teardown on FreeLibrary; nothing here waits for another thread.
#include "frame/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The module does nothing per thread.
      DisableThreadLibraryCalls(instance);
      ModuleAttach(instance);
      break;
    case DLL_PROCESS_DETACH:
      // A null reserved argument is FreeLibrary. Otherwise the process is ending: its other
      // threads are gone and COM may be too, so nothing is touched and the system reclaims all.
      if (!reserved) ModuleDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
