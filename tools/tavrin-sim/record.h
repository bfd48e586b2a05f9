// tavrin-sim --record SECONDS OUT.scn (Windows build): the machine captured as --capture does, then
// what happens on it for that long, as the lines of a scenario that replays the incident: what the
// user and Windows changed as commands, what the module answered as checks.
#pragma once
#include <ostream>
#include <string>

namespace scenario {

// Records for `seconds` into the file at `path`; 0 when written, 2 when it could not be. It
// prints "recording" on `progress` once it listens, and "recorded" when it has stopped.
int RunRecord(int seconds, const std::string& path, std::ostream& progress, std::ostream& err);

// Changes, for the record tests, what the module loaded in this process writes into its per-mode
// memory: every layout it writes there becomes stereo. It sits in the module's imports, over the
// machine's own wrappers, so the module's code runs unchanged. True when planted.
bool PlantMemoryWriteFault();

}  // namespace scenario
