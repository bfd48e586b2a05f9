// Any device service operation the card layer uses may fail, always or once: whatever fails, the
// module leaves no reference held, no cookie paused and no sink advised, and misuses nothing. Both
// paths are swept: the legacy one (Windows XP) and the endpoint one (Windows 7), whose set-up
// variant, pulls through a service instance of their own and gate on the endpoint service's thread
// are ways of their own to leak.
#include <array>
#include <vector>

#include "platform/sim/endpoints.h"
#include "tests/device_fixture.h"

namespace {

using device_test::Device;

// Always, then each of the first few calls on its own.
const int kNths[] = {0, 1, 2, 3, 4, 6, 9};

// Names that carry the ids an endpoint's texts hold, so that on Windows 7 each device has its
// endpoint and the pulls reach the card.
constexpr char kPlainName[] = "Card-Out-Front-5-24-3101";
constexpr char kPlainText[] = "HDAUDIO\\FUNC_01&VEN_7A31&DEV_0024&SUBSYS_00000310&REV_1005";
constexpr char kFreshName[] = "Card-Out-Rear-7-2b-4401";
constexpr char kFreshText[] = "HDAUDIO\\FUNC_01&VEN_7A31&DEV_002b&SUBSYS_00000440&REV_1007";
constexpr WORD kSevenOne = 8;

void AddEndpointFor(const char* id, const char* text, WORD channels) {
  sim::EndpointSetup endpoint;
  endpoint.id = id;
  endpoint.channels = channels;
  endpoint.properties.push_back({text, true});
  sim::AddEndpoint(endpoint);
}

// Start-up, the headphones in and out, a mode change, a layout change from the user and one from
// Windows' side (through the fresh-instance gate, and on Windows 7 through a pull of its own),
// then a jack event that touches nothing.
void RunThrough(bool endpointPath) {
  sim::CardSetJack(0, 1);
  sim::Settle();
  sim::CardSetMode(1, MODE_ENTERTAINMENT);
  sim::Settle();
  sim::CardSetJack(0, 0);
  sim::Settle();
  sim::CardSelectLayout(1, LAYOUT_7_1);
  sim::Settle();
  if (endpointPath) {
    sim::ChangeEndpoint(0, kSevenOne, std::nullopt);
    sim::Settle();
  }
  sim::CardSetDetection(1, 0);
  sim::Settle();
  sim::CardSetJack(0, 0);
  sim::Settle();
}

class DeviceFailures : public device_test::CardTest {
 protected:
  // Two devices, one read through the cached control and one through fresh instances, with an
  // endpoint each on Windows 7.
  static void SetUpMachine(bool endpointPath) {
    sim::Reset();
    if (endpointPath) {
      SetWindows(VER_PLATFORM_WIN32_NT, 6, 1, 1);
      AddEndpointFor("{front}", kPlainText, 6);
      AddEndpointFor("{rear}", kFreshText, 2);
    }
    sim::CardDeviceSetup plain = Device(kPlainName, LAYOUT_5_1);
    plain.features = {{FEATURE_SYNC, 1, true}};
    sim::CardDeviceSetup fresh = Device(kFreshName, LAYOUT_STEREO);
    fresh.jackState = 1;
    fresh.noFeatureListOnControl = true;
    fresh.features = {{FEATURE_SYNC, 0, false}, {FEATURE_SYNC, 1, true}};
    Add(plain);
    Add(fresh);
    Remember(kFreshName, "Entertainment", LAYOUT_6_1);
  }
};

constexpr int kDevices = 2;

// How often each operation is called on each device in the whole run, start to unload, with
// nothing failing. The machine is deterministic, so a run with the nth call failing makes the
// same calls as this one up to that call: a case whose call this run never makes could not fail
// anything, and is not run.
using CallCounts = std::vector<std::array<int, kDevices>>;  // by operation, then device

TEST_F(DeviceFailures, NoFailureLeavesAReferenceACookieOrAnAdviseBehind) {
  for (bool endpointPath : {false, true}) {
    const std::string path = endpointPath ? "Windows 7, " : "Windows XP, ";
    const std::vector<sim::Operation> operations = machine::OperationsCountedIn(sim::Part::CardDevice);
    CallCounts reached(operations.size());
    SetUpMachine(endpointPath);
    Start();
    RunThrough(endpointPath);
    Stop();
    sim::host::Unload();
    sim::Settle();
    for (size_t op = 0; op < operations.size(); ++op) {
      for (int device = 0; device < kDevices; ++device)
        reached[op][device] = sim::CallCount(operations[op], sim::CardScope(device));
      // Every operation the card's devices count is one the run makes, on one device at least.
      EXPECT_GT(reached[op][0] + reached[op][1], 0) << path << operations[op] << " is never called";
    }

    for (size_t opIndex = 0; opIndex < operations.size(); ++opIndex) {
      const sim::Operation op = operations[opIndex];
      for (int nth : kNths) {
        // A resume that always fails cannot be undone by anyone: the cookie stays paused.
        const bool resumesNever = op == sim::Operation::ResumeEvents && nth == 0;
        for (int device = 0; device < kDevices; ++device) {
          const int firstFailing = nth == 0 ? 1 : nth;
          if (reached[opIndex][device] < firstFailing) continue;
          const std::string what = path + machine::OperationName(op) + " on device " + std::to_string(device) +
                                   (nth ? ", call " + std::to_string(nth) : ", always");
          SetUpMachine(endpointPath);
          sim::InjectFailure(op, nth, sim::CardScope(device));
          Start();
          RunThrough(endpointPath);
          if (!resumesNever) {
            EXPECT_EQ(sim::CardPausedCookies(0), 0) << what;
            EXPECT_EQ(sim::CardPausedCookies(1), 0) << what;
          }
          Stop();
          sim::host::Unload();
          sim::Settle();
          EXPECT_GE(sim::CallCount(op, sim::CardScope(device)), firstFailing) << what << ": the failure was not injected";
          EXPECT_EQ(sim::OpenResources("ref"), std::vector<std::string>{})
              << what << "\n" << device_test::Joined(sim::OpenResources("ref"));
          EXPECT_EQ(sim::OpenResources("advise"), std::vector<std::string>{})
              << what << "\n" << device_test::Joined(sim::OpenResources("advise"));
          EXPECT_EQ(sim::Faults(), std::vector<std::string>{}) << what << "\n" << device_test::Joined(sim::Faults());
          EXPECT_EQ(sim::ComInitDepth(), 0) << what;
          if (HasFailure()) return;  // one case's report is enough to go on
        }
      }
    }
  }
}

}  // namespace
