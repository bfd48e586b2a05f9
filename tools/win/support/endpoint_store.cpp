/*
 * An endpoint's set-up is written to and read from the registry key that serves as its property
 * store. Both directions derive the key from the endpoint id that FirstRenderEndpoint supplies,
 * and each opens it afresh, so nothing is cached between calls. A failed write throws, while a
 * failed read of a value leaves that part of the returned state at its default.
 */
#include "tools/win/support/endpoint_store.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "contract/speaker_setup.h"
#include "tools/win/support/prologue.h"

namespace winsupport {
namespace {

// A property store's values: {fmtid},pid, REG_SZ read as VT_LPWSTR, REG_DWORD as VT_UI4 and
// REG_BINARY as VT_BLOB. Values are listed in name order, so the file's texts (named for their
// position) come first, then Wine's own, the physical speakers and the device format.
const char kSpeakersValue[] = "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},3";
const char kFormatValue[] = "{F19F064D-082C-4E27-BC73-6882A1BB8E4C},0";
const char kTextValuePrefix[] = "{0D1A0000-0000-0000-0000-0000000000";

// Two hex digits complete the twelve-digit last group of the GUID, so position 10 gives a name
// ending in 0A},0. The fixed width keeps name order equal to position order up to position 255.
std::string TextValueName(size_t position) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%02X},0", kTextValuePrefix, static_cast<unsigned>(position));
  return name;
}

// "{0.0.0.00000000}.{guid}": the endpoint's key below the render endpoints.
tavrin::RegKey OpenEndpointProperties(const std::string& wineId) {
  const size_t dot = wineId.find("}.{");
  if (dot == std::string::npos) throw std::runtime_error("an endpoint id of another shape: " + wineId);
  // In an id of the shape above, the separator is found at index 15, so adding 2 starts the key
  // name at the second opening brace and keeps the GUID's braces.
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" +
                          wineId.substr(dot + 2) + "\\Properties";
  tavrin::RegKey opened;
  // KEY_WOW64_64KEY selects the 64-bit registry view even for a 32-bit program. The create call
  // also opens a key that already exists, leaving its values in place.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                      opened.put(), nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("no property store key for the endpoint " + wineId);
  return opened;
}

void SetValue(const tavrin::RegKey& key, const std::string& name, DWORD type, const void* data, size_t size) {
  if (RegSetValueExA(key.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot set the endpoint property " + name);
}

// The size is in bytes and includes the terminating zero: with two-byte characters, "ab" is stored
// as (2 + 1) * 2 = 6 bytes.
void SetText(const tavrin::RegKey& key, const std::string& name, const std::wstring& text) {
  if (RegSetValueExW(key.get(), WideText(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
    throw std::runtime_error("cannot set the endpoint property " + name);
}

}  // namespace

std::wstring WideText(const std::string& text) {
  std::wstring wide;
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

// Keeps the low byte of each character, which reverses WideText for text without embedded zeros.
// The pointer must not be null.
std::string NarrowText(const wchar_t* text) {
  std::string narrow;
  for (; *text; ++text) narrow.push_back(static_cast<char>(*text));
  return narrow;
}

// COM must already be initialised on the calling thread. An empty collection is caught by Item(0),
// which fails when there is no first endpoint.
std::string FirstRenderEndpoint(tavrin::ComPtr<IMMDeviceEnumerator>& enumerator) {
  Check(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, TAVRIN_IID_PPV_ARGS(enumerator)),
        "creating Wine's endpoint enumerator");
  tavrin::ComPtr<IMMDeviceCollection> collection;
  Check(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()), "listing the endpoints");
  tavrin::ComPtr<IMMDevice> device;
  Check(collection->Item(0, device.put()), "Wine's render endpoint");
  tavrin::CoTaskMemString id;
  Check(device->GetId(id.put()), "its id");
  return NarrowText(id.get());
}

void WriteEndpoint(const std::string& wineId, const machine::EndpointSetup& endpoint) {
  const tavrin::RegKey key = OpenEndpointProperties(wineId);
  std::vector<std::string> wineTexts;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // RegEnumValueA overwrites size with the length of the name it found, so the full capacity is
    // set again on each pass.
    DWORD size = sizeof name, type = 0;
    if (RegEnumValueA(key.get(), i, name, &size, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (type == REG_SZ && std::strncmp(name, kTextValuePrefix, std::strlen(kTextValuePrefix)) != 0)
      wineTexts.push_back(name);
  }
  // Names are gathered first and emptied afterwards, because changing values during an enumeration
  // by index could make it skip or repeat some.
  for (const std::string& text : wineTexts) SetText(key, text, L"");
  for (size_t i = 0; i < endpoint.properties.size(); ++i) {
    const machine::EndpointProperty& property = endpoint.properties[i];
    if (property.wide) {
      SetText(key, TextValueName(i), WideText(property.text));
    } else {
      // The added byte stores the terminating zero as part of the blob.
      SetValue(key, TextValueName(i), REG_BINARY, property.text.c_str(), property.text.size() + 1);
    }
  }
  if (endpoint.hasSpeakers) {
    const DWORD speakers = endpoint.speakers;
    SetValue(key, kSpeakersValue, REG_DWORD, &speakers, sizeof speakers);
  } else {
    // The result is not checked: deleting a value that is not there fails, yet leaves the absence
    // that was wanted.
    RegDeleteValueA(key.get(), kSpeakersValue);
  }
  if (endpoint.hasFormat) {
    const std::vector<uint8_t> blob = machine::DeviceFormatBlob(endpoint);
    SetValue(key, kFormatValue, REG_BINARY, blob.data(), blob.size());
  } else {
    RegDeleteValueA(key.get(), kFormatValue);
  }
}

machine::EndpointState ReadEndpoint(const std::string& wineId) {
  machine::EndpointState state;
  const tavrin::RegKey key = OpenEndpointProperties(wineId);
  DWORD speakers = 0, size = sizeof speakers, type = 0;
  if (RegQueryValueExA(key.get(), kSpeakersValue, nullptr, &type, reinterpret_cast<BYTE*>(&speakers), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD) {
    state.hasSpeakers = true;
    state.speakers = speakers;
  }
  BYTE format[1024];
  // The previous query left size at the length of the speakers value, so it is set back to the
  // buffer's capacity.
  size = sizeof format;
  if (RegQueryValueExA(key.get(), kFormatValue, nullptr, &type, format, &size) == ERROR_SUCCESS && type == REG_BINARY) {
    state.hasFormat = true;
    state.formatSize = size;
    // The channel count is read only when the blob reaches past it; a shorter blob still counts as
    // a format, with its size reported. The two bytes are little-endian: 06 00 gives 0x06 | 0x00
    // << 8 = 6.
    if (size >= contract::kChannelCountEnd)
      state.channels =
          static_cast<uint16_t>(format[contract::kChannelCountOffset] | format[contract::kChannelCountOffset + 1] << 8);
  }
  return state;
}

}  // namespace winsupport
