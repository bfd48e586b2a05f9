// Temporary weak definitions so the tree links while the simulated services are written.
// Each real definition overrides its weak one; this file goes once all are in.
#include "platform/win.h"

// Gives Win32, COM, SetupDi and DirectSound entry points bodies that read no argument, write no
// output and keep no state. Each either does nothing or returns a value-initialized result: zero,
// FALSE or NULL. What that zero tells a caller depends on the return type: success for LSTATUS and
// HRESULT, failure or "none" for most handles and BOOLs. The linker prefers a strong definition of
// the same symbol, so the registry functions here give way to those in registry.cpp when both are
// linked.
__attribute__((weak)) LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) { return {}; }
__attribute__((weak)) LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result) { return {}; }
__attribute__((weak)) LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) { return {}; }
// Zero is ERROR_SUCCESS, yet type, data and size keep whatever the caller put there.
__attribute__((weak)) LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) { return {}; }
__attribute__((weak)) LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) { return {}; }
__attribute__((weak)) LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) { return {}; }
__attribute__((weak)) LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) { return {}; }
// Reports a registration as accepted, but the event is never signalled from here.
__attribute__((weak)) LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) { return {}; }
__attribute__((weak)) LSTATUS WINAPI RegCloseKey(HKEY key) { return {}; }
// NULL is CreateThread's failure result: start never runs and threadId is not written.
// CreateModuleThread passes this result straight on.
__attribute__((weak)) HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD threadId) { return {}; }
__attribute__((weak)) DWORD WINAPI GetCurrentThreadId() { return {}; }
__attribute__((weak)) DWORD WINAPI GetThreadId(HANDLE thread) { return {}; }
__attribute__((weak)) HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) { return {}; }
__attribute__((weak)) BOOL WINAPI SetEvent(HANDLE event) { return {}; }
__attribute__((weak)) BOOL WINAPI ResetEvent(HANDLE event) { return {}; }
__attribute__((weak)) BOOL WINAPI CloseHandle(HANDLE handle) { return {}; }
// Zero is WAIT_OBJECT_0, so the wait reads as satisfied at once, whatever the handle or timeout,
// INFINITE included.
__attribute__((weak)) DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return {}; }
__attribute__((weak)) DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) { return {}; }
// Zero names the first handle as signalled. Waiting input would be WAIT_OBJECT_0 + count, so with
// two handles it would be 2; only with count 0 does this result mean a message.
__attribute__((weak)) DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask) { return {}; }
__attribute__((weak)) BOOL WINAPI SwitchToThread() { return {}; }
__attribute__((weak)) BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) { return {}; }
__attribute__((weak)) HWND WINAPI CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM init) { return {}; }
__attribute__((weak)) BOOL WINAPI DestroyWindow(HWND window) { return {}; }
__attribute__((weak)) BOOL WINAPI IsWindow(HWND window) { return {}; }
__attribute__((weak)) BOOL WINAPI IsWindowVisible(HWND window) { return {}; }
__attribute__((weak)) HWND WINAPI GetWindow(HWND window, UINT command) { return {}; }
__attribute__((weak)) LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value) { return {}; }
// Zero whatever SetWindowLongPtrA was given before, as that one stores nothing.
__attribute__((weak)) LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index) { return {}; }
__attribute__((weak)) BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) { return {}; }
__attribute__((weak)) BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) { return {}; }
// FALSE means an empty queue, so a loop that drains messages ends on its first call with msg
// untouched.
__attribute__((weak)) BOOL WINAPI PeekMessageA(MSG* msg, HWND window, UINT first, UINT last, UINT remove) { return {}; }
__attribute__((weak)) LRESULT WINAPI DispatchMessageA(const MSG* msg) { return {}; }
__attribute__((weak)) HRESULT WINAPI CoInitialize(LPVOID reserved) { return {}; }
__attribute__((weak)) void WINAPI CoUninitialize() {}
// Zero is S_OK, but object is not written; a caller sees only what it stored there beforehand.
__attribute__((weak)) HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) { return {}; }
__attribute__((weak)) LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) { return {}; }
__attribute__((weak)) void WINAPI CoTaskMemFree(LPVOID block) {}
__attribute__((weak)) int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multi, int multiCount, LPCSTR defaultChar, BOOL* usedDefault) { return {}; }
// ShellExecuteA reports success with a value above 32, so NULL reads as a failure.
__attribute__((weak)) HINSTANCE WINAPI ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show) { return {}; }
__attribute__((weak)) UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size) { return {}; }
// Failure here is INVALID_HANDLE_VALUE, not NULL, so a caller goes on to enumerate;
// SetupDiEnumDeviceInterfaces then returns FALSE at index 0 and the list is empty.
__attribute__((weak)) HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags) { return {}; }
__attribute__((weak)) BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid, DWORD index, PSP_DEVICE_INTERFACE_DATA data) { return {}; }
__attribute__((weak)) BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, LPDWORD requiredSize, PSP_DEVINFO_DATA device) { return {}; }
__attribute__((weak)) BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) { return {}; }
// Stays zero, ERROR_SUCCESS, even after SetLastError, which drops its argument.
__attribute__((weak)) DWORD WINAPI GetLastError() { return {}; }
__attribute__((weak)) void WINAPI SetLastError(DWORD error) {}
__attribute__((weak)) HRESULT WINAPI PropVariantClear(PROPVARIANT* value) { return {}; }
// Returns DS_OK without calling the callback, which looks like a machine with no sound devices.
__attribute__((weak)) HRESULT WINAPI DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) { return {}; }
__attribute__((weak)) HRESULT WINAPI DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, IUnknown* outer) { return {}; }
