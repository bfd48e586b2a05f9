// Setting up each card device at start-up: its record receives the name and the controls, the
// sink is advised on its event sources, and its layout is brought into line with the headphones.
#include <cstring>
#include <utility>

#include "device/control_reads.h"
#include "device/current_layout.h"
#include "device/device_table.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

namespace {

// The name is kept whole, up to the end of the descriptor's field where the service wrote no
// terminator, just as the ids are read out of it.
void CopyDeviceName(const DeviceDescriptor& descriptor, char (&name)[kDeviceNameSize]) {
  static_assert(sizeof(name) > sizeof(descriptor.name), "room for a terminator after a full field");
  std::memset(name, 0, sizeof(name));
  const void* terminator = std::memchr(descriptor.name, '\0', sizeof(descriptor.name));
  const size_t length = terminator ? static_cast<size_t>(static_cast<const char*>(terminator) - descriptor.name)
                                   : sizeof(descriptor.name);
  std::memcpy(name, descriptor.name, length);
}

// Asks a control for its event source and advises the sink on it. The source is kept even when
// the service rejects the sink: the device then has no events from that control.
template <typename Control>
void AdviseControlEvents(const tavrin::ComPtr<Control>& control, SPIDLG* context, INotifySink* sink,
                         EventConnection& connection) {
  tavrin::ComPtr<IEventSource> events;
  if (FAILED(control.query(events))) return;
  connection.attach(std::move(events), [context, sink](IEventSource* source, DWORD* cookie) {
    // Only the value of the context travels to the service, pointer-sized.
    return source->Advise(reinterpret_cast<ULONG_PTR>(context), cookie, sink);
  });
}

}  // namespace

void SPIDLG::AdviseJackEvents(int deviceIndex) {
  CardDevice& device = Devices[deviceIndex];
  if (!device.jackControl) return;
  AdviseControlEvents(device.jackControl, this, &NotifySink, device.jackEvents);
}

void SPIDLG::SetUpDevice(int deviceIndex, ICardDevice* cardDevice, SetUpPath path) {
  if (!Devices || !cardDevice || deviceIndex < 0) return;
  CardDevice& device = Devices[deviceIndex];
  const bool legacy = path == SetUpPath::Legacy;

  // The descriptor. The legacy path skips a device it cannot name; its record stays zeroed.
  DeviceDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.size = sizeof(DeviceDescriptor);
  if (FAILED(cardDevice->GetDescriptor(&descriptor))) {
    if (legacy) return;
    std::memset(descriptor.name, 0, sizeof(descriptor.name));  // whatever a failed call left is no name
  }

  CopyDeviceName(descriptor, device.name);

  if (legacy) LocateDeviceRegistryPath(deviceIndex, descriptor);

  // A record starts with no source advised and no control held (its owners are empty) until the
  // steps below obtain them.
  device.hasQuadB.store(0, std::memory_order_relaxed);
  device.has51Side.store(0, std::memory_order_relaxed);
  device.has61Side.store(0, std::memory_order_relaxed);
  device.variantFlagsKnown.store(false, std::memory_order_relaxed);

  // The layout control and its events.
  tavrin::ComPtr<ISpeakerLayoutControl> layoutControl;
  if (SUCCEEDED(cardDevice->GetControl(TAVRIN_IID_PPV_ARGS(layoutControl)))) {
    device.layoutControl = std::move(layoutControl);
    AdviseControlEvents(device.layoutControl, this, &NotifySink, device.layoutEvents);
  }

  // The operating mode and its events. Without a mode control the device has no mode to read,
  // and its memory is that of no mode.
  bool modeKnown = true;
  tavrin::ComPtr<IOperatingModeControl> modeControl;
  if (SUCCEEDED(cardDevice->GetControl(TAVRIN_IID_PPV_ARGS(modeControl)))) {
    device.modeControl = std::move(modeControl);
    modeKnown = ReadOperatingMode(device.modeControl.get(), &device.operatingMode);
    AdviseControlEvents(device.modeControl, this, &NotifySink, device.modeEvents);
  }

  // Without a jack-sense control, or without its detection setting, the device keeps its
  // layout and gets no jack events.
  tavrin::ComPtr<IJackSenseControl> jackControl;
  if (FAILED(cardDevice->GetControl(TAVRIN_IID_PPV_ARGS(jackControl)))) return;
  device.jackControl = std::move(jackControl);
  DWORD setting = 0;
  if (!ReadDetectionSetting(device.jackControl.get(), &setting)) return;

  // The jack events, once detection can be read.
  if (legacy)
    AdviseControlEvents(device.jackControl, this, &NotifySink, device.jackEvents);
  else
    AdviseJackEvents(deviceIndex);

  // The headphone rule at start-up. Where a reading it needs cannot be had (the jack state, or
  // with headphones in the mode or the current layout), the card is left as it is and the rule is
  // due at the next jack event: an unknown state is not "headphones out", which would restore
  // speakers into plugged-in headphones and spend the memory.
  device.jackSenseEnabled = setting;
  DWORD state = 0;
  if (!ReadJackState(device.jackControl.get(), &state)) {
    device.headphoneRuleDue = true;
    return;
  }
  device.jackState = state;
  if (setting == 1 && state != 0) {
    if (!device.layoutControl) return;
    GUID current;
    if (!modeKnown || !ReadCurrentLayout(device.layoutControl.get(), &current)) {
      device.headphoneRuleDue = true;
      return;
    }
    if (current != LAYOUT_HEADPHONES) SaveLayoutAndSelectHeadphones(deviceIndex, current);
  } else {
    RestoreSavedLayout(deviceIndex);
  }
}
