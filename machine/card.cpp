/*
 * Answers calls on a sound card held entirely in memory and records what follows from them. A
 * service operation looks up its device by the caller's generation and index, usually asks the
 * failure check, which counts the call, then validates its arguments and reads or changes the
 * device. Raise turns changes into queued events, one per listening connection, while observable
 * calls are added to a separate list of effects. Both wait until the caller takes them, and
 * SinkFor then finds the sink an event belongs to. Reset moves to a new generation, which cuts off
 * references and events of the earlier one.
 */
#include "machine/card.h"

#include <algorithm>
#include <cstring>

#include "contract/card_events.h"
#include "machine/words.h"

namespace machine {
namespace {

// Each row of the operation list becomes +1, so a list of three rows gives 0 +1 +1 +1 = 3. The
// counters of a device are sized by this sum and indexed by the operation's numeric value, so
// those values must stay below it.
#define TAVRIN_COUNT_OPERATION(name, part, namedBy) +1
constexpr size_t kOperations = 0 TAVRIN_MACHINE_OPERATIONS(TAVRIN_COUNT_OPERATION);
#undef TAVRIN_COUNT_OPERATION

// The enumerator's value is the position in Device::sources, which has three places: a further
// source needs a larger array.
size_t SourceIndex(EventSource source) { return static_cast<size_t>(source); }

}  // namespace

// The failure codes have their top bit set, so they are written as unsigned and cast to keep the
// 32 bits; as int32_t they are negative. NotFound gives 1, which COM's success test accepts.
int32_t CardResult(CardAnswer answer) {
  switch (answer) {
    case CardAnswer::Ok:
      return 0;  // S_OK
    case CardAnswer::NotFound:
      return 1;  // S_FALSE
    case CardAnswer::InvalidArgument:
      return static_cast<int32_t>(0x80070057u);  // E_INVALIDARG
    case CardAnswer::NoInterface:
      return static_cast<int32_t>(0x80004002u);  // E_NOINTERFACE
    case CardAnswer::NotImplemented:
      return static_cast<int32_t>(0x80004001u);  // E_NOTIMPL
    // Leaves the switch for the shared return below, which also serves a value outside the
    // enumerators.
    case CardAnswer::Failed:
      break;
  }
  return static_cast<int32_t>(0x80004005u);  // E_FAIL
}

Card::Card() {
  // The check holds this card's address, so the card must stay where it was built while this check
  // is installed.
  failureCheck_ = [this](Operation operation, int device) { return OwnFailureCheck(operation, device); };
}

// The sinks are gathered before the devices go, because the connections are their only record
// here. Waiting effects are discarded too, while the installed failure check stays.
std::vector<Card::Dropped> Card::Reset() {
  std::vector<Dropped> dropped;
  for (Device& device : devices_)
    for (auto& source : device.sources)
      for (const Connection& connection : source) dropped.push_back(Dropped{connection.cookie, connection.sink});
  devices_.clear();
  nextCookie_ = 1;
  // Cookies restart at 1, so an old event for cookie 1 could match a new connection; the changed
  // generation keeps them apart.
  ++generation_;
  events_.clear();
  effects_.clear();
  return dropped;
}

int Card::AddDevice(const CardDeviceSetup& setup) {
  Device device;
  device.setup = setup;
  // A negative item leaves the choice to FirstSpeakerItem. Otherwise, with three layouts, 2 is
  // accepted and 3 returns -1; with no layouts, 0 is the only non-negative value accepted.
  if (setup.currentItem < 0) {
    device.current = FirstSpeakerItem(setup.layouts);
  } else if (static_cast<size_t>(setup.currentItem) < setup.layouts.size() ||
             (setup.layouts.empty() && setup.currentItem == 0)) {
    device.current = static_cast<uint32_t>(setup.currentItem);
  } else {
    return -1;
  }
  // These are working copies that later calls change, while the layouts continue to be read from
  // the set-up.
  device.mode = setup.mode;
  device.jack = setup.jackState;
  device.detection = setup.detection;
  device.features = setup.features;
  device.failures = setup.failures;
  // One zeroed counter per operation must exist before OwnFailureCheck indexes the vector.
  device.calls.assign(kOperations, 0);
  devices_.push_back(std::move(device));
  return static_cast<int>(devices_.size()) - 1;
}

// The failure's number is compared with counts already running: after three calls of an operation,
// adding one with nth 2 does not affect the fourth.
bool Card::AddFailure(int index, const Failure& failure) {
  Device* device = Find(index);
  if (!device) return false;
  device->failures.push_back(failure);
  return true;
}

// The pointer leads into the device vector, so AddDevice and Reset can invalidate it.
const Card::Device* Card::Find(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return nullptr;
  return &devices_[static_cast<size_t>(index)];
}

Card::Device* Card::Find(int index) {
  // Casting the const away is sound because this overload runs only on a card that is not const.
  return const_cast<Device*>(static_cast<const Card*>(this)->Find(index));
}

Card::Device* Card::Find(const CardDeviceRef& ref) { return ref.generation == generation_ ? Find(ref.index) : nullptr; }

bool Card::OwnFailureCheck(Operation operation, int index) {
  Device* device = Find(index);
  if (!device) return false;
  // Counted before the comparison, so the first call is number 1. A failure with nth 2 hits the
  // second call alone, and one with nth 0 hits each call of its operation.
  const uint32_t call = ++device->calls[static_cast<size_t>(operation)];
  for (const Failure& failure : device->failures)
    if (failure.operation == operation && (failure.nth == 0 || failure.nth == call)) return true;
  return false;
}

// Asking counts the call under the card's own check, so an operation asks once. Callers test the
// device first, and the short-circuit keeps calls on a missing device out of the count.
bool Card::Fails(int index, Operation operation) { return failureCheck_(operation, index); }

Card::Connection* Card::FindConnection(Device& device, EventSource source, uint32_t cookie) {
  for (Connection& connection : device.sources[SourceIndex(source)])
    if (connection.cookie == cookie) return &connection;
  return nullptr;
}

// The entry the latest GetFeatureEntry on this list returned, when it has the id; otherwise the
// first entry with the id.
CardFeature* Card::EntryFor(Device& device, const FeatureCursor& list, uint32_t id) {
  // This matters when an id occurs twice. With ids 5, 7, 5 and entry 2 returned last, id 5 means
  // entry 2; after entry 1 it means entry 0. The bounds test is needed because SetFeatures may
  // have shortened the list since.
  if (list.latestEntry >= 0 && static_cast<size_t>(list.latestEntry) < device.features.size() &&
      device.features[static_cast<size_t>(list.latestEntry)].id == id)
    return &device.features[static_cast<size_t>(list.latestEntry)];
  for (CardFeature& feature : device.features)
    if (feature.id == id) return &feature;
  return nullptr;
}

// Every connection of the source that is not paused gets the event: a paused cookie's events are
// dropped, not kept for later.
void Card::Raise(Device& device, int index, EventSource source, uint32_t code, int32_t parameter) {
  // Pausing is judged here, when the event is raised: one already queued stays queued if its
  // cookie is paused later. The event carries the cookie and not the sink, so a connection closed
  // before delivery is noticed.
  for (const Connection& connection : device.sources[SourceIndex(source)])
    if (!connection.paused)
      events_.push_back(CardEvent{generation_, index, source, connection.cookie, connection.thread, code, parameter});
}

// ---- the service's operations. A device that is gone (an object of an earlier description)
// answers every call with a failure, as a server answers for an object it no longer has.

CardAnswer Card::GetDevice(uint32_t index) {
  // Clamped before narrowing: 0xFFFFFFFF becomes 0x7FFFFFFF, a position far past the list, and not
  // -1.
  Device* device = Find(static_cast<int>(std::min<uint32_t>(index, 0x7FFFFFFF)));
  if (!device) return CardAnswer::InvalidArgument;
  if (Fails(static_cast<int>(index), Operation::GetDevice)) return CardAnswer::Failed;
  return CardAnswer::Ok;
}

CardAnswer Card::GetDescriptor(const CardDeviceRef& ref, uint32_t size, char* name) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetDescriptor)) return CardAnswer::Failed;
  // Tested after the failure check, so the call is counted even when the set-up makes every
  // descriptor fail.
  if (device->setup.descriptorFails) return CardAnswer::Failed;
  if (size != kDescriptorBytes) return CardAnswer::InvalidArgument;
  // A name as long as the field or longer fills it without a terminator.
  const std::string& text = device->setup.name;
  const size_t length = std::min<size_t>(text.size(), kDescriptorNameBytes);
  std::memcpy(name, text.data(), length);
  // Only the byte after the text is set; the rest of the field keeps what the caller had in it.
  if (length < kDescriptorNameBytes) name[length] = '\0';
  return CardAnswer::Ok;
}

// An empty kind equals no control and ends in NoInterface. The featureList output may be null and
// is written only for a layout control.
CardAnswer Card::GetControl(const CardDeviceRef& ref, std::optional<CardControl> kind, bool* featureList) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetControl)) return CardAnswer::Failed;
  const CardDeviceSetup& setup = device->setup;
  if (kind == CardControl::Layout && !setup.withoutLayoutControl) {
    // The first layout control after each start of the counts is the one the module's set-up
    // keeps.
    const bool first = !device->layoutControlGiven;
    // Set even when the caller passed no featureList, so such a call uses up the first control.
    // With noFeatureListOnControl the first call reports false and the second true.
    device->layoutControlGiven = true;
    if (featureList) *featureList = !(setup.noFeatureListOnControl && first);
    return CardAnswer::Ok;
  }
  if (kind == CardControl::Mode && !setup.withoutModeControl) return CardAnswer::Ok;
  if (kind == CardControl::Jack && !setup.withoutJackControl) return CardAnswer::Ok;
  return CardAnswer::NoInterface;
}

CardAnswer Card::GetItemCount(const CardDeviceRef& ref, uint32_t* count) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetItemCount)) return CardAnswer::Failed;
  *count = static_cast<uint32_t>(device->setup.layouts.size());
  return CardAnswer::Ok;
}

CardAnswer Card::GetItem(const CardDeviceRef& ref, uint32_t index, Guid* layout, std::string* name) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetItem)) return CardAnswer::Failed;
  // The outputs are untouched on failure, here and in the other reading operations.
  if (index >= device->setup.layouts.size()) return CardAnswer::InvalidArgument;
  *layout = device->setup.layouts[index];
  *name = LayoutWord(*layout);
  return CardAnswer::Ok;
}

CardAnswer Card::GetCurrentItem(const CardDeviceRef& ref, uint32_t* index) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetCurrentItem)) return CardAnswer::Failed;
  *index = device->current;
  return CardAnswer::Ok;
}

CardAnswer Card::SelectItem(const CardDeviceRef& ref, uint32_t index) {
  Device* device = Find(ref);
  if (!device) return CardAnswer::Failed;
  // Counted ahead of the failure check and the range test, so refused selections count as well.
  ++device->counts.selections;
  if (Fails(ref.index, Operation::SelectItem)) return CardAnswer::Failed;
  if (index >= device->setup.layouts.size()) return CardAnswer::InvalidArgument;
  device->current = index;
  // Selecting the item that is already current still records an effect and raises the event; there
  // is no comparison with the old item.
  effects_.push_back(Effect::Select(ref.index, index, device->setup.layouts[index]));
  Raise(*device, ref.index, EventSource::Layout, EVENT_LAYOUT, 0);
  return CardAnswer::Ok;
}

CardAnswer Card::GetFeatureEntry(const CardDeviceRef& ref, FeatureCursor& list, uint32_t index, uint32_t* id,
                                 uint32_t* value) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetFeatureEntry)) return CardAnswer::Failed;
  // The cursor keeps its earlier entry when the call fails, so reading past the end does not
  // disturb later lookups by id.
  if (index >= device->features.size()) return CardAnswer::Failed;  // past the last entry
  // An unreadable entry still answers Ok here, with value 0; GetFeatureValue is where it fails.
  const CardFeature& feature = device->features[index];
  *id = feature.id;
  *value = feature.readable ? feature.value : 0;
  list.latestEntry = static_cast<int>(index);
  return CardAnswer::Ok;
}

CardAnswer Card::GetFeatureValue(const CardDeviceRef& ref, FeatureCursor& list, uint32_t id, uint32_t* value) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetFeatureValue)) return CardAnswer::Failed;
  const CardFeature* feature = EntryFor(*device, list, id);
  if (!feature) return CardAnswer::InvalidArgument;
  if (!feature->readable) return CardAnswer::Failed;
  *value = feature->value;
  return CardAnswer::Ok;
}

CardAnswer Card::SetFeatureValue(const CardDeviceRef& ref, FeatureCursor& list, uint32_t id, uint32_t value) {
  Device* device = Find(ref);
  if (!device) return CardAnswer::Failed;
  ++device->counts.featureWrites;
  // The failure check is not asked, so only a missing device or an unknown id is refused. Such a
  // call raises the write count but leaves no effect.
  CardFeature* feature = EntryFor(*device, list, id);
  if (!feature) return CardAnswer::InvalidArgument;
  // A write to an unreadable entry still answers Ok and is recorded as an effect, though its value
  // is not stored.
  if (feature->readable) feature->value = value;  // an unreadable entry stays unreadable
  effects_.push_back(Effect::FeatureWrite(ref.index, id, value));
  return CardAnswer::Ok;
}

CardAnswer Card::GetCurrentMode(const CardDeviceRef& ref, Guid* mode) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetCurrentMode)) return CardAnswer::Failed;
  *mode = device->mode;
  return CardAnswer::Ok;
}

CardAnswer Card::GetJackState(const CardDeviceRef& ref, uint32_t* state) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetJackState)) return CardAnswer::Failed;
  *state = device->jack;
  return CardAnswer::Ok;
}

CardAnswer Card::GetSetting(const CardDeviceRef& ref, uint32_t id, uint32_t* value) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::GetSetting)) return CardAnswer::Failed;
  if (id != SETTING_HEADPHONE_DETECTION) return CardAnswer::InvalidArgument;
  *value = device->detection;
  return CardAnswer::Ok;
}

CardAnswer Card::Advise(const CardDeviceRef& ref, EventSource source, void* sink, uint32_t thread, uint32_t* cookie) {
  Device* device = Find(ref);
  if (!device || Fails(ref.index, Operation::Advise)) return CardAnswer::Failed;
  *cookie = nextCookie_++;
  // Cookies come from one counter for the whole card, so within a generation they differ across
  // devices and sources too. A new connection starts out listening.
  device->sources[SourceIndex(source)].push_back(Connection{*cookie, sink, thread, false});
  return CardAnswer::Ok;
}

CardAnswer Card::Unadvise(const CardDeviceRef& ref, EventSource source, uint32_t cookie, void** sink) {
  // Every call is seen, also one for a cookie that names no connection.
  effects_.push_back(Effect::Unadvise(ref.index, source, cookie));
  Device* device = Find(ref);
  if (!device) return CardAnswer::Failed;
  // Only the named source is searched: a cookie advised on the layout source is an invalid
  // argument on the jack source.
  auto& connections = device->sources[SourceIndex(source)];
  const auto found = std::find_if(connections.begin(), connections.end(),
                                  [cookie](const Connection& connection) { return connection.cookie == cookie; });
  if (found == connections.end()) return CardAnswer::InvalidArgument;
  *sink = found->sink;
  // The sink has to be copied out first, since erasing invalidates the iterator. Events already
  // queued for this cookie stay queued, but SinkFor finds no sink for them.
  connections.erase(found);
  return CardAnswer::Ok;
}

CardAnswer Card::SetPaused(const CardDeviceRef& ref, EventSource source, uint32_t cookie, bool paused, bool* changed) {
  *changed = false;
  Device* device = Find(ref);
  if (!device) return CardAnswer::Failed;
  // Only pauses are counted, and before the failure check, so a failed one is included.
  if (paused) ++device->counts.pauses;
  if (Fails(ref.index, paused ? Operation::PauseEvents : Operation::ResumeEvents)) return CardAnswer::Failed;
  Connection* connection = FindConnection(*device, source, cookie);
  if (!connection) return CardAnswer::InvalidArgument;
  *changed = connection->paused != paused;
  // Pausing is a flag and does not nest: after two pauses one resume makes the cookie listen
  // again. The second pause answers Ok and leaves an effect, with changed false.
  connection->paused = paused;
  effects_.push_back(paused ? Effect::Pause(ref.index, source) : Effect::Resume(ref.index, source));
  return CardAnswer::Ok;
}

CardAnswer Card::PauseEvents(const CardDeviceRef& ref, EventSource source, uint32_t cookie, bool* changed) {
  return SetPaused(ref, source, cookie, true, changed);
}

CardAnswer Card::ResumeEvents(const CardDeviceRef& ref, EventSource source, uint32_t cookie, bool* changed) {
  return SetPaused(ref, source, cookie, false, changed);
}

// ---- the user's changes

CardAnswer Card::Change(int index, EventSource source, uint32_t code, int32_t parameter,
                        const std::function<void(Device&)>& apply) {
  Device* device = Find(index);
  if (!device) return CardAnswer::InvalidArgument;
  // The change is applied before the event is queued, so a listener that reads back sees the new
  // state. Users' changes skip the failure check and leave no effect.
  apply(*device);
  Raise(*device, index, source, code, parameter);
  return CardAnswer::Ok;
}

CardAnswer Card::SetJack(int index, uint32_t state) {
  return Change(index, EventSource::Jack, EVENT_JACK, 0, [state](Device& device) { device.jack = state; });
}

CardAnswer Card::SetDetection(int index, uint32_t value) {
  return Change(index, EventSource::Jack, EVENT_JACK, 0, [value](Device& device) { device.detection = value; });
}

CardAnswer Card::SetMode(int index, const Guid& mode) {
  // Capturing the mode by reference is enough because Change runs the function before it returns.
  return Change(index, EventSource::Mode, EVENT_PROPERTY, PROPERTY_MODE, [&mode](Device& device) { device.mode = mode; });
}

CardAnswer Card::SelectLayout(int index, const Guid& layout) {
  Device* device = Find(index);
  if (!device) return CardAnswer::InvalidArgument;
  const auto& layouts = device->setup.layouts;
  // Searched before anything is touched, which is why this does not go through Change. With
  // layouts A, B, A, choosing A gives item 0 even when item 2 was current.
  const auto found = std::find(layouts.begin(), layouts.end(), layout);
  if (found == layouts.end()) return CardAnswer::NotFound;
  device->current = static_cast<uint32_t>(found - layouts.begin());
  // Unlike SelectItem, this adds neither a selection count nor an effect, so the two origins can
  // be told apart.
  Raise(*device, index, EventSource::Layout, EVENT_LAYOUT, 0);
  return CardAnswer::Ok;
}

CardAnswer Card::Notify(int index, uint32_t code, int32_t parameter) {
  Device* device = Find(index);
  if (!device) return CardAnswer::InvalidArgument;
  for (EventSource source : {EventSource::Mode, EventSource::Layout, EventSource::Jack}) {
    for (const Connection& connection : device->sources[SourceIndex(source)]) {
      if (connection.paused) continue;
      // Returning right after the first listening connection is what limits the call to one event.
      // The device's own state does not change.
      events_.push_back(CardEvent{generation_, index, source, connection.cookie, connection.thread, code, parameter});
      return CardAnswer::Ok;
    }
  }
  return CardAnswer::NotFound;  // nothing is advised and listening: the call has nowhere to go
}

CardAnswer Card::SetFeatures(int index, const std::vector<CardFeature>& features) {
  Device* device = Find(index);
  if (!device) return CardAnswer::InvalidArgument;
  // No event is raised. Cursors kept by list objects may now point past the end or at another id,
  // which EntryFor checks for.
  device->features = features;
  return CardAnswer::Ok;
}

// ---- what the card holds

std::optional<Guid> Card::Layout(int index) const {
  const Device* device = Find(index);
  // With an empty list the current item is 0 and the size is 0, so the test 0 >= 0 gives none.
  if (!device || device->current >= device->setup.layouts.size()) return std::nullopt;
  return device->setup.layouts[device->current];
}

uint32_t Card::CurrentItem(int index) const {
  const Device* device = Find(index);
  // A missing device also gives 0, which the caller cannot tell from item 0.
  return device ? device->current : 0;
}

Guid Card::Mode(int index) const {
  const Device* device = Find(index);
  return device ? device->mode : Guid();
}

std::vector<CardFeature> Card::Features(int index) const {
  const Device* device = Find(index);
  return device ? device->features : std::vector<CardFeature>();
}

std::optional<CardCounts> Card::Counts(int index) const {
  const Device* device = Find(index);
  if (!device) return std::nullopt;
  CardCounts counts = device->counts;
  // These two are worked out afresh from the open connections, not kept up to date: two
  // connections with one paused give 2 and 1.
  counts.pausedCookies = 0;
  counts.connections = 0;
  for (const auto& source : device->sources) {
    for (const Connection& connection : source) {
      ++counts.connections;
      if (connection.paused) ++counts.pausedCookies;
    }
  }
  return counts;
}

// The per-operation call numbers are left running, so failures set for the nth call keep counting
// from the description. Connections and their pauses also stay.
void Card::ResetCounts() {
  for (Device& device : devices_) {
    device.counts = CardCounts();
    device.layoutControlGiven = false;
  }
}

std::deque<CardEvent> Card::TakeEvents() {
  std::deque<CardEvent> taken;
  // Swapping empties the queue in one step, so events raised while the taken ones are being
  // delivered wait for the next take.
  taken.swap(events_);
  return taken;
}

void* Card::SinkFor(const CardEvent& event) const {
  // Needed before the cookie is compared, because cookies are reused after a Reset.
  if (event.generation != generation_) return nullptr;
  const Device* device = Find(event.device);
  if (!device) return nullptr;
  // The pause flag is not looked at: an event raised before a pause still finds its sink.
  for (const Connection& connection : device->sources[SourceIndex(event.source)])
    if (connection.cookie == event.cookie) return connection.sink;
  return nullptr;
}

std::vector<Effect> Card::TakeEffects() {
  std::vector<Effect> taken;
  // Effects and events are taken separately, so the order between the two lists is not preserved,
  // only the order within each.
  taken.swap(effects_);
  return taken;
}

}  // namespace machine
