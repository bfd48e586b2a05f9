// COM interfaces of Windows that the module uses, declared in our own words for builds without
// Windows. Only the operations the module calls are declared; the simulated platform implements them.
#pragma once
#include "platform/decl/win_types.h"

// Callers reach these methods through the virtual table, whose slots follow declaration order.
// Because the interfaces below leave operations out, their tables do not line up with those of
// Windows, and both caller and implementer must be built against these declarations.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Protected and not virtual, so deleting through an interface pointer does not compile; a holder
  // gives up its reference with Release instead.
  ~IUnknown() = default;
};

// Property values
#define VT_EMPTY 0
#define VT_UI4 19
#define VT_LPSTR 30
#define VT_LPWSTR 31
#define VT_BLOB 65
#define VT_CLSID 72
struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};
struct PROPVARIANT {
  // Says which union member is meaningful, for example ulVal for VT_UI4 or blob for VT_BLOB. Check
  // it before reading the union.
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    ULONG ulVal;
    LPSTR pszVal;
    LPWSTR pwszVal;
    BLOB blob;
    CLSID* puuid;
    // Keeps the union at 16 bytes even where pointers are 4 bytes wide and BLOB takes only 8.
    uint64_t reserved[2];
  };
};
// All zero bytes also means vt is VT_EMPTY, so an initialised value that was never filled can
// still be passed to PropVariantClear.
inline void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof(*value)); }
HRESULT WINAPI PropVariantClear(PROPVARIANT* value);

// A property is identified by both fields together; keys of one family share fmtid and differ only
// in pid.
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
typedef const PROPERTYKEY& REFPROPERTYKEY;
#define STGM_READ 0u

// Core Audio
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
// Each state is its own bit, so states can be joined into the stateMask of EnumAudioEndpoints:
// active or unplugged is 0x1 | 0x8 = 0x9.
#define DEVICE_STATE_ACTIVE 0x1u
#define DEVICE_STATE_DISABLED 0x2u
#define DEVICE_STATE_NOTPRESENT 0x4u
#define DEVICE_STATE_UNPLUGGED 0x8u

struct IPropertyStore : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) = 0;
  // What the value points to belongs to the caller afterwards, who releases it with
  // PropVariantClear.
  virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
};

struct IPart : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetSubType(GUID* subtype) = 0;
};

struct IConnector : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** connector) = 0;
};

struct IDeviceTopology : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) = 0;
};

struct IMMDevice : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  // The string is allocated for the caller, who frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};

struct IMMDeviceCollection : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};

// Implemented by the listener, not by the audio service, which calls back into it after
// registration. On Windows the calls arrive on a thread of the service, so shared state needs
// guarding.
struct IMMNotificationClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                       IMMDeviceCollection** devices) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  // Takes the same pointer that was registered; the client has to stay alive until this has been
  // called.
  virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

// The identifiers the module compares against or asks for are declared once, for both builds, in
// platform/win32/known_ids.h.

// DirectSound
struct IDirectSound8 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) = 0;
};
typedef IDirectSound8* LPDIRECTSOUND8;
// Returning TRUE continues the enumeration and FALSE ends it. On Windows the primary device is
// reported with a null guid.
typedef BOOL(CALLBACK* LPDSENUMCALLBACKA)(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context);
HRESULT WINAPI DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);
HRESULT WINAPI DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, IUnknown* outer);

// DirectSound speaker configurations, as stored in the registry; a combined value carries the
// speaker geometry in bits 16 to 23.
#define DSSPEAKER_HEADPHONE 0x00000001u
#define DSSPEAKER_QUAD 0x00000003u
#define DSSPEAKER_STEREO 0x00000004u
#define DSSPEAKER_5POINT1 0x00000006u
#define DSSPEAKER_7POINT1 0x00000007u
#define DSSPEAKER_7POINT1_SURROUND 0x00000008u
#define DSSPEAKER_GEOMETRY_WIDE 20u
// The BYTE casts keep either part from spilling into other bits. Stereo (4) with the wide geometry
// (20, or 0x14) gives 0x00140004.
#define DSSPEAKER_COMBINED(c, g) \
  (static_cast<DWORD>(static_cast<BYTE>(c)) | (static_cast<DWORD>(static_cast<BYTE>(g)) << 16))

// Speaker positions of a channel mask, and the masks of the common set-ups.
#define SPEAKER_FRONT_LEFT 0x1u
#define SPEAKER_FRONT_RIGHT 0x2u
#define SPEAKER_FRONT_CENTER 0x4u
#define SPEAKER_LOW_FREQUENCY 0x8u
#define SPEAKER_BACK_LEFT 0x10u
#define SPEAKER_BACK_RIGHT 0x20u
#define SPEAKER_BACK_CENTER 0x100u
#define SPEAKER_SIDE_LEFT 0x200u
#define SPEAKER_SIDE_RIGHT 0x400u
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
#define KSAUDIO_SPEAKER_QUAD (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
// Comes to 0x3F, with the surround pair at the back. The variant below has it at the sides and
// comes to 0x60F, so a test for six speakers by equality must compare with both.
#define KSAUDIO_SPEAKER_5POINT1                                                                              \
  (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | \
   SPEAKER_BACK_RIGHT)
#define KSAUDIO_SPEAKER_5POINT1_SURROUND                                                                     \
  (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_SIDE_LEFT | \
   SPEAKER_SIDE_RIGHT)
// Back and side pairs together: 0x3F | 0x600 = 0x63F.
#define KSAUDIO_SPEAKER_7POINT1_SURROUND (KSAUDIO_SPEAKER_5POINT1 | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT)
