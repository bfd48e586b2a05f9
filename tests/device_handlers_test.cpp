// The card's events as the module receives them: the device service calls the sink on the host
// thread, and the handlers apply the headphone rule with the per-mode memory, then bring Windows
// into line.
#include "tests/device_fixture.h"

namespace {

using device_test::Device;
using DeviceHandlers = device_test::CardTest;

const GUID kOutside = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// A device the pushes leave alone (its sync setting is 0), so every pause and selection on it is
// the handlers' own; the pushes show on a witness device.
sim::CardDeviceSetup Unsynced(const std::string& name, const GUID& current, DWORD jack = 0, DWORD detection = 1) {
  sim::CardDeviceSetup setup = Device(name, current);
  setup.jackState = jack;
  setup.detection = detection;
  setup.features = {{FEATURE_SYNC, 0, true}};
  return setup;
}

struct JackCase {
  const char* what;
  const GUID* current;
  DWORD jackBefore, detectionBefore;
  const char* remembered;  // Gaming memory before the event, or nullptr
  DWORD jackAfter, detectionAfter;
  const char* layoutAfter;
  const char* memoryAfter;
  int selections;
};

// The headphone rule on every change the jack source reports.
TEST_F(DeviceHandlers, JackEventsApplyTheHeadphoneRule) {
  const JackCase cases[] = {
      {"plugged in on 5.1", &LAYOUT_5_1, 0, 1, nullptr, 1, 1, "headphones", "5.1", 1},
      {"unplugged on headphones", &LAYOUT_HEADPHONES, 1, 1, "7.1", 0, 1, "7.1", "none", 1},
      {"unplugged on another layout", &LAYOUT_STEREO, 1, 1, "7.1", 0, 1, "stereo", "7.1", 0},
      {"unplugged with detection off", &LAYOUT_HEADPHONES, 1, 0, "7.1", 0, 0, "headphones", "7.1", 0},
      {"detection on while plugged in", &LAYOUT_STEREO, 1, 0, nullptr, 1, 1, "headphones", "stereo", 1},
      {"detection on while unplugged on headphones", &LAYOUT_HEADPHONES, 0, 0, "7.1", 0, 1, "headphones", "7.1", 0},
      {"detection off on headphones", &LAYOUT_HEADPHONES, 1, 1, "7.1", 1, 0, "headphones", "7.1", 0},
      {"detection 2 on headphones", &LAYOUT_HEADPHONES, 1, 1, "7.1", 1, 2, "headphones", "7.1", 0},
      {"plugged in with detection 2", &LAYOUT_5_1, 0, 2, nullptr, 1, 2, "5.1", "none", 0},
      {"plugged in already on headphones", &LAYOUT_HEADPHONES, 0, 1, nullptr, 1, 1, "headphones", "none", 0},
  };
  for (const JackCase& c : cases) {
    sim::Reset();
    Add(Unsynced("Card", *c.current, c.jackBefore, c.detectionBefore));
    AddPushWitness();
    Start();
    // Start-up applied the rule already; the case starts from its own layout and memory.
    Module().SelectLayout(0, *c.current);
    sim::RegistryDelete(sim::Hive::CurrentUser, device_test::kMemoryBase, nullptr);
    sim::Settle();
    if (c.remembered) {
      const GUID remembered = std::string(c.remembered) == "7.1" ? LAYOUT_7_1 : LAYOUT_5_1;
      Remember("Card", "Gaming", remembered);
    }
    const int selections = sim::CardSelections(0);
    const int pushes = PushesSeen();
    if (c.jackAfter != c.jackBefore) sim::CardSetJack(0, c.jackAfter);
    if (c.detectionAfter != c.detectionBefore) sim::CardSetDetection(0, c.detectionAfter);
    sim::Settle();
    EXPECT_EQ(CardLayout(0), c.layoutAfter) << c.what;
    EXPECT_EQ(Memory("Card", "Gaming"), c.memoryAfter) << c.what;
    EXPECT_EQ(sim::CardSelections(0) - selections, c.selections) << c.what;
    EXPECT_EQ(Record(0).jackState, c.jackAfter) << c.what;
    EXPECT_EQ(Record(0).jackSenseEnabled, c.detectionAfter) << c.what;
    // One push per event; the handlers' own selections raise nothing that comes back.
    const int events = (c.jackAfter != c.jackBefore) + (c.detectionAfter != c.detectionBefore);
    EXPECT_EQ(PushesSeen() - pushes, events) << c.what;
    EXPECT_EQ(sim::CardPausedCookies(0), 0) << c.what;
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

// What a handler has just read it does not read again: one look at the current item and one at the
// mode per event, also when it goes on to remember and select headphones or to restore a memory.
TEST_F(DeviceHandlers, AHandlerReadsTheCardOncePerEvent) {
  struct Case {
    const char* what;
    const GUID* current;
    DWORD jackBefore, jackAfter;
    const char* layoutAfter;
  };
  const Case cases[] = {
      {"plugged in on 5.1", &LAYOUT_5_1, 0, 1, "headphones"},
      {"unplugged on headphones", &LAYOUT_HEADPHONES, 1, 0, "7.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Reset();
    Add(Unsynced("Card", *c.current, c.jackBefore));
    Start();
    Remember("Card", "Gaming", LAYOUT_7_1);
    const sim::Scope scope = sim::CardScope(0);
    const int items = sim::CallCount(sim::Operation::GetCurrentItem, scope);
    const int modes = sim::CallCount(sim::Operation::GetCurrentMode, scope);
    sim::CardSetJack(0, c.jackAfter);
    sim::Settle();
    EXPECT_EQ(CardLayout(0), c.layoutAfter);
    EXPECT_EQ(sim::CallCount(sim::Operation::GetCurrentItem, scope) - items, 1);
    EXPECT_EQ(sim::CallCount(sim::Operation::GetCurrentMode, scope) - modes, 1);
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

// A change is held back around the handler's own selection: layout and jack sources are paused
// before anything is selected and resumed after; the mode source is never paused.
TEST_F(DeviceHandlers, TheDeviceIsPausedAroundTheHandlersSelection) {
  Add(Unsynced("Card", LAYOUT_5_1));
  Start();
  const size_t mark = EffectMark();
  sim::CardSetJack(0, 1);
  sim::Settle();
  using machine::Effect;
  using machine::EventSource;
  const std::vector<Effect> expected = {Effect::Pause(0, EventSource::Layout), Effect::Pause(0, EventSource::Jack),
                                        Effect::Select(0, 0, LAYOUT_HEADPHONES), Effect::Resume(0, EventSource::Layout),
                                        Effect::Resume(0, EventSource::Jack)};
  EXPECT_EQ(EffectsOf({machine::EffectKind::Pause, machine::EffectKind::Resume, machine::EffectKind::Select}, mark),
            expected);
  Stop();
  ExpectNothingLeft();
}

// A source left paused would keep the device's events from the module until some later pause and
// resume happened to free it; a resume that fails once is tried again at once.
TEST_F(DeviceHandlers, AResumeThatFailsOnceLeavesNothingPaused) {
  Add(Unsynced("Card", LAYOUT_5_1));
  AddPushWitness();
  Start();
  sim::InjectFailure(sim::Operation::ResumeEvents, sim::CallCount(sim::Operation::ResumeEvents, sim::CardScope(0)) + 1, sim::CardScope(0));
  sim::CardSetJack(0, 1);
  sim::Settle();
  ASSERT_EQ(CardLayout(0), "headphones");
  EXPECT_EQ(sim::CardPausedCookies(0), 0);
  const int pushes = PushesSeen();
  sim::CardSelectLayout(0, LAYOUT_STEREO);
  sim::Settle();
  EXPECT_EQ(PushesSeen(), pushes + 1) << "the user's change reaches the module";
  Stop();
  ExpectNothingLeft();
}

TEST_F(DeviceHandlers, AJackEventWithNothingChangedPausesNothingAndPushesOnce) {
  Add(Unsynced("Card", LAYOUT_HEADPHONES, 1, 1));
  Add(Unsynced("Other", LAYOUT_STEREO));
  AddPushWitness();
  Start();
  const int pauses0 = sim::CardPauses(0);
  const int pauses1 = sim::CardPauses(1);
  const int pushes = PushesSeen();
  sim::CardSetJack(0, 1);  // what it was
  sim::Settle();
  EXPECT_EQ(sim::CardPauses(0), pauses0);
  EXPECT_EQ(sim::CardPauses(1), pauses1);
  EXPECT_EQ(PushesSeen(), pushes + 1);
  EXPECT_EQ(CardLayout(0), "headphones");
  EXPECT_EQ(CardLayout(1), "stereo");
  Stop();
  ExpectNothingLeft();
}

struct ModeCase {
  const char* what;
  const GUID* current;
  DWORD jack, detection;
  bool withoutJackControl;
  const char* entertainmentMemory;  // before the change, or nullptr
  const char* layoutAfter;
  const char* entertainmentAfter;
  const char* gamingAfter;
};

// Under its new mode a device goes to headphones, or gets back what was remembered for that mode.
TEST_F(DeviceHandlers, ModeChangesUseTheNewModesMemory) {
  const ModeCase cases[] = {
      {"detection off restores", &LAYOUT_STEREO, 1, 0, false, "7.1", "7.1", "none", "none"},
      {"detection 2 restores", &LAYOUT_STEREO, 1, 2, false, "7.1", "7.1", "none", "none"},
      {"unplugged restores", &LAYOUT_HEADPHONES, 0, 1, false, "7.1", "7.1", "none", "none"},
      {"nothing remembered keeps the layout", &LAYOUT_STEREO, 0, 1, false, nullptr, "stereo", "none", "none"},
      {"no jack-sense control restores", &LAYOUT_STEREO, 1, 1, true, "7.1", "7.1", "none", "none"},
      {"headphones in on headphones", &LAYOUT_HEADPHONES, 1, 1, false, "7.1", "headphones", "7.1", "none"},
      {"headphones in on stereo", &LAYOUT_STEREO, 1, 1, false, nullptr, "headphones", "stereo", "none"},
  };
  for (const ModeCase& c : cases) {
    sim::Reset();
    sim::CardDeviceSetup setup = Unsynced("Card", *c.current, c.jack, c.detection);
    setup.withoutJackControl = c.withoutJackControl;
    Add(setup);
    AddPushWitness();
    Start();
    // Plugged in at start-up on stereo, the device went to headphones already: back to stereo.
    Module().SelectLayout(0, *c.current);
    sim::RegistryDelete(sim::Hive::CurrentUser, device_test::kMemoryBase, nullptr);
    if (c.entertainmentMemory) Remember("Card", "Entertainment", LAYOUT_7_1);
    sim::Settle();
    const int pushes = PushesSeen();
    sim::CardSetMode(0, MODE_ENTERTAINMENT);
    sim::Settle();
    EXPECT_EQ(CardLayout(0), c.layoutAfter) << c.what;
    EXPECT_EQ(Memory("Card", "Entertainment"), c.entertainmentAfter) << c.what;
    EXPECT_EQ(Memory("Card", "Gaming"), c.gamingAfter) << c.what;
    EXPECT_EQ(machine::ModeWord(Record(0).operatingMode), "entertainment") << c.what;
    EXPECT_EQ(PushesSeen() - pushes, 1) << c.what;
    EXPECT_EQ(sim::CardPausedCookies(0), 0) << c.what;
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

// A mode change judges the headphones by fresh readings but leaves the jack record to the jack
// events: here the jack source was never advised (its Advise, the device's third, is rejected),
// so only the mode event tells the module anything.
TEST_F(DeviceHandlers, AModeChangeReadsTheJackAfreshButLeavesItsRecord) {
  Add(Unsynced("Card", LAYOUT_STEREO));
  sim::InjectFailure(sim::Operation::Advise, 3, sim::CardScope(0));
  Start();
  sim::CardSetJack(0, 1);
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "stereo") << "no jack event reached the module";
  sim::CardSetMode(0, MODE_AUDIOCREATION);
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "headphones");
  EXPECT_EQ(Memory("Card", "AudioCreation"), "stereo");
  EXPECT_EQ(Record(0).jackState, 0u);
  EXPECT_EQ(Record(0).jackSenseEnabled, 1u);
  Stop();
  ExpectNothingLeft();
}

// The memory a jack event fills is that of the mode the device is in when the event is handled,
// read afresh: here the mode source was never advised (its Advise, the device's second, is
// rejected), so the module never heard of the change to Entertainment.
TEST_F(DeviceHandlers, AJackEventRemembersUnderTheModeTheDeviceIsInNow) {
  Add(Unsynced("Card", LAYOUT_5_1));
  sim::InjectFailure(sim::Operation::Advise, 2, sim::CardScope(0));
  Start();
  sim::CardSetMode(0, MODE_ENTERTAINMENT);
  sim::Settle();
  ASSERT_EQ(machine::ModeWord(Record(0).operatingMode), "gaming") << "no mode event reached the module";
  sim::CardSetJack(0, 1);
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "headphones");
  EXPECT_EQ(Memory("Card", "Entertainment"), "5.1");
  EXPECT_EQ(Memory("Card", "Gaming"), "none");
  EXPECT_EQ(machine::ModeWord(Record(0).operatingMode), "entertainment");
  Stop();
  ExpectNothingLeft();
}

// Without a mode control a device has no mode to remember under: headphones plugged in, and a
// mode event after that, leave its layout alone.
TEST_F(DeviceHandlers, WithoutAModeControlTheHandlersSelectNothing) {
  sim::CardDeviceSetup setup = Unsynced("Card", LAYOUT_STEREO);
  setup.withoutModeControl = true;
  Add(setup);
  Start();
  const int selections = sim::CardSelections(0);
  sim::CardSetJack(0, 1);
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "stereo");
  sim::CardNotify(0, EVENT_PROPERTY, PROPERTY_MODE);  // through the layout source
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "stereo");
  EXPECT_EQ(sim::CardSelections(0), selections);
  EXPECT_FALSE(sim::RegistryKeyExists(sim::Hive::CurrentUser, device_test::kMemoryBase));
  Stop();
  ExpectNothingLeft();
}

TEST_F(DeviceHandlers, EventsOutsideTheTableAreIgnoredAndLayoutEventsOnlyPush) {
  struct EventCase {
    DWORD code;
    LONG parameter;
    int pushes;
  };
  const EventCase cases[] = {
      {EVENT_PROPERTY, 0, 0},
      {EVENT_PROPERTY, 0x1234, 0},
      {0x800, 0, 0},
      {0x80A, 0, 0},
      {EVENT_PROPERTY, PROPERTY_LAYOUT, 1},
      {EVENT_LAYOUT, 0, 1},
  };
  sim::CardDeviceSetup setup = Unsynced("Card", LAYOUT_STEREO, 1, 1);
  setup.withoutModeControl = true;  // the raw event comes through the layout source
  setup.withoutJackControl = true;
  Add(setup);
  AddPushWitness();
  Remember("Card", "Gaming", LAYOUT_7_1);
  sim::CardSetMode(0, kOutside);
  Start();
  for (const EventCase& c : cases) {
    const int pushes = PushesSeen();
    const int selections = sim::CardSelections(0);
    sim::CardNotify(0, c.code, c.parameter);
    sim::Settle();
    EXPECT_EQ(PushesSeen() - pushes, c.pushes) << std::hex << c.code << " " << c.parameter;
    EXPECT_EQ(sim::CardSelections(0), selections) << std::hex << c.code << " " << c.parameter;
  }
  EXPECT_EQ(Memory("Card", "Gaming"), "7.1");
  Stop();
  ExpectNothingLeft();
}

// A raw notification comes once, through one source the module advised: the mode source, else the
// layout source, else the jack source; with none advised it has nowhere to go. Each EVENT_LAYOUT
// that arrives is one push.
TEST_F(DeviceHandlers, ARawNotificationArrivesOnceThroughOneAdvisedSource) {
  struct SourceCase {
    const char* what;
    bool withoutMode, withoutJack;
    int rejectedAdvise;  // the device's Advise call that fails (1 layout, 2 mode, 3 jack), or 0
    int pushes;
  };
  const SourceCase cases[] = {
      {"all three sources", false, false, 0, 1},
      {"no mode source", true, false, 0, 1},
      {"only the layout source", true, true, 0, 1},
      {"the mode source's advise rejected", false, false, 2, 1},
      {"the layout source's advise rejected, no other source", true, true, 1, 0},
  };
  for (const SourceCase& c : cases) {
    sim::Reset();
    sim::CardDeviceSetup setup = Unsynced("Card", LAYOUT_STEREO);
    setup.withoutModeControl = c.withoutMode;
    setup.withoutJackControl = c.withoutJack;
    Add(setup);
    AddPushWitness();
    if (c.rejectedAdvise != 0) sim::InjectFailure(sim::Operation::Advise, c.rejectedAdvise, sim::CardScope(0));
    Start();
    const int pushes = PushesSeen();
    sim::CardNotify(0, EVENT_LAYOUT, 0);
    sim::Settle();
    EXPECT_EQ(PushesSeen() - pushes, c.pushes) << c.what;
    Stop();
    sim::host::Unload();
    ExpectNothingLeft();
  }
}

TEST_F(DeviceHandlers, TheSinkAnswersOnlyItsOwnInterfaces) {
  SPIDLG dialog;
  SPIDLG::cNotifySink& sink = dialog.NotifySink;
  void* object = &dialog;
  EXPECT_EQ(sink.QueryInterface(IID_ICardDevice, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(sink.refCount, 1u);
  for (const IID* iid : {&IID_IUnknown, &IID_INotifySink}) {
    ASSERT_EQ(sink.QueryInterface(*iid, &object), S_OK);
    EXPECT_EQ(object, static_cast<INotifySink*>(&sink));
    static_cast<INotifySink*>(object)->Release();
  }
  EXPECT_EQ(sink.refCount, 1u);
  EXPECT_EQ(sink.Notify(EVENT_JACK, 0), S_OK) << "no owner yet: nothing to do";
}

// The sink is part of the synchronizer, so no count frees it: released to 0 (and once more) it
// stays 0 and keeps working, and the next AddRef gives 1.
TEST_F(DeviceHandlers, ReleasedToZeroTheSinkStaysAndKeepsWorking) {
  Add(Unsynced("Card", LAYOUT_5_1));
  Start();
  SPIDLG::cNotifySink& sink = Module().NotifySink;
  while (sink.refCount > 0) sink.Release();
  EXPECT_EQ(sink.Release(), 0u);
  sim::CardSetJack(0, 1);
  sim::Settle();
  EXPECT_EQ(CardLayout(0), "headphones");
  EXPECT_EQ(sink.AddRef(), 1u);
  sink.Release();
  Stop();
  ExpectNothingLeft();
}

// The sink's construction initialises COM on its thread, and its destruction undoes exactly that.
TEST_F(DeviceHandlers, TheSinkPairsItsComInitialisation) {
  {
    SPIDLG dialog;
    EXPECT_EQ(sim::ComInitDepth(), 1);
  }
  EXPECT_EQ(sim::ComInitDepth(), 0);
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  sim::InjectFailure(sim::Operation::CoInitialize, sim::CallCount(sim::Operation::CoInitialize) + 1);
  { SPIDLG dialog; }
  EXPECT_EQ(sim::ComInitDepth(), 1) << "a failed initialisation is not undone";
  CoUninitialize();
  EXPECT_EQ(sim::Faults(), std::vector<std::string>{});
}

}  // namespace
