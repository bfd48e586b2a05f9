// The device table's readers: hexadecimal text, the ids in a device name, and counting devices.
#include <cstring>

#include "device/device_table.h"
#include "tests/device_fixture.h"

namespace {

using DeviceTable = device_test::CardTest;

struct HexCase {
  const char* text;
  DWORD value;
};

TEST_F(DeviceTable, ReadsHexadecimalTextAndRefusesAnythingElse) {
  const HexCase cases[] = {
      {"0B", 11},
      {"aF", 175},
      {"ABCDEF", 0xABCDEF},
      {"abcdef", 0xABCDEF},
      {"0g1", 0},
      {"12 ", 0},  // a blank is no digit either
      {"", 0},
      {"123456789", 0x23456789},  // the ninth digit shifts the first out
      {"FFFFFFFF", 0xFFFFFFFF},
      {"00000031", 0x31},
  };
  for (const HexCase& c : cases) EXPECT_EQ(HexToUInt(c.text), c.value) << '"' << c.text << '"';
}

struct IdsCase {
  const char* name;
  DWORD fourth, device, subsystem;  // kUntouched: not written
};
constexpr DWORD kUntouched = 0xDEADBEEF;

DeviceDescriptor Descriptor(const char* name) {
  DeviceDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.size = sizeof(descriptor);
  std::strncpy(descriptor.name, name, sizeof(descriptor.name) - 1);
  return descriptor;
}

TEST_F(DeviceTable, ReadsTheFieldsBetweenDashes) {
  const IdsCase cases[] = {
      {"no dashes", kUntouched, kUntouched, kUntouched},
      {"a-b-c", kUntouched, kUntouched, kUntouched},
      {"a-b-c-12-", 0x12, kUntouched, kUntouched},          // four dashes: only the fourth field
      {"a-b-c-12-0005", 0x12, kUntouched, kUntouched},
      {"a-b-c-12-0005-00000031X", 0x12, 0x5, 0x31},         // the last field's final character goes
      {"a-b-c-12-0005-000000311", 0x12, 0x5, 0x31},         // nine characters: the first eight count
      {"a-b-c-12-0005-7", 0x12, 0x5, 0},                    // one character leaves nothing
      {"a-b-c-12-0005-", 0x12, 0x5, 0},                     // an empty last field
      {"a-b-c-12-0005-x-y-00001102}", 0x12, 0x5, 0x1102},   // the last field is after the last dash
      {"a-b-c-1g-0005-00000031}", 0, 0x5, 0x31},            // a field that is not hex reads 0
  };
  for (const IdsCase& c : cases) {
    DWORD fourth = kUntouched, device = kUntouched, subsystem = kUntouched;
    ParseDeviceIds(Descriptor(c.name), &fourth, &device, &subsystem);
    EXPECT_EQ(fourth, c.fourth) << c.name;
    EXPECT_EQ(device, c.device) << c.name;
    EXPECT_EQ(subsystem, c.subsystem) << c.name;
  }
}

// A name that fills the whole field without a terminator is read up to the field's end and no
// further (the sanitizer build would catch a read past the descriptor).
TEST_F(DeviceTable, ANameWithoutTerminatorIsReadWithinTheDescriptor) {
  auto descriptor = std::make_unique<DeviceDescriptor>();
  descriptor->size = sizeof(DeviceDescriptor);
  std::memset(descriptor->name, '0', sizeof(descriptor->name));
  const char head[] = "a-b-c-12-0005-";
  std::memcpy(descriptor->name, head, sizeof(head) - 1);
  std::memcpy(descriptor->name + sizeof(descriptor->name) - 3, "31Z", 3);
  DWORD fourth = 0, device = 0, subsystem = 0;
  ParseDeviceIds(*descriptor, &fourth, &device, &subsystem);
  EXPECT_EQ(fourth, 0x12u);
  EXPECT_EQ(device, 0x5u);
  EXPECT_EQ(subsystem, 0x31u);
}

TEST_F(DeviceTable, CountCardDevicesCountsWhatTheServiceListsAndReleasesIt) {
  ASSERT_EQ(sim::ComInitDepth(), 0);
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  EXPECT_EQ(CountCardDevices(), 0);
  for (int i = 0; i < 3; ++i) Add(device_test::Device("card " + std::to_string(i)));
  EXPECT_EQ(CountCardDevices(), 3);
  EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{});
  sim::SetDeviceServiceAbsent();
  EXPECT_EQ(CountCardDevices(), 0);
  CoUninitialize();
  ExpectNothingLeft();
}

}  // namespace
