// The substitute device service's test control as the Windows programs drive it: its interfaces,
// generated from tools/device-service/service_control.idl into the build's folder (a program
// that includes this adds that folder to its include path), and its id for the owners' typed
// requests (TAVRIN_IID_PPV_ARGS), declared here once for every program.
#pragma once
#include "contract/device_service.h"
#include "service_control_com.h"

TAVRIN_INTERFACE_ID(IDeviceServiceControl, IID_IDeviceServiceControl)
