// The module started and stopped on a fresh simulated machine, as its host would, with the audit
// of what it left behind: what the fuzz targets that run the module share.
#pragma once
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "tests/module_driver.h"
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
  if (path == Path::Endpoint) module_test::SetWindows(VER_PLATFORM_WIN32_NT, 6, 1, 1);
}

// InitDLL on this (the host) thread, and whatever it set going.
inline void Start() { module_test::Start(); }

// ReleaseDLL and FreeLibrary; then nothing the module opened, registered or started may be left,
// and no service may have caught it misusing something.
inline void StopAndAudit() {
  module_test::EndModule();
  const std::vector<std::string> left = module_test::LeftBehind();
  Expect(left.empty(), "left behind after ReleaseDLL:" + Lines(left));
}

}  // namespace fuzz
