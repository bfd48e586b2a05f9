// Pieces the endpoint path's directions share: walking the candidate endpoints of a collection and
// reading an endpoint's device format. Private to endpoint/.
#pragma once
#include <atomic>

#include "device/device_table.h"
#include "endpoint/matching.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

namespace endpoint_detail {

// PKEY_AudioEngine_DeviceFormat is taken only as a WAVEFORMATEXTENSIBLE blob of exactly this size.
constexpr ULONG kExtensibleFormatSize = contract::kExtensibleFormatSize;
constexpr ULONG kChannelCountOffset = contract::kChannelCountOffset;

// An endpoint that is an S/PDIF output, or whose position the tagging could not look at. Within
// the flag table the position's flag says so (either still 0 or final). Past it there is no flag,
// and the endpoint is looked at itself, each time: an S/PDIF output is one at any position, and a
// digital receiver must never be given the speaker layout or speak for the card.
inline bool IsPassedOverAsSpdif(const SPIDLG& synchronizer, UINT position, IMMDevice* endpoint) {
  if (position >= static_cast<UINT>(kSpdifSlots)) return SPIDLG::IsSpdifEndpoint(endpoint) != 0;
  if (synchronizer.SpdifUndetermined.load(std::memory_order_acquire) & (1u << position)) return true;
  return synchronizer.SpdifFlags[position].load(std::memory_order_acquire) != 0;
}

// The render endpoints that are active now, and their number: the one listing every direction
// starts from. It fails as a whole: without an enumerator (E_FAIL), or when the listing or its count
// cannot be had (that call's HRESULT), there is no collection and the count is 0, and the caller
// ends its work.
HRESULT ListActiveRenderEndpoints(IMMDeviceEnumerator* enumerator, tavrin::ComPtr<IMMDeviceCollection>& endpoints,
                                  UINT* count);

// Visits the candidate endpoints of a collection of active render endpoints, in position order:
// each endpoint that can be fetched, is not passed over as an S/PDIF output and whose property
// store opens for reading. visit(endpoint, store) borrows both; they are released before the next
// position. Positions keep counting across passed-over endpoints, so the flags stay aligned.
template <typename Visit>
void VisitCandidateEndpoints(const SPIDLG& synchronizer, IMMDeviceCollection* endpoints, UINT count, Visit visit) {
  for (UINT position = 0; position < count; ++position) {
    tavrin::ComPtr<IMMDevice> endpoint;
    if (FAILED(endpoints->Item(position, endpoint.put()))) continue;
    if (IsPassedOverAsSpdif(synchronizer, position, endpoint.get())) continue;
    tavrin::ComPtr<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.put()))) continue;
    visit(endpoint.get(), store.get());
  }
}

// Number of 16-bit characters before the terminator.
inline int WideLength(LPCWSTR text) {
  int length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// A digest of an endpoint's id (FNV-1a over its 16-bit characters), never 0: the mark a tool
// on its way to that endpoint leaves in its device's record.
inline uint32_t EndpointIdDigest(LPCWSTR id) {
  uint32_t digest = 2166136261u;
  for (; *id != 0; ++id) digest = (digest ^ static_cast<uint32_t>(*id)) * 16777619u;
  return digest != 0 ? digest : 1;
}

// The slot of the device's record that marks tools on their way to the endpoint, or -1.
inline int ToolTargetSlot(const CardDevice& device, uint32_t digest) {
  for (int slot = 0; slot < CardDevice::kTrackedTools; ++slot) {
    const uint64_t target = device.toolTargets[slot].load(std::memory_order_acquire);
    if (static_cast<uint32_t>(target >> 32) == digest && static_cast<uint32_t>(target) != 0) return slot;
  }
  return -1;
}

// One report about the endpoint of that slot: one tool fewer heading there. How many are still on
// their way after it (0 when the slot has been started afresh meanwhile).
inline uint32_t TakeToolReport(CardDevice& device, int slot, uint32_t digest) {
  uint64_t target = device.toolTargets[slot].load(std::memory_order_acquire);
  while (static_cast<uint32_t>(target >> 32) == digest && static_cast<uint32_t>(target) != 0) {
    if (device.toolTargets[slot].compare_exchange_weak(target, target - 1, std::memory_order_acq_rel))
      return static_cast<uint32_t>(target - 1);
  }
  return 0;
}

// Marks one more tool heading for the endpoint: its slot, or -1 when every slot is taken by
// other endpoints (the tool then goes unmarked).
inline int AddToolTarget(CardDevice& device, uint32_t digest) {
  for (int slot = 0; slot < CardDevice::kTrackedTools; ++slot) {
    uint64_t target = device.toolTargets[slot].load(std::memory_order_acquire);
    while (static_cast<uint32_t>(target >> 32) == digest && static_cast<uint32_t>(target) != 0) {
      if (device.toolTargets[slot].compare_exchange_weak(target, target + 1, std::memory_order_acq_rel)) return slot;
    }
  }
  for (int slot = 0; slot < CardDevice::kTrackedTools; ++slot) {
    uint64_t target = device.toolTargets[slot].load(std::memory_order_acquire);
    while (static_cast<uint32_t>(target) == 0) {
      if (device.toolTargets[slot].compare_exchange_weak(target, uint64_t{digest} << 32 | 1, std::memory_order_acq_rel))
        return slot;
    }
  }
  return -1;
}

// One tool fewer on its way to a device's endpoints (never below 0: a push may start the count
// afresh at the same time).
inline void CountOneToolDone(std::atomic<int>& toolsInFlight) {
  int tools = toolsInFlight.load(std::memory_order_acquire);
  while (tools > 0 && !toolsInFlight.compare_exchange_weak(tools, tools - 1, std::memory_order_acq_rel)) {
  }
}

// A card device's sync gate as one operation asks it.
class DeviceGate {
 public:
  virtual bool IsOn(int deviceIndex) = 0;

 protected:
  ~DeviceGate() = default;
};

// The card device an endpoint belongs to, in both directions: for each of its property texts in
// turn, the devices are tried in index order, the id match first and then the gate, and the first
// device both let through wins. strings holds the ids of devices 0 to deviceCount - 1. -1 when none matches.
int FindMatchingDevice(IPropertyStore* store, const DeviceIdStrings* strings, int deviceCount, DeviceGate& gate);

// What the endpoint's device format says.
enum class FormatReading {
  Channels,      // *channels holds its channel count
  NoChannels,    // the format is missing, is not a blob of the extensible size, or has no data
  Unreadable,    // the store could not be read: nothing is known about the format
};
FormatReading ReadDeviceFormat(IPropertyStore* store, int* channels);

}  // namespace endpoint_detail
