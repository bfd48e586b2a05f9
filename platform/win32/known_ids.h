// Identifiers of Windows that the module compares against or asks for, under the names and the
// C linkage the Windows headers give them, for both builds (without Windows, after our own
// declarations of the types). Most of those headers declare them already; declaring them once more
// here keeps the module's list in one place and independent of which header pulls in which
// (KSNODETYPE_SPDIF_INTERFACE and KSCATEGORY_CAPTURE only arrive through <devicetopology.h>
// including the kernel-streaming headers). platform/known_ids.cpp defines them; on Windows
// IID_IUnknown comes from the uuid library.
#pragma once

extern "C" {
extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IUnknown;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IMMNotificationClient;
extern const IID IID_IDeviceTopology;
extern const IID IID_IPart;
extern const PROPERTYKEY PKEY_AudioEndpoint_PhysicalSpeakers;
extern const PROPERTYKEY PKEY_AudioEngine_DeviceFormat;
extern const GUID KSNODETYPE_SPDIF_INTERFACE;
extern const GUID KSCATEGORY_CAPTURE;
}
