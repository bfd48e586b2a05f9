// A failed check shows an effect as the trace does, and an operation by its name.
#pragma once
#include <ostream>

#include "machine/model.h"
#include "tools/tavrin-sim/runner.h"

namespace machine {
inline void PrintTo(const Effect& effect, std::ostream* out) {
  *out << scenario::TraceActorName(effect.actor) << ": " << scenario::TraceLine(effect);
}
inline std::ostream& operator<<(std::ostream& out, Operation operation) { return out << OperationName(operation); }
}  // namespace machine
