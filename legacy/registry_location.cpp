// Finding a card device's DirectSound key: Windows keeps it below the device's hardware key in the
// current hardware profile, named by the hardware id and instance id that the device's audio capture
// interface carries in its device path.
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "device/device_table.h"
#include "legacy/registry_paths.h"
#include "platform/owners.h"
#include "platform/text_builder.h"
#include "synchronizer/spidlg.h"

char DeviceRegPaths[kRegPathSlots][kRegPathSize];

void ClearDeviceRegPaths() { std::memset(DeviceRegPaths, 0, sizeof(DeviceRegPaths)); }

namespace {

constexpr char kHardwareProfileEnumPci[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI";
constexpr char kDirectSoundKeyName[] = "DirectSound";
// "VEN_7A31&DEV_<at least 4 hex digits>&SUBSYS_<at least 8 hex digits>": the card's PCI vendor
// is fixed; device and subsystem come from the device's name.
constexpr char kCardVendorPrefix[] = "VEN_7A31&DEV_";
constexpr int kCardDeviceIdDigits = 4;
constexpr char kCardSubsystemPrefix[] = "&SUBSYS_";
constexpr int kCardSubsystemIdDigits = 8;
constexpr char kPathFieldSeparator = '#';

void ToUpperAscii(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// The hardware id and instance id of a device path: the texts between its first and second, and
// second and third "#". False when the path does not have three.
struct PathIds {
  const char* hardwareId;
  int hardwareIdLength;
  const char* instanceId;
  int instanceIdLength;
};
bool SplitDevicePath(const char* path, PathIds* ids) {
  const char* first = std::strchr(path, kPathFieldSeparator);
  if (first == nullptr) return false;
  const char* second = std::strchr(first + 1, kPathFieldSeparator);
  if (second == nullptr) return false;
  const char* third = std::strchr(second + 1, kPathFieldSeparator);
  if (third == nullptr) return false;
  ids->hardwareId = first + 1;
  ids->hardwareIdLength = static_cast<int>(second - first - 1);
  ids->instanceId = second + 1;
  ids->instanceIdLength = static_cast<int>(third - second - 1);
  return true;
}

// Writes the DirectSound key path of a device into the slot, or leaves the slot as it was when the
// path would not fit: a cut path would name some other key.
bool WriteDirectSoundPath(const PathIds& ids, char* slot) {
  char built[kRegPathSize];
  tavrin::TextBuilder path(built);
  path.Append(kHardwareProfileEnumPci)
      .Append("\\")
      .Append(ids.hardwareId, static_cast<size_t>(ids.hardwareIdLength))
      .Append("\\")
      .Append(ids.instanceId, static_cast<size_t>(ids.instanceIdLength))
      .Append("\\")
      .Append(kDirectSoundKeyName)
      .Append("\\");
  if (!path.fits()) return false;
  std::memcpy(slot, built, path.length() + 1);
  return true;
}

}  // namespace

HRESULT SPIDLG::FindDeviceRegistryPath(char* path, DWORD deviceId, DWORD subsystemId) {
  HRESULT result = E_FAIL;

  tavrin::DevInfoList interfaces(
      SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!interfaces) return E_FAIL;

  // Upper case on both sides: device paths come in either case.
  char pattern[kRegPathSize] = {};
  tavrin::TextBuilder(pattern)
      .Append(kCardVendorPrefix)
      .AppendHex(deviceId, kCardDeviceIdDigits, tavrin::HexDigits::kLower)
      .Append(kCardSubsystemPrefix)
      .AppendHex(subsystemId, kCardSubsystemIdDigits, tavrin::HexDigits::kLower);
  ToUpperAscii(pattern);

  // Every interface is looked at: when several match, the last one's path stays.
  SP_DEVICE_INTERFACE_DATA interfaceData = {};
  interfaceData.cbSize = sizeof(interfaceData);
  for (DWORD index = 0;
       SetupDiEnumDeviceInterfaces(interfaces.get(), nullptr, &KSCATEGORY_CAPTURE, index, &interfaceData);
       ++index) {
    // Sized first; any failure but a short buffer skips the interface.
    DWORD requiredSize = 0;
    if (!SetupDiGetDeviceInterfaceDetailA(interfaces.get(), &interfaceData, nullptr, 0, &requiredSize, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      continue;
    }
    // A size that leaves no room for a path, or a buffer that cannot be had, skips the interface.
    if (requiredSize <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) continue;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[requiredSize]());
    if (!buffer) continue;

    // Whatever this call returns, the zeroed buffer holds a terminated path, at worst an empty one.
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SetupDiGetDeviceInterfaceDetailA(interfaces.get(), &interfaceData, detail, requiredSize, nullptr, nullptr);
    buffer[requiredSize - 1] = 0;

    char* devicePath =
        reinterpret_cast<char*>(buffer.get()) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    ToUpperAscii(devicePath);
    if (std::strstr(devicePath, pattern) == nullptr) continue;

    PathIds ids;
    if (!SplitDevicePath(devicePath, &ids)) continue;
    if (WriteDirectSoundPath(ids, path)) result = S_OK;
  }

  // The set goes with its owner.
  return result;
}

void SPIDLG::LocateDeviceRegistryPath(int deviceIndex, const DeviceDescriptor& descriptor) {
  DWORD fourthField = 0;
  DWORD deviceId = 0;
  DWORD subsystemId = 0;
  ParseDeviceIds(descriptor, &fourthField, &deviceId, &subsystemId);
  if (deviceIndex >= 0 && deviceIndex < kRegPathSlots)
    FindDeviceRegistryPath(DeviceRegPaths[deviceIndex], deviceId, subsystemId);
}
