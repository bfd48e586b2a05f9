// Locating a card device's DirectSound key from its capture interfaces, and the digit of a stored
// speaker configuration.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "legacy/speaker_values.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"
#include "tests/joined.h"

namespace {
// Counts down the calling thread's nothrow array allocations; the one that reaches 0 fails. 0: none.
thread_local int nothrowArraysBeforeFailure = 0;
}  // namespace

// The detail buffer is the module's only nothrow array allocation while it searches, and a machine
// short of memory is not something the simulated platform can be asked for; so the allocation
// function itself is replaced for this binary. It behaves as the library's unless a test arms it.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (nothrowArraysBeforeFailure > 0 && --nothrowArraysBeforeFailure == 0) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

const char kProfilePrefix[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI\\";
const char kCaptureSuffix[] = "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\wave";
// What a slot holds before the search: the search must leave it alone when nothing is written.
const char kUntouched[] = "untouched";

using test_text::Joined;

std::string Expected(const std::string& hardwareId, const std::string& instanceId) {
  return kProfilePrefix + hardwareId + "\\" + instanceId + "\\DirectSound\\";
}

struct LocationCase {
  const char* name;
  DWORD deviceId;
  DWORD subsystemId;
  std::vector<std::string> captureInterfaces;  // in enumeration order
  HRESULT result;
  std::string path;  // expected slot content; kUntouched when nothing may be written
};

std::string Capture(const std::string& body) { return "\\\\?\\" + body + kCaptureSuffix; }

const std::string kLongHardwareId = "VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04" + std::string(140, 'X');

const LocationCase kLocationCases[] = {
    {"upper-case path", 0x5, 0x31, {Capture("PCI#VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04#4&2B8260C3&0&00F0")}, S_OK,
     Expected("VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04", "4&2B8260C3&0&00F0")},
    {"lower-case path is matched and written in upper case", 0x5, 0x31,
     {Capture("pci#ven_7a31&dev_0005&subsys_00000031&rev_04#4&2b8260c3&0&00f0")}, S_OK,
     Expected("VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04", "4&2B8260C3&0&00F0")},
    {"pattern inside a longer hardware id", 0x5, 0x31,
     {Capture("hdaudio#func_01&ven_7a31&dev_0005&subsys_00000031&rev_1001#5&1c0e3c1&0&0001")}, S_OK,
     Expected("FUNC_01&VEN_7A31&DEV_0005&SUBSYS_00000031&REV_1001", "5&1C0E3C1&0&0001")},
    {"pattern past the third separator still matches", 0x5, 0x31,
     {"\\\\?\\root#media#0000#ven_7a31&dev_0005&subsys_00000031"}, S_OK, Expected("MEDIA", "0000")},
    {"device id of more than four digits", 0x12345, 0x31,
     {Capture("pci#ven_7a31&dev_1234&subsys_00000031#1&1&1&1"),
      Capture("pci#ven_7a31&dev_12345&subsys_00000031#2&2&2&2")},
     S_OK, Expected("VEN_7A31&DEV_12345&SUBSYS_00000031", "2&2&2&2")},
    {"subsystem id written with all eight digits", 0x5, 0x10e5a,
     {Capture("pci#ven_7a31&dev_0005&subsys_00010e5a#3&3&3&3")}, S_OK,
     Expected("VEN_7A31&DEV_0005&SUBSYS_00010E5A", "3&3&3&3")},
    {"the last of two matches wins", 0x5, 0x31,
     {Capture("pci#ven_7a31&dev_0005&subsys_00000031&rev_04#4&aaaa&0&00f0"),
      Capture("pci#ven_7a31&dev_0006&subsys_00000031&rev_04#4&bbbb&0&00f0"),
      Capture("pci#ven_7a31&dev_0005&subsys_00000031&rev_05#4&cccc&0&00f0")},
     S_OK, Expected("VEN_7A31&DEV_0005&SUBSYS_00000031&REV_05", "4&CCCC&0&00F0")},
    {"another device of the card is not this one", 0x5, 0x31,
     {Capture("pci#ven_7a31&dev_0005&subsys_00000032#4&1&0&00f0")}, E_FAIL, kUntouched},
    {"no capture interface at all", 0x5, 0x31, {}, E_FAIL, kUntouched},
    {"a path that would not fit is refused", 0x5, 0x31, {Capture("pci#" + kLongHardwareId + "#4&1&0&00f0")}, E_FAIL,
     kUntouched},
    {"a later path that would not fit leaves the earlier one", 0x5, 0x31,
     {Capture("pci#ven_7a31&dev_0005&subsys_00000031#4&1&0&00f0"), Capture("pci#" + kLongHardwareId + "#4&1&0&00f0")},
     S_OK, Expected("VEN_7A31&DEV_0005&SUBSYS_00000031", "4&1&0&00F0")},
    {"a path without three separators is passed over", 0x5, 0x31,
     {"\\\\?\\pci#ven_7a31&dev_0005&subsys_00000031#4&1&0&00f0"}, E_FAIL, kUntouched},
};

class LegacyLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { sim::Reset(); }

  // Runs the search into a slot that holds kUntouched, and checks that the interface set went.
  HRESULT Find(DWORD deviceId, DWORD subsystemId, std::string* slotText) {
    char slot[kRegPathSize] = {};
    std::strcpy(slot, kUntouched);
    SPIDLG synchronizer;
    const HRESULT result = synchronizer.FindDeviceRegistryPath(slot, deviceId, subsystemId);
    *slotText = slot;
    EXPECT_EQ(sim::OpenDeviceInfoSets(), 0);
    EXPECT_EQ(sim::OpenResources("handle"), std::vector<std::string>{}) << Joined(sim::OpenResources("handle"));
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
    return result;
  }
};

TEST_F(LegacyLocationTest, FindsTheDirectSoundKeyOfTheMatchingCaptureInterface) {
  for (const LocationCase& c : kLocationCases) {
    SCOPED_TRACE(c.name);
    sim::Reset();
    for (const std::string& path : c.captureInterfaces) sim::AddCaptureInterface(path);
    std::string slot;
    EXPECT_EQ(Find(c.deviceId, c.subsystemId, &slot), c.result);
    EXPECT_EQ(slot, c.path);
  }
}

TEST_F(LegacyLocationTest, ThePathOfTheWorkedExampleHas156Characters) {
  sim::AddCaptureInterface(Capture("PCI#VEN_7A31&DEV_0005&SUBSYS_00000031&REV_04#4&2B8260C3&0&00F0"));
  std::string slot;
  ASSERT_EQ(Find(0x5, 0x31, &slot), S_OK);
  EXPECT_EQ(slot.size(), 156u) << slot;
}

TEST_F(LegacyLocationTest, OnlyPresentCaptureInterfacesAreSearched) {
  const GUID renderClass = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
  sim::AddDeviceInterface(renderClass, Capture("pci#ven_7a31&dev_0005&subsys_00000031#1&1&1&1"));
  sim::AddDeviceInterface(KSCATEGORY_CAPTURE, Capture("pci#ven_7a31&dev_0005&subsys_00000031#2&2&2&2"), false);
  std::string slot;
  EXPECT_EQ(Find(0x5, 0x31, &slot), E_FAIL);
  EXPECT_EQ(slot, kUntouched);
}

TEST_F(LegacyLocationTest, AnInterfaceWhoseDetailCannotBeSizedIsSkipped) {
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#1&1&1&1"));
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#2&2&2&2"));
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#3&3&3&3"));
  // Calls: the first interface's sizing fails; the second is sized and read; the third's sizing
  // fails. Only the second can have written the path.
  sim::InjectFailure(sim::Operation::SetupDiGetDeviceInterfaceDetailA, 1);
  sim::InjectFailure(sim::Operation::SetupDiGetDeviceInterfaceDetailA, 4);
  std::string slot;
  EXPECT_EQ(Find(0x5, 0x31, &slot), S_OK);
  EXPECT_EQ(slot, Expected("VEN_7A31&DEV_0005&SUBSYS_00000031", "2&2&2&2"));
  EXPECT_EQ(sim::CallCount(sim::Operation::SetupDiGetDeviceInterfaceDetailA), 4);
}

TEST_F(LegacyLocationTest, AnInterfaceWhoseDetailBufferCannotBeHadIsSkipped) {
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#1&1&1&1"));
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#2&2&2&2"));
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#3&3&3&3"));
  // The last interface would win; its buffer cannot be had, so the one before it stays.
  nothrowArraysBeforeFailure = 3;
  std::string slot;
  const HRESULT result = Find(0x5, 0x31, &slot);
  const int unused = nothrowArraysBeforeFailure;
  nothrowArraysBeforeFailure = 0;
  EXPECT_EQ(unused, 0) << "the search made fewer buffers than interfaces";
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(slot, Expected("VEN_7A31&DEV_0005&SUBSYS_00000031", "2&2&2&2"));
}

TEST_F(LegacyLocationTest, NoInterfaceSetMeansNoPath) {
  sim::AddCaptureInterface(Capture("pci#ven_7a31&dev_0005&subsys_00000031#1&1&1&1"));
  sim::InjectFailure(sim::Operation::SetupDiGetClassDevsA, 0);
  std::string slot;
  EXPECT_EQ(Find(0x5, 0x31, &slot), E_FAIL);
  EXPECT_EQ(slot, kUntouched);
  EXPECT_EQ(sim::CallCount(sim::Operation::SetupDiDestroyDeviceInfoList), 0);
}

TEST(LegacySpeakerDigitTest, IsTheLastHexadecimalDigitReadAsDecimal) {
  const struct {
    DWORD stored;
    int digit;
  } cases[] = {{0x140004, 4}, {0x4, 4}, {0x8, 8}, {0x7, 7}, {0x9, 9}, {0xA, 0},
               {0xF, 0},      {0x0, 0}, {0x1F, 0}, {0x13, 3}, {0xFFFFFFF6u, 6}};
  for (const auto& c : cases) EXPECT_EQ(SpeakerDigit(c.stored), c.digit) << std::hex << "0x" << c.stored;
}

}  // namespace
