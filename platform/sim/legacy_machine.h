// The simulated machine's DirectSound and SetupAPI, as the legacy path meets them: DirectSound
// output devices to enumerate and open, and device interfaces listed by class. State is reset with
// the machine (sim::Reset).
#pragma once
#include <string>

#include "platform/sim/machine.h"
#include "platform/win.h"

namespace sim {

// ---- DirectSound
// Adds an output device, enumerated in the order added after the primary sound driver's entry
// (null GUID, empty module), which Windows lists once, first, whenever at least one device exists.
// An empty driver module declares that entry instead of a device: it gets the description given,
// carries no GUID and cannot be created by one; only the first such declaration is listed.
// Returns the device's index. createFails: DirectSoundCreate8 for this device fails
// (DSERR_NODRIVER).
int AddDirectSoundDevice(const std::string& description, const std::string& driverModule, bool createFails = false);
// The GUID the enumeration reports for device `index` (none is reported for the primary entry).
GUID DirectSoundDeviceGuid(int index);
// What the module did with device `index` since Reset.
struct DirectSoundDeviceUse {
  int creations;        // DirectSoundCreate8 calls naming it, whatever their result
  int objects;          // objects handed out
  int initializations;  // Initialize calls on its objects
  int references;       // references to its objects not yet released
};
DirectSoundDeviceUse DirectSoundUse(int index);
// Failure injection: the operations that machine::Operation counts in Part::DirectSound, in
// kDirectSoundScope.

// ---- SetupAPI
// Adds a device interface of a class, enumerated in the order added. `present` false: the device is
// installed but not present, so DIGCF_PRESENT leaves it out.
void AddDeviceInterface(const Guid& interfaceClass, const std::string& devicePath, bool present = true);
// An audio capture interface (KSCATEGORY_CAPTURE).
void AddCaptureInterface(const std::string& devicePath);
// Device information sets created and not yet destroyed (also audited as "handle").
int OpenDeviceInfoSets();
// Failure injection: the four SetupAPI operations, in the machine-wide scope. An injected failure
// sets ERROR_INVALID_PARAMETER as the last error.

}  // namespace sim
