// Card to Windows on NT 6: where an endpoint's format disagrees with its device's layout, the push
// starts the speaker-setup tool for that endpoint with the layout's channel mask.
#include <algorithm>
#include <cstring>

#include "tests/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// A layout the catalogue does not know.
constexpr GUID kForeignLayout = {0x51D3A0C2, 0x6E4B, 0x4A77, {0x95, 0x0D, 0x3E, 0x62, 0xB8, 0x14, 0xC9, 0x2F}};

class EndpointPush : public EndpointMachine {
 protected:
  // One device on `layout` and one matching endpoint of `channels`, started with a tool that
  // cannot be found, so that nothing comes back.
  void StartWith(const GUID& layout, WORD channels, std::vector<machine::Guid> layouts = {}) {
    sim::SetToolResult(sim::kToolMissing);
    Card(kFrontName, layout, std::move(layouts));
    Endpoint("{0.0.0.00000000}.{front}", channels, {kUnrelatedText, kFrontText});
    Start();
  }
};

TEST_F(EndpointPush, TheToolGetsTheEndpointIdAndTheLayoutsMask) {
  struct Case {
    const char* what;
    GUID layout;
    WORD channels;
    bool allVariants;
    const char* mask;
  };
  const Case cases[] = {
      {"7.1 against stereo", LAYOUT_7_1, 2, false, "0000063F"},
      {"stereo against 5.1", LAYOUT_STEREO, 6, false, "00000003"},
      {"6.1 against 7.1", LAYOUT_6_1, 8, false, "0000013F"},
      {"5.1-side against 7.1", LAYOUT_5_1_SIDE, 8, false, "0000060F"},
      {"quad-b against stereo", LAYOUT_QUAD_B, 2, false, "00000033"},
      {"6.1-side against stereo", LAYOUT_6_1_SIDE, 2, true, "0000070F"},
      {"outside the catalogue", kForeignLayout, 2, false, "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    std::vector<machine::Guid> layouts = c.allVariants ? AllLayouts() : machine::DefaultCardLayouts();
    if (std::find(layouts.begin(), layouts.end(), c.layout) == layouts.end()) layouts.push_back(c.layout);
    StartWith(c.layout, c.channels, layouts);

    const std::vector<sim::ToolLaunch> launches = sim::ToolLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].verb, "open");
    EXPECT_EQ(launches[0].file, std::string(sim::kSystemDirectory) + "\\QVSETSPK.EXE");
    EXPECT_EQ(launches[0].parameters, std::string("{0.0.0.00000000}.{front} ") + c.mask);
    EXPECT_TRUE(launches[0].hasDirectory);
    EXPECT_EQ(launches[0].directory, sim::kSystemDirectory);
    EXPECT_EQ(launches[0].show, SW_SHOWMAXIMIZED);
    StopLeavingNothing();
  }
}

TEST_F(EndpointPush, AnEndpointInAgreementOrACardOnHeadphonesStartsNothing) {
  struct Case {
    const char* what;
    GUID layout;
    WORD channels;
    bool allVariants;
  };
  const Case cases[] = {
      {"5.1 with six channels", LAYOUT_5_1, 6, false},
      {"5.1-side with six channels on a device with 5.1-side", LAYOUT_5_1_SIDE, 6, true},
      {"6.1 with seven channels", LAYOUT_6_1, 7, false},
      {"7.1 with eight channels", LAYOUT_7_1, 8, false},
      {"headphones with eight channels", LAYOUT_HEADPHONES, 8, false},
      {"headphones with two channels", LAYOUT_HEADPHONES, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    StartWith(c.layout, c.channels, c.allVariants ? AllLayouts() : std::vector<machine::Guid>{});
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});

    // A later card event pushes again, with the same outcome.
    sim::CardNotify(0, EVENT_LAYOUT, 0);
    sim::Settle();
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    StopLeavingNothing();
  }
}

// Windows has no layout that could agree with the card, so the tool sets one.
TEST_F(EndpointPush, AnEndpointWithoutAFormatLayoutGetsTheTool) {
  struct Case {
    const char* what;
    bool hasFormat;
    DWORD formatSize;
    WORD channels;
  };
  const Case cases[] = {
      {"no format", false, 40, 2},
      {"plain 18-byte format", true, 18, 2},
      {"three channels", true, 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    StartStereoWithFront({c.channels, c.hasFormat, c.formatSize, true});
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"front 00000003"});
    StopLeavingNothing();
  }
}

// A start refused for lack of rights makes Windows win at once: the pull runs before the push goes
// on, the refused endpoint speaking for its device, and the next device then already agrees. The
// refused device gets no further start, neither in this push (its second endpoint would be refused
// as well) nor in the pushes that the two selections' layout events bring.
TEST_F(EndpointPush, ARefusedStartPullsBeforeThePushGoesOn) {
  sim::SetToolResult(sim::kToolRefused);
  Card(kFrontName, LAYOUT_7_1);
  Card(kRearName, LAYOUT_STEREO);
  Endpoint("front-a", 2, {kFrontText});
  Endpoint("front-b", 4, {kFrontText});
  Endpoint("rear", 6, {kRearText});
  Start();

  EXPECT_EQ(LaunchParameters(), (std::vector<std::string>{"front-a 0000063F"}));
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");
  EXPECT_EQ(LayoutWord(sim::CardLayout(1)), "5.1");
  EXPECT_EQ(sim::CardSelections(0), 1);
  EXPECT_EQ(sim::CardSelections(1), 1);
  EXPECT_EQ(sim::CardPauses(0), 0);
  // The user's next choice is pushed again, and Windows wins again, once.
  ASSERT_TRUE(sim::CardSelectLayout(0, LAYOUT_5_1));
  sim::Settle();
  EXPECT_EQ(LaunchParameters(), (std::vector<std::string>{"front-a 0000063F", "front-a 0000003F"}));
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");
}

// Windows winning lasts only as long as it takes to break the loop, on two devices at once whose
// endpoints disagree and whose every start is refused: each change comes to rest, no endpoint is
// refused twice for one change, and the next change pushes again. The same holds whether the
// card's events reach the module after the pull's calls or inside them.
TEST_F(EndpointPush, EachChangeRefusesAnEndpointAtMostOnce) {
  struct Case {
    const char* what;
    sim::Delivery delivery;
  };
  const Case cases[] = {
      {"events after the calls", sim::Delivery::After},
      {"events inside the calls", sim::Delivery::Inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    sim::SetDelivery(c.delivery);
    sim::SetToolResult(sim::kToolRefused);
    Card(kFrontName, LAYOUT_5_1);
    Card(kRearName, LAYOUT_QUAD);
    // Each device's two endpoints disagree with each other.
    const struct {
      const char* id;
      WORD channels;
      const char* text;
    } endpoints[] = {{"front-2", 2, kFrontText}, {"front-6", 6, kFrontText}, {"rear-2", 2, kRearText}, {"rear-8", 8, kRearText}};
    for (const auto& endpoint : endpoints) Endpoint(endpoint.id, endpoint.channels, {endpoint.text});
    size_t seen = 0;
    // The refusals since the last look: each endpoint at most once, and at least one.
    const auto expectEachRefusedOnce = [&](const char* change) {
      SCOPED_TRACE(change);
      std::vector<std::string> ids;
      const std::vector<std::string> launches = LaunchParameters();
      for (size_t i = seen; i < launches.size(); ++i) ids.push_back(launches[i].substr(0, launches[i].find(' ')));
      seen = launches.size();
      EXPECT_FALSE(ids.empty());
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << Joined(ids);
    };
    Start();
    expectEachRefusedOnce("start");
    ASSERT_TRUE(sim::CardSelectLayout(0, LAYOUT_7_1));
    ASSERT_TRUE(sim::TrySettle(1000));
    expectEachRefusedOnce("7.1 on the first card");
    sim::CardNotify(1, EVENT_LAYOUT, 0);
    ASSERT_TRUE(sim::TrySettle(1000));
    expectEachRefusedOnce("a layout event of the second card");
    sim::ChangeEndpoint(1, WORD{4}, DWORD{0x33});
    ASSERT_TRUE(sim::TrySettle(1000));
    expectEachRefusedOnce("four channels on the first card's second endpoint");
    StopLeavingNothing();
  }
}

// Every matching endpoint that differs gets its own start, across all devices, in device order
// and then position order.
TEST_F(EndpointPush, EveryDifferingEndpointOfEveryDeviceGetsTheTool) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_7_1);
  Card(kRearName, LAYOUT_QUAD);
  Endpoint("rear", 2, {kRearText});
  Endpoint("front-a", 2, {kFrontText});
  Endpoint("front-b", 8, {kFrontText});
  Endpoint("front-c", 6, {kFrontText});
  Start();
  EXPECT_EQ(LaunchParameters(),
            (std::vector<std::string>{"front-a 0000063F", "front-c 0000063F", "rear 00000033"}));
}

TEST_F(EndpointPush, AnEndpointWhoseIdCannotBeReadIsPassedOver) {
  sim::SetToolResult(sim::kToolMissing);
  sim::InjectFailure(sim::Operation::GetId, 1, sim::kEndpointServiceScope);
  Card(kFrontName, LAYOUT_7_1);
  Endpoint("first", 2, {kFrontText});
  Endpoint("second", 2, {kFrontText});
  Start();
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"second 0000063F"});
}

// An id of 260 bytes or more does not fit the command line's id buffer: the endpoint is passed over
// as one whose id cannot be read, since a start with an empty id would name no endpoint. The
// endpoints after it still get theirs.
TEST_F(EndpointPush, AnIdTooLongForTheBufferIsPassedOver) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_7_1);
  Endpoint(std::string(259, 'a'), 2, {kFrontText});
  Endpoint(std::string(260, 'b'), 2, {kFrontText});
  Endpoint(std::string(1000, 'c'), 2, {kFrontText});
  Endpoint("last", 2, {kFrontText});
  Start();
  EXPECT_EQ(LaunchParameters(), (std::vector<std::string>{std::string(259, 'a') + " 0000063F", "last 0000063F"}));
}

// Without the system directory the tool is not started: a program of its name in the host's
// working directory would be. The next push, with the directory back, starts it from there.
TEST_F(EndpointPush, WithoutTheSystemDirectoryTheToolIsNotStarted) {
  sim::InjectFailure(sim::Operation::GetSystemDirectoryA, 1, sim::kShellScope);
  StartWith(LAYOUT_7_1, 2);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetSystemDirectoryA, sim::kShellScope), 1);
  EXPECT_TRUE(sim::ToolLaunches().empty());
  ASSERT_TRUE(sim::CardSelectLayout(0, LAYOUT_5_1));
  sim::Settle();
  const std::vector<sim::ToolLaunch> launches = sim::ToolLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].hasDirectory);
  EXPECT_EQ(launches[0].directory, sim::kSystemDirectory);
  EXPECT_EQ(launches[0].parameters, "{0.0.0.00000000}.{front} 0000003F");
}

// The tool is named by its full path in the system directory, so that no search can find some other
// program of its name. A system directory whose path to the tool does not fit the path buffer is
// one the module cannot name the tool in: as when it cannot be read, the tool is not started.
TEST_F(EndpointPush, TheToolIsStartedByItsPathInTheSystemDirectoryWhenThatFits) {
  const size_t kLongest = MAX_PATH - 1 - std::strlen("\\QVSETSPK.EXE");  // the path's last byte ends the buffer
  const struct {
    size_t length;
    bool started;
  } cases[] = {{kLongest, true}, {kLongest + 1, false}, {MAX_PATH - 1, false}, {MAX_PATH, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FreshMachine();
    const std::string directory = "C:\\" + std::string(c.length - 3, 'd');
    sim::SetSystemDirectory(directory);
    StartWith(LAYOUT_7_1, 2);
    const std::vector<sim::ToolLaunch> launches = sim::ToolLaunches();
    ASSERT_EQ(launches.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(launches[0].file, directory + "\\QVSETSPK.EXE");
      EXPECT_EQ(launches[0].directory, directory);
      EXPECT_EQ(launches[0].parameters, "{0.0.0.00000000}.{front} 0000063F");
    }
    StopLeavingNothing();
  }
}

// An endpoint whose device format cannot be read is left as it is, unlike one that has no usable
// format, which the tool sets. The store's values are read in order: the two texts (the second
// matches and ends the scan), then the format.
TEST_F(EndpointPush, AnEndpointWhoseFormatCannotBeReadIsLeftAlone) {
  sim::InjectFailure(sim::Operation::GetValue, 3, sim::kEndpointServiceScope);
  StartWith(LAYOUT_7_1, 2);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetValue, sim::kEndpointServiceScope), 3);
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
  ASSERT_TRUE(sim::CardSelectLayout(0, LAYOUT_5_1));
  sim::Settle();
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"{0.0.0.00000000}.{front} 0000003F"});
}

// A device none of whose endpoints is a candidate has nothing to mirror: the push reads neither its
// gate nor its layout.
TEST_F(EndpointPush, ADeviceWithoutEndpointsIsNotLookedAt) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_5_1);
  Card(kRearName, LAYOUT_7_1);
  Endpoint("front", 2, {kFrontText});
  Start();
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"front 0000003F"});
  EXPECT_EQ(sim::CallCount(sim::Operation::GetFeatureEntry, sim::CardScope(0)), 1);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetFeatureEntry, sim::CardScope(1)), 0);
  EXPECT_EQ(sim::CallCount(sim::Operation::GetCurrentItem, sim::CardScope(1)), 0);
}

// A device whose current layout cannot be read, or whose gate is off, has nothing to push.
TEST_F(EndpointPush, ADeviceWithAnUnreadableLayoutOrItsGateOffIsPassedOver) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_7_1);
  sim::CardDeviceSetup gated;
  gated.name = kRearName;
  gated.features = {{FEATURE_SYNC, 0, true}};
  sim::AddCardDevice(gated);
  Card("Card-Out-Side-9-31-5501", LAYOUT_7_1);
  sim::InjectFailure(sim::Operation::GetCurrentItem, 0, sim::CardScope(0));
  Endpoint("front", 2, {kFrontText});
  Endpoint("rear", 8, {kRearText});
  Endpoint("side", 2, {"HDAUDIO\\FUNC_01&VEN_7A31&DEV_0031&SUBSYS_00000550&REV_1009"});
  Start();
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"side 0000063F"});
}

}  // namespace
}  // namespace endpoint_test
