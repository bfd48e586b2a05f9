// The runner's machine on Windows (under Wine in CI): the real Tavrin.dll beside the runner, loaded
// and driven on a host thread of the runner's own, the card served by the substitute device service
// (tools/device-service), and Windows' own registry, SetupAPI and DirectSound. The module is
// observed from outside its logic, through its imports: the machine replaces the entries of
// Tavrin.dll's import table with wrappers that record each call and pass it on
// (wine_observation.h), on the Windows test-support library (tools/win/support/).
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "tools/tavrin-sim/machine.h"
#include "tools/tavrin-sim/scenario.h"

namespace scenario {

// Why this machine cannot run a file, or nothing when it can (the README lists every reason).
std::optional<std::string> WineSkipReason(const Scenario& scenario);

std::unique_ptr<Machine> MakeWineMachine();

}  // namespace scenario
