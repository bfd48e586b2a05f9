// The results of a run of scenario files as JUnit XML, for CI systems that read it: one test case
// per file; a failed check is a failure with its line, the check and the value seen; a refused
// file, or one whose line the machine could not carry out, is an error; a skipped file carries
// its reason.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "tools/tavrin-sim/runner.h"

namespace scenario {

void WriteJUnit(const std::vector<FileOutcome>& outcomes, std::ostream& out);

// Text made safe for XML (and for HTML): markup characters escaped, bytes that are not UTF-8 and
// control characters other than tab and line ends each replaced by U+FFFD.
std::string XmlText(const std::string& text);

}  // namespace scenario
