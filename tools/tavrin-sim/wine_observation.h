// What the runner's Windows machine sees the module do, through its imports: the machine points
// the entries of Tavrin.dll's import table at the stand-ins (standins.h) and at the recorders
// here, which note each call and pass it on. The recorders write into the observation the machine
// owns and installs for as long as it runs (Observe); a call that comes when none is installed is
// passed on unrecorded.
#pragma once
#include <windows.h>
#include <mmdeviceapi.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contract/speaker_setup.h"
#include "machine/model.h"
#include "platform/owners.h"
#include "tools/win/support/created.h"
#include "tools/win/support/enumerator.h"
#include "tools/win/support/lock.h"
#include "tools/win/support/threads.h"

namespace scenario {

using machine::Actor;
using machine::Effect;
using machine::Hive;
using machine::RegData;
using machine::ToolLaunch;

// A key the module holds open.
struct OpenKey {
  Hive hive;
  std::string path;  // as the module named it, below its root
};

// "hklm \"path\"", as a leak names a key.
std::string KeyText(const OpenKey& key);

// A RegNotifyChangeKeyValue registration of the module that has not fired yet.
struct Watch {
  HKEY handle;
  Hive hive;
  std::string path;  // lower case
  bool subtree;
  DWORD filter;
  HANDLE event;
};

LONGLONG Ticks();
double Milliseconds(LONGLONG ticks);
std::string Lower(std::string text);
HKEY Root(Hive hive);
const char* HiveWord(Hive hive);

class Observation final : public winsupport::EnumeratorObserver {
 public:
  // Guards every field below; recursive, so that a recorder holding it may note what it saw.
  winsupport::Mutex lock;
  std::vector<Watch> watches;
  DWORD hostThread = 0;
  std::map<HKEY, OpenKey> keys;
  std::map<std::string, int> writes;  // "hive|key|value", lower case
  int posts = 0;
  std::vector<ToolLaunch> launches;
  int hostComDepth = 0;
  std::set<HANDLE> handles;  // kernel handles the module holds
  std::set<HANDLE> events;   // those of them that are events
  // The module's waits for one object with a finite time-out that ended WAIT_TIMEOUT, in order:
  // bounded waits it gave up. `what` names the object as the trace does.
  struct GaveUp {
    HANDLE handle;
    std::string what;
    DWORD milliseconds;
  };
  std::vector<GaveUp> gaveUp;
  // The event a stop gave up waiting for while a pull ran, until the module closes it.
  HANDLE keptEvent = nullptr;
  // References the module holds on itself: taken with GetModuleHandleExA from an address of its
  // own, given back with FreeLibrary or FreeLibraryAndExitThread.
  int selfReferences = 0;
  long activity = 0;         // calls seen
  bool filtering = false;    // the host thread's apartment has the machine's message filter
  // What an observer saw, each with the performance counter at the time, so that the card's own
  // journal (IDeviceServiceControl::TakeJournal, stamped by the same clock) merges into it.
  std::vector<std::pair<LONGLONG, Effect>> trace;
  // The speaker-setup tool: the result a start gives, and the started tools the machine has yet to
  // run (one at a time, once the module is at rest, as the scenario format times them).
  uint32_t toolResult = contract::kToolStarted;
  std::vector<ToolLaunch> toolsToRun;
  // The notification client the module registered, with a reference of the machine's.
  tavrin::ComPtr<IMMNotificationClient> client;
  // Deliveries of endpoint notifications still running after the machine went on without them:
  // they wait in a call the card's service keeps hanging. Their threads, which the unregistration
  // waits for, as Windows' endpoint service gives a client back only once no call into it runs.
  std::vector<tavrin::KernelHandle> deliveriesHanging;
  // The module's threads, with duplicates of their handles, and whether each is inside a wait.
  winsupport::ModuleThreads threads;
  // What the module made through COM and DirectSound, each with a reference of the machine's; the
  // device service counts its own live objects.
  winsupport::CreationRecorder created;

  Observation();

  // A call of the module seen; with an effect an observer could see, that too.
  void Note();
  void Note(const Effect& effect);
  void Trace(const Effect& effect);
  // What the machine does in Windows' stead, in the trace as Windows' doing.
  void NoteMachine(const std::string& text);
  Actor Caller() const;

  // The key a handle of the module names: a root or a key it opened.
  std::optional<OpenKey> KeyOf(HKEY key, const char* subkey);
  // A change Wine signals itself: the watches it reaches have fired.
  void WatchesFired(Hive hive, const std::string& key, DWORD filter);
  // Sets a value the way the registry then notifies it on Windows (see the .cpp).
  LONG SetValueNotified(HKEY handle, Hive hive, const std::string& key, const char* value, DWORD type,
                        const BYTE* data, DWORD size, LONG(WINAPI* set)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD));

  // The endpoint enumerator's observer.
  void Called() override;
  void Registered(IMMNotificationClient* client) override;
  void Unregistered(IMMNotificationClient* client) override;

 private:
  void SignalUnchanged(Hive hive, const std::string& key);
};

// While it lives, the recorders write into `observation`.
class Observe {
 public:
  explicit Observe(std::shared_ptr<Observation> observation);
  ~Observe();
  Observe(const Observe&) = delete;
  Observe& operator=(const Observe&) = delete;

 private:
  const Observation* installed_;
};

// The observation installed now, or none.
std::shared_ptr<Observation> Observing();

// The calling thread delivers an endpoint notification: it stands for the endpoint service's own.
void DeliveringNotification();

// A call of the module seen, into the observation installed now (for the stand-ins, which see
// calls the recorders here do not).
void NoteCall();

// Points the module's imports at the stand-ins and at the recorders; where both wrap a call, the
// recorder calls the stand-in.
void HookImports(HMODULE module);

}  // namespace scenario
