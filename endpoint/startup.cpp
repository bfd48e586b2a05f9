// Start-up of the endpoint path (NT 6 and later), on the synchronizer's thread with COM initialised.
#include "contract/device_service.h"
#include "device/device_table.h"
#include "device/service_instance.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "synchronizer/spidlg.h"

using tavrin::ComPtr;

// The notification client is registered before the table exists, so a pull may run on the
// service's thread during every later step. It must see finished records only: DeviceCount is
// raised, with release, past a record only once the record is complete, and the fields the pull
// reads (name, layoutControl) are not written again. The S/PDIF flags it reads stay 0 until the
// tagging writes each one final.
//  1. connect to the endpoint service (enumerator, then registration);
//  2. create a device service instance;
//  3. count the devices and allocate the table;
//  4. with no device or no table, stop: no tagging and no first push;
//  5. set up each device the instance gives, at most as many as the table holds;
//  6. release the instance;
//  7. tag the S/PDIF endpoints;
//  8. push every card layout to Windows.
HRESULT SPIDLG::InitDevicesEndpoint() {
  // No earlier synchronizer's count may describe a table that is not there.
  DeviceCount.store(0, std::memory_order_release);

  HRESULT hr = ConnectEndpointService();
  if (FAILED(hr)) return hr;

  ComPtr<ICardDeviceList> service;
  hr = CreateDeviceService(service);
  if (FAILED(hr)) return hr;

  const int counted = CountCardDevices();
  Devices = AllocateDeviceTable(counted);
  if (!Devices) return S_OK;

  // A service that lists more devices now than it counted gets no record for the rest.
  for (int deviceIndex = 0; deviceIndex < counted; ++deviceIndex) {
    ComPtr<ICardDevice> device;
    if (FAILED(service->GetDevice(static_cast<DWORD>(deviceIndex), device.put()))) break;
    SetUpDevice(deviceIndex, device.get(), SetUpPath::Endpoint);
    device.reset();
    DeviceCount.store(deviceIndex + 1, std::memory_order_release);
  }
  service.reset();

  TagSpdifEndpoints();  // what it could not look at, the first push or pull tags again
  PushCardLayoutToWindows();
  return S_OK;
}
