/*
 * Translates between the machine's structures and the texts of the substitute device service, and
 * watches that service for a hanging call. DescriptionLine writes a device as a line of words;
 * TakeServiceText fetches a text through the service's test control, and JournalEntry turns one
 * journal line into a stamped effect, looking up layouts in the device set-ups. HangWatch polls
 * the same control from its own thread, so the control must outlive the watch.
 */
#include "tools/tavrin-sim/wine_card.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "contract/device_service.h"
#include "machine/words.h"

namespace scenario {

using machine::LayoutWord;
using machine::ModeWord;

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string DescriptionLine(const CardDeviceSetup& device) {
  std::string line = "device " + Quoted(device.name) + " layouts";
  for (const Guid& layout : device.layouts) line += " " + LayoutWord(layout);
  if (device.currentItem >= 0 && static_cast<size_t>(device.currentItem) < device.layouts.size()) {
    const Guid& current = device.layouts[static_cast<size_t>(device.currentItem)];
    // The line names the current layout by its word, which can only mean the first item with it.
    // For layouts stereo, 5.1, stereo and current item 2 the search finds 0, so the set-up is
    // refused.
    if (std::find(device.layouts.begin(), device.layouts.end(), current) - device.layouts.begin() != device.currentItem)
      throw std::runtime_error("a current item after an earlier item of the same layout cannot be described");
    line += " current " + LayoutWord(current);
  }
  line += " mode " + ModeWord(device.mode);
  line += device.jackState ? " jack in" : " jack out";
  line += " detection " + std::to_string(device.detection);
  for (const CardFeature& feature : device.features) {
    if (!feature.readable && feature.id != FEATURE_SYNC)
      throw std::runtime_error("an unreadable feature other than sync cannot be described");
    if (!feature.readable) line += " sync unreadable";
    else if (feature.id == FEATURE_SYNC) line += " sync " + std::to_string(feature.value);
    else line += " feature " + std::to_string(feature.id) + " " + std::to_string(feature.value);
  }
  if (device.noFeatureListOnControl) line += " no-feature-list-on-control";
  if (device.withoutLayoutControl) line += " without layout-control";
  if (device.withoutModeControl) line += " without mode-control";
  if (device.withoutJackControl) line += " without jack-control";
  if (device.descriptorFails) line += " descriptor-fails";
  // A failure whose nth is 0 is written without a number.
  for (const Failure& failure : device.failures)
    line += std::string(" fails ") + machine::OperationName(failure.operation) + (failure.nth ? " " + std::to_string(failure.nth) : "");
  return line + "\n";
}

std::optional<std::pair<LONGLONG, Effect>> JournalEntry(const std::string& entry,
                                                        const std::vector<CardDeviceSetup>& devices) {
  // The journal gives a source as an index into this table, so the order matters: 0 layout, 1
  // mode, 2 jack.
  static const machine::EventSource kSources[] = {machine::EventSource::Layout, machine::EventSource::Mode,
                                                  machine::EventSource::Jack};
  long long stamp = 0;
  char what[16] = "";
  unsigned device = 0, a = 0, b = 0;
  // "120 pause 0 2" fills four fields: stamp 120, device 0, jack source. Only a feature line needs
  // the fifth. The width 15 leaves room for the terminating NUL in `what`.
  const int fields = std::sscanf(entry.c_str(), "%lld %15s %u %u %u", &stamp, what, &device, &a, &b);
  if (fields < 4 || device >= devices.size()) return std::nullopt;
  const int index = static_cast<int>(device);
  if (std::strcmp(what, "select") == 0) {
    const auto& layouts = devices[device].layouts;
    // A selection past the device's layouts is still reported, with a default Guid.
    return std::make_pair(stamp, Effect::Select(index, a, a < layouts.size() ? layouts[a] : Guid()));
  }
  if ((std::strcmp(what, "pause") == 0 || std::strcmp(what, "resume") == 0) && a < 3)
    return std::make_pair(stamp, what[0] == 'p' ? Effect::Pause(index, kSources[a]) : Effect::Resume(index, kSources[a]));
  if (std::strcmp(what, "feature") == 0 && fields == 5) return std::make_pair(stamp, Effect::FeatureWrite(index, a, b));
  return std::nullopt;
}

std::string TakeServiceText(IDeviceServiceControl* control, ServiceTextMethod method) {
  std::vector<char> text(4096);
  DWORD needed = 0;
  HRESULT hr = (control->*method)(static_cast<DWORD>(text.size()), text.data(), &needed);
  // The first call said how much room it needs; the second try is the last, and a text that has
  // outgrown that room by then comes back empty.
  if (hr == S_FALSE) {
    text.resize(needed);
    hr = (control->*method)(static_cast<DWORD>(text.size()), text.data(), &needed);
  }
  return hr == S_OK ? std::string(text.data()) : std::string();
}

// Both events are manual-reset, so found() stays signalled once a hanging call was seen, however
// late it is waited on.
HangWatch::HangWatch(IDeviceServiceControl* control)
    : control_(control), found_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (control_ && found_ && stop_) thread_.attach(CreateThread(nullptr, 0, &HangWatch::Main, this, 0, nullptr));
}

// The thread uses this object's events and control, so it has to end before the members are
// destroyed.
HangWatch::~HangWatch() {
  if (stop_) SetEvent(stop_.get());
  if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
}

DWORD WINAPI HangWatch::Main(void* self) {
  auto* watch = static_cast<HangWatch*>(self);
  const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The wait on the stop event doubles as the polling pause of 1 ms. A query that fails counts as
  // nothing hanging, and polling goes on.
  while (WaitForSingleObject(watch->stop_.get(), 1) == WAIT_TIMEOUT) {
    DWORD hanging = 0;
    if (SUCCEEDED(watch->control_->GetHangingCalls(&hanging)) && hanging > 0) {
      SetEvent(watch->found_.get());
      break;
    }
  }
  // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize; a failed one
  // must have none.
  if (SUCCEEDED(entered)) CoUninitialize();
  return 0;
}

}  // namespace scenario
