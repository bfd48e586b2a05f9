// Card to Windows on NT 6 and later. The module does not write an endpoint's speaker configuration
// itself: where an endpoint's format disagrees with its card device's layout, it starts the
// speaker-setup tool for that endpoint with the layout's channel mask.
#include <cstring>
#include <memory>
#include <new>

#include "device/catalogue.h"
#include "device/current_layout.h"
#include "device/device_table.h"
#include "contract/layouts.h"
#include "endpoint/endpoint_internal.h"
#include "platform/owners.h"
#include "platform/text_builder.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

using endpoint_detail::ListActiveRenderEndpoints;
using endpoint_detail::DeviceGate;
using endpoint_detail::FindMatchingDevice;
using endpoint_detail::FormatReading;
using endpoint_detail::ReadDeviceFormat;
using endpoint_detail::VisitCandidateEndpoints;
using endpoint_detail::WideLength;
using tavrin::ComPtr;
using tavrin::CoTaskMemString;

namespace {

using contract::kToolFile;
using contract::kToolVerb;
constexpr char kPathSeparator[] = "\\";
constexpr char kToolParameterSeparator[] = " ";  // between the endpoint id text and the mask text
constexpr int kMaskDigits = 8;
constexpr int kEndpointIdSize = MAX_PATH;
constexpr int kMaskTextSize = 9;
constexpr INT_PTR kLastShellError = contract::kLastShellError;

// How a start of the tool ended: not made or failed (a missing tool, say), started, or refused for
// lack of rights.
enum class ToolStart { NotStarted, Started, Refused };

// Starts the speaker-setup tool for one endpoint: "open" of the system directory's "QVSETSPK.EXE"
// with the endpoint's id and the mask as eight upper-case hex digits, in the system directory,
// shown maximised. The tool is named by its full path: a bare name would be searched for, and where
// the system directory has no such tool, a program of that name in the host's working directory or
// in any folder on PATH (some of them writable by the user) would run with the host's rights. So
// a system directory that cannot be read, or whose path to the tool does not fit, starts nothing.
// The tool runs on its own; nothing waits for it.
ToolStart StartSpeakerSetupTool(LPCWSTR id, DWORD mask) {
  // An id that does not fit the buffer, or has no text, is passed over like an id that cannot be
  // read: a start with an empty id would name no endpoint.
  char idText[kEndpointIdSize];
  std::memset(idText, 0, sizeof(idText));
  const int idLength = WideLength(id);
  const int idBytes = WideCharToMultiByte(CP_ACP, 0, id, idLength, nullptr, 0, nullptr, nullptr);
  if (idBytes <= 0 || idBytes >= kEndpointIdSize) return ToolStart::NotStarted;
  if (WideCharToMultiByte(CP_ACP, 0, id, idLength, idText, idBytes, nullptr, nullptr) != idBytes)
    return ToolStart::NotStarted;

  char systemDirectory[MAX_PATH];
  std::memset(systemDirectory, 0, sizeof(systemDirectory));
  const UINT directoryLength = GetSystemDirectoryA(systemDirectory, MAX_PATH);
  if (directoryLength == 0 || directoryLength >= MAX_PATH) return ToolStart::NotStarted;
  char toolPath[MAX_PATH];
  tavrin::TextBuilder path(toolPath);
  path.Append(systemDirectory, directoryLength).Append(kPathSeparator).Append(kToolFile);
  if (!path.fits()) return ToolStart::NotStarted;

  char parameters[kEndpointIdSize + 1 + kMaskTextSize];
  tavrin::TextBuilder(parameters)
      .Append(idText)
      .Append(kToolParameterSeparator)
      .AppendHex(mask, kMaskDigits, tavrin::HexDigits::kUpper);

  const HINSTANCE result =
      ShellExecuteA(nullptr, kToolVerb, toolPath, parameters, systemDirectory, SW_SHOWMAXIMIZED);
  const INT_PTR code = reinterpret_cast<INT_PTR>(result);
  if (code == SE_ERR_ACCESSDENIED) return ToolStart::Refused;
  return code > kLastShellError ? ToolStart::Started : ToolStart::NotStarted;
}

// One endpoint as the push reads it: the endpoint itself (for its id, if the tool is started for
// it), its device format's channel count, and the card device it belongs to.
struct PushEndpoint {
  ComPtr<IMMDevice> endpoint;
  bool hasChannels = false;
  int channels = 0;
  int owner = -1;
};

// Each device's sync gate as the push asks it: once per push, when the device first matches an
// endpoint.
class PushGate final : public DeviceGate {
 public:
  PushGate(SPIDLG& synchronizer, int deviceCount)
      : synchronizer_(synchronizer), answers_(new (std::nothrow) int[deviceCount > 0 ? deviceCount : 1]) {
    if (answers_)
      for (int device = 0; device < deviceCount; ++device) answers_[device] = kNotAsked;
  }
  bool ready() const { return answers_ != nullptr; }
  bool IsOn(int deviceIndex) override {
    int& answer = answers_[deviceIndex];
    if (answer == kNotAsked) answer = synchronizer_.IsSyncEnabled(deviceIndex) != 0 ? 1 : 0;
    return answer != 0;
  }

 private:
  static constexpr int kNotAsked = -1;
  SPIDLG& synchronizer_;
  std::unique_ptr<int[]> answers_;
};

// The push's one look at the endpoints, made when the first device needs it: one collection of
// the active render endpoints, each candidate's properties read once and matched against every
// device's ids. The push starts nothing between, so what was read stays true while the push runs
// (a started tool acts on its own, later). Scope releases the endpoints, then the collection.
//
// An endpoint has one owner in both directions, found by the rule the pull uses: for each of its
// texts in turn, the devices in index order, the first whose ids the text holds and whose gate is
// on. Two cards of one model carry the same ids; were each to push its own layout to the endpoints
// they share while the pull gives them to the lower index, the higher one's tools and the lower
// one's selections would undo each other for ever.
class PushScan {
 public:
  // False when the endpoints cannot be listed; the push then has nothing to compare.
  bool Make(SPIDLG& synchronizer, int deviceCount) {
    made_ = true;
    synchronizer.RetagSpdifEndpointsIfUndetermined();
    UINT count = 0;
    if (FAILED(ListActiveRenderEndpoints(synchronizer.Enumerator.get(), collection_, &count))) return false;
    std::unique_ptr<DeviceIdStrings[]> strings(new (std::nothrow) DeviceIdStrings[deviceCount]);
    endpoints_.reset(new (std::nothrow) PushEndpoint[count > 0 ? count : 1]);
    PushGate gate(synchronizer, deviceCount);
    if (!strings || !endpoints_ || !gate.ready()) return false;
    for (int device = 0; device < deviceCount; ++device) strings[device] = synchronizer.FormatDeviceIdStrings(device);
    VisitCandidateEndpoints(synchronizer, collection_.get(), count,
                            [&](IMMDevice* endpoint, IPropertyStore* store) {
                              const int owner = FindMatchingDevice(store, strings.get(), deviceCount, gate);
                              if (owner < 0) return;
                              // A format that cannot be read says nothing: the endpoint is left as
                              // it is, rather than set as if it had no format.
                              int channels = 0;
                              const FormatReading format = ReadDeviceFormat(store, &channels);
                              if (format == FormatReading::Unreadable) return;
                              PushEndpoint& read = endpoints_[read_++];
                              endpoint->AddRef();
                              read.endpoint = ComPtr<IMMDevice>(endpoint);
                              read.hasChannels = format == FormatReading::Channels;
                              read.channels = channels;
                              read.owner = owner;
                            });
    return true;
  }
  bool made() const { return made_; }
  UINT size() const { return read_; }
  PushEndpoint& operator[](UINT i) { return endpoints_[i]; }

 private:
  bool made_ = false;
  ComPtr<IMMDeviceCollection> collection_;
  std::unique_ptr<PushEndpoint[]> endpoints_;
  UINT read_ = 0;
};

}  // namespace

// Windows wins: the refused endpoint's layout goes onto the card. A device with one endpoint agrees
// with it then; one with several remembers what Windows gave it, so that the pushes the pull's
// selections bring back leave it there: those still to come (the ones the apartment handed over
// inside the pull's own calls have come already) and any that come inside those. Both are set
// before any further call, since the next event may come inside it.
void SPIDLG::PullAfterRefusedStart(int deviceIndex, LPCWSTR endpointId, bool severalEndpoints) {
  CardDevice& device = Devices[deviceIndex];
  const unsigned pushesBefore = PushesInsideRefusedPull;
  RefusedPullSelections selections;
  ++RefusedPullsRunning;
  device.refusedPullRunning = true;
  PullEndpointLayoutToCard(endpointId, PullCause::RefusedStart, &selections);
  device.refusedPullRunning = false;
  --RefusedPullsRunning;
  const int handedInside = static_cast<int>(PushesInsideRefusedPull - pushesBefore);
  const int owed = selections.layoutEvents - handedInside;
  if (owed > 0) RefusedEchoesOwed += owed;
  if (severalEndpoints && selections.device == deviceIndex && selections.deviceSelected) {
    device.windowsWon = true;
    device.windowsWonLayout = selections.deviceLayout;
  }
}

// Whether an endpoint the tool has set to the mask implies the layout on the device: the channel
// count the tool gives it maps back to that layout, with the device's variant flags.
bool SPIDLG::ToolShowsLayout(int deviceIndex, DWORD mask, const SpeakerLayout& layout) {
  int channels = 0;
  for (DWORD bits = mask; bits != 0; bits &= bits - 1) ++channels;
  if (channels == 0) return false;  // the mask 0 leaves the endpoint's format as it was
  EnsureVariantFlags(deviceIndex);
  SpeakerLayout shown = LAYOUT_NONE;
  LayoutFromChannelCount(deviceIndex, channels, shown);
  return IsEqualGUID(shown, layout) != 0;
}

// For each device in index order which has a layout control and owns some candidate endpoint (its
// gate is then on), every candidate endpoint it owns is compared, in position order, with the
// card's current layout, and the tool is started for each one that differs. The push changes nothing on
// the card and does not pause its events; only a refused start makes Windows win, through a pull
// run here and now, in which the refused endpoint speaks for its device. That device then gets no
// further start: its remaining endpoints would only be refused as well.
void SPIDLG::PushCardLayoutToWindowsEndpoint() {
  if (!Devices) return;
  const int count = DeviceCount.load(std::memory_order_acquire);
  // Decided before the push makes any call: the apartment may hand this thread the next card
  // event inside one of them, and that push must find the memory as this one leaves it.
  if (RefusedPullsRunning > 0) {
    ++PushesInsideRefusedPull;
  } else if (RefusedEchoesOwed > 0) {
    --RefusedEchoesOwed;  // the layout event of a refused start's selection: Windows won still holds
  } else {
    for (int deviceIndex = 0; deviceIndex < count; ++deviceIndex) Devices[deviceIndex].windowsWon = false;
  }
  PushScan scan;
  // A push made inside one of this push's calls (the apartment handed this thread a card event
  // there) read the card after this one did and has done its work with that: what this push read
  // before is stale, and a tool it started on that reading would reach the endpoints after that
  // push's tools, taking them back to a layout the card has left. So this push takes the device
  // up again from a fresh reading, as though it had begun after that one.
  unsigned thisPush = ++PushesMade;
  auto overtaken = [this, &thisPush] {
    if (PushesMade == thisPush) return false;
    thisPush = PushesMade;
    return true;
  };
  // One device's part of the push; true when a push ran inside it and the device is to be taken
  // up again.
  auto pushDevice = [&](int deviceIndex, ISpeakerLayoutControl* control, int endpointsOfDevice) {
    // A card whose current layout cannot be read has nothing to push.
    SpeakerLayout current;
    const bool readable = ReadCurrentLayout(control, &current);
    if (overtaken()) return true;
    if (!readable) return false;
    // Nothing is pushed while the card plays to headphones.
    if (IsEqualGUID(current, LAYOUT_HEADPHONES)) return false;
    // The push that this one came inside is running a refused start's pull for the device, and
    // settles what Windows gave it; or Windows won on the device, and the card still has that.
    CardDevice& device = Devices[deviceIndex];
    if (device.refusedPullRunning) return false;
    if (device.windowsWon && IsEqualGUID(current, device.windowsWonLayout)) return false;
    device.windowsWon = false;
    // A layout outside the catalogue goes out as the mask 0.
    DWORD mask = 0;
    ChannelMaskFromLayout(current, &mask);

    // A tool of an earlier push that is still on its way to an endpoint and will not leave it on
    // the card's layout (it carries another mask, or this one, which the endpoint then shows as
    // another layout: the mask 0 leaves its format alone) would leave the endpoint there, whatever
    // it shows now: that endpoint gets the tool again, so that the last tool to reach each
    // endpoint carries the card's layout. The marks of tools on their way stay until their reports
    // come, whatever their mask, so that only the last tool's report speaks for the device, and a
    // later push of another mask still knows of them; they start afresh once none is on its way.
    // The record is kept as each tool is started, before its start, since a tool acts on its own
    // at once and a push made inside a later call must find it.
    const bool toolsOnTheirWay = device.toolsInFlight.load(std::memory_order_acquire) > 0;
    bool earlierToolsElsewhere = false;
    if (toolsOnTheirWay) {
      earlierToolsElsewhere = device.toolsMask.load(std::memory_order_acquire) != mask || !ToolShowsLayout(deviceIndex, mask, current);
      if (overtaken()) return true;
    } else {
      for (int slot = 0; slot < CardDevice::kTrackedTools; ++slot) device.toolTargets[slot].store(0, std::memory_order_release);
    }
    device.toolsMask.store(earlierToolsElsewhere ? CardDevice::kToolsOfSeveralMasks : mask, std::memory_order_release);
    for (UINT i = 0; i < scan.size(); ++i) {
      PushEndpoint& endpoint = scan[i];
      if (endpoint.owner != deviceIndex) continue;
      // An endpoint whose id cannot be read is passed over: an empty id names no endpoint.
      CoTaskMemString id;
      // An endpoint whose format gives no layout cannot agree with the card: the tool sets it.
      SpeakerLayout endpointLayout = LAYOUT_NONE;
      if (endpoint.hasChannels) {
        EnsureVariantFlags(deviceIndex);
        LayoutFromChannelCount(deviceIndex, endpoint.channels, endpointLayout);
      }
      if (overtaken()) return true;
      if (!IsEqualGUID(endpointLayout, LAYOUT_NONE) && IsEqualGUID(endpointLayout, current)) {
        if (!earlierToolsElsewhere) continue;
        if (FAILED(endpoint.endpoint->GetId(id.put())) || !id.get()) continue;
        if (endpoint_detail::ToolTargetSlot(device, endpoint_detail::EndpointIdDigest(id.get())) < 0) continue;
      } else if (FAILED(endpoint.endpoint->GetId(id.put())) || !id.get()) {
        continue;
      }
      const uint32_t digest = endpoint_detail::EndpointIdDigest(id.get());
      const int slot = endpoint_detail::AddToolTarget(device, digest);
      device.toolsInFlight.fetch_add(1, std::memory_order_acq_rel);
      const ToolStart start = StartSpeakerSetupTool(id.get(), mask);
      if (start != ToolStart::Started) {
        if (slot >= 0) endpoint_detail::TakeToolReport(device, slot, digest);
        endpoint_detail::CountOneToolDone(device.toolsInFlight);
      }
      if (start != ToolStart::Refused) continue;
      // The pushes made inside the refused start's pull leave this device to it, and read every
      // other device after it: what this push reads of them from here on is as fresh.
      PullAfterRefusedStart(deviceIndex, id.get(), endpointsOfDevice > 1);
      overtaken();
      break;
    }
    return false;
  };
  for (int deviceIndex = 0; deviceIndex < count; ++deviceIndex) {
    ISpeakerLayoutControl* control = Devices[deviceIndex].layoutControl.get();
    if (!control) continue;
    // Endpoints that cannot be listed now will not be listed for the next device either.
    if (!scan.made() && !scan.Make(*this, count)) return;
    // A device that owns no candidate endpoint has nothing to mirror: it is not looked at. One
    // that owns some had its gate asked, and on, while the endpoints were matched.
    int endpointsOfDevice = 0;
    for (UINT i = 0; i < scan.size(); ++i) endpointsOfDevice += scan[i].owner == deviceIndex ? 1 : 0;
    if (endpointsOfDevice == 0) continue;
    while (pushDevice(deviceIndex, control, endpointsOfDevice)) {
    }
  }
}
