#include "legacy/speaker_values.h"

#include "platform/text_builder.h"

int LastDsSpeakerConfig = 0;

namespace {
constexpr DWORD kLowNibble = 0xF;
constexpr DWORD kLargestDecimalDigit = 9;
}  // namespace

int SpeakerDigit(DWORD storedValue) {
  const DWORD nibble = storedValue & kLowNibble;
  return nibble <= kLargestDecimalDigit ? static_cast<int>(nibble) : 0;
}

bool SpeakerValueKey(int deviceIndex, const char* valueName, char (&key)[kSpeakerKeySize]) {
  if (deviceIndex < 0 || deviceIndex >= kRegPathSlots) return false;
  const char* path = DeviceRegPaths[deviceIndex];
  // An empty slot would name a key straight below HKEY_LOCAL_MACHINE, which is not the device's.
  if (path[0] == '\0') return false;
  return tavrin::TextBuilder(key).Append(path).Append(valueName).fits();
}
