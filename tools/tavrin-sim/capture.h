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

// Makes the set-up of a scenario file (its lines before the first start) on this machine, captures
// it into `path`, and checks that the capture changed nothing there: the registry below the keys the
// module and Windows keep the values it reads in, and each card device's layout and counts. 0: the
// capture was written and changed nothing; 1: it changed something (listed on `err`); 2: the file
// or the machine failed; 3: this machine cannot make the file's set-up.
int RunSetUpCapture(const std::string& file, const std::string& path, std::ostream& err);

}  // namespace scenario
