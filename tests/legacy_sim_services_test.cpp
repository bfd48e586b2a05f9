// The simulated SetupAPI and DirectSound behave as Windows does where the module relies on it: the
// structure sizes, the two-call sizing of an interface's detail, the primary driver's entry, and
// the audit of what is left open.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"

namespace {

constexpr DWORD kInvalidUserBuffer = 1784;
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// This is an array rather than a pointer so that sizeof(kPath) gives the length of the string
// including its terminator, which the size calculation below depends on.
const char kPath[] = "\\\\?\\pci#ven_7a31&dev_0005&subsys_00000031#1&1&1&1#{65e8773d}\\wave";

class LegacySimServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override { sim::Reset(); }
};

TEST_F(LegacySimServicesTest, TheDetailIsSizedThenRead) {
  sim::AddCaptureInterface(kPath);
  tavrin::DevInfoList set(SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, kPresentInterfaces));
  ASSERT_TRUE(set);
  EXPECT_EQ(sim::OpenResources("handle").size(), 1u);

  SP_DEVICE_INTERFACE_DATA data = {};
  // A cbSize that is off by a single byte must be rejected, although index 0 exists and the same
  // call succeeds once the size is right.
  data.cbSize = sizeof(data) + 1;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &KSCATEGORY_CAPTURE, 0, &data));
  EXPECT_EQ(GetLastError(), kInvalidUserBuffer);
  data.cbSize = sizeof(data);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &KSCATEGORY_CAPTURE, 0, &data));
  EXPECT_EQ(data.InterfaceClassGuid, KSCATEGORY_CAPTURE);
  // Only one interface was added, so index 1 is the first one past the end; callers recognise the
  // end of the list by this error.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &KSCATEGORY_CAPTURE, 1, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

  // The size is counted from the offset of DevicePath, not from sizeof the structure, which
  // already includes one character of the path and possibly padding.
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + sizeof(kPath));
  DWORD required = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(required, needed);

  std::vector<BYTE> buffer(needed);
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
  detail->cbSize = needed;  // the size of the buffer is not the size of the structure
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, needed, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), kInvalidUserBuffer);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  // One byte less than needed cuts off the terminator, so the call must fail even though cbSize is
  // now correct.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, needed - 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, needed, nullptr, nullptr));
  // DevicePath is declared with a single element, so the whole string is read from the raw buffer
  // at that offset.
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath),
               kPath);

  // The owner has to let go of the set before the audit, or its handle would still be listed as
  // open.
  set.reset();
  EXPECT_EQ(sim::OpenResources("handle"), std::vector<std::string>{});
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{});
}

TEST_F(LegacySimServicesTest, ASetHoldsThePresentInterfacesOfItsClassAsTheyWere) {
  // This differs from KSCATEGORY_CAPTURE only in the last digit of the first field, so a
  // comparison of part of the GUID would let "other" into the sets.
  const GUID otherClass = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
  sim::AddCaptureInterface("first");
  sim::AddDeviceInterface(otherClass, "other");
  sim::AddDeviceInterface(KSCATEGORY_CAPTURE, "absent", false);
  tavrin::DevInfoList present(SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, kPresentInterfaces));
  tavrin::DevInfoList all(SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
  sim::AddCaptureInterface("later");  // not in the sets made before it

  // Indices run from 0 without gaps, so the first index that fails equals the number of interfaces
  // in the set.
  const auto count = [](HDEVINFO set) {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    DWORD n = 0;
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_CAPTURE, n, &data)) ++n;
    return n;
  };
  EXPECT_EQ(count(present.get()), 1u);
  // Without DIGCF_PRESENT the set holds "first" and "absent", which makes 2; with it only "first"
  // remains. "other" belongs to another class and "later" came after both sets were made.
  EXPECT_EQ(count(all.get()), 2u);
}

TEST_F(LegacySimServicesTest, ASetDestroyedTwiceIsAFault) {
  // The handle is kept raw here because an owning DevInfoList would destroy the set once more by
  // itself and blur the count of faults.
  HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_CAPTURE, nullptr, nullptr, kPresentInterfaces);
  // SetupDiGetClassDevsA reports failure with INVALID_HANDLE_VALUE, not with null.
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(sim::Faults().size(), 1u);
}

// Windows lists the primary sound driver once, first, without a GUID or a module, whether or not
// the machine's description names it, and nothing at all on a machine without a device.
TEST_F(LegacySimServicesTest, ThePrimaryDriverIsListedOnceFirstWithoutAGuid) {
  struct Added {
    const char* description;
    const char* module;
  };
  struct Case {
    const char* name;
    std::vector<Added> added;
    std::vector<std::string> listed;  // description, then "+" with a GUID or "-" without, then the module
  };
  // An added entry with an empty module stands for the primary driver. In the last row "Main
  // driver" is added second but listed first, under its own description, and no default "Primary
  // Sound Driver" entry joins it.
  const Case cases[] = {
      {"no device", {}, {}},
      {"primary not declared", {{"Card output", "card.sys"}}, {"Primary Sound Driver - ", "Card output + card.sys"}},
      {"primary declared first",
       {{"Primary Sound Driver", ""}, {"Card output", "card.sys"}},
       {"Primary Sound Driver - ", "Card output + card.sys"}},
      {"primary declared after a device",
       {{"Card output", "card.sys"}, {"Main driver", ""}, {"Other output", "other.sys"}},
       {"Main driver - ", "Card output + card.sys", "Other output + other.sys"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture resets only around the whole test, so without this the devices of one row would
    // still be there for the next.
    sim::Reset();
    for (const Added& device : c.added) sim::AddDirectSoundDevice(device.description, device.module);
    std::vector<std::string> listed;
    // The lambda captures nothing, since only then does it convert to the plain function pointer
    // the API takes; the vector therefore travels through the context argument.
    const auto collect = [](LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context) -> BOOL {
      // An empty module leaves a trailing space, as in "Primary Sound Driver - ", and the expected
      // strings include it.
      static_cast<std::vector<std::string>*>(context)->push_back(std::string(description) + (guid ? " + " : " - ") +
                                                                  module);
      return TRUE;
    };
    EXPECT_EQ(DirectSoundEnumerateA(collect, &listed), DS_OK);
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(LegacySimServicesTest, ADirectSoundObjectIsAuditedUntilReleased) {
  sim::AddDirectSoundDevice("Card output", "card.sys");
  const GUID device = sim::DirectSoundDeviceGuid(0);
  tavrin::ComPtr<IDirectSound8> directSound;
  ASSERT_EQ(DirectSoundCreate8(&device, directSound.put(), nullptr), DS_OK);
  EXPECT_EQ(sim::OpenResources("ref").size(), 1u);
  directSound.reset();
  EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{});
  // Only device 0 exists, so the GUID for index 7 matches no device. The failed creation must
  // leave the pointer empty, or its owner would later release something it never received.
  const GUID unknown = sim::DirectSoundDeviceGuid(7);
  EXPECT_NE(DirectSoundCreate8(&unknown, directSound.put(), nullptr), DS_OK);
  EXPECT_FALSE(directSound);
}

}  // namespace
