// The endpoint path from start to stop: connecting to the endpoint service, building the table,
// tagging, the first push, a round trip through the speaker-setup tool, and teardown.
#include "device/device_table.h"
#include "tests/endpoint_fixture.h"

namespace endpoint_test {
namespace {

class EndpointStartup : public EndpointMachine {
 protected:
  static int EndpointServiceCalls(sim::Operation operation) {
    return sim::CallCount(operation, sim::kEndpointServiceScope);
  }
};

// Without a table there is nothing to tag or push, but Windows' changes can still arrive, and
// find no device.
TEST_F(EndpointStartup, WithoutDevicesTheClientStaysRegisteredAndNothingIsTaggedOrPushed) {
  struct Case {
    const char* what;
    bool serviceAbsent;
  };
  const Case cases[] = {{"a service that lists no devices", false}, {"no device service", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    if (c.serviceAbsent) sim::SetDeviceServiceAbsent();
    Endpoint("front", 8, {kFrontText});
    Start();
    EXPECT_EQ(sim::EndpointRegistrations(), 1);
    EXPECT_EQ(EndpointServiceCalls(sim::Operation::EnumAudioEndpoints), 0);
    EXPECT_EQ(DeviceCount.load(), 0);

    NotifySpeakers(0);  // a full pull over an empty table
    EXPECT_EQ(EndpointServiceCalls(sim::Operation::EnumAudioEndpoints), 1);
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    Stop();
    EXPECT_EQ(sim::EndpointRegistrations(), 0);
    ExpectNothingLeft();
    sim::host::Unload();
  }
}

// Without an enumerator, without the registration, or without the event that ends teardown's wait
// for running pulls (then nothing is registered), the endpoint path stays idle: no table, no
// advised card device; Shutdown still gives the enumerator and the event back.
TEST_F(EndpointStartup, AFailedConnectionLeavesThePathIdle) {
  struct FailureCase {
    sim::Operation operation;
    sim::Scope scope;
  };
  const FailureCase cases[] = {
      {sim::Operation::CoCreateInstance, sim::kEndpointServiceScope},
      {sim::Operation::RegisterEndpointNotificationCallback, sim::kEndpointServiceScope},
      {sim::Operation::CreateEventA, {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.operation);
    FreshMachine();
    sim::InjectFailure(c.operation, 0, c.scope);
    Card(kFrontName, LAYOUT_7_1);
    Endpoint("front", 2, {kFrontText});
    Start();
    EXPECT_EQ(sim::CallCount(c.operation, c.scope), 1);
    EXPECT_EQ(sim::EndpointRegistrations(), 0);
    EXPECT_EQ(sim::CardAdviseConnections(0), 0);
    EXPECT_EQ(DeviceCount.load(), 0);
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    StopLeavingNothing();
  }
}

TEST_F(EndpointStartup, EveryDeviceIsSetUpThenTaggedAndPushedOnce) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_7_1);
  Card(kRearName, LAYOUT_5_1);
  Card("Card-Out-Side-9-31-5501", LAYOUT_QUAD);
  Endpoint("side", 2, {"HDAUDIO\\FUNC_01&VEN_7A31&DEV_0031&SUBSYS_00000550&REV_1009"});
  Endpoint("rear", 2, {kRearText});
  Endpoint("front", 2, {kFrontText});
  Start();
  EXPECT_EQ(DeviceCount.load(), 3);
  for (int device = 0; device < 3; ++device) EXPECT_GT(sim::CardAdviseConnections(device), 0) << device;
  EXPECT_EQ(EndpointServiceCalls(sim::Operation::EnumAudioEndpoints), 2);  // the tagging, then the push's one
  EXPECT_EQ(LaunchParameters(),
            (std::vector<std::string>{"front 0000063F", "rear 0000003F", "side 00000033"}));

  Stop();
  EXPECT_EQ(sim::EndpointRegistrations(), 0);
  for (int device = 0; device < 3; ++device) EXPECT_EQ(sim::CardAdviseConnections(device), 0) << device;
}

// A layout chosen on the card reaches Windows through the tool, comes back as a notification, and
// the pull finds the layout already selected: nothing more happens, now or at the next push.
TEST_F(EndpointStartup, ARoundTripThroughTheToolConverges) {
  struct Case {
    GUID layout;
    bool allVariants;
    const char* mask;
    WORD channels;
  };
  const Case cases[] = {
      {LAYOUT_QUAD, false, "00000033", 4},     {LAYOUT_5_1, false, "0000003F", 6},
      {LAYOUT_6_1, false, "0000013F", 7},      {LAYOUT_7_1, false, "0000063F", 8},
      {LAYOUT_QUAD_B, true, "00000033", 4},    {LAYOUT_5_1_SIDE, true, "0000060F", 6},
      {LAYOUT_6_1_SIDE, true, "0000070F", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(machine::LayoutWord(c.layout));
    FreshMachine();
    Card(kFrontName, LAYOUT_STEREO, c.allVariants ? AllLayouts() : std::vector<machine::Guid>{});
    Card(kRearName, LAYOUT_5_1);
    const int front = Endpoint("front", 2, {kFrontText});
    Endpoint("rear", 6, {kRearText});
    Start();
    ASSERT_EQ(LaunchParameters(), std::vector<std::string>{});

    const int collectionsBefore = EndpointServiceCalls(sim::Operation::EnumAudioEndpoints);
    ASSERT_TRUE(sim::CardSelectLayout(0, c.layout));
    sim::Settle();
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{std::string("front ") + c.mask});
    // One collection for the push, then one for the pull the tool's change runs.
    EXPECT_EQ(EndpointServiceCalls(sim::Operation::EnumAudioEndpoints) - collectionsBefore, 2);
    const sim::EndpointState state = sim::GetEndpointState(front);
    EXPECT_EQ(state.channels, c.channels);
    EXPECT_EQ(machine::LayoutWord(*sim::CardLayout(0)), machine::LayoutWord(c.layout));
    EXPECT_EQ(sim::CardSelections(0), 0);
    EXPECT_EQ(sim::CardSelections(1), 0);

    sim::CardNotify(0, EVENT_LAYOUT, 0);
    sim::Settle();
    EXPECT_EQ(sim::ToolLaunches().size(), 1u);
    StopLeavingNothing();
  }
}

}  // namespace
}  // namespace endpoint_test
