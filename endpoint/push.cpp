// Card to Windows on NT 6 and later. The module does not write an endpoint's speaker configuration
// itself: where an endpoint's format disagrees with its card device's layout, it starts the
// speaker-setup tool for that endpoint with the layout's channel mask.
#include <cstring>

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
using endpoint_detail::ReadDeviceFormatChannels;
using endpoint_detail::VisitCandidateEndpoints;
using endpoint_detail::WideLength;
using tavrin::ComPtr;
using tavrin::CoTaskMemString;

namespace {

constexpr char kToolVerb[] = "open";
constexpr char kToolFile[] = "QVSETSPK.EXE";
constexpr char kToolParameterSeparator[] = " ";  // between the endpoint id text and the mask text
constexpr int kMaskDigits = 8;
constexpr int kEndpointIdSize = MAX_PATH;
constexpr int kMaskTextSize = 9;

// Starts the speaker-setup tool for one endpoint: "open" "QVSETSPK.EXE" with the endpoint's id and
// the mask as eight upper-case hex digits, in the system directory, shown maximised. Tells whether
// Windows refused the start for lack of rights. An endpoint whose id cannot be read is passed over:
// an empty id names no endpoint. The tool runs on its own; nothing waits for it.
bool StartSpeakerSetupTool(IMMDevice* endpoint, DWORD mask) {
  CoTaskMemString id;
  if (FAILED(endpoint->GetId(id.put())) || !id.get()) return false;

  // An id that does not fit the buffer is not converted; the tool then gets an empty id.
  char idText[kEndpointIdSize];
  std::memset(idText, 0, sizeof(idText));
  const int idLength = WideLength(id.get());
  const int idBytes = WideCharToMultiByte(CP_ACP, 0, id.get(), idLength, nullptr, 0, nullptr, nullptr);
  if (idBytes > 0 && idBytes < kEndpointIdSize)
    WideCharToMultiByte(CP_ACP, 0, id.get(), idLength, idText, idBytes, nullptr, nullptr);

  // Without the system directory the tool starts in the host's working directory.
  char systemDirectory[MAX_PATH];
  std::memset(systemDirectory, 0, sizeof(systemDirectory));
  const UINT directoryLength = GetSystemDirectoryA(systemDirectory, MAX_PATH);
  const char* directory = directoryLength > 0 && directoryLength < MAX_PATH ? systemDirectory : nullptr;

  char parameters[kEndpointIdSize + 1 + kMaskTextSize];
  tavrin::TextBuilder(parameters)
      .Append(idText)
      .Append(kToolParameterSeparator)
      .AppendHex(mask, kMaskDigits, tavrin::HexDigits::kUpper);

  const HINSTANCE result = ShellExecuteA(nullptr, kToolVerb, kToolFile, parameters, directory, SW_SHOWMAXIMIZED);
  return reinterpret_cast<INT_PTR>(result) == SE_ERR_ACCESSDENIED;
}

}  // namespace

// For each device in index order whose gate is on and which has a layout control, every candidate
// endpoint that belongs to it is compared with the card's current layout, and the tool is started
// for each one that differs. The push changes nothing on the card and does not pause its events;
// only a refused start makes Windows win, through a pull run here and now.
void SPIDLG::PushCardLayoutToWindowsEndpoint() {
  if (!Devices) return;
  const int count = DeviceCount.load(std::memory_order_acquire);
  for (int deviceIndex = 0; deviceIndex < count; ++deviceIndex) {
    if (!IsSyncEnabled(deviceIndex)) continue;
    ISpeakerLayoutControl* control = Devices[deviceIndex].layoutControl.get();
    if (!control) continue;
    const DeviceIdStrings strings = FormatDeviceIdStrings(deviceIndex);

    // A card whose current layout cannot be read has nothing to push.
    SpeakerLayout current;
    if (!ReadCurrentLayout(control, &current)) continue;
    // Nothing is pushed while the card plays to headphones.
    if (IsEqualGUID(current, LAYOUT_HEADPHONES)) continue;
    // A layout outside the catalogue goes out as the mask 0.
    DWORD mask = 0;
    ChannelMaskFromLayout(current, &mask);

    ComPtr<IMMDeviceCollection> endpoints;
    UINT endpointCount = 0;
    if (FAILED(ListActiveRenderEndpoints(Enumerator.get(), endpoints, &endpointCount))) continue;

    VisitCandidateEndpoints(SpdifFlags, endpoints.get(), endpointCount,
                            [&](IMMDevice* endpoint, IPropertyStore* store) {
                              if (!EndpointMatchesDevice(store, strings)) return;
                              // An endpoint whose format gives no layout cannot agree with the card:
                              // the tool sets it.
                              SpeakerLayout endpointLayout = LAYOUT_NONE;
                              int channels = 0;
                              if (ReadDeviceFormatChannels(store, &channels))
                                LayoutFromChannelCount(deviceIndex, channels, endpointLayout);
                              const bool agrees = !IsEqualGUID(endpointLayout, LAYOUT_NONE) &&
                                                  IsEqualGUID(endpointLayout, current);
                              if (agrees) return;
                              if (StartSpeakerSetupTool(endpoint, mask)) PullEndpointLayoutToCard();
                            });
  }
}
