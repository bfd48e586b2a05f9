// DirectSound's output devices as a scenario file lists them, in front of Windows' own: Windows
// (and Wine's driver) lists the devices its drivers have, and none of them can be made to fail its
// opening. The primary sound driver's entry comes first and once, without a GUID; a device of the
// file that opens is Windows' default device, a real DirectSound object.
#include <windows.h>
#include <dsound.h>

#include "tools/tavrin-sim/standins.h"
#include "tools/win/support/lock.h"

namespace standin {
namespace {

using machine::Operation;
using machine::Part;

constexpr char kPrimaryDriverDescription[] = "Primary Sound Driver";

struct Served {
  winsupport::Mutex lock;
  std::vector<DirectSoundDevice> devices;
};

Served& State() {
  static Served served;
  return served;
}

std::vector<DirectSoundDevice> Devices() {
  winsupport::Locked locked(State().lock);
  return State().devices;
}

// The GUID the file's device at that line stands under.
GUID DeviceGuid(size_t index) {
  return {0x5D50D000u + static_cast<DWORD>(index), 0x7A31, 0x11D2, {0x9B, 0x4E, 0x00, 0xC0, 0x4F, 0x79, 0x31, 0x5A}};
}

}  // namespace

void ServeDirectSound(const std::vector<DirectSoundDevice>& devices) {
  winsupport::Locked locked(State().lock);
  State().devices = devices;
}

HRESULT WINAPI StandInDirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
  static auto real = Real<decltype(&DirectSoundEnumerateA)>("dsound.dll", "DirectSoundEnumerateA");
  const bool injected = ShouldFail(Part::DirectSound, Operation::DirectSoundEnumerateA);
  const std::vector<DirectSoundDevice> devices = Devices();
  if (devices.empty()) return injected ? E_FAIL : real(callback, context);
  if (injected) return E_FAIL;
  if (!callback) return DSERR_INVALIDPARAM;
  // A declared primary entry takes the place of the one listed for any machine with a device.
  std::string primary = kPrimaryDriverDescription;
  for (const DirectSoundDevice& device : devices) {
    if (!device.module.empty()) continue;
    primary = device.description;
    break;
  }
  if (!callback(nullptr, primary.c_str(), "", context)) return DS_OK;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].module.empty()) continue;
    GUID guid = DeviceGuid(i);
    if (!callback(&guid, devices[i].description.c_str(), devices[i].module.c_str(), context)) break;
  }
  return DS_OK;
}

HRESULT WINAPI DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer) {
  static auto real = Real<decltype(&::DirectSoundCreate8)>("dsound.dll", "DirectSoundCreate8");
  const bool injected = ShouldFail(Part::DirectSound, Operation::DirectSoundCreate8);
  const std::vector<DirectSoundDevice> devices = Devices();
  if (devices.empty() && !injected) return real(device, object, outer);
  if (injected) {
    if (object) *object = nullptr;
    return E_FAIL;
  }
  if (!object) return DSERR_INVALIDPARAM;
  *object = nullptr;
  if (outer) return DSERR_NOAGGREGATION;
  // No GUID: the first device that is not the primary driver's entry.
  const DirectSoundDevice* target = nullptr;
  for (size_t i = 0; i < devices.size() && !target; ++i)
    if (!devices[i].module.empty() && (!device || IsEqualGUID(*device, DeviceGuid(i)))) target = &devices[i];
  if (!target || target->createFails) return DSERR_NODRIVER;
  return real(nullptr, object, nullptr);
}

}  // namespace standin
