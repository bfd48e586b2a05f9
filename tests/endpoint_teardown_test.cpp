// Teardown on NT 6 against a pull that the card's device service holds up: the host's ReleaseDLL
// does not wait on it for ever, and what the pull still reads is left to it rather than freed.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/win.h"
#include "tests/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// Holds the first instance of the card's device service that is asked for, on whatever thread,
// until Release; then the instance is made as ever. The thread that asks is the pull's own.
class HeldDeviceService {
 public:
  HeldDeviceService() : service_(sim::ComClassFactory(CLSID_DeviceService)) {
    sim::RegisterComClass(CLSID_DeviceService, [this](REFIID iid, void** object) {
      if (!held_.exchange(true))
        while (!released_.load()) std::this_thread::yield();
      return service_(iid, object);
    }, sim::Part::DeviceService);
  }
  ~HeldDeviceService() { Release(); }
  bool Held() const { return held_.load(); }
  void Release() { released_.store(true); }

 private:
  const sim::ClassFactory service_;
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
};

// What a teardown that gave up on a running pull leaves in the audit, in the order it was opened:
// the reference the module keeps on itself, the enumerator, the event the pull sets as it leaves,
// the closed client's registration, and the device's three controls. No advise connection, window
// or thread.
std::vector<std::string> LeftToThePull(HANDLE pullsDone) {
  char event[64];
  std::snprintf(event, sizeof(event), "handle event 0x%lx (manual reset)",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pullsDone)));
  return {"module reference on the module",
          "ref IMMDeviceEnumerator",
          event,
          "registration endpoint notification client",
          "ref device 0 layout control",
          "ref device 0 mode control",
          "ref device 0 jack-sense control"};
}

// A card left on stereo while Windows has gone to six channels, so that a pull has a selection to
// make: Windows changed the endpoint while the pull for it could not list the endpoints.
class EndpointTeardown : public EndpointMachine {
 protected:
  void StartBehindWindows() {
    card_ = Card(kFrontName, LAYOUT_STEREO, AllLayouts());  // 6 channels: 5.1 side
    endpoint_ = Endpoint("front", 2, {kFrontText});
    Start();
    dialog_ = sim::host::Synchronizer();
    sim::InjectFailure(sim::Operation::EnumAudioEndpoints, sim::CallCount(sim::Operation::EnumAudioEndpoints, sim::kEndpointServiceScope) + 1,
                       sim::kEndpointServiceScope);
    sim::ChangeEndpoint(endpoint_, 6, std::nullopt);
    sim::Settle();
  }

  // A pull from the endpoint named, on a thread of the test's own.
  std::thread Pull() const {
    SPIDLG* const dialog = dialog_;
    return std::thread(
        [dialog] { dialog->NotificationClient.OnPropertyValueChanged(u"front", PKEY_AudioEndpoint_PhysicalSpeakers); });
  }

  // The next wait ends unsatisfied, as one whose bound has passed. Returns the waits so far.
  static int NextWaitGivesUp() {
    const int waits = sim::CallCount(sim::Operation::WaitForSingleObject);
    sim::InjectFailure(sim::Operation::WaitForSingleObject, waits + 1);
    return waits;
  }

  // What was left, released as the synchronizer's own teardown would have: then only the module's
  // reference on itself is open, which stays for good (a new machine forgets it).
  void ReleaseWhatWasLeft() {
    ASSERT_TRUE(dialog_->ReleaseEndpointService());
    dialog_->ReleaseDeviceTable(true);
    delete dialog_;
    dialog_ = nullptr;
    EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{"module reference on the module"})
        << Joined(sim::OpenResources());
    sim::Reset();
  }

  int card_ = -1;
  int endpoint_ = -1;
  SPIDLG* dialog_ = nullptr;
};

// The pull is counted before the teardown closes the client and is still inside the card's service
// when the wait for it gives up (the wait is made to end unsatisfied, as a bound that has passed).
// ReleaseDLL returns all the same, with the window gone, the card unadvised and COM uninitialised
// on the host thread; the pull then finishes its work on the table it was reading, the last out
// sets the event nobody waits on, and what was left stays exactly that. A later start and stop
// neither touch nor free any of it. The test ends by releasing it as the synchronizer's own
// teardown would have, so that the audit then finds nothing.
TEST_F(EndpointTeardown, APullThatOutlivesTheWaitKeepsWhatItReads) {
  StartBehindWindows();
  ASSERT_NE(dialog_, nullptr);
  ASSERT_EQ(LayoutWord(sim::CardLayout(card_)), "stereo");

  HeldDeviceService service;
  std::thread pull = Pull();
  while (!service.Held()) std::this_thread::yield();

  const int waits = NextWaitGivesUp();
  sim::host::Stop();
  EXPECT_EQ(sim::CallCount(sim::Operation::WaitForSingleObject), waits + 1) << "teardown did not wait for the pull";
  EXPECT_EQ(sim::host::Synchronizer(), nullptr);
  EXPECT_EQ(sim::ComInitDepth(), 0);
  EXPECT_EQ(sim::OpenResources("window"), std::vector<std::string>{});
  EXPECT_EQ(sim::EndpointRegistrations(), 1) << "the client was given back while its pull ran";
  EXPECT_EQ(sim::CardAdviseConnections(card_), 0);

  service.Release();
  pull.join();
  EXPECT_EQ(LayoutWord(sim::CardLayout(card_)), "5.1-side") << "the pull did not read its device's record";
  EXPECT_EQ(WaitForSingleObject(dialog_->NotificationClient.pullsDone.get(), 0), WAIT_OBJECT_0);
  const std::vector<std::string> left = LeftToThePull(dialog_->NotificationClient.pullsDone.get());
  EXPECT_EQ(sim::OpenResources(), left) << Joined(sim::OpenResources());
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());

  Start();
  ASSERT_NE(sim::host::Synchronizer(), nullptr);
  Stop();
  EXPECT_EQ(sim::OpenResources(), left) << Joined(sim::OpenResources());
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
  ReleaseWhatWasLeft();
}

// The pull the endpoint service itself delivers, held up in the card's service past the bound.
// The service gives a client back only once the notification it is delivering has returned, so a
// teardown that unregistered before its bounded wait would hang in the unregistration with the
// pull. ReleaseDLL returns instead, leaving the client registered and closed; a notification the
// service delivers meanwhile starts nothing. The pull then ends on what was left to it.
TEST_F(EndpointTeardown, APullOnTheServiceThreadDoesNotHoldUpTheStop) {
  StartBehindWindows();
  ASSERT_NE(dialog_, nullptr);

  HeldDeviceService service;
  sim::ChangeEndpoint(endpoint_, 6, std::nullopt);
  while (!service.Held()) std::this_thread::yield();

  NextWaitGivesUp();
  sim::host::Stop();
  EXPECT_EQ(sim::host::Synchronizer(), nullptr);
  EXPECT_EQ(sim::ComInitDepth(), 0);
  EXPECT_EQ(sim::EndpointRegistrations(), 1);
  EXPECT_EQ(sim::CardAdviseConnections(card_), 0);

  EXPECT_EQ(dialog_->NotificationClient.pulls.load(), SPIDLG::CNotificationClient::kClientClosed + 1);
  service.Release();
  sim::Settle();
  EXPECT_EQ(LayoutWord(sim::CardLayout(card_)), "5.1-side") << "the pull did not read its device's record";
  EXPECT_EQ(WaitForSingleObject(dialog_->NotificationClient.pullsDone.get(), 0), WAIT_OBJECT_0);

  const int listings = sim::CallCount(sim::Operation::EnumAudioEndpoints, sim::kEndpointServiceScope);
  sim::NotifyEndpointProperty(endpoint_, PKEY_AudioEndpoint_PhysicalSpeakers);
  sim::Settle();
  EXPECT_EQ(sim::CallCount(sim::Operation::EnumAudioEndpoints, sim::kEndpointServiceScope), listings)
      << "a notification delivered after the stop started a pull";
  EXPECT_EQ(sim::OpenResources(), LeftToThePull(dialog_->NotificationClient.pullsDone.get()))
      << Joined(sim::OpenResources());
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
  ReleaseWhatWasLeft();
}

// A start while a synchronizer runs tears the first one down; when that teardown gives up on a
// pull, the first is left as ReleaseDLL would leave it, with the module's reference its own: the
// second takes a reference of its own and drops only that one when it stops.
TEST_F(EndpointTeardown, AStartOverOneWithARunningPullLeavesItTheSame) {
  StartBehindWindows();
  ASSERT_NE(dialog_, nullptr);

  HeldDeviceService service;
  std::thread pull = Pull();
  while (!service.Held()) std::this_thread::yield();

  NextWaitGivesUp();
  sim::host::Start();
  SPIDLG* const second = sim::host::Synchronizer();
  EXPECT_NE(second, dialog_);
  EXPECT_EQ(sim::OpenResources("module"),
            (std::vector<std::string>{"module reference on the module", "module reference on the module"}));
  Stop();

  service.Release();
  pull.join();
  EXPECT_EQ(sim::OpenResources(), LeftToThePull(dialog_->NotificationClient.pullsDone.get()))
      << Joined(sim::OpenResources());
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
  ReleaseWhatWasLeft();
}

}  // namespace
}  // namespace endpoint_test
