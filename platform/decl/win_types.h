// Windows types, constants and calls the module uses, declared in our own words for builds
// without Windows. The simulated platform (platform/sim) implements every call declared here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
#define APIENTRY

// An int, not bool: a call may report success with any nonzero value, so test against zero and not
// for equality with TRUE.
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
// Fixed at 32 bits, since the unsigned long that Windows uses is 64 bits wide on many other 64-bit
// platforms and would change structure and registry data sizes.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef char CHAR;
// Wide literals must therefore be written u"..."; L"..." has another type.
typedef char16_t WCHAR;  // 16-bit like Windows: endpoint matching counts 16-bit characters
typedef int32_t HRESULT;
typedef LONG LSTATUS;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef DWORD REGSAM;
typedef unsigned short VARTYPE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef void* HANDLE;
typedef ULONG_PTR SIZE_T;

// Declared but not defined: this makes HKEY, HWND and HINSTANCE distinct pointer types, so mixing
// them up does not compile. HANDLE is void* and gives no such protection.
struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* HDEVINFO;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// This is -1 and not null. On Windows SetupDiGetClassDevsA fails with this value, while
// CreateEventA and CreateThread fail with null, so each needs its own test.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Results
#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define E_NOTFOUND static_cast<HRESULT>(0x80070490u)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define RPC_E_WRONG_THREAD static_cast<HRESULT>(0x8001010Eu)
// Only the sign decides: 0x80004005 becomes negative and fails, while S_FALSE is 1 and counts as
// success.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define DS_OK S_OK

// These codes are positive, so SUCCEEDED and FAILED must not be applied to them:
// ERROR_FILE_NOT_FOUND is 2 and would pass as success. Compare with ERROR_SUCCESS.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_KEY_DELETED 1018L

// GUIDs: stored and compared as their 16 bytes in memory order.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID* LPCGUID;
typedef GUID* LPGUID;
// A bytewise comparison works because the fields fill the structure without padding: 4 + 2 + 2 + 8
// = 16.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// Registry
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
// The roots are fixed numbers in pointer form, with nothing behind them to dereference.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_NOTIFY 0x0010u
// Contains KEY_QUERY_VALUE (0x1) and KEY_NOTIFY (0x10) but not KEY_SET_VALUE (0x2), so a key
// opened with it can be read and watched but not written.
#define KEY_READ 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0u
#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                               LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
// The size is the buffer's capacity in bytes on entry and the data's size on return, so it must be
// set again before each call. Stored text may lack its terminator.
LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName);
// Reports one change only; to keep watching, call it again after each signal. With asynchronous
// set it returns at once and the event is signalled later.
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);
LSTATUS WINAPI RegCloseKey(HKEY key);

// Kernel objects, threads and waits
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);
// A wait for one of several handles returns this plus the index of the handle: 2 means the third
// one.
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED_0 0x80u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define QS_ALLEVENTS 0x04BFu
#define QS_ALLINPUT 0x04FFu
#define MAXIMUM_WAIT_OBJECTS 64u

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadId);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetThreadId(HANDLE thread);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
BOOL WINAPI CloseHandle(HANDLE handle);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Returns WAIT_OBJECT_0 + count when input has arrived: with two handles, 2 means messages. The
// queue takes one place, which leaves room for 63 handles.
DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                       DWORD wakeMask);
BOOL WINAPI SwitchToThread();

// Version
struct OSVERSIONINFOA {
  // The caller sets this before GetVersionExA; it tells which structure was passed: 148 bytes for
  // this one, 156 for the extended one.
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
// Begins with the same fields as OSVERSIONINFOA, which is why its address can be cast for
// GetVersionExA.
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);

// Windows and messages
#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_INITDIALOG 0x0110u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WS_VISIBLE 0x10000000u
#define GW_CHILD 5u
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC static_cast<int>(sizeof(LRESULT))
// The offsets follow the pointer size: 0, 8 and 16 in a 64-bit build, 0, 4 and 8 in a 32-bit one.
#define DWLP_USER static_cast<int>(sizeof(LRESULT) + sizeof(void*))
#define SW_SHOWMAXIMIZED 3
#define SE_ERR_ACCESSDENIED 5
// Packs a number into a pointer, so 101 becomes address 0x65. The result is an identifier and must
// not be read as a string.
#define MAKEINTRESOURCEA(id) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))))

typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
struct POINT {
  LONG x;
  LONG y;
};
struct MSG {
  // Null for messages sent with PostThreadMessageA. DispatchMessageA has no window to give those
  // to, so the message loop must handle them itself.
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
// The init value reaches proc as the lParam of WM_INITDIALOG, before this call returns, so proc
// cannot yet rely on the caller having stored the handle.
HWND WINAPI CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM init);
BOOL WINAPI DestroyWindow(HWND window);
BOOL WINAPI IsWindow(HWND window);
BOOL WINAPI IsWindowVisible(HWND window);
HWND WINAPI GetWindow(HWND window, UINT command);
LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index);
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// With a null window the id passed in does not name the new timer; KillTimer then needs the id
// returned here.
UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT milliseconds, TIMERPROC proc);
BOOL WINAPI KillTimer(HWND window, UINT_PTR id);
// On Windows this fails until the target thread has a message queue; a PeekMessageA call on that
// thread creates one.
BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PeekMessageA(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
LRESULT WINAPI DispatchMessageA(const MSG* msg);
#define PM_NOREMOVE 0u
#define PM_REMOVE 1u

// COM runtime
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_ALL 0x17u
// Declared ahead because CoCreateInstance below names it, while its definition is in com_types.h,
// which includes this header.
struct IUnknown;
// The apartment CoInitializeEx enters; CoInitialize is the single-threaded one.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
HRESULT WINAPI CoInitialize(LPVOID reserved);
// Each successful call, S_FALSE included, needs its own CoUninitialize on the same thread.
// RPC_E_CHANGED_MODE is a failure and must not be balanced.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
void WINAPI CoUninitialize();
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);
LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
void WINAPI CoTaskMemFree(LPVOID block);

// Text
#define CP_ACP 0u
#define WC_NO_BEST_FIT_CHARS 0x400u
// A multiCount of 0 writes nothing and returns the size needed. With a wideCount of -1 the text
// runs to its terminator, which the result then counts.
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multi, int multiCount,
                               LPCSTR defaultChar, BOOL* usedDefault);

// Shell
HINSTANCE WINAPI ShellExecuteA(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show);
// Returns the length without the terminator on success, but the size needed with it when the
// buffer is too small, so a result of size or more means no path was written.
UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size);

// SetupAPI
#define DIGCF_PRESENT 0x2u
#define DIGCF_DEVICEINTERFACE 0x10u
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  // Only the start of the path: the text runs on past the structure, so the buffer is allocated at
  // the required size, while cbSize holds the size of the fixed structure.
  CHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A* PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
struct SP_DEVINFO_DATA;
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
// Call with index 0, 1, 2 and so on until it returns FALSE; GetLastError then gives
// ERROR_NO_MORE_ITEMS if the list simply ended.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data);
// Usually called twice: first without a buffer, which fails with ERROR_INSUFFICIENT_BUFFER but
// fills requiredSize, then with a buffer of that size.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             LPDWORD requiredSize, PSP_DEVINFO_DATA device);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);
// Read it straight after the failed call, since a later call may overwrite the value.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);
