// The machine a scenario runs on, as the runner sees it: the set-up, the changes and the read-backs
// that scenario files name. The runner's parser and checks know only this interface; one
// implementation drives the simulated platform, another may drive the real module on Windows.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scenario {

// A GUID as its 16 bytes in memory order (Data1, Data2, Data3 little-endian, then Data4), the form
// in which the registry stores a layout and the device service compares them.
struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid& other) const { return bytes == other.bytes; }
  bool operator!=(const Guid& other) const { return bytes != other.bytes; }
};

enum class Hive { LocalMachine, CurrentUser };

// Registry value types, with the numbers the registry gives them.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

struct RegData {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RegData& other) const { return type == other.type && bytes == other.bytes; }
};

// How the version query of the running Windows answers.
struct WindowsVersion {
  enum class Query { Extended, PlainOnly, Fails };
  Query query = Query::Extended;
  uint32_t platformId = 2;
  uint32_t major = 5;
  uint32_t minor = 1;
  uint32_t servicePack = 3;
};

// A device service operation that fails on a device (or the endpoint service, or the shell):
// always (nth 0) or only on its nth call, calls counted from the start of the file.
struct Failure {
  std::string operation;
  uint32_t nth = 0;
};

struct FeatureSetup {
  uint32_t id = 0;
  uint32_t value = 0;
  bool readable = true;
};

// One card device, its defaults already applied by the parser.
struct CardDeviceSetup {
  std::string name;
  std::vector<Guid> layouts;    // the layout control's items in order
  uint32_t currentItem = 0;     // index into layouts
  Guid mode;
  bool jackIn = false;
  uint32_t detection = 1;       // value of setting 1
  std::vector<FeatureSetup> features;
  bool noFeatureListOnControl = false;
  bool withoutLayoutControl = false;
  bool withoutModeControl = false;
  bool withoutJackControl = false;
  bool descriptorFails = false;
  std::vector<Failure> failures;
};

struct PropertySetup {
  std::string text;
  bool wide = true;  // VT_LPWSTR; false: VT_LPSTR
};

// One active (or inactive) render endpoint, its defaults already applied by the parser.
struct EndpointSetup {
  enum class Topology { OtherPart, Spdif, None, Unconnected };
  std::string id;
  bool hasFormat = true;
  uint32_t channels = 2;
  uint32_t formatSize = 40;
  bool hasSpeakers = true;
  uint32_t speakers = 0x3;
  std::vector<PropertySetup> properties;  // in the order given
  Topology topology = Topology::OtherPart;
  bool active = true;
};

enum class EndpointNotification { PhysicalSpeakers, PhysicalSpeakersPid, Other };

struct ToolLaunch {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
  int show = 0;
};

// An endpoint's speaker set-up as Windows holds it now.
struct EndpointNow {
  bool hasFormat = false;
  uint32_t formatSize = 0;  // bytes of the device format blob
  uint32_t channels = 0;    // the format's channel count, when it is long enough to hold one
  bool hasSpeakers = false;
  uint32_t speakers = 0;  // the physical speakers, when set
};

struct WindowState {
  bool exists = false;
  bool visible = false;
  int controls = 0;
};

// Who did something the trace shows: the host thread, the module's own thread, the endpoint
// service's thread, another thread, or Windows itself (an endpoint changed by the user or the tool).
enum class TraceActor { Host, ModuleThread, ServiceThread, Other, Windows };
struct TraceEvent {
  TraceActor actor = TraceActor::Host;
  std::string text;
};

// The work a machine may do for one command before it counts as not coming to rest.
constexpr int kSettleWorkLimit = 10000;

class Machine {
 public:
  virtual ~Machine() = default;

  // ---- set-up
  virtual void SetWindowsVersion(const WindowsVersion& version) = 0;
  virtual void AddCardDevice(const CardDeviceSetup& device) = 0;
  virtual void SetDeviceServiceAbsent() = 0;
  virtual void AddInterface(const Guid& interfaceClass, const std::string& devicePath) = 0;
  virtual void AddDirectSoundDevice(const std::string& description, const std::string& module, bool createFails) = 0;
  virtual void AddEndpoint(const EndpointSetup& endpoint) = 0;
  virtual void FailEndpointService(const Failure& failure) = 0;
  virtual void FailShell(const Failure& failure) = 0;
  // Result that a start of the speaker-setup tool gives (above 32: started).
  virtual void SetToolResult(uint32_t result) = 0;
  virtual void FailDeviceOperation(int device, const Failure& failure) = 0;

  // ---- the registry, from Windows' side (at any time)
  virtual void RegistryCreateKey(Hive hive, const std::string& key) = 0;
  virtual void RegistrySetValue(Hive hive, const std::string& key, const std::string& value, const RegData& data) = 0;
  virtual void RegistryDeleteValue(Hive hive, const std::string& key, const std::string& value) = 0;
  virtual void RegistryDeleteKey(Hive hive, const std::string& key) = 0;

  // ---- the module. Counts of the read-backs run from the latest Start (from the beginning of the
  // file before any).
  virtual void Start() = 0;   // load if not loaded, then InitDLL on the host thread
  virtual void Stop() = 0;    // ReleaseDLL (loads the module first if it is not loaded)
  virtual void Unload() = 0;  // unload if loaded

  // ---- changes on the card and in Windows
  virtual void CardJack(int device, bool pluggedIn) = 0;
  virtual void CardDetection(int device, uint32_t value) = 0;
  virtual void CardMode(int device, const Guid& mode) = 0;
  virtual void CardSelectLayout(int device, const Guid& layout) = 0;
  virtual void CardNotify(int device, uint32_t code, int32_t parameter) = 0;
  virtual void EndpointChange(int endpoint, std::optional<uint32_t> channels, std::optional<uint32_t> speakers) = 0;
  virtual void EndpointNotify(int endpoint, EndpointNotification kind, uint32_t pid) = 0;

  // Lets the machine become quiet: host messages dispatched, other threads waiting, nothing in
  // flight. Called after every command. False when it did not come to rest within the work one
  // command may cause (kSettleWorkLimit host messages, tool starts and endpoint notifications).
  virtual bool Settle() = 0;

  // ---- read-backs
  virtual std::optional<Guid> CardLayout(int device) = 0;  // none: no current item can be read
  virtual int CardSelections(int device) = 0;
  virtual int CardPauses(int device) = 0;
  virtual int CardPausedCookies(int device) = 0;
  virtual int CardFeatureWrites(int device) = 0;
  virtual bool RegistryKeyExists(Hive hive, const std::string& key) = 0;
  virtual std::optional<RegData> RegistryValue(Hive hive, const std::string& key, const std::string& value) = 0;
  virtual int RegistryWrites(Hive hive, const std::string& key, const std::string& value) = 0;
  virtual int Posts() = 0;
  virtual EndpointNow Endpoint(int endpoint) = 0;
  virtual std::vector<ToolLaunch> ToolLaunches() = 0;
  virtual WindowState Window() = 0;
  virtual int ComInitDepth() = 0;
  virtual int ModuleThreads() = 0;
  virtual std::vector<std::string> Registrations() = 0;  // what of the module is still registered
  virtual std::vector<std::string> Leaks() = 0;          // everything still open, and misuse found

  // ---- trace: what an observer saw the module do since the last call, in order.
  virtual std::vector<TraceEvent> TakeTrace() = 0;
};

}  // namespace scenario
