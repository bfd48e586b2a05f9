// The module's two exports and its application object. Neither export switches framework state:
// the framework finds the module's templates and window procedures with the module's own instance
// whoever calls (see CWinApp).
#include "frame/module.h"

#include <new>

#include "device/device_table.h"
#include "legacy/legacy_state.h"
#include "platform/module_thread.h"
#include "synchronizer/spidlg.h"

SPIDLG* SyncDialog = nullptr;

namespace {

// Whether a running synchronizer holds the module loaded.
bool g_modulePinned = false;

void UnpinAfterSynchronizer() {
  if (!g_modulePinned) return;
  g_modulePinned = false;
  UnpinModule();
}

// A synchronizer whose teardown gave up waiting for a pull on another thread: the pull may still
// read it, so it is never deleted nor touched again. COM on the host thread is uninitialised as its
// deletion would have done, and the module stays loaded for good, since the pull runs the module's
// code: the reference a running synchronizer holds becomes the abandoned one's, and the next start
// takes one of its own.
void LeaveToRunningPulls(SPIDLG* dialog) {
  dialog->NotifySink.UninitializeCom();
  if (g_modulePinned)
    g_modulePinned = false;
  else
    PinModule();  // the start could not pin; if this fails too, nothing more can be done
}

// Runs the whole teardown of one synchronizer: nothing it started (watcher thread, advise
// connections, endpoint registration) may outlive it, except for what a pull that teardown could
// not wait out still reads.
void DestroySynchronizer(SPIDLG* dialog) {
  dialog->Shutdown();
  dialog->DestroyWindow();
  if (dialog->LeftToRunningPulls)
    LeaveToRunningPulls(dialog);
  else
    delete dialog;
}

class CTavrinApp : public CWinApp {
 public:
  CTavrinApp() = default;
  ~CTavrinApp() override = default;
  // An unload without ReleaseDLL must leave no thread or registration calling into code that is
  // going. On Windows a running synchronizer keeps the module loaded, so the loader never gets here
  // with one; where an unload does reach it, the synchronizer is torn down as ReleaseDLL would.
  int ExitInstance() override {
    if (SPIDLG* dialog = SyncDialog) {
      SyncDialog = nullptr;
      DestroySynchronizer(dialog);
      UnpinAfterSynchronizer();
    }
    return CWinApp::ExitInstance();
  }
};

CTavrinApp theApp;

}  // namespace

extern "C" void InitDLL() {
  // A second start while one runs replaces it: the first is torn down completely rather than left
  // running with nobody to stop it.
  if (SPIDLG* previous = SyncDialog) {
    SyncDialog = nullptr;
    DestroySynchronizer(previous);
  }
  SPIDLG* dialog = new (std::nothrow) SPIDLG(nullptr);
  SyncDialog = dialog;
  if (!dialog) {
    UnpinAfterSynchronizer();
    return;
  }
  if (!g_modulePinned) g_modulePinned = PinModule();
  // Start-up runs inside the creation. If the window cannot be created, start-up never ran and
  // the object holds nothing that Shutdown would release besides itself.
  dialog->Create();
}

extern "C" void ReleaseDLL() {
  SPIDLG* dialog = SyncDialog;
  if (!dialog) return;
  DestroySynchronizer(dialog);
  SyncDialog = nullptr;
  // The host's own reference holds the module while this export returns.
  UnpinAfterSynchronizer();
}

void ModuleAttach(HINSTANCE instance) { tavrin::SetModuleInstance(instance); }

// The endpoint path keeps no module-wide value of its own: its enumerator, flags and client live in
// the synchronizer, and the device count belongs to the device table.
void ModuleDetach() {
  theApp.ExitInstance();
  ResetDeviceGlobals();
  ResetLegacyGlobals();
}
