// The synchronizer's life: construction, start-up on the window's creation, teardown before the
// window goes, and the message map.
#include "synchronizer/spidlg.h"

#include "device/device_table.h"

SPIDLG::SPIDLG(HWND parent) : CDialog(IDD_SPIDLG, parent) {
  for (auto& flag : SpdifFlags) flag.store(0, std::memory_order_relaxed);
}

// The sink's destruction pairs the CoInitialize of its construction; interfaces, handles and the
// table belong to Shutdown.
SPIDLG::~SPIDLG() = default;

const MessageMapEntry* SPIDLG::GetMessageMap() const {
  static const MessageMapEntry map[] = {
      {WM_DESTROY, &CDialog::OnDestroy},
      {WM_SPKCFG_CHANGED, static_cast<MessageHandler>(&SPIDLG::OnSpeakerConfigChanged)},
      {WM_TIMER, static_cast<MessageHandler>(&SPIDLG::OnResumeRetryTimer)},
      {0, nullptr},
  };
  return map;
}

BOOL SPIDLG::OnInitDialog() {
  CDialog::OnInitDialog();
  StartupCom.enter();
  StartingUp = true;        // card events that come inside start-up wait for its end
  NotifySink.owner = this;  // card events can be dispatched from here on
  DetectPlatform();         // after a failure the version members are 0: the legacy path

  if (IsNt6OrLater()) {
    NotificationClient.owner.store(this, std::memory_order_release);
    InitDevicesEndpoint();
  } else {
    PrimeDirectSoundDevices();
    InitDevicesLegacy();
    // Windows learns every card layout before watching starts, so the watcher's first wake-up
    // comes from a later change.
    PushCardLayoutToWindows();
    StartWatcher();
  }
  SettleOwedResumes();
  StartingUp = false;
  HandleHeldCardEvents();
  return TRUE;
}

void SPIDLG::PushCardLayoutToWindows() {
  // Every device's layout is pushed: no layout change a paused source dropped is left over.
  for (int i = 0, count = Devices ? DeviceCount.load(std::memory_order_acquire) : 0; i < count; ++i)
    Devices[i].layoutEventsLost = false;
  if (IsNt6OrLater())
    PushCardLayoutToWindowsEndpoint();
  else
    PushCardLayoutToWindowsLegacy();
}

namespace {

// Each source is unadvised and released before the next: layout then jack on the endpoint path,
// jack then layout on the legacy path, the mode source last on both. Each order is the one the card
// maker's service, in a process of its own, has always seen from that path. The service may tie its
// own clean-up to which of a device's connections goes first, so each path keeps its order rather
// than one following the other.
void UnadviseSources(CardDevice& device, bool endpointOrder) {
  if (endpointOrder) {
    device.layoutEvents.reset();
    device.jackEvents.reset();
  } else {
    device.jackEvents.reset();
    device.layoutEvents.reset();
  }
  device.modeEvents.reset();
}

}  // namespace

// Per device, its sources (above), then the jack, layout and mode controls.
void SPIDLG::ReleaseDeviceTable(bool endpointOrder) {
  if (!Devices) return;
  const int count = DeviceCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    CardDevice& device = Devices[i];
    UnadviseSources(device, endpointOrder);
    device.jackControl.reset();
    device.layoutControl.reset();
    device.modeControl.reset();
  }
  FreeDeviceTable(Devices);
  Devices = nullptr;
  // Nothing may count records that are gone; both builders set the count afresh.
  DeviceCount.store(0, std::memory_order_release);
}

// Only the endpoint path leaves a table to a pull. Once unadvised, the card calls nothing of a
// synchronizer that is left: its handlers would act on a table no one keeps up, beside the one a
// later start builds. The pull never touches the connections; it reads the records, the cached
// layout control among them, which stay as they are, and so does DeviceCount, by which the pull
// bounds its reads of the records.
void SPIDLG::UnadviseDeviceTable() {
  if (!Devices) return;
  const int count = DeviceCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) UnadviseSources(Devices[i], true);
}

// Teardown. Its order keeps the other threads away from what it frees:
//  1. the registry watcher is stopped and waited for before its keys and events are closed
//     (legacy), or the endpoint client is closed and running pulls are waited for before the
//     client is unregistered and the enumerator and the table go (endpoint);
//  2. every event source is unadvised with its own cookie and released, then every control;
//  3. the table is freed;
//  4. COM is uninitialised once, pairing start-up.
// Both waits for another thread are bounded, so a watcher or a pull held up in a service that hangs
// cannot hold the host up with it. A pull that has not ended in time keeps, besides the enumerator
// and the closed client's registration, the table with its controls (step 2 unadvises only, step 3 is not taken) and this object, which
// is then never deleted (LeftToRunningPulls).
void SPIDLG::Shutdown() {
  const bool endpointPath = IsNt6OrLater();
  // The sources are unadvised below: no resume is owed to them any more.
  if (ResumeRetryDelay != 0) {
    KillTimer(m_hWnd, kResumeRetryTimer);
    ResumeRetryDelay = 0;
  }
  if (!endpointPath) StopWatcher();
  if (endpointPath && !ReleaseEndpointService()) {
    LeftToRunningPulls = true;
    UnadviseDeviceTable();
  } else {
    ReleaseDeviceTable(endpointPath);
  }
  StartupCom.reset();
}
