#include "legacy/speaker_values.h"

#include <cstddef>

#include "platform/text_builder.h"

int LastDsSpeakerConfig = 0;

namespace {

constexpr DWORD kLowNibble = 0xF;
constexpr DWORD kLargestDecimalDigit = 9;
// Room for a device's path with either key name appended.
constexpr size_t kSpeakerKeySize = kRegPathSize + sizeof(kSpeakerConfigurationName);

// The name of the key of one speaker value of a device; false when the device has no path.
bool SpeakerValueKey(int deviceIndex, const char* valueName, char (&key)[kSpeakerKeySize]) {
  if (deviceIndex < 0 || deviceIndex >= kRegPathSlots) return false;
  const char* path = DeviceRegPaths[deviceIndex];
  // An empty slot would name a key straight below HKEY_LOCAL_MACHINE, which is not the device's.
  if (path[0] == '\0') return false;
  return tavrin::TextBuilder(key).Append(path).Append(valueName).fits();
}

}  // namespace

int SpeakerDigit(DWORD storedValue) {
  const DWORD nibble = storedValue & kLowNibble;
  return nibble <= kLargestDecimalDigit ? static_cast<int>(nibble) : 0;
}

bool OpenSpeakerValueKey(int deviceIndex, const char* valueName, tavrin::RegKey& key) {
  char keyName[kSpeakerKeySize];
  if (!SpeakerValueKey(deviceIndex, valueName, keyName)) return false;
  return RegOpenKeyA(HKEY_LOCAL_MACHINE, keyName, key.put()) == ERROR_SUCCESS;
}

StoredConfiguration ReadSpeakerConfiguration(HKEY key, DWORD* stored) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS status =
      RegQueryValueExA(key, kSpeakerConfigurationName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  if (status == ERROR_FILE_NOT_FOUND) return StoredConfiguration::Missing;
  if (status != ERROR_SUCCESS) return StoredConfiguration::Unreadable;
  *stored = value;
  return StoredConfiguration::Read;
}

bool IsSevenSpeakerLayout(const GUID& layout) { return layout == LAYOUT_6_1 || layout == LAYOUT_7_1; }
