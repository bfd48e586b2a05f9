#include "device/event_pause.h"

namespace {
void Resume(const EventConnection& events) {
  if (FAILED(events->ResumeEvents(events.cookie()))) events->ResumeEvents(events.cookie());
}
}  // namespace

EventPause::EventPause(const CardDevice& device, Sources sources) : device_(device) {
  if (device.layoutEvents) layoutPaused_ = SUCCEEDED(device.layoutEvents->PauseEvents(device.layoutEvents.cookie()));
  if (sources == Sources::LayoutAndJack && device.jackEvents)
    jackPaused_ = SUCCEEDED(device.jackEvents->PauseEvents(device.jackEvents.cookie()));
}

EventPause::~EventPause() {
  if (layoutPaused_) Resume(device_.layoutEvents);
  if (jackPaused_) Resume(device_.jackEvents);
}
