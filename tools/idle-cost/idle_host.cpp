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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "platform/owners.h"
#include "tools/win/support/prologue.h"
#include "tools/win/support/provision.h"
#include "tools/win/support/service_control.h"
#include "tools/win/support/threads.h"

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

// The two devices, in the words the service reads, and what Windows keeps for each.
struct CardDevice {
  const char* name;         // the ids are its fourth and fifth fields: device 5 (6), subsystem 0x31 (0x32)
  const char* instanceId;   // the PCI device instance of its capture interface
};
const CardDevice kDevices[] = {
    {"Card-1-0-0-5-000000311", "PCI\\VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04\\4&2B8260C3&0&00F0"},
    {"Card-1-0-0-6-000000321", "PCI\\VEN_7A31&DEV_0006&SUBSYS_00000032&REV_04\\4&2B8260C3&0&00F1"},
};
constexpr DWORD kFiveOneConfiguration = 6;  // DSSPEAKER_5POINT1
constexpr DWORD kStereoConfiguration = 4;   // DSSPEAKER_STEREO
constexpr DWORD kFollowBoundMs = 10000;
constexpr char kProfileEnum[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\";

using winsupport::Fail;
using winsupport::Say;
typedef HRESULT(WINAPI* SetDescriptionFn)(HANDLE thread, PCWSTR description);

// ---- what Windows keeps for the card (step 2)

// The capture interface of a device, present (an earlier run in the prefix may have made it
// already).
bool MakeCaptureInterface(const CardDevice& device) {
  try {
    winsupport::MakeInterface(winsupport::kCaptureCategory, winsupport::CaptureInterfacePath(device.instanceId));
    return true;
  } catch (const std::runtime_error& error) {
    Say(error.what());
    return false;
  }
}

// The DirectSound speaker keys of a device below the current hardware profile, holding 5.1; made
// as the runner's Windows machine makes them, volatile where their parent is.
std::string SpeakerKey(const CardDevice& device, const char* name) {
  return std::string(kProfileEnum) + device.instanceId + "\\DirectSound\\" + name;
}

bool MakeSpeakerKeys(const CardDevice& device) {
  tavrin::RegKey configuration;
  try {
    configuration = winsupport::CreateKeyPath(HKEY_LOCAL_MACHINE, SpeakerKey(device, "Speaker Configuration"));
    winsupport::CreateKeyPath(HKEY_LOCAL_MACHINE, SpeakerKey(device, "Speaker Type"));
  } catch (const std::runtime_error& error) {
    Say(error.what());
    return false;
  }
  return RegSetValueExA(configuration.get(), "Speaker Configuration", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&kFiveOneConfiguration),
                        sizeof(kFiveOneConfiguration)) == ERROR_SUCCESS;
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

// Names this thread, and every thread of the process that was started inside the module's image.
// Returns how many of the module's threads were named.
int NameThreads(HMODULE module) {
  const auto setDescription = reinterpret_cast<SetDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
  if (!setDescription) return 0;
  setDescription(GetCurrentThread(), L"tavrin-host");
  int named = 0;
  for (const DWORD id : winsupport::ThreadsStartedIn(module)) {
    // Wine gives the thread's Linux name only through a handle that may also query the thread.
    const tavrin::KernelHandle thread(
        OpenThread(THREAD_QUERY_INFORMATION | THREAD_SET_LIMITED_INFORMATION, FALSE, id));
    if (thread && SUCCEEDED(setDescription(thread.get(), L"tavrin-module"))) ++named;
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
  winsupport::ModuleExports exports;
  if (withModule) {
    module = LoadLibraryA(winsupport::ModuleBesideProgram().c_str());
    exports = winsupport::ExportsOf(module);
    if (!exports) return Fail(kNoModule, "Tavrin.dll cannot be loaded or lacks its exports");
    exports.init();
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
    exports.release();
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
