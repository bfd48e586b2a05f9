// Pulls on the endpoint service's thread while the synchronizer starts and while it shuts down.
// Under ThreadSanitizer (the linux-tsan preset) this shows what crosses threads is published: the
// device count after each finished record, the records, the S/PDIF flags and the enumerator, and
// that teardown frees nothing a pull still reads. In other builds it runs as a plain test.
#include <atomic>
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

// Three devices, an S/PDIF endpoint and two endpoints whose format disagrees with their devices,
// so that every pull selects and reads every part of the table.
void SetUpMachine() {
  sim::Reset();
  sim::VersionSetting windows7;
  windows7.major = 6;
  windows7.minor = 1;
  sim::SetVersion(windows7);
  sim::SetToolResult(sim::kToolMissing);
  for (const char* name : {kFrontName, kRearName, "Card-Out-Side-9-31-5501"}) {
    sim::CardDeviceSetup device;
    device.name = name;
    sim::AddCardDevice(device);
  }
  sim::EndpointSetup spdif;
  spdif.id = "spdif";
  spdif.channels = 8;
  spdif.topology = sim::EndpointTopology::Spdif;
  spdif.properties = {{true, kFrontText}};
  sim::AddEndpoint(spdif);
  for (const char* text : {kFrontText, kRearText}) {
    sim::EndpointSetup endpoint;
    endpoint.id = text;
    endpoint.channels = 6;
    endpoint.properties = {{true, text}};
    sim::AddEndpoint(endpoint);
  }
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

    sim::host::Stop();  // the second teardown finds nothing left to release
    sim::Settle();
    EXPECT_EQ(sim::OpenResources(), std::vector<std::string>{}) << Joined(sim::OpenResources());
    EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << Joined(sim::Faults());
    sim::host::Unload();
    sim::Settle();
  }
}

}  // namespace
}  // namespace endpoint_test
