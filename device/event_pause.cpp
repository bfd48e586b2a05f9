#include "device/event_pause.h"

namespace {
void Resume(IEventSource* source, DWORD cookie) {
  if (FAILED(source->ResumeEvents(cookie))) source->ResumeEvents(cookie);
}
}  // namespace

EventPause::EventPause(const CardDevice& device, Sources sources) : device_(device) {
  if (device.layoutEvents) layoutPaused_ = SUCCEEDED(device.layoutEvents->PauseEvents(device.layoutCookie));
  if (sources == Sources::LayoutAndJack && device.jackEvents)
    jackPaused_ = SUCCEEDED(device.jackEvents->PauseEvents(device.jackCookie));
}

EventPause::~EventPause() {
  if (layoutPaused_) Resume(device_.layoutEvents, device_.layoutCookie);
  if (jackPaused_) Resume(device_.jackEvents, device_.jackCookie);
}
