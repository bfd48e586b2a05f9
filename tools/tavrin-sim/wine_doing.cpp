/*
 * Keeps a record of what the machine's thread is doing and turns it, with the module's observation
 * and the service's own account, into the text of a stall report. Line and Step write the record
 * under a lock; Describe and DescribeForStall read it from the reporting side, where they try
 * locks and bound the wait for the service, so that a part that is stuck costs its own lines and
 * not the whole report.
 */
#include "tools/tavrin-sim/wine_doing.h"

#include <memory>
#include <utility>

#include "tools/tavrin-sim/wine_card.h"
#include "tools/win/support/host_thread.h"

namespace scenario {
namespace {

// How long a stall's report waits for the card's service to say what it is busy with.
constexpr DWORD kStallQueryMilliseconds = 10000;

}  // namespace

void Doing::Line(int line, const std::string& text) {
  winsupport::Locked locked(lock_);
  line_ = line;
  text_ = text;
  lineSince_ = GetTickCount();
}

// The swaps park the outer step and its start time in this object. Steps must therefore end in
// reverse order of their making, as scoped objects do.
Doing::Step::Step(Doing& doing, std::string step) : doing_(doing) {
  winsupport::Locked locked(doing_.lock_);
  std::swap(before_, doing_.step_);
  std::swap(beforeSince_, doing_.stepSince_);
  doing_.step_ = std::move(step);
  doing_.stepSince_ = GetTickCount();
}

// The outer step returns with its original start time, so its reported duration includes the steps
// nested in it.
Doing::Step::~Step() {
  winsupport::Locked locked(doing_.lock_);
  std::swap(before_, doing_.step_);
  std::swap(beforeSince_, doing_.stepSince_);
}

std::string Doing::Describe() {
  if (!lock_.try_lock()) return "the runner: its record is being written\n";
  const DWORD now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
  std::string text = "the runner: at line " + std::to_string(line_) + " (" + text_ + "), for " +
                     std::to_string(now - lineSince_) + " ms";
  if (!step_.empty()) text += "; its machine " + step_ + ", for " + std::to_string(now - stepSince_) + " ms";
  lock_.unlock();
  return text + "\n";
}

std::string DescribeForStall(Doing& doing, Observation& seen, IDeviceServiceControl* serviceControl) {
  std::string text = doing.Describe();
  if (seen.lock.try_lock()) {
    text += "the machine: " + std::string(seen.client ? "a" : "no") + " notification client registered, " +
            std::to_string(seen.deliveriesHanging.size()) + " deliveries left waiting in a hanging call, " +
            std::to_string(seen.toolsToRun.size()) + " tool starts queued, " +
            std::to_string(seen.launches.size()) + " launches since start, " + std::to_string(seen.activity) +
            " calls of the module seen\n";
    seen.lock.unlock();
  } else {
    text += "the machine: its observation's lock is held (by a recorder of the module's calls)\n";
  }
  text += "the module: " + std::to_string(seen.threads.Running()) + " threads of its own running" +
          (seen.threads.AllWaiting() ? ", each inside a wait\n" : ", not all inside a wait\n");
  if (!serviceControl) return text + "the card's service: none made\n";
  // The thread may still be running after the wait gives up, so it shares ownership of the text
  // and the control instead of referring to this frame. `told` is read only once the thread has
  // answered.
  auto told = std::make_shared<std::string>();
  auto control = std::make_shared<tavrin::ComPtr<IDeviceServiceControl>>(
      tavrin::ComPtr<IDeviceServiceControl>::Borrow(serviceControl));
  const bool answered = winsupport::RunOnApartmentThread(
      [told, control] { *told = TakeServiceText(control->get(), &IDeviceServiceControl::DescribeActivity); },
      kStallQueryMilliseconds);
  if (!answered) return text + "the card's service: no answer within " + std::to_string(kStallQueryMilliseconds) + " ms\n";
  return text + "the card's service: " + (told->empty() ? std::string("no answer\n") : *told);
}

}  // namespace scenario
