// The card maker's device service as the module sees it: an out-of-process COM server that lists
// the card's audio devices and their controls and calls the module back through INotifySink.
// One declaration serves the Linux build (simulated service) and the Windows DLL (real server).
// Slots named Reserved are operations the module never calls; they keep every later slot in place.
#pragma once
#include "platform/interface_id.h"
#include "platform/win.h"

#pragma pack(push, 4)
struct DeviceDescriptor {
  DWORD size;  // set by the caller to sizeof(DeviceDescriptor)
  char name[512];
};
struct LayoutItem {
  BYTE reserved[136];
  GUID layout;  // the only part the module reads
};
struct FeatureEntry {
  DWORD id;
  DWORD value;
};
#pragma pack(pop)
static_assert(sizeof(DeviceDescriptor) == 516, "descriptor size is part of the service contract");
static_assert(sizeof(LayoutItem) == 152, "item size is part of the service contract");
static_assert(sizeof(FeatureEntry) == 8, "entry size is part of the service contract");

struct INotifySink : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Notify(DWORD code, LONG parameter) = 0;
};

struct IEventSource : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Advise(void* context, DWORD* cookie, INotifySink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResumeEvents(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE PauseEvents(DWORD cookie) = 0;
};

struct IFeatureList : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetFeatureEntry(DWORD index, FeatureEntry* entry) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFeatureValue(DWORD id, DWORD* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFeatureValue(DWORD id, DWORD value) = 0;
};

struct ISpeakerLayoutControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetItemCount(DWORD* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetItem(DWORD index, LayoutItem* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentItem(DWORD* index) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectItem(DWORD index, DWORD flags) = 0;
};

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

struct ICardDevice : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDescriptor(DeviceDescriptor* descriptor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetControl(REFIID iid, void** control) = 0;
};

struct ICardDeviceList : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDevice(DWORD index, ICardDevice** device) = 0;
};

extern const CLSID CLSID_DeviceService;
extern const IID IID_ICardDeviceList;
extern const IID IID_ICardDevice;
extern const IID IID_ISpeakerLayoutControl;
extern const IID IID_IOperatingModeControl;
extern const IID IID_IJackSenseControl;
extern const IID IID_IEventSource;
extern const IID IID_IFeatureList;
extern const IID IID_INotifySink;

TAVRIN_INTERFACE_ID(ICardDeviceList, IID_ICardDeviceList)
TAVRIN_INTERFACE_ID(ICardDevice, IID_ICardDevice)
TAVRIN_INTERFACE_ID(ISpeakerLayoutControl, IID_ISpeakerLayoutControl)
TAVRIN_INTERFACE_ID(IOperatingModeControl, IID_IOperatingModeControl)
TAVRIN_INTERFACE_ID(IJackSenseControl, IID_IJackSenseControl)
TAVRIN_INTERFACE_ID(IEventSource, IID_IEventSource)
TAVRIN_INTERFACE_ID(IFeatureList, IID_IFeatureList)
TAVRIN_INTERFACE_ID(INotifySink, IID_INotifySink)

#include "contract/card_events.h"
