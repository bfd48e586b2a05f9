// A host for Tavrin.dll as the sound card's software runs it: load the module, call InitDLL on a GUI
// thread, run that thread's message loop for a moment, call ReleaseDLL, unload. Then it checks what
// the module left behind and says so through its exit code (0: nothing wrong).
//
//   tavrin_smoke_host [path of Tavrin.dll]     default: Tavrin.dll next to this program
//
// Two full cycles run, so a second load must start afresh after the first unload. A module thread
// holds a reference on the module while it runs, so a thread left running shows up as a module
// that is still loaded after FreeLibrary. The first line printed names the Windows version the
// program sees, so a caller can tell that the version it asked for is the one in effect.
//
// Exit codes: 0 passed; 2 the module was loaded already; 3 it cannot be loaded; 4 an export is
// missing; 5 dialog template 1000 or the version information differs; 6 no single hidden dialog of
// the module while it runs; 7 a window of the module after ReleaseDLL; 8 COM still initialised on
// the host thread after ReleaseDLL; 9 the module still loaded after FreeLibrary.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>

#include "resources/dialog1000.h"

namespace {

enum ExitCode : int {
  kPassed = 0,
  kAlreadyLoaded = 2,
  kLoadFailed = 3,
  kExportMissing = 4,
  kResourceWrong = 5,
  kWindowWrong = 6,
  kWindowLeft = 7,
  kComLeft = 8,
  kModuleLeft = 9,
};

constexpr DWORD kPumpMilliseconds = 1000;
constexpr int kCycles = 2;
constexpr char kDialogClass[] = "#32770";
constexpr char kModuleName[] = "Tavrin.dll";

typedef void(__cdecl* ExportFn)();

int Fail(int code, const char* what) {
  std::printf("FAIL: %s\n", what);
  return code;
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

// Top-level windows of this thread that were created from the module's resources.
struct ModuleWindows {
  HMODULE module;
  HWND first;
  int count;
};

BOOL CALLBACK CollectModuleWindow(HWND window, LPARAM context) {
  ModuleWindows* found = reinterpret_cast<ModuleWindows*>(context);
  if (reinterpret_cast<HMODULE>(GetWindowLongPtrA(window, GWLP_HINSTANCE)) == found->module) {
    if (found->count == 0) found->first = window;
    ++found->count;
  }
  return TRUE;
}

ModuleWindows FindModuleWindows(HMODULE module) {
  ModuleWindows found = {module, nullptr, 0};
  EnumThreadWindows(GetCurrentThreadId(), CollectModuleWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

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

bool CheckResources(HMODULE module) {
  const WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  if (language != TAVRIN_RESOURCE_LANGUAGE) return false;
  HRSRC found = FindResourceExA(module, reinterpret_cast<LPCSTR>(RT_DIALOG), MAKEINTRESOURCEA(TAVRIN_DIALOG_ID),
                                language);
  if (!found) return false;
  HGLOBAL loaded = LoadResource(module, found);
  const DLGTEMPLATE* dialog = loaded ? static_cast<const DLGTEMPLATE*>(LockResource(loaded)) : nullptr;
  if (!dialog) return false;
  if (dialog->style != static_cast<DWORD>(TAVRIN_DIALOG_STYLE) || dialog->dwExtendedStyle != TAVRIN_DIALOG_EXSTYLE ||
      dialog->cdit != 0 || dialog->x != TAVRIN_DIALOG_X || dialog->y != TAVRIN_DIALOG_Y ||
      dialog->cx != TAVRIN_DIALOG_WIDTH || dialog->cy != TAVRIN_DIALOG_HEIGHT) {
    return false;
  }
  const WORD* at = reinterpret_cast<const WORD*>(dialog + 1);
  if (*at != 0) return false;  // no menu
  ++at;
  if (*at != 0) return false;  // the default dialog class
  ++at;
  if (!SameText(at, TAVRIN_DIALOG_CAPTION)) return false;
  at = SkipText(at);
  if (*at != TAVRIN_DIALOG_FONT_SIZE) return false;
  ++at;
  if (!SameText(at, TAVRIN_DIALOG_FONT_FACE)) return false;
  return FindResourceA(module, MAKEINTRESOURCEA(VS_VERSION_INFO), reinterpret_cast<LPCSTR>(RT_VERSION)) != nullptr;
}

// The synchronizer's window as the module is running: one hidden dialog of the module, with the
// template's caption and no controls.
bool CheckRunningWindow(HMODULE module, HWND* window) {
  const ModuleWindows found = FindModuleWindows(module);
  if (found.count != 1) return false;
  *window = found.first;
  char className[64] = {};
  char caption[64] = {};
  GetClassNameA(found.first, className, sizeof(className));
  GetWindowTextA(found.first, caption, sizeof(caption));
  return std::strcmp(className, kDialogClass) == 0 && std::strcmp(caption, TAVRIN_DIALOG_CAPTION) == 0 &&
         !IsWindowVisible(found.first) && GetWindow(found.first, GW_CHILD) == nullptr;
}

// COM is back to uninitialised on this thread exactly when a fresh CoInitialize is the first one.
bool ComIsUninitialised() {
  const HRESULT hr = CoInitialize(nullptr);
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr == S_OK;
}

int RunCycle(const char* path) {
  if (GetModuleHandleA(kModuleName)) return Fail(kAlreadyLoaded, "the module is loaded before LoadLibrary");

  HMODULE module = LoadLibraryA(path);
  if (!module) {
    std::printf("LoadLibrary error %lu\n", GetLastError());
    return Fail(kLoadFailed, "LoadLibrary");
  }
  Pass("LoadLibrary");
  ExportFn initDll = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "InitDLL")));
  ExportFn releaseDll = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "ReleaseDLL")));
  if (!initDll || !releaseDll) {
    FreeLibrary(module);
    return Fail(kExportMissing, "InitDLL and ReleaseDLL exported by name");
  }
  if (!CheckResources(module)) {
    FreeLibrary(module);
    return Fail(kResourceWrong, "dialog template 1000 and version information");
  }
  Pass("exports, dialog template 1000, version information");

  initDll();
  HWND window = nullptr;
  const bool windowRight = CheckRunningWindow(module, &window);
  PumpMessages(kPumpMilliseconds);
  releaseDll();
  if (!windowRight) {
    FreeLibrary(module);
    return Fail(kWindowWrong, "one hidden dialog \"" TAVRIN_DIALOG_CAPTION "\" without controls while running");
  }
  Pass("InitDLL, message loop, ReleaseDLL");
  if (IsWindow(window) || FindModuleWindows(module).count != 0) {
    FreeLibrary(module);
    return Fail(kWindowLeft, "no window of the module after ReleaseDLL");
  }
  if (!ComIsUninitialised()) {
    FreeLibrary(module);
    return Fail(kComLeft, "COM uninitialised on the host thread after ReleaseDLL");
  }
  Pass("no window and no COM initialisation left");

  FreeLibrary(module);
  if (GetModuleHandleA(kModuleName)) return Fail(kModuleLeft, "the module unloaded by FreeLibrary (no thread of it left)");
  Pass("FreeLibrary unloads the module");
  return kPassed;
}

// Tavrin.dll in the folder of this program.
bool DefaultModulePath(char* path, DWORD size) {
  const DWORD length = GetModuleFileNameA(nullptr, path, size);
  if (length == 0 || length >= size) return false;
  char* slash = std::strrchr(path, '\\');
  char* name = slash ? slash + 1 : path;
  const size_t room = size - static_cast<size_t>(name - path);
  if (std::strlen(kModuleName) + 1 > room) return false;
  std::memcpy(name, kModuleName, std::strlen(kModuleName) + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char path[MAX_PATH];
  if (argc > 1) {
    std::snprintf(path, sizeof(path), "%s", argv[1]);
  } else if (!DefaultModulePath(path, sizeof(path))) {
    return Fail(kLoadFailed, "path of the module");
  }
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExA(&version);
  std::printf("Windows %lu.%lu (%s), module %s\n", version.dwMajorVersion, version.dwMinorVersion,
              version.dwMajorVersion >= 6 ? "endpoint path" : "legacy path", path);
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    std::printf("cycle %d\n", cycle);
    const int result = RunCycle(path);
    if (result != kPassed) return result;
  }
  std::printf("passed\n");
  return kPassed;
}
