// A host for Tavrin.dll as the sound card's software runs it: load the module, call InitDLL on a GUI
// thread, run that thread's message loop for a moment, call ReleaseDLL, unload. Then it checks what
// the module did and what it left behind, and says so through its exit code (0: nothing wrong).
//
//   tavrin_smoke_host [path of Tavrin.dll]     default: Tavrin.dll next to this program
//
// It runs where no device service is installed, so the module must start with no device table and
// stop cleanly. Two full cycles run, so a second load must start afresh after the first unload.
// The first line printed names the Windows version the program sees, so a caller can tell that the
// version it asked for is the one in effect; that version chooses the path the checks expect.
//
// What the module does is seen from outside, never by asking it:
//  - its threads are the threads whose start address lies inside its image (a Toolhelp32 snapshot,
//    with each thread's start address), compared before InitDLL, after it and after ReleaseDLL;
//  - its calls to DirectSound and to CoCreateInstance go through entries of its import table that
//    the host points at recorders of its own before InitDLL; they forward every call and record it,
//    and the endpoint enumerator the module gets is wrapped so its registrations and its last
//    release are seen too;
//  - a module thread holds a reference on the module while it runs, so one left running also shows
//    up as a module that is still loaded after FreeLibrary.
// DirectSound is a load-time import of the module, so dsound.dll in the process says nothing about
// priming; the recorders do. Ending a thread is asynchronous, so the wait for the module's threads
// to be gone after ReleaseDLL is bounded by a deadline (a wait on their handles, then snapshots
// until none is listed) instead of being assumed; every other check reads state that the calls
// have already settled.
//
// Legacy path (before NT 6): priming opens each DirectSound device once and releases it, the
// registry watcher is the one thread InitDLL adds, it runs until ReleaseDLL stops it, and then no
// thread that InitDLL added is left. Endpoint path (NT 6 on): the module creates the endpoint
// enumerator, registers its notification client while it runs, unregisters that same client and
// releases the enumerator in ReleaseDLL, uses no DirectSound and starts no thread of its own. On
// both, every other class the module asks COM for is absent (there is no device service).
//
// Exit codes: 0 passed; 2 the module was loaded already; 3 it cannot be loaded; 4 an export is
// missing; 5 dialog template 1000 or the version information differs; 6 no single hidden dialog of
// the module while it runs; 7 a window of the module after ReleaseDLL; 8 COM still initialised on
// the host thread after ReleaseDLL; 9 the module still loaded after FreeLibrary; 10 the module's
// imports cannot be recorded; 11 a class besides the endpoint enumerator could be created (a
// device service is present, so the run proves nothing about its absence); 12 the threads InitDLL
// added are not the ones its path starts; 13 the watcher ended before ReleaseDLL; 14 a thread of the
// module, or on the legacy path any thread InitDLL added, is left after ReleaseDLL; 15 DirectSound
// priming is not what the path does; 16 the use of the endpoint service is not what the path does.
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>
#include <mmsystem.h>
#include <dsound.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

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
  kInterposeFailed = 10,
  kServicePresent = 11,
  kThreadsWrong = 12,
  kWatcherEnded = 13,
  kThreadLeft = 14,
  kPrimingWrong = 15,
  kEndpointWrong = 16,
};

constexpr DWORD kPumpMilliseconds = 1000;
// How long a thread that was told to stop may take to be gone from the process. Generous, since a
// busy machine may not schedule it for a while; a thread that is gone ends the wait at once.
constexpr DWORD kThreadExitDeadlineMilliseconds = 10000;
constexpr DWORD kThreadPollMilliseconds = 10;
constexpr int kCycles = 2;
constexpr char kDialogClass[] = "#32770";
constexpr char kModuleName[] = "Tavrin.dll";
constexpr char kEndpointServiceModule[] = "mmdevapi.dll";
constexpr char kDirectSoundModule[] = "dsound.dll";
constexpr char kComModule[] = "ole32.dll";
constexpr int kMaxDirectSoundDevices = 16;
// NtQueryInformationThread's class for the address a thread was started at.
constexpr ULONG kThreadStartAddressClass = 9;
constexpr LONG kStatusSuccess = 0;

typedef void(__cdecl* ExportFn)();
typedef LONG(NTAPI* QueryThreadFn)(HANDLE thread, ULONG infoClass, PVOID info, ULONG size, PULONG returned);
typedef HRESULT(WINAPI* DirectSoundEnumerateFn)(LPDSENUMCALLBACKA callback, LPVOID context);
typedef HRESULT(WINAPI* DirectSoundCreate8Fn)(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer);
typedef HRESULT(WINAPI* CoCreateInstanceFn)(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out);

int Fail(int code, const char* what) {
  std::printf("FAIL: %s\n", what);
  return code;
}

void Pass(const char* what) { std::printf("ok: %s\n", what); }

bool IsEndpointPath() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion >= 6;
}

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

// ---- Windows of the module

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

// ---- Threads of the process

struct ImageRange {
  ULONG_PTR begin;
  ULONG_PTR end;
  bool Holds(ULONG_PTR address) const { return address >= begin && address < end; }
};

ImageRange ImageOf(HMODULE module) {
  const BYTE* base = reinterpret_cast<const BYTE*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const ULONG_PTR begin = reinterpret_cast<ULONG_PTR>(base);
  return {begin, begin + nt->OptionalHeader.SizeOfImage};
}

struct ThreadEntry {
  DWORD id;
  ULONG_PTR start;  // 0 where it cannot be read
};

typedef std::vector<ThreadEntry> ThreadList;

QueryThreadFn g_queryThread = nullptr;

ULONG_PTR ThreadStartAddress(DWORD threadId) {
  if (!g_queryThread) return 0;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (!thread) return 0;
  PVOID start = nullptr;
  const LONG status = g_queryThread(thread, kThreadStartAddressClass, &start, sizeof(start), nullptr);
  CloseHandle(thread);
  return status == kStatusSuccess ? reinterpret_cast<ULONG_PTR>(start) : 0;
}

// The threads of this process now. False if no snapshot could be taken.
bool SnapshotThreads(ThreadList* threads) {
  threads->clear();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) threads->push_back({entry.th32ThreadID, 0});
  }
  CloseHandle(snapshot);
  for (ThreadEntry& thread : *threads) thread.start = ThreadStartAddress(thread.id);
  return true;
}

bool Listed(const ThreadList& threads, DWORD id) {
  for (const ThreadEntry& thread : threads) {
    if (thread.id == id) return true;
  }
  return false;
}

// The threads of `now` that `before` does not list.
ThreadList Added(const ThreadList& before, const ThreadList& now) {
  ThreadList added;
  for (const ThreadEntry& thread : now) {
    if (!Listed(before, thread.id)) added.push_back(thread);
  }
  return added;
}

ThreadList StartedIn(const ThreadList& threads, const ImageRange& image) {
  ThreadList inside;
  for (const ThreadEntry& thread : threads) {
    if (image.Holds(thread.start)) inside.push_back(thread);
  }
  return inside;
}

void PrintThreads(const char* what, const ThreadList& threads) {
  std::printf("%s: %u thread(s)", what, static_cast<unsigned>(threads.size()));
  for (const ThreadEntry& thread : threads) {
    HMODULE owner = nullptr;
    char path[MAX_PATH] = "?";
    if (thread.start && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                           reinterpret_cast<LPCSTR>(thread.start), &owner)) {
      GetModuleFileNameA(owner, path, sizeof(path));
    }
    const char* slash = std::strrchr(path, '\\');
    std::printf(" [%lu started in %s]", thread.id, slash ? slash + 1 : path);
  }
  std::printf("\n");
}

// ---- Recorders on the module's imports

// What the module asked of DirectSound, COM and the endpoint service during one cycle.
struct ImportRecord {
  int enumerations;
  int devicesOffered;  // output devices with a GUID and a driver module, as priming counts them
  GUID offered[kMaxDirectSoundDevices];
  int openedPerDevice[kMaxDirectSoundDevices];
  int creations;
  int creationsOfOthers;  // for a device the enumeration did not offer
  int heldCount;
  IDirectSound8* held[kMaxDirectSoundDevices];  // each with a reference of the host's own
  int classRequests;      // CoCreateInstance of any class but the endpoint enumerator
  int classesCreated;
  int enumeratorsCreated;
  LONG enumeratorsAlive;
  int registrations;
  HRESULT registerResult;
  IMMNotificationClient* registered;
  int unregistrations;
  HRESULT unregisterResult;
  IMMNotificationClient* unregistered;
};

ImportRecord g_record;
DirectSoundEnumerateFn g_directSoundEnumerate = nullptr;
DirectSoundCreate8Fn g_directSoundCreate8 = nullptr;
CoCreateInstanceFn g_coCreateInstance = nullptr;

struct EnumerationForward {
  LPDSENUMCALLBACKA callback;
  LPVOID context;
};

BOOL CALLBACK RecordOfferedDevice(LPGUID device, LPCSTR description, LPCSTR driverModule, LPVOID raw) {
  const EnumerationForward* forward = static_cast<const EnumerationForward*>(raw);
  if (device && driverModule && driverModule[0] && g_record.devicesOffered < kMaxDirectSoundDevices) {
    g_record.offered[g_record.devicesOffered++] = *device;
  }
  return forward->callback(device, description, driverModule, forward->context);
}

HRESULT WINAPI RecordDirectSoundEnumerate(LPDSENUMCALLBACKA callback, LPVOID context) {
  ++g_record.enumerations;
  EnumerationForward forward = {callback, context};
  return g_directSoundEnumerate(callback ? RecordOfferedDevice : nullptr, callback ? &forward : context);
}

HRESULT WINAPI RecordDirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer) {
  ++g_record.creations;
  int index = -1;
  for (int i = 0; device && i < g_record.devicesOffered; ++i) {
    if (IsEqualGUID(*device, g_record.offered[i])) index = i;
  }
  if (index < 0)
    ++g_record.creationsOfOthers;
  else
    ++g_record.openedPerDevice[index];
  const HRESULT hr = g_directSoundCreate8(device, object, outer);
  // The host's own reference tells afterwards whether the module dropped its own: the host's
  // release must then be the last.
  if (SUCCEEDED(hr) && object && *object && g_record.heldCount < kMaxDirectSoundDevices) {
    (*object)->AddRef();
    g_record.held[g_record.heldCount++] = *object;
  }
  return hr;
}

// The endpoint enumerator as the module sees it: every call goes to the real one, registrations and
// the wrapper's own references are recorded.
class RecordingEnumerator final : public IMMDeviceEnumerator {
 public:
  explicit RecordingEnumerator(IMMDeviceEnumerator* real) : real_(real) {
    InterlockedIncrement(&g_record.enumeratorsAlive);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMMDeviceEnumerator))) {
      *out = static_cast<IMMDeviceEnumerator*>(this);
      AddRef();
      return S_OK;
    }
    return real_->QueryInterface(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) {
      real_->Release();
      InterlockedDecrement(&g_record.enumeratorsAlive);
      delete this;
    }
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    return real_->EnumAudioEndpoints(flow, mask, out);
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    return real_->GetDefaultAudioEndpoint(flow, role, out);
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override { return real_->GetDevice(id, out); }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    const HRESULT hr = real_->RegisterEndpointNotificationCallback(client);
    ++g_record.registrations;
    g_record.registerResult = hr;
    g_record.registered = client;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    const HRESULT hr = real_->UnregisterEndpointNotificationCallback(client);
    ++g_record.unregistrations;
    g_record.unregisterResult = hr;
    g_record.unregistered = client;
    return hr;
  }

 private:
  ~RecordingEnumerator() = default;

  IMMDeviceEnumerator* real_;
  LONG refs_ = 1;
};

HRESULT WINAPI RecordCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  const HRESULT hr = g_coCreateInstance(clsid, outer, context, iid, out);
  if (!IsEqualCLSID(clsid, __uuidof(MMDeviceEnumerator))) {
    ++g_record.classRequests;
    if (SUCCEEDED(hr)) ++g_record.classesCreated;
    return hr;
  }
  if (FAILED(hr) || !out || !*out || !IsEqualIID(iid, __uuidof(IMMDeviceEnumerator))) return hr;
  RecordingEnumerator* wrapper = new (std::nothrow) RecordingEnumerator(static_cast<IMMDeviceEnumerator*>(*out));
  if (!wrapper) {
    static_cast<IUnknown*>(*out)->Release();
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  ++g_record.enumeratorsCreated;
  *out = static_cast<IMMDeviceEnumerator*>(wrapper);
  return hr;
}

// Points the module's import-table entry for `function` of `dll` at `replacement`; `original`
// receives what the loader had put there. False if the module imports no such function by name.
bool InterposeImport(HMODULE module, const char* dll, const char* function, void* replacement, void** original) {
  BYTE* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  for (const IMAGE_IMPORT_DESCRIPTOR* descriptor =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) continue;
    // The names come from the lookup table; the address table holds what the loader bound.
    if (descriptor->OriginalFirstThunk == 0) return false;
    const IMAGE_THUNK_DATA* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
    IMAGE_THUNK_DATA* bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++bound) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&bound->u1.Function, sizeof(bound->u1.Function), PAGE_READWRITE, &protection)) return false;
      *original = reinterpret_cast<void*>(bound->u1.Function);
      bound->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&bound->u1.Function, sizeof(bound->u1.Function), protection, &protection);
      return true;
    }
  }
  return false;
}

bool InterposeRecorders(HMODULE module) {
  std::memset(&g_record, 0, sizeof(g_record));
  void* original = nullptr;
  if (!InterposeImport(module, kDirectSoundModule, "DirectSoundEnumerateA",
                       reinterpret_cast<void*>(&RecordDirectSoundEnumerate), &original)) {
    return false;
  }
  g_directSoundEnumerate = reinterpret_cast<DirectSoundEnumerateFn>(original);
  if (!InterposeImport(module, kDirectSoundModule, "DirectSoundCreate8",
                       reinterpret_cast<void*>(&RecordDirectSoundCreate8), &original)) {
    return false;
  }
  g_directSoundCreate8 = reinterpret_cast<DirectSoundCreate8Fn>(original);
  if (!InterposeImport(module, kComModule, "CoCreateInstance", reinterpret_cast<void*>(&RecordCoCreateInstance),
                       &original)) {
    return false;
  }
  g_coCreateInstance = reinterpret_cast<CoCreateInstanceFn>(original);
  return true;
}

// Drops the host's references on what priming created. False if any object outlived that, which
// means the module kept a reference of its own.
bool ReleaseHeldDirectSound() {
  bool allFreed = true;
  for (int i = 0; i < g_record.heldCount; ++i) {
    const ULONG left = g_record.held[i]->Release();
    if (left != 0) {
      std::printf("DirectSound object %d: %lu reference(s) besides the host's\n", i, left);
      allFreed = false;
    }
    g_record.held[i] = nullptr;
  }
  g_record.heldCount = 0;
  return allFreed;
}

// ---- Checks of one path

// Priming opened each output device that the enumeration offered exactly once and released it.
int CheckLegacyPriming(bool releasedAll) {
  std::printf("DirectSound: %d enumeration(s), %d device(s) offered, %d creation(s)\n", g_record.enumerations,
              g_record.devicesOffered, g_record.creations);
  if (g_record.enumerations != 1) return Fail(kPrimingWrong, "priming enumerates the DirectSound devices once");
  if (g_record.devicesOffered == 0) return Fail(kPrimingWrong, "this Wine prefix offers a DirectSound device");
  bool eachOnce = g_record.creationsOfOthers == 0;
  for (int i = 0; i < g_record.devicesOffered; ++i) eachOnce = eachOnce && g_record.openedPerDevice[i] == 1;
  if (!eachOnce) return Fail(kPrimingWrong, "priming opens each offered DirectSound device once, and no other");
  if (!releasedAll) return Fail(kPrimingWrong, "priming releases every DirectSound object it opened");
  Pass("priming opened and released each DirectSound device");
  return kPassed;
}

int CheckNoPriming() {
  if (g_record.enumerations != 0 || g_record.creations != 0)
    return Fail(kPrimingWrong, "the endpoint path makes no DirectSound call");
  Pass("no DirectSound call on the endpoint path");
  return kPassed;
}

// While the module runs: the endpoint enumerator exists and holds the client's registration.
int CheckEndpointRunning() {
  if (!GetModuleHandleA(kEndpointServiceModule))
    return Fail(kEndpointWrong, "the endpoint service's module is loaded after InitDLL");
  if (g_record.enumeratorsCreated != 1 || g_record.enumeratorsAlive != 1)
    return Fail(kEndpointWrong, "one endpoint enumerator created and held while running");
  if (g_record.registrations != 1 || g_record.registerResult != S_OK || !g_record.registered ||
      g_record.unregistrations != 0) {
    std::printf("registrations %d (last 0x%08lx), unregistrations %d\n", g_record.registrations,
                static_cast<unsigned long>(g_record.registerResult), g_record.unregistrations);
    return Fail(kEndpointWrong, "the notification client registered once, and accepted, while running");
  }
  Pass("endpoint enumerator created, notification client registered");
  return kPassed;
}

int CheckEndpointReleased() {
  if (g_record.unregistrations != 1 || g_record.unregistered != g_record.registered ||
      g_record.unregisterResult != S_OK) {
    std::printf("unregistrations %d (last 0x%08lx)\n", g_record.unregistrations,
                static_cast<unsigned long>(g_record.unregisterResult));
    return Fail(kEndpointWrong, "ReleaseDLL unregisters the registered client once, and the service accepts it");
  }
  if (g_record.registrations != 1) return Fail(kEndpointWrong, "no further registration during ReleaseDLL");
  if (g_record.enumeratorsAlive != 0) return Fail(kEndpointWrong, "ReleaseDLL releases the endpoint enumerator");
  Pass("notification client unregistered, endpoint enumerator released");
  return kPassed;
}

int CheckNoEndpoint() {
  if (g_record.enumeratorsCreated != 0) return Fail(kEndpointWrong, "the legacy path creates no endpoint enumerator");
  Pass("no endpoint enumerator on the legacy path");
  return kPassed;
}

// The threads InitDLL added: on the legacy path exactly one, the module's watcher; on the endpoint
// path none of the module's (the endpoint service may start threads of its own).
int CheckStartedThreads(bool endpointPath, const ThreadList& added, const ThreadList& moduleThreads) {
  PrintThreads("added by InitDLL", added);
  if (endpointPath) {
    if (!moduleThreads.empty()) return Fail(kThreadsWrong, "the endpoint path starts no thread of the module");
    Pass("no thread of the module");
    return kPassed;
  }
  if (added.size() != 1 || moduleThreads.size() != 1)
    return Fail(kThreadsWrong, "exactly one thread added by InitDLL, the module's registry watcher");
  Pass("one thread added, the module's registry watcher");
  return kPassed;
}

// Ending a thread is asynchronous: the module's threads are given until the deadline to be gone.
// On the legacy path no thread that InitDLL added may stay; on the endpoint path threads of the
// endpoint service may, as it keeps them for the process.
int CheckThreadsGone(bool endpointPath, const ThreadList& before, const ImageRange& image,
                     const std::vector<HANDLE>& moduleThreads) {
  const DWORD start = GetTickCount();
  if (!moduleThreads.empty()) {
    WaitForMultipleObjects(static_cast<DWORD>(moduleThreads.size()), moduleThreads.data(), TRUE,
                           kThreadExitDeadlineMilliseconds);
  }
  ThreadList left;
  for (;;) {
    ThreadList now;
    if (!SnapshotThreads(&now)) return Fail(kThreadLeft, "a snapshot of the process's threads");
    const ThreadList added = Added(before, now);
    left = endpointPath ? StartedIn(added, image) : added;
    if (left.empty() || GetTickCount() - start >= kThreadExitDeadlineMilliseconds) break;
    Sleep(kThreadPollMilliseconds);
  }
  if (!left.empty()) {
    PrintThreads("left after ReleaseDLL", left);
    return Fail(kThreadLeft, endpointPath ? "no thread of the module after ReleaseDLL"
                                          : "no thread that InitDLL added after ReleaseDLL");
  }
  Pass(endpointPath ? "no thread of the module after ReleaseDLL" : "the watcher stopped, no thread left");
  return kPassed;
}

void CloseAll(std::vector<HANDLE>* handles) {
  for (HANDLE handle : *handles) CloseHandle(handle);
  handles->clear();
}

// ---- One cycle

int RunModule(HMODULE module, bool endpointPath) {
  ExportFn initDll = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "InitDLL")));
  ExportFn releaseDll = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "ReleaseDLL")));
  if (!initDll || !releaseDll) return Fail(kExportMissing, "InitDLL and ReleaseDLL exported by name");
  if (!CheckResources(module)) return Fail(kResourceWrong, "dialog template 1000 and version information");
  Pass("exports, dialog template 1000, version information");
  if (!InterposeRecorders(module))
    return Fail(kInterposeFailed, "the module imports DirectSoundEnumerateA, DirectSoundCreate8, CoCreateInstance");

  const ImageRange image = ImageOf(module);
  ThreadList before;
  if (!SnapshotThreads(&before)) return Fail(kThreadsWrong, "a snapshot of the process's threads");

  initDll();
  // Whatever priming created is released before the threads are counted: a DirectSound object
  // keeps a thread of its own while it lives.
  const bool primingReleasedAll = ReleaseHeldDirectSound();
  HWND window = nullptr;
  const bool windowRight = CheckRunningWindow(module, &window);
  ThreadList now;
  const bool snapshotTaken = SnapshotThreads(&now);
  const ThreadList added = Added(before, now);
  const ThreadList moduleThreads = StartedIn(added, image);
  // Handles keep the threads' ids from being reused and say when each has ended.
  std::vector<HANDLE> moduleThreadHandles;
  for (const ThreadEntry& thread : moduleThreads) {
    HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, thread.id);
    if (handle) moduleThreadHandles.push_back(handle);
  }

  int result = endpointPath ? CheckNoPriming() : CheckLegacyPriming(primingReleasedAll);
  if (result == kPassed) result = endpointPath ? CheckEndpointRunning() : CheckNoEndpoint();
  if (result == kPassed && g_record.classRequests == 0)
    result = Fail(kServicePresent, "start-up asks COM for the device service");
  if (result == kPassed && g_record.classesCreated != 0)
    result = Fail(kServicePresent, "no device service present: every class besides the endpoint enumerator fails");
  if (result == kPassed) Pass("the device service asked for and absent: no device table");
  if (result == kPassed && !snapshotTaken) result = Fail(kThreadsWrong, "a snapshot of the process's threads");
  if (result == kPassed) result = CheckStartedThreads(endpointPath, added, moduleThreads);

  PumpMessages(kPumpMilliseconds);
  if (result == kPassed && !endpointPath) {
    if (moduleThreadHandles.size() != 1 || WaitForSingleObject(moduleThreadHandles[0], 0) != WAIT_TIMEOUT)
      result = Fail(kWatcherEnded, "the watcher runs until ReleaseDLL");
  }
  releaseDll();
  if (result != kPassed) {
    CloseAll(&moduleThreadHandles);
    return result;
  }
  if (!windowRight) {
    CloseAll(&moduleThreadHandles);
    return Fail(kWindowWrong, "one hidden dialog \"" TAVRIN_DIALOG_CAPTION "\" without controls while running");
  }
  Pass("InitDLL, message loop, ReleaseDLL");

  result = CheckThreadsGone(endpointPath, before, image, moduleThreadHandles);
  CloseAll(&moduleThreadHandles);
  if (result != kPassed) return result;
  if (endpointPath) {
    result = CheckEndpointReleased();
    if (result != kPassed) return result;
  }
  if (IsWindow(window) || FindModuleWindows(module).count != 0)
    return Fail(kWindowLeft, "no window of the module after ReleaseDLL");
  if (!ComIsUninitialised()) return Fail(kComLeft, "COM uninitialised on the host thread after ReleaseDLL");
  Pass("no window and no COM initialisation left");
  return kPassed;
}

int RunCycle(const char* path, bool endpointPath) {
  if (GetModuleHandleA(kModuleName)) return Fail(kAlreadyLoaded, "the module is loaded before LoadLibrary");

  HMODULE module = LoadLibraryA(path);
  if (!module) {
    std::printf("LoadLibrary error %lu\n", GetLastError());
    return Fail(kLoadFailed, "LoadLibrary");
  }
  Pass("LoadLibrary");
  const int result = RunModule(module, endpointPath);
  FreeLibrary(module);
  if (result != kPassed) return result;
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
  g_queryThread = reinterpret_cast<QueryThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExA(&version);
  const bool endpointPath = IsEndpointPath();
  std::printf("Windows %lu.%lu (%s), module %s\n", version.dwMajorVersion, version.dwMinorVersion,
              endpointPath ? "endpoint path" : "legacy path", path);
  if (!g_queryThread) return Fail(kThreadsWrong, "the start address of a thread can be read");
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    std::printf("cycle %d\n", cycle);
    const int result = RunCycle(path, endpointPath);
    if (result != kPassed) return result;
  }
  std::printf("passed\n");
  return kPassed;
}
