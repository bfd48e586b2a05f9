// Simulated DirectSound: the output devices of the machine, their enumeration and their objects.
// Nothing downstream of the module depends on what the objects do; what matters is which devices
// are listed, which objects are handed out, and that every reference is given back.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/core_internal.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"

namespace sim {
namespace {
const IID IID_IDirectSound8_Sim = {0xC50A7E93, 0xF395, 0x4834, {0x9E, 0xF6, 0x7F, 0xA9, 0x9D, 0xE5, 0x09, 0x66}};
}  // namespace
}  // namespace sim

// The module never asks a DirectSound object for an interface by id; the object still answers its
// own, as DirectSound's objects do.
TAVRIN_INTERFACE_ID(IDirectSound8, sim::IID_IDirectSound8_Sim)

namespace sim {
namespace {

constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078u);
constexpr HRESULT DSERR_ALREADYINITIALIZED = static_cast<HRESULT>(0x88780082u);
constexpr HRESULT DSERR_INVALIDPARAM = E_INVALIDARG;
constexpr HRESULT DSERR_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr char kPrimaryDriverDescription[] = "Primary Sound Driver";

struct DirectSoundDevice {
  std::string description;
  std::string driverModule;
  bool createFails;
  GUID guid;
  int creations = 0;
  int initializations = 0;
  std::vector<RefCounted*> objects;
};

std::vector<DirectSoundDevice>& Devices() {
  static std::vector<DirectSoundDevice> devices;
  return devices;
}

// Device GUIDs are made from the index, so a scenario's devices are the same on every run.
GUID MakeDeviceGuid(int index) {
  return {0x5D50D000u + static_cast<uint32_t>(index), 0x7A31, 0x11D2, {0x9B, 0x4E, 0x00, 0xC0, 0x4F, 0x79, 0x31, 0x5A}};
}

// A device without a driver module is the primary sound driver's entry, which stands for the
// default device and has no GUID of its own.
bool IsPrimaryEntry(const DirectSoundDevice& device) { return device.driverModule.empty(); }

DirectSoundDevice* FindDevice(const GUID& guid) {
  for (auto& device : Devices())
    if (!IsPrimaryEntry(device) && device.guid == guid) return &device;
  return nullptr;
}

class DirectSoundObject final : public SimObject<IDirectSound8> {
 public:
  explicit DirectSoundObject(int deviceIndex)
      : SimObject("IDirectSound8 of DirectSound device " + std::to_string(deviceIndex)), deviceIndex_(deviceIndex) {}

  // An object from DirectSoundCreate8 is initialised already, as on Windows.
  HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) override {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    const auto index = static_cast<size_t>(deviceIndex_);
    if (index < Devices().size()) ++Devices()[index].initializations;
    if (ShouldFail(Operation::Initialize, kDirectSoundScope)) return E_FAIL;
    return DSERR_ALREADYINITIALIZED;
  }

 private:
  int deviceIndex_;
};

}  // namespace

void core::ResetDirectSound() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Devices().clear();
}

int AddDirectSoundDevice(const std::string& description, const std::string& driverModule, bool createFails) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  const int index = static_cast<int>(Devices().size());
  DirectSoundDevice device;
  device.description = description;
  device.driverModule = driverModule;
  device.createFails = createFails;
  device.guid = MakeDeviceGuid(index);
  Devices().push_back(std::move(device));
  return index;
}

GUID DirectSoundDeviceGuid(int index) { return MakeDeviceGuid(index); }

DirectSoundDeviceUse DirectSoundUse(int index) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  DirectSoundDeviceUse use = {};
  if (index < 0 || static_cast<size_t>(index) >= Devices().size()) return use;
  const DirectSoundDevice& device = Devices()[static_cast<size_t>(index)];
  use.creations = device.creations;
  use.objects = static_cast<int>(device.objects.size());
  use.initializations = device.initializations;
  for (const RefCounted* object : device.objects) use.references += static_cast<int>(object->Count());
  return use;
}

}  // namespace sim

HRESULT WINAPI DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
  struct Entry {
    bool primary;
    GUID guid;
    std::string description;
    std::string driverModule;
  };
  std::vector<Entry> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(sim::Lock());
    if (sim::ShouldFail(sim::Operation::DirectSoundEnumerateA, sim::kDirectSoundScope)) return E_FAIL;
    if (callback == nullptr) return sim::DSERR_INVALIDPARAM;
    // Windows lists the primary sound driver once, first, without a GUID: a declared entry takes
    // the place of the one listed for any machine with a device.
    bool primaryDeclared = false;
    for (const auto& device : sim::Devices()) {
      if (!sim::IsPrimaryEntry(device)) continue;
      entries.push_back({true, GUID{}, device.description, ""});
      primaryDeclared = true;
      break;
    }
    if (!primaryDeclared && !sim::Devices().empty())
      entries.push_back({true, GUID{}, sim::kPrimaryDriverDescription, ""});
    for (const auto& device : sim::Devices())
      if (!sim::IsPrimaryEntry(device)) entries.push_back({false, device.guid, device.description, device.driverModule});
  }
  // The callback runs without the machine's lock, as a callback into the module must.
  for (Entry& entry : entries) {
    GUID guid = entry.guid;
    if (!callback(entry.primary ? nullptr : &guid, entry.description.c_str(), entry.driverModule.c_str(), context))
      break;
  }
  return DS_OK;
}

HRESULT WINAPI DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, IUnknown* outer) {
  std::lock_guard<std::recursive_mutex> lock(sim::Lock());
  // Counted per device first: a creation counts whatever its result.
  sim::DirectSoundDevice* target = nullptr;
  if (device == nullptr) {
    for (auto& candidate : sim::Devices()) {
      if (!sim::IsPrimaryEntry(candidate)) {
        target = &candidate;
        break;
      }
    }
  } else {
    target = sim::FindDevice(*device);
  }
  if (target) ++target->creations;
  if (sim::ShouldFail(sim::Operation::DirectSoundCreate8, sim::kDirectSoundScope)) {
    if (object) *object = nullptr;
    return E_FAIL;
  }
  if (object == nullptr) return sim::DSERR_INVALIDPARAM;
  *object = nullptr;
  if (outer != nullptr) return sim::DSERR_NOAGGREGATION;
  if (target == nullptr || target->createFails) return sim::DSERR_NODRIVER;
  const int index = static_cast<int>(target - sim::Devices().data());
  auto* created = sim::MakeObject<sim::DirectSoundObject>(index);
  target->objects.push_back(created);
  *object = created;
  return DS_OK;
}
