// Windows to card on NT 6 and later: the pull gives each card device the layout its endpoint's
// device format implies.
#include <atomic>
#include <memory>
#include <new>

#include "device/current_layout.h"
#include "device/device_table.h"
#include "contract/layouts.h"
#include "device/service_instance.h"
#include "device/sync_gate.h"
#include "endpoint/endpoint_internal.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

using endpoint_detail::DeviceGate;
using endpoint_detail::FindMatchingDevice;
using endpoint_detail::ListActiveRenderEndpoints;
using endpoint_detail::FormatReading;
using endpoint_detail::ReadDeviceFormat;
using endpoint_detail::VisitCandidateEndpoints;
using tavrin::ComPtr;
using tavrin::CoTaskMemString;
using tavrin::PropVariantValue;

namespace {

constexpr int kGateNotAsked = -1;

// The card side of one pull, kept to the thread the pull runs on. The device service's interfaces
// belong to the apartment that obtained them, and the pull's thread (one of the endpoint
// service's, in the multithreaded apartment) is not the one that obtained the device table's: so
// the pull opens one service instance of its own, when it first needs one, takes from it the
// layout control of each device it deals with, once, and asks each device's sync gate at most once,
// through that control. Scope releases the controls, the devices and the instance, in that order,
// then undoes the initialisation of COM if it took place (on the endpoint service's thread it
// fails: that thread is in the multithreaded apartment already).
class PullSession final : public DeviceGate {
 public:
  PullSession(const SPIDLG& synchronizer, int deviceCount)
      : synchronizer_(synchronizer),
        devices_(new (std::nothrow) DeviceSide[deviceCount > 0 ? deviceCount : 1]) {}

  bool ready() const { return devices_ != nullptr; }

  // The gate fails open: a device without a layout control, or whose setting cannot be reached, is
  // on.
  bool IsOn(int deviceIndex) override {
    DeviceSide& side = devices_[deviceIndex];
    if (side.gate == kGateNotAsked) {
      DWORD answer = 1;
      if (synchronizer_.Devices[deviceIndex].layoutControl) {
        ISpeakerLayoutControl* control = Control(deviceIndex);
        if (control) ReadSyncSetting(control, &answer);
      }
      side.gate = static_cast<int>(answer);
    }
    return side.gate != 0;
  }

  // How many of this pull's endpoints belong to the device.
  void CountEndpoint(int deviceIndex) { ++devices_[deviceIndex].endpoints; }
  int Endpoints(int deviceIndex) const { return devices_[deviceIndex].endpoints; }

  // Selects the first item that carries the layout, unless the card is known to have it already.
  // A card whose current layout cannot be read gets the selection all the same: selecting what it
  // may have already costs one layout event, while leaving it costs the user's change in Windows.
  // The card's layout is read once per pull and then follows the pull's own selections.
  void Select(int deviceIndex, const GUID& layout) {
    ISpeakerLayoutControl* control = Control(deviceIndex);
    if (!control) return;
    DeviceSide& side = devices_[deviceIndex];
    if (!side.currentKnown) side.currentKnown = ReadCurrentLayout(control, &side.current);
    if (side.currentKnown && side.current == layout) return;
    DWORD item = 0;
    if (!FindFirstItemWith(control, layout, &item)) return;
    // After a failed selection the card's layout is read again, should it be asked for once more.
    side.currentKnown = SUCCEEDED(control->SelectItem(item, 0));
    side.current = layout;
    if (side.currentKnown) {
      ++selections_;
      side.selected = true;
    }
  }

  // Selections the service took in this pull, and whether (and what) the device was given.
  int Selections() const { return selections_; }
  bool Selected(int deviceIndex, GUID* layout) const {
    const DeviceSide& side = devices_[deviceIndex];
    if (side.selected) *layout = side.current;
    return side.selected;
  }

 private:
  struct DeviceSide {
    ComPtr<ICardDevice> device;
    ComPtr<ISpeakerLayoutControl> control;
    bool controlAsked = false;
    bool currentKnown = false;
    GUID current;
    int gate = kGateNotAsked;
    int endpoints = 0;
    bool selected = false;
  };

  // The device's layout control from this pull's instance; none when it cannot be had. Each is
  // asked for once.
  ISpeakerLayoutControl* Control(int deviceIndex) {
    DeviceSide& side = devices_[deviceIndex];
    if (!side.controlAsked) {
      side.controlAsked = true;
      ICardDeviceList* service = Service();
      if (service && SUCCEEDED(service->GetDevice(static_cast<DWORD>(deviceIndex), side.device.put())))
        side.device->GetControl(TAVRIN_IID_PPV_ARGS(side.control));
    }
    return side.control.get();
  }

  ICardDeviceList* Service() {
    if (!serviceAsked_) {
      serviceAsked_ = true;
      CreateDeviceService(service_);
    }
    return service_.get();
  }

  tavrin::ScopedComInit com_;
  const SPIDLG& synchronizer_;
  ComPtr<ICardDeviceList> service_;
  bool serviceAsked_ = false;
  std::unique_ptr<DeviceSide[]> devices_;
  int selections_ = 0;
};

// Only the presence of the property with its type matters: an endpoint without a Windows speaker
// configuration is left alone.
bool HasPhysicalSpeakers(IPropertyStore* store) {
  PropVariantValue speakers;
  return SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_PhysicalSpeakers, speakers.put())) && speakers.get().vt == VT_UI4;
}

bool SameWideText(LPCWSTR a, LPCWSTR b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// Whether the endpoint is the one with that id; an endpoint whose id cannot be read is not.
bool EndpointHasId(IMMDevice* endpoint, LPCWSTR id) {
  CoTaskMemString own;
  return SUCCEEDED(endpoint->GetId(own.put())) && own.get() && SameWideText(own.get(), id);
}

// What one matching endpoint asks of its card device.
struct EndpointReading {
  int device;
  GUID layout;  // LAYOUT_NONE: no layout to select
  bool given;   // the endpoint the pull was given
};

// The layout one endpoint implies on its device, or LAYOUT_NONE: an endpoint without a Windows
// speaker configuration, or whose format gives no channel count that maps, implies none.
GUID ImpliedLayout(SPIDLG& synchronizer, int device, IPropertyStore* store) {
  GUID layout = LAYOUT_NONE;
  if (!HasPhysicalSpeakers(store)) return layout;
  int channels = 0;
  if (ReadDeviceFormat(store, &channels) != FormatReading::Channels) return layout;
  // 1, 3, 5 channels and the like imply no layout. A device whose endpoints no push has looked at
  // yet (one that has just appeared) has its flags read here, on this thread.
  synchronizer.EnsureVariantFlagsViaService(device);
  synchronizer.LayoutFromChannelCount(device, channels, layout);
  return layout;
}

// What a report about one endpoint found when that endpoint was looked at alone.
enum class GivenEndpoint {
  Pulled,  // it belongs to a card device the latest push started the tool for, which now follows it
  Whole,   // anything else: every endpoint is pulled
};

// Windows names the endpoint it changed. Where that endpoint belongs to a card device for which
// the latest push started the tool, the report is most likely the tool's own work: the endpoint
// alone speaks for its device, and the other devices, whose endpoints agreed with them at that push
// or report on their own when they change, are not looked at. So the reports a push's tool starts
// bring cost a look at one endpoint each, and grow with the endpoints, not with their square. Any
// other report (the user's change in Windows) pulls every endpoint, as it stands.
GivenEndpoint PullGivenEndpoint(SPIDLG& synchronizer, LPCWSTR endpointId, IMMDeviceCollection* endpoints, UINT count,
                                const DeviceIdStrings* strings, int deviceCount, PullSession& session) {
  for (UINT position = 0; position < count; ++position) {
    ComPtr<IMMDevice> endpoint;
    if (FAILED(endpoints->Item(position, endpoint.put()))) continue;
    if (!EndpointHasId(endpoint.get(), endpointId)) continue;
    if (endpoint_detail::IsPassedOverAsSpdif(synchronizer, position, endpoint.get())) return GivenEndpoint::Whole;
    ComPtr<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.put()))) return GivenEndpoint::Whole;
    const int device = FindMatchingDevice(store.get(), strings, deviceCount, session);
    if (device < 0) return GivenEndpoint::Whole;
    CardDevice& record = synchronizer.Devices[device];
    std::atomic<int>& toolsInFlight = record.toolsInFlight;
    if (toolsInFlight.load(std::memory_order_acquire) <= 0) return GivenEndpoint::Whole;
    const GUID layout = ImpliedLayout(synchronizer, device, store.get());
    const uint32_t digest = endpoint_detail::EndpointIdDigest(endpointId);
    const int slot = endpoint_detail::ToolTargetSlot(record, digest);
    // While a later tool is still heading for this endpoint, what it shows is an older tool's
    // work (or a change that later tool will replace), for a layout the card has left.
    const bool laterToolComing = slot >= 0 && endpoint_detail::TakeToolReport(record, slot, digest) > 0;
    endpoint_detail::CountOneToolDone(toolsInFlight);
    if (laterToolComing) return GivenEndpoint::Pulled;
    if (!IsEqualGUID(layout, LAYOUT_NONE)) session.Select(device, layout);
    return GivenEndpoint::Pulled;
  }
  return GivenEndpoint::Whole;
}

}  // namespace

DWORD SPIDLG::PullEndpointLayoutToCard() { return PullEndpointLayoutToCard(nullptr, PullCause::WindowsChange); }

// Looks at neither the card's current layout nor its headphone state: the push that a selection's
// layout event causes derives the same layout from the same channel count and starts nothing.
//  1. Read every candidate endpoint: its card device (the id match, then the gate), whether it is
//     the endpoint given, and the layout its format implies.
//  2. Select, in position order, what each endpoint implies on its device. Where the endpoint given
//     belongs to a device, it alone speaks for that device: the device's endpoints may disagree,
//     and Windows has just said which of them the user changed (or which one the tool could not
//     change). The push that follows the selection brings the device's other endpoints into line.
//  3. A device other than the given endpoint's for which the latest push started the tool, and
//     whose endpoints have not all reported since, is left alone: the tool is about to change them,
//     and pulling what they show now would undo the card's layout and start the tools again.
//     Each report about one of its endpoints counts one tool as done.
//  4. After a refused start (on this thread, inside the push), a device other than the refused
//     endpoint's that has more than one endpoint here is left alone: its endpoints may disagree,
//     and with the tool refused nothing can bring them into line, so pulling each in turn would
//     only swing the card from one to the next, and every swing would push and be refused again.
//     The push comes to that device itself. A device with one endpoint is pulled as ever.
// An endpoint given that belongs to no card device changes nothing of this: every endpoint is
// pulled as it stands.
DWORD SPIDLG::PullEndpointLayoutToCard(LPCWSTR endpointId, PullCause cause, RefusedPullSelections* selections) {
  RetagSpdifEndpointsIfUndetermined();
  ComPtr<IMMDeviceCollection> endpoints;
  UINT count = 0;
  if (FAILED(ListActiveRenderEndpoints(Enumerator.get(), endpoints, &count))) return 0;

  // The count first: the table is published before the count is raised past a record.
  const int deviceCount = DeviceCount.load(std::memory_order_acquire);
  std::unique_ptr<DeviceIdStrings[]> strings(new (std::nothrow) DeviceIdStrings[deviceCount > 0 ? deviceCount : 1]);
  std::unique_ptr<EndpointReading[]> readings(new (std::nothrow) EndpointReading[count > 0 ? count : 1]);
  PullSession session(*this, deviceCount);
  if (!strings || !readings || !session.ready()) return 0;
  for (int device = 0; device < deviceCount; ++device) strings[device] = FormatDeviceIdStrings(device);
  if (endpointId && cause == PullCause::WindowsChange &&
      PullGivenEndpoint(*this, endpointId, endpoints.get(), count, strings.get(), deviceCount, session) ==
          GivenEndpoint::Pulled)
    return 1;

  UINT read = 0;
  int givenDevice = -1;
  VisitCandidateEndpoints(*this, endpoints.get(), count, [&](IMMDevice* endpoint, IPropertyStore* store) {
    const int device = FindMatchingDevice(store, strings.get(), deviceCount, session);
    if (device < 0) return;
    EndpointReading& reading = readings[read++];
    reading = EndpointReading{device, LAYOUT_NONE, false};
    session.CountEndpoint(device);
    if (endpointId && givenDevice < 0 && EndpointHasId(endpoint, endpointId)) {
      reading.given = true;
      givenDevice = device;
    }
    reading.layout = ImpliedLayout(*this, device, store);
  });

  if (givenDevice >= 0 && cause == PullCause::WindowsChange) endpoint_detail::CountOneToolDone(Devices[givenDevice].toolsInFlight);
  for (UINT i = 0; i < read; ++i) {
    const EndpointReading& reading = readings[i];
    if (IsEqualGUID(reading.layout, LAYOUT_NONE)) continue;
    if (reading.device == givenDevice) {
      if (reading.given) session.Select(reading.device, reading.layout);
      continue;
    }
    if (Devices[reading.device].toolsInFlight.load(std::memory_order_acquire) > 0) continue;
    if (cause == PullCause::RefusedStart && session.Endpoints(reading.device) > 1) continue;
    session.Select(reading.device, reading.layout);
  }
  if (selections) {
    selections->layoutEvents = session.Selections();
    selections->device = givenDevice;
    selections->deviceSelected = givenDevice >= 0 && session.Selected(givenDevice, &selections->deviceLayout);
  }
  return 1;
}
