// The device table: one record per card audio device the device service lists. The index of a
// record is also the device's index in the device service, so a fresh service instance finds the
// same device by it.
#pragma once
#include <atomic>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "platform/owners.h"

// A record keeps the whole name the descriptor gives, and a terminator after a name that fills the
// descriptor's field: names of one card model differ in their trailing ids, so a cut name could be
// another device's, with that device's endpoints and per-mode memory.
constexpr size_t kDeviceNameSize = sizeof(DeviceDescriptor::name) + 1;

typedef tavrin::AdviseConnection<IEventSource> EventConnection;

// Each interface is held by an owner of its own, each event source together with the cookie of its
// Advise. ReleaseDeviceTable releases them in the order the device service has always seen; the
// owners make sure nothing outlives the record and nothing is released twice.
struct CardDevice {
  GUID savedLayout;
  GUID operatingMode;
  DWORD jackState;
  DWORD jackSenseEnabled;
  char name[kDeviceNameSize];
  EventConnection jackEvents;
  EventConnection layoutEvents;
  EventConnection modeEvents;
  tavrin::ComPtr<ISpeakerLayoutControl> layoutControl;
  tavrin::ComPtr<IJackSenseControl> jackControl;
  tavrin::ComPtr<IOperatingModeControl> modeControl;
  // The variant flags, read from the layout items the first time a layout must be told from a
  // channel count (an endpoint of the device is looked at): a device no endpoint belongs to never
  // needs them. `variantFlagsKnown` is set, with release, after the three; the push derives them on
  // the host thread with the cached control, a pull on its own thread through an instance of its
  // own, and both find the same items.
  std::atomic<DWORD> hasQuadB;
  std::atomic<DWORD> has51Side;
  std::atomic<DWORD> has61Side;
  std::atomic<bool> variantFlagsKnown;
  // Set by the set-up when a reading the headphone rule needed could not be had, so the rule was
  // not applied: the next jack event then takes any jack state it reads as a change and applies
  // the rule, rather than finding nothing new against a state never acted on.
  bool headphoneRuleDue;
  // Set by the push on the host thread when Windows refused the tool for one of the device's
  // several endpoints and the pull gave the card that endpoint's layout: the pushes that the
  // pull's own selections bring back leave the device alone while the card stays on
  // `windowsWonLayout`, since its other endpoints could only be refused again. Any other layout on
  // the card ends it, and so does the first push after those (SPIDLG::RefusedEchoesOwed): a later
  // card event pushes as usual, and a tool that can be started again is started.
  bool windowsWon;
  GUID windowsWonLayout;
  // Set by the push on the host thread while the pull of a refused start runs for the device. The
  // pull selects through an out-of-process call, during which the host thread's apartment takes the
  // card's incoming events, and a push nested there would find the device before the push above it
  // has settled what Windows gave: it leaves the device to that push.
  bool refusedPullRunning;
  // Tools the pushes that reached the device's endpoints started for them (the host thread raises
  // it), less the notifications about the device's endpoints since (the pull lowers it, on the
  // endpoint service's thread). While it is above 0 a change is on its way to those endpoints,
  // and a pull about another device's endpoint leaves this device alone: its endpoints still show
  // what the tool is about to replace, and pulling that back onto the card would start the tools
  // again, for ever if the device has several endpoints.
  std::atomic<int> toolsInFlight;
  // Which endpoints tools are on their way to, each slot a digest of the endpoint's id (high 32
  // bits) and the number of tools heading there (low 32 bits; 0: a free slot), and the channel mask
  // of the latest push's tools. Tools act in the order they were started, so while more than one
  // is heading for an endpoint, its report is an older tool's work for a layout the card has left:
  // pulling it would swing the card back and start the tools again, for ever. Only the report of
  // the last one speaks for the device. The slots start afresh only when no tool is on its way;
  // a push that overtakes tools of another mask (or of its own mask where the endpoint will not
  // show the card's layout) marks the tools on their way as of several masks
  // (kToolsOfSeveralMasks, which no layout's mask equals, so that the next push overtakes them too).
  static constexpr int kTrackedTools = 16;
  static constexpr DWORD kToolsOfSeveralMasks = 0xFFFFFFFF;
  std::atomic<uint64_t> toolTargets[kTrackedTools];
  std::atomic<DWORD> toolsMask;
  // Set on the host thread when a source the module paused could not be resumed, even on the
  // second try: the resume is then still owed, and is made again before the device's next pause,
  // at the next card event and, until then, on the synchronizer's retry timer, until the service
  // takes it. A source left paused would keep the device's events from the module for good.
  bool layoutResumeOwed;
  bool jackResumeOwed;
  // Set on the host thread when an owed resume is made: the service drops what a paused source
  // raises, so a change of the card's layout (or of its jack) while the source was paused has no
  // event of its own, and the module must look at the device again for it.
  bool layoutEventsLost;
  bool jackEventsLost;
};

// Number of finished records in the table. Other threads (the endpoint notification thread, the
// registry watcher) read it; a raise is published only after the record below it is complete.
extern std::atomic<int> DeviceCount;

// The table itself: `count` zeroed records, or none when memory is short; freed with
// FreeDeviceTable. Both builders and Shutdown use these, so allocation and release always pair.
CardDevice* AllocateDeviceTable(int count);
void FreeDeviceTable(CardDevice* table);

// Number of devices the device service lists, counted with an instance of its own.
int CountCardDevices();
DWORD HexToUInt(const char* text);
// Fills the ids the name supplies and tells how many that is: 0 (fewer than four "-"), 1 (only the
// fourth field) or 3.
int ParseDeviceIds(const DeviceDescriptor& descriptor, DWORD* fourthField, DWORD* deviceId, DWORD* subsystemId);

// Puts the device layer's module-wide values back to their load-time state.
void ResetDeviceGlobals();
