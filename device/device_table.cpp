// The device table's globals, its allocation, and the small readers every builder shares: counting
// the devices, reading hexadecimal text and reading the ids out of a device name.
#include "device/device_table.h"

#include <cstring>
#include <new>

#include "device/service_instance.h"
#include "platform/owners.h"

std::atomic<int> DeviceCount{0};

void ResetDeviceGlobals() { DeviceCount.store(0, std::memory_order_release); }

CardDevice* AllocateDeviceTable(int count) {
  if (count <= 0) return nullptr;
  return new (std::nothrow) CardDevice[static_cast<size_t>(count)]();
}

void FreeDeviceTable(CardDevice* table) { delete[] table; }

int CountCardDevices() {
  tavrin::ComPtr<ICardDeviceList> service;
  if (FAILED(CreateDeviceService(service))) return 0;
  return CountDevicesOf(service.get());
}

namespace {

constexpr char kHexLetters[] = "aAbBcCdDeEfF";
constexpr unsigned kHexLetterBase = 10;
constexpr unsigned kBitsPerHexDigit = 4;
constexpr char kFieldSeparator = '-';
constexpr int kSeparatorsBeforeFourthField = 4;

// Value of one hexadecimal character, or -1 when it is none.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '\0') return -1;
  const char* found = std::strchr(kHexLetters, c);
  if (!found) return -1;
  return static_cast<int>((found - kHexLetters) / 2 + kHexLetterBase);
}

// HexToUInt of the text [begin, end), which lies inside a NUL-terminated name.
DWORD HexOfRange(const char* begin, const char* end) {
  char field[sizeof(DeviceDescriptor::name) + 1];
  const size_t length = static_cast<size_t>(end - begin);
  std::memcpy(field, begin, length);
  field[length] = '\0';
  return HexToUInt(field);
}

}  // namespace

DWORD HexToUInt(const char* text) {
  DWORD result = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    result <<= kBitsPerHexDigit;  // a ninth digit pushes the first one out
    const int digit = HexDigitValue(*p);
    if (digit < 0) return 0;
    result += static_cast<DWORD>(digit);
  }
  return result;
}

int ParseDeviceIds(const DeviceDescriptor& descriptor, DWORD* fourthField, DWORD* deviceId, DWORD* subsystemId) {
  // The service is trusted to terminate the name, but a name that fills the whole field is read
  // as if it ended there: nothing past the descriptor is ever looked at.
  char name[sizeof(descriptor.name) + 1];
  const void* terminator = std::memchr(descriptor.name, '\0', sizeof(descriptor.name));
  const size_t length = terminator ? static_cast<size_t>(static_cast<const char*>(terminator) - descriptor.name)
                                   : sizeof(descriptor.name);
  std::memcpy(name, descriptor.name, length);
  name[length] = '\0';

  const char* separators[kSeparatorsBeforeFourthField + 1] = {};
  const char* from = name;
  for (int n = 0; n < kSeparatorsBeforeFourthField; ++n) {
    separators[n] = std::strchr(from, kFieldSeparator);
    if (!separators[n]) return 0;
    from = separators[n] + 1;
  }
  *fourthField = HexOfRange(separators[2] + 1, separators[3]);

  const char* fifth = std::strchr(separators[3] + 1, kFieldSeparator);
  if (!fifth) return 1;
  *deviceId = HexOfRange(separators[3] + 1, fifth);

  // The last field without its final character.
  const char* last = std::strrchr(name, kFieldSeparator) + 1;
  const char* end = name + length;
  *subsystemId = end > last ? HexOfRange(last, end - 1) : 0;
  return 3;
}
