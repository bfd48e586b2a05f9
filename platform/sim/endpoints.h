// The simulated machine's Windows audio endpoint service and shell, as the endpoint path meets
// them: active render endpoints with their property stores and device topologies, notification
// clients called on the endpoint service's own thread, GetSystemDirectoryA, and ShellExecuteA with
// the speaker-setup tool. State is reset with the machine (sim::Reset).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/win.h"

namespace sim {

// ---- endpoints
enum class EndpointTopology {
  Analog,       // the first connector leads to a part that is not an S/PDIF interface
  Spdif,        // the first connector leads to an S/PDIF interface
  None,         // no device topology can be activated
  Unconnected,  // the first connector is connected to nothing
};

struct EndpointProperty {
  bool wide;  // true: VT_LPWSTR; false: VT_LPSTR
  std::string text;
};

// One render endpoint. Its property store holds exactly `properties` in this order, then the
// physical speakers (VT_UI4) if present, then the device format (VT_BLOB) if present. The format is
// a WAVEFORMATEXTENSIBLE cut or padded to formatSize bytes, with nChannels at byte offset 2.
struct EndpointSetup {
  std::string id;
  WORD channels = 2;
  DWORD formatSize = 40;
  bool hasFormat = true;
  bool hasSpeakers = true;
  DWORD speakers = 0x3;
  std::vector<EndpointProperty> properties;
  EndpointTopology topology = EndpointTopology::Analog;
  bool active = true;  // false: present but not active, so no active render collection lists it
};

// Adds an endpoint after those already added (active ones are listed in this order). Its index.
int AddEndpoint(const EndpointSetup& setup);

struct EndpointState {
  bool hasFormat;
  DWORD formatSize;
  WORD channels;
  bool hasSpeakers;
  DWORD speakers;
};
EndpointState GetEndpointState(int index);

// Windows changes endpoint `index`'s speaker set-up: a missing format becomes a 40-byte one, the
// given values are set, and the physical-speakers change is notified on the service's thread.
void ChangeEndpoint(int index, std::optional<WORD> channels, std::optional<DWORD> speakers);
// A raw property change notification for endpoint `index`, on the service's thread.
void NotifyEndpointProperty(int index, const PROPERTYKEY& key);
// Sets the endpoint with this id as the speaker-setup tool does: physical speakers to the mask and,
// unless the mask is 0, the format's channel count to the number of its bits; then notifies the
// physical-speakers change. False (and nothing happens) when no endpoint has the id.
bool ApplySpeakerSetup(const std::string& id, DWORD mask);

// Notification clients registered and not yet unregistered (also audited as "registration").
int EndpointRegistrations();

// Failure injection, scope "endpoint-service": "CoCreateInstance" (the enumerator),
// "RegisterEndpointNotificationCallback", "EnumAudioEndpoints", "GetCount" (of a collection),
// "Item", "OpenPropertyStore", "StoreGetCount", "GetAt", "GetValue" (of a property store), "GetId".
constexpr char kEndpointServiceScope[] = "endpoint-service";

// ---- shell and the speaker-setup tool
// Failure injection, scope "shell": "GetSystemDirectoryA".
constexpr char kShellScope[] = "shell";
constexpr char kSystemDirectory[] = "C:\\WINDOWS\\system32";

// What a ShellExecuteA of the tool returns: above 32 the tool starts and, once the host thread is
// idle again, applies its parameters (ApplySpeakerSetup with its first parameter as the id and its
// second as the hexadecimal mask).
constexpr int kToolStarted = 42;
constexpr int kToolRefused = SE_ERR_ACCESSDENIED;
constexpr int kToolMissing = 2;  // file not found
void SetToolResult(int result);  // kToolStarted after Reset

// Every ShellExecuteA call, whatever its result, since the last ResetCounters (or Reset).
struct ToolLaunch {
  std::string verb;
  std::string file;
  std::string parameters;
  bool hasDirectory;
  std::string directory;
  int show;
  int result;
};
std::vector<ToolLaunch> ToolLaunches();

}  // namespace sim
