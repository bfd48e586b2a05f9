// Holding back a device's card events around the module's own changes on it.
#pragma once
#include "device/device_table.h"

// Pauses the device's layout events (and its jack events, when asked) for the life of the scope,
// so a change the module makes does not come back to it as a card event. The mode source is never
// held back. Only a source whose pause succeeded is resumed, on every way out; a resume that fails
// is tried once more, and when that fails too the device remembers that the resume is owed. A
// resume still owed from before is made first, ahead of the new pause.
class EventPause {
 public:
  enum class Sources { Layout, LayoutAndJack };
  EventPause(CardDevice& device, Sources sources);
  EventPause(const EventPause&) = delete;
  EventPause& operator=(const EventPause&) = delete;
  ~EventPause();

 private:
  CardDevice& device_;
  bool layoutPaused_ = false;
  bool jackPaused_ = false;
};

// Makes the resumes the device still owes; each one the service takes is owed no longer, and marks
// that source's events of the paused time as lost.
void ResumeOwedEvents(CardDevice& device);
