// The device service's interfaces, records and ids in our own words, for builds without Windows
// (contract/device_service.idl is their source for Windows). The Windows build proves that the two
// agree: ids, record sizes and fields, and every method's slot (contract/agreement_check.cpp).
// Slots named Reserved are operations users never call; they keep every later slot in place.
#pragma once
#include "platform/win.h"

// Lays out the device service's binary contract, in which the order of virtual methods and the
// size of records matter more than their names. A caller gets an ICardDevice by index from
// ICardDeviceList, then passes GetControl an interface id to obtain a control. Events flow the
// other way: a sink given to IEventSource::Advise is called back through Notify. Inserting,
// removing or reordering a method shifts every later slot.
struct DeviceDescriptor {
  DWORD size;  // set by the caller to sizeof(DeviceDescriptor)
  CHAR name[512];
};
struct LayoutItem {
  BYTE reserved[136];
  GUID layout;  // the only part the module reads
};
struct FeatureEntry {
  DWORD id;
  DWORD value;
};
// The sums leave no room for padding: 4 + 512 = 516, 136 + 16 = 152 and 4 + 4 = 8.
static_assert(sizeof(DeviceDescriptor) == 516, "descriptor size is part of the service contract");
static_assert(sizeof(LayoutItem) == 152, "item size is part of the service contract");
static_assert(sizeof(FeatureEntry) == 8, "entry size is part of the service contract");

// Called by the service, not by the module. The parameter is signed, so a value such as 0xC0001101
// arrives negative and must be compared as a signed number.
struct INotifySink : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Notify(DWORD code, LONG parameter) = 0;
};

// Advise hands out the cookie that Unadvise, ResumeEvents and PauseEvents need to name the
// subscription, so it must be kept as long as the subscription lasts.
struct IEventSource : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Advise(ULONG_PTR context, DWORD* cookie, INotifySink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE PauseEvents(DWORD cookie) = 0;
};

// GetFeatureEntry goes by position in the list, the other two by feature id; the two numbers are
// not interchangeable.
struct IFeatureList : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetFeatureEntry(DWORD index, FeatureEntry* entry) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFeatureValue(DWORD id, DWORD* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFeatureValue(DWORD id, DWORD value) = 0;
};

// GetCurrentItem yields an index, not a layout; GetItem turns it into one.
struct ISpeakerLayoutControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetItemCount(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetItem(DWORD index, LayoutItem* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD* index) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectItem(DWORD index, DWORD flags) = 0;
};

// Three reserved slots after IUnknown's three put GetCurrentMode in slot 6, byte offset 48 with
// 8-byte pointers.
struct IOperatingModeControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved2() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentMode(GUID* mode) = 0;
};

struct IJackSenseControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetJackState(DWORD* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSetting(DWORD id, DWORD* value) = 0;
};

// The void** in GetControl hides the type, so the iid must match the interface pointer being
// filled.
struct ICardDevice : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDescriptor(DeviceDescriptor* descriptor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetControl(REFIID iid, void** control) = 0;
};

struct ICardDeviceList : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDevice(DWORD index, ICardDevice** device) = 0;
};

// Being constexpr lets the ids be compared in static_assert; inline lets several source files
// include them without duplicate definitions.
inline constexpr CLSID CLSID_DeviceService = {0xB33482EC, 0x9464, 0x451E, {0x91, 0x34, 0x9B, 0x55, 0x43, 0x47, 0xFC, 0x42}};
inline constexpr IID IID_ICardDeviceList = {0x82522B6C, 0x903D, 0x434C, {0x92, 0xD1, 0xE5, 0x28, 0xC6, 0x0B, 0xDF, 0xD4}};
inline constexpr IID IID_ICardDevice = {0x6B2FA105, 0xD37F, 0x4B40, {0x9F, 0xB6, 0xC9, 0x95, 0x99, 0xF1, 0xA7, 0x51}};
inline constexpr IID IID_ISpeakerLayoutControl = {0x5EB3D613, 0x6E26, 0x4063, {0x9B, 0xD0, 0x2E, 0x0F, 0x0F, 0xE7, 0xDE, 0xFB}};
inline constexpr IID IID_IOperatingModeControl = {0x65811742, 0xBCFF, 0x4783, {0xB7, 0x6F, 0xAE, 0xDE, 0xFF, 0x5F, 0x4D, 0xFA}};
inline constexpr IID IID_IJackSenseControl = {0xEFF6F69B, 0xED28, 0x4EA2, {0x9F, 0x03, 0x77, 0xB9, 0x27, 0xFF, 0x1E, 0xF5}};
inline constexpr IID IID_IEventSource = {0x29364047, 0x8A33, 0x4E5C, {0x99, 0xC4, 0x3A, 0xE7, 0x04, 0xBC, 0x85, 0x89}};
inline constexpr IID IID_IFeatureList = {0x01E3BD88, 0x39DD, 0x4306, {0xB7, 0xD1, 0xD7, 0x7A, 0x38, 0xCA, 0xA6, 0xB2}};
inline constexpr IID IID_INotifySink = {0xE9B35F10, 0xB335, 0x480A, {0x83, 0xC6, 0xC4, 0xA3, 0xDA, 0xB5, 0x0F, 0x9E}};
