// The simulated machine's core: lifecycle, failure injection, the effect record, the audit and the
// audited reference count of service objects. Everything here is guarded by the one lock.
#include "platform/sim/machine.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/sim/core_internal.h"

namespace sim {
namespace {

using OpKey = std::pair<Operation, Scope>;

// The map of open resources is sorted by category and address, so the order of opening has to be
// stored with each entry.
struct OpenEntry {
  unsigned long long order;
  std::string what;
};

struct Core {
  std::thread::id hostThread;
  DWORD hostThreadId = 0;

  std::map<OpKey, std::vector<int>> failureRules;
  std::map<OpKey, std::vector<std::pair<int, DWORD>>> hangRules;  // nth, milliseconds
  std::map<OpKey, int> callCounts;

  std::vector<Effect> effects;
  size_t effectsCopied = 0;

  // The category is part of the key, so one address can be open under two categories at once.
  // Tracking the same pair again replaces the entry and gives it a new order.
  std::map<std::pair<std::string, const void*>, OpenEntry> open;
  unsigned long long nextOpenOrder = 0;
  std::vector<std::string> faults;

  // Owns objects even after their count has reached zero, so a late call through an old pointer
  // still finds memory and can be reported as a fault.
  std::vector<std::unique_ptr<RefCounted>> kept;
};

// Never destroyed: service objects and threads may still reach the core while statics are torn down.
Core& State() {
  static Core* core = new Core;
  return *core;
}

thread_local bool actorTagged = false;
thread_local Actor taggedActor = Actor::Other;

}  // namespace

// Recursive because the functions here lock for themselves even when their caller already holds
// the lock.
std::recursive_mutex& Lock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

// ---- lifecycle

void ResetCounters() {
  // The call counts behind InjectFailure are not among these: they keep running until Reset, so
  // nth is not counted afresh from here.
  core::ResetWindowCounters();
  core::ResetRegistryCounters();
  core::ResetCardCounters();
  core::ResetShellCounters();
}

void Reset() {
  std::vector<std::unique_ptr<RefCounted>> oldObjects;
  std::vector<void*> oldBlocks;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Core& core = State();
    // 1. The calling thread becomes the host.
    core.hostThread = std::this_thread::get_id();
    core.hostThreadId = GetCurrentThreadId();
    actorTagged = false;
    // 2. The core state of the new machine.
    core.failureRules.clear();
    core.hangRules.clear();
    core.callCounts.clear();
    core.effects.clear();
    core.effectsCopied = 0;
    core.open.clear();
    core.nextOpenOrder = 0;
    core.faults.clear();
    oldObjects.swap(core.kept);
    core::ResetRegistry();
    oldBlocks = core::ResetComRuntime();
    core::ResetVersion();
  }
  SetLastError(ERROR_SUCCESS);
  // 3. and 4. The services and their counts, without the lock: the kernel joins threads that may
  // need it.
  core::ResetKernel();
  core::ResetCardService();
  core::ResetEndpointService();
  core::ResetDirectSound();
  core::ResetSetupApi();
  core::ResetShell();
  ResetCounters();
  {
    // The kernel renewed the thread records; the id it gives now is final.
    const DWORD hostId = GetCurrentThreadId();
    std::lock_guard<std::recursive_mutex> guard(Lock());
    State().hostThreadId = hostId;
  }
  // 5. Only now can no thread of the old machine reach its objects.
  oldObjects.clear();
  core::FreeComBlocks(oldBlocks);
}

DWORD HostThreadId() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().hostThreadId;
}

// ---- failure injection

void InjectFailure(Operation op, int nth, Scope scope) {
  // A device index must be given for Part::CardDevice and for no other part: Part::Windows with
  // device 2 throws, and so does Part::CardDevice with device -1.
  if (!machine::CountedIn(op, scope.part) || (scope.part == Part::CardDevice) != (scope.device >= 0)) {
    throw std::invalid_argument(std::string("a failure of ") + machine::OperationName(op) +
                                " there could never happen: its calls are not counted in that scope");
  }
  std::lock_guard<std::recursive_mutex> guard(Lock());
  // Calls made before the rule was added count too: after three calls, a rule for nth 2 no longer
  // fires, while nth 4 hits the next call.
  State().failureRules[{op, scope}].push_back(nth);
}

void InjectHang(Operation op, int nth, DWORD milliseconds, Scope scope) {
  if (scope.part != Part::CardDevice || scope.device < 0 || !machine::CountedIn(op, scope.part)) {
    throw std::invalid_argument(std::string("a hang of ") + machine::OperationName(op) +
                                " there could never happen: only the card's calls hang");
  }
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().hangRules[{op, scope}].emplace_back(nth, milliseconds);
}

bool ShouldFail(Operation op, Scope scope) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Core& core = State();
  const OpKey key{op, scope};
  const int call = ++core.callCounts[key];
  if (auto hangs = core.hangRules.find(key); hangs != core.hangRules.end()) {
    for (const auto& [nth, milliseconds] : hangs->second)
      if (nth == 0 || nth == call) core::OweHang(milliseconds);
  }
  auto rules = core.failureRules.find(key);
  if (rules == core.failureRules.end()) return false;
  return std::any_of(rules->second.begin(), rules->second.end(),
                     [call](int nth) { return nth == 0 || nth == call; });
}

int CallCount(Operation op, Scope scope) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Core& core = State();
  // Looks up without inserting, so asking about an operation never called leaves no entry behind.
  auto found = core.callCounts.find({op, scope});
  return found == core.callCounts.end() ? 0 : found->second;
}

// ---- effects

void RecordEffect(Effect effect) { RecordEffect(std::move(effect), CurrentActor()); }

void RecordEffect(Effect effect, Actor actor) {
  // Overwrites any actor the caller had already put in the effect.
  effect.actor = actor;
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().effects.push_back(std::move(effect));
}

std::vector<Effect> Effects() { return EffectsFrom(0); }

std::vector<Effect> EffectsFrom(size_t first) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Core& core = State();
  if (first >= core.effects.size()) return {};
  core.effectsCopied += core.effects.size() - first;
  return std::vector<Effect>(core.effects.begin() + static_cast<std::ptrdiff_t>(first), core.effects.end());
}

size_t EffectsCopied() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().effectsCopied;
}

Actor CurrentActor() {
  // The tag is thread-local, so it is read without the lock.
  if (actorTagged) return taggedActor;
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return std::this_thread::get_id() == State().hostThread ? Actor::Host : Actor::Other;
}

void SetCurrentActor(Actor actor) {
  actorTagged = true;
  taggedActor = actor;
}

// ---- audit

void TrackOpen(const std::string& category, const void* id, const std::string& what) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  Core& core = State();
  core.open[{category, id}] = OpenEntry{core.nextOpenOrder++, what};
}

void TrackClose(const std::string& category, const void* id) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  // Closing something that is not tracked does nothing and reports no fault.
  State().open.erase({category, id});
}

bool IsTracked(const std::string& category, const void* id) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().open.count({category, id}) != 0;
}

std::string OpenResource(const std::string& category, const void* id) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  const auto found = State().open.find({category, id});
  return found == State().open.end() ? std::string() : category + " " + found->second.what;
}

void ReportFault(const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().faults.push_back(text);
}

std::vector<std::string> OpenResources(const std::string& category) {
  std::vector<std::pair<unsigned long long, std::string>> lines;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    for (const auto& [key, entry] : State().open) {
      if (category.empty() || key.first == category) lines.emplace_back(entry.order, key.first + " " + entry.what);
    }
  }
  // Order numbers are unique, so the text never decides. A "key" opened as 0 and a "handle" opened
  // as 1 come out of the map handle first, and the sort puts the key back in front.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> result;
  result.reserve(lines.size());
  for (auto& line : lines) result.push_back(std::move(line.second));
  return result;
}

std::vector<std::string> Faults() {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  return State().faults;
}

// ---- audited reference counts

RefCounted::RefCounted(std::string what) : what_(std::move(what)) { TrackOpen("ref", this, what_); }

// An object freed while still referenced (on Reset) must not leave an entry whose address a later
// object could take.
RefCounted::~RefCounted() { TrackClose("ref", this); }

namespace {

// Moves a live count by one step, atomically: a count already at 0 stays there, and the fault is
// reported as `fault` followed by what the object is. Returns the count the step started from (0
// for the fault).
ULONG StepLiveCount(std::atomic<ULONG>& counter, bool up, const char* fault, const std::string& what) {
  ULONG count = counter.load();
  do {
    if (count == 0) {
      ReportFault(fault + what);
      return 0;
    }
  } while (!counter.compare_exchange_weak(count, up ? count + 1 : count - 1));
  return count;
}

}  // namespace

ULONG RefCounted::AddRefImpl() {
  const ULONG count = StepLiveCount(count_, true, "AddRef on released ", what_);
  return count == 0 ? 0 : count + 1;
}

ULONG RefCounted::ReleaseImpl() {
  const ULONG count = StepLiveCount(count_, false, "double release of ", what_);
  if (count == 0) return 0;
  if (count == 1) {
    released_ = true;
    TrackClose("ref", this);
  }
  return count - 1;
}

ULONG RefCounted::Count() const { return count_.load(); }

bool RefCounted::CalledAfterRelease() const {
  if (count_.load() != 0) return false;
  ReportFault("call on released " + what_);
  return true;
}

// Takes ownership, which is why the raw pointer MakeObject returns stays valid until the next
// Reset and must not be deleted by its user.
void KeepUntilReset(std::unique_ptr<RefCounted> object) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  State().kept.push_back(std::move(object));
}

}  // namespace sim
