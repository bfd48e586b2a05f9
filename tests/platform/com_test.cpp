// COM as the module meets it, through the Win32 calls alone: an initialisation depth per thread,
// the two apartments a thread can be in, CoCreateInstance's refusals, and the device service's
// apartment rule: its objects answer only in the apartment that obtained them, and it calls a sink
// back on the thread that advised it, through that thread's messages.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "contract/card_events.h"
#include "contract/device_service.h"
#include "platform/owners.h"
#include "platform/win.h"
#include "tests/platform/test_machine.h"

namespace {

using tavrin::ComPtr;

const CLSID kUnknownClass = {0x4321, 0x0A0B, 0x0C0D, {0x7E, 0x57, 0, 0, 0, 0, 0, 1}};
// A call the service makes back arrives within this once the caller pumps.
constexpr DWORD kDeliveryMs = 10000;
constexpr DWORD kPumpSliceMs = 20;

// What a new thread of its own is in while it runs a function.
enum class Apartment { None, SingleThreaded, Multithreaded };

struct ThreadBody {
  Apartment apartment;
  std::function<void()> run;
  HRESULT entered = E_FAIL;
};
DWORD WINAPI RunBody(LPVOID parameter) {
  auto* body = static_cast<ThreadBody*>(parameter);
  body->entered = S_OK;
  if (body->apartment == Apartment::SingleThreaded) body->entered = CoInitialize(nullptr);
  if (body->apartment == Apartment::Multithreaded) body->entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(body->entered)) return 1;
  body->run();
  if (body->apartment != Apartment::None) CoUninitialize();
  return 0;
}

// Runs fn on a new thread in the apartment, and waits for it to end.
void OnNewThread(Apartment apartment, std::function<void()> fn) {
  ThreadBody body{apartment, std::move(fn)};
  HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(body.entered, S_OK) << "the thread could not enter its apartment";
}

class Com : public ::testing::Test {
 protected:
  void SetUp() override { platform_test::FreshMachine(); }
  void TearDown() override { EXPECT_EQ(platform_test::LeftBehind(), ""); }
};

TEST_F(Com, InitialisationIsCountedPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  HRESULT other[2] = {E_FAIL, E_FAIL};
  OnNewThread(Apartment::None, [&] {
    other[0] = CoInitialize(nullptr);
    other[1] = CoInitialize(nullptr);
    CoUninitialize();
    CoUninitialize();
  });
  EXPECT_EQ(other[0], S_OK) << "another thread's depth is its own";
  EXPECT_EQ(other[1], S_FALSE);

  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "one CoUninitialize of two leaves COM initialised";
  CoUninitialize();
  CoUninitialize();
  void* object = &other;
  EXPECT_EQ(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED)
      << "as many CoUninitialize as CoInitialize end COM on the thread";
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoInitialize(nullptr), S_OK) << "a first initialisation again";
  CoUninitialize();
}

// A thread is in one apartment: once in the multithreaded apartment it cannot enter a
// single-threaded one, nor the other way round; the refusal counts no initialisation.
TEST_F(Com, AThreadStaysInItsApartment) {
  HRESULT results[4] = {E_FAIL, E_FAIL, E_FAIL, E_FAIL};
  OnNewThread(Apartment::None, [&] {
    results[0] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    results[1] = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    results[2] = CoInitialize(nullptr);
    CoUninitialize();
    CoUninitialize();
    results[3] = CoInitialize(nullptr);
    if (SUCCEEDED(results[3])) CoUninitialize();
  });
  EXPECT_EQ(results[0], S_OK);
  EXPECT_EQ(results[1], S_FALSE);
  EXPECT_EQ(results[2], RPC_E_CHANGED_MODE);
  EXPECT_EQ(results[3], S_OK) << "two CoUninitialize ended the two initialisations that succeeded";

  HRESULT intoMultithreaded = E_FAIL;
  OnNewThread(Apartment::SingleThreaded, [&] { intoMultithreaded = CoInitializeEx(nullptr, COINIT_MULTITHREADED); });
  EXPECT_EQ(intoMultithreaded, RPC_E_CHANGED_MODE);
}

TEST_F(Com, CoCreateInstanceNeedsComAndARegisteredClass) {
  void* object = this;
  EXPECT_EQ(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  tavrin::ScopedComInit com;
  object = this;
  EXPECT_EQ(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
}

// ---- the device service's apartment rule

// A thread of the multithreaded apartment for as long as it lives: the apartment, and the proxies
// obtained in it, last while one of its threads does.
class MultithreadedApartmentKeeper {
 public:
  MultithreadedApartmentKeeper()
      : entered_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    body_.apartment = Apartment::Multithreaded;
    body_.run = [this] {
      SetEvent(entered_.get());
      WaitForSingleObject(stop_.get(), INFINITE);
    };
    thread_.attach(CreateThread(nullptr, 0, RunBody, &body_, 0, nullptr));
    if (thread_) WaitForSingleObject(entered_.get(), INFINITE);
  }
  ~MultithreadedApartmentKeeper() {
    SetEvent(stop_.get());
    if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
  }

 private:
  tavrin::KernelHandle entered_;
  tavrin::KernelHandle stop_;
  ThreadBody body_;
  tavrin::KernelHandle thread_;
};

enum class Caller { Host, OtherSingleThreaded, Multithreaded };

// Runs fn on the host (this thread, in its single-threaded apartment) or on a new thread of the
// kind.
void On(Caller caller, const std::function<void()>& fn) {
  if (caller == Caller::Host) return fn();
  OnNewThread(caller == Caller::Multithreaded ? Apartment::Multithreaded : Apartment::SingleThreaded, fn);
}

// The layout control of device 0 from a new service instance, obtained on the calling thread.
ComPtr<ISpeakerLayoutControl> ObtainLayoutControl() {
  ComPtr<ICardDeviceList> service;
  ComPtr<ICardDevice> device;
  ComPtr<ISpeakerLayoutControl> control;
  EXPECT_EQ(CoCreateInstance(CLSID_DeviceService, nullptr, CLSCTX_LOCAL_SERVER, TAVRIN_IID_PPV_ARGS(service)), S_OK);
  if (service) {
    EXPECT_EQ(service->GetDevice(0, device.put()), S_OK);
  }
  if (device) {
    EXPECT_EQ(device->GetControl(IID_ISpeakerLayoutControl, control.put_void()), S_OK);
  }
  return control;
}

struct ApartmentCase {
  const char* what;
  Caller obtainedOn;
  Caller calledFrom;
  HRESULT expected;
};

// A proxy answers only in the apartment that obtained it: a single-threaded apartment is its own
// thread, and every thread of the multithreaded apartment shares one.
const ApartmentCase kApartmentCases[] = {
    {"the host's own control", Caller::Host, Caller::Host, S_OK},
    {"the host's control from the multithreaded apartment", Caller::Host, Caller::Multithreaded, RPC_E_WRONG_THREAD},
    {"the host's control from another single-threaded apartment", Caller::Host, Caller::OtherSingleThreaded,
     RPC_E_WRONG_THREAD},
    {"one multithreaded thread's control from another", Caller::Multithreaded, Caller::Multithreaded, S_OK},
    {"a multithreaded thread's control from the host", Caller::Multithreaded, Caller::Host, RPC_E_WRONG_THREAD},
};

class DeviceServiceApartments : public Com {
 protected:
  void SetUp() override {
    Com::SetUp();
    keeper_ = std::make_unique<MultithreadedApartmentKeeper>();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    comInitialised_ = true;
    ASSERT_TRUE(platform_test::OfferOneCardDevice(&service_));
  }
  void TearDown() override {
    service_.reset();
    if (comInitialised_) CoUninitialize();
    keeper_.reset();
    Com::TearDown();
  }

  // Each case's call, made from the case's caller on a control obtained on its obtainer, then
  // released where it was obtained.
  template <typename Call>
  void RunCases(Call call) {
    for (const ApartmentCase& c : kApartmentCases) {
      SCOPED_TRACE(c.what);
      ComPtr<ISpeakerLayoutControl> control;
      On(c.obtainedOn, [&] { control = ObtainLayoutControl(); });
      ASSERT_TRUE(control);
      HRESULT answer = E_FAIL;
      On(c.calledFrom, [&] { answer = call(control.get()); });
      EXPECT_EQ(answer, c.expected);
      On(c.obtainedOn, [&] { control.reset(); });
    }
  }

  std::unique_ptr<MultithreadedApartmentKeeper> keeper_;
  bool comInitialised_ = false;
  ComPtr<IUnknown> service_;
};

TEST_F(DeviceServiceApartments, MethodsAnswerOnlyTheirOwnApartment) {
  RunCases([](ISpeakerLayoutControl* control) {
    DWORD count = 0;
    return control->GetItemCount(&count);
  });
}

TEST_F(DeviceServiceApartments, QueryInterfaceAnswersOnlyItsOwnApartment) {
  SKIP_ON_WINE("Wine answers QueryInterface on a proxy from another apartment (the interface it gives then fails)");
  RunCases([](ISpeakerLayoutControl* control) {
    ComPtr<IFeatureList> list;
    return control->QueryInterface(TAVRIN_IID_PPV_ARGS(list));
  });
}

// A sink that records on which thread each call reaches it.
class RecordingSink final : public INotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_INotifySink) return E_NOINTERFACE;
    *object = static_cast<INotifySink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE Notify(DWORD code, LONG) override {
    codes.push_back(code);
    threads.push_back(GetCurrentThreadId());
    return S_OK;
  }
  ULONG refs() const { return refs_; }
  std::vector<DWORD> codes;
  std::vector<DWORD> threads;

 private:
  std::atomic<ULONG> refs_{1};  // the test's own; the service's proxies count from other threads
};

// Dispatches this thread's messages until the sink has been called, or the bound has passed.
void PumpUntilCalled(const RecordingSink& sink) {
  for (DWORD waited = 0; sink.threads.empty() && waited < kDeliveryMs; waited += kPumpSliceMs) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    if (sink.threads.empty()) MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpSliceMs, QS_ALLINPUT);
  }
}

// The service calls a sink on the thread that advised it, whichever apartment made the change.
TEST_F(DeviceServiceApartments, SinkCallsArriveOnTheAdvisingThread) {
  RecordingSink sink;
  {
    ComPtr<ISpeakerLayoutControl> control = ObtainLayoutControl();
    ASSERT_TRUE(control);
    ComPtr<IEventSource> events;
    ASSERT_EQ(control->QueryInterface(TAVRIN_IID_PPV_ARGS(events)), S_OK);
    DWORD cookie = NO_COOKIE;
    ASSERT_EQ(events->Advise(0, &cookie, &sink), S_OK);
    EXPECT_NE(cookie, NO_COOKIE);
    HRESULT selected = E_FAIL;
    OnNewThread(Apartment::Multithreaded, [&] {
      ComPtr<ISpeakerLayoutControl> own = ObtainLayoutControl();
      if (own) selected = own->SelectItem(2, 0);
    });
    EXPECT_EQ(selected, S_OK);
    EXPECT_TRUE(sink.threads.empty()) << "delivered through the host's messages, not on the selecting thread";
    PumpUntilCalled(sink);
    EXPECT_EQ(sink.threads, std::vector<DWORD>{GetCurrentThreadId()});
    EXPECT_EQ(sink.codes, std::vector<DWORD>{EVENT_LAYOUT});
    EXPECT_EQ(events->Unadvise(cookie), S_OK);
  }
  EXPECT_EQ(sink.refs(), 1u) << "the service gave the sink back";
}

}  // namespace
