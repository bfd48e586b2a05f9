#include "tools/tavrin-sim/wine_machine.h"

#include <windows.h>
#include <objbase.h>
#include <dsound.h>
#include <setupapi.h>
#include <shellapi.h>
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "contract/device_service.h"
#include "contract/speaker_setup.h"
#include "platform/owners.h"
#include "service_control_com.h"
#include "tools/tavrin-sim/standins.h"
#include "machine/words.h"

namespace scenario {
namespace {

using machine::GuidText;
using machine::LayoutWord;
using machine::ModeWord;

GUID ToPlatform(const Guid& guid) { return guid.As<GUID>(); }
Guid FromPlatform(const GUID& guid) { return Guid(guid); }

constexpr UINT kWmSpkcfgChanged = contract::kSpeakerConfigChangedMessage;
constexpr UINT kRunOnHost = WM_APP + 1;
// How long a machine with nothing in flight must stay so before it counts as at rest: registry
// notifications reach a waiting thread in about a millisecond under Wine.
constexpr DWORD kQuietMilliseconds = 40;
constexpr DWORD kSettleMilliseconds = 30000;
constexpr uint32_t kToolStarted = contract::kToolStarted;  // unless the file says otherwise
constexpr uint32_t kSuccessAbove = contract::kLastShellError;
constexpr uint32_t kExtensibleFormatSize = contract::kExtensibleFormatSize;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

HKEY Root(Hive hive) { return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
const char* HiveWord(Hive hive) { return hive == Hive::LocalMachine ? "hklm" : "hkcu"; }

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    throw std::runtime_error(what + " failed with " + code);
  }
}

// ---- what the module was seen doing, through its imports

struct OpenKey {
  Hive hive;
  std::string path;  // as the module named it, below its root
};

// A RegNotifyChangeKeyValue registration of the module that has not fired yet.
struct Watch {
  HKEY handle;
  Hive hive;
  std::string path;  // lower case
  bool subtree;
  DWORD filter;
  HANDLE event;
};

struct Observed {
  CRITICAL_SECTION lock;
  std::vector<Watch> watches;
  DWORD hostThread = 0;
  std::map<HKEY, OpenKey> keys;
  std::map<std::string, int> writes;  // "hive|key|value", lower case
  int posts = 0;
  std::vector<ToolLaunch> launches;
  int hostComDepth = 0;
  std::vector<HANDLE> threads;       // our duplicates of the module's threads
  std::map<DWORD, int> waiting;      // thread id: inside a wait
  std::set<HANDLE> handles;          // kernel handles the module holds
  std::vector<IUnknown*> objects;    // objects the module created, with a reference of ours
  long activity = 0;                 // calls seen
  bool starting = false;             // the host thread is inside InitDLL
  int startupEvents = 0;             // card events dispatched to the module inside InitDLL
  bool filtering = false;            // the host thread's apartment has our message filter
  // What an observer saw, each with the performance counter at the time, so that the card's own
  // journal (IDeviceServiceControl::TakeJournal, stamped by the same clock) merges into it.
  std::vector<std::pair<LONGLONG, Effect>> trace;
  // The speaker-setup tool: the result a start gives, and the started tools the machine has yet to
  // run (one at a time, once the module is at rest, as the scenario format times them).
  uint32_t toolResult = kToolStarted;
  std::vector<ToolLaunch> toolsToRun;
  // The notification client the module registered, with a reference of ours.
  IMMNotificationClient* client = nullptr;
  Observed() { InitializeCriticalSection(&lock); }
};

Observed& Seen() {
  static Observed* observed = new Observed;
  return *observed;
}

class Locked {
 public:
  Locked() { EnterCriticalSection(&Seen().lock); }
  ~Locked() { LeaveCriticalSection(&Seen().lock); }
};

// The thread on which the machine delivers an endpoint notification stands for the endpoint
// service's own.
thread_local bool deliveringNotification = false;

Actor Caller() {
  if (deliveringNotification) return Actor::ServiceThread;
  return GetCurrentThreadId() == Seen().hostThread ? Actor::Host : Actor::ModuleThread;
}

LONGLONG Ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double Milliseconds(LONGLONG ticks) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// A call of the module seen; with an effect an observer could see, that too.
void Note() {
  Locked locked;
  ++Seen().activity;
}

void Trace(const Effect& effect) {
  Locked locked;
  Seen().trace.emplace_back(Ticks(), effect);
}

void Note(const Effect& effect) {
  Locked locked;
  ++Seen().activity;
  Trace(effect.By(Caller()));
}

// What the machine does in Windows' stead, in the trace as Windows' doing.
void NoteMachine(const std::string& text) { Trace(Effect::MachineNote(text).By(Actor::Windows)); }

// The key a handle of the module names: a root or a key it opened.
std::optional<OpenKey> KeyOf(HKEY key, const char* subkey) {
  OpenKey found;
  if (key == HKEY_LOCAL_MACHINE) {
    found = {Hive::LocalMachine, ""};
  } else if (key == HKEY_CURRENT_USER) {
    found = {Hive::CurrentUser, ""};
  } else {
    Locked locked;
    auto it = Seen().keys.find(key);
    if (it == Seen().keys.end()) return std::nullopt;
    found = it->second;
  }
  if (subkey && *subkey) found.path = found.path.empty() ? subkey : found.path + "\\" + subkey;
  return found;
}

std::string KeyText(const std::optional<OpenKey>& key) {
  return key ? std::string(HiveWord(key->hive)) + " \"" + key->path + "\"" : "an unknown key";
}

// ---- registry watches. Wine 8 wakes no watcher when a value is set to the value it holds;
// Windows does. Every set or delete of a value that Windows' side or the module makes passes
// through here, so the machine knows which registrations Wine has fired and which it fires itself.

bool IsBelow(const std::string& key, const std::string& ancestor) {
  return ancestor.empty() ? !key.empty() : key.size() > ancestor.size() && key.compare(0, ancestor.size(), ancestor) == 0 &&
                                               key[ancestor.size()] == '\\';
}

// Whether a change of kind `filter` to the values of `key` (or, for a name change, to the subkey
// `key` itself) reaches the watch.
bool Reaches(const Watch& watch, Hive hive, const std::string& key, DWORD filter) {
  if (watch.hive != hive || !(watch.filter & filter)) return false;
  std::string changed = key;
  if (filter == REG_NOTIFY_CHANGE_NAME) {  // a subkey made or removed changes its parent's names
    const size_t slash = changed.rfind('\\');
    changed = slash == std::string::npos ? "" : changed.substr(0, slash);
  }
  return watch.path == changed || (watch.subtree && IsBelow(changed, watch.path));
}

// A change Wine signals itself: the watches it reaches have fired.
void WatchesFired(Hive hive, const std::string& key, DWORD filter) {
  const std::string lower = Lower(key);
  Locked locked;
  auto& watches = Seen().watches;
  watches.erase(std::remove_if(watches.begin(), watches.end(),
                               [&](const Watch& watch) { return Reaches(watch, hive, lower, filter); }),
                watches.end());
}

// A value set to what it held: Windows fires every watch it reaches, once; Wine none, so the
// machine does, and says so.
void SignalUnchanged(Hive hive, const std::string& key) {
  const std::string lower = Lower(key);
  Locked locked;
  auto& watches = Seen().watches;
  for (auto it = watches.begin(); it != watches.end();) {
    if (!Reaches(*it, hive, lower, REG_NOTIFY_CHANGE_LAST_SET)) {
      ++it;
      continue;
    }
    Trace(
        Effect::MachineNote("signal the watch on " + std::string(hive == Hive::LocalMachine ? "HKLM\\" : "HKCU\\") +
                            key + ": a value set to what it held, which Wine does not signal")
            .By(Actor::Windows));
    SetEvent(it->event);
    it = watches.erase(it);
  }
}

// The value as it is now, through the real calls (the runner's own imports are not wrapped).
std::optional<RegData> ValueNow(HKEY key, const char* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  RegData data{type, std::vector<uint8_t>(size)};
  if (RegQueryValueExA(key, value, nullptr, &type, data.bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.bytes.resize(size);
  return data;
}

// Sets a value the way the registry then notifies it on Windows. Holding the lock keeps a
// registration of the watcher thread from slipping between the set and the look at the watches.
LONG SetValueNotified(HKEY handle, Hive hive, const std::string& key, const char* value, DWORD type, const BYTE* data,
                      DWORD size, LONG(WINAPI* set)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD)) {
  Locked locked;
  const std::optional<RegData> before = ValueNow(handle, value);
  const LONG status = set(handle, value, 0, type, data, size);
  if (status != ERROR_SUCCESS) return status;
  const RegData after{type, std::vector<uint8_t>(data, data + size)};
  if (before && before->type == after.type && before->bytes == after.bytes) SignalUnchanged(hive, key);
  else WatchesFired(hive, key, REG_NOTIFY_CHANGE_LAST_SET);
  return status;
}

using standin::Real;

LONG WINAPI HookRegOpenKeyA(HKEY key, LPCSTR subkey, PHKEY result) {
  static auto real = Real<decltype(&RegOpenKeyA)>("advapi32.dll", "RegOpenKeyA");
  const LONG status = real(key, subkey, result);
  const auto opened = KeyOf(key, subkey);
  Note();
  if (status == ERROR_SUCCESS && opened) {
    Locked locked;
    Seen().keys[*result] = *opened;
  }
  return status;
}

LONG WINAPI HookRegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR cls, DWORD options, REGSAM access,
                                const LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  static auto real = Real<decltype(&RegCreateKeyExA)>("advapi32.dll", "RegCreateKeyExA");
  DWORD how = 0;
  const LONG status = real(key, subkey, reserved, cls, options, access, security, result, &how);
  if (disposition) *disposition = how;
  const auto opened = KeyOf(key, subkey);
  if (status == ERROR_SUCCESS && how == REG_CREATED_NEW_KEY && opened) {
    WatchesFired(opened->hive, opened->path, REG_NOTIFY_CHANGE_NAME);
    Note(Effect::KeyCreated(opened->hive, opened->path));
  }
  else Note();
  if (status == ERROR_SUCCESS && opened) {
    Locked locked;
    Seen().keys[*result] = *opened;
  }
  return status;
}

LONG WINAPI HookRegCloseKey(HKEY key) {
  static auto real = Real<decltype(&RegCloseKey)>("advapi32.dll", "RegCloseKey");
  {
    Locked locked;
    Seen().keys.erase(key);
    auto& watches = Seen().watches;
    watches.erase(std::remove_if(watches.begin(), watches.end(), [key](const Watch& watch) { return watch.handle == key; }),
                  watches.end());
  }
  Note();
  return real(key);
}

LONG WINAPI HookRegSetValueExA(HKEY key, LPCSTR value, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  static auto real = Real<decltype(&RegSetValueExA)>("advapi32.dll", "RegSetValueExA");
  const auto written = KeyOf(key, nullptr);
  if (written) {
    Locked locked;
    ++Seen().writes[std::string(HiveWord(written->hive)) + "|" + Lower(written->path) + "|" + Lower(value ? value : "")];
  }
  const LONG status = written ? SetValueNotified(key, written->hive, written->path, value, type, data, size, real)
                               : real(key, value, reserved, type, data, size);
  if (written && status == ERROR_SUCCESS) {
    RegData set{type, std::vector<uint8_t>(data, data + size)};
    Note(Effect::ValueSet(written->hive, written->path, value ? value : "", set));
  } else {
    Note();
  }
  return status;
}

LONG WINAPI HookRegDeleteKeyA(HKEY key, LPCSTR subkey) {
  static auto real = Real<decltype(&RegDeleteKeyA)>("advapi32.dll", "RegDeleteKeyA");
  const auto deleted = KeyOf(key, subkey);
  const LONG status = real(key, subkey);
  if (deleted && status == ERROR_SUCCESS) WatchesFired(deleted->hive, deleted->path, REG_NOTIFY_CHANGE_NAME);
  if (deleted && status == ERROR_SUCCESS) Note(Effect::KeyDeleted(deleted->hive, deleted->path));
  else Note();
  return status;
}

LONG WINAPI HookRegQueryValueExA(HKEY key, LPCSTR value, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  static auto real = Real<decltype(&RegQueryValueExA)>("advapi32.dll", "RegQueryValueExA");
  Note();
  return real(key, value, reserved, type, data, size);
}

LONG WINAPI HookRegNotifyChangeKeyValue(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  static auto real = Real<decltype(&RegNotifyChangeKeyValue)>("advapi32.dll", "RegNotifyChangeKeyValue");
  const auto watched = KeyOf(key, nullptr);
  LONG status;
  {
    Locked locked;
    status = real(key, subtree, filter, event, async);
    if (status == ERROR_SUCCESS && watched && async)
      Seen().watches.push_back(Watch{key, watched->hive, Lower(watched->path), subtree != FALSE, filter, event});
  }
  Note();
  return status;
}

BOOL WINAPI HookPostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  static auto real = Real<decltype(&PostMessageA)>("user32.dll", "PostMessageA");
  if (message == kWmSpkcfgChanged) {
    {
      Locked locked;
      ++Seen().posts;
    }
  }
  Note(Effect::Posted(message, window != nullptr));
  return real(window, message, wparam, lparam);
}

using contract::kToolFile;

std::string SystemDirectoryPath() {
  char directory[MAX_PATH] = "";
  const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(directory, length) : std::string();
}

// The speaker-setup tool installed in the system directory, named by its full path there or by the
// bare name a search would find there first.
bool NamesInstalledTool(LPCSTR file) {
  if (!file) return false;
  const std::string path = SystemDirectoryPath() + "\\" + kToolFile;
  if (_stricmp(file, path.c_str()) != 0 && _stricmp(file, kToolFile) != 0) return false;
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every call is a launch. A start of the speaker-setup tool in the system directory gives the file's
// result; when that is a start, the machine runs the real tool later, once the module is at rest
// (Settle), so that tools act one after another as the scenario format times them. Any other start,
// the tool's among them where the system directory lacks it, is Wine's shell's: whatever it finds
// by that name runs.
HINSTANCE WINAPI HookShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                                   INT show) {
  static auto real = Real<decltype(&ShellExecuteA)>("shell32.dll", "ShellExecuteA");
  ToolLaunch launch;
  launch.verb = verb ? verb : "";
  launch.file = file ? file : "";
  launch.parameters = parameters ? parameters : "";
  launch.hasDirectory = directory != nullptr;
  launch.directory = directory ? directory : "";
  launch.show = show;
  const bool isTool = NamesInstalledTool(file) && verb && std::strcmp(verb, contract::kToolVerb) == 0;
  HINSTANCE result;
  if (isTool) {
    Locked locked;
    result = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(Seen().toolResult));
    if (Seen().toolResult > kSuccessAbove) Seen().toolsToRun.push_back(launch);
  } else {
    result = real(window, verb, file, parameters, directory, show);
  }
  launch.result = static_cast<int>(reinterpret_cast<INT_PTR>(result));
  {
    Locked locked;
    Seen().launches.push_back(launch);
  }
  Note(Effect::Launched(launch));
  if (isTool && launch.result <= static_cast<int>(kSuccessAbove))
    NoteMachine("the tool's start gives " + std::to_string(launch.result) + " as the file says; nothing was started");
  if (!isTool)
    NoteMachine("Wine's shell made this start, as it names no tool installed in the system directory; it gives " +
                std::to_string(launch.result));
  return result;
}

// The endpoint enumerator the module gets: Wine's, through a wrapper that sees which notification
// client the module registers, since Wine never calls one and the machine delivers in its stead.
class ObservedEnumerator final : public IMMDeviceEnumerator {
 public:
  explicit ObservedEnumerator(IMMDeviceEnumerator* real) : real_(real) {}  // takes over the reference

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMMDeviceEnumerator)) {
      *object = static_cast<IMMDeviceEnumerator*>(this);
      AddRef();
      return S_OK;
    }
    return real_->QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
    Note();
    return real_->EnumAudioEndpoints(flow, mask, out);
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
    Note();
    return real_->GetDefaultAudioEndpoint(flow, role, out);
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
    Note();
    return real_->GetDevice(id, out);
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    const HRESULT hr = real_->RegisterEndpointNotificationCallback(client);
    Note();
    if (FAILED(hr) || !client) return hr;
    client->AddRef();
    IMMNotificationClient* before;
    {
      Locked locked;
      before = Seen().client;
      Seen().client = client;
    }
    if (before) before->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    const HRESULT hr = real_->UnregisterEndpointNotificationCallback(client);
    Note();
    IMMNotificationClient* registered = nullptr;
    {
      Locked locked;
      if (client && Seen().client == client) std::swap(registered, Seen().client);
    }
    if (registered) registered->Release();
    return hr;
  }

 private:
  ~ObservedEnumerator() { real_->Release(); }
  IMMDeviceEnumerator* real_;
  LONG references_ = 1;
};

// Watches the card events COM dispatches to the host thread's apartment: one that arrives while
// InitDLL runs was dispatched inside one of start-up's outgoing calls, as COM does for a
// single-threaded apartment. Every call is taken as the default filter takes it.
class EventWatchingFilter final : public IMessageFilter {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IMessageFilter) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IMessageFilter*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO call) override {
    if (call && call->iid == IID_INotifySink) {
      Locked locked;
      if (Seen().starting) ++Seen().startupEvents;
    }
    return SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

EventWatchingFilter& Filter() {
  static EventWatchingFilter filter;
  return filter;
}

HRESULT WINAPI HookCoInitialize(LPVOID reserved) {
  static auto real = Real<decltype(&CoInitialize)>("ole32.dll", "CoInitialize");
  const HRESULT hr = real(reserved);
  int depth = 0;
  if (SUCCEEDED(hr) && GetCurrentThreadId() == Seen().hostThread) {
    Locked locked;
    depth = ++Seen().hostComDepth;
    if (!Seen().filtering && CoRegisterMessageFilter(&Filter(), nullptr) == S_OK) Seen().filtering = true;
  }
  if (depth) Note(Effect::ComInit(depth));
  else Note(FAILED(hr) ? Effect::ComInitRefused() : Effect::ComInit(1));
  return hr;
}

void WINAPI HookCoUninitialize() {
  static auto real = Real<decltype(&CoUninitialize)>("ole32.dll", "CoUninitialize");
  int depth = 0;
  if (GetCurrentThreadId() == Seen().hostThread) {
    Locked locked;
    depth = --Seen().hostComDepth;
    // The apartment ends with its last uninitialisation: the filter goes before it does.
    if (depth == 0 && Seen().filtering) {
      CoRegisterMessageFilter(nullptr, nullptr);
      Seen().filtering = false;
    }
  }
  Note(Effect::ComUninit(depth));
  real();
}

HRESULT WINAPI HookCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  HRESULT hr = standin::CoCreateInstance(clsid, outer, context, iid, object);
  Note();
  if (SUCCEEDED(hr) && object && *object && clsid == CLSID_MMDeviceEnumerator) {
    IMMDeviceEnumerator* enumerator = nullptr;
    hr = static_cast<IUnknown*>(*object)->QueryInterface(IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    static_cast<IUnknown*>(*object)->Release();
    *object = nullptr;
    if (FAILED(hr)) return hr;
    auto* observed = new ObservedEnumerator(enumerator);
    hr = observed->QueryInterface(iid, object);
    observed->Release();
  }
  // The device service's own count of live objects tells what of it is held; other objects are
  // watched through a reference of ours.
  if (SUCCEEDED(hr) && object && *object && clsid != CLSID_DeviceService) {
    IUnknown* held = static_cast<IUnknown*>(*object);
    held->AddRef();
    Locked locked;
    Seen().objects.push_back(held);
  }
  return hr;
}

HRESULT WINAPI HookDirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer) {
  const HRESULT hr = standin::DirectSoundCreate8(device, object, outer);
  Note();
  if (SUCCEEDED(hr) && object && *object) {
    (*object)->AddRef();
    Locked locked;
    Seen().objects.push_back(*object);
  }
  return hr;
}

HANDLE WINAPI HookCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
  static auto real = Real<decltype(&CreateEventA)>("kernel32.dll", "CreateEventA");
  const HANDLE event = real(security, manual, initial, name);
  Note();
  if (event) {
    Locked locked;
    Seen().handles.insert(event);
  }
  return event;
}

HANDLE WINAPI HookCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD flags, LPDWORD id) {
  static auto real = Real<decltype(&CreateThread)>("kernel32.dll", "CreateThread");
  const HANDLE thread = real(security, stack, start, parameter, flags, id);
  Note();
  if (thread) {
    HANDLE ours = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &ours, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                    FALSE, 0);
    Locked locked;
    Seen().handles.insert(thread);
    if (ours) Seen().threads.push_back(ours);
  }
  return thread;
}

BOOL WINAPI HookCloseHandle(HANDLE handle) {
  static auto real = Real<decltype(&CloseHandle)>("kernel32.dll", "CloseHandle");
  {
    Locked locked;
    Seen().handles.erase(handle);
  }
  Note();
  return real(handle);
}

// Waits: a module thread inside one is at rest until what it waits for arrives.
class Waiting {
 public:
  Waiting() {
    Locked locked;
    ++Seen().waiting[GetCurrentThreadId()];
  }
  ~Waiting() {
    {
      Locked locked;
      --Seen().waiting[GetCurrentThreadId()];
    }
    Note();
  }
};

DWORD WINAPI HookWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  static auto real = Real<decltype(&WaitForSingleObject)>("kernel32.dll", "WaitForSingleObject");
  Waiting waiting;
  return real(handle, milliseconds);
}

DWORD WINAPI HookMsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds,
                                           DWORD mask) {
  static auto real = Real<decltype(&MsgWaitForMultipleObjects)>("user32.dll", "MsgWaitForMultipleObjects");
  Waiting waiting;
  return real(count, handles, all, milliseconds, mask);
}

using standin::Hook;

const std::vector<Hook> kHooks = {
    {"advapi32.dll", "RegOpenKeyA", reinterpret_cast<void*>(&HookRegOpenKeyA)},
    {"advapi32.dll", "RegCreateKeyExA", reinterpret_cast<void*>(&HookRegCreateKeyExA)},
    {"advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(&HookRegCloseKey)},
    {"advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(&HookRegSetValueExA)},
    {"advapi32.dll", "RegDeleteKeyA", reinterpret_cast<void*>(&HookRegDeleteKeyA)},
    {"advapi32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&HookRegQueryValueExA)},
    {"advapi32.dll", "RegNotifyChangeKeyValue", reinterpret_cast<void*>(&HookRegNotifyChangeKeyValue)},
    {"user32.dll", "PostMessageA", reinterpret_cast<void*>(&HookPostMessageA)},
    {"user32.dll", "MsgWaitForMultipleObjects", reinterpret_cast<void*>(&HookMsgWaitForMultipleObjects)},
    {"shell32.dll", "ShellExecuteA", reinterpret_cast<void*>(&HookShellExecuteA)},
    {"ole32.dll", "CoInitialize", reinterpret_cast<void*>(&HookCoInitialize)},
    {"ole32.dll", "CoUninitialize", reinterpret_cast<void*>(&HookCoUninitialize)},
    {"ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&HookCoCreateInstance)},
    {"dsound.dll", "DirectSoundCreate8", reinterpret_cast<void*>(&HookDirectSoundCreate8)},
    {"kernel32.dll", "CreateEventA", reinterpret_cast<void*>(&HookCreateEventA)},
    {"kernel32.dll", "CreateThread", reinterpret_cast<void*>(&HookCreateThread)},
    {"kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&HookCloseHandle)},
    {"kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&HookWaitForSingleObject)},
};

// Points the module's imports at the stand-ins and at the recording wrappers; where both wrap a
// call, the recording wrapper calls the stand-in.
void HookImports(HMODULE module) {
  standin::HookImports(module, standin::Hooks());
  standin::HookImports(module, kHooks);
}

// ---- the host thread: runs the module's exports and pumps its messages

class HostThread {
 public:
  HostThread() {
    ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &HostThread::Main, this, 0, &id_);
    WaitForSingleObject(ready_, INFINITE);
    Seen().hostThread = id_;
  }
  ~HostThread() {
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(ready_);
  }
  DWORD id() const { return id_; }

  // Runs `work` on the host thread between its messages; returns once it has run.
  void Run(const std::function<void()>& work) {
    Call call{&work, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    PostThreadMessageW(id_, kRunOnHost, 0, reinterpret_cast<LPARAM>(&call));
    WaitForSingleObject(call.done, INFINITE);
    CloseHandle(call.done);
  }

 private:
  struct Call {
    const std::function<void()>* work;
    HANDLE done;
  };

  static DWORD WINAPI Main(void* self) {
    auto* host = static_cast<HostThread*>(self);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
    SetEvent(host->ready_);
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == nullptr && message.message == kRunOnHost) {
        auto* call = reinterpret_cast<Call*>(message.lParam);
        (*call->work)();
        SetEvent(call->done);
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return 0;
  }

  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD id_ = 0;
};

// ---- Windows' side: registry, SetupAPI

// Creates a key and its parents. Below a volatile key (Wine keeps the DirectSound speaker keys
// below Hardware Profiles\Current\System so) every new key must be volatile too.
HKEY CreateKeyPath(Hive hive, const std::string& path) {
  HKEY current = Root(hive);
  bool volatileKeys = false;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('\\', at), path.size());
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    HKEY next = nullptr;
    DWORD how = 0;
    LONG status = RegCreateKeyExA(current, part.c_str(), 0, nullptr,
                                  volatileKeys ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &next, &how);
    if (status == ERROR_CHILD_MUST_BE_VOLATILE) {
      volatileKeys = true;
      status = RegCreateKeyExA(current, part.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &next,
                               &how);
    }
    if (status == ERROR_SUCCESS && how == REG_CREATED_NEW_KEY)
      WatchesFired(hive, path.substr(0, end), REG_NOTIFY_CHANGE_NAME);
    if (current != Root(hive)) RegCloseKey(current);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot create the key \"" + path + "\"");
    current = next;
  }
  return current;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "\\?\pci#ven_...&rev_04#4&2b8260c3&0&00f0#{class}\wave": the device's instance id and hardware
// id, and the interface's reference string. False for a path of another shape.
bool SplitDevicePath(const std::string& path, std::string& instance, std::string& hardware, std::string& reference) {
  if (path.rfind("\\\\?\\", 0) != 0) return false;
  std::vector<std::string> parts;
  size_t at = 4;
  for (size_t hash; (hash = path.find('#', at)) != std::string::npos; at = hash + 1) parts.push_back(path.substr(at, hash - at));
  const std::string last = path.substr(at);
  if (parts.size() != 3 || last.empty() || last[0] != '{') return false;
  const size_t slash = last.find('\\');
  reference = slash == std::string::npos ? "" : last.substr(slash + 1);
  hardware = Upper(parts[0] + "\\" + parts[1]);
  instance = hardware + "\\" + Upper(parts[2]);
  return true;
}

const GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Makes a present device interface: the device, its interface, and the interface's Control key
// with Linked = 1, without which SetupAPI does not count it as present.
void MakeInterface(const GUID& interfaceClass, const std::string& path) {
  std::string instance, hardware, reference;
  if (!SplitDevicePath(path, instance, hardware, reference))
    throw std::runtime_error("no device can be made for the path \"" + path + "\"");
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
  if (set == INVALID_HANDLE_VALUE) throw std::runtime_error("SetupDiCreateDeviceInfoList failed");
  SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  bool made = SetupDiCreateDeviceInfoA(set, instance.c_str(), &kMediaClass, nullptr, nullptr, 0, &device) != FALSE;
  if (!made && GetLastError() == ERROR_DEVINST_ALREADY_EXISTS)
    made = SetupDiOpenDeviceInfoA(set, instance.c_str(), nullptr, 0, &device) != FALSE;
  else if (made) {
    const std::string ids = hardware + std::string(1, '\0') + std::string(1, '\0');
    SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                      static_cast<DWORD>(ids.size()));
    made = SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) != FALSE;
  }
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  if (made)
    made = SetupDiCreateDeviceInterfaceA(set, &device, &interfaceClass, reference.empty() ? nullptr : reference.c_str(),
                                         0, &data) != FALSE;
  SetupDiDestroyDeviceInfoList(set);
  if (!made) throw std::runtime_error("SetupAPI could not make the interface \"" + path + "\"");

  // Its key below DeviceClasses: the one whose name is the path's up to the class, with ## for \\.
  char classText[40];
  const Guid classGuid = FromPlatform(interfaceClass);
  std::snprintf(classText, sizeof classText, "%s", Lower(GuidText(classGuid)).c_str());
  const std::string classes = "System\\CurrentControlSet\\Control\\DeviceClasses\\" + std::string(classText);
  std::string name = path.substr(0, path.find('\\', 4));
  name = "##?#" + name.substr(4);
  HKEY classKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classes.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS)
    throw std::runtime_error("no " + classes);
  std::string found;
  char subkey[512];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof subkey;
    if (RegEnumKeyExA(classKey, i, subkey, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (Lower(subkey) == Lower(name)) found = subkey;
  }
  RegCloseKey(classKey);
  if (found.empty()) throw std::runtime_error("no DeviceClasses key for \"" + path + "\"");
  HKEY control = CreateKeyPath(Hive::LocalMachine, classes + "\\" + found + "\\#" + reference + "\\Control");
  const DWORD linked = 1;
  RegSetValueExA(control, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked), sizeof linked);
  RegCloseKey(control);
}

// ---- device descriptions in the words of scenario device lines

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

std::string DescriptionLine(const CardDeviceSetup& device) {
  std::string line = "device " + Quoted(device.name) + " layouts";
  for (const Guid& layout : device.layouts) line += " " + LayoutWord(layout);
  if (device.currentItem >= 0 && static_cast<size_t>(device.currentItem) < device.layouts.size()) {
    const Guid& current = device.layouts[static_cast<size_t>(device.currentItem)];
    if (std::find(device.layouts.begin(), device.layouts.end(), current) - device.layouts.begin() != device.currentItem)
      throw std::runtime_error("a current item after an earlier item of the same layout cannot be described");
    line += " current " + LayoutWord(current);
  }
  line += " mode " + ModeWord(device.mode);
  line += device.jackState ? " jack in" : " jack out";
  line += " detection " + std::to_string(device.detection);
  for (const CardFeature& feature : device.features) {
    if (!feature.readable && feature.id != FEATURE_SYNC)
      throw std::runtime_error("an unreadable feature other than sync cannot be described");
    if (!feature.readable) line += " sync unreadable";
    else if (feature.id == FEATURE_SYNC) line += " sync " + std::to_string(feature.value);
    else line += " feature " + std::to_string(feature.id) + " " + std::to_string(feature.value);
  }
  if (device.noFeatureListOnControl) line += " no-feature-list-on-control";
  if (device.withoutLayoutControl) line += " without layout-control";
  if (device.withoutModeControl) line += " without mode-control";
  if (device.withoutJackControl) line += " without jack-control";
  if (device.descriptorFails) line += " descriptor-fails";
  for (const Failure& failure : device.failures)
    line += std::string(" fails ") + machine::OperationName(failure.operation) + (failure.nth ? " " + std::to_string(failure.nth) : "");
  return line + "\n";
}

// ---- the module's window: the dialog on the host thread (COM's own windows there are not it)

BOOL CALLBACK FindDialog(HWND window, LPARAM context) {
  char name[32] = "";
  GetClassNameA(window, name, sizeof name);
  if (std::strcmp(name, "#32770") != 0) return TRUE;
  *reinterpret_cast<HWND*>(context) = window;
  return FALSE;
}

BOOL CALLBACK CountChild(HWND, LPARAM context) {
  ++*reinterpret_cast<int*>(context);
  return TRUE;
}

// ---- Wine's render endpoint the tool is run for, set up through the registry values its property
// store reads

// A property store's values: {fmtid},pid, REG_SZ read as VT_LPWSTR, REG_DWORD as VT_UI4 and
// REG_BINARY as VT_BLOB. Values are listed in name order, so the file's texts (named for their
// position) come first, then Wine's own, the physical speakers and the device format.
const char kSpeakersValue[] = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},3";
const char kFormatValue[] = "{F19F064D-082C-4E27-BC73-6882A1BB8E4C},0";
const char kTextValuePrefix[] = "{0D1A0000-0000-0000-0000-0000000000";

std::string TextValueName(size_t position) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%02X},0", kTextValuePrefix, static_cast<unsigned>(position));
  return name;
}

std::wstring WideText(const std::string& text) {
  std::wstring wide;
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));  // byte for byte, as the simulated store
  return wide;
}

std::string NarrowText(const wchar_t* text) {
  std::string narrow;
  for (; *text; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

// "{0.0.0.00000000}.{guid}": the endpoint's key below the render endpoints.
HKEY OpenEndpointProperties(const std::string& wineId) {
  const size_t dot = wineId.find("}.{");
  if (dot == std::string::npos) throw std::runtime_error("an endpoint id of another shape: " + wineId);
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" +
                          wineId.substr(dot + 2) + "\\Properties";
  HKEY opened = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                      &opened, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("no property store key for the endpoint " + wineId);
  return opened;
}

void SetValue(HKEY key, const std::string& name, DWORD type, const void* data, size_t size) {
  if (RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot set the endpoint property " + name);
}

void SetText(HKEY key, const std::string& name, const std::wstring& text) {
  if (RegSetValueExW(key, WideText(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
    throw std::runtime_error("cannot set the endpoint property " + name);
}

// Writes the endpoint's set-up into its store: the file's texts (a narrow text as a VT_BLOB of its
// bytes: Wine's store keeps no VT_LPSTR, and the module passes over both alike), the physical
// speakers and the device format, or their absence. Wine's own texts (names, the endpoint's GUID,
// an instance id) are emptied: the file's store holds its texts only, and one of Wine's could
// happen to carry a card device's ids.
void WriteEndpoint(const std::string& wineId, const EndpointSetup& endpoint) {
  HKEY key = OpenEndpointProperties(wineId);
  std::vector<std::string> wineTexts;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name, type = 0;
    if (RegEnumValueA(key, i, name, &size, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (type == REG_SZ && std::strncmp(name, kTextValuePrefix, std::strlen(kTextValuePrefix)) != 0)
      wineTexts.push_back(name);
  }
  for (const std::string& text : wineTexts) SetText(key, text, L"");
  for (size_t i = 0; i < endpoint.properties.size(); ++i) {
    const EndpointProperty& property = endpoint.properties[i];
    if (property.wide) {
      SetText(key, TextValueName(i), WideText(property.text));
    } else {
      SetValue(key, TextValueName(i), REG_BINARY, property.text.c_str(), property.text.size() + 1);
    }
  }
  if (endpoint.hasSpeakers) {
    const DWORD speakers = endpoint.speakers;
    SetValue(key, kSpeakersValue, REG_DWORD, &speakers, sizeof speakers);
  } else {
    RegDeleteValueA(key, kSpeakersValue);
  }
  if (endpoint.hasFormat) {
    const std::vector<uint8_t> blob = machine::DeviceFormatBlob(endpoint);
    SetValue(key, kFormatValue, REG_BINARY, blob.data(), blob.size());
  } else {
    RegDeleteValueA(key, kFormatValue);
  }
  RegCloseKey(key);
}

EndpointState ReadEndpoint(const std::string& wineId) {
  EndpointState state;
  HKEY key = OpenEndpointProperties(wineId);
  DWORD speakers = 0, size = sizeof speakers, type = 0;
  if (RegQueryValueExA(key, kSpeakersValue, nullptr, &type, reinterpret_cast<BYTE*>(&speakers), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD) {
    state.hasSpeakers = true;
    state.speakers = speakers;
  }
  BYTE format[1024];
  size = sizeof format;
  if (RegQueryValueExA(key, kFormatValue, nullptr, &type, format, &size) == ERROR_SUCCESS && type == REG_BINARY) {
    state.hasFormat = true;
    state.formatSize = size;
    if (size >= contract::kChannelCountEnd)
      state.channels = static_cast<uint16_t>(format[contract::kChannelCountOffset] | format[contract::kChannelCountOffset + 1] << 8);
  }
  RegCloseKey(key);
  return state;
}

struct Delivery {
  IMMNotificationClient* client;
  std::wstring id;
  PROPERTYKEY key;
};

// A thread of the multithreaded apartment, as the endpoint service's would be.
DWORD WINAPI DeliverOnServiceThread(void* context) {
  auto* delivery = static_cast<Delivery*>(context);
  deliveringNotification = true;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  delivery->client->OnPropertyValueChanged(delivery->id.c_str(), delivery->key);
  CoUninitialize();
  return 0;
}

// "Windows xp service pack 3", "Windows 2.5.3 service pack 0", "a version query that fails".
std::string VersionText(const WindowsVersion& version) {
  using Query = WindowsVersion::Query;
  if (version.query == Query::Fails) return "a version query that fails";
  const char* word = machine::WindowsWord(version);
  std::string text = "Windows " + (word ? std::string(word)
                                        : std::to_string(version.platformId) + "." + std::to_string(version.major) +
                                              "." + std::to_string(version.minor)) +
                     " service pack " + std::to_string(version.servicePack);
  if (version.query == Query::PlainOnly) text += " whose extended query fails";
  return text;
}

// ---- the machine

class WineMachine final : public Machine {
 public:
  WineMachine() {
    standin::Reset();
    standin::SetCallObserver(static_cast<void (*)()>(&Note));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    GetModuleFileNameA(nullptr, folder_, MAX_PATH);
    if (char* slash = std::strrchr(folder_, '\\')) slash[1] = '\0';
  }

  ~WineMachine() override {
    // A module left running by an unload is stopped as a host ends: with a reference of its own
    // again, so that the module's letting go of itself in ReleaseDLL does not unmap it under the call.
    if (!module_ && strayModule_) {
      Load();
      started_ = true;
    }
    if (module_) {
      if (started_) host_.Run([this] { ReleaseDll(); });
      host_.Run([this] { FreeLibrary(module_); });
      module_ = nullptr;
    }
    {
      Locked locked;
      for (IUnknown* object : Seen().objects) object->Release();
      Seen().objects.clear();
      for (HANDLE thread : Seen().threads) CloseHandle(thread);
      Seen().threads.clear();
    }
    IMMNotificationClient* client = nullptr;
    {
      Locked locked;
      std::swap(client, Seen().client);
      Seen().toolsToRun.clear();
    }
    if (client) client->Release();
    enumerator_.reset();
    control_.reset();
    service_.reset();
    CoUninitialize();
  }

  // ---- set-up
  // The prefix was made for the version where Wine can give it; where it cannot (a service pack
  // Wine does not report, a version it falls back from, a query that fails), the module's version
  // query is answered with the file's values. The trace says which.
  void SetWindowsVersion(const WindowsVersion& version) override {
    const WindowsVersion running = standin::RunningVersion();
    const std::string wanted = VersionText(version);
    if (version.query == running.query && version.platformId == running.platformId && version.major == running.major &&
        version.minor == running.minor && version.servicePack == running.servicePack) {
      versionNote_ = "the prefix runs as " + wanted + ", which the module's version query reads from Wine";
      return;
    }
    standin::AnswerVersion(version);
    versionNote_ = "answers the module's version query with " + wanted + ": the prefix runs as " + VersionText(running);
  }
  void AddCardDevice(const CardDeviceSetup& device) override {
    if (described_) throw std::runtime_error("a device added after the card was described");
    description_ += DescriptionLine(device);
    setups_.push_back(device);
    ++devices_;
  }
  void SetDeviceServiceAbsent() override {
    absent_ = true;
    char key[80];
    std::snprintf(key, sizeof key, "Software\\Classes\\CLSID\\%s", GuidText(FromPlatform(CLSID_DeviceService)).c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(key) + "\\LocalServer32").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
  }
  void AddInterface(const Guid& interfaceClass, const std::string& path) override {
    MakeInterface(ToPlatform(interfaceClass), path);
  }
  void AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) override {
    dsound_.push_back(standin::DirectSoundDevice{description, module, createFails});
  }
  void AddEndpoint(const EndpointSetup& endpoint) override {
    if (prepared_) throw std::runtime_error("an endpoint added after Wine's endpoints were set up");
    endpoints_.push_back(endpoint);
  }
  void FailEndpointService(const Failure& failure) override {
    standin::InjectFailure(machine::Part::EndpointService, failure.operation, static_cast<int>(failure.nth));
  }
  void FailShell(const Failure& failure) override {
    standin::InjectFailure(machine::Part::Shell, failure.operation, static_cast<int>(failure.nth));
  }
  void SetToolResult(uint32_t result) override {
    Locked locked;
    Seen().toolResult = result;
  }
  void FailDeviceOperation(int device, const Failure& failure) override {
    if (absent_) return;  // no call can reach a service that is not there
    Control()->FailOperation(Index(device), machine::OperationName(failure.operation), failure.nth);
  }

  // ---- registry
  void RegistryCreateKey(Hive hive, const std::string& key) override { RegCloseKey(CreateKeyPath(hive, key)); }
  void RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) override {
    HKEY opened = CreateKeyPath(hive, key);
    const LONG status = SetValueNotified(opened, hive, key, value.c_str(), data.type, data.bytes.data(),
                                         static_cast<DWORD>(data.bytes.size()), &RegSetValueExA);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set \"" + value + "\"");
  }
  void RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) override {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_SET_VALUE, &opened) != ERROR_SUCCESS) return;
    if (RegDeleteValueA(opened, value.c_str()) == ERROR_SUCCESS) WatchesFired(hive, key, REG_NOTIFY_CHANGE_LAST_SET);
    RegCloseKey(opened);
  }
  void RegistryDeleteKey(Hive hive, const std::string& key) override {
    RegDeleteTreeA(Root(hive), key.c_str());
    if (RegDeleteKeyA(Root(hive), key.c_str()) == ERROR_SUCCESS) WatchesFired(hive, key, REG_NOTIFY_CHANGE_NAME);
  }

  // ---- the module
  bool MakeSetUp() override {
    if (!absent_) Control();
    PrepareEndpoints();
    standin::ServeEndpoints(endpoints_);
    if (!dsound_.empty()) standin::ServeDirectSound(dsound_);
    return true;
  }
  void Start() override {
    if (!absent_) Control()->ResetCounts();
    ResetCounts();
    if (!versionNote_.empty()) NoteMachine(versionNote_);
    versionNote_.clear();
    PrepareEndpoints();
    standin::ServeEndpoints(endpoints_);
    if (!dsound_.empty() && !dsoundNoted_) {
      dsoundNoted_ = true;
      standin::ServeDirectSound(dsound_);
      NoteMachine("lists the file's " + std::to_string(dsound_.size()) +
                  " DirectSound devices in Wine's stead; one that opens is Wine's default device");
    }
    StartModuleSpan();  // the module's loading is its own cost
    if (!module_) Load();
    host_.Run([this] {
      SetStarting(true);
      using Export = void(__cdecl*)();
      reinterpret_cast<Export>(reinterpret_cast<void*>(GetProcAddress(module_, "InitDLL")))();
      SetStarting(false);
    });
    started_ = true;
  }
  void Stop() override {
    if (!module_) Load();
    host_.Run([this] { ReleaseDll(); });
    started_ = false;
  }
  // A module whose synchronizer runs holds a reference on itself: FreeLibrary leaves it loaded
  // and running, and a later start calls InitDLL in it again.
  void Unload() override {
    if (!module_) return;
    bool stays = false;
    host_.Run([this, &stays] {
      FreeLibrary(module_);
      stays = GetModuleHandleA("Tavrin.dll") != nullptr;
    });
    if (stays) {
      NoteMachine("the module holds a reference on itself: the host's unload leaves it loaded, its synchronizer running");
      strayModule_ = true;
    }
    module_ = nullptr;
    started_ = false;
  }

  // ---- changes
  // Without the service the card is still there, unheard: its state is the machine's own.
  void CardJack(int device, bool in) override {
    if (absent_) setups_[Index(device)].jackState = in ? 1 : 0;
    else Control()->SetJack(Index(device), in ? 1 : 0);
  }
  void CardDetection(int device, uint32_t value) override {
    if (absent_) setups_[Index(device)].detection = value;
    else Control()->SetDetection(Index(device), value);
  }
  void CardMode(int device, const Guid& mode) override {
    const GUID value = ToPlatform(mode);
    if (absent_) setups_[Index(device)].mode = mode;
    else Control()->SetMode(Index(device), &value);
  }
  void CardSelectLayout(int device, const Guid& layout) override {
    const GUID value = ToPlatform(layout);
    if (!absent_) {
      Control()->SelectLayout(Index(device), &value);
      return;
    }
    CardDeviceSetup& setup = setups_[Index(device)];
    const auto item = std::find(setup.layouts.begin(), setup.layouts.end(), layout);
    if (item != setup.layouts.end()) setup.currentItem = static_cast<int>(item - setup.layouts.begin());
  }
  void CardNotify(int device, uint32_t code, int32_t parameter) override {
    if (!absent_) Control()->RawNotify(Index(device), code, parameter);
  }
  // Windows changes the endpoint's speaker set-up (a missing format becomes a 40-byte one) and
  // notifies the change of the physical speakers.
  void EndpointChange(int index, std::optional<uint16_t> channels, std::optional<uint32_t> speakers) override {
    PrepareEndpoints();
    EndpointSetup& endpoint = endpoints_.at(EndpointIndex(index));
    if (!endpoint.hasFormat) {
      endpoint.hasFormat = true;
      endpoint.formatSize = kExtensibleFormatSize;
    }
    if (channels) endpoint.channels = *channels;
    if (speakers) {
      endpoint.hasSpeakers = true;
      endpoint.speakers = *speakers;
    }
    standin::ServeEndpoints(endpoints_);
    NoteEndpointChanged(index);
    StartModuleSpan();
    if (!Deliver(index, PKEY_AudioEndpoint_PhysicalSpeakers)) settleFailed_ = true;
  }
  // Real time passes: the host thread runs its messages meanwhile, the module's timers among them.
  void PassTime(uint32_t milliseconds) override { Sleep(milliseconds); }

  void EndpointNotify(int index, EndpointNotification kind, uint32_t pid) override {
    PrepareEndpoints();
    PROPERTYKEY key = PKEY_AudioEndpoint_PhysicalSpeakers;
    if (kind == EndpointNotification::PhysicalSpeakersPid) key.pid = pid;
    if (kind == EndpointNotification::Other) key = PKEY_AudioEngine_DeviceFormat;  // a key of another property set
    StartModuleSpan();
    if (!Deliver(EndpointIndex(index), key)) settleFailed_ = true;
  }

  // At rest: the service has no event in flight, the host thread has nothing queued, every thread
  // of the module waits, and the module made no call for a while.
  // Then the started tools, one at a time: each runs to its end and its notification is handled,
  // and the module comes to rest again, before the next.
  bool Settle() override {
    if (settleFailed_) return false;
    for (int work = 0;; ++work) {
      if (!SettleModule()) return false;
      ToolLaunch next;
      {
        Locked locked;
        if (Seen().toolsToRun.empty()) return true;
        next = Seen().toolsToRun.front();
        Seen().toolsToRun.erase(Seen().toolsToRun.begin());
      }
      if (work >= kSettleWorkLimit || !RunTool(next)) return false;
    }
  }

  bool SettleModule() {
    const DWORD began = GetTickCount();
    long lastActivity = -1;
    DWORD quietSince = GetTickCount();
    LONGLONG busyUntil = Ticks();
    while (GetTickCount() - began < kSettleMilliseconds) {
      const bool serviceQuiet = ServiceQuiet();
      bool hostIdle = false;
      host_.Run([&hostIdle] { hostIdle = HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; });
      const bool threadsWaiting = ThreadsWaiting();
      long activity;
      {
        Locked locked;
        activity = Seen().activity;
      }
      if (!serviceQuiet || !hostIdle || !threadsWaiting || activity != lastActivity) {
        lastActivity = activity;
        quietSince = GetTickCount();
        busyUntil = Ticks();
        Sleep(serviceQuiet && hostIdle && threadsWaiting ? 1 : 0);
        continue;
      }
      if (GetTickCount() - quietSince >= kQuietMilliseconds) {
        EndModuleSpan(busyUntil);
        return true;
      }
      Sleep(2);
    }
    return false;
  }

  // ---- read-backs
  std::optional<Guid> CardLayout(int device) override {
    if (absent_) {
      const CardDeviceSetup& setup = setups_[Index(device)];
      if (setup.currentItem < 0 || static_cast<size_t>(setup.currentItem) >= setup.layouts.size()) return std::nullopt;
      return setup.layouts[static_cast<size_t>(setup.currentItem)];
    }
    GUID layout = {};
    if (Control()->GetCurrentLayout(Index(device), &layout) != S_OK) return std::nullopt;
    return FromPlatform(layout);
  }
  int CardSelections(int device) override { return static_cast<int>(Counts(device).selections); }
  int CardPauses(int device) override { return static_cast<int>(Counts(device).pauses); }
  int CardPausedCookies(int device) override { return static_cast<int>(Counts(device).pausedCookies); }
  int CardFeatureWrites(int device) override { return static_cast<int>(Counts(device).featureWrites); }
  bool RegistryKeyExists(Hive hive, const std::string& key) override {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
  }
  std::optional<RegData> RegistryValue(Hive hive, const std::string& key, const std::string& value) override {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::nullopt;
    RegData data;
    DWORD type = 0, size = 0;
    LONG status = RegQueryValueExA(opened, value.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
      data.bytes.resize(size);
      status = RegQueryValueExA(opened, value.c_str(), nullptr, &type, data.bytes.data(), &size);
      data.bytes.resize(size);
      data.type = type;
    }
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return data;
  }
  int RegistryWrites(Hive hive, const std::string& key, const std::string& value) override {
    Locked locked;
    auto it = Seen().writes.find(std::string(HiveWord(hive)) + "|" + Lower(key) + "|" + Lower(value));
    return it == Seen().writes.end() ? 0 : it->second;
  }
  // What a failure sweep needs. The stand-ins count the endpoint service's and the shell's calls
  // as the simulated machine does; the card's are counted inside the substitute service only as
  // totals of a few kinds, so a sweep of device failures runs on the simulated machine only.
  int CallsMade(machine::NamedBy line, int, machine::Operation operation) override {
    if (line == machine::NamedBy::EndpointService) return standin::CallCount(machine::Part::EndpointService, operation);
    if (line == machine::NamedBy::Shell) return standin::CallCount(machine::Part::Shell, operation);
    throw std::runtime_error("the card's calls are not counted on this machine");
  }

  // Wine answers GetProcessHandleCount with 0 and leaves PrivateUsage at 0: the handles are then
  // counted in the system's handle list, and the commit charge (the same figure on Windows) stands
  // for the private bytes.
  std::optional<ProcessUse> HostUse() override {
    DWORD handles = 0;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
      return std::nullopt;
    if (!GetProcessHandleCount(GetCurrentProcess(), &handles) || handles == 0) handles = HandlesInSystemList();
    if (handles == 0) return std::nullopt;
    return ProcessUse{handles, counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage};
  }

  // The entries of this process in the system's handle list (SystemHandleInformation, 16, whose
  // entries carry the low 16 bits of the process id); 0 when it cannot be read.
  static DWORD HandlesInSystemList() {
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    struct Entry {
      USHORT process;
      USHORT backTrace;
      UCHAR type;
      UCHAR attributes;
      USHORT value;
      PVOID object;
      ULONG access;
    };
    struct HandleList {
      ULONG count;
      Entry first;
    };
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return 0;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    for (ULONG size = 1 << 16; size <= (1u << 26); size *= 2) {
      std::vector<unsigned char> buffer(size);
      ULONG got = 0;
      const LONG status = query(16, buffer.data(), size, &got);
      if (status == kInfoLengthMismatch) continue;
      if (status != 0) return 0;
      ULONG count = 0;
      std::memcpy(&count, buffer.data(), sizeof count);
      const size_t first = offsetof(HandleList, first);
      DWORD own = 0;
      for (ULONG i = 0; i < count && first + (i + 1) * sizeof(Entry) <= size; ++i) {
        Entry entry;
        std::memcpy(&entry, buffer.data() + first + i * sizeof(Entry), sizeof entry);
        if (entry.process == static_cast<USHORT>(GetCurrentProcessId())) ++own;
      }
      return own;
    }
    return 0;
  }

  std::vector<RegEntry> RegistryValuesBelow(Hive hive, const std::string& key) override {
    std::vector<RegEntry> entries;
    HKEY opened = nullptr;
    if (RegOpenKeyExA(Root(hive), key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return entries;
    char name[16384];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumValueA(opened, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (auto data = RegistryValue(hive, key, name)) entries.push_back(RegEntry{key, name, *data});
    }
    std::vector<std::string> subkeys;
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumKeyExA(opened, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      subkeys.push_back(key.empty() ? name : key + "\\" + name);
    }
    RegCloseKey(opened);
    for (const std::string& subkey : subkeys) {
      std::vector<RegEntry> below = RegistryValuesBelow(hive, subkey);
      entries.insert(entries.end(), below.begin(), below.end());
    }
    return entries;
  }

  int Posts() override {
    Locked locked;
    return Seen().posts;
  }
  EndpointState Endpoint(int index) override {
    const EndpointSetup& endpoint = endpoints_.at(EndpointIndex(index));
    return EndpointState{endpoint.hasFormat, endpoint.formatSize, endpoint.channels, endpoint.hasSpeakers,
                         endpoint.speakers};
  }
  std::vector<ToolLaunch> ToolLaunches() override {
    Locked locked;
    return Seen().launches;
  }
  std::string SystemDirectory() override { return SystemDirectoryPath(); }
  WindowState Window() override {
    WindowState state;
    HWND found = nullptr;
    EnumThreadWindows(host_.id(), &FindDialog, reinterpret_cast<LPARAM>(&found));
    if (!found) return state;
    state.exists = true;
    state.visible = IsWindowVisible(found) != FALSE;
    EnumChildWindows(found, &CountChild, reinterpret_cast<LPARAM>(&state.controls));
    return state;
  }
  int ComInitDepth() override {
    Locked locked;
    return Seen().hostComDepth;
  }
  int ModuleThreads() override {
    Locked locked;
    int running = 0;
    for (HANDLE thread : Seen().threads) running += WaitForSingleObject(thread, 0) == WAIT_TIMEOUT ? 1 : 0;
    return running;
  }
  std::vector<std::string> Registrations() override {
    std::vector<std::string> open;
    for (int device = 0; !absent_ && device < devices_; ++device) {
      const DWORD connections = Counts(device).connections;
      if (connections) open.push_back("device " + std::to_string(device) + ": " + std::to_string(connections) + " advise connections");
    }
    Locked locked;
    if (Seen().client) open.push_back("an endpoint notification client");
    return open;
  }
  std::vector<std::string> Leaks() override {
    std::vector<std::string> leaks = Registrations();
    Locked locked;
    for (const auto& key : Seen().keys) leaks.push_back("registry key " + KeyText(key.second) + " left open");
    if (!Seen().handles.empty()) leaks.push_back(std::to_string(Seen().handles.size()) + " kernel handles left open");
    for (IUnknown* object : Seen().objects) {
      object->AddRef();
      if (object->Release() > 1) leaks.push_back("an object the module created is still referenced");
    }
    if (const long live = standin::LiveEndpointObjects())
      leaks.push_back(std::to_string(live) + " endpoint service objects still referenced");
    if (!absent_ && control_) {
      DWORD live = 0;
      control_->GetLiveObjects(&live);
      if (live > 1) leaks.push_back(std::to_string(live - 1) + " device service objects still referenced");
    }
    return leaks;
  }

  // The imports' effects and the card's journal, in the order they happened. What the card was
  // asked while the machine delivered an endpoint notification was the pull's, on the endpoint
  // service's thread (the host thread waits meanwhile); the rest came from the host thread.
  std::vector<Effect> TakeTrace() override {
    std::vector<std::pair<LONGLONG, Effect>> stamped = TakeJournal();
    {
      Locked locked;
      stamped.insert(stamped.end(), Seen().trace.begin(), Seen().trace.end());
      Seen().trace.clear();
    }
    deliveries_.clear();
    std::stable_sort(stamped.begin(), stamped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Effect> taken;
    for (auto& entry : stamped) taken.push_back(std::move(entry.second));
    return taken;
  }

 private:
  void Load() {
    host_.Run([this] {
      module_ = LoadLibraryA((std::string(folder_) + "Tavrin.dll").c_str());
      if (module_) HookImports(module_);
    });
    if (!module_) throw std::runtime_error("Tavrin.dll cannot be loaded");
    strayModule_ = false;  // the host holds it again
  }

  void ReleaseDll() {
    using Export = void(__cdecl*)();
    reinterpret_cast<Export>(reinterpret_cast<void*>(GetProcAddress(module_, "ReleaseDLL")))();
  }

  static void SetStarting(bool starting) {
    Locked locked;
    Seen().starting = starting;
    if (starting) Seen().startupEvents = 0;
  }

  void ResetCounts() {
    TakeJournal();
    deliveries_.clear();
    Locked locked;
    Seen().writes.clear();
    Seen().posts = 0;
    Seen().launches.clear();
    Seen().trace.clear();
  }

  DWORD Index(int device) const {
    if (device < 0 || device >= devices_) throw std::runtime_error("no card device " + std::to_string(device));
    return static_cast<DWORD>(device);
  }

  // The substitute service's test control, with the devices described on first use.
  IDeviceServiceControl* Control() {
    if (absent_) throw std::runtime_error("the device service is absent");
    if (!control_) {
      Check(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                             service_.put_void()),
            "creating the device service");
      Check(service_->QueryInterface(IID_IDeviceServiceControl, control_.put_void()), "its test control");
    }
    if (!described_) {
      DWORD line = 0;
      const HRESULT described = control_->DescribeDevices(description_.c_str(), &line);
      if (FAILED(described)) {
        // The service says why, as it would to a test of its own.
        char reason[512] = {};
        control_->GetDescriptionError(&line, sizeof reason, reason);
        Check(described, std::string("describing the devices (") + reason + ")");
      }
      described_ = true;
    }
    return control_.get();
  }

  bool ServiceQuiet() {
    if (absent_ || !control_) return true;
    DWORD pending = 0;
    return SUCCEEDED(control_->GetPendingEvents(&pending)) && pending == 0;
  }

  static bool ThreadsWaiting() {
    Locked locked;
    for (HANDLE thread : Seen().threads) {
      if (WaitForSingleObject(thread, 0) != WAIT_TIMEOUT) continue;
      if (Seen().waiting[GetThreadId(thread)] <= 0) return false;
    }
    return true;
  }

  DeviceCounts Counts(int device) {
    DeviceCounts counts = {};
    if (absent_) return counts;
    Check(Control()->GetCounts(Index(device), &counts), "reading the device's counts");
    return counts;
  }

  size_t EndpointIndex(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= endpoints_.size())
      throw std::runtime_error("no endpoint " + std::to_string(index));
    return static_cast<size_t>(index);
  }

  // The module is served the file's endpoints (standins.h); the speaker-setup tool, a program of
  // its own, finds endpoints through Wine's service. One of Wine's endpoints stands in for each of
  // the file's while the tool runs for it (RunTool). Taken in this process before the module's first
  // enumerator: each process's first enumerator makes Wine write every endpoint's device format
  // from the driver, and the machine's enumerator, held to the end, keeps that from happening again
  // in this process.
  void PrepareEndpoints() {
    if (prepared_ || endpoints_.empty()) return;
    prepared_ = true;
    Check(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                           enumerator_.put_void()),
          "creating Wine's endpoint enumerator");
    tavrin::ComPtr<IMMDeviceCollection> collection;
    Check(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()), "listing the endpoints");
    tavrin::ComPtr<IMMDevice> device;
    Check(collection->Item(0, device.put()), "Wine's render endpoint");
    LPWSTR id = nullptr;
    Check(device->GetId(&id), "its id");
    toolEndpoint_ = NarrowText(id);
    CoTaskMemFree(id);
    for (size_t i = 0; i < endpoints_.size(); ++i)
      NoteMachine("endpoint " + std::to_string(i) + " \"" + endpoints_[i].id +
                  "\" is served to the module as the file has it (id, store, topology, state); Wine's " +
                  toolEndpoint_ + " stands in for it while the tool runs for it");
  }

  // The card's journal since it was last taken, as stamped effects.
  std::vector<std::pair<LONGLONG, Effect>> TakeJournal() {
    std::vector<std::pair<LONGLONG, Effect>> effects;
    if (absent_ || !control_) return effects;
    std::vector<char> text(4096);
    DWORD needed = 0;
    HRESULT hr = control_->TakeJournal(static_cast<DWORD>(text.size()), text.data(), &needed);
    if (hr == S_FALSE) {
      text.resize(needed);
      hr = control_->TakeJournal(static_cast<DWORD>(text.size()), text.data(), &needed);
    }
    if (hr != S_OK) return effects;
    static const machine::EventSource kSources[] = {machine::EventSource::Layout, machine::EventSource::Mode,
                                                    machine::EventSource::Jack};
    for (const char* line = text.data(); *line;) {
      const char* end = std::strchr(line, '\n');
      const std::string entry(line, end ? static_cast<size_t>(end - line) : std::strlen(line));
      line = end ? end + 1 : line + entry.size();
      long long stamp = 0;
      char what[16] = "";
      unsigned device = 0, a = 0, b = 0;
      const int fields = std::sscanf(entry.c_str(), "%lld %15s %u %u %u", &stamp, what, &device, &a, &b);
      if (fields < 4 || device >= setups_.size()) continue;
      std::optional<Effect> effect;
      const int index = static_cast<int>(device);
      if (std::strcmp(what, "select") == 0) {
        const auto& layouts = setups_[device].layouts;
        effect = Effect::Select(index, a, a < layouts.size() ? layouts[a] : Guid());
      } else if ((std::strcmp(what, "pause") == 0 || std::strcmp(what, "resume") == 0) && a < 3) {
        effect = what[0] == 'p' ? Effect::Pause(index, kSources[a]) : Effect::Resume(index, kSources[a]);
      } else if (std::strcmp(what, "feature") == 0 && fields == 5) {
        effect = Effect::FeatureWrite(index, a, b);
      }
      if (!effect) continue;
      const bool inPull = std::any_of(deliveries_.begin(), deliveries_.end(), [stamp](const auto& window) {
        return stamp >= window.first && stamp <= window.second;
      });
      effects.emplace_back(stamp, effect->By(inPull ? Actor::ServiceThread : Actor::Host));
    }
    return effects;
  }

  void NoteEndpointChanged(int index) {
    const EndpointSetup& endpoint = endpoints_[static_cast<size_t>(index)];
    Locked locked;
    Trace(Effect::EndpointChanged(index, endpoint.id, endpoint.channels, endpoint.hasSpeakers, endpoint.speakers)
              .By(Actor::Windows));
  }

  // Wine sends no endpoint notification: the machine calls the client the module registered, from
  // a thread of the multithreaded apartment, and waits until the call returns. False when it does
  // not return within the settling bound.
  bool Deliver(size_t index, const PROPERTYKEY& key) {
    IMMNotificationClient* client;
    {
      Locked locked;
      client = Seen().client;
      if (client) client->AddRef();
    }
    char property[64];
    std::snprintf(property, sizeof property, "%s,%lu", GuidText(FromPlatform(key.fmtid)).c_str(),
                  static_cast<unsigned long>(key.pid));
    NoteMachine(std::string(client ? "delivers" : "has no client registered for") +
                " OnPropertyValueChanged(" + property + ") of endpoint " + std::to_string(index) +
                (client ? " from a thread of the multithreaded apartment, as Wine sends none" : ""));
    if (!client) return true;
    Delivery delivery{client, WideText(endpoints_[index].id), key};
    // The host thread waits without dispatching while the notification is handled, so that card
    // events the pull raises wait in its queue until the pull is done, as the scenario format has
    // them (a busy host thread would hold them so on Windows too).
    bool returned = false;
    const LONGLONG began = Ticks();
    host_.Run([&delivery, &returned] {
      HANDLE thread = CreateThread(nullptr, 0, &DeliverOnServiceThread, &delivery, 0, nullptr);
      returned = thread && WaitForSingleObject(thread, kSettleMilliseconds) == WAIT_OBJECT_0;
      if (thread) CloseHandle(thread);
    });
    deliveries_.emplace_back(began, Ticks());
    if (returned) client->Release();  // else the call still uses it
    return returned;
  }

  // Runs a started speaker-setup tool to its end as the shell would have started it. The tool's
  // process makes Wine write every endpoint's device format from the driver again: what the tool
  // set on its own endpoint is taken over, and every endpoint's set-up is then written back.
  bool RunTool(const ToolLaunch& launch) {
    // The tool finds endpoints by Wine's ids: the file's id the module named is given as the Wine
    // endpoint behind it. An id that names none of the file's endpoints is passed on as it is.
    const std::string named = launch.parameters.substr(0, launch.parameters.find(' '));
    int index = -1;
    for (size_t i = 0; i < endpoints_.size() && index < 0; ++i)
      if (endpoints_[i].id == named) index = static_cast<int>(i);
    const std::string parameters =
        index < 0 ? launch.parameters : toolEndpoint_ + launch.parameters.substr(named.size());
    if (index >= 0) WriteEndpoint(toolEndpoint_, endpoints_[static_cast<size_t>(index)]);
    NoteMachine("starts " + launch.file + " \"" + launch.parameters + "\" now that the module is at rest" +
                (index < 0 ? std::string()
                           : ", naming Wine's endpoint " + toolEndpoint_ + ", set up as the file's endpoint " +
                                 std::to_string(index)));
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = launch.verb.c_str();
    info.lpFile = launch.file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = launch.hasDirectory ? launch.directory.c_str() : nullptr;
    info.nShow = launch.show;
    const LONGLONG toolStarted = Ticks();
    if (!ShellExecuteExA(&info) || !info.hProcess)
      throw std::runtime_error("the substitute tool cannot be started from the system directory");
    const bool ended = WaitForSingleObject(info.hProcess, kSettleMilliseconds) == WAIT_OBJECT_0;
    lineTime_.toolMs += Milliseconds(Ticks() - toolStarted);
    ++lineTime_.tools;
    DWORD exitCode = 1;
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
    if (!ended) return false;
    if (index >= 0 && exitCode == 0) {
      EndpointSetup& endpoint = endpoints_[static_cast<size_t>(index)];
      const EndpointState set = ReadEndpoint(toolEndpoint_);
      endpoint.hasSpeakers = set.hasSpeakers;
      endpoint.speakers = set.speakers;
      if (set.hasSpeakers && set.speakers != 0 && set.hasFormat) {
        endpoint.hasFormat = true;
        endpoint.formatSize = set.formatSize;
        endpoint.channels = set.channels;
      }
    }
    standin::ServeEndpoints(endpoints_);
    if (index < 0 || exitCode != 0) {
      NoteMachine("the tool ended with " + std::to_string(exitCode) + "; nothing is notified");
      return true;
    }
    NoteEndpointChanged(index);
    StartModuleSpan();
    return Deliver(static_cast<size_t>(index), PKEY_AudioEndpoint_PhysicalSpeakers);
  }

  // ---- time: the module is at work from the start of a line (or from the machine's delivery of
  // what the line or a tool changed in Windows) to the last moment the machine saw it busy before
  // it came to rest; the tools' processes run apart, while it is at rest.
  void BeginLineTime() override {
    lineTime_ = LineTime();
    timing_ = true;
    StartModuleSpan();
  }
  std::optional<LineTime> TakeLineTime() override {
    if (!timing_) return std::nullopt;
    timing_ = false;
    return lineTime_;
  }
  void StartModuleSpan() { spanStart_ = Ticks(); }
  void EndModuleSpan(LONGLONG busyUntil) {
    if (spanStart_ == 0) return;
    if (busyUntil > spanStart_) lineTime_.moduleMs += Milliseconds(busyUntil - spanStart_);
    spanStart_ = 0;
  }

  HostThread host_;
  char folder_[MAX_PATH] = "";
  HMODULE module_ = nullptr;
  bool started_ = false;
  bool absent_ = false;
  bool described_ = false;
  int devices_ = 0;
  std::string description_;
  std::vector<CardDeviceSetup> setups_;
  tavrin::ComPtr<ICardDeviceList> service_;
  tavrin::ComPtr<IDeviceServiceControl> control_;
  std::vector<EndpointSetup> endpoints_;  // the file's endpoints, as Windows holds them now
  std::string toolEndpoint_;              // Wine's endpoint that the tool is started for
  tavrin::ComPtr<IMMDeviceEnumerator> enumerator_;
  bool prepared_ = false;
  bool settleFailed_ = false;  // a notification did not return
  std::string versionNote_;    // how the module's version query is answered, for the first start's trace
  std::vector<standin::DirectSoundDevice> dsound_;
  bool dsoundNoted_ = false;
  LineTime lineTime_;
  bool timing_ = false;
  LONGLONG spanStart_ = 0;  // 0: the module is not taken to be at work
  bool strayModule_ = false;  // an unload left the module loaded, running on its own reference
  std::vector<std::pair<LONGLONG, LONGLONG>> deliveries_;  // when notifications were delivered, since the trace was taken
};

// ---- what this machine cannot make or observe

}  // namespace

std::optional<std::string> WineSkipReason(const Scenario& scenario) {
  for (const Command& command : scenario.commands) {
    const Operation& operation = command.operation;
    if (auto* added = std::get_if<AddInterface>(&operation)) {
      std::string instance, hardware, reference;
      if (!SplitDevicePath(added->path, instance, hardware, reference))
        return "a device interface path SetupAPI cannot make: " + added->path;
    }
  }
  return std::nullopt;
}

std::unique_ptr<Machine> MakeWineMachine() { return std::make_unique<WineMachine>(); }

}  // namespace scenario
