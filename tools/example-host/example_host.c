/* An example host for Tavrin.dll, written in C: what a sound card's software does to run the module.
 *
 *   tavrin_example_host [--seconds N] [--devices FILE] [PATH OF Tavrin.dll]
 *
 * 1. The host thread enters a single-threaded apartment: the card's events reach the module as
 *    calls into this apartment, which COM delivers through this thread's messages.
 * 2. Tavrin.dll is loaded (default: the one beside this program) and its two exports looked up.
 * 3. InitDLL, on this thread. The module now has its hidden window. Without one it does nothing,
 *    and says nothing (under Wine: no display and no null graphics driver), so the host says it.
 * 4. The thread runs its message loop: N seconds, or without --seconds until Ctrl+C.
 * 5. ReleaseDLL on the same thread, then FreeLibrary, then CoUninitialize.
 *
 * --devices FILE is for test machines only: before step 3 the substitute device service
 * (tools/device-service) is given the devices FILE describes, in the words of scenario files'
 * `device` lines; when it cannot read them the host prints the service's reason. A real card's
 * service lists the card's own devices.
 *
 * Exit codes: 0 ran and stopped; 2 usage; 3 COM could not be initialised; 4 Tavrin.dll cannot be
 * loaded or lacks an export; 5 the module made no window, so it does nothing; 6 the substitute
 * device service is not registered, or refused the devices.
 */
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/device_service_com.h"
#include "include/tavrin.h"
#include "service_control_com.h"

enum {
  kRan = 0,
  kUsage = 2,
  kNoCom = 3,
  kNoModule = 4,
  kNoWindow = 5,
  kNoDevices = 6,
};

static DWORD g_hostThread;

/* Ctrl+C and the like arrive on a thread of their own; the loop on the host thread ends. */
static BOOL WINAPI OnConsoleEvent(DWORD event) {
  (void)event;
  PostThreadMessageA(g_hostThread, WM_QUIT, 0, 0);
  return TRUE;
}

struct ModuleWindow {
  HMODULE module;
  HWND window;
};

static BOOL CALLBACK FindModuleWindow(HWND window, LPARAM context) {
  struct ModuleWindow* found = (struct ModuleWindow*)context;
  if ((HMODULE)GetWindowLongPtrA(window, GWLP_HINSTANCE) != found->module) return TRUE;
  found->window = window;
  return FALSE;
}

/* The test machine's devices, given to the substitute service. Returns 0 when it took them. */
static int DescribeDevices(const char* file) {
  IDeviceServiceControl* control = NULL;
  WCHAR path[MAX_PATH];
  DWORD line = 0;
  char reason[512];
  HRESULT result;
  if (!MultiByteToWideChar(CP_ACP, 0, file, -1, path, MAX_PATH)) {
    fprintf(stderr, "tavrin_example_host: %s: the name is too long\n", file);
    return kNoDevices;
  }
  result = CoCreateInstance(&CLSID_DeviceService, NULL, CLSCTX_LOCAL_SERVER, &IID_IDeviceServiceControl,
                            (void**)&control);
  if (FAILED(result)) {
    fprintf(stderr,
            "tavrin_example_host: no substitute device service (0x%08lX): register it with "
            "tools/wine/register-service.sh\n",
            (unsigned long)result);
    return kNoDevices;
  }
  result = control->lpVtbl->LoadDevices(control, path, &line);
  if (FAILED(result)) {
    if (SUCCEEDED(control->lpVtbl->GetDescriptionError(control, &line, sizeof reason, reason)) && reason[0]) {
      fprintf(stderr, "tavrin_example_host: %s: %s\n", file, reason);
    } else {
      fprintf(stderr, "tavrin_example_host: %s: refused (0x%08lX)\n", file, (unsigned long)result);
    }
  } else {
    printf("the substitute device service lists the devices of %s\n", file);
  }
  /* The module's own instance keeps the service running from here on. */
  control->lpVtbl->Release(control);
  return FAILED(result) ? kNoDevices : kRan;
}

/* The path of Tavrin.dll beside this program. */
static void ModuleBesideProgram(char* path, DWORD size) {
  DWORD length = GetModuleFileNameA(NULL, path, size);
  char* slash;
  if (length == 0 || length >= size) length = 0;
  path[length] = '\0';
  slash = strrchr(path, '\\');
  if (slash) slash[1] = '\0';
  else path[0] = '\0';
  if (strlen(path) + sizeof(TAVRIN_MODULE_NAME) <= size) strcat(path, TAVRIN_MODULE_NAME);
}

/* Dispatches this thread's messages until the time is up (0: until Ctrl+C). */
static void RunMessageLoop(DWORD seconds) {
  UINT_PTR timer = seconds ? SetTimer(NULL, 0, seconds * 1000, NULL) : 0;
  MSG message;
  while (GetMessageA(&message, NULL, 0, 0) > 0) {
    if (message.hwnd == NULL && message.message == WM_TIMER && message.wParam == timer) break;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  if (timer) KillTimer(NULL, timer);
}

static int Usage(void) {
  fprintf(stderr, "usage: tavrin_example_host [--seconds N] [--devices FILE] [PATH OF Tavrin.dll]\n");
  return kUsage;
}

int main(int argc, char** argv) {
  char modulePath[MAX_PATH] = "";
  const char* devices = NULL;
  DWORD seconds = 0;
  int i;
  int status = kRan;
  HMODULE module;
  TavrinExportFn init;
  TavrinExportFn release;
  struct ModuleWindow found;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = NULL;
      unsigned long value = strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || value == 0 || value > 86400) return Usage();
      seconds = (DWORD)value;
    } else if (strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
      devices = argv[++i];
    } else if (argv[i][0] == '-' || modulePath[0] != '\0' || strlen(argv[i]) >= sizeof(modulePath)) {
      return Usage();
    } else {
      strcpy(modulePath, argv[i]);
    }
  }
  if (modulePath[0] == '\0') ModuleBesideProgram(modulePath, sizeof(modulePath));

  /* 1. */
  if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) {
    fprintf(stderr, "tavrin_example_host: COM could not be initialised\n");
    return kNoCom;
  }
  g_hostThread = GetCurrentThreadId();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  if (devices && (status = DescribeDevices(devices)) != kRan) {
    CoUninitialize();
    return status;
  }

  /* 2. */
  module = LoadLibraryA(modulePath);
  init = module ? (TavrinExportFn)(void*)GetProcAddress(module, TAVRIN_INIT_EXPORT) : NULL;
  release = module ? (TavrinExportFn)(void*)GetProcAddress(module, TAVRIN_RELEASE_EXPORT) : NULL;
  if (!init || !release) {
    fprintf(stderr, "tavrin_example_host: %s cannot be loaded or lacks its exports (error %lu)\n", modulePath,
            (unsigned long)GetLastError());
    if (module) FreeLibrary(module);
    CoUninitialize();
    return kNoModule;
  }

  /* 3. */
  init();
  found.module = module;
  found.window = NULL;
  EnumThreadWindows(GetCurrentThreadId(), FindModuleWindow, (LPARAM)&found);
  if (found.window) {
    printf("Tavrin started: its hidden window is %s\n", IsWindowVisible(found.window) ? "visible (wrong)" : "there");
  } else {
    fprintf(stderr,
            "tavrin_example_host: Tavrin made no window, so it does nothing. Under Wine without a display, "
            "set the null graphics driver (HKCU\\Software\\Wine\\Drivers, Graphics = null; see docs/hosting.md)\n");
    status = kNoWindow;
  }

  /* 4. */
  if (status == kRan) {
    if (seconds) printf("running its message loop for %lu s\n", (unsigned long)seconds);
    else printf("running its message loop; Ctrl+C stops it\n");
    fflush(stdout);
    RunMessageLoop(seconds);
  }

  /* 5. */
  release();
  FreeLibrary(module);
  CoUninitialize();
  if (status == kRan) printf("Tavrin stopped and unloaded\n");
  return status;
}
