/*
 * Builds and compares the plain records that describe a machine and what happens on it. The Effect
 * factories start from a default record and fill in just the fields their kind uses, through small
 * helpers for device and registry effects; By then makes a copy with another actor. Equality
 * covers each field, so it relies on unused ones keeping their defaults. The rest supplies card
 * defaults and lays out an endpoint's device format byte by byte.
 */
#include "machine/model.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "contract/layouts.h"
#include "contract/speaker_setup.h"

namespace machine {
namespace {

// Expanded from the same list as the EffectKind enum, so a kind's number is also the index of its
// name. Add kinds to the list, not here.
const char* const kEffectKindNames[] = {
#define TAVRIN_EFFECT_KIND(kind, name) name,
    TAVRIN_EFFECT_KINDS(TAVRIN_EFFECT_KIND)
#undef TAVRIN_EFFECT_KIND
};

Effect Of(EffectKind kind) {
  Effect effect;
  effect.kind = kind;
  return effect;
}

Effect OnDevice(EffectKind kind, int device, EventSource source) {
  Effect effect = Of(kind);
  effect.device = device;
  effect.source = source;
  return effect;
}

Effect OnRegistry(EffectKind kind, Hive hive, const std::string& key, const std::string& valueName) {
  Effect effect = Of(kind);
  effect.hive = hive;
  effect.key = key;
  effect.valueName = valueName;
  return effect;
}

// Ties references rather than copies, so the launch must outlive the result. A field added to
// ToolLaunch must be added here, or equality will ignore it.
auto Fields(const ToolLaunch& l) {
  return std::tie(l.verb, l.file, l.parameters, l.hasDirectory, l.directory, l.show, l.result);
}

}  // namespace

std::vector<Guid> DefaultCardLayouts() {
  // The order matters, as positions are item numbers: headphones are item 0, so a device with
  // these layouts starts on item 1, stereo.
  return {LAYOUT_HEADPHONES, LAYOUT_STEREO, LAYOUT_QUAD, LAYOUT_5_1, LAYOUT_6_1, LAYOUT_7_1};
}

Guid DefaultCardMode() { return MODE_GAMING; }

uint32_t FirstSpeakerItem(const std::vector<Guid>& layouts) {
  for (size_t i = 0; i < layouts.size(); ++i)
    if (layouts[i] != LAYOUT_HEADPHONES) return static_cast<uint32_t>(i);
  // Also the answer for an empty list, where 0 is not a valid position.
  return 0;
}

const char* EffectKindName(EffectKind kind) { return kEffectKindNames[static_cast<size_t>(kind)]; }

Effect Effect::Select(int device, uint32_t item, const Guid& layout) {
  Effect effect = OnDevice(EffectKind::Select, device, EventSource::Layout);
  effect.item = item;
  effect.layout = layout;
  return effect;
}

Effect Effect::Pause(int device, EventSource source) { return OnDevice(EffectKind::Pause, device, source); }

Effect Effect::Resume(int device, EventSource source) { return OnDevice(EffectKind::Resume, device, source); }

Effect Effect::Unadvise(int device, EventSource source, uint32_t cookie) {
  Effect effect = OnDevice(EffectKind::Unadvise, device, source);
  effect.cookie = cookie;
  return effect;
}

Effect Effect::FeatureWrite(int device, uint32_t id, uint32_t value) {
  // A feature write has no event source of its own and records Layout, so comparisons see the same
  // value each time.
  Effect effect = OnDevice(EffectKind::FeatureWrite, device, EventSource::Layout);
  effect.featureId = id;
  effect.featureValue = value;
  return effect;
}

Effect Effect::KeyCreated(Hive hive, const std::string& key) { return OnRegistry(EffectKind::KeyCreated, hive, key, ""); }

Effect Effect::ValueSet(Hive hive, const std::string& key, const std::string& valueName, const RegData& value) {
  Effect effect = OnRegistry(EffectKind::ValueSet, hive, key, valueName);
  effect.value = value;
  return effect;
}

Effect Effect::KeyDeleted(Hive hive, const std::string& key) { return OnRegistry(EffectKind::KeyDeleted, hive, key, ""); }

Effect Effect::ValueDeleted(Hive hive, const std::string& key, const std::string& valueName) {
  return OnRegistry(EffectKind::ValueDeleted, hive, key, valueName);
}

Effect Effect::Posted(uint32_t message, bool toWindow) {
  Effect effect = Of(EffectKind::Posted);
  effect.message = message;
  effect.toWindow = toWindow;
  return effect;
}

ToolLaunch ToolLaunch::Asked(const char* verb, const char* file, const char* parameters, const char* directory,
                             int show) {
  ToolLaunch launch;
  launch.verb = verb ? verb : "";
  launch.file = file ? file : "";
  launch.parameters = parameters ? parameters : "";
  // Tells a null directory from an empty one, which would otherwise look alike because both leave
  // `directory` empty.
  launch.hasDirectory = directory != nullptr;
  launch.directory = directory ? directory : "";
  launch.show = show;
  return launch;
}

Effect Effect::Launched(const ToolLaunch& launch) {
  Effect effect = Of(EffectKind::Launched);
  effect.launch = launch;
  return effect;
}

Effect Effect::ComInit(int depth) {
  Effect effect = Of(EffectKind::ComInit);
  effect.depth = depth;
  return effect;
}

Effect Effect::ComInitRefused() { return Of(EffectKind::ComInitRefused); }

Effect Effect::ComUninit(int depth) {
  Effect effect = Of(EffectKind::ComUninit);
  effect.depth = depth;
  return effect;
}

Effect Effect::EndpointChanged(int endpoint, const std::string& id, uint16_t channels, bool hasSpeakers,
                               uint32_t speakers) {
  Effect effect = Of(EffectKind::EndpointChanged);
  effect.endpoint = endpoint;
  effect.endpointId = id;
  effect.channels = channels;
  effect.hasSpeakers = hasSpeakers;
  effect.speakers = speakers;
  return effect;
}

Effect Effect::WrongApartmentCall(const std::string& object) {
  Effect effect = Of(EffectKind::WrongApartmentCall);
  effect.object = object;
  return effect;
}

namespace {

// Writes the low byte first, as the format's fields are stored: 0xFFFE becomes FE FF. The blob
// must already reach past `offset + 1`; nothing here makes it grow.
void Put16(std::vector<uint8_t>& blob, size_t offset, uint16_t value) {
  blob[offset] = static_cast<uint8_t>(value & 0xFF);
  blob[offset + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>& blob, size_t offset, uint32_t value) {
  Put16(blob, offset, static_cast<uint16_t>(value & 0xFFFF));
  Put16(blob, offset + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace

std::vector<uint8_t> DeviceFormatBlob(const EndpointSetup& endpoint) {
  constexpr uint32_t kExtensibleSize = contract::kExtensibleFormatSize;
  constexpr uint16_t kFormatTagExtensible = 0xFFFE;
  constexpr uint16_t kFormatTagPcm = 1;
  constexpr uint16_t kExtensibleExtraSize = 22;
  constexpr uint32_t kSampleRate = 48000;
  constexpr uint16_t kBitsPerSample = 16;
  // KSDATAFORMAT_SUBTYPE_PCM as it lies in memory.
  constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  const bool extensible = endpoint.formatSize >= kExtensibleSize;
  // Bytes for one sample of every channel: 2 channels at 16 bits give 4, and so 192000 bytes a
  // second at 48000 Hz.
  const uint16_t blockAlign = static_cast<uint16_t>(endpoint.channels * (kBitsPerSample / 8));
  // Starts at no less than the full extensible size, so the fixed offsets below exist even when a
  // shorter format is asked for. The resize at the end cuts it; any length beyond the structure
  // stays zero.
  std::vector<uint8_t> blob(std::max<size_t>(kExtensibleSize, endpoint.formatSize), 0);
  Put16(blob, 0, extensible ? kFormatTagExtensible : kFormatTagPcm);
  Put16(blob, contract::kChannelCountOffset, endpoint.channels);
  Put32(blob, 4, kSampleRate);
  Put32(blob, 8, kSampleRate * blockAlign);
  Put16(blob, 12, blockAlign);
  Put16(blob, 14, kBitsPerSample);
  // Counts the bytes after the 18-byte basic header: 18 and 22 make the 40 of the extensible
  // format.
  Put16(blob, 16, extensible ? kExtensibleExtraSize : 0);
  Put16(blob, 18, kBitsPerSample);
  // The channel mask; an endpoint without physical speakers gets 0, whatever its `speakers` field
  // holds.
  Put32(blob, 20, endpoint.hasSpeakers ? endpoint.speakers : 0);
  std::memcpy(&blob[24], kPcmSubFormat, sizeof kPcmSubFormat);
  blob.resize(endpoint.formatSize);
  return blob;
}

Effect Effect::MachineNote(const std::string& text) {
  Effect effect = Of(EffectKind::MachineNote);
  // Shares its field with WrongApartmentCall; the kind tells the two apart, in comparisons as
  // well.
  effect.object = text;
  return effect;
}

Effect Effect::By(Actor who) const {
  // Works on a copy, so a factory's result, which has the default actor Host, can be chained:
  // `Effect::Pause(0, source).By(Actor::Windows)`.
  Effect effect = *this;
  effect.actor = who;
  return effect;
}

bool operator==(const ToolLaunch& a, const ToolLaunch& b) { return Fields(a) == Fields(b); }

bool Effect::operator==(const Effect& o) const {
  // A new field of Effect must be added to this list, or effects that differ only in it would
  // compare equal. The actor is part of it, so the same act by two actors is two different
  // effects.
  auto fields = [](const Effect& e) {
    return std::tie(e.kind, e.actor, e.device, e.source, e.item, e.layout, e.cookie, e.featureId, e.featureValue,
                    e.hive, e.key, e.valueName, e.value, e.message, e.toWindow, e.launch, e.depth, e.endpoint,
                    e.endpointId, e.channels, e.hasSpeakers, e.speakers, e.object);
  };
  return fields(*this) == fields(o);
}

}  // namespace machine
