// Which render endpoint belongs to which card device: an endpoint belongs to a device when one of
// its wide-text properties contains all three hexadecimal ids that the device's name carries.
#include <cstring>
#include <memory>
#include <new>

#include "device/device_table.h"
#include "endpoint/endpoint_internal.h"
#include "platform/owners.h"
#include "platform/text_builder.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

using endpoint_detail::WideLength;
using tavrin::PropVariantValue;

namespace {

constexpr int kIdsOfAName = 3;  // the fourth field, the device id and the subsystem id

// An id as _ltoa writes it in radix 16: lower-case digits, no leading zeros, 0 as "0".
void WriteHexId(DWORD value, char (&text)[sizeof(DeviceIdStrings::deviceId)]) {
  tavrin::TextBuilder(text).AppendHex(value, 0, tavrin::HexDigits::kLower);
}

// The property's wide text in the ANSI code page, without best-fit substitutes, as a NUL-terminated
// string; none when the text converts to no bytes or memory is short.
std::unique_ptr<char[]> PropertyText(LPCWSTR wide) {
  if (!wide) return nullptr;
  const int length = WideLength(wide);
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return nullptr;
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(bytes) + 1]);
  if (!text) return nullptr;
  std::memset(text.get(), 0, static_cast<size_t>(bytes) + 1);
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, text.get(), bytes, nullptr, nullptr);
  return text;
}

// Offers each VT_LPWSTR property of the store, in index order, to matches(text) until one matches.
// Properties of any other type, and those whose key or value cannot be read, are passed over.
template <typename Matches>
bool ScanPropertyTexts(IPropertyStore* store, Matches matches) {
  DWORD count = 0;
  if (FAILED(store->GetCount(&count))) return false;
  for (DWORD index = 0; index < count; ++index) {
    PROPERTYKEY key;
    std::memset(&key, 0, sizeof(key));
    if (FAILED(store->GetAt(index, &key))) continue;
    PropVariantValue value;
    if (FAILED(store->GetValue(key, value.put()))) continue;
    if (value.get().vt != VT_LPWSTR) continue;
    const std::unique_ptr<char[]> text = PropertyText(value.get().pwszVal);
    if (text && matches(text.get())) return true;
  }
  return false;
}

}  // namespace

// Runs on the synchronizer's thread and on the service's thread; the record's name is final once
// DeviceCount counts it.
DeviceIdStrings SPIDLG::FormatDeviceIdStrings(int deviceIndex) const {
  DWORD fourthField = 0;
  DWORD deviceId = 0;
  DWORD subsystemId = 0;
  DeviceDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.size = sizeof(descriptor);
  // The record's name is the descriptor's, terminated or filling the whole field.
  static_assert(sizeof(CardDevice::name) > sizeof(descriptor.name), "a record holds a whole name");
  std::memcpy(descriptor.name, Devices[deviceIndex].name, sizeof(descriptor.name));
  const int supplied = ParseDeviceIds(descriptor, &fourthField, &deviceId, &subsystemId);

  DeviceIdStrings strings;
  strings.carried = supplied == kIdsOfAName;
  WriteHexId(fourthField, strings.fourthField);
  WriteHexId(deviceId, strings.deviceId);
  WriteHexId(subsystemId, strings.subsystemId);
  return strings;
}

// Case-sensitive, and each id is searched on its own: they may stand anywhere, in any order, and
// overlap.
bool SPIDLG::PropertyTextMatches(const char* text, const DeviceIdStrings& strings) {
  return strings.carried && std::strstr(text, strings.fourthField) && std::strstr(text, strings.deviceId) &&
         std::strstr(text, strings.subsystemId);
}

bool SPIDLG::EndpointMatchesDevice(IPropertyStore* store, const DeviceIdStrings& strings) {
  return ScanPropertyTexts(store, [&strings](const char* text) { return PropertyTextMatches(text, strings); });
}

// For each property text, the devices are tried in index order and the first whose ids the text
// holds and whose gate is on wins. Here the gate is asked for every device whose ids match.
int SPIDLG::FindDeviceForEndpoint(IPropertyStore* store) {
  // The count first: the table is published before the count is raised past a record.
  const int count = DeviceCount.load(std::memory_order_acquire);
  std::unique_ptr<DeviceIdStrings[]> strings(new (std::nothrow) DeviceIdStrings[count > 0 ? count : 1]);
  if (!strings) return -1;
  for (int device = 0; device < count; ++device) strings[device] = FormatDeviceIdStrings(device);
  struct EveryTime final : endpoint_detail::DeviceGate {
    explicit EveryTime(SPIDLG& owner) : owner(owner) {}
    bool IsOn(int deviceIndex) override { return owner.IsSyncEnabled(deviceIndex) != 0; }
    SPIDLG& owner;
  } gate(*this);
  return endpoint_detail::FindMatchingDevice(store, strings.get(), count, gate);
}

namespace endpoint_detail {

int FindMatchingDevice(IPropertyStore* store, const DeviceIdStrings* strings, int deviceCount, DeviceGate& gate) {
  int found = -1;
  ScanPropertyTexts(store, [&](const char* text) {
    for (int device = 0; device < deviceCount; ++device) {
      if (!SPIDLG::PropertyTextMatches(text, strings[device])) continue;
      if (!gate.IsOn(device)) continue;
      found = device;
      return true;
    }
    return false;
  });
  return found;
}

FormatReading ReadDeviceFormat(IPropertyStore* store, int* channels) {
  PropVariantValue format;
  if (FAILED(store->GetValue(PKEY_AudioEngine_DeviceFormat, format.put()))) return FormatReading::Unreadable;
  const PROPVARIANT& value = format.get();
  if (value.vt != VT_BLOB || value.blob.cbSize != kExtensibleFormatSize || !value.blob.pBlobData)
    return FormatReading::NoChannels;
  const BYTE* data = value.blob.pBlobData;
  *channels = static_cast<int>(static_cast<WORD>(data[kChannelCountOffset] | (data[kChannelCountOffset + 1] << 8)));
  return FormatReading::Channels;
}

}  // namespace endpoint_detail
