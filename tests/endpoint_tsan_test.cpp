// Pulls on the endpoint service's thread while the synchronizer starts and while it shuts down, and
// a pull's reads from a thread of the test's own while it starts. Under ThreadSanitizer (the
// linux-tsan preset) this shows what crosses threads is published: the device count after each
// finished record, the records, the S/PDIF flags and the enumerator, and that teardown frees
// nothing a pull still reads. In other builds it runs as a plain test.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// Keeps one physical-speakers notification at a time queued on the service's thread, from a
// thread of its own, until stopped.
class NotificationStream {
 public:
  explicit NotificationStream(int endpoint) : thread_([this, endpoint] { Run(endpoint); }) {}
  ~NotificationStream() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int Sent() const { return sent_.load(); }

 private:
  void Run(int endpoint) {
    while (!stop_.load()) {
      sim::NotifyEndpointProperty(endpoint, PKEY_AudioEndpoint_PhysicalSpeakers);
      auto delivered = std::make_shared<std::atomic<bool>>(false);
      sim::RunOnServiceThread([delivered] { delivered->store(true); });  // after the notification
      ++sent_;
      while (!delivered->load() && !stop_.load()) std::this_thread::yield();
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

constexpr int kRounds = 20;
constexpr char kSideName[] = "Card-Out-Side-9-31-5501";  // ids 9, 31, 550; no endpoint

// Three devices, an S/PDIF endpoint and two endpoints whose format disagrees with their devices,
// so that every pull selects and reads every part of the table.
void SetUpMachine() {
  sim::Reset();
  sim::WindowsVersion windows7;
  windows7.major = 6;
  windows7.minor = 1;
  sim::SetVersion(windows7);
  sim::SetToolResult(sim::kToolMissing);
  for (const char* name : {kFrontName, kRearName, kSideName}) {
    sim::CardDeviceSetup device;
    device.name = name;
    if (std::strcmp(name, kSideName) == 0) device.layouts = AllLayouts();  // its variant flags are set
    sim::AddCardDevice(device);
  }
  sim::EndpointSetup spdif;
  spdif.id = "spdif";
  spdif.channels = 8;
  spdif.topology = sim::EndpointTopology::Spdif;
  spdif.properties = {{kFrontText, true}};
  sim::AddEndpoint(spdif);
  for (const char* text : {kFrontText, kRearText}) {
    sim::EndpointSetup endpoint;
    endpoint.id = text;
    endpoint.channels = 6;
    endpoint.properties = {{text, true}};
    sim::AddEndpoint(endpoint);
  }
}

// The host's teardown, after which nothing of the module's is still open and nothing was misused;
// after a teardown the test ran itself it finds nothing left to release. Then the unload.
void StopAndExpectNothingLeft() {
  sim::host::Stop();
  sim::Settle();
  EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{}) << Joined(sim::OpenResources());
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
  sim::host::Unload();
  sim::Settle();
}

TEST(TsanEndpoint, PullsAgainstStartupAndTeardown) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SetUpMachine();

    {
      NotificationStream stream(1);
      sim::host::Start();
      stream.Stop();
    }
    sim::Settle();
    ASSERT_EQ(sim::EndpointRegistrations(), 1);

    {
      NotificationStream stream(2);
      while (stream.Sent() < 2) std::this_thread::yield();  // pulls are under way
      sim::host::Stop();
      stream.Stop();
    }
    sim::Settle();
    EXPECT_EQ(sim::EndpointRegistrations(), 0);
    EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{}) << Joined(sim::OpenResources());
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
    sim::host::Unload();
    sim::Settle();
  }
}

// What a pull reads of the synchronizer, read from a thread of the test's own while start-up runs,
// without any call into the simulated machine in between: every call there takes the machine's
// one lock, which would order the two threads and hide a record published too early. Every record
// the device count covers must already carry its name; its variant flags, once marked known, must be
// final (a pull that finds them unknown reads them itself); and every S/PDIF flag must be 0 or final
// (only position 0 is S/PDIF). After start-up the devices with an endpoint have their flags, and the
// one without (no endpoint needs its layouts told apart) was never asked for its items.
TEST(TsanEndpoint, StartupPublishesFinishedRecordsAndFinalFlags) {
  struct Expected {
    DeviceIdStrings strings;
    GUID sixChannels;
  };
  const Expected expected[] = {
      {{"5", "24", "310", true}, LAYOUT_5_1}, {{"7", "2b", "440", true}, LAYOUT_5_1}, {{"9", "31", "550", true}, LAYOUT_5_1_SIDE}};
  constexpr int kDevices = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SetUpMachine();

    std::atomic<bool> started{false};
    std::atomic<int> unfinishedRecords{0};
    std::atomic<int> flagsNeitherZeroNorFinal{0};
    std::thread reader([&] {
      // The registration follows the synchronizer's creation; seeing it orders this thread after
      // both, as the service's notification thread is.
      while (sim::EndpointRegistrations() == 0)
        if (started.load()) return;
      const SPIDLG* dialog = sim::host::Synchronizer();
      if (!dialog) return;
      while (!started.load()) {
        const int count = DeviceCount.load(std::memory_order_acquire);
        for (int i = 0; i < count && i < kDevices; ++i) {
          const DeviceIdStrings strings = dialog->FormatDeviceIdStrings(i);
          const bool flagsKnown = dialog->Devices[i].variantFlagsKnown.load(std::memory_order_acquire);
          SpeakerLayout layout = LAYOUT_NONE;
          dialog->LayoutFromChannelCount(i, 6, layout);
          const Expected& record = expected[i];
          const bool sameIds = std::strcmp(strings.fourthField, record.strings.fourthField) == 0 &&
                               std::strcmp(strings.deviceId, record.strings.deviceId) == 0 &&
                               std::strcmp(strings.subsystemId, record.strings.subsystemId) == 0;
          if (!sameIds || (flagsKnown && !IsEqualGUID(layout, record.sixChannels))) ++unfinishedRecords;
        }
        for (int p = 0; p < kSpdifSlots; ++p) {
          const DWORD flag = dialog->SpdifFlags[p].load(std::memory_order_acquire);
          if (flag != 0 && !(p == 0 && flag == 1)) ++flagsNeitherZeroNorFinal;
        }
        std::this_thread::yield();
      }
    });
    sim::host::Start();
    started.store(true);
    reader.join();
    sim::Settle();

    EXPECT_EQ(DeviceCount.load(), kDevices);
    EXPECT_EQ(unfinishedRecords.load(), 0);
    EXPECT_EQ(flagsNeitherZeroNorFinal.load(), 0);
    const SPIDLG* dialog = sim::host::Synchronizer();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->Devices[0].variantFlagsKnown.load());
    EXPECT_TRUE(dialog->Devices[1].variantFlagsKnown.load());
    EXPECT_FALSE(dialog->Devices[2].variantFlagsKnown.load());
    EXPECT_EQ(sim::CallCount(sim::Operation::GetItemCount, sim::CardScope(2)), 0);
    StopAndExpectNothingLeft();
  }
}

// The simulated service, like Windows, lets no call reach a client once its unregistration has
// returned. The synchronizer does not rely on that alone: a notification that is already on its way
// when teardown begins must not start a pull, and one already running must end before the table and
// the enumerator go. Here notifications reach the client straight from a thread of the test's own,
// around the whole teardown; the synchronizer itself stays until that thread has stopped.
TEST(TsanEndpoint, LateNotificationsAgainstTeardown) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SetUpMachine();
    sim::host::Start();
    sim::Settle();
    SPIDLG* dialog = sim::host::Synchronizer();
    ASSERT_NE(dialog, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread late([dialog, &stop, &calls] {
      while (!stop.load()) {
        dialog->NotificationClient.OnPropertyValueChanged(u"late", PKEY_AudioEndpoint_PhysicalSpeakers);
        ++calls;
      }
    });
    while (calls.load() < 2) std::this_thread::yield();
    dialog->Shutdown();
    const int callsAtShutdown = calls.load();
    while (calls.load() < callsAtShutdown + 2) std::this_thread::yield();  // calls after teardown too
    stop.store(true);
    late.join();

    StopAndExpectNothingLeft();
  }
}

// A pull that is running when teardown begins holds teardown up until it has ended: the table and
// the enumerator it reads are not freed under it, and teardown does not give up waiting. The pull
// runs on a thread of the test's own and is held inside the gate's fresh device service instance
// until teardown has closed the client; then it looks, for a while, whether teardown goes on to
// unadvise the card under it. A teardown that waits never does, so the test cannot fail by chance.
TEST(TsanEndpoint, TeardownWaitsForARunningPull) {
  constexpr int kLooks = 100000;
  SetUpMachine();
  sim::host::Start();
  sim::Settle();
  SPIDLG* dialog = sim::host::Synchronizer();
  ASSERT_NE(dialog, nullptr);
  ASSERT_GT(sim::CardAdviseConnections(0), 0);

  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::atomic<bool> unadvisedUnderThePull{false};
  sim::RegisterComClass(CLSID_DeviceService, [&](REFIID, void**) -> HRESULT {
    if (entered.exchange(true)) return E_FAIL;  // only the first call is held
    while (!released.load()) std::this_thread::yield();
    for (int look = 0; look < kLooks && !unadvisedUnderThePull.load(); ++look) {
      unadvisedUnderThePull.store(sim::CardAdviseConnections(0) == 0);
      std::this_thread::yield();
    }
    return E_FAIL;
  }, sim::Part::DeviceService);
  std::thread pull([dialog] {
    dialog->NotificationClient.OnPropertyValueChanged(u"front", PKEY_AudioEndpoint_PhysicalSpeakers);
  });
  while (!entered.load()) std::this_thread::yield();
  std::thread releaser([dialog, &released] {
    while (!(dialog->NotificationClient.pulls.load() & SPIDLG::CNotificationClient::kClientClosed))
      std::this_thread::yield();
    released.store(true);
  });

  dialog->Shutdown();
  pull.join();
  releaser.join();
  EXPECT_FALSE(unadvisedUnderThePull.load()) << "teardown went on while a pull was still running";
  EXPECT_EQ(sim::CardAdviseConnections(0), 0);

  StopAndExpectNothingLeft();
}

}  // namespace
}  // namespace endpoint_test
