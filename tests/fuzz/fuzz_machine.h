// The module started and stopped on a fresh simulated machine, as its host would, with the audit
// of what it left behind: what the fuzz targets that run the module share.
#pragma once
#include <string>
#include <vector>

#include "platform/sim/host/module_host.h"
#include "platform/sim/machine.h"
#include "tests/fuzz/fuzz_check.h"
#include "tools/tavrin-sim/runner.h"

namespace fuzz {

// Like Require, and a failure also prints what the machine saw happen, in order.
inline void Expect(bool holds, const std::string& what) {
  if (holds) return;
  std::vector<std::string> effects;
  for (const sim::Effect& effect : sim::Effects())
    effects.push_back(scenario::TraceActorName(effect.actor) + ": " + scenario::TraceLine(effect));
  Broken(what + "\nwhat happened on the machine:" + Lines(effects));
}

// The Windows version the module starts on: XP takes the legacy path, 7 the endpoint path.
enum class Path { Legacy, Endpoint };

inline void SetWindows(Path path) {
  sim::WindowsVersion version;
  if (path == Path::Endpoint) {
    version.major = 6;
    version.minor = 1;
    version.servicePack = 1;
  }
  sim::SetVersion(version);
}

// InitDLL on this (the host) thread, and whatever it set going.
inline void Start() {
  sim::ResetCounters();
  sim::host::Start();
  sim::Settle();
}

// ReleaseDLL and FreeLibrary; then nothing the module opened, registered or started may be left,
// and no service may have caught it misusing something.
inline void StopAndAudit() {
  sim::host::Stop();
  sim::Settle();
  sim::host::Unload();
  sim::Settle();
  const std::vector<std::string> open = sim::OpenResources();
  Expect(open.empty(), "left open after ReleaseDLL:" + Lines(open));
  const std::vector<std::string> faults = sim::Faults();
  Expect(faults.empty(), "misuse caught by the simulated machine:" + Lines(faults));
  Expect(sim::RunningModuleThreads() == 0, "a module thread still runs after ReleaseDLL");
}

}  // namespace fuzz
