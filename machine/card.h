// The sound card behind the device service, without COM: its devices, their controls and event
// sources, the connections advised on them with their cookies and pauses, the operations that fail,
// what the card's users did to it, and the events waiting to be delivered. The simulated service
// and the substitute out-of-process service are skins over this one card: each turns a COM call
// into a call here and the answer back into an HRESULT, so the two cannot answer a call apart.
//
// The card takes no lock and calls nobody: its skin holds its own lock around every call, then
// hands out the events and effects the call left (TakeEvents, TakeEffects) and calls the sinks
// without that lock.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/model.h"

namespace machine {

// What a call on the card answers; the skin's HRESULT for each is the contract's.
enum class CardAnswer {
  Ok,
  NotFound,         // a user's change that found nothing to act on (S_FALSE): nothing changed
  Failed,           // E_FAIL: a failing operation, a device that is gone, past the last feature
  InvalidArgument,  // E_INVALIDARG: an index, id, size or cookie the device does not have
  NoInterface,      // E_NOINTERFACE: a control the device lacks
  NotImplemented,   // E_NOTIMPL: the interfaces' reserved slots
};

// The controls of a device; each carries the event source of the same kind.
using CardControl = EventSource;

// The HRESULT the contract gives each answer, as its 32 bits.
int32_t CardResult(CardAnswer answer);

// A device as the objects made for it name it: the card's description it was made from, and its
// index there. An object of an earlier description reaches no device of the current one.
struct CardDeviceRef {
  uint64_t generation = 0;
  int index = -1;
};

// One Notify for one connection, raised and not yet delivered. `thread` is the thread that advised
// it, for a skin that delivers there.
struct CardEvent {
  uint64_t generation = 0;
  int device = -1;
  EventSource source = EventSource::Layout;
  uint32_t cookie = 0;
  uint32_t thread = 0;
  uint32_t code = 0;
  int32_t parameter = 0;
};

// What a feature list remembers between its calls: the entry its latest GetFeatureEntry returned,
// which GetFeatureValue and SetFeatureValue then use for that entry's id. Each list object has one.
struct FeatureCursor {
  int latestEntry = -1;
};

// What the card's users did to one device since the latest ResetCounts, and what is open now.
struct CardCounts {
  uint32_t selections = 0;     // SelectItem calls, through any instance, whatever their result
  uint32_t pauses = 0;         // PauseEvents calls on the device's sources, whatever their result
  uint32_t featureWrites = 0;  // SetFeatureValue calls, whatever their result
  uint32_t pausedCookies = 0;  // now: cookies left paused
  uint32_t connections = 0;    // now: advise connections open
};

class Card {
 public:
  // Decides whether a call of an operation on a device fails, counting the call. The card's own
  // decision counts calls per device and operation from the description on and fails those the
  // description's failures name; a machine with failure injection of its own puts its own here.
  using FailureCheck = std::function<bool(Operation operation, int device)>;

  Card();

  // ---- the description
  // Forgets every device, connection, event and count; cookies start again at 1. Objects made for
  // the earlier devices reach none from now on. Returns the connections dropped, with their sinks.
  struct Dropped {
    uint32_t cookie = 0;
    void* sink = nullptr;
  };
  std::vector<Dropped> Reset();
  // Adds a device after the others; the set-up's failures fail its calls. Returns its index, or -1
  // (and adds nothing) when its current item is outside its layouts (an empty list takes item 0).
  int AddDevice(const CardDeviceSetup& setup);
  // One more failing operation of a device (false when there is no such device).
  bool AddFailure(int device, const Failure& failure);
  void SetFailureCheck(FailureCheck check) { failureCheck_ = std::move(check); }
  // The card's own decision, counting the call: for a check that looks at each call besides.
  bool OwnFailureCheck(Operation operation, int device);
  int DeviceCount() const { return static_cast<int>(devices_.size()); }
  uint64_t Generation() const { return generation_; }
  CardDeviceRef Ref(int index) const { return CardDeviceRef{generation_, index}; }

  // ---- the device service's operations, as its users call them
  // ICardDeviceList: the first index past the list ends it.
  CardAnswer GetDevice(uint32_t index);
  // ICardDevice. `size` is the descriptor's size field, as the caller set it; the name fills
  // `name` (kDescriptorNameBytes), NUL-terminated when shorter than the field.
  CardAnswer GetDescriptor(const CardDeviceRef& device, uint32_t size, char* name);
  // A control of the kind, or none (NoInterface) when the device lacks it. `featureList`: whether
  // the layout control gives its feature list.
  CardAnswer GetControl(const CardDeviceRef& device, std::optional<CardControl> kind, bool* featureList);
  // ISpeakerLayoutControl
  CardAnswer GetItemCount(const CardDeviceRef& device, uint32_t* count);
  // The item's layout, and its display name as the maker's items carry one before the layout.
  CardAnswer GetItem(const CardDeviceRef& device, uint32_t index, Guid* layout, std::string* name);
  CardAnswer GetCurrentItem(const CardDeviceRef& device, uint32_t* index);
  CardAnswer SelectItem(const CardDeviceRef& device, uint32_t index);
  // IFeatureList
  CardAnswer GetFeatureEntry(const CardDeviceRef& device, FeatureCursor& list, uint32_t index, uint32_t* id,
                             uint32_t* value);
  CardAnswer GetFeatureValue(const CardDeviceRef& device, FeatureCursor& list, uint32_t id, uint32_t* value);
  CardAnswer SetFeatureValue(const CardDeviceRef& device, FeatureCursor& list, uint32_t id, uint32_t value);
  // IOperatingModeControl, IJackSenseControl
  CardAnswer GetCurrentMode(const CardDeviceRef& device, Guid* mode);
  CardAnswer GetJackState(const CardDeviceRef& device, uint32_t* state);
  CardAnswer GetSetting(const CardDeviceRef& device, uint32_t id, uint32_t* value);
  // IEventSource. `sink` is the caller's sink, which the skin holds while the connection is open;
  // `thread` the thread that advised it.
  CardAnswer Advise(const CardDeviceRef& device, EventSource source, void* sink, uint32_t thread, uint32_t* cookie);
  // The sink the connection held, for the skin to let go of, in `sink`.
  CardAnswer Unadvise(const CardDeviceRef& device, EventSource source, uint32_t cookie, void** sink);
  // `changed`: whether the cookie went from listening to paused, or back.
  CardAnswer PauseEvents(const CardDeviceRef& device, EventSource source, uint32_t cookie, bool* changed);
  CardAnswer ResumeEvents(const CardDeviceRef& device, EventSource source, uint32_t cookie, bool* changed);
  // The reserved slots of every interface.
  static CardAnswer Reserved() { return CardAnswer::NotImplemented; }

  // ---- changes a user makes on the card (whether or not anyone is advised)
  // Each raises its source's event: EVENT_JACK for the jack and the detection setting,
  // EVENT_PROPERTY with PROPERTY_MODE for the mode, EVENT_LAYOUT for a layout the user chose.
  // InvalidArgument for a device the card does not have.
  CardAnswer SetJack(int device, uint32_t state);
  CardAnswer SetDetection(int device, uint32_t value);
  CardAnswer SetMode(int device, const Guid& mode);
  // The first item with the layout; NotFound, with nothing changed or raised, when none has it.
  CardAnswer SelectLayout(int device, const Guid& layout);
  // One raw Notify, once, through the first connection of the device that is advised and not
  // paused: on its mode source, else its layout source, else its jack source. NotFound when there
  // is none.
  CardAnswer Notify(int device, uint32_t code, int32_t parameter);
  // Replaces the device's feature list (for tests of lists no description can write).
  CardAnswer SetFeatures(int device, const std::vector<CardFeature>& features);

  // ---- what the card holds and what was done to it
  // The current item's layout; none when the current item is no item (or there is no device).
  std::optional<Guid> Layout(int device) const;
  uint32_t CurrentItem(int device) const;
  Guid Mode(int device) const;
  std::vector<CardFeature> Features(int device) const;
  std::optional<CardCounts> Counts(int device) const;
  // Starts the counts again; the next layout control handed out is the first again.
  void ResetCounts();

  // ---- what the calls left for the skin
  // The events raised since the last take, in order. A paused cookie's events were dropped.
  std::deque<CardEvent> TakeEvents();
  bool HasEvents() const { return !events_.empty(); }
  // The sink an event is for, if its connection is still open now; null otherwise.
  void* SinkFor(const CardEvent& event) const;
  // What the users did that anyone could observe (selections, pauses, resumes, unadvises, feature
  // writes), since the last take, in order.
  std::vector<Effect> TakeEffects();

 private:
  struct Connection {
    uint32_t cookie = 0;
    void* sink = nullptr;
    uint32_t thread = 0;
    bool paused = false;
  };
  struct Device {
    CardDeviceSetup setup;
    uint32_t current = 0;
    Guid mode;
    uint32_t jack = 0;
    uint32_t detection = 0;
    std::vector<CardFeature> features;
    std::vector<Failure> failures;
    std::vector<uint32_t> calls;  // by operation, since the description
    std::vector<Connection> sources[3];
    CardCounts counts;
    bool layoutControlGiven = false;  // since the latest ResetCounts
  };

  Device* Find(const CardDeviceRef& device);
  const Device* Find(int index) const;
  Device* Find(int index);
  bool Fails(int index, Operation operation);
  Connection* FindConnection(Device& device, EventSource source, uint32_t cookie);
  CardFeature* EntryFor(Device& device, const FeatureCursor& list, uint32_t id);
  CardAnswer SetPaused(const CardDeviceRef& ref, EventSource source, uint32_t cookie, bool paused, bool* changed);
  void Raise(Device& device, int index, EventSource source, uint32_t code, int32_t parameter);
  // A user's change on a device, then its source's event.
  CardAnswer Change(int index, EventSource source, uint32_t code, int32_t parameter,
                    const std::function<void(Device&)>& apply);

  std::vector<Device> devices_;
  uint32_t nextCookie_ = 1;  // 0 is never a cookie: a record that was never advised holds it
  uint64_t generation_ = 1;
  std::deque<CardEvent> events_;
  std::vector<Effect> effects_;
  FailureCheck failureCheck_;
};

// The bytes of a descriptor's name field.
constexpr uint32_t kDescriptorNameBytes = 512;
// The descriptor's size, as its users set it: the size field and the name.
constexpr uint32_t kDescriptorBytes = 4 + kDescriptorNameBytes;

}  // namespace machine
