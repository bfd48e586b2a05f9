// Windows to card on NT 6: an endpoint's speaker change reaches the notification client on the
// endpoint service's thread, and the pull selects on the card the layout the format implies.
#include "tests/endpoint_fixture.h"

namespace endpoint_test {
namespace {

class EndpointPull : public EndpointMachine {};

// The card starts on headphones, where the first push sends nothing, and the pull selects all the
// same: it looks neither at the card's layout nor at its headphone state. The push that follows a
// selection finds the endpoint in agreement and starts nothing.
TEST_F(EndpointPull, TheChannelCountSelectsTheLayoutItImplies) {
  struct Case {
    WORD channels;
    bool allVariants;  // the device also offers quad-b, 5.1-side and 6.1-side
    const char* layout;
  };
  const Case cases[] = {
      {2, false, "stereo"},     {4, false, "quad"},     {4, true, "quad-b"},   {6, false, "5.1"},
      {6, true, "5.1-side"},    {7, false, "6.1"},      {7, true, "6.1-side"}, {8, false, "7.1"},
      {8, true, "7.1"},         {1, false, "headphones"}, {3, true, "headphones"}, {5, true, "headphones"},
      {9, false, "headphones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + (c.allVariants ? " channels, all variants" : " channels"));
    FreshMachine();
    Card(kFrontName, LAYOUT_HEADPHONES, c.allVariants ? AllLayouts() : std::vector<machine::Guid>{});
    const int endpoint = Endpoint("front", 2, {kFrontText});
    Start();

    sim::ChangeEndpoint(endpoint, c.channels, std::nullopt);
    sim::Settle();
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), c.layout);
    EXPECT_EQ(sim::CardSelections(0), std::string(c.layout) == "headphones" ? 0 : 1);
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    StopLeavingNothing();
  }
}

// A device no endpoint belonged to at start-up has not had its layouts told apart; when one of its
// endpoints appears and changes, the pull still picks the variant the card offers, reading the
// items through an instance of its own on the service's thread (the host's controls are not
// callable there).
TEST_F(EndpointPull, AnEndpointThatAppearsLaterPicksItsDevicesVariant) {
  struct Case {
    WORD channels;
    const char* rear;
  };
  const Case cases[] = {{4, "quad-b"}, {6, "5.1-side"}, {7, "6.1-side"}, {2, "stereo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    FreshMachine();
    Card(kFrontName, LAYOUT_HEADPHONES);
    const int rear = Card(kRearName, LAYOUT_HEADPHONES, AllLayouts());
    Endpoint("front", 2, {kFrontText});
    Start();
    EXPECT_EQ(sim::CallCount(sim::Operation::GetItemCount, sim::CardScope(rear)), 0);

    const int appeared = Endpoint("rear", 2, {kRearText});
    sim::ChangeEndpoint(appeared, c.channels, std::nullopt);
    sim::Settle();
    EXPECT_EQ(LayoutWord(sim::CardLayout(rear)), c.rear);
    EXPECT_EQ(sim::CardSelections(rear), 1);  // at once, not mended by a later push and its tool
    EXPECT_EQ(LaunchParameters(), std::vector<std::string>{});
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");  // the user's change pulls every endpoint
    StopLeavingNothing();
  }
}

// Only the property set decides: any property of the physical-speakers set runs a full pull, a
// property of any other set runs none.
TEST_F(EndpointPull, OnlyThePhysicalSpeakersSetRunsAPull) {
  const GUID otherSet = {0x9C2E41D7, 0x0B3A, 0x4F58, {0x81, 0x6E, 0x27, 0xD0, 0x5A, 0x93, 0xC4, 0x1B}};
  struct Case {
    const char* what;
    PROPERTYKEY key;
    bool pulls;
  };
  const Case cases[] = {
      {"physical speakers", PKEY_AudioEndpoint_PhysicalSpeakers, true},
      {"same set, other id", {PKEY_AudioEndpoint_PhysicalSpeakers.fmtid, 7}, true},
      {"device format", PKEY_AudioEngine_DeviceFormat, false},
      {"other set, same id", {otherSet, PKEY_AudioEndpoint_PhysicalSpeakers.pid}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    Card(kFrontName, LAYOUT_HEADPHONES);
    Endpoint("front", 8, {kFrontText});
    Start();

    sim::NotifyEndpointProperty(0, c.key);
    sim::Settle();
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), c.pulls ? "7.1" : "headphones");
    StopLeavingNothing();
  }
}

TEST_F(EndpointPull, AnEndpointWithoutASpeakerSetUpOrAnExtensibleFormatIsLeftAlone) {
  struct Case {
    const char* what;
    bool hasSpeakers;
    bool hasFormat;
    DWORD formatSize;
  };
  const Case cases[] = {
      {"plain 18-byte format", true, true, 18},
      {"format longer than extensible", true, true, 48},
      {"no format", true, false, 40},
      {"no physical speakers", false, true, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    StartStereoWithFront({8, c.hasFormat, c.formatSize, c.hasSpeakers});

    NotifySpeakers(0);
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "stereo");
    EXPECT_EQ(sim::CardSelections(0), 0);
    StopLeavingNothing();
  }
}

// The notification names one endpoint, the pull looks at all.
TEST_F(EndpointPull, ANotificationAboutAnyEndpointPullsThemAll) {
  Card(kFrontName, LAYOUT_HEADPHONES);
  const int unrelated = Endpoint("unrelated", 2, {kUnrelatedText});
  Endpoint("front", 8, {kFrontText});
  Start();

  NotifySpeakers(unrelated);
  EXPECT_EQ(LayoutWord(sim::CardLayout(0)), "7.1");
}

// Where a device's endpoints disagree, the endpoint whose change Windows reported speaks for the
// device; a notification about an endpoint of no card device pulls every endpoint in position
// order, and the later selection stays.
TEST_F(EndpointPull, TheReportedEndpointSpeaksForItsDevice) {
  struct Case {
    const char* what;
    int reported;  // 0 and 1 are the card's, 2 belongs to no device
    const char* layout;
    int selections;
  };
  const Case cases[] = {
      {"the first reported", 0, "7.1", 1},
      {"the second reported", 1, "5.1", 1},
      {"an endpoint of no device reported", 2, "5.1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine();
    sim::SetToolResult(sim::kToolMissing);
    Card(kFrontName, LAYOUT_HEADPHONES);
    Endpoint("first", 8, {kFrontText});
    Endpoint("second", 6, {kFrontText});
    Endpoint("unrelated", 2, {kUnrelatedText});
    Start();

    NotifySpeakers(c.reported);
    EXPECT_EQ(LayoutWord(sim::CardLayout(0)), c.layout);
    EXPECT_EQ(sim::CardSelections(0), c.selections);
    StopLeavingNothing();
  }
}

// The client lives inside the synchronizer: its reference count says how many references are out,
// and never frees it.
TEST(EndpointNotificationClient, CountsReferencesWithoutFreeingItself) {
  sim::Reset();
  SPIDLG dialog;
  SPIDLG::CNotificationClient& client = dialog.NotificationClient;

  void* unknown = nullptr;
  ASSERT_EQ(client.QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<IMMNotificationClient*>(&client));
  EXPECT_EQ(client.refCount.load(), 2u);
  void* notification = nullptr;
  ASSERT_EQ(client.QueryInterface(IID_IMMNotificationClient, &notification), S_OK);
  EXPECT_EQ(notification, unknown);
  void* other = &dialog;
  EXPECT_EQ(client.QueryInterface(IID_IDeviceTopology, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  EXPECT_EQ(client.Release(), 2u);
  EXPECT_EQ(client.Release(), 1u);
  EXPECT_EQ(client.Release(), 0u);
  EXPECT_EQ(client.AddRef(), 1u);
  EXPECT_EQ(client.OnDeviceAdded(u"any"), S_OK);
}

// Four devices with two endpoints each, every endpoint with ten properties of which the last
// carries its device's ids; every device has a sync setting that is on.
class EndpointPullCost : public EndpointMachine {
 protected:
  static constexpr int kDevices = 4;
  static constexpr int kEndpointsPerDevice = 2;
  static constexpr int kProperties = 10;
  static std::string Name(int device) { return "Card-Out-X-" + std::to_string(device + 1) + "-2" + std::to_string(device) + "-3101"; }
  static std::string Text(int device) {
    return "HDAUDIO\\FUNC_01&VEN_7A31&DEV_002" + std::to_string(device) + "&SUBSYS_00000310&X" + std::to_string(device + 1);
  }
  void Build() {
    sim::SetToolResult(sim::kToolMissing);
    for (int device = 0; device < kDevices; ++device) {
      sim::CardDeviceSetup card;
      card.name = Name(device);
      card.currentItem = 1;  // stereo
      card.features = {{FEATURE_SYNC, 1, true}};
      sim::AddCardDevice(card);
    }
    for (int device = 0; device < kDevices; ++device)
      for (int e = 0; e < kEndpointsPerDevice; ++e) {
        std::vector<std::string> texts(kProperties - 1, kUnrelatedText);
        texts.push_back(Text(device));
        Endpoint("ep" + std::to_string(device) + std::to_string(e), 2, texts);
      }
    Start();
  }
};

// The pull runs on the endpoint service's thread, in the multithreaded apartment, where the
// device table's controls (the host thread's) cannot be called: it uses only what it obtained
// there, one service instance for the whole pull, each device's gate asked once and its layout
// read once. Windows reports an endpoint whose card already agrees: the pull selects nothing.
TEST_F(EndpointPullCost, ThePullUsesOnlyItsOwnThreadsInterfaces) {
  Build();
  const int wrongBefore = sim::WrongApartmentCalls();
  const int instancesBefore = sim::CallCount(sim::Operation::CoCreateInstance, sim::kDeviceServiceScope);
  const int tripsBefore = sim::DeviceServiceRoundTrips();
  int gatesBefore[kDevices];
  for (int device = 0; device < kDevices; ++device)
    gatesBefore[device] = sim::CallCount(sim::Operation::GetFeatureValue, sim::CardScope(device));
  NotifySpeakers(2);  // device 1's first endpoint
  EXPECT_EQ(sim::WrongApartmentCalls() - wrongBefore, 0);
  EXPECT_EQ(sim::CallCount(sim::Operation::CoCreateInstance, sim::kDeviceServiceScope) - instancesBefore, 1);
  for (int device = 0; device < kDevices; ++device)
    EXPECT_EQ(sim::CallCount(sim::Operation::GetFeatureValue, sim::CardScope(device)) - gatesBefore[device], 1) << device;
  // The instance's last Release (1; its creation is counted apart), per device its device and
  // control and their last Releases (4), its gate (the control's first QueryInterface, two entries,
  // the value: 4) and its layout (2).
  EXPECT_EQ(sim::DeviceServiceRoundTrips() - tripsBefore, 1 + kDevices * (4 + 4 + 2));
  for (int device = 0; device < kDevices; ++device) EXPECT_EQ(sim::CardSelections(device), 0);
}

// Windows changes one endpoint: its device follows, and the push its selection brings starts the
// tool for that device's other endpoint only.
TEST_F(EndpointPullCost, AWindowsChangeMovesOneDeviceAndPushesItsOtherEndpoint) {
  Build();
  const int wrongBefore = sim::WrongApartmentCalls();
  sim::ChangeEndpoint(2, 6, 0x3F);  // device 1's first endpoint
  sim::Settle();
  EXPECT_EQ(sim::WrongApartmentCalls() - wrongBefore, 0);
  for (int device = 0; device < kDevices; ++device)
    EXPECT_EQ(LayoutWord(sim::CardLayout(device)), device == 1 ? "5.1" : "stereo") << device;
  EXPECT_EQ(sim::CardSelections(1), 1);
  EXPECT_EQ(LaunchParameters(), std::vector<std::string>{"ep11 0000003F"});
}

}  // namespace
}  // namespace endpoint_test
