// The card's events: the sink the device service calls on the host thread, and the two handlers
// that apply the headphone rule. Every event ends with Windows following the card.
#include <algorithm>

#include "device/control_reads.h"
#include "device/current_layout.h"
#include "device/event_pause.h"
#include "synchronizer/spidlg.h"

namespace {

// The detection setting and the jack state as the control gives them now; false when either
// cannot be read.
bool ReadJackSense(IJackSenseControl* control, DWORD* setting, DWORD* state) {
  return ReadDetectionSetting(control, setting) && ReadJackState(control, state);
}

// What the device has been seen with: the next jack event compares its readings with these.
void RecordJackSense(CardDevice& device, DWORD setting, DWORD state) {
  device.jackSenseEnabled = setting;
  device.jackState = state;
  device.headphoneRuleDue = false;
}

}  // namespace

// comInit_ initialises COM here and pairs it, only if it succeeded, at the destruction.
SPIDLG::cNotifySink::cNotifySink() = default;
SPIDLG::cNotifySink::~cNotifySink() = default;

// Nothing of the construction's is left for the destruction to undo.
void SPIDLG::cNotifySink::UninitializeCom() { comInit_.reset(); }

HRESULT STDMETHODCALLTYPE SPIDLG::cNotifySink::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_INotifySink) {
    *object = static_cast<INotifySink*>(this);
    ++refCount;
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE SPIDLG::cNotifySink::AddRef() { return ++refCount; }

// The sink lives and dies with its SPIDLG, so the count never frees it; a surplus release stays at
// 0 rather than wrapping round.
ULONG STDMETHODCALLTYPE SPIDLG::cNotifySink::Release() {
  if (refCount == 0) return 0;
  return --refCount;
}

HRESULT STDMETHODCALLTYPE SPIDLG::cNotifySink::Notify(DWORD code, LONG parameter) {
  SPIDLG* synchronizer = owner;
  if (!synchronizer) return S_OK;  // not started: nothing to bring into line yet
  if (synchronizer->HoldCardEvent(code, parameter)) return S_OK;
  SPIDLG::HostEntry entry(*synchronizer);
  synchronizer->HandleCardEvent(code, parameter);
  return S_OK;
}

void SPIDLG::HandleCardEvent(DWORD code, LONG parameter) {
  ResumeOwedCardEvents();
  switch (code) {
    case EVENT_JACK:
      OnJackChanged();
      break;
    case EVENT_PROPERTY:
      if (parameter == PROPERTY_MODE)
        OnModeChanged();
      else if (parameter == PROPERTY_LAYOUT)
        PushCardLayoutToWindows();
      break;
    case EVENT_LAYOUT:
      PushCardLayoutToWindows();
      break;
    default:
      break;
  }
}

bool SPIDLG::HoldCardEvent(DWORD code, LONG parameter) {
  if (!StartingUp || HeldCardEventCount == kHeldCardEvents) return false;
  HeldCardEvents[HeldCardEventCount++] = HeldCardEvent{code, parameter};
  return true;
}

// Each held event is an entry of its own, as it would have been had it come after start-up; what
// its handler's calls dispatch in turn is handled as usual.
void SPIDLG::HandleHeldCardEvents() {
  for (int i = 0; i < HeldCardEventCount; ++i) {
    HostEntry entry(*this);
    HandleCardEvent(HeldCardEvents[i].code, HeldCardEvents[i].parameter);
  }
  HeldCardEventCount = 0;
}

// A card event is the first sign that the service answers again: every resume still owed is made
// before the event is handled.
void SPIDLG::ResumeOwedCardEvents() {
  const int count = Devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i) ResumeOwedEvents(Devices[i]);
}

namespace {

bool AnyDeviceWith(const CardDevice* devices, bool CardDevice::*flag) {
  const int count = devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i)
    if (devices[i].*flag) return true;
  return false;
}

void ClearOnEveryDevice(CardDevice* devices, bool CardDevice::*flag) {
  const int count = devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i) devices[i].*flag = false;
}

}  // namespace

// A paused source's events are dropped, not kept: once its resume is made, a jack change it
// dropped is found by the jack handler, which compares with what each device was last seen with
// (and ends with the push), and a layout change by the push. The retry timer then runs on while a
// resume is still owed, or a lost event is still to be looked at because the looking made another
// owed resume; a timer that cannot be set leaves the retry to the next event.
void SPIDLG::SettleOwedResumes() {
  ++HostEntryDepth;  // what the looking again dispatches inside its calls waits for its end
  if (AnyDeviceWith(Devices, &CardDevice::jackEventsLost))
    OnJackChanged();
  else if (AnyDeviceWith(Devices, &CardDevice::layoutEventsLost))
    PushCardLayoutToWindows();
  --HostEntryDepth;

  const bool due = AnyDeviceWith(Devices, &CardDevice::layoutResumeOwed) ||
                   AnyDeviceWith(Devices, &CardDevice::jackResumeOwed) ||
                   AnyDeviceWith(Devices, &CardDevice::jackEventsLost) ||
                   AnyDeviceWith(Devices, &CardDevice::layoutEventsLost);
  if (due && ResumeRetryDelay == 0) {
    if (SetTimer(m_hWnd, kResumeRetryTimer, kFirstResumeRetry, nullptr)) ResumeRetryDelay = kFirstResumeRetry;
  } else if (!due && ResumeRetryDelay != 0) {
    KillTimer(m_hWnd, kResumeRetryTimer);  // a failure leaves a timer that finds nothing owed
    ResumeRetryDelay = 0;
  }
}

LRESULT SPIDLG::OnResumeRetryTimer(WPARAM timerId, LPARAM) {
  if (timerId != kResumeRetryTimer) return 0;
  HostEntry entry(*this);
  ResumeOwedCardEvents();
  const bool stillOwed = AnyDeviceWith(Devices, &CardDevice::layoutResumeOwed) ||
                         AnyDeviceWith(Devices, &CardDevice::jackResumeOwed);
  // A service that keeps refusing is asked less and less often, but never less than at the bound.
  if (stillOwed && ResumeRetryDelay != 0 && ResumeRetryDelay < kLastResumeRetry) {
    const UINT next = std::min(ResumeRetryDelay * 2, kLastResumeRetry);
    if (SetTimer(m_hWnd, kResumeRetryTimer, next, nullptr)) ResumeRetryDelay = next;
  }
  return 0;
}

// An event does not say which device it concerns: every device whose headphone state or detection
// setting has changed since it was last looked at gets the headphone rule. A device with a reading
// the rule needs that cannot be had (setting, state, mode or current layout) is passed over and
// keeps what it was last seen with, so the next event finds the same change and acts on it.
void SPIDLG::OnJackChanged() {
  // Every device is looked at and the push follows: nothing a paused source dropped is left over.
  ClearOnEveryDevice(Devices, &CardDevice::jackEventsLost);
  ClearOnEveryDevice(Devices, &CardDevice::layoutEventsLost);
  const int count = Devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    DWORD setting = 0;
    DWORD state = 0;
    if (device.jackControl && !ReadJackSense(device.jackControl.get(), &setting, &state)) continue;
    // A device whose start-up could not apply the rule takes any reading as a change.
    const bool stateChanged = device.headphoneRuleDue || device.jackState != state;
    const bool settingChanged = device.jackSenseEnabled != setting;
    if (setting != 1 || (!stateChanged && !settingChanged) || !device.jackControl) {
      RecordJackSense(device, setting, state);
      continue;
    }

    EventPause pause(device, EventPause::Sources::LayoutAndJack);
    if (!device.layoutControl || !device.modeControl) {
      RecordJackSense(device, setting, state);
      continue;
    }
    GUID mode;
    GUID current;
    if (!ReadOperatingMode(device.modeControl.get(), &mode) || !ReadCurrentLayout(device.layoutControl.get(), &current))
      continue;
    RecordJackSense(device, setting, state);
    device.operatingMode = mode;
    if (current == LAYOUT_HEADPHONES) {
      if (state == 0 && stateChanged) RestoreSavedLayout(i, JustRead{&current, true});
    } else if (state != 0) {
      SaveLayoutAndSelectHeadphones(i, current);
    }
  }
  PushCardLayoutToWindows();
}

// Each mode has its own memory: under the new mode a device either goes to headphones (detection
// on, headphones in) or gets back what was remembered for that mode. A device with a reading this
// needs that cannot be had is left as it is.
void SPIDLG::OnModeChanged() {
  const int count = Devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    EventPause pause(device, EventPause::Sources::LayoutAndJack);
    if (!device.jackControl) {
      RestoreSavedLayout(i);
      continue;
    }
    DWORD setting = 0;
    DWORD state = 0;
    if (!ReadJackSense(device.jackControl.get(), &setting, &state)) continue;
    if (setting != 1 || state == 0) {
      RestoreSavedLayout(i);
      continue;
    }
    if (!device.layoutControl || !device.modeControl) continue;
    GUID mode;
    GUID current;
    if (!ReadOperatingMode(device.modeControl.get(), &mode) || !ReadCurrentLayout(device.layoutControl.get(), &current))
      continue;
    device.operatingMode = mode;
    if (current != LAYOUT_HEADPHONES) SaveLayoutAndSelectHeadphones(i, current);
  }
  PushCardLayoutToWindows();
}
