// Why a change led to no effect: what the machine offered the module to look at for the device or
// endpoint the line concerns, and where that fell short of pairing them (the format page's rules:
// the ids in a device name, the capture interface before NT 6, the endpoints' texts from NT 6 on).
// The runner adds these to the trace after a change that the module answered with nothing; they
// depend only on the file, so both machines give the same.
#pragma once
#include <string>
#include <vector>

#include "tools/tavrin-sim/scenario.h"

namespace scenario {

// The ids a device's name carries, as the module reads them; `carried` counts them (0, 1 or 3).
struct NameIds {
  int carried = 0;
  uint32_t fourthField = 0;
  uint32_t deviceId = 0;
  uint32_t subsystemId = 0;
};
NameIds IdsOfName(const std::string& name);

// The reasons, none when the file offers what a change on that device or endpoint needs. `upTo`
// is the command that led to nothing: the set-up and start before it count.
std::vector<std::string> WhyNothing(const Scenario& scenario, const Command& upTo);

}  // namespace scenario
