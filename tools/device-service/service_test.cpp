// Drives the substitute device service as its users do, from a single-threaded apartment in
// another process: every operation of the contract crosses the process boundary whole, events
// arrive on this thread while it pumps messages, pause and resume drop and let through, the test
// control interface changes the card and reads what was done, and bad input gets an HRESULT.
// Then the table of calls that the simulated service answers in CTest
// (tests/service_calls/service_calls.h) must get the same answers here, and last the service says
// what it is busy with, as a stalled run's report asks it.
// Needs the service registered (tools/wine/register-service.sh). Exit code 0: every check held.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "platform/owners.h"
#include "tests/service_calls/service_calls.h"
#include "tools/win/checks.h"
#include "service_control_com.h"

namespace {

template <typename T>
using Ptr = tavrin::ComPtr<T>;

// A sink that records what reaches it and on which thread.
class RecordingSink final : public INotifySink {
 public:
  struct Call {
    DWORD code;
    LONG parameter;
    DWORD thread;
  };
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_INotifySink) return E_NOINTERFACE;
    *object = static_cast<INotifySink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
  HRESULT STDMETHODCALLTYPE Notify(DWORD code, LONG parameter) override {
    calls.push_back(Call{code, parameter, GetCurrentThreadId()});
    return S_OK;
  }
  LONG refs() const { return refs_; }
  std::vector<Call> calls;

 private:
  LONG refs_ = 1;  // this function's own
};

void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Pumps until the service has delivered every event it raised (bounded, so a lost event fails
// the check instead of hanging the test).
void PumpUntilQuiet(IDeviceServiceControl* control) {
  for (int round = 0; round < 2000; ++round) {
    Pump();
    DWORD pending = 1;
    if (SUCCEEDED(control->GetPendingEvents(&pending)) && pending == 0) {
      Pump();
      return;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  std::printf("FAIL: the service never became quiet\n");
  ++checks::failures;
}

// The longest name a description can give: with its terminator it fills the 512 bytes.
std::string LongName() { return std::string(511, 'N'); }

std::string Description() {
  return "# two devices\n"
         "device \"" + LongName() + "\" layouts headphones stereo 5.1 7.1 current 5.1 mode entertainment jack in "
         "detection 1 sync 1 feature 7 42\n"
         "device \"PCI\\VEN_1234&DEV_5678&SUBSYS_9ABCDEF0 Second\" without mode-control sync unreadable\n";
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void TestContractCrossesWhole(ICardDeviceList* list, IDeviceServiceControl* control) {
  Ptr<ICardDevice> first, second, past;
  CHECK_HR(S_OK, list->GetDevice(0, first.put()));
  CHECK_HR(S_OK, list->GetDevice(1, second.put()));
  CHECK_HR(E_INVALIDARG, list->GetDevice(2, past.put()));  // the first index past the list ends it
  CHECK(!past);
  if (!first || !second) return;

  // A name that fills the 512 bytes travels whole; after a short one the bytes come back as the
  // caller sent them.
  DeviceDescriptor descriptor;
  std::memset(&descriptor, 0x5A, sizeof descriptor);
  descriptor.size = sizeof descriptor;
  CHECK(sizeof descriptor == 516);
  CHECK_HR(S_OK, first->GetDescriptor(&descriptor));
  CHECK(std::string(descriptor.name, 511) == LongName() && descriptor.name[511] == 0);
  std::memset(&descriptor, 0x5A, sizeof descriptor);
  descriptor.size = sizeof descriptor;
  CHECK_HR(S_OK, second->GetDescriptor(&descriptor));
  CHECK(std::strcmp(descriptor.name, "PCI\\VEN_1234&DEV_5678&SUBSYS_9ABCDEF0 Second") == 0);
  CHECK(descriptor.name[511] == 0x5A);
  descriptor.size = sizeof descriptor - 1;
  CHECK_HR(E_INVALIDARG, second->GetDescriptor(&descriptor));

  Ptr<ISpeakerLayoutControl> layout;
  CHECK_HR(S_OK, first->GetControl(IID_ISpeakerLayoutControl, layout.put_void()));
  if (!layout) return;
  DWORD count = 0, current = 99;
  CHECK_HR(S_OK, layout->GetItemCount(&count));
  CHECK(count == 4);
  CHECK_HR(S_OK, layout->GetCurrentItem(&current));
  CHECK(current == 2);
  const GUID* expected[] = {&LAYOUT_HEADPHONES, &LAYOUT_STEREO, &LAYOUT_5_1, &LAYOUT_7_1};
  for (DWORD i = 0; i < 4; ++i) {
    LayoutItem item;
    std::memset(&item, 0xEE, sizeof item);
    CHECK(sizeof item == 152);
    CHECK_HR(S_OK, layout->GetItem(i, &item));
    CHECK(SameGuid(item.layout, *expected[i]));  // the last 16 of 152 bytes
  }
  LayoutItem item;
  CHECK_HR(E_INVALIDARG, layout->GetItem(4, &item));
  CHECK_HR(E_INVALIDARG, layout->SelectItem(4, 0));

  Ptr<IFeatureList> features;
  CHECK_HR(S_OK, layout->QueryInterface(IID_IFeatureList, features.put_void()));
  if (features) {
    FeatureEntry entry = {};
    CHECK_HR(S_OK, features->GetFeatureEntry(1, &entry));
    CHECK(entry.id == 7 && entry.value == 42);
    CHECK_HR(E_FAIL, features->GetFeatureEntry(2, &entry));  // past the last
    DWORD value = 0;
    CHECK_HR(S_OK, features->SetFeatureValue(FEATURE_SYNC, 0));
    CHECK_HR(S_OK, features->GetFeatureValue(FEATURE_SYNC, &value));
    CHECK(value == 0);
    CHECK_HR(E_INVALIDARG, features->GetFeatureValue(99, &value));
  }

  Ptr<IOperatingModeControl> mode;
  CHECK_HR(S_OK, first->GetControl(IID_IOperatingModeControl, mode.put_void()));
  if (mode) {
    GUID current_mode = {};
    CHECK_HR(S_OK, mode->GetCurrentMode(&current_mode));
    CHECK(SameGuid(current_mode, MODE_ENTERTAINMENT));
  }
  Ptr<IJackSenseControl> jack;
  CHECK_HR(S_OK, first->GetControl(IID_IJackSenseControl, jack.put_void()));
  if (jack) {
    DWORD state = 0, setting = 0;
    CHECK_HR(S_OK, jack->GetJackState(&state));
    CHECK(state != 0);
    CHECK_HR(S_OK, jack->GetSetting(SETTING_HEADPHONE_DETECTION, &setting));
    CHECK(setting == 1);
    CHECK_HR(E_INVALIDARG, jack->GetSetting(2, &setting));
  }

  // A control the device lacks, and an id that names no control: no interface, and a null out.
  Ptr<IUnknown> none;
  CHECK_HR(E_NOINTERFACE, second->GetControl(IID_IOperatingModeControl, none.put_void()));
  CHECK(!none);
  CHECK_HR(E_NOINTERFACE, second->GetControl(IID_ICardDeviceList, none.put_void()));
  CHECK(!none);

  // An unreadable entry stays unreadable, also after a write.
  Ptr<ISpeakerLayoutControl> secondLayout;
  Ptr<IFeatureList> secondFeatures;
  CHECK_HR(S_OK, second->GetControl(IID_ISpeakerLayoutControl, secondLayout.put_void()));
  if (secondLayout && SUCCEEDED(secondLayout->QueryInterface(IID_IFeatureList, secondFeatures.put_void()))) {
    DWORD value = 0;
    CHECK_HR(E_FAIL, secondFeatures->GetFeatureValue(FEATURE_SYNC, &value));
    CHECK_HR(S_OK, secondFeatures->SetFeatureValue(FEATURE_SYNC, 1));
    CHECK_HR(E_FAIL, secondFeatures->GetFeatureValue(FEATURE_SYNC, &value));
  }
  DeviceCounts counts = {};
  CHECK_HR(S_OK, control->GetCounts(1, &counts));
  CHECK(counts.featureWrites == 1);
  CHECK_HR(E_INVALIDARG, control->GetCounts(2, &counts));
}

// Advises a sink on a control's event source; the cookie travels in as -1 and comes back set.
DWORD AdviseOn(IUnknown* control, RecordingSink& sink, Ptr<IEventSource>& source) {
  DWORD cookie = static_cast<DWORD>(-1);
  CHECK_HR(S_OK, control->QueryInterface(IID_IEventSource, source.put_void()));
  if (!source) return cookie;
  CHECK_HR(S_OK, source->Advise(reinterpret_cast<ULONG_PTR>(&sink), &cookie, &sink));
  CHECK(cookie != static_cast<DWORD>(-1));
  return cookie;
}

void TestEventsPauseAndControl(ICardDeviceList* list, IDeviceServiceControl* control) {
  Ptr<ICardDevice> device;
  Ptr<ISpeakerLayoutControl> layout;
  Ptr<IOperatingModeControl> mode;
  Ptr<IJackSenseControl> jack;
  CHECK_HR(S_OK, list->GetDevice(0, device.put()));
  if (!device) return;
  device->GetControl(IID_ISpeakerLayoutControl, layout.put_void());
  device->GetControl(IID_IOperatingModeControl, mode.put_void());
  device->GetControl(IID_IJackSenseControl, jack.put_void());
  if (!layout || !mode || !jack) return;
  CHECK_HR(S_OK, control->ResetCounts());

  RecordingSink layoutSink, modeSink, jackSink;
  Ptr<IEventSource> layoutSource, modeSource, jackSource;
  const DWORD layoutCookie = AdviseOn(layout.get(), layoutSink, layoutSource);
  const DWORD modeCookie = AdviseOn(mode.get(), modeSink, modeSource);
  const DWORD jackCookie = AdviseOn(jack.get(), jackSink, jackSource);
  CHECK(layoutCookie != modeCookie && modeCookie != jackCookie);
  if (!layoutSource || !modeSource || !jackSource) return;
  DeviceCounts counts = {};
  CHECK_HR(S_OK, control->GetCounts(0, &counts));
  CHECK(counts.connections == 3 && counts.pausedCookies == 0);

  // A selection raises the layout event; it reaches this thread while it pumps.
  const DWORD self = GetCurrentThreadId();
  CHECK_HR(S_OK, layout->SelectItem(1, 0));
  PumpUntilQuiet(control);
  CHECK(layoutSink.calls.size() == 1);
  if (layoutSink.calls.size() == 1) {
    CHECK(layoutSink.calls[0].code == EVENT_LAYOUT);
    CHECK(layoutSink.calls[0].thread == self);
  }
  GUID now = {};
  CHECK_HR(S_OK, control->GetCurrentLayout(0, &now));
  CHECK(SameGuid(now, LAYOUT_STEREO));

  // While the cookie is paused its events are dropped, not kept for the resume.
  CHECK_HR(S_OK, layoutSource->PauseEvents(layoutCookie));
  CHECK_HR(S_OK, control->GetCounts(0, &counts));
  CHECK(counts.pausedCookies == 1);
  CHECK_HR(S_OK, layout->SelectItem(2, 0));
  CHECK_HR(S_OK, control->SelectLayout(0, &LAYOUT_7_1));
  PumpUntilQuiet(control);
  CHECK_HR(S_OK, layoutSource->ResumeEvents(layoutCookie));
  PumpUntilQuiet(control);
  CHECK(layoutSink.calls.size() == 1);
  CHECK_HR(S_OK, control->SelectLayout(0, &LAYOUT_STEREO));
  PumpUntilQuiet(control);
  CHECK(layoutSink.calls.size() == 2);
  CHECK_HR(S_FALSE, control->SelectLayout(0, &LAYOUT_QUAD));  // no item carries it: no event
  PumpUntilQuiet(control);
  CHECK(layoutSink.calls.size() == 2);

  // The user's changes raise their sources' events.
  CHECK_HR(S_OK, control->SetJack(0, 0));
  CHECK_HR(S_OK, control->SetDetection(0, 0));
  CHECK_HR(S_OK, control->SetMode(0, &MODE_AUDIOCREATION));
  PumpUntilQuiet(control);
  CHECK(jackSink.calls.size() == 2);
  for (const auto& call : jackSink.calls) CHECK(call.code == EVENT_JACK && call.thread == self);
  CHECK(modeSink.calls.size() == 1);
  if (modeSink.calls.size() == 1)
    CHECK(modeSink.calls[0].code == EVENT_PROPERTY && modeSink.calls[0].parameter == PROPERTY_MODE);
  DWORD state = 1, setting = 1;
  GUID currentMode = {};
  jack->GetJackState(&state);
  jack->GetSetting(SETTING_HEADPHONE_DETECTION, &setting);
  mode->GetCurrentMode(&currentMode);
  CHECK(state == 0 && setting == 0 && SameGuid(currentMode, MODE_AUDIOCREATION));

  // A raw notify goes once, through the mode source; with it paused, through the layout source.
  CHECK_HR(S_OK, control->RawNotify(0, 0x1234, -5));
  PumpUntilQuiet(control);
  CHECK(modeSink.calls.size() == 2 && modeSink.calls.back().code == 0x1234 && modeSink.calls.back().parameter == -5);
  CHECK(layoutSink.calls.size() == 2 && jackSink.calls.size() == 2);
  CHECK_HR(S_OK, modeSource->PauseEvents(modeCookie));
  CHECK_HR(S_OK, control->RawNotify(0, EVENT_LAYOUT, 0));
  PumpUntilQuiet(control);
  CHECK(modeSink.calls.size() == 2 && layoutSink.calls.size() == 3);

  // Counts: selections and pauses through any instance, whatever their result.
  CHECK_HR(E_INVALIDARG, layout->SelectItem(9, 0));
  CHECK_HR(E_INVALIDARG, jackSource->PauseEvents(12345));  // a cookie that names no connection
  CHECK_HR(S_OK, control->GetCounts(0, &counts));
  CHECK(counts.selections == 3);
  CHECK(counts.pauses == 3);
  CHECK(counts.pausedCookies == 1);
  CHECK(counts.connections == 3);

  // The journal: what succeeded since it was last taken, in order; a capacity too small for it
  // gives nothing and keeps it.
  char journal[256];
  DWORD needed = 0;
  CHECK_HR(S_OK, control->TakeJournal(sizeof journal, journal, &needed));
  CHECK_HR(S_OK, layout->SelectItem(1, 0));
  CHECK_HR(E_INVALIDARG, layout->SelectItem(9, 0));
  CHECK_HR(S_FALSE, control->TakeJournal(4, journal, &needed));
  CHECK(needed > 4 && journal[0] == 0);
  CHECK_HR(S_OK, control->TakeJournal(sizeof journal, journal, &needed));
  const std::string lines(journal);
  CHECK(lines.size() + 1 == needed && lines.find(" select 0 1\n") != std::string::npos &&
        lines.find('\n') == lines.size() - 1);
  CHECK_HR(S_OK, control->TakeJournal(sizeof journal, journal, &needed));
  CHECK(journal[0] == 0 && needed == 1);
  PumpUntilQuiet(control);

  // Unadvise ends a connection and gives the sink back; a cookie it does not know is refused.
  CHECK_HR(E_INVALIDARG, jackSource->Unadvise(12345));
  CHECK_HR(S_OK, jackSource->Unadvise(jackCookie));
  CHECK_HR(S_OK, modeSource->Unadvise(modeCookie));
  CHECK_HR(S_OK, layoutSource->Unadvise(layoutCookie));
  CHECK_HR(S_OK, control->GetCounts(0, &counts));
  CHECK(counts.connections == 0 && counts.pausedCookies == 0);
  CHECK_HR(S_OK, control->SetJack(0, 1));
  PumpUntilQuiet(control);
  CHECK(jackSink.calls.size() == 2);
  CHECK(layoutSink.refs() == 1 && modeSink.refs() == 1 && jackSink.refs() == 1);

  // What users hold is what is alive: releasing the controls and sources ends them.
  DWORD before = 0, after = 0;
  CHECK_HR(S_OK, control->GetLiveObjects(&before));
  layoutSource.reset();
  layout.reset();
  CHECK_HR(S_OK, control->GetLiveObjects(&after));
  CHECK(after + 1 == before);
}

void TestFailures(ICardDeviceList* list, IDeviceServiceControl* control) {
  Ptr<ICardDevice> device;
  Ptr<ISpeakerLayoutControl> layout;
  CHECK_HR(S_OK, list->GetDevice(0, device.put()));
  if (!device || FAILED(device->GetControl(IID_ISpeakerLayoutControl, layout.put_void()))) return;
  // Calls are counted from the description (GetItemCount was called once already): a failure on
  // the 3rd call fails that call only.
  CHECK_HR(S_OK, control->FailOperation(0, "GetItemCount", 3));
  CHECK_HR(S_OK, control->FailOperation(0, "GetCurrentItem", 0));
  DWORD count = 0;
  CHECK_HR(S_OK, layout->GetItemCount(&count));
  CHECK_HR(E_FAIL, layout->GetItemCount(&count));
  CHECK_HR(S_OK, layout->GetItemCount(&count));
  CHECK_HR(E_FAIL, layout->GetCurrentItem(&count));
  CHECK_HR(E_FAIL, layout->GetCurrentItem(&count));
  CHECK_HR(E_INVALIDARG, control->FailOperation(5, "GetItem", 0));

  // Failures given in the description.
  DWORD line = 0;
  CHECK_HR(S_OK, control->DescribeDevices("device \"A\" fails Advise 1 descriptor-fails\n", &line));
  Ptr<ICardDevice> described;
  Ptr<IJackSenseControl> jack;
  Ptr<IEventSource> source;
  CHECK_HR(S_OK, list->GetDevice(0, described.put()));
  if (!described || FAILED(described->GetControl(IID_IJackSenseControl, jack.put_void()))) return;
  DeviceDescriptor descriptor = {};
  descriptor.size = sizeof descriptor;
  CHECK_HR(E_FAIL, described->GetDescriptor(&descriptor));
  RecordingSink sink;
  DWORD cookie = static_cast<DWORD>(-1);
  CHECK_HR(S_OK, jack->QueryInterface(IID_IEventSource, source.put_void()));
  CHECK_HR(E_FAIL, source->Advise(0, &cookie, &sink));
  CHECK_HR(S_OK, source->Advise(0, &cookie, &sink));
  CHECK_HR(S_OK, source->Unadvise(cookie));

  // Objects of an earlier description answer no more.
  DWORD items = 0;
  CHECK_HR(E_FAIL, layout->GetItemCount(&items));
}

// Whether the latest description error is the one expected: its line, the text it starts with, then
// more words, among them those named. A description that was read leaves no text (prefix null).
bool DescriptionErrorSays(IDeviceServiceControl* control, DWORD expectedLine, const char* prefix, const char* words) {
  DWORD line = 0;
  char message[512];
  if (FAILED(control->GetDescriptionError(&line, sizeof message, message))) return false;
  const std::string text = message;
  const bool says = line == expectedLine &&
                    (prefix ? text.compare(0, std::strlen(prefix), prefix) == 0 && text.size() > std::strlen(prefix) &&
                                  text.find(words) != std::string::npos
                            : text.empty());
  if (!says) std::printf("FAIL: the description error reads \"%s\" (line %lu)\n", text.c_str(), static_cast<unsigned long>(line));
  return says;
}

void TestBadDescriptions(ICardDeviceList* list, IDeviceServiceControl* control) {
  struct Case {
    const char* text;
    DWORD line;
    const char* says;  // words the error must hold after its "line N: "
  } cases[] = {
      {"device", 1, "expected"},
      {"device \"A\"\ndevice \"B\" layouts nonsense\n", 2, "nonsense"},
      {"device \"A\"\nstart\n", 2, "found \"start\""},  // only devices are described
      {"device \"A\" current 7.1 layouts stereo\n", 1, "7.1"},
      {"device \"A\"\ndevice 1 fails GetItem\n", 2, "index of a device"},
  };
  DWORD line = 0;
  // No device at all is a card that lists none.
  for (const char* none : {"", "# nothing\n\n", "let A \"x\""}) {
    CHECK_HR(S_OK, control->DescribeDevices(none, &line));
    Ptr<ICardDevice> nothing;
    CHECK_HR(E_INVALIDARG, list->GetDevice(0, nothing.put()));
  }
  CHECK_HR(S_OK, control->DescribeDevices("device \"Kept\"\n", &line));
  CHECK(DescriptionErrorSays(control, 0, nullptr, ""));
  for (const Case& c : cases) {
    CHECK_HR(E_INVALIDARG, control->DescribeDevices(c.text, &line));
    if (line != c.line) std::printf("FAIL: \"%s\" reported line %lu\n", c.text, static_cast<unsigned long>(line));
    CHECK(line == c.line);
    const std::string prefix = "line " + std::to_string(c.line) + ": ";
    CHECK(DescriptionErrorSays(control, c.line, prefix.c_str(), c.says));
  }
  // The devices were left as they were.
  Ptr<ICardDevice> device;
  CHECK_HR(S_OK, list->GetDevice(0, device.put()));
  Ptr<ICardDevice> past;
  CHECK_HR(E_INVALIDARG, list->GetDevice(1, past.put()));
  CHECK(FAILED(control->LoadDevices(L"C:\\no\\such\\file.txt", &line)));
  // The file is named, with the system's reason after it.
  CHECK(DescriptionErrorSays(control, 0, "cannot read C:\\no\\such\\file.txt: ", ""));
}

// The substitute service as the shared table of calls drives it: the card through the service's
// test control, events delivered while this thread pumps.
class SubstituteService final : public service_calls::Machine {
 public:
  explicit SubstituteService(IDeviceServiceControl* control) : control_(control) {}
  bool Describe(const std::string& description) override {
    DWORD line = 0;
    return SUCCEEDED(control_->DescribeDevices(description.c_str(), &line));
  }
  HRESULT SetJack(DWORD device, DWORD state) override { return control_->SetJack(device, state); }
  HRESULT SetDetection(DWORD device, DWORD value) override { return control_->SetDetection(device, value); }
  HRESULT SetMode(DWORD device, const GUID& mode) override { return control_->SetMode(device, &mode); }
  HRESULT SelectLayout(DWORD device, const GUID& layout) override { return control_->SelectLayout(device, &layout); }
  HRESULT RawNotify(DWORD device, DWORD code, LONG parameter) override {
    return control_->RawNotify(device, code, parameter);
  }
  void Deliver() override { PumpUntilQuiet(control_); }
  service_calls::Counts CountsOf(DWORD device) override {
    DeviceCounts counts = {};
    control_->GetCounts(device, &counts);
    return {counts.selections, counts.pauses, counts.featureWrites, counts.pausedCookies, counts.connections};
  }

 private:
  IDeviceServiceControl* control_;
};

// The rows the simulated service answers in CTest, answered alike across processes.
void TestTheSharedTable(ICardDeviceList* list, IDeviceServiceControl* control) {
  SubstituteService machine(control);
  for (const std::string& wrong : service_calls::Run(machine, list)) {
    std::printf("FAIL: %s\n", wrong.c_str());
    ++checks::failures;
  }
}

// Runs `work` on a thread of the multithreaded apartment, with a service instance of its own (this
// thread's proxies belong to this apartment), and waits for it without pumping: an event for this
// thread's sinks then waits in the service until this thread pumps again.
struct ElsewhereWork {
  void (*work)(ICardDeviceList* list, IDeviceServiceControl* control, void* context);
  void* context;
};
DWORD WINAPI Elsewhere(void* given) {
  const ElsewhereWork& work = *static_cast<const ElsewhereWork*>(given);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  {
    Ptr<ICardDeviceList> list;
    Ptr<IDeviceServiceControl> control;
    if (SUCCEEDED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                                   list.put_void())) &&
        SUCCEEDED(list->QueryInterface(IID_IDeviceServiceControl, control.put_void())))
      work.work(list.get(), control.get(), work.context);
  }
  CoUninitialize();
  return 0;
}
tavrin::KernelHandle StartElsewhere(ElsewhereWork& work) {
  return tavrin::KernelHandle(CreateThread(nullptr, 0, &Elsewhere, &work, 0, nullptr));
}
void Await(const tavrin::KernelHandle& thread) {
  CHECK(thread && WaitForSingleObject(thread.get(), 30000) == WAIT_OBJECT_0);
}

std::string Activity(IDeviceServiceControl* control) {
  std::vector<char> text(4096);
  DWORD needed = 0;
  HRESULT hr = control->DescribeActivity(static_cast<DWORD>(text.size()), text.data(), &needed);
  if (hr == S_FALSE) {
    text.resize(needed);
    hr = control->DescribeActivity(static_cast<DWORD>(text.size()), text.data(), &needed);
  }
  CHECK_HR(S_OK, hr);
  return hr == S_OK ? std::string(text.data()) : std::string();
}

bool Says(const std::string& text, const char* words) {
  if (text.find(words) != std::string::npos) return true;
  std::printf("FAIL: the service's activity does not say \"%s\":\n%s", words, text.c_str());
  return false;
}

// Plugs device 0's jack from another apartment, and waits there until the service says its event
// thread is handing the event to a sink; what it said last.
std::string PlugFromElsewhere() {
  std::string told;
  ElsewhereWork plug{[](ICardDeviceList*, IDeviceServiceControl* elsewhere, void* context) {
                       auto& said = *static_cast<std::string*>(context);
                       elsewhere->SetJack(0, 1);
                       for (int round = 0; round < 2000 && said.find("waits for a sink") == std::string::npos; ++round) {
                         said = Activity(elsewhere);
                         Sleep(1);
                       }
                     },
                     &told};
  Await(StartElsewhere(plug));
  return told;
}

// What the service says it is busy with, as a stalled run's report asks it: nothing when it is
// quiet; the event its event thread hands to a sink whose thread does not take it, and for how
// long; a call of a user's held back, by operation and device.
void TestActivity(ICardDeviceList* list, IDeviceServiceControl* control) {
  DWORD line = 0;
  CHECK_HR(S_OK, control->DescribeDevices("device \"A\" layouts stereo quad current stereo jack out\n", &line));
  CHECK(Says(Activity(control), "0 calls of its users on the card running\nthe event thread delivers nothing\n0 events queued\n"));

  // The jack's event, raised from the other apartment, waits for this thread's sink.
  Ptr<ICardDevice> device;
  Ptr<IJackSenseControl> jack;
  CHECK_HR(S_OK, list->GetDevice(0, device.put()));
  if (device) device->GetControl(IID_IJackSenseControl, jack.put_void());
  if (!jack) return;
  RecordingSink sink;
  Ptr<IEventSource> source;
  const DWORD cookie = AdviseOn(jack.get(), sink, source);
  const std::string waiting = PlugFromElsewhere();
  CHECK(Says(waiting, "the event thread waits for a sink: Notify(0x"));
  CHECK(Says(waiting, " of device 0's jack source, for "));
  PumpUntilQuiet(control);
  CHECK(sink.calls.size() == 1);
  if (source) CHECK_HR(S_OK, source->Unadvise(cookie));

  // A read of the item count answered late, made from the other apartment, is named while it waits.
  CHECK_HR(S_OK, control->HangOperation(0, "GetItemCount", 1, 1500));
  ElsewhereWork count{[](ICardDeviceList* elsewhere, IDeviceServiceControl*, void*) {
                        Ptr<ICardDevice> device;
                        Ptr<ISpeakerLayoutControl> layout;
                        DWORD items = 0;
                        if (SUCCEEDED(elsewhere->GetDevice(0, device.put())) &&
                            SUCCEEDED(device->GetControl(IID_ISpeakerLayoutControl, layout.put_void())))
                          layout->GetItemCount(&items);
                      },
                      nullptr};
  const tavrin::KernelHandle counting = StartElsewhere(count);
  DWORD hanging = 0;
  for (int round = 0; round < 2000 && hanging == 0; ++round) {
    if (FAILED(control->GetHangingCalls(&hanging))) break;
    if (hanging == 0) Sleep(1);
  }
  CHECK(hanging == 1);
  const std::string held = Activity(control);
  CHECK(Says(held, "1 calls of its users on the card running\n  thread "));
  CHECK(Says(held, ": GetItemCount of device 0, for "));
  CHECK(Says(held, " (its answer held back on purpose)\n"));
  Await(counting);
  CHECK(Says(Activity(control), "0 calls of its users on the card running\n"));
}

// A single-threaded apartment of its own that advises a sink on device 0's jack source, then takes
// no call until `pump` is set, and then takes calls until `done` is.
struct AdvisedApartment {
  RecordingSink sink;  // called on the apartment's thread alone
  DWORD cookie = static_cast<DWORD>(-1);
  tavrin::KernelHandle ready{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  tavrin::KernelHandle pump{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  tavrin::KernelHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};
DWORD WINAPI RunAdvisedApartment(void* given) {
  auto& apartment = *static_cast<AdvisedApartment*>(given);
  if (FAILED(CoInitialize(nullptr))) return 1;
  {
    Ptr<ICardDeviceList> list;
    Ptr<ICardDevice> device;
    Ptr<IJackSenseControl> jack;
    Ptr<IEventSource> source;
    if (SUCCEEDED(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                                   list.put_void())) &&
        SUCCEEDED(list->GetDevice(0, device.put())) &&
        SUCCEEDED(device->GetControl(IID_IJackSenseControl, jack.put_void())) &&
        SUCCEEDED(jack->QueryInterface(IID_IEventSource, source.put_void())))
      source->Advise(0, &apartment.cookie, &apartment.sink);
    SetEvent(apartment.ready.get());
    WaitForSingleObject(apartment.pump.get(), 30000);
    const HANDLE done = apartment.done.get();
    while (MsgWaitForMultipleObjects(1, &done, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) Pump();
  }
  CoUninitialize();
  return 0;
}

// Once Unadvise has answered, no call of the service's reaches the sink's apartment any more: an
// event already on its way to the sink, in an apartment that takes nothing for now, holds the
// Unadvise (made from another apartment) until the apartment has taken it.
void TestUnadviseAfterDelivery(IDeviceServiceControl* control) {
  DWORD line = 0;
  CHECK_HR(S_OK, control->DescribeDevices("device \"A\" layouts stereo quad current stereo jack out\n", &line));
  AdvisedApartment apartment;
  const tavrin::KernelHandle thread(CreateThread(nullptr, 0, &RunAdvisedApartment, &apartment, 0, nullptr));
  CHECK(thread && WaitForSingleObject(apartment.ready.get(), 30000) == WAIT_OBJECT_0);
  CHECK(apartment.cookie != static_cast<DWORD>(-1));
  const std::string waiting = PlugFromElsewhere();
  CHECK(Says(waiting, "the event thread waits for a sink: Notify(0x"));

  struct Ending {
    AdvisedApartment* apartment;
    HRESULT hr = E_FAIL;
    LONG callsWhenAnswered = -1;
  } ending{&apartment};
  ElsewhereWork unadvise{[](ICardDeviceList* elsewhere, IDeviceServiceControl*, void* context) {
                           auto& ending = *static_cast<Ending*>(context);
                           Ptr<ICardDevice> device;
                           Ptr<IJackSenseControl> jack;
                           Ptr<IEventSource> source;
                           if (SUCCEEDED(elsewhere->GetDevice(0, device.put())) &&
                               SUCCEEDED(device->GetControl(IID_IJackSenseControl, jack.put_void())) &&
                               SUCCEEDED(jack->QueryInterface(IID_IEventSource, source.put_void())))
                             ending.hr = source->Unadvise(ending.apartment->cookie);
                           ending.callsWhenAnswered = static_cast<LONG>(ending.apartment->sink.calls.size());
                         },
                         &ending};
  const tavrin::KernelHandle unadvising = StartElsewhere(unadvise);
  // The Unadvise waits for the event, as the service says, while the apartment takes nothing.
  std::string held;
  for (int round = 0; round < 2000 && held.find(": Unadvise of device 0, for ") == std::string::npos; ++round) {
    held = Activity(control);
    Sleep(1);
  }
  CHECK(Says(held, ": Unadvise of device 0, for "));
  CHECK(apartment.sink.calls.empty());
  SetEvent(apartment.pump.get());
  Await(unadvising);
  CHECK_HR(S_OK, ending.hr);
  CHECK(ending.callsWhenAnswered == 1);
  SetEvent(apartment.done.get());
  Await(thread);
}

}  // namespace

int main() {
  if (FAILED(CoInitialize(nullptr))) return 3;
  {
    Ptr<ICardDeviceList> list;
    const HRESULT created =
        CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList, list.put_void());
    if (FAILED(created)) {
      std::printf("FAIL: CoCreateInstance of the device service: 0x%08lX\n", static_cast<unsigned long>(created));
      CoUninitialize();
      return 2;
    }
    Ptr<IDeviceServiceControl> control;
    CHECK_HR(S_OK, list->QueryInterface(IID_IDeviceServiceControl, control.put_void()));
    if (control) {
      // The devices come from a file, as a test machine's description does.
      wchar_t folder[MAX_PATH], path[MAX_PATH];
      GetTempPathW(MAX_PATH, folder);
      GetTempFileNameW(folder, L"dev", 0, path);
      tavrin::KernelHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      const std::string text = Description();
      DWORD written = 0;
      WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      file.reset();
      DWORD line = 0;
      CHECK_HR(S_OK, control->LoadDevices(path, &line));
      CHECK(line == 0);
      DeleteFileW(path);
      TestContractCrossesWhole(list.get(), control.get());
      TestEventsPauseAndControl(list.get(), control.get());
      TestFailures(list.get(), control.get());
      TestBadDescriptions(list.get(), control.get());
      TestTheSharedTable(list.get(), control.get());
      TestActivity(list.get(), control.get());
      TestUnadviseAfterDelivery(control.get());
    }
  }
  CoUninitialize();
  std::printf("%s: %d failed checks\n", checks::failures ? "FAIL" : "ok", checks::failures);
  return checks::failures ? 1 : 0;
}
