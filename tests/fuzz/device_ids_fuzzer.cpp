// ParseDeviceIds on any descriptor name: the card's device service fills the 512-byte name and is
// trusted to terminate it, but a name that fills the field is read only as far as the field goes.
// An input shorter than the field is the name with a terminator after it; an input of 512 bytes or
// more fills the field without one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device/device_table.h"
#include "tests/fuzz/fuzz_check.h"

namespace {
constexpr DWORD kUntouched = 0xDEADBEEF;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // On the heap and no larger than the record, so a read past the name is a read past the block.
  auto descriptor = std::make_unique<DeviceDescriptor>();
  std::memset(descriptor.get(), 0, sizeof(DeviceDescriptor));
  descriptor->size = sizeof(DeviceDescriptor);
  const size_t length = size < sizeof(descriptor->name) ? size : sizeof(descriptor->name);
  std::memcpy(descriptor->name, data, length);

  DWORD fourth = kUntouched, device = kUntouched, subsystem = kUntouched;
  ParseDeviceIds(*descriptor, &fourth, &device, &subsystem);

  // A name with fewer than four dashes before its end has no fields: the ids stay as they were.
  const size_t nameLength = strnlen(descriptor->name, sizeof(descriptor->name));
  size_t dashes = 0;
  for (size_t i = 0; i < nameLength; ++i) dashes += descriptor->name[i] == '-';
  if (dashes < 4)
    fuzz::Require(fourth == kUntouched && device == kUntouched && subsystem == kUntouched,
                  "ids written for a name without four dashes");
  return 0;
}
