// The synchronizer: a hidden modeless dialog on the host thread that keeps the card's speaker
// layout and the layout Windows believes in agreement. Every operation of the module is one of it,
// and each subsystem defines its own share of them, so this declaration is the one header that
// every subsystem includes. It stands apart from all of them and leans only on the platform and
// the device service contract; the records it points to belong to their subsystems (CardDevice to
// device/, DeviceIdStrings to endpoint/), which declare them in full.
#pragma once
#include <atomic>

#include "contract/device_service.h"
#include "contract/layouts.h"
#include "contract/speaker_setup.h"
#include "platform/framework.h"
#include "platform/owners.h"
#include "platform/win.h"

struct CardDevice;
struct DeviceIdStrings;

constexpr UINT IDD_SPIDLG = 1000;
constexpr UINT WM_SPKCFG_CHANGED = contract::kSpeakerConfigChangedMessage;
static_assert(WM_SPKCFG_CHANGED == WM_USER + 0x11, "the message is WM_USER + 0x11");
// The window's timer that makes owed resumes again: first after kFirstResumeRetry milliseconds,
// then each interval twice the last, up to kLastResumeRetry.
constexpr UINT_PTR kResumeRetryTimer = 1;
constexpr UINT kFirstResumeRetry = 500;
constexpr UINT kLastResumeRetry = 32000;
constexpr int kSpdifSlots = 8;
constexpr DWORD kEverySpdifSlot = (1u << kSpdifSlots) - 1;

class SPIDLG : public CDialog {
 public:
  explicit SPIDLG(HWND parent = nullptr);
  ~SPIDLG() override;
  const MessageMapEntry* GetMessageMap() const override;
  BOOL OnInitDialog() override;

  // ---- frame: start-up, teardown, platform
  void Shutdown();
  // Unadvises and releases every device's sources and controls, then frees the table.
  void ReleaseDeviceTable(bool endpointOrder);
  // Unadvises and releases every device's sources and keeps the records and their controls, for a
  // pull that may still read them.
  void UnadviseDeviceTable();
  HRESULT DetectPlatform();
  bool IsNt6OrLater() const;
  bool IsOldOsForWindowsToCard() const;
  bool IsOldOsForCardToWindows() const;

  // ---- device layer
  void LayoutFromChannelCount(int deviceIndex, int channelCount, SpeakerLayout& layout) const;
  void DeriveVariantFlags(int deviceIndex, ISpeakerLayoutControl* control);
  void EnsureVariantFlags(int deviceIndex);
  void EnsureVariantFlagsViaService(int deviceIndex);
  void SelectLayout(int deviceIndex, const GUID& layout);
  void SelectLayoutViaService(int deviceIndex, const GUID& layout);
  void SaveLayoutAndSelectHeadphones(int deviceIndex, const GUID& currentLayout);
  void RestoreSavedLayout(int deviceIndex);
  // What a handler has just read of the device, so the restore does not ask again: the card's
  // current layout, and whether operatingMode has just been refreshed.
  struct JustRead {
    const GUID* currentLayout;
    bool operatingMode;
  };
  void RestoreSavedLayout(int deviceIndex, const JustRead& justRead);
  void ResumeOwedCardEvents();
  // Looks again at the devices whose paused sources dropped events, then keeps the retry timer
  // running while a resume is owed (or a lost event is still to be looked at), and only then.
  void SettleOwedResumes();
  // WM_TIMER: the retry timer makes the owed resumes again, without waiting for a card event that
  // might only come through the paused source, on a back-off that doubles up to a bound.
  LRESULT OnResumeRetryTimer(WPARAM timerId, LPARAM);
  // Counts the host thread's entries from outside (a card event, a window message, the retry
  // timer), which nest when one is dispatched inside another's outgoing call to the device service.
  // The outermost ends with SettleOwedResumes, so that its work never runs nested in a handler.
  class HostEntry {
   public:
    explicit HostEntry(SPIDLG& owner) : owner_(owner) { ++owner_.HostEntryDepth; }
    HostEntry(const HostEntry&) = delete;
    HostEntry& operator=(const HostEntry&) = delete;
    ~HostEntry() {
      if (--owner_.HostEntryDepth == 0) owner_.SettleOwedResumes();
    }

   private:
    SPIDLG& owner_;
  };
  // Runs the reaction to one card event; its caller has made the host entry.
  void HandleCardEvent(DWORD code, LONG parameter);
  // Start-up is one step: a card event the apartment dispatches inside start-up's own calls (the
  // layout event of a selection start-up makes, above all) would meet a table still being built
  // and a push not yet made. Such an event is held (HoldCardEvent is then true) and handled once
  // start-up is done, in the order the events came, as if it had arrived just after.
  bool HoldCardEvent(DWORD code, LONG parameter);
  void HandleHeldCardEvents();
  void OnJackChanged();
  void OnModeChanged();
  DWORD IsSyncEnabled(int deviceIndex);
  enum class SetUpPath { Legacy, Endpoint };
  void SetUpDevice(int deviceIndex, ICardDevice* device, SetUpPath path);
  void AdviseJackEvents(int deviceIndex);
  void PushCardLayoutToWindows();

  // ---- legacy path
  void PrimeDirectSoundDevices();
  HRESULT InitDevicesLegacy();
  HRESULT FindDeviceRegistryPath(char* path, DWORD deviceId, DWORD subsystemId);
  // Fills the device's DeviceRegPaths slot from the ids its descriptor names; a device past the
  // last slot has none.
  void LocateDeviceRegistryPath(int deviceIndex, const DeviceDescriptor& descriptor);
  LRESULT OnSpeakerConfigChanged(WPARAM, LPARAM);
  void PushCardLayoutToWindowsLegacy();
  void StartWatcher();
  void StopWatcher();

  // ---- endpoint path
  HRESULT ConnectEndpointService();
  HRESULT TagSpdifEndpoints();
  // Tags again when the latest tagging left positions undetermined.
  void RetagSpdifEndpointsIfUndetermined();
  static DWORD IsSpdifEndpoint(IMMDevice* endpoint);
  DeviceIdStrings FormatDeviceIdStrings(int deviceIndex) const;
  static bool PropertyTextMatches(const char* text, const DeviceIdStrings& strings);
  bool EndpointMatchesDevice(IPropertyStore* store, const DeviceIdStrings& strings);
  int FindDeviceForEndpoint(IPropertyStore* store);  // -1: none
  // Why a pull runs, which decides how it treats the endpoint it is given.
  enum class PullCause {
    // Windows reported a change of that endpoint (on a thread of the endpoint service).
    WindowsChange,
    // Windows refused to start the tool for that endpoint (inside the push, on this thread).
    RefusedStart,
  };
  // What the pull of a refused start selected, for the push that ran it.
  struct RefusedPullSelections {
    // Selections the service took: each brings the card's layout event back to this thread.
    int layoutEvents = 0;
    // The layout given to this device, the refused endpoint's, when the pull selected one there.
    int device = -1;
    bool deviceSelected = false;
    GUID deviceLayout = LAYOUT_NONE;
  };
  // Every matching endpoint is pulled onto its card device in position order, except that the
  // endpoint given (when it is one of them) alone speaks for its own device. A pull of a refused
  // start reports its selections into `selections` when one is given.
  DWORD PullEndpointLayoutToCard(LPCWSTR endpointId, PullCause cause, RefusedPullSelections* selections = nullptr);
  DWORD PullEndpointLayoutToCard();  // no endpoint given
  void PushCardLayoutToWindowsEndpoint();
  void PullAfterRefusedStart(int deviceIndex, LPCWSTR endpointId, bool severalEndpoints);
  // Whether an endpoint the tool sets to `mask` then implies `layout` on the device.
  bool ToolShowsLayout(int deviceIndex, DWORD mask, const SpeakerLayout& layout);
  HRESULT InitDevicesEndpoint();
  // False when a pull was still running at the end of the wait for it: the enumerator, the
  // client's registration and its event are then kept, and so must be everything else the pull
  // reads.
  bool ReleaseEndpointService();

  // The card's event sink, advised on every device's event sources. Lives and dies with SPIDLG.
  class cNotifySink : public INotifySink {
   public:
    cNotifySink();
    ~cNotifySink();
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Notify(DWORD code, LONG parameter) override;
    // Undoes the construction's initialisation of COM now, for a synchronizer that is left in
    // place rather than deleted; the destruction then does not undo it again.
    void UninitializeCom();
    SPIDLG* owner = nullptr;
    ULONG refCount = 1;

   private:
    tavrin::ScopedComInit comInit_;
  };

  // Receives endpoint notifications on the endpoint service's threads (NT 6 and later).
  class CNotificationClient : public IMMNotificationClient {
   public:
    CNotificationClient();
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;
    std::atomic<SPIDLG*> owner{nullptr};
    std::atomic<ULONG> refCount{1};

    // A pull on a notification thread is counted while it runs; Shutdown closes the client and
    // waits for the pulls it counted before it frees what they read. EnterPull is false once the
    // client is closed: that notification starts nothing.
    bool EnterPull();
    void LeavePull();
    // The pulls running, plus kClientClosed once Shutdown has closed the client. One value, so that
    // each notification either is counted before the close, and waited for, or sees the close.
    static constexpr unsigned kClientClosed = 0x80000000u;
    std::atomic<unsigned> pulls{0};
    // Manual-reset: set by the last counted pull to end after the close, which Shutdown waits for.
    // Created before the client is registered; closed by Shutdown once no counted pull is left,
    // and never closed when the pulls outlive Shutdown's wait.
    tavrin::KernelHandle pullsDone;
  };

  // Members, in the order the module has always kept them.
  DWORD PlatformId = 0;
  DWORD MinorVersion = 0;
  DWORD MajorVersion = 0;
  std::atomic<DWORD> SpdifFlags[kSpdifSlots];
  // Bit p set: the latest tagging could not tell whether position p is an S/PDIF output (all bits
  // when it could not list the endpoints). Tagging runs again before a push or pull uses the flags,
  // and a position still undetermined then is passed over as an S/PDIF one would be.
  std::atomic<DWORD> SpdifUndetermined{0};
  DWORD ExtendedSpeakerType = 0;
  tavrin::KernelHandle WatcherThread;
  CardDevice* Devices = nullptr;
  cNotifySink NotifySink;
  CNotificationClient NotificationClient;
  tavrin::ComPtr<IMMDeviceEnumerator> Enumerator;

  // The retry timer's interval while it runs, else 0; and the depth of HostEntry.
  UINT ResumeRetryDelay = 0;
  int HostEntryDepth = 0;

  // The card events held while start-up runs (StartingUp). More than the table holds are handled
  // at once, nested, as they come: a start-up meets one per selection it makes.
  struct HeldCardEvent {
    DWORD code;
    LONG parameter;
  };
  static constexpr int kHeldCardEvents = 32;
  HeldCardEvent HeldCardEvents[kHeldCardEvents] = {};
  int HeldCardEventCount = 0;
  bool StartingUp = false;

  // OnInitDialog's CoInitialize, which Shutdown undoes, and only if it succeeded.
  tavrin::ScopedComInit StartupCom{tavrin::ScopedComInit::Deferred{}};
  // Set by Shutdown when a pull on another thread had not ended within its wait: this object, its
  // table and its enumerator are then left to that pull for good and must never be deleted.
  bool LeftToRunningPulls = false;

  // The push's memory of refused starts, on the host thread. A refused start makes Windows win: a
  // pull puts the refused endpoint's layout on the card, and each selection it makes comes back as
  // a layout event, whose push would start the tool for the device's other endpoints, be refused
  // again and swing the card back, for ever. So the pushes those events bring (RefusedEchoesOwed
  // of them, counted as they come) leave such a device alone while it keeps what Windows gave it
  // (CardDevice::windowsWon); the first push after them that is not one forgets it, and pushes as
  // usual. An event the apartment hands the module inside the pull's own calls is counted there
  // (PushesInsideRefusedPull), since it needs no push after the pull to be spent.
  int RefusedPullsRunning = 0;
  unsigned PushesInsideRefusedPull = 0;
  int RefusedEchoesOwed = 0;
  // Pushes begun so far, on the host thread: a push that finds it moved on since it began knows
  // that another ran inside one of its calls, with a fresher reading of the card.
  unsigned PushesMade = 0;
};

// The module-wide synchronizer, or none.
extern SPIDLG* SyncDialog;
