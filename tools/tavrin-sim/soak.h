// Long random runs: a scenario file's set-up and start, then many changes drawn from both sides
// (the card, Windows, the speaker-setup tool), some in bursts that are made without waiting for
// rest between them. After each change or burst the machine must come to rest with no event source
// left paused; after the last one, with the tool working and one more card event, every endpoint
// of a mirrored device that is not on headphones implies its card's layout; then stop must leave
// nothing behind.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "tools/tavrin-sim/machine.h"
#include "tools/tavrin-sim/progress.h"
#include "tools/tavrin-sim/runner.h"

namespace scenario {

struct SoakOptions {
  int changes = 0;
  uint64_t draw = 1;
  std::optional<Delivery> delivery;  // none: the machine's own
  ProgressSink progress;             // how far the first, full run has come; none by default
};

// `tavrin-sim --soak N [--draw S] FILE`. Exit 0 when every check held, 1 when one did not (with the
// draw and the shortest failing prefix printed as a scenario), 2 when the file cannot be used.
int RunSoak(const std::string& path, const SoakOptions& options, const MachineFactory& factory, std::ostream& out,
            std::ostream& err);

}  // namespace scenario
