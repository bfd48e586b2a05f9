// The endpoint service's thread, idle actions, and the settling of the machine.
//
// Settle hands the host thread one queued message at a time, and only while everything else is
// quiet: the service thread has nothing queued or running, and every module thread has ended or is
// blocked in a wait that nothing satisfies. So a notification on the service thread is handled to
// its end before the card events it raised reach the host, and every host message meets a machine
// at rest. Quietness is read from the machine's state under its lock, never guessed by sleeping;
// the time limit below only stops a broken module from hanging its test for ever.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/sim/kernel_state.h"
#include "platform/sim/machine.h"

namespace sim {
namespace kernel {
namespace {

// Messages and idle actions one Settle may handle: far beyond any real scenario, reached only by
// a module that keeps posting to itself.
constexpr int kSettleRoundLimit = 100000;
// Endpoint notifications (tasks of the service thread) queued so far; guarded by the service's
// own lock. TrySettle counts them as work the machine did.
unsigned long long serviceTasksQueued = 0;
// How long the machine may stay busy without becoming quiet: far beyond any real step, reached
// only by a thread that never blocks.
constexpr auto kQuietLimit = std::chrono::seconds(120);

// The service thread's queue has a lock of its own, so that stopping the thread never needs the
// machine's lock. Order: sim::Lock() before this one.
struct Service {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool running = false;  // a task has been taken and has not yet finished
  bool stop = false;
  std::thread thread;
};

Service& TheService() {
  static Service* service = new Service;
  return *service;
}

// Guarded by sim::Lock().
std::deque<std::function<void()>>& IdleQueue() {
  static auto* queue = new std::deque<std::function<void()>>;
  return *queue;
}

void ServiceMain() {
  SetCurrentActor(Actor::ServiceThread);
  EnterMultithreadedApartment();
  Service& service = TheService();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(service.mutex);
      service.wake.wait(lock, [&service] { return service.stop || !service.tasks.empty(); });
      if (service.stop) return;
      task = std::move(service.tasks.front());
      service.tasks.pop_front();
      service.running = true;
    }
    task();
    task = nullptr;  // what it captured goes before the thread counts as idle
    std::lock_guard<std::recursive_mutex> machine(Lock());
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      service.running = false;
    }
    StateChanged().notify_all();
  }
}

[[noreturn]] void Abandon(const std::string& why) {
  std::fprintf(stderr, "sim::Settle: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

bool Quiet(std::string* busy) {
  if (!ServiceIdle() && !ServiceThreadHangs()) {
    *busy = "the endpoint service thread has work";
    return false;
  }
  return ModuleThreadsQuiet(busy);
}

unsigned long long ServiceTasksQueued() {
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  return serviceTasksQueued;
}

// Waits until the machine is quiet; false when, before that, the endpoint service has been given
// more than `tasksAllowed` tasks in all (counted as ServiceTasksQueued counts them).
bool WaitUntilQuiet(std::unique_lock<std::recursive_mutex>& lock, unsigned long long tasksAllowed) {
  const auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
  std::string busy;
  while (!Quiet(&busy)) {
    if (ServiceTasksQueued() > tasksAllowed) return false;
    if (StateChanged().wait_until(lock, deadline) == std::cv_status::timeout && !Quiet(&busy)) {
      Abandon("the machine did not become quiet: " + busy);
    }
  }
  return true;
}

bool OnHostThread() {
  if (GetCurrentThreadId() == HostThreadId()) return true;
  ReportFault("the host thread's messages were pumped on another thread");
  return false;
}

}  // namespace

bool OnlyTimeCanMove() {
  std::string busy;
  return Quiet(&busy);
}

bool ServiceIdle() {
  Service& service = TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  return service.tasks.empty() && !service.running;
}

void StopServiceThread() {
  Service& service = TheService();
  std::deque<std::function<void()>> dropped;  // destroyed last, with no lock held
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    service.stop = true;
    dropped.swap(service.tasks);
    thread = std::move(service.thread);
    service.wake.notify_all();
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(service.mutex);
  service.stop = false;
  service.running = false;
}

std::deque<std::function<void()>> TakeIdleActions() {
  std::deque<std::function<void()>> taken;
  taken.swap(IdleQueue());
  return taken;
}

}  // namespace kernel

void RunOnServiceThread(std::function<void()> fn) {
  kernel::Service& service = kernel::TheService();
  std::lock_guard<std::mutex> lock(service.mutex);
  // Made on first use: a machine that never notifies has no such thread.
  if (!service.thread.joinable()) service.thread = std::thread(kernel::ServiceMain);
  service.tasks.push_back(std::move(fn));
  ++kernel::serviceTasksQueued;
  service.wake.notify_one();
}

void QueueIdleAction(std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  kernel::IdleQueue().push_back(std::move(fn));
}

bool TrySettle(int workLimit) {
  if (!kernel::OnHostThread()) return true;
  const unsigned long long tasksBefore = kernel::ServiceTasksQueued();
  for (long long round = 0;; ++round) {
    const long long tasks = static_cast<long long>(kernel::ServiceTasksQueued() - tasksBefore);
    if (round + tasks >= workLimit) return false;
    MSG message;
    std::function<void()> action;  // run and destroyed without the lock
    {
      std::unique_lock<std::recursive_mutex> lock(Lock());
      if (!kernel::WaitUntilQuiet(lock, tasksBefore + static_cast<unsigned long long>(workLimit - round))) return false;
      if (!kernel::TakeHostEntry(&message)) {
        auto& idle = kernel::IdleQueue();
        if (idle.empty()) return true;
        action = std::move(idle.front());
        idle.pop_front();
      }
    }
    if (action) {
      action();
    } else {
      DispatchMessageA(&message);
    }
  }
}

void Settle() {
  if (!TrySettle(kernel::kSettleRoundLimit)) {
    kernel::Abandon("still busy after " + std::to_string(kernel::kSettleRoundLimit) +
                    " messages, idle actions and endpoint notifications");
  }
}

void PumpHostMessages() {
  if (!kernel::OnHostThread()) return;
  for (int round = 0;; ++round) {
    if (round == kernel::kSettleRoundLimit) {
      kernel::Abandon("the host thread's queue did not run empty after " + std::to_string(round) + " messages");
    }
    MSG message;
    {
      std::lock_guard<std::recursive_mutex> lock(Lock());
      if (!kernel::TakeHostEntry(&message)) return;
    }
    DispatchMessageA(&message);
  }
}

}  // namespace sim
