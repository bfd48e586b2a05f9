// tavrin-sim --capture OUT.scn (Windows build): the machine it runs on as a scenario file's set-up,
// read through the calls the module makes and through nothing that writes.
#pragma once
#include <ostream>
#include <string>

namespace scenario {

// The set-up lines of the running machine, with a header saying when and that it only read.
// COM must be initialised on the calling thread.
std::string CaptureMachine();

// Captures into the file at `path`; 0 when written, 2 when it could not be.
int RunCapture(const std::string& path, std::ostream& err);

}  // namespace scenario
