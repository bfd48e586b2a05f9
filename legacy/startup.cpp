// Start-up of the legacy path (before NT 6), on the synchronizer's thread with COM initialised: the
// device table is built with one instance of the device service, and each device's DirectSound key
// is located as its record is set up.
#include "device/device_table.h"
#include "device/service_instance.h"
#include "legacy/registry_paths.h"
#include "platform/owners.h"
#include "synchronizer/spidlg.h"

HRESULT SPIDLG::InitDevicesLegacy() {
  ClearDeviceRegPaths();

  tavrin::ComPtr<ICardDeviceList> service;
  const HRESULT created = CreateDeviceService(service);
  if (FAILED(created)) return created;

  const int count = CountDevicesOf(service.get());
  if (count == 0) return S_OK;

  // Without a table there are no records to count: DeviceCount stays 0, so no loop reaches for one.
  Devices = AllocateDeviceTable(count);
  if (!Devices) return E_OUTOFMEMORY;
  DeviceCount.store(count, std::memory_order_release);

  // The building pass stops at the table's end, even if the service now lists more devices.
  for (int i = 0; i < count; ++i) {
    tavrin::ComPtr<ICardDevice> device;
    if (FAILED(service->GetDevice(static_cast<DWORD>(i), device.put()))) break;
    SetUpDevice(i, device.get(), SetUpPath::Legacy);
  }
  return S_OK;
}
