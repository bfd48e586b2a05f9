// One table of device service calls, with the answer each must get, for every service that offers
// the card maker's contract: the simulated service (run by CTest) and the substitute out-of-process
// service (run under Wine by tools/device-service/service_test.cpp). Both run these same rows, so a
// service that answers one call differently from the other fails its own run.
//
// The rows go through every operation, with its failures (each named operation failing on its first
// call, then answering), the reserved slots, bad indices, ids, sizes and cookies, pause and resume,
// the events each change sends to which source, and the calls of objects whose device is gone.
// The machine under test gives the card its description, makes the user's changes and delivers
// events on the calling thread; everything else is a call of the contract.
#pragma once
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "machine/words.h"
#include "platform/owners.h"

namespace service_calls {

// What a device's users did to it, and what is open on it now, as the machine under test counts.
struct Counts {
  DWORD selections = 0;
  DWORD pauses = 0;
  DWORD featureWrites = 0;
  DWORD pausedCookies = 0;
  DWORD connections = 0;
};

// The machine under test: its service's description, the user's changes on the card, and the
// delivery of the events raised so far to this thread.
class Machine {
 public:
  virtual ~Machine() = default;
  // The card lists the devices of the description (device lines of the scenario format); objects
  // made for earlier devices fail from now on. False when the machine cannot.
  virtual bool Describe(const std::string& description) = 0;
  virtual HRESULT SetJack(DWORD device, DWORD state) = 0;
  virtual HRESULT SetDetection(DWORD device, DWORD value) = 0;
  virtual HRESULT SetMode(DWORD device, const GUID& mode) = 0;
  virtual HRESULT SelectLayout(DWORD device, const GUID& layout) = 0;  // S_FALSE: no item has it
  virtual HRESULT RawNotify(DWORD device, DWORD code, LONG parameter) = 0;
  // Returns once every event raised so far has reached its sink on this thread.
  virtual void Deliver() = 0;
  virtual Counts CountsOf(DWORD device) = 0;
};

template <typename T>
using Ptr = tavrin::ComPtr<T>;

// What a reserved slot answers: E_NOTIMPL, which the simulated platform's declarations leave out.
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001L);
// What a row answers when what it needs could not be obtained (E_UNEXPECTED's value).
constexpr HRESULT kUnreached = static_cast<HRESULT>(0x8000FFFFL);

// A sink that notes each Notify as "SOURCE:CODE/PARAMETER" in hexadecimal.
class NotingSink final : public INotifySink {
 public:
  NotingSink(const char* source, std::string& seen) : source_(source), seen_(seen) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_INotifySink)) return E_NOINTERFACE;
    *object = static_cast<INotifySink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs_); }
  HRESULT STDMETHODCALLTYPE Notify(DWORD code, LONG parameter) override {
    char text[48];
    std::snprintf(text, sizeof text, "%s%s:%lX/%lX", seen_.empty() ? "" : " ", source_, static_cast<unsigned long>(code),
                  static_cast<unsigned long>(static_cast<DWORD>(parameter)));
    seen_ += text;
    return S_OK;
  }
  long refs() const { return refs_; }

 private:
  const char* source_;
  std::string& seen_;
  long refs_ = 1;  // the session's own
};

// What the rows call through and keep between them.
struct Session {
  Machine& machine;
  Ptr<ICardDeviceList> service;
  Ptr<ICardDevice> device[3];
  Ptr<ISpeakerLayoutControl> layout;
  Ptr<IOperatingModeControl> mode;
  Ptr<IJackSenseControl> jack;
  Ptr<IFeatureList> features;
  Ptr<IEventSource> layoutEvents, modeEvents, jackEvents;
  DWORD layoutCookie = static_cast<DWORD>(-1), modeCookie = static_cast<DWORD>(-1), jackCookie = static_cast<DWORD>(-1);
  std::string events;  // every sink's notes since the row began, in arrival order
  NotingSink layoutSink{"L", events}, modeSink{"M", events}, jackSink{"J", events};
  std::string out;  // what the row's call gave back, as text
  // The third device's controls, for its failing first calls.
  Ptr<ISpeakerLayoutControl> failingLayout;
  Ptr<IOperatingModeControl> failingMode;
  Ptr<IJackSenseControl> failingJack;
  Ptr<IFeatureList> failingFeatures;
  Ptr<IEventSource> failingEvents;
  DWORD failingCookie = static_cast<DWORD>(-1);
  NotingSink failingSink{"F", events};

  explicit Session(Machine& under) : machine(under) {}
  void Number(DWORD value) { out = std::to_string(value); }
};

// Device 0 has every control; device 1 lacks its mode control, and its descriptor and first Advise
// fail; on device 2 every operation a description can make fail fails on its first call.
inline const char* Description() {
  return "device \"Card A\" layouts headphones stereo 5.1 7.1 current 5.1 mode entertainment jack in detection 1 "
         "sync 1 feature 7 42\n"
         "device \"Card B\" without mode-control sync unreadable descriptor-fails fails Advise 1\n"
         "device \"Card C\" fails GetControl 1 fails GetItemCount 1 fails GetItem 1 "
         "fails GetCurrentItem 1 fails SelectItem 1 fails GetCurrentMode 1 fails GetJackState 1 fails GetSetting 1 "
         "fails GetFeatureEntry 1 fails GetFeatureValue 1 fails Advise 1 fails PauseEvents 1 fails ResumeEvents 1\n";
}

struct Row {
  const char* what;
  std::function<HRESULT(Session&)> call;
  HRESULT expected;
  const char* out;     // the text the call's out values read as ("" when it gives none or failed)
  const char* events;  // the sinks' notes after delivery, in order ("" none)
};

inline HRESULT Descriptor(ICardDevice* device, DWORD size, std::string& name) {
  DeviceDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.size = size;
  const HRESULT hr = device->GetDescriptor(&descriptor);
  if (SUCCEEDED(hr)) name.assign(descriptor.name, strnlen(descriptor.name, sizeof descriptor.name));
  return hr;
}

inline HRESULT Item(ISpeakerLayoutControl* layout, DWORD index, std::string& word) {
  LayoutItem item;
  std::memset(&item, 0xEE, sizeof item);
  const HRESULT hr = layout->GetItem(index, &item);
  if (SUCCEEDED(hr)) word = machine::LayoutWord(item.layout);
  return hr;
}

inline HRESULT Entry(IFeatureList* list, DWORD index, std::string& text) {
  FeatureEntry entry = {};
  const HRESULT hr = list->GetFeatureEntry(index, &entry);
  if (SUCCEEDED(hr)) text = std::to_string(entry.id) + " " + std::to_string(entry.value);
  return hr;
}

inline HRESULT Advise(IUnknown* control, Ptr<IEventSource>& source, DWORD& cookie, INotifySink* sink,
                      std::string& out) {
  if (!source && FAILED(control->QueryInterface(IID_IEventSource, source.put_void()))) return E_NOINTERFACE;
  cookie = static_cast<DWORD>(-1);
  const HRESULT hr = source->Advise(0, &cookie, sink);
  if (SUCCEEDED(hr)) out = std::to_string(cookie);
  return hr;
}

// A call that must fail the first time (its out text "1" when it did) and is then made again.
template <typename Call>
HRESULT FailsThen(Session& s, Call call) {
  s.out = std::to_string(call() == E_FAIL);
  return call();
}

inline std::string CountsText(const Counts& c) {
  return std::to_string(c.selections) + " selections " + std::to_string(c.pauses) + " pauses " +
         std::to_string(c.featureWrites) + " writes " + std::to_string(c.pausedCookies) + " paused " +
         std::to_string(c.connections) + " connections";
}

// The rows, in the order they run: each builds on what the earlier ones obtained.
inline std::vector<Row> Rows() {
  using S = Session;
  return {
      // ---- the service and its devices
      {"GetDevice 0", [](S& s) { return s.service->GetDevice(0, s.device[0].put()); }, S_OK, "", ""},
      {"GetDevice 1", [](S& s) { return s.service->GetDevice(1, s.device[1].put()); }, S_OK, "", ""},
      {"GetDevice 2", [](S& s) { return s.service->GetDevice(2, s.device[2].put()); }, S_OK, "", ""},
      {"GetDevice past the list",
       [](S& s) {
         Ptr<ICardDevice> past;
         const HRESULT hr = s.service->GetDevice(3, past.put());
         if (past) s.out = "an object";
         return hr;
       },
       E_INVALIDARG, "", ""},
      {"GetDescriptor", [](S& s) { return Descriptor(s.device[0].get(), sizeof(DeviceDescriptor), s.out); }, S_OK,
       "Card A", ""},
      {"GetDescriptor of a wrong size",
       [](S& s) { return Descriptor(s.device[0].get(), sizeof(DeviceDescriptor) - 1, s.out); }, E_INVALIDARG, "", ""},
      {"GetDescriptor of a device whose descriptor fails",
       [](S& s) { return Descriptor(s.device[1].get(), sizeof(DeviceDescriptor), s.out); }, E_FAIL, "", ""},
      {"ICardDevice reserved slot", [](S& s) { return s.device[0]->Reserved1(); }, kNotImplemented, "", ""},
      {"GetControl layout",
       [](S& s) { return s.device[0]->GetControl(IID_ISpeakerLayoutControl, s.layout.put_void()); }, S_OK, "", ""},
      {"GetControl mode",
       [](S& s) { return s.device[0]->GetControl(IID_IOperatingModeControl, s.mode.put_void()); }, S_OK, "", ""},
      {"GetControl jack",
       [](S& s) { return s.device[0]->GetControl(IID_IJackSenseControl, s.jack.put_void()); }, S_OK, "", ""},
      {"GetControl a control the device lacks",
       [](S& s) {
         Ptr<IUnknown> none;
         const HRESULT hr = s.device[1]->GetControl(IID_IOperatingModeControl, none.put_void());
         if (none) s.out = "an object";
         return hr;
       },
       E_NOINTERFACE, "", ""},
      {"GetControl an id that names no control",
       [](S& s) {
         Ptr<IUnknown> none;
         const HRESULT hr = s.device[0]->GetControl(IID_ICardDeviceList, none.put_void());
         if (none) s.out = "an object";
         return hr;
       },
       E_NOINTERFACE, "", ""},

      // ---- the layout control and its feature list
      {"GetItemCount", [](S& s) { DWORD n = 0; HRESULT hr = s.layout->GetItemCount(&n); s.Number(n); return hr; },
       S_OK, "4", ""},
      {"GetCurrentItem",
       [](S& s) { DWORD n = 9; HRESULT hr = s.layout->GetCurrentItem(&n); s.Number(n); return hr; }, S_OK, "2", ""},
      {"GetItem 0", [](S& s) { return Item(s.layout.get(), 0, s.out); }, S_OK, "headphones", ""},
      {"GetItem 3", [](S& s) { return Item(s.layout.get(), 3, s.out); }, S_OK, "7.1", ""},
      {"GetItem past the items", [](S& s) { return Item(s.layout.get(), 4, s.out); }, E_INVALIDARG, "", ""},
      {"ISpeakerLayoutControl reserved slot", [](S& s) { return s.layout->Reserved1(); }, kNotImplemented, "", ""},
      {"SelectItem past the items", [](S& s) { return s.layout->SelectItem(4, 0); }, E_INVALIDARG, "", ""},
      {"the feature list",
       [](S& s) { return s.layout->QueryInterface(IID_IFeatureList, s.features.put_void()); }, S_OK, "", ""},
      {"GetFeatureEntry 0", [](S& s) { return Entry(s.features.get(), 0, s.out); }, S_OK, "1 1", ""},
      {"GetFeatureEntry 1", [](S& s) { return Entry(s.features.get(), 1, s.out); }, S_OK, "7 42", ""},
      {"GetFeatureEntry past the last", [](S& s) { return Entry(s.features.get(), 2, s.out); }, E_FAIL, "", ""},
      {"GetFeatureValue",
       [](S& s) { DWORD v = 0; HRESULT hr = s.features->GetFeatureValue(7, &v); s.Number(v); return hr; }, S_OK,
       "42", ""},
      {"GetFeatureValue of no entry",
       [](S& s) { DWORD v = 0; return s.features->GetFeatureValue(99, &v); }, E_INVALIDARG, "", ""},
      {"SetFeatureValue", [](S& s) { return s.features->SetFeatureValue(FEATURE_SYNC, 0); }, S_OK, "", ""},
      {"GetFeatureValue after the write",
       [](S& s) { DWORD v = 9; HRESULT hr = s.features->GetFeatureValue(FEATURE_SYNC, &v); s.Number(v); return hr; },
       S_OK, "0", ""},
      {"SetFeatureValue of no entry", [](S& s) { return s.features->SetFeatureValue(99, 1); }, E_INVALIDARG, "", ""},
      {"an unreadable entry stays so after a write",
       [](S& s) {
         Ptr<ISpeakerLayoutControl> layout;
         Ptr<IFeatureList> list;
         DWORD value = 0;
         if (FAILED(s.device[1]->GetControl(IID_ISpeakerLayoutControl, layout.put_void())) ||
             FAILED(layout->QueryInterface(IID_IFeatureList, list.put_void())))
           return kUnreached;
         s.out = std::to_string(list->SetFeatureValue(FEATURE_SYNC, 1) == S_OK);
         return list->GetFeatureValue(FEATURE_SYNC, &value);
       },
       E_FAIL, "1", ""},

      // ---- the mode and jack-sense controls
      {"GetCurrentMode",
       [](S& s) { GUID m = {}; HRESULT hr = s.mode->GetCurrentMode(&m); s.out = machine::ModeWord(m); return hr; },
       S_OK, "entertainment", ""},
      {"IOperatingModeControl reserved slots",
       [](S& s) {
         s.out = std::to_string(s.mode->Reserved1() == kNotImplemented) + std::to_string(s.mode->Reserved2() == kNotImplemented);
         return s.mode->Reserved3();
       },
       kNotImplemented, "11", ""},
      {"GetJackState", [](S& s) { DWORD v = 0; HRESULT hr = s.jack->GetJackState(&v); s.Number(v); return hr; },
       S_OK, "1", ""},
      {"GetSetting detection",
       [](S& s) { DWORD v = 0; HRESULT hr = s.jack->GetSetting(SETTING_HEADPHONE_DETECTION, &v); s.Number(v); return hr; },
       S_OK, "1", ""},
      {"GetSetting of another id", [](S& s) { DWORD v = 0; return s.jack->GetSetting(2, &v); }, E_INVALIDARG, "", ""},
      {"IJackSenseControl reserved slot", [](S& s) { return s.jack->Reserved1(); }, kNotImplemented, "", ""},

      // ---- connections, and the events each change sends
      {"Advise layout", [](S& s) { return Advise(s.layout.get(), s.layoutEvents, s.layoutCookie, &s.layoutSink, s.out); },
       S_OK, "1", ""},
      {"Advise mode", [](S& s) { return Advise(s.mode.get(), s.modeEvents, s.modeCookie, &s.modeSink, s.out); }, S_OK,
       "2", ""},
      {"Advise jack", [](S& s) { return Advise(s.jack.get(), s.jackEvents, s.jackCookie, &s.jackSink, s.out); }, S_OK,
       "3", ""},
      {"IEventSource reserved slot", [](S& s) { return s.layoutEvents->Reserved1(); }, kNotImplemented, "", ""},
      {"SelectItem sends a layout event", [](S& s) { return s.layout->SelectItem(1, 0); }, S_OK, "", "L:80B/0"},
      {"the user's layout sends one", [](S& s) { return s.machine.SelectLayout(0, LAYOUT_7_1); }, S_OK, "", "L:80B/0"},
      {"a layout no item has sends none", [](S& s) { return s.machine.SelectLayout(0, LAYOUT_QUAD); }, S_FALSE, "",
       ""},
      {"the jack sends a jack event", [](S& s) { return s.machine.SetJack(0, 0); }, S_OK, "", "J:801/0"},
      {"the detection setting sends one", [](S& s) { return s.machine.SetDetection(0, 0); }, S_OK, "", "J:801/0"},
      {"the mode sends a mode event", [](S& s) { return s.machine.SetMode(0, MODE_GAMING); }, S_OK, "",
       "M:809/C0001101"},
      {"a raw notify goes through the mode source", [](S& s) { return s.machine.RawNotify(0, 0x1234, -5); }, S_OK, "",
       "M:1234/FFFFFFFB"},
      {"PauseEvents layout", [](S& s) { return s.layoutEvents->PauseEvents(s.layoutCookie); }, S_OK, "", ""},
      {"a paused source's events are dropped",
       [](S& s) {
         s.layout->SelectItem(2, 0);
         return s.machine.SelectLayout(0, LAYOUT_STEREO);
       },
       S_OK, "", ""},
      {"ResumeEvents layout: nothing was kept", [](S& s) { return s.layoutEvents->ResumeEvents(s.layoutCookie); }, S_OK,
       "", ""},
      {"PauseEvents mode", [](S& s) { return s.modeEvents->PauseEvents(s.modeCookie); }, S_OK, "", ""},
      {"with the mode source paused a raw notify takes the layout source",
       [](S& s) { return s.machine.RawNotify(0, EVENT_LAYOUT, 0); }, S_OK, "", "L:80B/0"},
      {"ResumeEvents mode", [](S& s) { return s.modeEvents->ResumeEvents(s.modeCookie); }, S_OK, "", ""},
      {"PauseEvents of an unknown cookie", [](S& s) { return s.jackEvents->PauseEvents(12345); }, E_INVALIDARG, "",
       ""},
      {"ResumeEvents of an unknown cookie", [](S& s) { return s.jackEvents->ResumeEvents(12345); }, E_INVALIDARG, "",
       ""},
      {"PauseEvents of another source's cookie", [](S& s) { return s.jackEvents->PauseEvents(s.layoutCookie); },
       E_INVALIDARG, "", ""},
      {"what was done, through any instance, whatever the result",
       [](S& s) { s.out = CountsText(s.machine.CountsOf(0)); return S_OK; }, S_OK,
       "3 selections 4 pauses 2 writes 0 paused 3 connections", ""},
      {"Unadvise of an unknown cookie", [](S& s) { return s.jackEvents->Unadvise(12345); }, E_INVALIDARG, "", ""},
      {"Unadvise jack", [](S& s) { return s.jackEvents->Unadvise(s.jackCookie); }, S_OK, "", ""},
      {"Unadvise of a cookie already unadvised", [](S& s) { return s.jackEvents->Unadvise(s.jackCookie); },
       E_INVALIDARG, "", ""},
      {"Unadvise mode", [](S& s) { return s.modeEvents->Unadvise(s.modeCookie); }, S_OK, "", ""},
      {"an unadvised source sends nothing",
       [](S& s) {
         s.machine.SetMode(0, MODE_AUDIOCREATION);
         return s.machine.SetJack(0, 1);
       },
       S_OK, "", ""},
      {"the sinks are given back",
       [](S& s) { s.out = std::to_string(s.jackSink.refs()) + std::to_string(s.modeSink.refs()); return S_OK; },
       S_OK, "11", ""},
      {"a rejected Advise opens nothing",
       [](S& s) {
         Ptr<IJackSenseControl> jack;
         Ptr<IEventSource> events;
         DWORD cookie = 0;
         if (FAILED(s.device[1]->GetControl(IID_IJackSenseControl, jack.put_void()))) return kUnreached;
         const HRESULT hr = Advise(jack.get(), events, cookie, &s.jackSink, s.out);
         s.out = CountsText(s.machine.CountsOf(1));
         return hr;
       },
       E_FAIL, "0 selections 0 pauses 1 writes 0 paused 0 connections", ""},

      // ---- each operation failing on its first call, then answering
      {"GetDescriptor of the third device", [](S& s) { return Descriptor(s.device[2].get(), sizeof(DeviceDescriptor), s.out); },
       S_OK, "Card C", ""},
      {"GetControl fails",
       [](S& s) { return s.device[2]->GetControl(IID_ISpeakerLayoutControl, s.failingLayout.put_void()); }, E_FAIL,
       "", ""},
      {"GetControl answers",
       [](S& s) {
         s.device[2]->GetControl(IID_IOperatingModeControl, s.failingMode.put_void());
         s.device[2]->GetControl(IID_IJackSenseControl, s.failingJack.put_void());
         return s.device[2]->GetControl(IID_ISpeakerLayoutControl, s.failingLayout.put_void());
       },
       S_OK, "", ""},
      {"GetItemCount fails, then answers",
       [](S& s) {
         DWORD n = 0;
         return FailsThen(s, [&] { return s.failingLayout->GetItemCount(&n); });
       },
       S_OK, "1", ""},
      {"GetItem fails, then answers",
       [](S& s) {
         std::string word;
         return FailsThen(s, [&] { return Item(s.failingLayout.get(), 0, word); });
       },
       S_OK, "1", ""},
      {"GetCurrentItem fails, then answers",
       [](S& s) {
         DWORD n = 0;
         return FailsThen(s, [&] { return s.failingLayout->GetCurrentItem(&n); });
       },
       S_OK, "1", ""},
      {"a failing SelectItem selects nothing, then one does",
       [](S& s) {
         DWORD before = 0, after = 0;
         s.failingLayout->GetCurrentItem(&before);
         const HRESULT failed = s.failingLayout->SelectItem(0, 0);
         s.failingLayout->GetCurrentItem(&after);
         s.out = std::to_string(failed == E_FAIL && before == after);
         return s.failingLayout->SelectItem(0, 0);
       },
       S_OK, "1", ""},
      {"GetCurrentMode fails, then answers",
       [](S& s) {
         GUID m = {};
         return FailsThen(s, [&] { return s.failingMode->GetCurrentMode(&m); });
       },
       S_OK, "1", ""},
      {"GetJackState fails, then answers",
       [](S& s) {
         DWORD v = 0;
         return FailsThen(s, [&] { return s.failingJack->GetJackState(&v); });
       },
       S_OK, "1", ""},
      {"GetSetting fails, then answers",
       [](S& s) {
         DWORD v = 0;
         return FailsThen(s, [&] { return s.failingJack->GetSetting(SETTING_HEADPHONE_DETECTION, &v); });
       },
       S_OK, "1", ""},
      {"GetFeatureEntry fails on an empty list, and past the last",
       [](S& s) {
         std::string entry;
         if (FAILED(s.failingLayout->QueryInterface(IID_IFeatureList, s.failingFeatures.put_void()))) return kUnreached;
         s.out = std::to_string(Entry(s.failingFeatures.get(), 0, entry) == E_FAIL);
         return Entry(s.failingFeatures.get(), 0, entry);
       },
       E_FAIL, "1", ""},
      {"GetFeatureValue fails, then finds no entry",
       [](S& s) {
         DWORD v = 0;
         return FailsThen(s, [&] { return s.failingFeatures->GetFeatureValue(FEATURE_SYNC, &v); });
       },
       E_INVALIDARG, "1", ""},
      {"Advise fails, then answers",
       [](S& s) {
         std::string cookie;
         const HRESULT failed = Advise(s.failingLayout.get(), s.failingEvents, s.failingCookie, &s.failingSink, cookie);
         s.out = std::to_string(failed == E_FAIL);
         return Advise(s.failingLayout.get(), s.failingEvents, s.failingCookie, &s.failingSink, cookie);
       },
       S_OK, "1", ""},
      {"PauseEvents fails, then answers",
       [](S& s) {
         s.out = std::to_string(s.failingEvents->PauseEvents(s.failingCookie) == E_FAIL);
         return s.failingEvents->PauseEvents(s.failingCookie);
       },
       S_OK, "1", ""},
      {"ResumeEvents fails and leaves the cookie paused, then answers",
       [](S& s) {
         const bool failed = s.failingEvents->ResumeEvents(s.failingCookie) == E_FAIL;
         s.out = std::to_string(failed && s.machine.CountsOf(2).pausedCookies == 1);
         return s.failingEvents->ResumeEvents(s.failingCookie);
       },
       S_OK, "1", ""},
      {"the failed calls were counted with the others",
       [](S& s) { s.out = CountsText(s.machine.CountsOf(2)); return s.failingEvents->Unadvise(s.failingCookie); }, S_OK,
       "2 selections 2 pauses 0 writes 0 paused 1 connections", ""},

      // ---- objects whose device is gone
      {"a new description", [](S& s) { return s.machine.Describe(Description()) ? S_OK : kUnreached; }, S_OK, "",
       ""},
      {"Unadvise of a device that is gone", [](S& s) { return s.layoutEvents->Unadvise(s.layoutCookie); }, E_FAIL, "",
       ""},
      {"the dropped connection gave its sink back",
       [](S& s) { s.out = std::to_string(s.layoutSink.refs()); return S_OK; }, S_OK, "1", ""},
      {"PauseEvents of a device that is gone", [](S& s) { return s.layoutEvents->PauseEvents(s.layoutCookie); },
       E_FAIL, "", ""},
      {"GetItemCount of a device that is gone", [](S& s) { DWORD n = 0; return s.layout->GetItemCount(&n); }, E_FAIL,
       "", ""},
      {"GetFeatureEntry of a device that is gone", [](S& s) { return Entry(s.features.get(), 0, s.out); }, E_FAIL, "",
       ""},
      {"GetControl of a device that is gone",
       [](S& s) {
         Ptr<IUnknown> none;
         return s.device[0]->GetControl(IID_IJackSenseControl, none.put_void());
       },
       E_FAIL, "", ""},
      {"the new description's device answers",
       [](S& s) {
         Ptr<ICardDevice> device;
         if (FAILED(s.service->GetDevice(0, device.put()))) return kUnreached;
         return Descriptor(device.get(), sizeof(DeviceDescriptor), s.out);
       },
       S_OK, "Card A", ""},
  };
}

// Gives the machine's card Description(), then runs the rows through `service`, an instance of the
// device service made on this thread. Returns one line for each answer that is not the row's.
inline std::vector<std::string> Run(Machine& machine, ICardDeviceList* service) {
  std::vector<std::string> wrong;
  if (!machine.Describe(Description())) return {"the machine could not describe the card"};
  Session session(machine);
  session.service = Ptr<ICardDeviceList>::Borrow(service);
  for (const Row& row : Rows()) {
    session.out.clear();
    session.events.clear();
    const HRESULT hr = row.call(session);
    machine.Deliver();
    if (hr != row.expected || session.out != row.out || session.events != row.events) {
      char line[512];
      std::snprintf(line, sizeof line, "%s: 0x%08lX \"%s\" events \"%s\", expected 0x%08lX \"%s\" events \"%s\"", row.what,
                    static_cast<unsigned long>(hr), session.out.c_str(), session.events.c_str(),
                    static_cast<unsigned long>(row.expected), row.out, row.events);
      wrong.push_back(line);
    }
  }
  return wrong;
}

}  // namespace service_calls
