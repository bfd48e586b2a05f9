// Making in a prefix what Windows keeps for a sound card: registry key paths (volatile where
// Windows keeps them so), and present device interfaces through SetupAPI.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

#include "platform/owners.h"

namespace winsupport {

// The media class of sound devices, and the interface category of their capture interfaces.
extern const GUID kMediaClass;
extern const GUID kCaptureCategory;

// Told the path of each key a call made, as it is made (for a program that signals what a
// registry watch would see).
using KeyMade = std::function<void(const std::string& path)>;

// Creates a key and its parents below `root`, and opens it. Below a volatile key (Wine keeps the
// DirectSound speaker keys below Hardware Profiles\Current\System so) every new key is volatile
// too. Throws std::runtime_error when a key cannot be made.
tavrin::RegKey CreateKeyPath(HKEY root, const std::string& path, const KeyMade& made = nullptr);

// "\\?\pci#ven_...&rev_04#4&2b8260c3&0&00f0#{class}\wave": the device's instance id and hardware
// id (upper case), and the interface's reference string. False for a path of another shape.
bool SplitDevicePath(const std::string& path, std::string& instance, std::string& hardware, std::string& reference);

// Makes a present device interface of `interfaceClass` for the device path: the device (or the one
// an earlier run made), its interface, and the interface's Control key with Linked = 1, without
// which SetupAPI does not count it as present. Throws std::runtime_error when any of it cannot be
// made.
void MakeInterface(const GUID& interfaceClass, const std::string& path, const KeyMade& made = nullptr);

// The path of a device's capture interface with the reference string "Wave", from the device's
// instance id ("PCI\VEN_...\4&2B8260C3&0&00F0").
std::string CaptureInterfacePath(const std::string& instanceId);

}  // namespace winsupport
