// Wine's render endpoints as a program sets them up: an endpoint's property store is the registry
// key Wine's endpoint service reads it from, so a program writes a file's endpoint set-up there
// (its texts, the physical speakers and the device format) and reads back what a tool stored.
#pragma once
#include <windows.h>
#include <mmdeviceapi.h>

#include <string>

#include "machine/model.h"
#include "platform/owners.h"

namespace winsupport {

// Texts narrowed and widened byte for byte, as the simulated store keeps them.
std::wstring WideText(const std::string& text);
std::string NarrowText(const wchar_t* text);

// The id of Wine's first active render endpoint, through `enumerator`, made here and held by the
// caller. Throws std::runtime_error when there is none.
std::string FirstRenderEndpoint(tavrin::ComPtr<IMMDeviceEnumerator>& enumerator);

// Writes the endpoint's set-up into the store of Wine's endpoint `wineId`: the file's texts (a
// narrow text as a VT_BLOB of its bytes: Wine's store keeps no VT_LPSTR, and the module passes
// over both alike), the physical speakers and the device format, or their absence. Wine's own
// texts (names, the endpoint's GUID, an instance id) are emptied: the file's store holds its texts
// only, and one of Wine's could happen to carry a card device's ids. Throws std::runtime_error
// when the store cannot be written.
void WriteEndpoint(const std::string& wineId, const machine::EndpointSetup& endpoint);

// The speaker set-up the store of Wine's endpoint `wineId` holds now.
machine::EndpointState ReadEndpoint(const std::string& wineId);

}  // namespace winsupport
