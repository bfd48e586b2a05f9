// What a machine for the module is made of, as plain data: the card's devices, Windows' version,
// registry values and audio endpoints as a scenario sets them up, the tool launches and the effects
// an observer can see, and the operations that can be made to fail. The simulated platform builds
// its machine from these records and reports in them; the scenario runner parses into them and
// judges from them; a machine on real Windows takes the same records. Nothing here depends on
// Windows' headers or on the simulation.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "machine/operations.h"

namespace machine {

// A GUID as its 16 bytes in memory order (Data1, Data2, Data3 little-endian, then Data4): the form
// in which the registry stores a layout and the device service compares them.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  Guid() = default;
  // From a GUID of the platform's declarations (anything with Data1 to Data4 in 16 bytes): the same
  // bytes. Implicit, so that the platform's named GUIDs serve wherever a machine takes a Guid.
  template <typename PlatformGuid,
            typename = std::enable_if_t<sizeof(PlatformGuid) == 16 && std::is_trivially_copyable_v<PlatformGuid> &&
                                        sizeof(std::declval<PlatformGuid>().Data4) == 8>>
  Guid(const PlatformGuid& guid) {  // NOLINT(google-explicit-constructor)
    std::memcpy(bytes.data(), &guid, bytes.size());
  }
  // The same bytes as a GUID of the platform.
  template <typename PlatformGuid>
  PlatformGuid As() const {
    static_assert(sizeof(PlatformGuid) == 16, "a GUID is 16 bytes");
    PlatformGuid guid;
    std::memcpy(&guid, bytes.data(), bytes.size());
    return guid;
  }

  bool operator==(const Guid& other) const { return bytes == other.bytes; }
  bool operator!=(const Guid& other) const { return bytes != other.bytes; }
};

// ---- the registry
enum class Hive { LocalMachine, CurrentUser };

// Registry value types, with the numbers the registry gives them.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

struct RegData {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RegData& other) const { return type == other.type && bytes == other.bytes; }
  bool operator!=(const RegData& other) const { return !(*this == other); }
};

// ---- Windows
// How the version query of the running Windows answers. The default is Windows XP with service
// pack 3.
struct WindowsVersion {
  enum class Query {
    Extended,   // both the extended and the plain query answer
    PlainOnly,  // the extended query fails, the plain one answers
    Fails,      // both fail
  };
  Query query = Query::Extended;
  uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
  uint32_t major = 5;
  uint32_t minor = 1;
  uint32_t servicePack = 3;  // major number
};

// ---- the card's devices
// One entry of a device's feature list.
struct CardFeature {
  uint32_t id = 0;
  uint32_t value = 0;
  bool readable = true;  // false: its value cannot be read, and a write leaves it so
};

// An operation that fails on its device, its endpoint service or its shell: always (nth 0) or only
// on its nth call, calls counted from the machine's start.
struct Failure {
  Operation operation = Operation::CoInitialize;
  uint32_t nth = 0;
};

// The layout control's items of a device that does not say: headphones stereo quad 5.1 6.1 7.1.
std::vector<Guid> DefaultCardLayouts();
Guid DefaultCardMode();  // gaming
// The item a device starts on when its set-up names none: the first that is not headphones, or 0.
uint32_t FirstSpeakerItem(const std::vector<Guid>& layouts);

// A device of the card's device service as the service lists it.
struct CardDeviceSetup {
  std::string name;  // a name of 512 characters or more fills the descriptor without a terminator
  std::vector<Guid> layouts = DefaultCardLayouts();  // the layout control's items, in order
  int currentItem = -1;  // index into layouts; -1: FirstSpeakerItem(layouts)
  Guid mode = DefaultCardMode();
  uint32_t jackState = 0;  // non-zero: headphones plugged in
  uint32_t detection = 1;  // value of jack-sense setting 1
  std::vector<CardFeature> features;
  // The first layout control handed out for the device after each start of the counts (the one the
  // module's set-up keeps) gives no feature list; every later one does.
  bool noFeatureListOnControl = false;
  bool withoutLayoutControl = false;
  bool withoutModeControl = false;
  bool withoutJackControl = false;
  bool descriptorFails = false;
  std::vector<Failure> failures;  // of the device service's operations on this device
};

// ---- audio endpoints
enum class EndpointTopology {
  OtherPart,    // the first connector leads to a part that is not an S/PDIF interface
  Spdif,        // the first connector leads to an S/PDIF interface
  None,         // no device topology can be activated
  Unconnected,  // the first connector is connected to nothing
};

struct EndpointProperty {
  std::string text;
  bool wide = true;  // true: VT_LPWSTR; false: VT_LPSTR
};

// One render endpoint. Its property store holds exactly `properties` in this order, then the
// physical speakers if it has them, then the device format if it has one. The format is a
// WAVEFORMATEXTENSIBLE cut or padded to formatSize bytes.
struct EndpointSetup {
  std::string id;
  uint16_t channels = 2;
  uint32_t formatSize = 40;
  bool hasFormat = true;
  bool hasSpeakers = true;
  uint32_t speakers = 0x3;
  std::vector<EndpointProperty> properties;
  EndpointTopology topology = EndpointTopology::OtherPart;
  bool active = true;  // false: present but not active, so no active render collection lists it
};

// The endpoint's device format as its store holds it: a 16-bit 48 kHz WAVEFORMATEXTENSIBLE with the
// endpoint's channels and physical speakers as its channel mask, cut or padded to formatSize (a
// plain PCM format tag when shorter than the extensible format).
std::vector<uint8_t> DeviceFormatBlob(const EndpointSetup& endpoint);

// An endpoint's speaker set-up as Windows holds it now.
struct EndpointState {
  bool hasFormat = false;
  uint32_t formatSize = 0;  // bytes of the device format blob
  uint16_t channels = 0;    // the format's channel count; the blob holds it only when long enough
  bool hasSpeakers = false;
  uint32_t speakers = 0;    // the physical speakers, when set
};

// ---- what an observer sees
// A start of a program through the shell, whatever its result.
struct ToolLaunch {
  std::string verb;
  std::string file;
  std::string parameters;
  bool hasDirectory = false;
  std::string directory;
  int show = 0;
  int result = 0;

  // What a shell start was asked for; a null text is empty (and a null directory says so). The
  // result is the caller's to fill in once the start has been made.
  static ToolLaunch Asked(const char* verb, const char* file, const char* parameters, const char* directory,
                          int show);
};

// Who did something: the host thread, a thread the module made, the endpoint service's thread,
// another thread, or Windows itself (an endpoint changed by the user or the speaker-setup tool).
enum class Actor { Host, ModuleThread, ServiceThread, Other, Windows };

// The event sources of a card device.
enum class EventSource { Layout, Mode, Jack };

// The kinds of observable effects, with the name each goes by.
#define TAVRIN_EFFECT_KINDS(X)             \
  X(Select, "select")                      \
  X(Pause, "pause")                        \
  X(Resume, "resume")                      \
  X(Unadvise, "unadvise")                  \
  X(FeatureWrite, "feature-write")         \
  X(KeyCreated, "key-created")             \
  X(ValueSet, "value-set")                 \
  X(KeyDeleted, "key-deleted")             \
  X(ValueDeleted, "value-deleted")         \
  X(Posted, "posted")                      \
  X(Launched, "launched")                  \
  X(ComInit, "com-init")                   \
  X(ComInitRefused, "com-init-refused")    \
  X(ComUninit, "com-uninit")               \
  X(EndpointChanged, "endpoint-changed")   \
  X(WrongApartmentCall, "wrong-apartment-call") \
  X(MachineNote, "machine-note")

enum class EffectKind {
#define TAVRIN_EFFECT_KIND(kind, name) kind,
  TAVRIN_EFFECT_KINDS(TAVRIN_EFFECT_KIND)
#undef TAVRIN_EFFECT_KIND
};
const char* EffectKindName(EffectKind kind);

// One thing the module did that anyone could observe, or a change Windows made. Each kind fills
// the fields its factory takes; the others keep their defaults, so two effects compare equal when
// they are the same thing done by the same actor.
struct Effect {
  EffectKind kind = EffectKind::Select;
  Actor actor = Actor::Host;
  // Select, Pause, Resume, Unadvise, FeatureWrite: the card device, and the event source concerned.
  int device = -1;
  EventSource source = EventSource::Layout;
  uint32_t item = 0;       // Select: the item selected
  Guid layout;             // Select: that item's layout
  uint32_t cookie = 0;     // Unadvise: the cookie given
  uint32_t featureId = 0;  // FeatureWrite
  uint32_t featureValue = 0;
  // KeyCreated, ValueSet, KeyDeleted, ValueDeleted: the key (as named in the tree, below its root),
  // the value's name as the registry keeps it, and what was set.
  Hive hive = Hive::LocalMachine;
  std::string key;
  std::string valueName;
  RegData value;
  // Posted: the message, and whether it went to a window (else to the thread's queue).
  uint32_t message = 0;
  bool toWindow = false;
  // Launched
  ToolLaunch launch;
  // ComInit, ComUninit: the thread's initialisation depth after the call.
  int depth = 0;
  // EndpointChanged: the endpoint, and its set-up after the change.
  int endpoint = -1;
  std::string endpointId;
  uint16_t channels = 0;
  bool hasSpeakers = false;
  uint32_t speakers = 0;
  // WrongApartmentCall: the object called from outside the apartment that obtained it. MachineNote:
  // what a machine did itself in Windows' stead, or how it stands in for what the file named.
  std::string object;

  static Effect Select(int device, uint32_t item, const Guid& layout);
  static Effect Pause(int device, EventSource source);
  static Effect Resume(int device, EventSource source);
  static Effect Unadvise(int device, EventSource source, uint32_t cookie);
  static Effect FeatureWrite(int device, uint32_t id, uint32_t value);
  static Effect KeyCreated(Hive hive, const std::string& key);
  static Effect ValueSet(Hive hive, const std::string& key, const std::string& valueName, const RegData& value);
  static Effect KeyDeleted(Hive hive, const std::string& key);
  static Effect ValueDeleted(Hive hive, const std::string& key, const std::string& valueName);
  static Effect Posted(uint32_t message, bool toWindow);
  static Effect Launched(const ToolLaunch& launch);
  static Effect ComInit(int depth);
  static Effect ComInitRefused();
  static Effect ComUninit(int depth);
  static Effect EndpointChanged(int endpoint, const std::string& id, uint16_t channels, bool hasSpeakers,
                                uint32_t speakers);
  static Effect WrongApartmentCall(const std::string& object);
  static Effect MachineNote(const std::string& text);
  // The same effect by another actor.
  Effect By(Actor who) const;

  bool operator==(const Effect& other) const;
  bool operator!=(const Effect& other) const { return !(*this == other); }
};

bool operator==(const ToolLaunch& a, const ToolLaunch& b);

}  // namespace machine
