// The fault sweep: each scenario file run once cleanly, then once for every call that a `fails`
// line could make fail, with that one call failing, and every run judged by what the module
// promises whatever fails: no crash, rest after every line, nothing left behind after stop, no
// event source left paused, and no remembered layout or DirectSound value changed that the clean
// run left alone. The file's own checks are not expected to hold in a faulty run.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tavrin-sim/machine.h"
#include "tools/tavrin-sim/progress.h"
#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/scenario.h"

namespace scenario {

// One call made to fail: the nth call of an operation of a device's service, the endpoint service
// or the shell.
struct FailurePoint {
  machine::NamedBy line = machine::NamedBy::Device;  // the `fails` line that names it
  int device = 0;                                    // for a device's line
  machine::Operation operation = machine::Operation::GetItem;
  uint32_t nth = 1;
};

// The line a scenario file takes to make this call fail.
std::string FailsLine(const FailurePoint& point);
// The operation as the sweep's summary names it: "GetItem", "endpoint-service GetCount", ...
std::string OperationLabel(machine::NamedBy line, machine::Operation operation);

// What the clean run of a file showed: how many calls of each operation it made, and the guarded
// values (per-mode memory and DirectSound values) there were when the module first started, with
// those that the clean run changed or deleted at some point.
struct CleanRun {
  std::vector<std::pair<FailurePoint, int>> calls;        // nth unused: the count is the second
  std::vector<std::pair<std::string, RegData>> baseline;  // by "HIVE\key\\value" in lower case
  std::vector<std::string> changed;
  // Card events that reached the host while one of its device service calls was pending: each is a
  // point where the event could be handled inside the call instead.
  int deliveryPoints = 0;
};

// How one run of a file ended.
struct RunVerdict {
  bool broken = false;
  int line = 0;          // the line after which a detector fired; 0 after the run's end
  // "crash", "sanitizer", "did not settle", "paused", "left after stop", "changed value", or "check"
  // (one of the file's own checks, judged in the clean run and in a run of a delivery point)
  std::string detector;
  std::string detail;
};

// Runs `scenario` on `machine` with the failures added, judging each line as the sweep does. With
// `clean` given, also records what the clean run shows; with `guard` given, checks the values it
// guards. With a delivery point (from 1), that card event is handled inside the host's call it
// came during, and the file's own checks must hold too, all but its counts: where an event is
// handled changes no outcome.
RunVerdict RunWithDetectors(const Scenario& scenario, const std::vector<FailurePoint>& failures, Machine& machine,
                            CleanRun* clean, const CleanRun* guard, int deliveryPoint = 0);

// The file's text with the failures' `fails` lines added before its first `start` (at its end
// when it has none), and a comment saying what broke (and, for a delivery point, the option that
// delivers it so): a scenario a user can rerun.
std::string RerunnableScenario(const std::string& fileText, const Scenario& scenario,
                               const std::vector<FailurePoint>& failures, const RunVerdict& verdict,
                               int deliveryPoint = 0);

struct SweepOptions {
  int jobs = 1;   // runs at a time, each in a process of its own
  int pairs = 0;  // runs with two failures at once, drawn the same way on every run, after the single ones
  ProgressSink progress;  // where to show how far the runs have come; none by default
};

// `tavrin-sim --sweep [--jobs N] [--sweep-pairs N] FILE...`. Exit 0 when every run kept every
// promise, 1 when one broke a detector, 2 when a file could not be read or parsed.
int RunSweep(const std::vector<std::string>& files, const SweepOptions& options, const MachineFactory& factory,
             std::ostream& out, std::ostream& err);

}  // namespace scenario
