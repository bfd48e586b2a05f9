#include "device/event_pause.h"

namespace {
// True when the service took the resume, at the first try or the second.
bool Resume(const EventConnection& events) {
  return SUCCEEDED(events->ResumeEvents(events.cookie())) || SUCCEEDED(events->ResumeEvents(events.cookie()));
}

void ResumeIfOwed(const EventConnection& events, bool& owed, bool& lost) {
  if (!owed || !events || FAILED(events->ResumeEvents(events.cookie()))) return;
  owed = false;
  lost = true;  // whatever the source raised while it was paused was dropped
}
}  // namespace

void ResumeOwedEvents(CardDevice& device) {
  ResumeIfOwed(device.layoutEvents, device.layoutResumeOwed, device.layoutEventsLost);
  ResumeIfOwed(device.jackEvents, device.jackResumeOwed, device.jackEventsLost);
}

EventPause::EventPause(CardDevice& device, Sources sources) : device_(device) {
  ResumeOwedEvents(device);
  if (device.layoutEvents) layoutPaused_ = SUCCEEDED(device.layoutEvents->PauseEvents(device.layoutEvents.cookie()));
  if (sources == Sources::LayoutAndJack && device.jackEvents)
    jackPaused_ = SUCCEEDED(device.jackEvents->PauseEvents(device.jackEvents.cookie()));
}

// A resume owed from before stays owed even when this one is taken: the service may count pauses.
EventPause::~EventPause() {
  if (layoutPaused_ && !Resume(device_.layoutEvents)) device_.layoutResumeOwed = true;
  if (jackPaused_ && !Resume(device_.jackEvents)) device_.jackResumeOwed = true;
}
