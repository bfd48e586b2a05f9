// The module driven on the simulated machine as its host drives it, and what it left behind once
// ended: what the test fixtures and the fuzz targets that run the module share.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "machine/model.h"
#include "platform/sim/host/module_host.h"
#include "platform/sim/machine.h"

namespace module_test {

inline void SetWindows(DWORD platform, DWORD major, DWORD minor, DWORD servicePack = 0) {
  sim::WindowsVersion version;
  version.platformId = platform;
  version.major = major;
  version.minor = minor;
  version.servicePack = servicePack;
  sim::SetVersion(version);
}

// InitDLL on the host thread, and whatever it set going; the per-start counts start again.
inline void Start() {
  sim::ResetCounters();
  sim::host::Start();
  sim::Settle();
}

// ReleaseDLL, and whatever it set going.
inline void Stop() {
  sim::host::Stop();
  sim::Settle();
}

// The module stopped if it runs, then unloaded, as a host ends.
inline void EndModule() {
  if (sim::host::Synchronizer()) Stop();
  sim::host::Unload();
  sim::Settle();
}

// The effects of some kinds after a mark in the record, in order.
inline std::vector<machine::Effect> EffectsOf(std::initializer_list<machine::EffectKind> kinds, size_t since = 0) {
  const std::vector<machine::Effect> all = sim::Effects();
  std::vector<machine::Effect> chosen;
  for (size_t i = since; i < all.size(); ++i)
    for (machine::EffectKind kind : kinds)
      if (all[i].kind == kind) chosen.push_back(all[i]);
  return chosen;
}

// What must not be left once the module has been stopped: a reference it was handed, anything it
// opened or registered (keys, handles, task memory, advise connections, paused cookies,
// notification callbacks), a thread it started, a COM initialisation of the host thread, a window;
// and any misuse a service caught. One line each; none when the module left nothing.
inline std::vector<std::string> LeftBehind() {
  std::vector<std::string> left;
  for (const std::string& open : sim::OpenResources()) left.push_back("open: " + open);
  for (const std::string& fault : sim::Faults()) left.push_back("fault: " + fault);
  if (const int threads = sim::RunningModuleThreads()) left.push_back(std::to_string(threads) + " module threads run");
  if (const int depth = sim::ComInitDepth()) left.push_back("COM initialised on the host, depth " + std::to_string(depth));
  if (const size_t windows = sim::Windows().size()) left.push_back(std::to_string(windows) + " windows exist");
  return left;
}

}  // namespace module_test
