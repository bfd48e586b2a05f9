// Simulated SetupAPI: the machine's device interfaces by class, with the set, enumeration and
// detail rules of Windows (structure sizes checked, the two-call sizing of the detail).
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/core_internal.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {

// Answers the SetupDi calls from one shared list of interfaces. SetupDiGetClassDevsA copies the
// matching entries into a new set and returns an invented handle for it.
// SetupDiEnumDeviceInterfaces picks an entry of that set and leaves its position in the caller's
// record, which SetupDiGetDeviceInterfaceDetailA turns back into a path, until
// SetupDiDestroyDeviceInfoList drops the set. The list and the open sets are guarded by
// sim::Lock(), which the public functions take and the helpers expect to be held already.
constexpr DWORD DIGCF_ALLCLASSES_SIM = 0x4u;
constexpr DWORD ERROR_INVALID_USER_BUFFER_SIM = 1784u;
constexpr DWORD SPINT_ACTIVE_SIM = 0x1u;
// The same code as a genuine argument rejection, so a caller cannot tell an injected failure by
// its error value.
constexpr DWORD kInjectedError = ERROR_INVALID_PARAMETER;

struct DeviceInterface {
  GUID interfaceClass;
  std::string devicePath;
  bool present;
};

// A set holds the interfaces that matched when it was made, as Windows' sets do.
struct DeviceInfoSet {
  std::vector<DeviceInterface> interfaces;
};

struct SetupState {
  std::vector<DeviceInterface> interfaces;
  std::map<HDEVINFO, DeviceInfoSet> sets;
  // ResetSetupApi leaves this counter alone, so a handle kept from before a reset is not found
  // instead of naming a newer set.
  uintptr_t nextSet = 0x5E7A0000u;
};

SetupState& State() {
  static SetupState state;
  return state;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The pointer leads into the map, whose entries do not move when others are added; it holds until
// this set is erased, so use it only under the lock.
DeviceInfoSet* FindSet(HDEVINFO set) {
  auto found = State().sets.find(set);
  return found == State().sets.end() ? nullptr : &found->second;
}

// The interface that SetupDiEnumDeviceInterfaces described in `data`, or none.
const DeviceInterface* InterfaceOf(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA& data) {
  // Reserved holds the position plus one, so a zeroed record is refused. In a set of two
  // interfaces 1 and 2 are accepted and 3 is not.
  if (data.Reserved == 0 || data.Reserved > set.interfaces.size()) return nullptr;
  const DeviceInterface& candidate = set.interfaces[data.Reserved - 1];
  // The class must agree too, which refuses a position carried over from another set when it lands
  // on an entry of a different class.
  return candidate.interfaceClass == data.InterfaceClassGuid ? &candidate : nullptr;
}

}  // namespace

void core::ResetSetupApi() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  State().interfaces.clear();
  State().sets.clear();
}

void AddDeviceInterface(const Guid& interfaceClass, const std::string& devicePath, bool present) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  // Nothing is checked for duplicates: a path added twice is enumerated twice, in the order of
  // adding.
  State().interfaces.push_back({ToGuid(interfaceClass), devicePath, present});
}

void AddCaptureInterface(const std::string& devicePath) { AddDeviceInterface(KSCATEGORY_CAPTURE, devicePath); }

int OpenDeviceInfoSets() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return static_cast<int>(State().sets.size());
}

}  // namespace sim

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags) {
  std::lock_guard<std::recursive_mutex> lock(sim::Lock());
  if (sim::ShouldFail(sim::Operation::SetupDiGetClassDevsA)) {
    SetLastError(sim::kInjectedError);
    return INVALID_HANDLE_VALUE;
  }
  const bool allClasses = (flags & sim::DIGCF_ALLCLASSES_SIM) != 0;
  // Past this check classGuid can be null only with all classes requested, and the filter below
  // relies on that before dereferencing it.
  if (classGuid == nullptr && !allClasses) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A set that ends up empty is still a success with a valid handle; the caller learns of it from
  // ERROR_NO_MORE_ITEMS when enumerating.
  sim::DeviceInfoSet set;
  // Without DIGCF_DEVICEINTERFACE the GUID names a setup class of devices, of which the simulated
  // machine has none; its sets then hold no interfaces. Enumerators are not simulated: a set for
  // one lists nothing.
  if ((flags & DIGCF_DEVICEINTERFACE) != 0 && enumerator == nullptr) {
    for (const auto& candidate : sim::State().interfaces) {
      if (!allClasses && candidate.interfaceClass != *classGuid) continue;
      if ((flags & DIGCF_PRESENT) != 0 && !candidate.present) continue;
      set.interfaces.push_back(candidate);
    }
  }
  auto handle = reinterpret_cast<HDEVINFO>(sim::State().nextSet++);
  sim::State().sets.emplace(handle, std::move(set));
  sim::TrackOpen("handle", handle, "device information set");
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
  std::lock_guard<std::recursive_mutex> lock(sim::Lock());
  if (sim::ShouldFail(sim::Operation::SetupDiEnumDeviceInterfaces)) return sim::Fail(sim::kInjectedError);
  sim::DeviceInfoSet* found = sim::FindSet(set);
  if (found == nullptr) return sim::Fail(ERROR_INVALID_HANDLE);
  // Even a set made for all classes is enumerated one class at a time.
  if (classGuid == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return sim::Fail(sim::ERROR_INVALID_USER_BUFFER_SIM);
  // Interfaces of one device are not asked for by the module; the simulated sets have no devices.
  if (device != nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  DWORD seen = 0;
  for (size_t i = 0; i < found->interfaces.size(); ++i) {
    if (found->interfaces[i].interfaceClass != *classGuid) continue;
    // The index counts only entries of the requested class. With classes A, B, A and index 1 for
    // A, the first entry raises seen to 1, B is skipped, and the third matches, giving Reserved 3.
    if (seen++ != index) continue;
    data->InterfaceClassGuid = found->interfaces[i].interfaceClass;
    data->Flags = sim::SPINT_ACTIVE_SIM;
    data->Reserved = i + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return sim::Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             LPDWORD requiredSize, PSP_DEVINFO_DATA device) {
  std::lock_guard<std::recursive_mutex> lock(sim::Lock());
  if (sim::ShouldFail(sim::Operation::SetupDiGetDeviceInterfaceDetailA)) return sim::Fail(sim::kInjectedError);
  sim::DeviceInfoSet* found = sim::FindSet(set);
  if (found == nullptr) return sim::Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return sim::Fail(sim::ERROR_INVALID_USER_BUFFER_SIM);
  const sim::DeviceInterface* target = sim::InterfaceOf(*found, *data);
  if (target == nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);
  if (device != nullptr) return sim::Fail(ERROR_INVALID_PARAMETER);

  constexpr size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  // Counted from the path's offset, not the structure's size, which already includes one character
  // and perhaps padding. With the path at offset 4, ten characters need 4 + 10 + 1 = 15 bytes.
  const size_t needed = kPathOffset + target->devicePath.size() + 1;
  // Stored before the buffer is examined, because the sizing call needs this value although it
  // fails.
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(needed);
  if (detail == nullptr)
    return sim::Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : sim::ERROR_INVALID_USER_BUFFER_SIM);
  // Must precede the read of cbSize, since a shorter buffer may not hold the fixed part.
  if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return sim::Fail(sim::ERROR_INVALID_USER_BUFFER_SIM);
  // The size field names the structure's fixed part, never the buffer.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return sim::Fail(sim::ERROR_INVALID_USER_BUFFER_SIM);
  // A short buffer is left untouched; no partial path is written.
  if (detailSize < needed) return sim::Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(reinterpret_cast<char*>(detail) + kPathOffset, target->devicePath.c_str(), target->devicePath.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  std::lock_guard<std::recursive_mutex> lock(sim::Lock());
  // An injected failure leaves the set open and tracked, so it still counts in OpenDeviceInfoSets.
  if (sim::ShouldFail(sim::Operation::SetupDiDestroyDeviceInfoList)) return sim::Fail(sim::kInjectedError);
  auto found = sim::State().sets.find(set);
  if (found == sim::State().sets.end()) {
    // Closing a set twice lands here, and is reported as a fault as well as failing; the other
    // calls only return the error for an unknown handle.
    sim::ReportFault("SetupDiDestroyDeviceInfoList of a set that is not open");
    return sim::Fail(ERROR_INVALID_HANDLE);
  }
  sim::State().sets.erase(found);
  sim::TrackClose("handle", set);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
