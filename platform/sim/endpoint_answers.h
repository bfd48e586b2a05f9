// What a render endpoint of a machine's set-up answers through the endpoint service's interfaces,
// written once for the two services that serve such endpoints: the simulated machine's and the
// Windows machine's stand-in in front of Windows' own. Each keeps its own objects, locking,
// failure injection and reference counting; what an endpoint lists, holds and reads as is here.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "machine/model.h"
#include "platform/win.h"

namespace endpoint_answers {

constexpr HRESULT kNotConnected = static_cast<HRESULT>(0x80070003u);  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
constexpr DWORD kStateMaskAll = DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_NOTPRESENT | DEVICE_STATE_UNPLUGGED;
constexpr DWORD kStorageAccessMax = 2;  // STGM_READ, STGM_WRITE, STGM_READWRITE

// The set-up's own text properties: one property set, the pid counting from 1.
constexpr GUID kTextPropertySet = {0x3C0B7A19, 0x55D2, 0x4C6E, {0x9A, 0x1F, 0x2B, 0x7E, 0x40, 0xC3, 0x8D, 0x61}};
// Part subtypes on either side of an endpoint's first connector.
constexpr GUID kSpeakerPart = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID kLineConnectorPart = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// A text in CoTaskMem as the wide text of its bytes, each byte one character; none when the
// allocation fails.
inline LPWSTR TaskText(const std::string& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) copy[i] = static_cast<unsigned char>(text[i]);
  copy[text.size()] = 0;
  return copy;
}

inline DWORD StateOf(const machine::EndpointSetup& endpoint) {
  return endpoint.active ? DEVICE_STATE_ACTIVE : DEVICE_STATE_DISABLED;
}

// Whether EnumAudioEndpoints takes that flow and state mask, as Windows' does.
inline bool ListRequestValid(EDataFlow flow, DWORD stateMask) {
  return flow >= eRender && flow <= eAll && stateMask != 0 && (stateMask & ~kStateMaskAll) == 0;
}

// The positions of the endpoints a collection of that flow and state mask lists: all of them are
// render endpoints.
inline std::vector<size_t> Listed(const std::vector<machine::EndpointSetup>& endpoints, EDataFlow flow,
                                  DWORD stateMask) {
  std::vector<size_t> listed;
  if (flow == eCapture) return listed;
  for (size_t i = 0; i < endpoints.size(); ++i)
    if (StateOf(endpoints[i]) & stateMask) listed.push_back(i);
  return listed;
}

// The store's keys in order: the text properties, the physical speakers, the device format.
inline std::vector<PROPERTYKEY> StoreKeys(const machine::EndpointSetup& endpoint) {
  std::vector<PROPERTYKEY> keys;
  for (size_t i = 0; i < endpoint.properties.size(); ++i)
    keys.push_back(PROPERTYKEY{kTextPropertySet, static_cast<DWORD>(i + 1)});
  if (endpoint.hasSpeakers) keys.push_back(PKEY_AudioEndpoint_PhysicalSpeakers);
  if (endpoint.hasFormat) keys.push_back(PKEY_AudioEngine_DeviceFormat);
  return keys;
}

inline bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

// The store's value under `key` into an initialised `value`; a key the store does not hold reads
// as VT_EMPTY, as on Windows. The memory of a text or a blob is CoTaskMem, the caller's to clear.
inline HRESULT StoreValue(const machine::EndpointSetup& endpoint, const PROPERTYKEY& key, PROPVARIANT* value) {
  if (endpoint.hasSpeakers && SameKey(key, PKEY_AudioEndpoint_PhysicalSpeakers)) {
    value->vt = VT_UI4;
    value->ulVal = endpoint.speakers;
    return S_OK;
  }
  if (endpoint.hasFormat && SameKey(key, PKEY_AudioEngine_DeviceFormat)) {
    const std::vector<uint8_t> blob = machine::DeviceFormatBlob(endpoint);
    auto* data = static_cast<BYTE*>(CoTaskMemAlloc(blob.empty() ? 1 : blob.size()));
    if (!data) return E_OUTOFMEMORY;
    std::copy(blob.begin(), blob.end(), data);
    value->vt = VT_BLOB;
    value->blob.cbSize = static_cast<ULONG>(blob.size());
    value->blob.pBlobData = data;
    return S_OK;
  }
  if (key.fmtid == kTextPropertySet && key.pid >= 1 && key.pid <= endpoint.properties.size()) {
    const machine::EndpointProperty& property = endpoint.properties[key.pid - 1];
    if (property.wide) {
      value->pwszVal = TaskText(property.text);
      if (!value->pwszVal) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
    } else {
      value->pszVal = static_cast<LPSTR>(CoTaskMemAlloc(property.text.size() + 1));
      if (!value->pszVal) return E_OUTOFMEMORY;
      std::memcpy(value->pszVal, property.text.c_str(), property.text.size() + 1);
      value->vt = VT_LPSTR;
    }
  }
  return S_OK;
}

}  // namespace endpoint_answers
