// The record of what the substitute device service is busy with (see activity.h): the calls on
// the card still running and the event on its way to a sink, told as text on request.
#include "activity.h"

#include <cstdio>

namespace service {

// Files the call under the calling thread's id, so a thread has one entry at a time and a second
// Began before Ended would overwrite the first. Until Is fills in the operation, its null tells
// Describe that the call still waits for the card.
void Activity::Began() {
  Lock();
  calls_[GetCurrentThreadId()] = Call{nullptr, -1, GetTickCount(), 0};
  Unlock();
}

void Activity::Ended() {
  Lock();
  calls_.erase(GetCurrentThreadId());
  Unlock();
}

void Activity::Is(const char* operation, int device) {
  Lock();
  // Looked up with find, since operator[] would make an entry for a thread that never called
  // Began, and no Ended would erase it.
  auto call = calls_.find(GetCurrentThreadId());
  if (call != calls_.end()) {
    // Only the pointer is kept, so the text must outlive the call, as a string literal does.
    call->second.operation = operation;
    call->second.device = device;
  }
  Unlock();
}

void Activity::AnsweredLate(DWORD late) {
  Lock();
  auto call = calls_.find(GetCurrentThreadId());
  // Describe only asks whether this is nonzero; the time it prints runs from Began.
  if (call != calls_.end()) call->second.late = late;
  Unlock();
}

void Activity::Delivering(const machine::CardEvent& event) {
  Lock();
  delivering_ = true;
  event_ = event;
  deliveringSince_ = GetTickCount();
  Unlock();
}

void Activity::Delivered() {
  Lock();
  // The event and its start time stay as they were, since Describe reads them only while this flag
  // is set.
  delivering_ = false;
  Unlock();
}

std::string Activity::Describe() {
  static const char* const kSources[] = {"layout", "mode", "jack"};
  const DWORD now = GetTickCount();
  std::string text;
  Lock();
  text += std::to_string(calls_.size()) + " calls of its users on the card running\n";
  for (const auto& [thread, call] : calls_) {
    char line[200];
    if (call.operation)
      std::snprintf(line, sizeof line, "  thread %04lx: %s of device %d, for %lu ms%s\n", thread, call.operation,
                    call.device, now - call.since, call.late ? " (its answer held back on purpose)" : "");
    else
      std::snprintf(line, sizeof line, "  thread %04lx: a call waiting for the card, for %lu ms\n", thread,
                    now - call.since);
    text += line;
  }
  if (delivering_) {
    char line[200];
    // The remainder keeps the index inside the three names: a source of value 3 would be told as
    // "layout".
    std::snprintf(line, sizeof line,
                  "the event thread waits for a sink: Notify(0x%X, 0x%lX) of device %d's %s source, for %lu ms\n",
                  event_.code, static_cast<unsigned long>(event_.parameter), event_.device,
                  kSources[static_cast<int>(event_.source) % 3], now - deliveringSince_);
    text += line;
  } else {
    text += "the event thread delivers nothing\n";
  }
  Unlock();
  return text;
}

Activity& Busy() {
  // Built on first use, which C++ guarantees happens once even when several threads get here
  // together.
  static Activity activity;
  return activity;
}

}  // namespace service
