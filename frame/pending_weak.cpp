// Temporary weak definitions so the tree links while the subsystems are written.
// Each real definition overrides its weak one; this file goes once all are in.
#include "device/catalogue.h"
#include "device/device_table.h"
#include "frame/module.h"
#include "frame/spidlg.h"

// Gives the linker a fallback for globals, free functions and SPIDLG members, chosen symbol by
// symbol, so real and placeholder code can be mixed in one build. Most bodies do nothing or return
// an empty, zero or failing result, which callers take as nothing found. A fallback yields only to
// a definition with the same name and parameter types; one that differs there is a separate
// symbol.
#define WEAK __attribute__((weak))
WEAK std::atomic<int> DeviceCount{0};
WEAK char DeviceRegPaths[kRegPathSlots][kRegPathSize];
WEAK int CountCardDevices() { return 0; }
WEAK DWORD HexToUInt(const char*) { return 0; }
// Leaves the three outputs unwritten. LocateDeviceRegistryPath sets its variables to 0 first, so
// with this body it searches for device 0 and subsystem 0, that is DEV_0000 and SUBSYS_00000000.
WEAK void ParseDeviceIds(const DeviceDescriptor&, DWORD*, DWORD*, DWORD*) {}
WEAK SpeakerLayout LayoutFromDsConfig(int) { return LAYOUT_NONE; }
WEAK DsSpeakerValues DsConfigFromLayout(const SpeakerLayout&, DWORD) { return {}; }
WEAK bool ChannelMaskFromLayout(const SpeakerLayout&, DWORD*) { return false; }
WEAK const char* ModeSubkeyName(const OperatingMode&) { return nullptr; }
WEAK void ResetDeviceGlobals() {}
WEAK void ResetLegacyGlobals() {}
WEAK void ResetEndpointGlobals() {}

WEAK void SPIDLG::LayoutFromChannelCount(int, int, SpeakerLayout&) const {}
WEAK void SPIDLG::DeriveVariantFlags(int) {}
WEAK void SPIDLG::SelectLayout(int, const GUID&) {}
WEAK void SPIDLG::SelectLayoutViaService(int, const GUID&) {}
WEAK void SPIDLG::SaveLayoutAndSelectHeadphones(int, const GUID&) {}
WEAK void SPIDLG::RestoreSavedLayout(int) {}
WEAK void SPIDLG::OnJackChanged() {}
WEAK void SPIDLG::OnModeChanged() {}
// Answers 1 because PushCardLayoutToWindowsLegacy skips a device on 0.
WEAK DWORD SPIDLG::IsSyncEnabled(int) { return 1; }
WEAK void SPIDLG::SetUpDevice(int, ICardDevice*, SetUpPath) {}
WEAK void SPIDLG::AdviseJackEvents(int) {}
WEAK HRESULT SPIDLG::InitDevicesLegacy() { return S_OK; }
WEAK void SPIDLG::PrimeDirectSoundDevices() {}
// Leaves the path slot as it was, as a search without a match does.
WEAK HRESULT SPIDLG::FindDeviceRegistryPath(char*, DWORD, DWORD) { return E_FAIL; }
WEAK LRESULT SPIDLG::OnSpeakerConfigChanged(WPARAM, LPARAM) { return 0; }
WEAK void SPIDLG::PushCardLayoutToWindowsLegacy() {}
WEAK void SPIDLG::StartWatcher() {}
WEAK void SPIDLG::StopWatcher() {}
// Failure makes InitDevicesEndpoint return before it creates a service or allocates the table,
// with DeviceCount already 0.
WEAK HRESULT SPIDLG::ConnectEndpointService() { return E_FAIL; }
WEAK HRESULT SPIDLG::TagSpdifEndpoints() { return E_FAIL; }
WEAK DWORD SPIDLG::IsSpdifEndpoint(IMMDevice*) { return 0; }
WEAK DeviceIdStrings SPIDLG::FormatDeviceIdStrings(int) const { return {}; }
WEAK bool SPIDLG::PropertyTextMatches(const char*, const DeviceIdStrings&) { return false; }
WEAK bool SPIDLG::EndpointMatchesDevice(IPropertyStore*, const DeviceIdStrings&) { return false; }
// The answer for no match is -1, since 0 is a valid device index.
WEAK int SPIDLG::FindDeviceForEndpoint(IPropertyStore*) { return -1; }
WEAK DWORD SPIDLG::PullEndpointLayoutToCard() { return 0; }
WEAK void SPIDLG::PushCardLayoutToWindowsEndpoint() {}
WEAK HRESULT SPIDLG::InitDevicesEndpoint() { return S_OK; }
WEAK void SPIDLG::ReleaseEndpointService() {}
// The result is kept because the destructor may undo only a successful call. S_FALSE, for a thread
// already initialised, counts as success and needs its CoUninitialize too.
WEAK SPIDLG::cNotifySink::cNotifySink() : comInit_(CoInitialize(nullptr)) {}
WEAK SPIDLG::cNotifySink::~cNotifySink() {
  if (SUCCEEDED(comInit_)) CoUninitialize();
}
WEAK HRESULT SPIDLG::cNotifySink::QueryInterface(REFIID, void**) { return E_NOINTERFACE; }
WEAK ULONG SPIDLG::cNotifySink::AddRef() { return ++refCount; }
// Reaching 0 deletes nothing: the sink is a member of SPIDLG and lives as long as the dialog.
WEAK ULONG SPIDLG::cNotifySink::Release() { return --refCount; }
WEAK HRESULT SPIDLG::cNotifySink::Notify(DWORD, LONG) { return S_OK; }
WEAK SPIDLG::CNotificationClient::CNotificationClient() {}
WEAK HRESULT SPIDLG::CNotificationClient::QueryInterface(REFIID, void**) { return E_NOINTERFACE; }
WEAK ULONG SPIDLG::CNotificationClient::AddRef() { return ++refCount; }
// Only counts, as the client too is a member of the dialog.
WEAK ULONG SPIDLG::CNotificationClient::Release() { return --refCount; }
WEAK HRESULT SPIDLG::CNotificationClient::OnDeviceStateChanged(LPCWSTR, DWORD) { return S_OK; }
WEAK HRESULT SPIDLG::CNotificationClient::OnDeviceAdded(LPCWSTR) { return S_OK; }
WEAK HRESULT SPIDLG::CNotificationClient::OnDeviceRemoved(LPCWSTR) { return S_OK; }
WEAK HRESULT SPIDLG::CNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }
WEAK HRESULT SPIDLG::CNotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }
