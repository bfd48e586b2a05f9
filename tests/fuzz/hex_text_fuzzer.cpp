// HexToUInt on any text: the ids of a device name are read with it, and the name comes from the
// card's device service. The input up to its first NUL is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/device_table.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* terminated = text.c_str();
  const DWORD value = HexToUInt(terminated);

  // A text with anything but hexadecimal digits reads as 0, whatever digits it has besides.
  const size_t length = std::strlen(terminated);
  const bool allDigits = std::strspn(terminated, "0123456789abcdefABCDEF") == length;
  if (!allDigits) fuzz::Require(value == 0, "a text that is not hexadecimal read as non-zero: \"" + text + "\"");
  // Only the last eight digits count: a longer text reads as its last eight.
  if (allDigits && length > 8)
    fuzz::Require(value == HexToUInt(terminated + length - 8), "more than the last eight digits counted");
  return 0;
}
