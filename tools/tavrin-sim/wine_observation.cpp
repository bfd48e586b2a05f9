#include "tools/tavrin-sim/wine_observation.h"

#include <objbase.h>
#include <dsound.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "contract/device_service.h"
#include "tools/tavrin-sim/standins.h"
#include "tools/win/support/interposer.h"
#include "tools/win/support/prologue.h"

namespace scenario {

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

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

HKEY Root(Hive hive) { return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
const char* HiveWord(Hive hive) { return hive == Hive::LocalMachine ? "hklm" : "hkcu"; }

std::string KeyText(const OpenKey& key) { return std::string(HiveWord(key.hive)) + " \"" + key.path + "\""; }

namespace {

// How long an unregistration waits for a delivery still running: the machine's bound for settling.
constexpr DWORD kDeliveryBoundMilliseconds = 30000;

// The observation the recorders write into, and the lock that hands it out: a recorder holds its
// own reference for the length of its call, so a call still running when the machine ends never
// writes into an observation that is gone.
SRWLOCK slotLock = SRWLOCK_INIT;
std::shared_ptr<Observation>& Slot() {
  static std::shared_ptr<Observation> slot;
  return slot;
}

// The thread on which the machine delivers an endpoint notification stands for the endpoint
// service's own.
thread_local bool deliveringNotification = false;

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

// The value as it is now, through the real calls (the runner's own imports are not wrapped).
std::optional<RegData> ValueNow(HKEY key, const char* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  RegData data{type, std::vector<uint8_t>(size)};
  if (RegQueryValueExA(key, value, nullptr, &type, data.bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.bytes.resize(size);
  return data;
}

}  // namespace

Observation::Observation() : created({CLSID_DeviceService}) {}

void Observation::Note() {
  winsupport::Locked locked(lock);
  ++activity;
}

void Observation::Trace(const Effect& effect) {
  winsupport::Locked locked(lock);
  trace.emplace_back(Ticks(), effect);
}

void Observation::Note(const Effect& effect) {
  winsupport::Locked locked(lock);
  ++activity;
  Trace(effect.By(Caller()));
}

void Observation::NoteMachine(const std::string& text) { Trace(Effect::MachineNote(text).By(Actor::Windows)); }

Actor Observation::Caller() const {
  if (deliveringNotification) return Actor::ServiceThread;
  return GetCurrentThreadId() == hostThread ? Actor::Host : Actor::ModuleThread;
}

std::optional<OpenKey> Observation::KeyOf(HKEY key, const char* subkey) {
  OpenKey found;
  if (key == HKEY_LOCAL_MACHINE) {
    found = {Hive::LocalMachine, ""};
  } else if (key == HKEY_CURRENT_USER) {
    found = {Hive::CurrentUser, ""};
  } else {
    winsupport::Locked locked(lock);
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    found = it->second;
  }
  if (subkey && *subkey) found.path = found.path.empty() ? subkey : found.path + "\\" + subkey;
  return found;
}

// ---- registry watches. Wine 8 wakes no watcher when a value is set to the value it holds;
// Windows does. Every set or delete of a value that Windows' side or the module makes passes
// through here, so the machine knows which registrations Wine has fired and which it fires itself.

void Observation::WatchesFired(Hive hive, const std::string& key, DWORD filter) {
  const std::string lowered = Lower(key);
  winsupport::Locked locked(lock);
  watches.erase(std::remove_if(watches.begin(), watches.end(),
                               [&](const Watch& watch) { return Reaches(watch, hive, lowered, filter); }),
                watches.end());
}

// A value set to what it held: Windows fires every watch it reaches, once; Wine none, so the
// machine does, and says so.
void Observation::SignalUnchanged(Hive hive, const std::string& key) {
  const std::string lowered = Lower(key);
  winsupport::Locked locked(lock);
  for (auto it = watches.begin(); it != watches.end();) {
    if (!Reaches(*it, hive, lowered, REG_NOTIFY_CHANGE_LAST_SET)) {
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

// Holding the lock keeps a registration of the watcher thread from slipping between the set and
// the look at the watches.
LONG Observation::SetValueNotified(HKEY handle, Hive hive, const std::string& key, const char* value, DWORD type,
                                   const BYTE* data, DWORD size,
                                   LONG(WINAPI* set)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD)) {
  winsupport::Locked locked(lock);
  const std::optional<RegData> before = ValueNow(handle, value);
  const LONG status = set(handle, value, 0, type, data, size);
  if (status != ERROR_SUCCESS) return status;
  const RegData after{type, std::vector<uint8_t>(data, data + size)};
  if (before && before->type == after.type && before->bytes == after.bytes) SignalUnchanged(hive, key);
  else WatchesFired(hive, key, REG_NOTIFY_CHANGE_LAST_SET);
  return status;
}

void Observation::Called() { Note(); }

void Observation::Registered(IMMNotificationClient* registered) {
  tavrin::ComPtr<IMMNotificationClient> held = tavrin::ComPtr<IMMNotificationClient>::Borrow(registered);
  {
    winsupport::Locked locked(lock);
    std::swap(held, client);
  }
  // The client registered before is released here, outside the lock.
}

void Observation::Unregistered(IMMNotificationClient* unregistered) {
  tavrin::ComPtr<IMMNotificationClient> released;
  std::vector<tavrin::KernelHandle> hanging;
  {
    winsupport::Locked locked(lock);
    if (client.get() == unregistered) std::swap(released, client);
    hanging.swap(deliveriesHanging);
  }
  for (const tavrin::KernelHandle& delivery : hanging) WaitForSingleObject(delivery.get(), kDeliveryBoundMilliseconds);
}

Observe::Observe(std::shared_ptr<Observation> observation) : installed_(observation.get()) {
  AcquireSRWLockExclusive(&slotLock);
  Slot() = std::move(observation);
  ReleaseSRWLockExclusive(&slotLock);
}

Observe::~Observe() {
  // A machine made before this one ended has installed its own since.
  std::shared_ptr<Observation> ended;
  AcquireSRWLockExclusive(&slotLock);
  if (Slot().get() == installed_) std::swap(ended, Slot());
  ReleaseSRWLockExclusive(&slotLock);
}

std::shared_ptr<Observation> Observing() {
  AcquireSRWLockShared(&slotLock);
  std::shared_ptr<Observation> current = Slot();
  ReleaseSRWLockShared(&slotLock);
  return current;
}

void DeliveringNotification() { deliveringNotification = true; }

void NoteCall() {
  if (const auto seen = Observing()) seen->Note();
}

// ---- the recorders
namespace {

using standin::Real;
using winsupport::Locked;

void Remember(Observation& seen, HKEY opened, const std::optional<OpenKey>& key) {
  Locked locked(seen.lock);
  seen.keys[opened] = *key;
}

LONG WINAPI HookRegOpenKeyA(HKEY key, LPCSTR subkey, PHKEY result) {
  static auto real = Real<decltype(&RegOpenKeyA)>("advapi32.dll", "RegOpenKeyA");
  const LONG status = real(key, subkey, result);
  const auto seen = Observing();
  if (!seen) return status;
  const auto opened = seen->KeyOf(key, subkey);
  seen->Note();
  if (status == ERROR_SUCCESS && opened) Remember(*seen, *result, opened);
  return status;
}

LONG WINAPI HookRegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR cls, DWORD options, REGSAM access,
                                const LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  static auto real = Real<decltype(&RegCreateKeyExA)>("advapi32.dll", "RegCreateKeyExA");
  DWORD how = 0;
  const LONG status = real(key, subkey, reserved, cls, options, access, security, result, &how);
  if (disposition) *disposition = how;
  const auto seen = Observing();
  if (!seen) return status;
  const auto opened = seen->KeyOf(key, subkey);
  if (status == ERROR_SUCCESS && how == REG_CREATED_NEW_KEY && opened) {
    seen->WatchesFired(opened->hive, opened->path, REG_NOTIFY_CHANGE_NAME);
    seen->Note(Effect::KeyCreated(opened->hive, opened->path));
  } else {
    seen->Note();
  }
  if (status == ERROR_SUCCESS && opened) Remember(*seen, *result, opened);
  return status;
}

LONG WINAPI HookRegCloseKey(HKEY key) {
  static auto real = Real<decltype(&RegCloseKey)>("advapi32.dll", "RegCloseKey");
  if (const auto seen = Observing()) {
    {
      Locked locked(seen->lock);
      seen->keys.erase(key);
      auto& watches = seen->watches;
      watches.erase(std::remove_if(watches.begin(), watches.end(), [key](const Watch& watch) { return watch.handle == key; }),
                    watches.end());
    }
    seen->Note();
  }
  return real(key);
}

LONG WINAPI HookRegSetValueExA(HKEY key, LPCSTR value, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  static auto real = Real<decltype(&RegSetValueExA)>("advapi32.dll", "RegSetValueExA");
  const auto seen = Observing();
  if (!seen) return real(key, value, reserved, type, data, size);
  const auto written = seen->KeyOf(key, nullptr);
  if (written) {
    Locked locked(seen->lock);
    ++seen->writes[std::string(HiveWord(written->hive)) + "|" + Lower(written->path) + "|" + Lower(value ? value : "")];
  }
  const LONG status = written ? seen->SetValueNotified(key, written->hive, written->path, value, type, data, size, real)
                               : real(key, value, reserved, type, data, size);
  if (written && status == ERROR_SUCCESS) {
    RegData set{type, std::vector<uint8_t>(data, data + size)};
    seen->Note(Effect::ValueSet(written->hive, written->path, value ? value : "", set));
  } else {
    seen->Note();
  }
  return status;
}

LONG WINAPI HookRegDeleteKeyA(HKEY key, LPCSTR subkey) {
  static auto real = Real<decltype(&RegDeleteKeyA)>("advapi32.dll", "RegDeleteKeyA");
  const auto seen = Observing();
  if (!seen) return real(key, subkey);
  const auto deleted = seen->KeyOf(key, subkey);
  const LONG status = real(key, subkey);
  if (deleted && status == ERROR_SUCCESS) {
    seen->WatchesFired(deleted->hive, deleted->path, REG_NOTIFY_CHANGE_NAME);
    seen->Note(Effect::KeyDeleted(deleted->hive, deleted->path));
  } else {
    seen->Note();
  }
  return status;
}

LONG WINAPI HookRegQueryValueExA(HKEY key, LPCSTR value, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  static auto real = Real<decltype(&RegQueryValueExA)>("advapi32.dll", "RegQueryValueExA");
  NoteCall();
  return real(key, value, reserved, type, data, size);
}

LONG WINAPI HookRegNotifyChangeKeyValue(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  static auto real = Real<decltype(&RegNotifyChangeKeyValue)>("advapi32.dll", "RegNotifyChangeKeyValue");
  const auto seen = Observing();
  if (!seen) return real(key, subtree, filter, event, async);
  const auto watched = seen->KeyOf(key, nullptr);
  LONG status;
  {
    Locked locked(seen->lock);
    status = real(key, subtree, filter, event, async);
    if (status == ERROR_SUCCESS && watched && async)
      seen->watches.push_back(Watch{key, watched->hive, Lower(watched->path), subtree != FALSE, filter, event});
  }
  seen->Note();
  return status;
}

BOOL WINAPI HookPostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  static auto real = Real<decltype(&PostMessageA)>("user32.dll", "PostMessageA");
  if (const auto seen = Observing()) {
    if (message == contract::kSpeakerConfigChangedMessage) {
      Locked locked(seen->lock);
      ++seen->posts;
    }
    seen->Note(Effect::Posted(message, window != nullptr));
  }
  return real(window, message, wparam, lparam);
}

// The speaker-setup tool installed in the system directory, named by its full path there or by the
// bare name a search would find there first.
bool NamesInstalledTool(LPCSTR file) {
  if (!file) return false;
  const std::string path = winsupport::SystemDirectoryPath() + "\\" + contract::kToolFile;
  if (_stricmp(file, path.c_str()) != 0 && _stricmp(file, contract::kToolFile) != 0) return false;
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
  const auto seen = Observing();
  if (!seen) return real(window, verb, file, parameters, directory, show);
  ToolLaunch launch = ToolLaunch::Asked(verb, file, parameters, directory, show);
  const bool isTool = NamesInstalledTool(file) && verb && std::strcmp(verb, contract::kToolVerb) == 0;
  HINSTANCE result;
  if (isTool) {
    Locked locked(seen->lock);
    result = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(seen->toolResult));
    if (seen->toolResult > contract::kLastShellError) seen->toolsToRun.push_back(launch);
  } else {
    result = real(window, verb, file, parameters, directory, show);
  }
  launch.result = static_cast<int>(reinterpret_cast<INT_PTR>(result));
  {
    Locked locked(seen->lock);
    seen->launches.push_back(launch);
  }
  seen->Note(Effect::Launched(launch));
  if (isTool && launch.result <= static_cast<int>(contract::kLastShellError))
    seen->NoteMachine("the tool's start gives " + std::to_string(launch.result) +
                      " as the file says; nothing was started");
  if (!isTool)
    seen->NoteMachine("Wine's shell made this start, as it names no tool installed in the system directory; it gives " +
                      std::to_string(launch.result));
  return result;
}

// The host thread's apartment filter. Wine asks an apartment's filter what to do with the messages
// that arrive while one of its calls is out, and takes another path of its own where there is none;
// the machine has always run with this one, so it stays, lest the card's events reach the module
// otherwise than they have. Every call is taken as the default filter takes it.
class DefaultFilter final : public IMessageFilter {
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
  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override { return SERVERCALL_ISHANDLED; }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

DefaultFilter& Filter() {
  static DefaultFilter filter;
  return filter;
}

HRESULT WINAPI HookCoInitialize(LPVOID reserved) {
  static auto real = Real<decltype(&CoInitialize)>("ole32.dll", "CoInitialize");
  const HRESULT hr = real(reserved);
  const auto seen = Observing();
  if (!seen) return hr;
  int depth = 0;
  if (SUCCEEDED(hr) && GetCurrentThreadId() == seen->hostThread) {
    Locked locked(seen->lock);
    depth = ++seen->hostComDepth;
    if (!seen->filtering && CoRegisterMessageFilter(&Filter(), nullptr) == S_OK) seen->filtering = true;
  }
  if (depth) seen->Note(Effect::ComInit(depth));
  else seen->Note(FAILED(hr) ? Effect::ComInitRefused() : Effect::ComInit(1));
  return hr;
}

void WINAPI HookCoUninitialize() {
  static auto real = Real<decltype(&CoUninitialize)>("ole32.dll", "CoUninitialize");
  if (const auto seen = Observing()) {
    int depth = 0;
    if (GetCurrentThreadId() == seen->hostThread) {
      Locked locked(seen->lock);
      depth = --seen->hostComDepth;
      // The apartment ends with its last uninitialisation: the filter goes before it does.
      if (depth == 0 && seen->filtering) {
        CoRegisterMessageFilter(nullptr, nullptr);
        seen->filtering = false;
      }
    }
    seen->Note(Effect::ComUninit(depth));
  }
  real();
}

// The endpoint enumerator is Wine's, wrapped to see which notification client the module
// registers, since Wine never calls one and the machine delivers in its stead.
HRESULT WINAPI HookCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  const HRESULT hr = standin::CoCreateInstance(clsid, outer, context, iid, object);
  const auto seen = Observing();
  if (!seen) return hr;
  seen->Note();
  return seen->created.Record(hr, clsid, iid, object, seen);
}

HRESULT WINAPI HookDirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer) {
  const HRESULT hr = standin::DirectSoundCreate8(device, object, outer);
  if (const auto seen = Observing()) {
    seen->Note();
    if (SUCCEEDED(hr) && object && *object) seen->created.Hold(*object);
  }
  return hr;
}

HANDLE WINAPI HookCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
  static auto real = Real<decltype(&CreateEventA)>("kernel32.dll", "CreateEventA");
  const HANDLE event = real(security, manual, initial, name);
  if (const auto seen = Observing()) {
    seen->Note();
    if (event) {
      Locked locked(seen->lock);
      seen->handles.insert(event);
      seen->events.insert(event);
    }
  }
  return event;
}

HANDLE WINAPI HookCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD flags, LPDWORD id) {
  static auto real = Real<decltype(&CreateThread)>("kernel32.dll", "CreateThread");
  const HANDLE thread = real(security, stack, start, parameter, flags, id);
  if (const auto seen = Observing()) {
    seen->Note();
    if (thread) {
      seen->threads.Started(thread);
      Locked locked(seen->lock);
      seen->handles.insert(thread);
    }
  }
  return thread;
}

BOOL WINAPI HookCloseHandle(HANDLE handle) {
  static auto real = Real<decltype(&CloseHandle)>("kernel32.dll", "CloseHandle");
  if (const auto seen = Observing()) {
    {
      Locked locked(seen->lock);
      seen->handles.erase(handle);
      seen->events.erase(handle);
      if (seen->keptEvent == handle) seen->keptEvent = nullptr;
    }
    seen->Note();
  }
  return real(handle);
}

// Waits: a module thread inside one is at rest until what it waits for arrives.
class Waiting {
 public:
  Waiting() : seen_(Observing()) {
    if (seen_) seen_->threads.EnterWait();
  }
  ~Waiting() {
    if (!seen_) return;
    seen_->threads.LeaveWait();
    seen_->Note();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::shared_ptr<Observation> seen_;
};

// A wait with a finite time-out that passes is a bounded wait the module gave up: noted with what
// it waited for.
DWORD WINAPI HookWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  static auto real = Real<decltype(&WaitForSingleObject)>("kernel32.dll", "WaitForSingleObject");
  Waiting waiting;
  const DWORD result = real(handle, milliseconds);
  if (result != WAIT_TIMEOUT || milliseconds == 0 || milliseconds == INFINITE) return result;
  if (const auto seen = Observing()) {
    Locked locked(seen->lock);
    const char* what = seen->events.count(handle)    ? "one of its events"
                       : seen->handles.count(handle) ? "one of its threads"
                                                     : "a handle it did not make";
    seen->gaveUp.push_back({handle, what, milliseconds});
  }
  return result;
}

DWORD WINAPI HookMsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds,
                                           DWORD mask) {
  static auto real = Real<decltype(&MsgWaitForMultipleObjects)>("user32.dll", "MsgWaitForMultipleObjects");
  Waiting waiting;
  return real(count, handles, all, milliseconds, mask);
}

// The module whose imports are hooked: the references it takes on itself are counted.
HMODULE hookedModule = nullptr;

void CountSelfReference(HMODULE module, int change) {
  if (module != hookedModule) return;
  if (const auto seen = Observing()) {
    Locked locked(seen->lock);
    seen->selfReferences += change;
  }
}

BOOL WINAPI HookGetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  static auto real = Real<decltype(&GetModuleHandleExA)>("kernel32.dll", "GetModuleHandleExA");
  const BOOL found = real(flags, name, module);
  if (found && module && !(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)))
    CountSelfReference(*module, 1);
  return found;
}

BOOL WINAPI HookFreeLibrary(HMODULE module) {
  static auto real = Real<decltype(&FreeLibrary)>("kernel32.dll", "FreeLibrary");
  CountSelfReference(module, -1);
  return real(module);
}

void WINAPI HookFreeLibraryAndExitThread(HMODULE module, DWORD code) {
  static auto real = Real<decltype(&FreeLibraryAndExitThread)>("kernel32.dll", "FreeLibraryAndExitThread");
  CountSelfReference(module, -1);
  real(module, code);
}

using winsupport::Hook;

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
    {"kernel32.dll", "GetModuleHandleExA", reinterpret_cast<void*>(&HookGetModuleHandleExA)},
    {"kernel32.dll", "FreeLibrary", reinterpret_cast<void*>(&HookFreeLibrary)},
    {"kernel32.dll", "FreeLibraryAndExitThread", reinterpret_cast<void*>(&HookFreeLibraryAndExitThread)},
};

}  // namespace

void HookImports(HMODULE module) {
  hookedModule = module;
  winsupport::PatchImports(module, standin::Hooks());
  winsupport::PatchImports(module, kHooks);
}

}  // namespace scenario
