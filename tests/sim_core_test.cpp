// What only the simulated machine's core has: failure injection, the audit of references and task
// memory, the COM runtime's depths as the machine reads them, its class table and the apartment the
// machine enters for its own threads, the count of calls from another apartment, and the version
// the machine is set to. How COM, the version query and the ANSI conversion behave to the module's
// calls is tested on both machines (tests/platform/).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "platform/owners.h"
#include "platform/sim/card.h"
#include "platform/sim/endpoints.h"
#include "platform/sim/legacy_machine.h"
#include "platform/sim/machine.h"
#include "tests/joined.h"

namespace {

using test_text::Joined;

class SimCore : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  // Runs fn on a thread that is neither the host nor a module thread.
  template <typename Fn>
  static void OnOtherThread(Fn fn) {
    std::thread other(fn);
    other.join();
  }
};

// ---- failure injection

TEST_F(SimCore, FailureRulesCombineAndCountPerScope) {
  struct Case {
    const char* what;
    std::vector<int> rules;
    std::vector<bool> failures;  // of calls 1, 2, 3, ...
  };
  const Case cases[] = {
      {"no rule", {}, {false, false, false}},
      {"always", {0}, {true, true, true}},
      {"second call only", {2}, {false, true, false, false}},
      {"first and third", {1, 3}, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Reset();
    for (int nth : c.rules) sim::InjectFailure(sim::Operation::GetItem, nth, sim::CardScope(1));
    // The same operation elsewhere is neither failed nor counted by these rules.
    EXPECT_FALSE(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(0)));
    for (size_t call = 0; call < c.failures.size(); ++call) {
      EXPECT_EQ(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(1)), c.failures[call]) << "call " << call + 1;
    }
    EXPECT_EQ(sim::CallCount(sim::Operation::GetItem, sim::CardScope(1)), static_cast<int>(c.failures.size()));
    EXPECT_EQ(sim::CallCount(sim::Operation::GetItem, sim::CardScope(0)), 1);
  }
  sim::Reset();
  EXPECT_FALSE(sim::ShouldFail(sim::Operation::GetItem, sim::CardScope(1)));
  EXPECT_EQ(sim::CallCount(sim::Operation::GetItem, sim::CardScope(1)), 1);
}

// ---- audited references

class Thing : public sim::RefCounted {
 public:
  Thing() : RefCounted("IThing device 0") {}
};

TEST_F(SimCore, ReferencesAreAuditedAndMisuseReported) {
  Thing* thing = sim::MakeObject<Thing>();
  EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{"ref IThing device 0"});
  EXPECT_EQ(thing->AddRefImpl(), 2u);
  EXPECT_EQ(thing->ReleaseImpl(), 1u);
  EXPECT_EQ(sim::OpenResources("ref").size(), 1u);
  EXPECT_EQ(thing->ReleaseImpl(), 0u);
  EXPECT_TRUE(sim::OpenResources().empty());
  EXPECT_TRUE(sim::Faults().empty());

  EXPECT_EQ(thing->ReleaseImpl(), 0u);
  EXPECT_EQ(thing->AddRefImpl(), 0u);
  EXPECT_EQ(sim::Faults(),
            (std::vector<std::string>{"double release of IThing device 0", "AddRef on released IThing device 0"}));
  EXPECT_TRUE(sim::OpenResources().empty());
}

// A reset leaves nothing of the old machine, and every service is part of the new one: the two
// services with a class answer CoCreateInstance although the core cleared the class table first.
TEST_F(SimCore, ResetClearsTheMachineAndSetsUpEveryService) {
  sim::CardDeviceSetup card;
  card.name = "Card";
  ASSERT_EQ(sim::AddCardDevice(card), 0);
  sim::AddEndpoint(sim::EndpointSetup{});
  sim::AddDirectSoundDevice("Card Wave", "cardwave.sys");
  sim::AddCaptureInterface("\\\\?\\capture");
  sim::RegistrySetValue(sim::Hive::CurrentUser, "Old", "Value", sim::RegData{REG_DWORD, {1, 0, 0, 0}});
  int handle = 0;
  sim::TrackOpen("handle", &handle, "event");
  sim::ReportFault("old fault");
  sim::InjectFailure(sim::Operation::CoInitialize, 0);
  sim::Reset();
  EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{});
  EXPECT_TRUE(sim::Faults().empty());
  EXPECT_EQ(sim::CardDeviceCount(), 0);
  EXPECT_EQ(sim::OpenDeviceInfoSets(), 0);
  EXPECT_FALSE(sim::RegistryKeyExists(sim::Hive::CurrentUser, "Old"));
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  for (const CLSID* service : {&CLSID_DeviceService, &CLSID_MMDeviceEnumerator}) {
    tavrin::ComPtr<IUnknown> instance;
    EXPECT_EQ(CoCreateInstance(*service, nullptr, CLSCTX_ALL, IID_IUnknown, instance.put_void()), S_OK);
  }
  CoUninitialize();
  EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{});
}

// The shell finds the speaker-setup tool in the system directory only: by its full path there, or
// by its bare name as a search would. Anywhere else there is no such file.
TEST_F(SimCore, TheToolIsTheSystemDirectorysFile) {
  const struct {
    const char* directory;  // nullptr: the default one
    const char* file;
    INT_PTR result;
  } cases[] = {
      {nullptr, "C:\\WINDOWS\\system32\\QVSETSPK.EXE", sim::kToolStarted},
      {nullptr, "c:\\windows\\SYSTEM32\\qvsetspk.exe", sim::kToolStarted},
      {nullptr, "QVSETSPK.EXE", sim::kToolStarted},
      {nullptr, "C:\\WINDOWS\\QVSETSPK.EXE", sim::kToolMissing},
      {nullptr, "C:\\WINDOWS\\system32QVSETSPK.EXE", sim::kToolMissing},
      {"D:\\Win\\Sys", "D:\\Win\\Sys\\QVSETSPK.EXE", sim::kToolStarted},
      {"D:\\Win\\Sys", "C:\\WINDOWS\\system32\\QVSETSPK.EXE", sim::kToolMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    sim::Reset();
    if (c.directory) sim::SetSystemDirectory(c.directory);
    const std::string directory = c.directory ? c.directory : sim::kSystemDirectory;
    char given[MAX_PATH] = "";
    EXPECT_EQ(GetSystemDirectoryA(given, MAX_PATH), directory.size());
    EXPECT_EQ(given, directory);
    const INT_PTR result =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", c.file, "", given, SW_SHOWMAXIMIZED));
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(sim::ToolLaunches().size(), 1u);
    EXPECT_EQ(sim::ToolLaunches()[0].file, c.file);
  }
}

// The per-start counts start again; the machine itself stays as it is.
TEST_F(SimCore, ResetCountersKeepsTheMachine) {
  tavrin::RegKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Counted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key.get(), "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
  ShellExecuteA(nullptr, "open", "QVSETSPK.EXE", "", nullptr, SW_SHOWMAXIMIZED);
  ASSERT_EQ(sim::RegistryModuleWrites(sim::Hive::CurrentUser, "Counted", "Value"), 1);
  ASSERT_EQ(sim::PostedMessageCount(WM_USER), 1);
  ASSERT_EQ(sim::ToolLaunches().size(), 1u);
  sim::ResetCounters();
  EXPECT_EQ(sim::RegistryModuleWrites(sim::Hive::CurrentUser, "Counted", "Value"), 0);
  EXPECT_EQ(sim::PostedMessageCount(WM_USER), 0);
  EXPECT_TRUE(sim::ToolLaunches().empty());
  EXPECT_TRUE(sim::RegistryGetValue(sim::Hive::CurrentUser, "Counted", "Value", nullptr));
  sim::PumpHostMessages();
  sim::Settle();
}

// ---- COM runtime

TEST_F(SimCore, ComInitialisationIsCountedPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(sim::ComInitDepth(), 2);
  const DWORD host = GetCurrentThreadId();

  DWORD otherId = 0;
  int otherDepthSeenFromHost = -1;
  OnOtherThread([&] {
    otherId = GetCurrentThreadId();
    EXPECT_EQ(sim::ComInitDepth(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(sim::ComInitDepthOf(host), 2);
    CoUninitialize();
    otherDepthSeenFromHost = sim::ComInitDepthOf(otherId);
  });
  EXPECT_NE(otherId, host);
  EXPECT_EQ(otherDepthSeenFromHost, 0);

  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(sim::ComInitDepth(), 0);
  EXPECT_TRUE(sim::Faults().empty()) << Joined(sim::Faults());
  CoUninitialize();
  EXPECT_EQ(sim::ComInitDepth(), 0);
  EXPECT_EQ(sim::Faults().size(), 1u);

  // Every thread's initialisations are observable effects, each told apart by its thread.
  using sim::Actor;
  using sim::Effect;
  const std::vector<Effect> initialisations = {Effect::ComInit(1),
                                               Effect::ComInit(2),
                                               Effect::ComInit(1).By(Actor::Other),
                                               Effect::ComUninit(0).By(Actor::Other),
                                               Effect::ComUninit(1),
                                               Effect::ComUninit(0)};
  EXPECT_EQ(sim::Effects(), initialisations);

  sim::Reset();
  sim::InjectFailure(sim::Operation::CoInitialize, 1);
  EXPECT_TRUE(FAILED(CoInitialize(nullptr)));
  EXPECT_EQ(sim::ComInitDepth(), 0);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

// A thread the machine put in the multithreaded apartment (the endpoint service's) is not the
// module's to take out; a thread that entered it itself leaves it with its last CoUninitialize.
TEST_F(SimCore, MachinesApartmentIsNotTheModulesToLeave) {
  OnOtherThread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(sim::CurrentApartment(), sim::kMultithreadedApartment);
    CoUninitialize();
    EXPECT_NE(sim::CurrentApartment(), sim::kMultithreadedApartment);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "out of it, the thread may enter a single-threaded one";
    CoUninitialize();
  });
  EXPECT_TRUE(sim::Faults().empty()) << Joined(sim::Faults());
  OnOtherThread([] {
    sim::EnterMultithreadedApartment();
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    CoUninitialize();
  });
  EXPECT_EQ(sim::Faults().size(), 1u);
  sim::Reset();  // the fault was expected
}

// ---- the device service's apartment rule

// The layout control of device 0 from a new service instance, obtained on the calling thread.
tavrin::ComPtr<ISpeakerLayoutControl> ObtainLayoutControl() {
  tavrin::ComPtr<ICardDeviceList> service;
  tavrin::ComPtr<ICardDevice> device;
  tavrin::ComPtr<ISpeakerLayoutControl> control;
  EXPECT_EQ(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, IID_ICardDeviceList,
                             service.put_void()),
            S_OK);
  if (service) {
    EXPECT_EQ(service->GetDevice(0, device.put()), S_OK);
  }
  if (device) {
    EXPECT_EQ(device->GetControl(IID_ISpeakerLayoutControl, control.put_void()), S_OK);
  }
  return control;
}

// Every call from outside the apartment that obtained an object is counted, AddRef and Release
// included, so a test can prove the module makes none; calls from the right apartment are not.
TEST_F(SimCore, CallsFromAnotherApartmentAreCounted) {
  sim::CardDeviceSetup card;
  card.name = "Card";
  ASSERT_EQ(sim::AddCardDevice(card), 0);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  tavrin::ComPtr<ISpeakerLayoutControl> control = ObtainLayoutControl();
  ASSERT_TRUE(control);
  const auto callBoth = [&control] {
    DWORD count = 0;
    tavrin::ComPtr<IFeatureList> list;
    control->GetItemCount(&count);
    control->QueryInterface(IID_IFeatureList, list.put_void());
  };
  callBoth();
  EXPECT_EQ(sim::WrongApartmentCalls(), 0);
  OnOtherThread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    callBoth();
    control->AddRef();
    control->Release();
    CoUninitialize();
  });
  EXPECT_EQ(sim::WrongApartmentCalls(), 4);
  control.reset();
  CoUninitialize();
  EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{});
}

// ---- card events inside the host's own calls

// A sink that notes when each event reaches it: how deep in the test's own service calls.
struct DepthSink : INotifySink {
  int* depth = nullptr;
  std::vector<int> seenAt;
  std::function<void()> onEvent;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Notify(DWORD, LONG) override {
    seenAt.push_back(*depth);
    if (onEvent) onEvent();
    return S_OK;
  }
};

// A card of two layouts whose layout control the host obtained, with a DepthSink advised on it.
struct AdvisedCard {
  AdvisedCard() {
    sim::CardDeviceSetup card;
    card.name = "Card";
    card.layouts = {LAYOUT_STEREO, LAYOUT_5_1};
    EXPECT_EQ(sim::AddCardDevice(card), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    control = ObtainLayoutControl();
    if (control) {
      EXPECT_EQ(control->QueryInterface(IID_IEventSource, events.put_void()), S_OK);
    }
    sink.depth = &depth;
    if (events) {
      EXPECT_EQ(events->Advise(0, &cookie, &sink), S_OK);
    }
  }
  ~AdvisedCard() {
    if (events) events->Unadvise(cookie);
    events.reset();
    control.reset();
    CoUninitialize();
  }
  tavrin::ComPtr<ISpeakerLayoutControl> control;
  tavrin::ComPtr<IEventSource> events;
  int depth = 0;
  DepthSink sink;
  DWORD cookie = 0;
};

TEST_F(SimCore, EventsComingDuringAHostCallAreTakenInsideItAsTheRuleSays) {
  struct Case {
    sim::Delivery delivery;
    int point;
    std::vector<int> seenBeforePump;  // depth of each event handled inside the two selections
    std::vector<int> seenAfterPump;
  };
  const Case cases[] = {
      {sim::Delivery::After, 0, {}, {0, 0}},
      {sim::Delivery::Inside, 0, {1, 1}, {1, 1}},
      {sim::Delivery::AtPoint, 2, {1}, {1, 0}},
      {sim::Delivery::AtPoint, 3, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.delivery) * 10 + c.point);
    sim::Reset();
    AdvisedCard card;
    ASSERT_TRUE(card.events);
    sim::SetDelivery(c.delivery, c.point);
    for (DWORD item : {1u, 0u}) {
      ++card.depth;
      card.control->SelectItem(item, 0);
      --card.depth;
    }
    EXPECT_EQ(card.sink.seenAt, c.seenBeforePump);
    sim::PumpHostMessages();
    EXPECT_EQ(card.sink.seenAt, c.seenAfterPump);
    // Each selection's event came while the host waited for it: two points, whatever the rule.
    EXPECT_EQ(sim::DeliveryPoints(), 2);
  }
}

TEST_F(SimCore, AnEventHandledInsideACallMayCallAgainAndNestsNoDeeperThanTheRuleAllows) {
  AdvisedCard card;
  ASSERT_TRUE(card.events);
  // A handler that selects again on every event: each of its selections raises the next event,
  // taken inside it, nested up to the bound, until the machine leaves the last one queued.
  card.sink.onEvent = [&card] {
    ++card.depth;
    card.control->SelectItem(static_cast<DWORD>(card.depth % 2), 0);
    --card.depth;
  };
  sim::SetDelivery(sim::Delivery::Inside);
  card.control->SelectItem(1, 0);
  const std::vector<int>& seen = card.sink.seenAt;
  ASSERT_GT(seen.size(), 2u);
  EXPECT_EQ(seen[1], 1);  // the second event inside the first one's handler
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 65);
  card.sink.onEvent = nullptr;
  const size_t handledInside = seen.size();
  sim::PumpHostMessages();
  EXPECT_EQ(seen.size(), handledInside + 1);  // the one past the bound waited
}

struct Widget : IUnknown, sim::RefCounted {
  Widget() : RefCounted("IUnknown widget") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
};

TEST_F(SimCore, CoCreateInstanceNeedsComAndARegisteredClass) {
  const CLSID widgetClass = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  const CLSID unknownClass = {0x4321, 0, 0, {0}};
  int created = 0;
  sim::RegisterComClass(
      widgetClass,
      [&created](REFIID, void** object) {
        ++created;
        *object = static_cast<IUnknown*>(sim::MakeObject<Widget>());
        return S_OK;
      },
      sim::Part::DeviceService);  // counted apart, as a service's class is
  void* sentinel = &created;

  void* object = sentinel;
  EXPECT_EQ(CoCreateInstance(widgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);

  tavrin::ScopedComInit com;
  object = sentinel;
  EXPECT_EQ(CoCreateInstance(unknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);

  sim::InjectFailure(sim::Operation::CoCreateInstance, 3, sim::kDeviceServiceScope);
  object = sentinel;
  tavrin::ComPtr<IUnknown> widget;
  EXPECT_EQ(CoCreateInstance(widgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, widget.put_void()), S_OK);
  EXPECT_TRUE(FAILED(CoCreateInstance(widgetClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object)));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(sim::CallCount(sim::Operation::CoCreateInstance, sim::kDeviceServiceScope), 3);  // the call before COM was up counts too
  EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{"ref IUnknown widget"});
  widget.reset();
  EXPECT_TRUE(sim::OpenResources().empty());
}

// Every owner releases what it holds once, whichever verb lets go of it: put() before it hands out
// the address, attach() before it takes the new value, and a move leaves nothing behind to release.
TEST_F(SimCore, OwnersReleaseOnceWhicheverVerbLetsGo) {
  tavrin::KernelHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  HANDLE* out = event.put();
  EXPECT_TRUE(sim::OpenResources().empty()) << "put() released the event before handing out the address";
  EXPECT_EQ(*out, nullptr);
  *out = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  tavrin::KernelHandle moved(std::move(event));
  EXPECT_FALSE(event);
  const HANDLE raw = moved.detach();
  EXPECT_EQ(sim::OpenResources().size(), 1u) << "detach() releases nothing";
  moved.attach(raw);
  moved.attach(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(moved) << "INVALID_HANDLE_VALUE is none";
  EXPECT_EQ(moved.get(), nullptr);
  EXPECT_TRUE(sim::OpenResources().empty());

  tavrin::CoTaskMemString text;
  *text.put() = static_cast<LPWSTR>(CoTaskMemAlloc(8 * sizeof(WCHAR)));
  tavrin::CoTaskMemString kept(std::move(text));
  kept = std::move(text);  // an empty one moved in releases what was kept
  EXPECT_TRUE(sim::OpenResources().empty());

  {
    tavrin::ComPtr<IUnknown> owner(static_cast<IUnknown*>(sim::MakeObject<Widget>()));
    {
      const tavrin::ComPtr<IUnknown> borrowed = tavrin::ComPtr<IUnknown>::Borrow(owner.get());
      EXPECT_EQ(borrowed.get(), owner.get());
    }
    EXPECT_EQ(sim::OpenResources().size(), 1u) << "a borrowed pointer releases only the reference it took";
  }
  EXPECT_TRUE(sim::OpenResources().empty());
  EXPECT_TRUE(sim::Faults().empty());
}

// The initialisation is undone once, by reset() or the destruction, and only if it succeeded.
TEST_F(SimCore, ScopedComInitUndoesOnce) {
  {
    tavrin::ScopedComInit later{tavrin::ScopedComInit::Deferred{}};
    EXPECT_EQ(sim::ComInitDepth(), 0);
    EXPECT_EQ(later.enter(), S_OK);
    tavrin::ScopedComInit nested;
    EXPECT_EQ(nested.result(), S_FALSE);
    EXPECT_EQ(sim::ComInitDepth(), 2);
    nested.reset();
    nested.reset();
    EXPECT_EQ(sim::ComInitDepth(), 1);
  }
  EXPECT_EQ(sim::ComInitDepth(), 0);
  sim::InjectFailure(sim::Operation::CoInitialize, sim::CallCount(sim::Operation::CoInitialize) + 1);
  {
    tavrin::ScopedComInit refused;
    EXPECT_FALSE(refused);
  }
  EXPECT_EQ(sim::ComInitDepth(), 0);
  EXPECT_TRUE(sim::Faults().empty()) << "no CoUninitialize without its CoInitialize";
}

TEST_F(SimCore, TaskMemoryIsAuditedAndFreedByPropVariantClear) {
  PROPVARIANT text;
  PropVariantInit(&text);
  text.vt = VT_LPWSTR;
  text.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(8 * sizeof(WCHAR)));
  PROPVARIANT blob;
  PropVariantInit(&blob);
  blob.vt = VT_BLOB;
  blob.blob.cbSize = 40;
  blob.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(40));
  EXPECT_EQ(sim::OpenResources("cotaskmem").size(), 2u);

  EXPECT_EQ(PropVariantClear(&text), S_OK);
  EXPECT_EQ(PropVariantClear(&blob), S_OK);
  EXPECT_EQ(text.vt, VT_EMPTY);
  EXPECT_EQ(blob.blob.pBlobData, nullptr);
  EXPECT_TRUE(sim::OpenResources().empty());

  void* block = CoTaskMemAlloc(4);
  CoTaskMemFree(block);
  EXPECT_TRUE(sim::Faults().empty());
  CoTaskMemFree(block);
  EXPECT_EQ(sim::Faults().size(), 1u);
}

// ---- actors

TEST_F(SimCore, ActorFollowsTheCallingThread) {
  EXPECT_EQ(sim::CurrentActor(), sim::Actor::Host);
  sim::Actor untagged = sim::Actor::Host;
  sim::Actor tagged = sim::Actor::Host;
  OnOtherThread([&] {
    untagged = sim::CurrentActor();
    sim::SetCurrentActor(sim::Actor::ModuleThread);
    sim::RecordEffect(sim::Effect::Posted(WM_USER, false));
    tagged = sim::CurrentActor();
  });
  EXPECT_EQ(untagged, sim::Actor::Other);
  EXPECT_EQ(tagged, sim::Actor::ModuleThread);
  ASSERT_EQ(sim::Effects().size(), 1u);
  EXPECT_EQ(sim::Effects()[0].actor, sim::Actor::ModuleThread);
  EXPECT_EQ(sim::CurrentActor(), sim::Actor::Host);
}

// ---- version

TEST_F(SimCore, VersionQueryHonoursRecordSizeAndSetting) {
  constexpr WORD kServicePack = 2;
  constexpr BYTE kUntouched = 0xCC;
  struct Case {
    const char* what;
    DWORD recordSize;
    sim::WindowsVersion::Query query;
    BOOL result;
  };
  using Query = sim::WindowsVersion::Query;
  const Case cases[] = {
      {"extended", sizeof(OSVERSIONINFOEXA), Query::Extended, TRUE},
      {"extended refused", sizeof(OSVERSIONINFOEXA), Query::PlainOnly, FALSE},
      {"plain", sizeof(OSVERSIONINFOA), Query::PlainOnly, TRUE},
      {"plain refused", sizeof(OSVERSIONINFOA), Query::Fails, FALSE},
      {"wrong size", sizeof(OSVERSIONINFOA) + 1, Query::Extended, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::WindowsVersion setting;
    setting.major = 5;
    setting.minor = 2;
    setting.servicePack = kServicePack;
    setting.query = c.query;
    sim::SetVersion(setting);
    OSVERSIONINFOEXA info;
    std::memset(&info, kUntouched, sizeof(info));
    info.dwOSVersionInfoSize = c.recordSize;
    ASSERT_EQ(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)), c.result);
    if (!c.result) continue;
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 2u);
    // The plain record ends before the service-pack number: nothing is written there.
    EXPECT_EQ(info.wServicePackMajor, c.recordSize == sizeof(OSVERSIONINFOEXA) ? kServicePack : 0xCCCC);
  }
  sim::Reset();
  OSVERSIONINFOEXA info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info)));
  EXPECT_EQ(info.dwMajorVersion * 10 + info.dwMinorVersion, 51u);  // XP
  EXPECT_EQ(info.wServicePackMajor, 3u);
}

}  // namespace
