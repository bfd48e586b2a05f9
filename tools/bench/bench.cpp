// tavrin-bench: what each of the module's operations costs, counted on the simulated machine. For
// every machine shape (devices, endpoints, properties per endpoint) and both paths it runs the
// same seven operations one after another and prints, per operation, the calls made to the device
// service (each a round trip to another process on Windows), to the endpoint service and to the
// registry, the floor of the first two, the ratios and the bound they must keep. The floors are
// formulas in the machine's shape alone (FloorOf, with their derivation); nothing of the module's
// run goes into them. Nothing is timed.
//
//   tavrin-bench        exit 0 when every ratio keeps its bound, 1 when one does not, 2 when an
//                       operation did not do what the benchmark measures or beat its floor
//   tavrin-bench --floors D E P    prints the floors of the endpoint path's operations alone
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/layouts.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/host/module_host.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"
#include "synchronizer/spidlg.h"

namespace {

// ---- the machine

constexpr int kRegPathSlots = 4;  // the legacy path keeps a registry path for four devices
// Every card starts on 5.1, item 3 of the default items, and Windows agrees with it: six channels
// on each endpoint, or the DirectSound configuration 6.
constexpr int kFiveOneItem = 3;
constexpr WORD kFiveOneChannels = 6;
constexpr DWORD kFiveOneSpeakers = 0x3F;
constexpr DWORD kFiveOneConfiguration = 6;
// What Windows changes device 0 to: stereo.
constexpr WORD kStereoChannels = 2;
constexpr DWORD kStereoSpeakers = 0x3;
constexpr DWORD kStereoConfiguration = 4;
constexpr char kSpeakerConfiguration[] = "Speaker Configuration";
constexpr char kHardwareKeys[] =
    "System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\PCI";
constexpr char kCaptureClass[] = "{65e8773d-8f56-11d0-a3b9-00a0c9223196}";

struct Shape {
  bool endpointPath;
  int devices;
  int endpoints;   // in all, endpoint k belonging to device k % devices
  int properties;  // text properties per endpoint, the one carrying the device's ids last
};

// Device d's ids: field 4 is 5, the device id 0x61 + 0x11 d, the subsystem 0x371 + 0x101 d, in
// digits only (the match minds case). No device's three id texts all occur in another's text.
unsigned DeviceId(int d) { return 0x61u + 0x11u * static_cast<unsigned>(d); }
unsigned SubsystemId(int d) { return 0x371u + 0x101u * static_cast<unsigned>(d); }

std::string Hex(unsigned value, int digits, bool upper) {
  char text[16];
  std::snprintf(text, sizeof(text), upper ? "%0*X" : "%0*x", digits, value);
  return text;
}

// The name's last field is the subsystem id followed by one more character.
std::string DeviceName(int d) {
  return "Bench-Out-D" + std::to_string(d) + "-5-" + Hex(DeviceId(d), 1, false) + "-" + Hex(SubsystemId(d), 1, false) +
         "0";
}

std::string PropertyText(int d) {
  return "HDAUDIO\\FUNC_01&VEN_7A31&DEV_" + Hex(DeviceId(d), 4, true) + "&SUBSYS_" + Hex(SubsystemId(d), 8, true) +
         "&REV_1005";
}

std::string SpeakerKey(int d) {
  return std::string(kHardwareKeys) + "\\VEN_7A31&DEV_" + Hex(DeviceId(d), 4, true) + "&SUBSYS_" +
         Hex(SubsystemId(d), 8, true) + "&REV_01\\4&1&0&" + Hex(static_cast<unsigned>(d), 4, true) + "\\DirectSound\\" +
         kSpeakerConfiguration;
}

sim::RegData Dword(DWORD value) {
  sim::RegData data;
  data.type = REG_DWORD;
  for (int i = 0; i < 4; ++i) data.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return data;
}

void BuildMachine(const Shape& shape) {
  sim::Reset();
  sim::WindowsVersion version;
  if (shape.endpointPath) {
    version.major = 6;
    version.minor = 1;
    version.servicePack = 1;
  }
  sim::SetVersion(version);
  for (int d = 0; d < shape.devices; ++d) {
    sim::CardDeviceSetup device;
    device.name = DeviceName(d);
    device.currentItem = kFiveOneItem;
    device.features = {{FEATURE_SYNC, 1, true}};
    sim::AddCardDevice(device);
    if (!shape.endpointPath) {
      sim::AddCaptureInterface("\\\\?\\pci#ven_7a31&dev_" + Hex(DeviceId(d), 4, false) + "&subsys_" +
                               Hex(SubsystemId(d), 8, false) + "&rev_01#4&1&0&" +
                               Hex(static_cast<unsigned>(d), 4, false) + "#" + kCaptureClass + "\\wave");
      sim::RegistrySetValue(sim::Hive::LocalMachine, SpeakerKey(d), kSpeakerConfiguration,
                            Dword(kFiveOneConfiguration));
    }
  }
  if (!shape.endpointPath) return;
  for (int k = 0; k < shape.endpoints; ++k) {
    sim::EndpointSetup endpoint;
    endpoint.id = "{0.0.0.00000000}.{bench-" + std::to_string(k) + "}";
    endpoint.channels = kFiveOneChannels;
    endpoint.speakers = kFiveOneSpeakers;
    for (int p = 0; p + 1 < shape.properties; ++p)
      endpoint.properties.push_back({"Speakers, Bench Audio, output " + std::string(1, static_cast<char>('A' + p))});
    endpoint.properties.push_back({PropertyText(k % shape.devices)});
    sim::AddEndpoint(endpoint);
  }
}

// ---- what an operation costs

using machine::Operation;

const Operation kRegistryOperations[] = {
    Operation::RegOpenKeyA,      Operation::RegOpenKeyExA,           Operation::RegCreateKeyExA,
    Operation::RegQueryValueExA, Operation::RegSetValueExA,          Operation::RegDeleteKeyA,
    Operation::RegDeleteValueA,  Operation::RegNotifyChangeKeyValue, Operation::RegCloseKey,
};

struct Calls {
  int device = 0;
  int endpoint = 0;
  int registry = 0;
};

// Every device service round trip: the method calls and QueryInterface calls that reached its
// objects, and each new instance.
Calls CountCalls() {
  Calls calls;
  calls.device = sim::DeviceServiceRoundTrips() + sim::CallCount(Operation::CoCreateInstance, sim::kDeviceServiceScope);
  calls.endpoint = sim::CallCount(Operation::CoCreateInstance, sim::kEndpointServiceScope);
  for (Operation op : machine::OperationsCountedIn(sim::Part::EndpointService))
    calls.endpoint += sim::CallCount(op, sim::kEndpointServiceScope);
  for (Operation op : kRegistryOperations) calls.registry += sim::CallCount(op);
  return calls;
}

// ---- the floor: the work the change itself makes necessary, from the machine's shape alone

enum class Step { InitDll, JackIn, JackOut, ModeChange, UserLayoutChange, WindowsChange, ReleaseDll };
const char* StepName(Step step) {
  switch (step) {
    case Step::InitDll:
      return "InitDLL";
    case Step::JackIn:
      return "jack in";
    case Step::JackOut:
      return "jack out";
    case Step::ModeChange:
      return "mode change";
    case Step::UserLayoutChange:
      return "user layout change";
    case Step::WindowsChange:
      return "Windows change";
    case Step::ReleaseDll:
      return "ReleaseDLL";
  }
  return "";
}
constexpr double kBound = 1.5;

// What COM charges, as a proxy works: each method call is a round trip; a QueryInterface is one the
// first time the proxy is asked for that interface and free after (the proxy answers it); the last
// Release of a proxy is one (it hands the references back); AddRef and other Releases are free.
// Creating an instance is counted as one call.
constexpr int kLastRelease = 1;
constexpr int kInstance = 1 + kLastRelease;       // CoCreateInstance of the device service, its release
constexpr int kFreshDevice = 1 + kLastRelease;    // GetDevice, and the device's release
constexpr int kFreshControl = 1 + kLastRelease;   // GetControl, and the control's release
// Setting up one device, nothing of it known before: the descriptor, three GetControl, each
// control's IEventSource (a first QueryInterface) and Advise, the mode, the detection setting and
// the jack state. The controls and sources stay in the table: no release.
constexpr int kSetUpOfDevice = 1 + 3 + 3 * 2 + 3;
// The sync gate with the one FEATURE_SYNC entry each card has: QueryInterface for the feature list
// (free once the proxy holds it), two entries (the second fails and ends the walk), the value.
constexpr int kGateFirst = 1 + 2 + 1;
constexpr int kGateHeld = 2 + 1;
constexpr int kCurrentLayout = 2;   // GetCurrentItem, GetItem
constexpr int kJackSense = 2;       // GetSetting, GetJackState
constexpr int kMode = 1;            // GetCurrentMode
constexpr int kPauseAndResume = 4;  // a device's layout and jack sources, paused and resumed
constexpr int kSourcesPerDevice = 3;
// The default items: headphones, stereo, quad, 5.1, 6.1, 7.1.
constexpr int kItems = 6;
constexpr int kHeadphonesItem = 0;
constexpr int kStereoItem = 1;
// Selecting item j with the current item known: the item count, the items up to j, SelectItem.
constexpr int Selection(int item) { return 1 + (item + 1) + 1; }

// The floor of one operation in both columns.
struct Floor {
  int device = 0;
  int endpoint = 0;
};

// The derivation, for D devices, E endpoints (endpoint k on device k mod D), P texts per endpoint.
//   M, the devices mirrored: those with a registry path (four slots) on the legacy path, those with
//   an endpoint (min(D, E)) on the endpoint path. e0 = ceil(E / D), device 0's endpoints.
//   Nothing is kept between operations but what the device table holds (controls, sources, names,
//   variant flags, jack state and setting, mode); within one operation a value is read once. Every
//   mirroring step asks the device's gate before it touches the device.
//   The endpoint path's look at the endpoints, S: one collection (EnumAudioEndpoints, GetCount)
//   and per endpoint Item, OpenPropertyStore, the store's GetCount, its P texts (GetAt and GetValue:
//   the one carrying the ids is last: an endpoint has one owner, the first device whose ids a text
//   carries) and its format: S = 2 + E (4 + 2P). A push makes it once (it tells which devices have
//   an endpoint; the others are not looked at).
//   The S/PDIF tagging at start-up ends before the first push begins: its own collection and each
//   endpoint's Item (2 + E); the topology it reads is not the endpoint service's.
//   A tool start reads the endpoint's id (GetId). The endpoint it changes is reported once, with its
//   id, and the pull looks at that endpoint alone. The endpoint service offers no look-up by id: a
//   collection (EnumAudioEndpoints, GetCount), the endpoint's Item and GetId, then OpenPropertyStore,
//   GetCount, its P texts to find its device, the physical speakers and the format: 8 + 2P. On the
//   card side the pull runs in
//   the endpoint service's apartment with an instance of its own: the instance, the device and its
//   layout control (each obtained and released: 6), the gate (the control's first QueryInterface:
//   4) and the current layout (2), 12 in all, and the selection if one is made.
//   InitDLL: one instance, GetDevice for each device and the one past the last, each device
//   released, each set up (13). Legacy: the push pauses each mirrored device, asks its gate and
//   reads its layout; Windows agrees, nothing is written. Endpoint: the enumerator and the client's
//   registration (2) and S; for each device with an endpoint the variant flags (the item count and
//   the six items, which give the current item's layout too), its gate and GetCurrentItem.
//   Jack in, jack out (device 0): every device's jack sense (2D); device 0 paused, its mode and
//   layout read, headphones (or 5.1 from the memory) selected, resumed. The push: each mirrored
//   device's gate (the proxy holds the feature list now) and, but for device 0's, which is known,
//   its layout; legacy pauses each around it, and the value written for device 0 comes back as one
//   post, which asks each gate again. Endpoint: S; nothing differs (headphones are not pushed, and
//   5.1 agrees).
//   Mode change: every device paused, its jack sense and mode read (the memory is empty), resumed
//   (7D); the push with every layout read. Nothing is written, no tool starts.
//   User layout change (device 0 to 7.1, unpaused: a layout event): the push with every layout
//   read; legacy writes device 0's value (one post); endpoint: S, the tool for each of device 0's
//   e0 endpoints, each reported and pulled; the card has 7.1 already, nothing is selected.
//   Windows change (device 0, or its endpoint 0, to stereo). Legacy: one post: each gate, device
//   0's layout read and stereo selected with its layout source paused and resumed (2). Endpoint:
//   the user's change, reported, pulls every endpoint as it stands (no tool of the module is on its
//   way): one collection, per endpoint Item, OpenPropertyStore, GetCount, its P texts, the physical
//   speakers and the format, and the given endpoint's GetId: 3 + E (5 + 2P); on the card side one
//   instance and per mirrored device its device, control, gate and layout: 2 + 10M; stereo is
//   selected, unpaused: a layout event. Then the push with every layout read and S, the tool for
//   device 0's other e0 - 1 endpoints, each reported and pulled.
//   ReleaseDLL: per device three Unadvise and the last Release of its three controls (6D).
Floor FloorOf(Step step, const Shape& shape) {
  const int d = shape.devices;
  const int e = shape.endpoints;
  const int p = shape.properties;
  const bool endpointPath = shape.endpointPath;
  const int m = endpointPath ? std::min(d, e) : std::min(d, kRegPathSlots);
  const int e0 = endpointPath ? (e + d - 1) / d : 0;
  const int look = 2 + e * (4 + 2 * p);
  const int tagging = 2 + e;  // its own collection and each Item
  const int toolStart = 1;    // GetId
  const int reported = 8 + 2 * p;
  const int pullCard = kInstance + kFreshDevice + kFreshControl + kGateFirst + kCurrentLayout;
  // A change the user made in Windows: every endpoint pulled, once (the given one's id read to know
  // it), and every mirrored device's card side.
  const int wholePull = 2 + e * (5 + 2 * p) + 1;
  const int wholePullCard = kInstance + m * (kFreshDevice + kFreshControl + kGateFirst + kCurrentLayout);
  const int pushDevice = kGateHeld + kCurrentLayout + (endpointPath ? 0 : kPauseAndResume);
  const int post = m * kGateHeld;
  Floor floor;
  switch (step) {
    case Step::InitDll:
      floor.device = kInstance + (d + 1) + d * kLastRelease + d * kSetUpOfDevice;
      if (endpointPath) {
        floor.device += m * ((1 + kItems) + kGateFirst + 1);
        floor.endpoint = 2 + tagging + look;
      } else {
        floor.device += m * (kGateFirst + kPauseAndResume + kCurrentLayout);
      }
      break;
    case Step::JackIn:
    case Step::JackOut: {
      const int select = step == Step::JackIn ? Selection(kHeadphonesItem) : Selection(kFiveOneItem);
      floor.device = d * kJackSense + kPauseAndResume + kMode + kCurrentLayout + select + m * pushDevice -
                     kCurrentLayout + (endpointPath ? 0 : post);
      floor.endpoint = endpointPath ? look : 0;
      break;
    }
    case Step::ModeChange:
      floor.device = d * (kPauseAndResume + kJackSense + kMode) + m * pushDevice;
      floor.endpoint = endpointPath ? look : 0;
      break;
    case Step::UserLayoutChange:
      floor.device = m * pushDevice + (endpointPath ? e0 * pullCard : post);
      floor.endpoint = endpointPath ? look + e0 * (toolStart + reported) : 0;
      break;
    case Step::WindowsChange:
      if (endpointPath) {
        floor.device = wholePullCard + Selection(kStereoItem) + m * pushDevice + (e0 - 1) * pullCard;
        floor.endpoint = wholePull + look + (e0 - 1) * (toolStart + reported);
      } else {
        floor.device = post + kCurrentLayout + Selection(kStereoItem) + 2;
      }
      break;
    case Step::ReleaseDll:
      floor.device = d * kSourcesPerDevice * (1 + kLastRelease);
      break;
  }
  return floor;
}

double Ratio(int actual, int floor) {
  if (floor > 0) return static_cast<double>(actual) / floor;
  return actual == 0 ? 1.0 : 99.0;
}

// ---- the operations

bool DeviceLayoutIs(int device, const GUID& layout) {
  const auto current = sim::CardLayout(device);
  return current && *current == layout;
}

// Runs one operation to rest; false when it did not end as the benchmark expects, so its counts
// would measure something else.
bool Run(Step step, const Shape& shape) {
  switch (step) {
    case Step::InitDll:
      sim::host::Start();
      sim::Settle();
      return sim::host::Synchronizer() != nullptr && DeviceLayoutIs(0, LAYOUT_5_1);
    case Step::JackIn:
      sim::CardSetJack(0, 1);
      sim::Settle();
      return DeviceLayoutIs(0, LAYOUT_HEADPHONES);
    case Step::JackOut:
      sim::CardSetJack(0, 0);
      sim::Settle();
      return DeviceLayoutIs(0, LAYOUT_5_1);
    case Step::ModeChange:
      sim::CardSetMode(0, MODE_ENTERTAINMENT);
      sim::Settle();
      return DeviceLayoutIs(0, LAYOUT_5_1);
    case Step::UserLayoutChange:
      sim::CardSelectLayout(0, LAYOUT_7_1);
      sim::Settle();
      return DeviceLayoutIs(0, LAYOUT_7_1);
    case Step::WindowsChange:
      if (shape.endpointPath) {
        sim::ChangeEndpoint(0, kStereoChannels, kStereoSpeakers);
      } else {
        sim::RegistrySetValue(sim::Hive::LocalMachine, SpeakerKey(0), kSpeakerConfiguration,
                              Dword(kStereoConfiguration));
      }
      sim::Settle();
      return DeviceLayoutIs(0, LAYOUT_STEREO);
    case Step::ReleaseDll:
      sim::host::Stop();
      sim::Settle();
      return sim::host::Synchronizer() == nullptr;
  }
  return false;
}

const Step kSteps[] = {Step::InitDll,          Step::JackIn,        Step::JackOut,   Step::ModeChange,
                       Step::UserLayoutChange, Step::WindowsChange, Step::ReleaseDll};

// The worst ratio of one column and where it was seen.
struct Worst {
  double ratio = 0;
  std::string where;
  bool over = false;

  void Note(double seen, const std::string& at) {
    over = over || seen > kBound;
    if (seen <= ratio) return;
    ratio = seen;
    where = at;
  }
};

std::string ShapeText(const Shape& shape) {
  if (!shape.endpointPath) return "D=" + std::to_string(shape.devices) + " E=- P=-";
  return "D=" + std::to_string(shape.devices) + " E=" + std::to_string(shape.endpoints) +
         " P=" + std::to_string(shape.properties);
}

// Runs the seven operations on one machine; false when one of them went wrong or beat its floor.
bool Measure(const Shape& shape, Worst& worstDevice, Worst& worstEndpoint) {
  BuildMachine(shape);
  for (Step step : kSteps) {
    const Calls before = CountCalls();
    const bool ran = Run(step, shape);
    const Calls after = CountCalls();
    const int device = after.device - before.device;
    const int endpoint = after.endpoint - before.endpoint;
    const Floor floor = FloorOf(step, shape);
    const double deviceRatio = Ratio(device, floor.device);
    const double endpointRatio = Ratio(endpoint, floor.endpoint);
    std::printf("%-8s %-19s %2d %2s %2s %7d %9d %9d %6d %6.2f %6d %6.2f %6.1f%s\n",
                shape.endpointPath ? "endpoint" : "legacy", StepName(step), shape.devices,
                shape.endpointPath ? std::to_string(shape.endpoints).c_str() : "-",
                shape.endpointPath ? std::to_string(shape.properties).c_str() : "-", device, endpoint,
                after.registry - before.registry, floor.device, deviceRatio, floor.endpoint, endpointRatio, kBound,
                deviceRatio > kBound || endpointRatio > kBound ? "  over" : "");
    if (!ran) {
      std::printf("FAIL: %s on %s did not end as measured\n", StepName(step), ShapeText(shape).c_str());
      return false;
    }
    if (deviceRatio < 1.0 || endpointRatio < 1.0) {
      std::printf("FAIL: %s on %s made fewer calls than its floor: the floor is not the fewest\n", StepName(step),
                  ShapeText(shape).c_str());
      return false;
    }
    const std::string where =
        std::string(StepName(step)) + (shape.endpointPath ? " (endpoint path) " : " (legacy path) ") + ShapeText(shape);
    worstDevice.Note(deviceRatio, where);
    worstEndpoint.Note(endpointRatio, where);
  }
  sim::host::Unload();
  sim::Settle();
  return true;
}

}  // namespace

// tavrin-bench --floors D E P: each operation's floors on the endpoint path of that shape, one
// line each: the operation, a tab, the round trips, a tab, the endpoint calls (tools/wine/bench.sh
// reads them).
int PrintFloors(char** argv) {
  const Shape shape{true, std::atoi(argv[0]), std::atoi(argv[1]), std::atoi(argv[2])};
  if (shape.devices < 1 || shape.endpoints < 1 || shape.properties < 1) return 2;
  for (Step step : kSteps) {
    const Floor floor = FloorOf(step, shape);
    std::printf("%s\t%d\t%d\n", StepName(step), floor.device, floor.endpoint);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--floors") return PrintFloors(argv + 2);
  std::printf("%-8s %-19s %2s %2s %2s %7s %9s %9s %6s %6s %6s %6s %6s\n", "path", "operation", "D", "E", "P", "device",
              "endpoint", "registry", "dfloor", "dratio", "efloor", "eratio", "bound");
  Worst worstDevice;
  Worst worstEndpoint;
  for (bool endpointPath : {false, true}) {
    for (int devices : {1, 2, 4}) {
      // The legacy path never looks at endpoints: one machine per device count.
      const std::vector<int> endpointCounts = endpointPath ? std::vector<int>{1, 4, 8} : std::vector<int>{0};
      const std::vector<int> propertyCounts = endpointPath ? std::vector<int>{2, 10} : std::vector<int>{0};
      for (int endpoints : endpointCounts)
        for (int properties : propertyCounts)
          if (!Measure(Shape{endpointPath, devices, endpoints, properties}, worstDevice, worstEndpoint)) return 2;
    }
  }
  std::printf("worst ratio %.2f at %s\n", worstDevice.ratio, worstDevice.where.c_str());
  std::printf("worst endpoint ratio %.2f at %s\n", worstEndpoint.ratio, worstEndpoint.where.c_str());
  return worstDevice.over || worstEndpoint.over ? 1 : 0;
}
