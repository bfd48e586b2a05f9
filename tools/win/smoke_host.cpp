// A host for Tavrin.dll as the sound card's software runs it, for what only a plain host shows:
// the module's exports and resources as the loader sees them, and whole cycles of loading it,
// starting it, stopping it and unloading it. It loads the module, checks the exports and the
// resources, calls InitDLL on its GUI thread, runs that thread's message loop for a moment, calls
// ReleaseDLL and unloads the module; twice, so that a second load must start afresh after the
// first unload. Its exit code says what went wrong (0: nothing).
//
//   tavrin_smoke_host [path of Tavrin.dll]     default: Tavrin.dll next to this program
//
// The first line printed names the Windows version the program sees, so that a caller can tell
// that the version it asked for is the one in effect.
//
// What the module does while it runs is the scenario runner's to check, on the real DLL under Wine
// as on the simulated platform (tools/wine/scenario-tests.sh): the hidden window without controls,
// the host thread's COM initialisation, the module's threads (the legacy path's watcher, none on
// the endpoint path), DirectSound priming's releases, the endpoint notification client and the
// enumerator, start-up without the card's device service, and that nothing is left after
// ReleaseDLL. This host keeps only what the runner's machine does not check: the runner's
// `unload` may leave a module that holds a reference on itself loaded, and only notes it, while
// here FreeLibrary after ReleaseDLL must unload the module, and the next load start it afresh.
//
// A thread of the module holds a reference on it while it runs, so one left running shows here as
// a module still loaded after FreeLibrary. A stopping thread lets its reference go as it ends,
// which may come a moment after ReleaseDLL has returned: the unload is waited for, up to a deadline.
//
// Each failure prints what was wanted and what was found instead:
//   FAIL: <what was wanted>: <what was found>
//
// Exit codes: 0 passed; 2 the module was loaded already; 3 it cannot be loaded; 4 an export is
// missing; 5 dialog template 1000 or the version information differs; 9 the module still loaded
// after FreeLibrary.
#include <windows.h>

#include <cstdio>
#include <string>

#include "resources/dialog1000.h"
#include "tools/win/support/prologue.h"

namespace {

// What a check wants, and the exit code that ends the program when it is not so.
struct Check {
  int exitCode;
  const char* wanted;
};
constexpr int kPassed = 0;
constexpr Check kNotLoadedBefore = {2, "the module not in the process before LoadLibrary"};
constexpr Check kLoads = {3, "LoadLibrary loads the module"};
constexpr Check kExports = {4, "InitDLL and ReleaseDLL exported by name"};
constexpr Check kResources = {5, "dialog template 1000 and version information as built"};
constexpr Check kUnloads = {9, "FreeLibrary unloads the module"};

// The message loop runs this long between InitDLL and ReleaseDLL.
constexpr DWORD kPumpMilliseconds = 250;
// How long a thread of the module that was told to stop may take to let the module go. Generous,
// since a busy machine may not schedule it for a while; a module that is gone ends the wait at once.
constexpr DWORD kUnloadDeadlineMilliseconds = 10000;
constexpr DWORD kUnloadPollMilliseconds = 10;
constexpr int kCycles = 2;
using winsupport::kModuleName;

int Fail(const Check& check, const char* found) {
  std::printf("FAIL: %s: %s\n", check.wanted, found);
  return check.exitCode;
}

void Pass(const char* what) { std::printf("ok: %s\n", what); }

// Every queued message is dispatched as it comes, for the given time: the card's events and the
// watcher's posts reach the module only through this loop.
void PumpMessages(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= milliseconds) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - elapsed, QS_ALLINPUT);
  }
}

// ---- Resources

// The variable part of a classic template holds 16-bit texts, each ending in a zero.
bool SameText(const WORD* at, const char* expected) {
  for (; *expected; ++at, ++expected) {
    if (*at != static_cast<WORD>(static_cast<unsigned char>(*expected))) return false;
  }
  return *at == 0;
}

const WORD* SkipText(const WORD* at) {
  while (*at) ++at;
  return at + 1;
}

// Null when dialog template 1000 and the version information are as the module is built with;
// else what differs.
const char* ResourceDifference(HMODULE module) {
  const WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  if (language != TAVRIN_RESOURCE_LANGUAGE) return "the template's language is not English (United States)";
  HRSRC found = FindResourceExA(module, reinterpret_cast<LPCSTR>(RT_DIALOG), MAKEINTRESOURCEA(TAVRIN_DIALOG_ID),
                                language);
  if (!found) return "no dialog template 1000 in English (United States)";
  HGLOBAL loaded = LoadResource(module, found);
  const DLGTEMPLATE* dialog = loaded ? static_cast<const DLGTEMPLATE*>(LockResource(loaded)) : nullptr;
  if (!dialog) return "dialog template 1000 cannot be loaded";
  if (dialog->style != static_cast<DWORD>(TAVRIN_DIALOG_STYLE) || dialog->dwExtendedStyle != TAVRIN_DIALOG_EXSTYLE)
    return "other styles";
  if (dialog->cdit != 0) return "controls in the template";
  if (dialog->x != TAVRIN_DIALOG_X || dialog->y != TAVRIN_DIALOG_Y || dialog->cx != TAVRIN_DIALOG_WIDTH ||
      dialog->cy != TAVRIN_DIALOG_HEIGHT) {
    return "another position or size";
  }
  const WORD* at = reinterpret_cast<const WORD*>(dialog + 1);
  if (*at != 0) return "a menu";
  ++at;
  if (*at != 0) return "a class of its own";
  ++at;
  if (!SameText(at, TAVRIN_DIALOG_CAPTION)) return "another caption";
  at = SkipText(at);
  if (*at != TAVRIN_DIALOG_FONT_SIZE) return "another font size";
  ++at;
  if (!SameText(at, TAVRIN_DIALOG_FONT_FACE)) return "another font";
  if (!FindResourceA(module, MAKEINTRESOURCEA(VS_VERSION_INFO), reinterpret_cast<LPCSTR>(RT_VERSION)))
    return "no version information";
  return nullptr;
}

// ---- One cycle

int RunModule(HMODULE module) {
  const winsupport::ModuleExports exports = winsupport::ExportsOf(module);
  if (!exports) {
    return Fail(kExports, !exports.init && !exports.release ? "neither is"
                          : !exports.init                   ? "InitDLL is not"
                                                            : "ReleaseDLL is not");
  }
  if (const char* difference = ResourceDifference(module))
    return Fail(kResources, difference);
  Pass("exports, dialog template 1000, version information");

  exports.init();
  PumpMessages(kPumpMilliseconds);
  exports.release();
  Pass("InitDLL, message loop, ReleaseDLL");
  return kPassed;
}

// True once the module is no longer in the process, within the deadline.
bool UnloadedInTime() {
  const DWORD start = GetTickCount();
  while (GetModuleHandleA(kModuleName)) {
    if (GetTickCount() - start >= kUnloadDeadlineMilliseconds) return false;
    Sleep(kUnloadPollMilliseconds);
  }
  return true;
}

int RunCycle(const char* path) {
  if (GetModuleHandleA(kModuleName))
    return Fail(kNotLoadedBefore, "it is");

  HMODULE module = LoadLibraryA(path);
  if (!module) {
    char error[32];
    std::snprintf(error, sizeof(error), "error %lu", GetLastError());
    return Fail(kLoads, error);
  }
  Pass("LoadLibrary");
  const int result = RunModule(module);
  FreeLibrary(module);
  if (result != kPassed) return result;
  if (!UnloadedInTime())
    return Fail(kUnloads, "still loaded (a thread of it still running?)");
  Pass("FreeLibrary unloads the module");
  return kPassed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1 && winsupport::ProgramFolder().empty())
    return Fail(kLoads, "the path of this program, for the module beside it, cannot be read");
  const std::string path = argc > 1 ? std::string(argv[1]) : winsupport::ModuleBesideProgram();
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExA(&version);
  std::printf("Windows %lu.%lu build %lu, module %s\n", version.dwMajorVersion, version.dwMinorVersion,
              version.dwBuildNumber, path.c_str());
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    std::printf("cycle %d\n", cycle);
    const int result = RunCycle(path.c_str());
    if (result != kPassed) return result;
  }
  std::printf("passed\n");
  return kPassed;
}
