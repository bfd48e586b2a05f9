// tavrin-bench: what each of the module's operations costs, counted on the simulated machine. For
// every machine shape (devices, endpoints, properties per endpoint) and both paths it runs the
// same seven operations one after another and prints, per operation, the calls made to the device
// service (each a round trip to another process on Windows), to the endpoint service and to the
// registry, the floor of device service round trips, their ratio and the bound the ratio must
// keep. tools/bench.sh says how the floor is counted; this file counts it so. Nothing is timed.
//
//   tavrin-bench        exit 0 when every ratio keeps its bound, 1 when one does not, 2 when an
//                       operation did not do what the benchmark measures or beat its floor
#include <algorithm>
#include <cstdio>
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
using sim::EffectKind;

const Operation kRegistryOperations[] = {
    Operation::RegOpenKeyA,      Operation::RegOpenKeyExA,           Operation::RegCreateKeyExA,
    Operation::RegQueryValueExA, Operation::RegSetValueExA,          Operation::RegDeleteKeyA,
    Operation::RegDeleteValueA,  Operation::RegNotifyChangeKeyValue, Operation::RegCloseKey,
};

struct Calls {
  int device = 0;
  int endpoint = 0;
  int registry = 0;
  int posts = 0;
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
  calls.posts = sim::PostedMessageCount(WM_SPKCFG_CHANGED);
  return calls;
}

// What an operation did that the floor is made of, read from the machine's record of effects.
struct Done {
  int selectionCost = 0;  // for each selection: the item count, the items up to the one chosen, SelectItem
  int pauses = 0;
  int featureWrites = 0;
  int endpointChanges = 0;  // each one notified once: a pull
  int eventSelections = 0;  // selections made while the layout source was not paused: a layout event each
};

Done ReadDone(size_t firstEffect) {
  Done done;
  std::vector<bool> layoutPaused;
  const std::vector<sim::Effect> effects = sim::Effects();
  // Whether a layout source is paused is followed from the start of the record.
  for (size_t i = 0; i < effects.size(); ++i) {
    const sim::Effect& effect = effects[i];
    const bool inOperation = i >= firstEffect;
    if (effect.device >= 0 && static_cast<size_t>(effect.device) >= layoutPaused.size())
      layoutPaused.resize(static_cast<size_t>(effect.device) + 1, false);
    const bool layoutSource = effect.source == machine::EventSource::Layout;
    switch (effect.kind) {
      case EffectKind::Pause:
        if (inOperation) ++done.pauses;
        if (layoutSource) layoutPaused[static_cast<size_t>(effect.device)] = true;
        break;
      case EffectKind::Resume:
        if (layoutSource) layoutPaused[static_cast<size_t>(effect.device)] = false;
        break;
      case EffectKind::Select:
        if (!inOperation) break;
        done.selectionCost += static_cast<int>(effect.item) + 3;
        if (!layoutPaused[static_cast<size_t>(effect.device)]) ++done.eventSelections;
        break;
      case EffectKind::FeatureWrite:
        if (inOperation) ++done.featureWrites;
        break;
      case EffectKind::EndpointChanged:
        if (inOperation) ++done.endpointChanges;
        break;
      default:
        break;
    }
  }
  return done;
}

// ---- the floor: see tools/bench.sh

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
// Every operation but ReleaseDLL pushes to Windows or pulls from it.
double Bound(Step step) { return step == Step::ReleaseDll ? 2.0 : 1.5; }

constexpr int kInstance = 1;  // CoCreateInstance of the device service
// The descriptor, three controls, three event sources and their Advise, the mode, the detection
// setting and the jack state.
constexpr int kSetUpOfDevice = 13;
// With the one FEATURE_SYNC entry each device has: QueryInterface for the feature list, two
// entries (the second fails and ends the walk) and one value.
constexpr int kGate = 4;
constexpr int kCurrentLayout = 2;  // GetCurrentItem, GetItem
constexpr int kJackSense = 2;      // GetSetting, GetJackState
constexpr int kMode = 1;           // GetCurrentMode
constexpr int kFreshControl = 2;   // GetDevice, GetControl in a pull's own instance
constexpr int kSourcesPerDevice = 3;

int Floor(Step step, const Shape& shape, const Done& done, int posts) {
  const int devices = shape.devices;
  const int variantFlags = 1 + static_cast<int>(machine::DefaultCardLayouts().size());  // the item count and each item
  // The devices a push or pull mirrors: those with a registry path, or those with an endpoint.
  const int mirrored = shape.endpointPath ? std::min(devices, shape.endpoints) : std::min(devices, kRegPathSlots);
  const int push = mirrored * (kGate + kCurrentLayout);
  const int pull = kInstance + mirrored * (kFreshControl + kGate + kCurrentLayout);
  const int post = mirrored * kGate;
  const int effects = done.selectionCost + 2 * done.pauses + done.featureWrites;
  const int followUps = done.endpointChanges * pull + done.eventSelections * push + posts * post;
  switch (step) {
    case Step::InitDll:
      return kInstance + (devices + 1) + devices * (kSetUpOfDevice + (shape.endpointPath ? variantFlags : 0)) + push +
             followUps + effects;
    case Step::JackIn:
    case Step::JackOut:
      return devices * kJackSense + (kMode + kCurrentLayout) + push + followUps + effects;
    case Step::ModeChange:
      return devices * (kJackSense + kMode) + push + followUps + effects;
    case Step::UserLayoutChange:
      return push + followUps + effects;
    case Step::WindowsChange:
      // On the legacy path the device whose value Windows changed is read; the rest follows.
      return (shape.endpointPath ? 0 : kCurrentLayout) + followUps + effects;
    case Step::ReleaseDll:
      return devices * kSourcesPerDevice;
  }
  return 0;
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

struct Worst {
  double ratio = 0;
  std::string where;
};

std::string ShapeText(const Shape& shape) {
  if (!shape.endpointPath) return "D=" + std::to_string(shape.devices) + " E=- P=-";
  return "D=" + std::to_string(shape.devices) + " E=" + std::to_string(shape.endpoints) +
         " P=" + std::to_string(shape.properties);
}

// Runs the seven operations on one machine; false when one of them went wrong.
bool Measure(const Shape& shape, Worst& worst, bool& overBound) {
  BuildMachine(shape);
  for (Step step : kSteps) {
    const Calls before = CountCalls();
    const size_t firstEffect = sim::Effects().size();
    const bool ran = Run(step, shape);
    const Calls after = CountCalls();
    const Done done = ReadDone(firstEffect);
    const int device = after.device - before.device;
    const int floor = Floor(step, shape, done, after.posts - before.posts);
    const double ratio = floor > 0 ? static_cast<double>(device) / floor : (device == 0 ? 1.0 : 99.0);
    const bool over = ratio > Bound(step);
    std::printf("%-8s %-19s %2d %2s %2s %7d %9d %9d %6d %6.2f %6.1f%s\n", shape.endpointPath ? "endpoint" : "legacy",
                StepName(step), shape.devices, shape.endpointPath ? std::to_string(shape.endpoints).c_str() : "-",
                shape.endpointPath ? std::to_string(shape.properties).c_str() : "-", device,
                after.endpoint - before.endpoint, after.registry - before.registry, floor, ratio, Bound(step),
                over ? "  over" : "");
    if (!ran) {
      std::printf("FAIL: %s on %s did not end as measured\n", StepName(step), ShapeText(shape).c_str());
      return false;
    }
    if (ratio < 1.0) {
      std::printf("FAIL: %s on %s made fewer calls than its floor: the floor is not the fewest\n", StepName(step),
                  ShapeText(shape).c_str());
      return false;
    }
    overBound = overBound || over;
    if (ratio > worst.ratio) {
      worst.ratio = ratio;
      worst.where = std::string(StepName(step)) + (shape.endpointPath ? " (endpoint path) " : " (legacy path) ") +
                    ShapeText(shape);
    }
  }
  sim::host::Unload();
  sim::Settle();
  return true;
}

}  // namespace

int main() {
  std::printf("%-8s %-19s %2s %2s %2s %7s %9s %9s %6s %6s %6s\n", "path", "operation", "D", "E", "P", "device",
              "endpoint", "registry", "floor", "ratio", "bound");
  Worst worst;
  bool overBound = false;
  for (bool endpointPath : {false, true}) {
    for (int devices : {1, 2, 4}) {
      // The legacy path never looks at endpoints: one machine per device count.
      const std::vector<int> endpointCounts = endpointPath ? std::vector<int>{1, 4, 8} : std::vector<int>{0};
      const std::vector<int> propertyCounts = endpointPath ? std::vector<int>{2, 10} : std::vector<int>{0};
      for (int endpoints : endpointCounts)
        for (int properties : propertyCounts)
          if (!Measure(Shape{endpointPath, devices, endpoints, properties}, worst, overBound)) return 2;
    }
  }
  std::printf("worst ratio %.2f at %s\n", worst.ratio, worst.where.c_str());
  return overBound ? 1 : 0;
}
