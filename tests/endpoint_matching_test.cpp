// Pairing render endpoints with card devices: the ids a device name carries, the texts that hold
// them, and which endpoints the two directions look at.
#include <cstdio>
#include <memory>

#include "device/device_table.h"
#include "tests/endpoint_fixture.h"

namespace endpoint_test {
namespace {

// A synchronizer that is never started, with a table of the given device names.
class DeviceNames : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override {
    FreeDeviceTable(dialog_->Devices);
    dialog_->Devices = nullptr;
    DeviceCount.store(0);
    dialog_.reset();
  }
  SPIDLG& WithNames(const std::vector<std::string>& names) {
    dialog_ = std::make_unique<SPIDLG>();
    dialog_->Devices = AllocateDeviceTable(static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
      std::snprintf(dialog_->Devices[i].name, sizeof(dialog_->Devices[i].name), "%s", names[i].c_str());
    DeviceCount.store(static_cast<int>(names.size()));
    return *dialog_;
  }

 private:
  std::unique_ptr<SPIDLG> dialog_;
};

TEST_F(DeviceNames, IdsAreLowerCaseHexWithoutLeadingZeros) {
  struct Case {
    const char* name;
    const char* fourth;
    const char* device;
    const char* subsystem;
    bool carried;  // all three ids come from the name
  };
  const Case cases[] = {
      {kFrontName, "5", "24", "310", true},
      {"Card-Out-X-0005-0024-000003101", "5", "24", "310", true},
      {"Card-Out-X-0B-aF-FFFFFFFF1", "b", "af", "ffffffff", true},
      {"Card-Out-X-10-rest", "10", "0", "0", false},  // no fifth field: the last two stay 0
      {"NoFieldsAtAll", "0", "0", "0", false},
      {"", "0", "0", "0", false},
      {"Card-Out-X-0-0-0", "0", "0", "0", true},  // a last field of one character gives 0
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  SPIDLG& dialog = WithNames(names);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const DeviceIdStrings strings = dialog.FormatDeviceIdStrings(static_cast<int>(i));
    EXPECT_STREQ(strings.fourthField, cases[i].fourth);
    EXPECT_STREQ(strings.deviceId, cases[i].device);
    EXPECT_STREQ(strings.subsystemId, cases[i].subsystem);
    EXPECT_EQ(strings.carried, cases[i].carried);
  }
}

TEST(EndpointText, MatchesWhenEachIdOccursSomewhereCaseSensitively) {
  const DeviceIdStrings front = {"5", "24", "310", true};
  const DeviceIdStrings eleven = {"b", "24", "310", true};
  const DeviceIdStrings zeros = {"0", "0", "0", true};
  const DeviceIdStrings none = {"0", "0", "0", false};
  struct Case {
    const char* text;
    const DeviceIdStrings& strings;
    bool matches;
  };
  const Case cases[] = {
      {kFrontText, front, true},
      {"x310x24x5", front, true},     // any order
      {"3102405", front, true},       // inside longer runs of digits
      {"2431", front, false},         // 310 and 5 missing
      {"", front, false},
      {"DEV_B&24&310", eleven, false},  // an upper-case B is not b
      {"DEV_B&24&310&b", eleven, true},
      {"a0", zeros, true},            // ids that are 0 match any text with a 0
      {"abc", zeros, false},
      {"a0", none, false},            // a name that gives no ids matches nothing
      {"Card-0-0-0", none, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SPIDLG::PropertyTextMatches(c.text, c.strings), c.matches) << '"' << c.text << '"';
}

class EndpointMatching : public EndpointMachine {};

// The flag of each position says what lies on the other side of the endpoint's first connector;
// only an S/PDIF interface there makes an S/PDIF endpoint.
TEST_F(EndpointMatching, TaggingFollowsTheFirstConnector) {
  Card(kFrontName, LAYOUT_STEREO);
  Endpoint("none", 2, {kUnrelatedText}, sim::EndpointTopology::None);
  Endpoint("unconnected", 2, {kUnrelatedText}, sim::EndpointTopology::Unconnected);
  Endpoint("analog", 2, {kUnrelatedText}, sim::EndpointTopology::OtherPart);
  Endpoint("spdif", 2, {kUnrelatedText}, sim::EndpointTopology::Spdif);
  Start();
  const SPIDLG* dialog = sim::host::Synchronizer();
  ASSERT_NE(dialog, nullptr);
  const DWORD expected[kSpdifSlots] = {0, 0, 0, 1, 0, 0, 0, 0};
  for (int p = 0; p < kSpdifSlots; ++p) EXPECT_EQ(dialog->SpdifFlags[p].load(), expected[p]) << "position " << p;
}

// An S/PDIF output whose texts match, and whose format disagrees with the card, is left alone by
// both directions.
TEST_F(EndpointMatching, AnSpdifPositionIsPassedOver) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_STEREO);
  Endpoint("spdif", 8, {kFrontText}, sim::EndpointTopology::Spdif);
  Endpoint("analog", 2, {kFrontText});
  Start();
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});

  NotifySpeakers(1);
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");
  EXPECT_EQ(sim::CardSelections(0), 0);
}

// A tagging that could not look at every endpoint at start-up is done again before the next push
// or pull uses the flags; a position it still cannot look at is passed over. Either way the S/PDIF
// output gets no tool and is not pulled.
TEST_F(EndpointMatching, AnUnfinishedTaggingIsDoneAgainBeforeTheFlagsAreUsed) {
  struct Case {
    const char* what;
    sim::Operation operation;
    std::vector<int> calls;  // of the endpoint service's operation, counted from the start
    DWORD spdifFlag;         // of position 0 once the first push has run
  };
  const Case cases[] = {
      {"the tagging's listing", sim::Operation::EnumAudioEndpoints, {1}, 1},
      {"the tagging's count", sim::Operation::GetCount, {1}, 1},
      {"the tagging's look at position 0", sim::Operation::Item, {1}, 1},
      {"position 0 at the tagging and again before the push", sim::Operation::Item, {1, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    sim::SetToolResult(sim::kToolMissing);
    Card(kFrontName, LAYOUT_5_1);
    Endpoint("spdif", 2, {kFrontText}, sim::EndpointTopology::Spdif);
    Endpoint("analog", 6, {kFrontText});  // agrees with the card
    for (int call : c.calls) sim::InjectFailure(c.operation, call, sim::kEndpointServiceScope);
    Start();
    EXPECT_GE(sim::CallCount(c.operation, sim::kEndpointServiceScope), c.calls.back()) << "the failure was reached";
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    EXPECT_EQ(sim::host::Synchronizer()->SpdifFlags[0].load(), c.spdifFlag);

    sim::ChangeEndpoint(0, 8, 0x63F);
    sim::Settle();
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "5.1");
    EXPECT_EQ(sim::CardSelections(0), 0);
    StopLeavingNothing();
  }
}

TEST_F(EndpointMatching, NarrowTextIsNeverSearched) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_STEREO);
  sim::EndpointSetup narrow;
  narrow.id = "narrow";
  narrow.channels = 8;
  narrow.properties = {{kFrontText, false}, {"", true}, {kUnrelatedText, true}};
  sim::AddEndpoint(narrow);
  Start();
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});

  NotifySpeakers(0);
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");
  EXPECT_EQ(sim::CardSelections(0), 0);
}

// Properties that cannot be read are passed over, and the scan goes on with the next one.
TEST_F(EndpointMatching, AnUnreadablePropertyIsPassedOver) {
  sim::SetToolResult(sim::kToolMissing);
  Card(kFrontName, LAYOUT_HEADPHONES);
  Endpoint("front", 8, {kFrontText, kFrontText});
  Start();
  const int calls = sim::CallCount(sim::Operation::GetValue, sim::kEndpointServiceScope);
  sim::InjectFailure(sim::Operation::GetValue, calls + 1, sim::kEndpointServiceScope);  // the pull's first text
  NotifySpeakers(0);
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "7.1");
}

// Two devices whose names carry the same ids: the endpoint belongs to the first of them whose gate
// is on, in both directions. The pull moves that device only, and the other device's layout never
// reaches the endpoint, so a change on either card comes to rest.
TEST_F(EndpointMatching, AnEndpointOfTwinsHasOneOwnerInBothDirections) {
  struct Case {
    const char* what;
    DWORD lowerGate;  // the sync setting of device 0
    int owner;
  };
  const Case cases[] = {
      {"both gates on: the lower index", 1, 0},
      {"the lower index's gate off: the higher", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    sim::SetToolResult(sim::kToolMissing);
    const int lower = Card("Alpha-Out-Front-5-24-3101", LAYOUT_5_1);
    sim::CardSetFeatures(lower, {{FEATURE_SYNC, c.lowerGate, true}});
    Card("Beta-Out-Front-5-24-3101", LAYOUT_5_1);
    const int other = 1 - c.owner;
    const int endpoint = Endpoint("front", 6, {kFrontText});
    Start();
    ASSERT_EQ(LaunchParameters(), std::vector<std::string>{});

    sim::ChangeEndpoint(endpoint, WORD{8}, std::nullopt);
    sim::Settle();
    EXPECT_EQ(LayoutWord(sim::CardLayout(c.owner)), "7.1");
    EXPECT_EQ(LayoutWord(sim::CardLayout(other)), "5.1");
    EXPECT_EQ(sim::CardSelections(other), 0);
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});

    // The other card's own layout is not pushed; the owner's is.
    sim::CardSelectLayout(other, LAYOUT_STEREO);
    sim::Settle();
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    sim::CardSelectLayout(c.owner, LAYOUT_QUAD);
    sim::Settle();
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"front 00000033"});
    StopLeavingNothing();
  }
}

TEST_F(EndpointMatching, ADeviceWhoseGateIsOffIsPassedOverByThePull) {
  sim::CardDeviceSetup off;
  off.name = "Alpha-Out-Front-5-24-3101";
  off.features = {{FEATURE_SYNC, 0, true}};
  off.currentItem = 0;  // headphones
  sim::AddCardDevice(off);
  Card("Beta-Out-Front-5-24-3101", LAYOUT_HEADPHONES);
  Endpoint("front", 8, {kFrontText});
  Start();

  NotifySpeakers(0);
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "headphones");
  EXPECT_EQ(LayoutWord(sim::CardLayout(1)), "7.1");
}

// An S/PDIF output is left alone by both directions wherever it stands: within the eight flags and
// past them, where there is no flag and the endpoint is looked at itself. Its format disagrees
// with the card, so a tool started for it or a pull of it would show; an ordinary endpoint beside
// it still moves the card. The tagging writes nothing past the flags: ExtendedSpeakerType, the
// member after them, which Windows 7 sets to 1, keeps its value.
TEST_F(EndpointMatching, AnSpdifOutputIsPassedOverAtEveryPosition) {
  constexpr int kEndpoints = 3 * kSpdifSlots;
  for (int spdif = 0; spdif < kEndpoints; ++spdif) {
    SCOPED_TRACE("the S/PDIF output at position " + std::to_string(spdif));
    FreshMachine();
    sim::SetToolResult(sim::kToolMissing);
    Card(kFrontName, LAYOUT_STEREO);
    for (int p = 0; p < kEndpoints; ++p)
      Endpoint("endpoint" + std::to_string(p), p == spdif ? 8 : 2, {kFrontText},
               p == spdif ? sim::EndpointTopology::Spdif : sim::EndpointTopology::OtherPart);
    Start();
    const SPIDLG* dialog = sim::host::Synchronizer();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->ExtendedSpeakerType, 1u);
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});

    NotifySpeakers(spdif);
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");
    EXPECT_EQ(sim::CardSelections(0), 0);

    sim::ChangeEndpoint((spdif + 1) % kEndpoints, WORD{4}, DWORD{0x33});
    sim::Settle();
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "quad");
    for (const std::string& launch : LaunchParameters())
      EXPECT_NE(launch.rfind("endpoint" + std::to_string(spdif) + " ", 0), 0u) << launch;
    StopLeavingNothing();
  }
}

}  // namespace
}  // namespace endpoint_test
