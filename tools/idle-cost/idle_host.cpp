// A host that holds Tavrin.dll started and idle, for measuring what the module costs while nothing
// happens: tools/wine/idle-cost.sh counts the wake-ups of this process's threads from outside.
//
//   tavrin_idle_host [--without-module] [--seconds N]       (default 20 s)
//
// In order:
//  1. the host thread enters a single-threaded apartment, as the sound card's software does;
//  2. the substitute device service is given two card devices, and each gets what Windows keeps for
//     a card before NT 6: a present capture interface (its device path carries the device's ids) and
//     the DirectSound speaker keys below the current hardware profile, which hold 5.1 as the card
//     does, so the legacy path finds and watches both;
//  3. InitDLL on this thread (not with --without-module, which gives the baseline: the same process
//     with everything but the module);
//  4. the host pumps its messages until the machine has settled: no event of the service waiting
//     to be delivered and nothing dispatched for a while, within a bound;
//  5. the module's threads (those started inside its image) are named "tavrin-module" and this one
//     "tavrin-host", so the counting script tells them apart by their names alone;
//  6. "settled" is printed and the host stays idle a few seconds, while the script finds the
//     processes it will count; then "measure-begin" is printed, and the host pumps for N seconds
//     and a few more, counting each time its wait returns for input, in one wait that nothing but
//     input ends before its time: the script's window of N seconds, which starts a little after
//     the host's, lies inside it. "measure-end host-wakeups=K seconds=M" follows (M > N);
//  7. on the legacy path the module is shown to have been watching all along: Windows stores stereo
//     for the first device, and the card must follow ("watching: yes"), within a bound;
//  8. ReleaseDLL, the module unloaded, the service released.
// Exit codes: 0 measured; 2 usage; 3 no COM; 4 no device service (register it); 5 the devices could
// not be described; 6 a capture interface or speaker key could not be made; 7 Tavrin.dll cannot be
// loaded or lacks its exports; 8 the machine did not settle within the bound; 9 the module was not
// watching what Windows stores.
#include <windows.h>
#include <objbase.h>
#include <setupapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "platform/owners.h"
#include "service_control_com.h"

TAVRIN_INTERFACE_ID(IDeviceServiceControl, IID_IDeviceServiceControl)

namespace {

enum ExitCode : int {
  kMeasured = 0,
  kUsage = 2,
  kNoCom = 3,
  kNoService = 4,
  kNotDescribed = 5,
  kNoWindowsKeys = 6,
  kNoModule = 7,
  kNotSettled = 8,
  kNotWatching = 9,
};

constexpr DWORD kDefaultSeconds = 20;
// Before the counted window the host stays idle this long, for the script to find the processes it
// counts; its own window is this much longer than the script's, which starts a little later.
constexpr DWORD kLeadingIdleMs = 5000;
constexpr DWORD kTrailingIdleMs = 5000;
// Settled: this long without anything to dispatch and with no event of the service pending,
// within the bound.
constexpr DWORD kQuietMs = 2000;
constexpr DWORD kSettleBoundMs = 60000;
constexpr DWORD kPumpSliceMs = 100;
constexpr ULONG kThreadStartAddressClass = 9;  // NtQueryInformationThread: the thread's start address

// The two devices, in the words the service reads, and what Windows keeps for each.
struct CardDevice {
  const char* name;         // the ids are its fourth and fifth fields: device 5 (6), subsystem 0x31 (0x32)
  const char* instanceId;   // the PCI device instance of its capture interface
  const char* hardwareId;
};
const CardDevice kDevices[] = {
    {"Card-1-0-0-5-000000311", "PCI\\VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04\\4&2B8260C3&0&00F0",
     "PCI\\VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04"},
    {"Card-1-0-0-6-000000321", "PCI\\VEN_7A31&DEV_0006&SUBSYS_00000032&REV_04\\4&2B8260C3&0&00F1",
     "PCI\\VEN_7A31&DEV_0006&SUBSYS_00000032&REV_04"},
};
constexpr DWORD kFiveOneConfiguration = 6;  // DSSPEAKER_5POINT1
constexpr DWORD kStereoConfiguration = 4;   // DSSPEAKER_STEREO
constexpr DWORD kFollowBoundMs = 10000;
const GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kCaptureCategory = {0x65e8773d, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
constexpr char kCaptureClassKey[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
constexpr char kProfileEnum[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\";

typedef void(__cdecl* ExportFn)();
typedef LONG(NTAPI* QueryThreadFn)(HANDLE thread, ULONG infoClass, PVOID info, ULONG size, PULONG returned);
typedef HRESULT(WINAPI* SetDescriptionFn)(HANDLE thread, PCWSTR description);

int Fail(int code, const char* what) {
  std::printf("FAIL: %s\n", what);
  std::fflush(stdout);
  return code;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// ---- what Windows keeps for the card (step 2)

// The capture interface of a device, present: SetupAPI makes it (an earlier run in the prefix may
// have made it already), and its Control key says it is linked, which no user-mode call sets.
bool MakeCaptureInterface(const CardDevice& device) {
  tavrin::DevInfoList set(SetupDiCreateDeviceInfoList(&kMediaClass, nullptr));
  if (!set) return false;
  SP_DEVINFO_DATA info = {};
  info.cbSize = sizeof(info);
  SP_DEVICE_INTERFACE_DATA interfaceData = {};
  interfaceData.cbSize = sizeof(interfaceData);
  std::string hardwareIds = std::string(device.hardwareId) + '\0' + '\0';
  const bool made =
      SetupDiCreateDeviceInfoA(set.get(), device.instanceId, &kMediaClass, nullptr, nullptr, 0, &info) &&
      SetupDiSetDeviceRegistryPropertyA(set.get(), &info, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(hardwareIds.data()),
                                        static_cast<DWORD>(hardwareIds.size())) &&
      SetupDiRegisterDeviceInfo(set.get(), &info, 0, nullptr, nullptr, nullptr) &&
      SetupDiCreateDeviceInterfaceA(set.get(), &info, &kCaptureCategory, "Wave", 0, &interfaceData);
  const DWORD error = made ? ERROR_SUCCESS : GetLastError();
  set.reset();
  if (!made && error != static_cast<DWORD>(ERROR_DEVINST_ALREADY_EXISTS)) return false;

  // The interface's key below the capture class is named after its device path; its reference
  // string's subkey ("#Wave") holds Control.
  tavrin::RegKey classKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCaptureClassKey, 0, KEY_READ, classKey.put()) != ERROR_SUCCESS) return false;
  const std::string instance = Lower(device.instanceId);
  const std::string instancePart = instance.substr(instance.rfind('\\') + 1);
  for (DWORD index = 0;; ++index) {
    char name[512];
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(classKey.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    const std::string key = Lower(name);
    if (key.find(Lower(device.hardwareId).substr(4)) == std::string::npos || key.find(instancePart) == std::string::npos)
      continue;
    tavrin::RegKey control;
    const std::string path = std::string(name) + "\\#Wave\\Control";
    const DWORD linked = 1;
    return RegCreateKeyExA(classKey.get(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           control.put(), nullptr) == ERROR_SUCCESS &&
           RegSetValueExA(control.get(), "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                          sizeof(linked)) == ERROR_SUCCESS;
  }
}

// The DirectSound speaker keys of a device, holding 5.1. Below the current hardware profile they
// must be volatile, as Windows keeps them.
std::string SpeakerKey(const CardDevice& device, const char* name) {
  return std::string(kProfileEnum) + device.instanceId + "\\DirectSound\\" + name;
}

bool MakeSpeakerKeys(const CardDevice& device) {
  tavrin::RegKey configuration;
  tavrin::RegKey type;
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, SpeakerKey(device, "Speaker Configuration").c_str(), 0, nullptr,
                         REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, configuration.put(), nullptr) == ERROR_SUCCESS &&
         RegSetValueExA(configuration.get(), "Speaker Configuration", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&kFiveOneConfiguration),
                        sizeof(kFiveOneConfiguration)) == ERROR_SUCCESS &&
         RegCreateKeyExA(HKEY_LOCAL_MACHINE, SpeakerKey(device, "Speaker Type").c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, type.put(), nullptr) == ERROR_SUCCESS;
}

// ---- settling (step 4)

// Dispatches what is queued; true when anything was.
bool Dispatch() {
  bool any = false;
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
    any = true;
  }
  return any;
}

bool Settle(IDeviceServiceControl* control) {
  const DWORD start = GetTickCount();
  DWORD quietSince = start;
  while (GetTickCount() - start < kSettleBoundMs) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpSliceMs, QS_ALLINPUT);
    DWORD pending = 1;
    const bool busy = Dispatch() || FAILED(control->GetPendingEvents(&pending)) || pending != 0;
    const DWORD now = GetTickCount();
    if (busy) quietSince = now;
    if (now - quietSince >= kQuietMs) return true;
  }
  return false;
}

// ---- naming the threads (step 5)

struct Image {
  ULONG_PTR begin;
  ULONG_PTR end;
};

Image ImageOf(HMODULE module) {
  const auto base = reinterpret_cast<const BYTE*>(module);
  const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto begin = reinterpret_cast<ULONG_PTR>(base);
  return {begin, begin + nt->OptionalHeader.SizeOfImage};
}

// Names this thread, and every thread of the process that was started inside the module's image.
// Returns how many of the module's threads were named.
int NameThreads(HMODULE module) {
  const auto setDescription = reinterpret_cast<SetDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
  const auto queryThread = reinterpret_cast<QueryThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  if (!setDescription) return 0;
  setDescription(GetCurrentThread(), L"tavrin-host");
  if (!module || !queryThread) return 0;
  const Image image = ImageOf(module);
  int named = 0;
  const tavrin::KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const tavrin::KernelHandle thread(
        OpenThread(THREAD_QUERY_INFORMATION | THREAD_SET_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    ULONG_PTR start = 0;
    if (queryThread(thread.get(), kThreadStartAddressClass, &start, sizeof(start), nullptr) == 0 && start >= image.begin &&
        start < image.end) {
      setDescription(thread.get(), L"tavrin-module");
      ++named;
    }
  }
  return named;
}

// ---- the counted window (step 6)

// Pumps until `milliseconds` have passed; returns how many times the wait ended for input.
int PumpIdle(DWORD milliseconds) {
  int wakeups = 0;
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= milliseconds) return wakeups;
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - elapsed, QS_ALLINPUT) == WAIT_OBJECT_0) {
      ++wakeups;
      Dispatch();
    }
  }
}

// ---- the module was watching (step 7)

bool LegacyPath() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  return GetVersionExA(&version) && version.dwMajorVersion < 6;
}

// Windows stores stereo for the first device; true once the card has followed.
bool CardFollowsWindows(IDeviceServiceControl* control) {
  tavrin::RegKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SpeakerKey(kDevices[0], "Speaker Configuration").c_str(), 0, KEY_SET_VALUE,
                    key.put()) != ERROR_SUCCESS ||
      RegSetValueExA(key.get(), "Speaker Configuration", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&kStereoConfiguration),
                     sizeof(kStereoConfiguration)) != ERROR_SUCCESS)
    return false;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < kFollowBoundMs) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpSliceMs, QS_ALLINPUT);
    Dispatch();
    GUID layout = {};
    if (control->GetCurrentLayout(0, &layout) == S_OK && std::memcmp(&layout, &LAYOUT_STEREO, sizeof(layout)) == 0)
      return true;
  }
  return false;
}

int Run(bool withModule, DWORD seconds) {
  // 2.
  tavrin::ComPtr<IDeviceServiceControl> control;
  if (FAILED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(control))))
    return Fail(kNoService, "no device service (tools/wine/register-service.sh)");
  std::string description;
  for (const CardDevice& device : kDevices) description += std::string("device \"") + device.name + "\" current 5.1\n";
  DWORD errorLine = 0;
  if (FAILED(control->DescribeDevices(description.c_str(), &errorLine)))
    return Fail(kNotDescribed, "the service refused the devices");
  for (const CardDevice& device : kDevices)
    if (!MakeCaptureInterface(device) || !MakeSpeakerKeys(device))
      return Fail(kNoWindowsKeys, "a capture interface or speaker key could not be made");

  // 3.
  HMODULE module = nullptr;
  ExportFn release = nullptr;
  if (withModule) {
    module = LoadLibraryA("Tavrin.dll");
    const auto init = module ? reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "InitDLL")))
                             : nullptr;
    release = module ? reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(module, "ReleaseDLL")))
                     : nullptr;
    if (!init || !release) return Fail(kNoModule, "Tavrin.dll cannot be loaded or lacks its exports");
    init();
  }

  // 4. and 5.
  if (!Settle(control.get())) return Fail(kNotSettled, "the machine did not settle");
  const int moduleThreads = NameThreads(module);
  Say(std::string(withModule ? "module started" : "baseline, no module") + ", threads of the module: " +
      std::to_string(moduleThreads));

  // 6.
  Say("settled");
  PumpIdle(kLeadingIdleMs);
  Say("measure-begin");
  const DWORD window = seconds * 1000 + kTrailingIdleMs;
  const int wakeups = PumpIdle(window);
  Say("measure-end host-wakeups=" + std::to_string(wakeups) + " seconds=" + std::to_string(window / 1000));

  // 7.
  bool watching = true;
  if (withModule && LegacyPath()) {
    watching = CardFollowsWindows(control.get());
    Say(std::string("watching: ") + (watching ? "yes" : "no"));
  }

  // 8.
  if (withModule) {
    release();
    Dispatch();
    FreeLibrary(module);
  }
  return watching ? kMeasured : Fail(kNotWatching, "the card did not follow what Windows stored");
}

}  // namespace

int main(int argc, char** argv) {
  bool withModule = true;
  DWORD seconds = kDefaultSeconds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--without-module") == 0) {
      withModule = false;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::printf("usage: %s [--without-module] [--seconds N]\n", argv[0]);
      return kUsage;
    }
  }
  // 1.
  if (FAILED(CoInitialize(nullptr))) return Fail(kNoCom, "CoInitialize");
  const int result = Run(withModule, seconds);
  CoUninitialize();
  return result;
}
