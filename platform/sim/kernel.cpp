// The simulated kernel: events and threads behind handles, waits, and a message queue per thread.
//
// Behaviour worth knowing:
// - Module threads are real threads, so the module meets real concurrency (and ThreadSanitizer can
//   watch it). Every state change is made under sim::Lock() and announced on one condition
//   variable; a wait blocks on it, never by sleeping, and the lock is never held while a thread
//   routine, a window procedure or a delivered callback runs. Never call a wait with the lock held.
// - Thread ids are small numbers given out once per thread for the life of the process (the host's
//   included), so an id stays the thread's own across machines.
// - Handle values are never given out twice, so a stale handle never reaches a newer object.
//   Closing a handle that is not open returns FALSE and is reported as a fault.
// - MsgWaitForMultipleObjects wakes for posted input that is new since the thread last looked at
//   its queue (a PeekMessageA or an earlier wake-up for input), as Windows does; a callback
//   delivered with PostCallback is posted input like any message.
// - A callback entry is a message to the thread's apartment window, which is not a window of the
//   module: PeekMessageA hands it out like any message and DispatchMessageA runs it.
// - Each call the module can see fail is counted under its own name and fails when a failure is
//   injected for it (sim::InjectFailure), without any effect.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sim/core_internal.h"
#include "platform/sim/kernel_state.h"
#include "platform/sim/machine.h"

namespace sim {
namespace kernel {
namespace {

// Posted messages, which is how a single-threaded apartment receives calls too.
constexpr DWORD kPostedInputMask = 0x0008u | 0x0100u;  // QS_POSTMESSAGE | QS_ALLPOSTMESSAGE
// MsgWaitForMultipleObjects keeps one slot for the queue.
constexpr DWORD kMaxMsgWaitObjects = MAXIMUM_WAIT_OBJECTS - 1;
constexpr DWORD kNotReady = 0xFFFFFFFEu;
constexpr DWORD kErrorInvalidThreadId = 1444;  // ERROR_INVALID_THREAD_ID
// Where callback entries are addressed; kept apart from every window handle of the table.
const HWND kApartmentWindow = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x0000A9A0u));
constexpr UINT kCallbackMessage = 0xC0A0u;  // in the range of registered window messages
constexpr ULONG_PTR kFirstHandle = 0x00A00004u;
constexpr ULONG_PTR kHandleStep = 4;

struct KernelObject {
  enum class Kind { Event, Thread };
  explicit KernelObject(Kind k) : kind(k) {}
  Kind kind;
  bool manualReset = true;  // a thread stays signalled once it has ended
  bool signalled = false;
  DWORD threadId = 0;
};
using ObjectRef = std::shared_ptr<KernelObject>;

struct WaitRequest {
  std::vector<ObjectRef> objects;
  bool waitAll = false;
  bool input = false;  // new posted input wakes it too
};

struct ThreadRecord {
  DWORD id = 0;
  bool module = false;  // made by CreateThread
  bool ended = false;
  std::deque<MSG> queue;
  bool newInput = false;  // input posted since the thread last looked at its queue
  const WaitRequest* wait = nullptr;  // the wait the thread is blocked in, if any
  ObjectRef object;  // what a module thread's handles refer to
};
using RecordRef = std::shared_ptr<ThreadRecord>;

struct Worker {
  RecordRef record;
  std::thread thread;
};

struct Kernel {
  std::map<HANDLE, ObjectRef> handles;
  std::map<DWORD, RecordRef> threads;
  std::vector<Worker> workers;
  std::map<LPARAM, std::function<void()>> callbacks;
  LPARAM nextCallback = 1;
  ULONG_PTR nextHandle = kFirstHandle;  // never reset: see above
  // The host thread's outgoing calls now pending, and which incoming calls it takes inside them.
  int hostCallDepth = 0;
  Delivery delivery = Delivery::After;
  int point = 0;
  int pointsSeen = 0;
  std::set<LPARAM> insideCalls;  // AtPoint: the incoming call the rule names, once it has come
  int takenInside = 0;           // since the outermost pending call began
  std::vector<GaveUpWait> gaveUp;
};

// Outgoing calls nested in the handling of an incoming one taken inside an outer call: far beyond
// what any handler does, reached only by a module whose handlers raise events on every call. The
// calls past it wait in the queue, where settling counts them as work.
constexpr int kMaxNestedCalls = 64;
// Incoming calls taken while the outermost pending call waits: past it the rest wait, for the same
// reason (a handler that selects on every event of an unpaused source never ends on Windows either).
constexpr int kMaxTakenInside = 1000;

// Never destroyed: threads of the module may still reach it while statics are torn down.
Kernel& K() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

DWORD OwnThreadId() {
  if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1);
  return currentThreadId;
}

RecordRef FindRecord(DWORD id) {
  auto found = K().threads.find(id);
  return found == K().threads.end() ? nullptr : found->second;
}

RecordRef CurrentRecord() {
  const DWORD id = OwnThreadId();
  RecordRef& record = K().threads[id];
  if (!record) {
    record = std::make_shared<ThreadRecord>();
    record->id = id;
  }
  return record;
}

ObjectRef FindObject(HANDLE handle) {
  auto found = K().handles.find(handle);
  return found == K().handles.end() ? nullptr : found->second;
}

ObjectRef FindEvent(HANDLE handle) {
  ObjectRef object = FindObject(handle);
  return object && object->kind == KernelObject::Kind::Event ? object : nullptr;
}

HANDLE NewHandle() {
  Kernel& k = K();
  const ULONG_PTR value = k.nextHandle;
  k.nextHandle += kHandleStep;
  return reinterpret_cast<HANDLE>(value);
}

std::string HexText(ULONG_PTR value) {
  char text[2 + 2 * sizeof(ULONG_PTR) + 1];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// The result the wait would give now, without taking anything; kNotReady if it must block.
DWORD Ready(const WaitRequest& request, const ThreadRecord& record) {
  const DWORD count = static_cast<DWORD>(request.objects.size());
  const bool input = request.input && record.newInput;
  if (request.waitAll) {
    const bool all = std::all_of(request.objects.begin(), request.objects.end(),
                                 [](const ObjectRef& object) { return object->signalled; });
    return all && (input || !request.input) ? WAIT_OBJECT_0 : kNotReady;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (request.objects[i]->signalled) return WAIT_OBJECT_0 + i;
  }
  return input ? WAIT_OBJECT_0 + count : kNotReady;
}

// A satisfied wait takes what woke it: an auto-reset event goes back to not signalled, and input
// that woke it is no longer new.
void Consume(const WaitRequest& request, ThreadRecord& record, DWORD result) {
  auto take = [](KernelObject& object) {
    if (object.kind == KernelObject::Kind::Event && !object.manualReset) object.signalled = false;
  };
  const DWORD count = static_cast<DWORD>(request.objects.size());
  if (request.waitAll) {
    for (const ObjectRef& object : request.objects) take(*object);
    if (request.input) record.newInput = false;
  } else if (result - WAIT_OBJECT_0 < count) {
    take(*request.objects[result - WAIT_OBJECT_0]);
  } else {
    record.newInput = false;
  }
}

DWORD Wait(Operation operation, DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
           bool messages, DWORD wakeMask) {
  std::unique_lock<std::recursive_mutex> lock(Lock());
  if (ShouldFail(operation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const DWORD limit = messages ? kMaxMsgWaitObjects : MAXIMUM_WAIT_OBJECTS;
  if (count > limit || (count == 0 && !messages) || (count != 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  WaitRequest request;
  request.waitAll = waitAll != FALSE;
  request.input = messages && (wakeMask & kPostedInputMask) != 0;
  for (DWORD i = 0; i < count; ++i) {
    ObjectRef object = FindObject(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Windows refuses to wait for all of a set that names one object twice.
    if (request.waitAll && std::find(request.objects.begin(), request.objects.end(), object) != request.objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    request.objects.push_back(std::move(object));
  }

  RecordRef record = CurrentRecord();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  record->wait = &request;
  StateChanged().notify_all();  // Settle may be waiting for this thread to block
  DWORD result = Ready(request, *record);
  // The host thread waiting for a while, with nothing else left to move the machine, lets the
  // clock run to the end of a hanging call within its time-out, and when none ends by then, to
  // the time-out itself.
  const bool hostTimed = milliseconds != INFINITE && GetCurrentThreadId() == HostThreadId();
  const DWORD machineDeadline = hostTimed ? MachineTime() + milliseconds : 0;
  while (result == kNotReady && milliseconds != 0) {
    DWORD hangEnd = 0;
    if (hostTimed && OnlyTimeCanMove() && EarliestHangEnd(&hangEnd)) {
      if (!PassTimeToNextHang(machineDeadline)) {
        while (PassTimeStep(machineDeadline)) {
        }
        break;
      }
      result = Ready(request, *record);
      continue;
    }
    if (milliseconds == INFINITE) {
      StateChanged().wait(lock);
    } else if (StateChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
      result = Ready(request, *record);
      break;
    }
    result = Ready(request, *record);
  }
  if (result == kNotReady) {
    result = WAIT_TIMEOUT;
    if (operation == Operation::WaitForSingleObject && milliseconds != 0 && milliseconds != INFINITE) {
      const bool event = request.objects.front()->kind == KernelObject::Kind::Event;
      K().gaveUp.push_back({OpenResource(event ? "handle" : "thread", handles[0]), event, milliseconds});
    }
  } else {
    Consume(request, *record, result);
  }
  record->wait = nullptr;
  return result;
}

// Moves the callbacks of queued callback entries out, for the caller to destroy without the lock.
void TakeCallbacks(const std::deque<MSG>& queue, std::vector<std::function<void()>>* taken) {
  Kernel& k = K();
  for (const MSG& message : queue) {
    if (message.hwnd != kApartmentWindow) continue;
    auto found = k.callbacks.find(message.lParam);
    if (found == k.callbacks.end()) continue;
    taken->push_back(std::move(found->second));
    k.callbacks.erase(found);
  }
}

void RunModuleThread(RecordRef record, LPTHREAD_START_ROUTINE start, LPVOID parameter) {
  currentThreadId = record->id;
  SetCurrentActor(Actor::ModuleThread);
  start(parameter);  // the exit code is not kept: nothing asks for it
  std::vector<std::function<void()>> undelivered;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  record->ended = true;
  record->object->signalled = true;
  TakeCallbacks(record->queue, &undelivered);
  record->queue.clear();
  TrackClose("thread", record.get());
  StateChanged().notify_all();
  // Calls still queued for the thread are lost with it; they are destroyed once the lock is let go
  // (the guard was declared after them).
}

// Joins the ended threads' workers and lets go of those still running (reported as a fault: the
// machine must not be reset under them).
void ReleaseWorkers(std::vector<Worker>& workers) {
  for (Worker& worker : workers) {
    if (!worker.thread.joinable()) continue;
    bool ended;
    {
      std::lock_guard<std::recursive_mutex> lock(Lock());
      ended = worker.record->ended;
    }
    if (ended) {
      worker.thread.join();
    } else {
      worker.thread.detach();
    }
  }
  workers.clear();
}

void ReleaseAtExit();

void ResetKernelState() {
  // The threads of the last machine are let go when the process ends, as a host would end them.
  static const bool releasedAtExit = std::atexit(&ReleaseAtExit) == 0;
  (void)releasedAtExit;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    ReleaseHangs();  // the service thread may wait in one, and is joined next
  }
  StopServiceThread();
  std::vector<Worker> workers;
  std::map<LPARAM, std::function<void()>> callbacks;
  std::deque<std::function<void()>> idleActions;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    Kernel& k = K();
    for (const Worker& worker : k.workers) {
      if (worker.record->ended) continue;
      const std::string text = "Reset while module thread " + std::to_string(worker.record->id) + " runs";
      std::fprintf(stderr, "sim::Reset: %s\n", text.c_str());
      ReportFault(text);
    }
    workers.swap(k.workers);
    callbacks.swap(k.callbacks);
    k.handles.clear();
    k.threads.clear();
    ResetWindows();
    k.hostCallDepth = 0;
    k.delivery = Delivery::After;
    k.point = 0;
    k.pointsSeen = 0;
    k.insideCalls.clear();
    k.takenInside = 0;
    k.gaveUp.clear();
    idleActions = TakeIdleActions();
    CurrentRecord();  // the host's queue exists from the start
  }
  ReleaseWorkers(workers);
}

void ReleaseAtExit() {
  {
    // A pull left waiting in a hang (a stop gave it up) would keep the service thread from ending.
    std::lock_guard<std::recursive_mutex> lock(Lock());
    ReleaseHangs();
  }
  StopServiceThread();
  std::vector<Worker> workers;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    workers.swap(K().workers);
  }
  ReleaseWorkers(workers);
}

}  // namespace

std::condition_variable_any& StateChanged() {
  static std::condition_variable_any* changed = new std::condition_variable_any;
  return *changed;
}

DWORD CurrentThread() { return CurrentRecord()->id; }

bool Enqueue(DWORD threadId, const MSG& message) {
  RecordRef record = FindRecord(threadId);
  if (!record || record->ended) return false;
  record->queue.push_back(message);
  record->newInput = true;
  StateChanged().notify_all();
  return true;
}

void DropQueuedFor(HWND window) {
  for (auto& [id, record] : K().threads) {
    auto& queue = record->queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(), [window](const MSG& m) { return m.hwnd == window; }),
                queue.end());
  }
}

bool TakeHostEntry(MSG* message) {
  RecordRef host = FindRecord(HostThreadId());
  if (!host || host->queue.empty()) return false;
  *message = host->queue.front();
  host->queue.pop_front();
  host->newInput = false;
  return true;
}

bool ModuleThreadsQuiet(std::string* busy) {
  for (const auto& [id, record] : K().threads) {
    if (!record->module || record->ended) continue;
    if (!record->wait) {
      *busy = "module thread " + std::to_string(id) + " is running outside a wait";
      return false;
    }
    if (Ready(*record->wait, *record) != kNotReady) {
      *busy = "module thread " + std::to_string(id) + " has been woken from its wait";
      return false;
    }
  }
  return true;
}

}  // namespace kernel

namespace core {
void ResetKernel() { kernel::ResetKernelState(); }
}  // namespace core

// ---- sim API

int RunningModuleThreads() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  int running = 0;
  for (const auto& [id, record] : kernel::K().threads) {
    if (record->module && !record->ended) ++running;
  }
  return running;
}

void PostCallback(DWORD threadId, std::function<void()> fn) {
  std::function<void()> undelivered;  // destroyed after the lock is let go
  std::lock_guard<std::recursive_mutex> lock(Lock());
  kernel::Kernel& k = kernel::K();
  kernel::RecordRef record = kernel::FindRecord(threadId);
  if (!record || record->ended) {
    // As a call into an apartment whose thread is gone: lost.
    undelivered = std::move(fn);
    return;
  }
  const LPARAM id = k.nextCallback++;
  k.callbacks[id] = std::move(fn);
  kernel::Enqueue(threadId, MSG{kernel::kApartmentWindow, kernel::kCallbackMessage, 0, id, 0, {0, 0}});
  if (threadId == HostThreadId() && k.hostCallDepth > 0) {
    ++k.pointsSeen;
    if (k.delivery == Delivery::AtPoint && k.pointsSeen == k.point) k.insideCalls.insert(id);
  }
}

void SetDelivery(Delivery delivery, int point) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  kernel::K().delivery = delivery;
  kernel::K().point = point;
}

int DeliveryPoints() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return kernel::K().pointsSeen;
}

std::vector<GaveUpWait> GaveUpWaits() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return kernel::K().gaveUp;
}

void BeginOutgoingCall() {
  kernel::ClearOwedHang();
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (GetCurrentThreadId() == HostThreadId()) ++kernel::K().hostCallDepth;
}

void EndOutgoingCall() {
  kernel::HangIfOwed();
  if (GetCurrentThreadId() != HostThreadId()) return;
  // The call's answer is near: until it comes, the apartment takes the incoming calls the rule
  // lets in, in the order they came, each handled to its end (a handler's own calls nest here).
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard<std::recursive_mutex> lock(Lock());
      kernel::Kernel& k = kernel::K();
      kernel::RecordRef host = kernel::FindRecord(HostThreadId());
      if (k.delivery != Delivery::After && host && k.hostCallDepth <= kernel::kMaxNestedCalls &&
          k.takenInside < kernel::kMaxTakenInside) {
        auto& queue = host->queue;
        for (auto it = queue.begin(); it != queue.end() && !callback;) {
          const bool incoming = it->hwnd == kernel::kApartmentWindow && it->message == kernel::kCallbackMessage;
          if (!incoming || (k.delivery == Delivery::AtPoint && !k.insideCalls.count(it->lParam))) {
            ++it;
            continue;
          }
          const LPARAM id = it->lParam;
          it = queue.erase(it);
          k.insideCalls.erase(id);
          auto found = k.callbacks.find(id);
          if (found == k.callbacks.end()) continue;
          callback = std::move(found->second);
          k.callbacks.erase(found);
          ++k.takenInside;
        }
      }
      if (!callback) {
        if (--k.hostCallDepth == 0) k.takenInside = 0;
        return;
      }
    }
    callback();
  }
}

bool IsEvent(HANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return kernel::FindEvent(handle) != nullptr;
}

bool SignalEvent(HANDLE event) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  kernel::ObjectRef object = kernel::FindEvent(event);
  if (!object) return false;
  object->signalled = true;
  kernel::StateChanged().notify_all();
  return true;
}

}  // namespace sim

using sim::Lock;

// ---- threads

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                           LPDWORD threadId) {
  using namespace sim::kernel;
  std::unique_lock<std::recursive_mutex> lock(Lock());
  if (sim::ShouldFail(sim::Operation::CreateThread)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Kernel& k = K();
  auto record = std::make_shared<ThreadRecord>();
  record->id = nextThreadId.fetch_add(1);
  record->module = true;
  record->object = std::make_shared<KernelObject>(KernelObject::Kind::Thread);
  record->object->threadId = record->id;
  // The record exists before the thread runs: the thread counts as busy from this moment.
  std::thread thread;
  try {
    thread = std::thread(RunModuleThread, record, start, parameter);
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const HANDLE handle = NewHandle();
  k.threads[record->id] = record;
  k.handles[handle] = record->object;
  k.workers.push_back(Worker{record, std::move(thread)});
  const std::string name = "module thread " + std::to_string(record->id);
  sim::TrackOpen("thread", handle, "handle of " + name);
  sim::TrackOpen("thread", record.get(), name + " running");
  if (threadId) *threadId = record->id;
  // Of every order Windows could run the two threads in, the machine takes one: the creator goes on
  // once the new thread has reached its first wait (or ended), so what the thread sets up before
  // it waits is in place before anything the creator does next, on every run.
  StateChanged().wait(lock, [&record] {
    return record->ended || (record->wait && Ready(*record->wait, *record) == kNotReady);
  });
  return handle;
}

DWORD WINAPI GetCurrentThreadId() {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  return sim::kernel::CurrentThread();
}

DWORD WINAPI GetThreadId(HANDLE thread) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  sim::kernel::ObjectRef object = sim::kernel::FindObject(thread);
  if (!object || object->kind != sim::kernel::KernelObject::Kind::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->threadId;
}

BOOL WINAPI SwitchToThread() {
  std::this_thread::yield();
  return TRUE;
}

// ---- events and handles

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
  using namespace sim::kernel;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (sim::ShouldFail(sim::Operation::CreateEventA)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto object = std::make_shared<KernelObject>(KernelObject::Kind::Event);
  object->manualReset = manualReset != FALSE;
  object->signalled = initialState != FALSE;
  const HANDLE handle = NewHandle();
  K().handles[handle] = object;
  sim::TrackOpen("handle", handle,
                 "event " + HexText(reinterpret_cast<ULONG_PTR>(handle)) +
                     (object->manualReset ? " (manual reset)" : " (auto reset)"));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

namespace {

// SetEvent and ResetEvent: the event's state set to `signalled`, a failure as Windows gives it.
BOOL SetEventState(HANDLE event, sim::Operation operation, bool signalled) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (sim::ShouldFail(operation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sim::kernel::ObjectRef object = sim::kernel::FindEvent(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->signalled = signalled;
  if (signalled) sim::kernel::StateChanged().notify_all();
  return TRUE;
}

}  // namespace

BOOL WINAPI SetEvent(HANDLE event) { return SetEventState(event, sim::Operation::SetEvent, true); }

BOOL WINAPI ResetEvent(HANDLE event) { return SetEventState(event, sim::Operation::ResetEvent, false); }

BOOL WINAPI CloseHandle(HANDLE handle) {
  using namespace sim::kernel;
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (sim::ShouldFail(sim::Operation::CloseHandle)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto found = K().handles.find(handle);
  if (found == K().handles.end()) {
    sim::ReportFault("CloseHandle of " + HexText(reinterpret_cast<ULONG_PTR>(handle)) +
                     ", which is not an open handle");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A waiter keeps the object itself, so a wait in progress is not disturbed.
  const bool thread = found->second->kind == KernelObject::Kind::Thread;
  K().handles.erase(found);
  sim::TrackClose(thread ? "thread" : "handle", handle);
  return TRUE;
}

// ---- waits

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return sim::kernel::Wait(sim::Operation::WaitForSingleObject, 1, &handle, FALSE, milliseconds, false, 0);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return sim::kernel::Wait(sim::Operation::WaitForMultipleObjects, count, handles, waitAll, milliseconds, false, 0);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                       DWORD wakeMask) {
  return sim::kernel::Wait(sim::Operation::MsgWaitForMultipleObjects, count, handles, waitAll, milliseconds, true, wakeMask);
}

// ---- message queues

BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (sim::ShouldFail(sim::Operation::PostThreadMessageA)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (!sim::kernel::Enqueue(threadId, MSG{nullptr, message, wParam, lParam, 0, {0, 0}})) {
    SetLastError(sim::kernel::kErrorInvalidThreadId);
    return FALSE;
  }
  sim::RecordEffect(sim::Effect::Posted(message, false));
  return TRUE;
}

// window: null for every message of the thread, -1 for thread messages only, else that window's.
// first and last both 0 take every message.
BOOL WINAPI PeekMessageA(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
  using namespace sim::kernel;
  if (!msg) return FALSE;
  const HWND threadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
  std::lock_guard<std::recursive_mutex> lock(Lock());
  RecordRef record = CurrentRecord();
  record->newInput = false;
  auto matches = [&](const MSG& m) {
    const bool forWindow = !window || (window == threadMessagesOnly ? m.hwnd == nullptr : m.hwnd == window);
    const bool inRange = (first == 0 && last == 0) || (m.message >= first && m.message <= last);
    return forWindow && inRange;
  };
  auto found = std::find_if(record->queue.begin(), record->queue.end(), matches);
  if (found == record->queue.end()) return FALSE;
  *msg = *found;
  if (remove & PM_REMOVE) record->queue.erase(found);
  return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  using namespace sim::kernel;
  if (!msg || !msg->hwnd) return 0;
  if (msg->hwnd == kApartmentWindow) {
    std::function<void()> callback;
    {
      std::lock_guard<std::recursive_mutex> lock(Lock());
      auto found = K().callbacks.find(msg->lParam);
      if (msg->message != kCallbackMessage || found == K().callbacks.end()) return 0;
      callback = std::move(found->second);
      K().callbacks.erase(found);
    }
    callback();
    return 0;
  }
  DLGPROC proc = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    // A message for a window destroyed since it was taken from the queue goes nowhere.
    if (!FindWindowProc(msg->hwnd, &proc)) return 0;
  }
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}
