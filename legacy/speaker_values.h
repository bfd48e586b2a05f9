// The DirectSound speaker values that Windows keeps below each card device's "DirectSound" key,
// and what the two legacy directions share about them. Windows owns the keys: the module opens
// them and never creates them.
#pragma once
#include "contract/layouts.h"
#include "legacy/registry_paths.h"
#include "platform/owners.h"
#include "platform/win.h"

// Key and value names below a device's path. Each value lives in a key of its own name.
constexpr char kSpeakerConfigurationName[] = "Speaker Configuration";
constexpr char kSpeakerTypeName[] = "Speaker Type";

// The last character of a stored configuration written in lower-case hexadecimal, read as a decimal
// digit: the low four bits when they are 0 to 9, and 0 for a to f. The geometry and every other
// higher bit play no part, so 0x140004 gives 4.
int SpeakerDigit(DWORD storedValue);

// The configuration the legacy path last wrote or last read. The push sets it to what it wants in
// the registry; the handler of Windows changes compares every digit it reads with it, and so
// recognises the module's own writes when the watcher brings them back. Host thread only.
extern int LastDsSpeakerConfig;

// Opens the key of one speaker value of a device below HKEY_LOCAL_MACHINE: its DeviceRegPaths
// slot followed directly by the value's name. The key belongs to Windows: it is opened, never
// created. False when the device has no path (past the fourth slot, or its key was never found:
// such a device takes no part in the legacy path) or the key cannot be opened.
bool OpenSpeakerValueKey(int deviceIndex, const char* valueName, tavrin::RegKey& key);

// What a read of the "Speaker Configuration" value found.
enum class StoredConfiguration {
  Read,        // *stored holds it
  Missing,     // the key has no such value
  Unreadable,  // there is a value, but it cannot be read into four bytes (a longer one does not fit)
};
// The "Speaker Configuration" value of its open key, read into four bytes whatever the value's
// type: Windows and older tools have not always written a REG_DWORD. *stored is left untouched
// unless the value was read.
StoredConfiguration ReadSpeakerConfiguration(HKEY key, DWORD* stored);

// 6.1 and 7.1: the layouts that some older Windows versions do not exchange with the card.
bool IsSevenSpeakerLayout(const GUID& layout);
