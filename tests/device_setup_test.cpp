// Setting up each card device at start-up: names, controls, events, the DirectSound key on the
// legacy path, and the headphone rule applied once before anything else happens.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "legacy/registry_paths.h"
#include "platform/owners.h"
#include "platform/sim/legacy_machine.h"
#include "tests/device_fixture.h"

namespace {

using device_test::Device;
using DeviceSetup = device_test::CardTest;

// A device name that carries its PCI ids, and the capture interface Windows lists for it.
std::string IdName(int deviceId) {
  char name[64];
  std::snprintf(name, sizeof(name), "Card-a-b-12-%04x-000000311", deviceId);
  return name;
}
// Where Windows keeps the device of that PCI device id: its hardware id and its instance.
struct PciDevice {
  std::string hardware;
  std::string instance;
};
PciDevice Pci(int deviceId) {
  char hardware[64];
  char instance[32];
  std::snprintf(hardware, sizeof(hardware), "VEN_7A31&DEV_%04X&SUBSYS_00000031&REV_04", deviceId);
  std::snprintf(instance, sizeof(instance), "4&2B8260C3&0&00F%d", deviceId);
  return {hardware, instance};
}
// Windows lists interface paths in lower case.
std::string CaptureInterface(int deviceId) {
  const PciDevice pci = Pci(deviceId);
  std::string path = "\\\\?\\pci#" + pci.hardware + "#" + pci.instance + "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\wave";
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path;
}
std::string DirectSoundPath(int deviceId) {
  const PciDevice pci = Pci(deviceId);
  return "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI\\" + pci.hardware +
         "\\" + pci.instance + "\\DirectSound\\";
}

struct StartCase {
  const char* what;
  const GUID* current;
  DWORD jack, detection;
  const char* remembered;  // Gaming memory before start, or nullptr
  const char* layoutAfter;
  const char* memoryAfter;
};

// The headphone rule once, at start-up: remember and go to headphones, or restore.
TEST_F(DeviceSetup, StartUpBringsEachDeviceInLineWithItsHeadphones) {
  const StartCase cases[] = {
      {"plugged in on 5.1", &LAYOUT_5_1, 1, 1, nullptr, "headphones", "5.1"},
      {"plugged in on headphones", &LAYOUT_HEADPHONES, 1, 1, nullptr, "headphones", "none"},
      {"plugged in, detection 2", &LAYOUT_HEADPHONES, 1, 2, "7.1", "7.1", "none"},
      {"unplugged", &LAYOUT_HEADPHONES, 0, 1, "7.1", "7.1", "none"},
      {"plugged in, detection off", &LAYOUT_STEREO, 1, 0, "7.1", "7.1", "none"},
  };
  for (const StartCase& c : cases) {
    sim::Reset();
    sim::CardDeviceSetup setup = Device("Card", *c.current);
    setup.jackState = c.jack;
    setup.detection = c.detection;
    Add(setup);
    if (c.remembered) Remember("Card", "Gaming", LAYOUT_7_1);
    Start();
    EXPECT_EQ(CardLayout(0), c.layoutAfter) << c.what;
    EXPECT_EQ(Memory("Card", "Gaming"), c.memoryAfter) << c.what;
    EXPECT_EQ(Record(0).jackState, c.jack) << c.what;
    EXPECT_EQ(Record(0).jackSenseEnabled, c.detection) << c.what;
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

// The layout events of start-up's own selections reach the module inside start-up's calls when the
// apartment hands them over there. They wait for start-up's end and are then handled as though they
// had come after it: each push pauses every device of the finished table, so the counts are those
// of the events handled after start-up. Past the events start-up holds, the rest are handled as they
// come, nested, with the same outcome.
TEST_F(DeviceSetup, EventsInsideStartUpWaitForItsEnd) {
  struct Case {
    const char* what;
    int devices;  // each with headphones in on 5.1, so start-up selects headphones on each
    sim::Delivery delivery;
    int pausesOfTheLast;  // the push of each selection, and start-up's own, pause it
  };
  const Case cases[] = {
      {"two devices, events after the calls", 2, sim::Delivery::After, 2 * 3},
      {"two devices, events inside the calls", 2, sim::Delivery::Inside, 2 * 3},
      {"more events than start-up holds, inside the calls", SPIDLG::kHeldCardEvents + 8, sim::Delivery::Inside, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    SetWindows(VER_PLATFORM_WIN32_NT, 5, 1, 3);
    sim::SetDelivery(c.delivery);
    for (int i = 0; i < c.devices; ++i) {
      sim::CardDeviceSetup setup = Device("Card " + std::to_string(i), LAYOUT_5_1);
      setup.jackState = 1;
      Add(setup);
    }
    Start();
    for (int i = 0; i < c.devices; ++i) {
      EXPECT_EQ(CardLayout(i), "headphones") << i;
      EXPECT_EQ(Memory("Card " + std::to_string(i), "Gaming"), "5.1") << i;
      EXPECT_EQ(sim::CardPausedCookies(i), 0) << i;
    }
    if (c.pausesOfTheLast >= 0) {
      EXPECT_EQ(sim::CardPauses(c.devices - 1), c.pausesOfTheLast);
    }
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

// Without a jack-sense control, or without its detection setting, a device keeps its layout and
// its memory at start-up and gets no jack events.
TEST_F(DeviceSetup, WithoutHeadphoneSensingTheDeviceIsLeftAsItIs) {
  sim::CardDeviceSetup without = Device("No jack", LAYOUT_STEREO);
  without.withoutJackControl = true;
  Add(without);
  const int unreadable = Add(Device("No setting", LAYOUT_STEREO));
  sim::InjectFailure(sim::Operation::GetSetting, 1, sim::CardScope(unreadable));
  Remember("No jack", "Gaming", LAYOUT_7_1);
  Remember("No setting", "Gaming", LAYOUT_7_1);
  Start();
  for (int i : {0, 1}) {
    EXPECT_EQ(CardLayout(i), "stereo") << i;
    EXPECT_EQ(sim::CardAdviseConnections(i), 2) << i << ": layout and mode only";
    EXPECT_EQ(Record(i).jackEvents.get(), nullptr) << i;
  }
  EXPECT_EQ(Memory("No jack", "Gaming"), "7.1");
  EXPECT_EQ(Memory("No setting", "Gaming"), "7.1");
  EXPECT_NE(Record(1).jackControl.get(), nullptr);
  Stop();
  ExpectNothingLeft();
}

// On the legacy path a device whose descriptor cannot be read still counts, with a zeroed record
// and no DirectSound key; the devices around it are set up as usual.
TEST_F(DeviceSetup, ALegacyDeviceWithoutDescriptorCountsWithAZeroedRecord) {
  for (int id : {5, 6, 7}) {
    sim::CardDeviceSetup setup = Device(IdName(id));
    setup.descriptorFails = id == 6;
    Add(setup);
    sim::AddCaptureInterface(CaptureInterface(id));
  }
  Start();
  ASSERT_EQ(DeviceCount.load(), 3);
  EXPECT_EQ(std::string(Record(0).name), IdName(5));
  EXPECT_EQ(std::string(Record(2).name), IdName(7));
  EXPECT_EQ(std::string(DeviceRegPaths[0]), DirectSoundPath(5));
  EXPECT_EQ(std::string(DeviceRegPaths[1]), "");
  EXPECT_EQ(std::string(DeviceRegPaths[2]), DirectSoundPath(7));
  // Untouched since allocation: every value zero, no source and no control held.
  CardDevice* allocated = AllocateDeviceTable(1);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::memcmp(&Record(1), allocated, sizeof(CardDevice)), 0);
  FreeDeviceTable(allocated);
  EXPECT_EQ(sim::CardAdviseConnections(1), 0);
  EXPECT_EQ(sim::CardAdviseConnections(0), 3);
  Stop();
  ExpectNothingLeft();
}

// A second start in the same load builds its table afresh: a device whose descriptor cannot be
// read this time has no DirectSound key, not the one the first start found, and no watch on it.
TEST_F(DeviceSetup, ASecondStartKeepsNoKeyTheFirstStartFound) {
  Add(Device(IdName(5)));
  sim::AddCaptureInterface(CaptureInterface(5));
  sim::RegistryCreateKey(sim::Hive::LocalMachine, DirectSoundPath(5) + "Speaker Configuration");
  Start();
  ASSERT_EQ(std::string(DeviceRegPaths[0]), DirectSoundPath(5));
  ASSERT_EQ(sim::OpenResources("key").size(), 1u) << "the first start watches the device's key";
  Stop();
  sim::InjectFailure(sim::Operation::GetDescriptor, sim::CallCount(sim::Operation::GetDescriptor, sim::CardScope(0)) + 1, sim::CardScope(0));
  Start();
  ASSERT_EQ(DeviceCount.load(), 1);
  EXPECT_EQ(std::string(DeviceRegPaths[0]), "");
  EXPECT_EQ(sim::OpenResources("key"), std::vector<std::string>{}) << device_test::Joined(sim::OpenResources("key"));
  Stop();
  ExpectNothingLeft();
}

// Four DirectSound slots: a fifth device is set up all the same, without a key.
TEST_F(DeviceSetup, AFifthLegacyDeviceGetsNoDirectSoundKey) {
  for (int id = 1; id <= 5; ++id) {
    Add(Device(IdName(id)));
    sim::AddCaptureInterface(CaptureInterface(id));
  }
  Start();
  ASSERT_EQ(DeviceCount.load(), 5);
  for (int i = 0; i < kRegPathSlots; ++i) EXPECT_EQ(std::string(DeviceRegPaths[i]), DirectSoundPath(i + 1)) << i;
  EXPECT_EQ(std::string(Record(4).name), IdName(5));
  EXPECT_NE(Record(4).layoutControl.get(), nullptr);
  EXPECT_EQ(sim::CardAdviseConnections(4), 3);
  Stop();
  ExpectNothingLeft();
}

// A name is kept whole, never cut: a cut name could be another device's. Names of 64 bytes and
// more, which differ only in their last bytes here, each get a memory key of their own, made of the
// leading text, "%00" and the name's SHA-256 digest; a name that fills the descriptor's field
// without a terminator ends there.
TEST_F(DeviceSetup, ALongNameIsKeptWholeWithAMemoryKeyOfItsOwn) {
  const std::string fits(63, 'a');
  const std::string shared = std::string(63, 'b');
  const struct {
    std::string name;
    std::string kept;
    std::string key;
  } cases[] = {
      {fits, fits, fits},
      {shared + "1", shared + "1", shared + "%00D1B3E4F5B47D7321F7A2725EB01026BBD903A7E2307D32CBD0EE9FEDFB7C166C"},
      {shared + "2", shared + "2", shared + "%00861DE6CA6C5C36C1106970670FCCE797CE4A547455031AAF607291678E712462"},
      {std::string(600, 'c'), std::string(512, 'c'),
       std::string(63, 'c') + "%007E2BBC751B0718DF20893E1920872DF5EF8F6703B4ECB9535F1556A94796B3CF"},
  };
  for (const auto& c : cases) {
    sim::CardDeviceSetup setup = Device(c.name);
    setup.jackState = 1;
    Add(setup);
  }
  Start();
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(Record(i).name), cases[i].kept) << i;
    EXPECT_EQ(CardLayout(i), "headphones") << i;
    EXPECT_EQ(Memory(cases[i].key, "Gaming"), "5.1") << i;
    EXPECT_LE(cases[i].key.size(), 255u) << i;
    keys.push_back(cases[i].key);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(sim::RegistrySubkeys(sim::Hive::CurrentUser, device_test::kMemoryBase), keys);
  Stop();
  ExpectNothingLeft();
}

// The building pass never goes past the table it counted, however many devices the service lists
// by then.
TEST_F(DeviceSetup, TheBuildingPassStopsAtTheCountedTable) {
  for (int i = 0; i < 3; ++i) Add(Device("Card " + std::to_string(i)));
  sim::InjectFailure(sim::Operation::GetDevice, 1, sim::CardScope(2));  // the count sees two devices
  Start();
  EXPECT_EQ(DeviceCount.load(), 2);
  EXPECT_EQ(sim::CardAdviseConnections(2), 0);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetDevice, sim::CardScope(2)), 1) << "the third device is not asked for again";
  Stop();
  ExpectNothingLeft();
}

TEST_F(DeviceSetup, WithoutADeviceServiceStartUpCompletesWithAnEmptyTable) {
  Add(Device("Card"));
  sim::SetDeviceServiceAbsent();
  Start();
  EXPECT_EQ(DeviceCount.load(), 0);
  EXPECT_EQ(Module().Devices, nullptr);
  Stop();
  ExpectNothingLeft();
}

// The endpoint variant goes on without a descriptor (the device then has no name) and advises
// all three sources.
TEST_F(DeviceSetup, TheEndpointVariantSetsUpADeviceItCannotName) {
  sim::CardDeviceSetup setup = Device("Card");
  setup.descriptorFails = true;
  Add(setup);
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  {
    SPIDLG dialog;
    dialog.Devices = AllocateDeviceTable(1);
    tavrin::ComPtr<ICardDeviceList> service;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                                           service.put_void())));
    tavrin::ComPtr<ICardDevice> device;
    ASSERT_TRUE(SUCCEEDED(service->GetDevice(0, device.put())));
    dialog.SetUpDevice(0, device.get(), SPIDLG::SetUpPath::Endpoint);
    DeviceCount = 1;
    EXPECT_EQ(std::string(dialog.Devices[0].name), "");
    EXPECT_NE(dialog.Devices[0].layoutControl.get(), nullptr);
    EXPECT_NE(dialog.Devices[0].modeEvents.cookie(), NO_COOKIE);
    EXPECT_EQ(sim::CardAdviseConnections(0), 3);
    dialog.ReleaseDeviceTable(true);
  }
  CoUninitialize();
  sim::Settle();
  ExpectNothingLeft();
}

// The memory carries a layout across runs: headphones in during one run, out while the module is
// not loaded, and the next start brings the speakers back.
TEST_F(DeviceSetup, TheMemoryOutlivesTheRunThatWroteIt) {
  Add(Device("Card", LAYOUT_5_1));
  Start();
  sim::CardSetJack(0, 1);
  sim::Settle();
  ASSERT_EQ(CardLayout(0), "headphones");
  Stop();
  sim::host::Unload();
  sim::CardSetJack(0, 0);
  Start();
  EXPECT_EQ(CardLayout(0), "5.1");
  EXPECT_EQ(Memory("Card", "Gaming"), "none");
  Stop();
  ExpectNothingLeft();
}

}  // namespace
