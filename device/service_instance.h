// Instances of the card maker's device service and what the module takes from a fresh one. Each
// acquisition is written here once; the callers keep their own answer to a failure.
#pragma once
#include "contract/device_service.h"
#include "platform/owners.h"

// A new instance of the device service, from its out-of-process server: the HRESULT of the
// creation, and no instance when it failed. COM must be initialised on the calling thread.
HRESULT CreateDeviceService(tavrin::ComPtr<ICardDeviceList>& service);

// Number of devices the instance lists: GetDevice from index 0 on until it fails. Each device is
// released as soon as it has been counted.
int CountDevicesOf(ICardDeviceList* service);

// A fresh instance, one of its devices and that device's layout control, held together for one
// operation. Its members are declared in acquisition order, so the end of the operation releases
// the control, the device and the instance, in that order.
struct FreshLayoutControl {
  tavrin::ComPtr<ICardDeviceList> service;
  tavrin::ComPtr<ICardDevice> device;
  tavrin::ComPtr<ISpeakerLayoutControl> control;
};

// Creates an instance, gets the device of that index from it and the device's layout control.
// False when any of the three fails; what was obtained stays in `fresh` until the caller's scope
// ends. Used where the table's own control cannot serve: on another thread's apartment, or when it
// lacks an interface a fresh one may have.
bool OpenFreshLayoutControl(int deviceIndex, FreshLayoutControl& fresh);
