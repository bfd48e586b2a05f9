/*
 * Creates instances of the device service through COM and reaches their devices and layout
 * controls by index.
 */
#include "device/service_instance.h"

HRESULT CreateDeviceService(tavrin::ComPtr<ICardDeviceList>& service) {
  return CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(service));
}

int CountDevicesOf(ICardDeviceList* service) {
  int count = 0;
  for (;;) {
    tavrin::ComPtr<ICardDevice> device;
    // The count doubles as the next index: with devices at 0 and 1, index 2 fails and 2 is
    // returned.
    if (FAILED(service->GetDevice(static_cast<DWORD>(count), device.put()))) break;
    ++count;
  }
  return count;
}

bool OpenFreshLayoutControl(int deviceIndex, FreshLayoutControl& fresh) {
  if (FAILED(CreateDeviceService(fresh.service))) return false;
  // Calls through the pointer the step before filled, so a failure there must already have
  // returned.
  if (FAILED(fresh.service->GetDevice(static_cast<DWORD>(deviceIndex), fresh.device.put()))) return false;
  return SUCCEEDED(fresh.device->GetControl(TAVRIN_IID_PPV_ARGS(fresh.control)));
}
