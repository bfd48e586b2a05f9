// What tavrin-sim --record saw, and the scenario lines it makes of it: which change was a cause
// (a command) and which the module's answer (checks of the state it left). Apart from the
// recording's Windows calls, so that the rule is the same, and tested, on every build.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scenario {

// How long the machine must be quiet before a change is taken for a new cause. The module answers
// a change within one pass over its event sources (it pauses its own sources around its own
// selections, so its answer never feeds back into it); the speaker-setup tool it starts takes a
// fifth of a second or so. An answer that comes later than this (a resume retried on its timer)
// is taken for a cause of its own, which the replay then makes itself.
constexpr unsigned long long kQuietMs = 1500;

// Where a change was seen, which decides how it can be attributed.
enum class Side {
  User,     // the card's jack, detection setting or mode: only ever a user's change
  Card,     // the card's layout: the user's or the module's selection
  Windows,  // the DirectSound speaker values and the endpoints: Windows' settings or the module's writes
  Memory,   // the per-mode memory: the module's writes
  Tool,     // a start of the speaker-setup tool
};

struct RecordedChange {
  unsigned long long at = 0;  // ms since the recording began
  Side side = Side::Card;
  std::string command;  // the change as a command; empty: no line says it
  // (what it is about, the check of its new state); a card's layout is about "card D layout"
  std::vector<std::pair<std::string, std::string>> checks;
  std::string comment;  // what no line can say, or what it cannot be
};

// The lines that follow the capture: an explanation, `start`, then each spell of changes as its
// cause and the module's answer. `seen` is in the order seen; `layouts` holds each card device's
// layout word as the recording began (nothing where it could not be read).
std::string RecordedLines(int seconds, const std::vector<RecordedChange>& seen,
                          std::vector<std::optional<std::string>> layouts);

}  // namespace scenario
