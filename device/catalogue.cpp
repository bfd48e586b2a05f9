// The card's layouts in Windows' terms: DirectSound speaker configurations, speaker-position channel
// masks and endpoint channel counts, and the variant flags that choose between layouts Windows
// cannot tell apart.
#include "device/catalogue.h"

#include "device/device_table.h"
#include "device/service_instance.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

namespace {

// The speaker type that goes with DSSPEAKER_7POINT1_SURROUND on Windows that takes it.
constexpr DWORD kExtendedSpeakerType = 13;

// The two 6.1 masks: the 5.1 masks with the back centre speaker added.
constexpr DWORD kSpeakers6Point1 = KSAUDIO_SPEAKER_5POINT1 | SPEAKER_BACK_CENTER;
constexpr DWORD kSpeakers6Point1Side = KSAUDIO_SPEAKER_5POINT1_SURROUND | SPEAKER_BACK_CENTER;

constexpr int kChannelsStereo = 2;
constexpr int kChannelsQuad = 4;
constexpr int kChannels5Point1 = 6;
constexpr int kChannels6Point1 = 7;
constexpr int kChannels7Point1 = 8;

struct MaskRow {
  const SpeakerLayout* layout;
  DWORD mask;
};
const MaskRow kMasks[] = {
    {&LAYOUT_STEREO, KSAUDIO_SPEAKER_STEREO},
    {&LAYOUT_QUAD, KSAUDIO_SPEAKER_QUAD},
    {&LAYOUT_QUAD_B, KSAUDIO_SPEAKER_QUAD},
    {&LAYOUT_5_1, KSAUDIO_SPEAKER_5POINT1},
    {&LAYOUT_5_1_SIDE, KSAUDIO_SPEAKER_5POINT1_SURROUND},
    {&LAYOUT_6_1, kSpeakers6Point1},
    {&LAYOUT_6_1_SIDE, kSpeakers6Point1Side},
    {&LAYOUT_7_1, KSAUDIO_SPEAKER_7POINT1_SURROUND},
};

DsSpeakerValues Config(DWORD config) { return DsSpeakerValues{true, config, false, 0}; }

}  // namespace

SpeakerLayout LayoutFromDsConfig(int digit) {
  switch (digit) {
    case DSSPEAKER_HEADPHONE:
      return LAYOUT_HEADPHONES;
    case DSSPEAKER_QUAD:
      return LAYOUT_QUAD;
    case DSSPEAKER_STEREO:
      return LAYOUT_STEREO;
    case DSSPEAKER_5POINT1:
      return LAYOUT_5_1;
    case DSSPEAKER_7POINT1:
    case DSSPEAKER_7POINT1_SURROUND:
      return LAYOUT_7_1;
    default:
      return LAYOUT_NONE;
  }
}

DsSpeakerValues DsConfigFromLayout(const SpeakerLayout& layout, DWORD extendedSpeakerType) {
  if (layout == LAYOUT_HEADPHONES) return Config(DSSPEAKER_HEADPHONE);
  if (layout == LAYOUT_STEREO) return Config(DSSPEAKER_COMBINED(DSSPEAKER_STEREO, DSSPEAKER_GEOMETRY_WIDE));
  if (layout == LAYOUT_QUAD) return Config(DSSPEAKER_QUAD);
  if (layout == LAYOUT_5_1) return Config(DSSPEAKER_5POINT1);
  if (layout == LAYOUT_6_1 || layout == LAYOUT_7_1) {
    if (extendedSpeakerType == 1) return DsSpeakerValues{true, DSSPEAKER_7POINT1_SURROUND, true, kExtendedSpeakerType};
    return Config(DSSPEAKER_7POINT1);
  }
  return DsSpeakerValues{};
}

bool ChannelMaskFromLayout(const SpeakerLayout& layout, DWORD* mask) {
  if (layout == LAYOUT_HEADPHONES) return false;
  *mask = 0;  // a layout outside the catalogue has the empty mask
  for (const MaskRow& row : kMasks) {
    if (*row.layout == layout) {
      *mask = row.mask;
      break;
    }
  }
  return true;
}

const char* ModeSubkeyName(const OperatingMode& mode) {
  if (mode == MODE_GAMING) return "Gaming";
  if (mode == MODE_ENTERTAINMENT) return "Entertainment";
  if (mode == MODE_AUDIOCREATION) return "AudioCreation";
  return nullptr;
}

void SPIDLG::LayoutFromChannelCount(int deviceIndex, int channelCount, SpeakerLayout& layout) const {
  // The flags of a record that does not exist read as 0, the first variant.
  const bool known = Devices && deviceIndex >= 0 && deviceIndex < DeviceCount.load(std::memory_order_acquire);
  const CardDevice* device = known ? &Devices[deviceIndex] : nullptr;
  switch (channelCount) {
    case kChannelsStereo:
      layout = LAYOUT_STEREO;
      break;
    case kChannelsQuad:
      layout = device && device->hasQuadB.load(std::memory_order_relaxed) == 1 ? LAYOUT_QUAD_B : LAYOUT_QUAD;
      break;
    case kChannels5Point1:
      layout = device && device->has51Side.load(std::memory_order_relaxed) == 1 ? LAYOUT_5_1_SIDE : LAYOUT_5_1;
      break;
    case kChannels6Point1:
      layout = device && device->has61Side.load(std::memory_order_relaxed) == 1 ? LAYOUT_6_1_SIDE : LAYOUT_6_1;
      break;
    case kChannels7Point1:
      layout = LAYOUT_7_1;
      break;
    default:
      break;  // no layout for this count: the caller's value stands
  }
}

void SPIDLG::DeriveVariantFlags(int deviceIndex, ISpeakerLayoutControl* control) {
  CardDevice& device = Devices[deviceIndex];
  DWORD quadB = 0;
  DWORD side51 = 0;
  DWORD side61 = 0;
  if (control) {
    DWORD count = 0;
    if (FAILED(control->GetItemCount(&count))) count = 0;
    for (DWORD index = 0; index < count; ++index) {
      LayoutItem item = {};
      if (FAILED(control->GetItem(index, &item))) continue;
      if (item.layout == LAYOUT_QUAD_B) quadB = 1;
      if (item.layout == LAYOUT_5_1_SIDE) side51 = 1;
      if (item.layout == LAYOUT_6_1_SIDE) side61 = 1;
    }
  }
  device.hasQuadB.store(quadB, std::memory_order_relaxed);
  device.has51Side.store(side51, std::memory_order_relaxed);
  device.has61Side.store(side61, std::memory_order_relaxed);
  device.variantFlagsKnown.store(true, std::memory_order_release);
}

// On the host thread: the cached control belongs to its apartment.
void SPIDLG::EnsureVariantFlags(int deviceIndex) {
  if (!Devices || deviceIndex < 0 || deviceIndex >= DeviceCount.load(std::memory_order_acquire)) return;
  CardDevice& device = Devices[deviceIndex];
  if (device.variantFlagsKnown.load(std::memory_order_acquire)) return;
  DeriveVariantFlags(deviceIndex, device.layoutControl.get());
}

// On any thread, the endpoint service's among them, where the cached control may not be called:
// the same device in an instance of this call's own. Only an initialisation of COM that succeeded
// is undone. A device that cannot be reached keeps its flags unknown, read as 0, and is asked
// again next time.
void SPIDLG::EnsureVariantFlagsViaService(int deviceIndex) {
  if (!Devices || deviceIndex < 0 || deviceIndex >= DeviceCount.load(std::memory_order_acquire)) return;
  CardDevice& device = Devices[deviceIndex];
  if (device.variantFlagsKnown.load(std::memory_order_acquire)) return;
  if (!device.layoutControl) {
    DeriveVariantFlags(deviceIndex, nullptr);
    return;
  }
  tavrin::ScopedComInit com;
  FreshLayoutControl fresh;
  if (!OpenFreshLayoutControl(deviceIndex, fresh)) return;
  DeriveVariantFlags(deviceIndex, fresh.control.get());
}
