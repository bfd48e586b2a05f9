// The simulated machine's Windows audio endpoint service and shell, as the endpoint path meets
// them: active render endpoints with their property stores and device topologies, notification
// clients called on the endpoint service's own thread, GetSystemDirectoryA, and ShellExecuteA with
// the speaker-setup tool. State is reset with the machine (sim::Reset).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "contract/speaker_setup.h"
#include "platform/sim/machine.h"
#include "platform/win.h"

namespace sim {

// ---- endpoints
using machine::EndpointProperty;
using machine::EndpointSetup;
using machine::EndpointTopology;

// Adds an endpoint after those already added (active ones are listed in this order). Its index.
int AddEndpoint(const EndpointSetup& setup);

using machine::EndpointState;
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

// Failure injection: the operations that machine::Operation counts in Part::EndpointService, CoCreateInstance of
// the enumerator among them, in kEndpointServiceScope.

// ---- shell and the speaker-setup tool
// Failure injection: GetSystemDirectoryA in kShellScope.
constexpr char kSystemDirectory[] = "C:\\WINDOWS\\system32";
// The system directory GetSystemDirectoryA gives, which holds the speaker-setup tool
// (kSystemDirectory after Reset).
std::string SystemDirectory();
void SetSystemDirectory(const std::string& directory);

// What a ShellExecuteA of the tool returns: above 32 the tool starts and, once the host thread is
// idle again, applies its parameters (ApplySpeakerSetup with its first parameter as the id and its
// second as the hexadecimal mask).
constexpr int kToolStarted = contract::kToolStarted;
constexpr int kToolRefused = SE_ERR_ACCESSDENIED;
constexpr int kToolMissing = 2;  // file not found
void SetToolResult(int result);  // kToolStarted after Reset

// Every ShellExecuteA call, whatever its result, since the last ResetCounters (or Reset).
using machine::ToolLaunch;
std::vector<ToolLaunch> ToolLaunches();
// Lets go of the launches so far (the tool's result and what is still to run are kept).
void ForgetToolLaunches();

}  // namespace sim
