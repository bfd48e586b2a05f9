// The card's events: the sink the device service calls on the host thread, and the two handlers
// that apply the headphone rule. Every event ends with Windows following the card.
#include "device/current_layout.h"
#include "device/event_pause.h"
#include "synchronizer/spidlg.h"

namespace {

// Fresh readings of the jack-sense control; a call that fails reads as 0.
DWORD ReadDetectionSetting(IJackSenseControl* control) {
  DWORD setting = 0;
  return SUCCEEDED(control->GetSetting(SETTING_HEADPHONE_DETECTION, &setting)) ? setting : 0;
}

DWORD ReadJackState(IJackSenseControl* control) {
  DWORD state = 0;
  return SUCCEEDED(control->GetJackState(&state)) ? state : 0;
}

void RefreshOperatingMode(CardDevice& device) {
  GUID mode;
  if (SUCCEEDED(device.modeControl->GetCurrentMode(&mode))) device.operatingMode = mode;
}

}  // namespace

SPIDLG::cNotifySink::cNotifySink() : comInit_(CoInitialize(nullptr)) {}

// Pairs the constructor's initialisation, and only one that succeeded.
SPIDLG::cNotifySink::~cNotifySink() {
  if (SUCCEEDED(comInit_)) CoUninitialize();
}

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
  switch (code) {
    case EVENT_JACK:
      synchronizer->OnJackChanged();
      break;
    case EVENT_PROPERTY:
      if (parameter == PROPERTY_MODE)
        synchronizer->OnModeChanged();
      else if (parameter == PROPERTY_LAYOUT)
        synchronizer->PushCardLayoutToWindows();
      break;
    case EVENT_LAYOUT:
      synchronizer->PushCardLayoutToWindows();
      break;
    default:
      break;
  }
  return S_OK;
}

// An event does not say which device it concerns: every device whose headphone state or detection
// setting has changed since it was last looked at gets the headphone rule.
void SPIDLG::OnJackChanged() {
  const int count = Devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    DWORD setting = 0;
    DWORD state = 0;
    if (device.jackControl) {
      setting = ReadDetectionSetting(device.jackControl.get());
      state = ReadJackState(device.jackControl.get());
    }
    const bool stateChanged = device.jackState != state;
    device.jackState = state;
    const bool settingChanged = device.jackSenseEnabled != setting;
    device.jackSenseEnabled = setting;
    if (setting != 1 || (!stateChanged && !settingChanged) || !device.jackControl) continue;

    EventPause pause(device, EventPause::Sources::LayoutAndJack);
    if (!device.layoutControl || !device.modeControl) continue;
    RefreshOperatingMode(device);
    GUID current;
    if (!ReadCurrentLayout(device.layoutControl.get(), &current)) continue;  // unknown layout: left alone
    if (current == LAYOUT_HEADPHONES) {
      if (state == 0 && stateChanged) RestoreSavedLayout(i);
    } else if (state != 0) {
      SaveLayoutAndSelectHeadphones(i, current);
    }
  }
  PushCardLayoutToWindows();
}

// Each mode has its own memory: under the new mode a device either goes to headphones (detection
// on, headphones in) or gets back what was remembered for that mode.
void SPIDLG::OnModeChanged() {
  const int count = Devices ? DeviceCount.load(std::memory_order_acquire) : 0;
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    EventPause pause(device, EventPause::Sources::LayoutAndJack);
    if (!device.jackControl) {
      RestoreSavedLayout(i);
      continue;
    }
    const DWORD setting = ReadDetectionSetting(device.jackControl.get());
    const DWORD state = ReadJackState(device.jackControl.get());
    if (setting != 1 || state == 0) {
      RestoreSavedLayout(i);
      continue;
    }
    if (!device.layoutControl || !device.modeControl) continue;
    RefreshOperatingMode(device);
    GUID current;
    if (!ReadCurrentLayout(device.layoutControl.get(), &current)) continue;  // unknown layout: left alone
    if (current != LAYOUT_HEADPHONES) SaveLayoutAndSelectHeadphones(i, current);
  }
  PushCardLayoutToWindows();
}
