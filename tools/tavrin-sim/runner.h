// Runs parsed scenarios against a Machine, judges their checks and reports as tavrin-sim does.
#pragma once
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tavrin-sim/machine.h"
#include "tools/tavrin-sim/scenario.h"

namespace scenario {

struct CheckFailure {
  int line = 0;
  std::string text;    // the check as written
  std::string actual;  // what the machine showed instead
};

struct RunResult {
  std::vector<CheckFailure> failures;
  // Set when the machine could not carry out a line (the file then counts as not run).
  std::string machineError;
  int machineErrorLine = 0;
  // Set when the machine did not come to rest after a line: that line is the last one run, and it
  // is among the failures with kDidNotSettle.
  int unsettledLine = 0;
};

constexpr char kDidNotSettle[] = "did not settle";

// Runs every command in order on `machine`, letting it settle after each; a command after which
// the machine does not settle ends the run. When `trace` is true, the
// timeline is written to `out`: each line of the file, then what the module was seen doing because
// of it.
// `afterCommand`, when given, is called after each line has been carried out (or judged) and the
// machine has settled; false from it ends the run there.
using CommandHook = std::function<bool(const Command& command)>;
// What one line of a file came to, for a timeline: what the machine was seen doing because of it
// and, for a check, its verdict. `observe`, when given, gets each line's record, comment lines
// included.
struct LineRecord {
  const Command* command = nullptr;
  std::vector<Effect> effects;
  bool check = false;
  std::optional<std::string> actual;  // a check that failed: the value seen instead
  std::string ended;                  // why the run ended at this line, if it did
  // A change that led to no effect: what the module had to look at, and where it fell short.
  std::vector<std::string> whyNothing;
};
using LineObserver = std::function<void(const LineRecord& record)>;
RunResult RunScenario(const Scenario& scenario, Machine& machine, bool trace, std::ostream& out,
                      const CommandHook& afterCommand = nullptr, const LineObserver& observe = nullptr);

// Judges one check against the machine as it stands. Empty: passed; otherwise the actual value.
std::optional<std::string> Judge(const Operation& check, const Scenario& scenario, Machine& machine);

// Carries out one command that is not a check, without letting the machine settle.
void CarryOut(const Operation& operation, Machine& machine);
// What a stopped module left behind, whatever failed: leaks, registrations, its threads, its window
// and COM's depth on the host thread, less what a stop that gave up its wait for a running pull
// left to that pull (Machine::LeftToPull). Empty when nothing is left.
std::vector<std::string> LeftBehind(Machine& machine);
// The longest a call of the file's `hangs` lines waits for its answer (0: none hangs).
uint32_t LongestHang(const Scenario& scenario);
// LeftBehind once what a stop that gave up its wait left hanging has ended: after such a stop, time
// passes `hang` milliseconds at a time (with the machine settling after each), a few times at
// most, while more than the pull keeps is still left.
std::vector<std::string> LeftOnceHangsEnd(Machine& machine, uint32_t hang);

// Exit codes of tavrin-sim.
constexpr int kExitPassed = 0;
constexpr int kExitCheckFailed = 1;
constexpr int kExitUnreadable = 2;

using MachineFactory = std::function<std::unique_ptr<Machine>()>;
// Why a machine cannot run a file (a set-up line it cannot make, a check it cannot observe), or
// nothing when it can. A file with a reason is reported `SKIP name: reason` and not run; it counts
// as skipped, never as passed. The simulated machine runs every file and needs none.
using SkipReason = std::function<std::optional<std::string>(const Scenario&)>;
// The whole command line: `[--trace] FILE...`. Each file runs on a fresh machine from `factory`.
// The closing line is `N passed, M failed`, with `, K skipped` when a file was skipped.
// A file named `-` is read from `in` (standard input when not given). `afterCommand`, when given,
// runs after each of a file's commands, before any check of the run's own.
int RunCommandLine(const std::vector<std::string>& arguments, const MachineFactory& factory, std::ostream& out,
                   std::ostream& err, const SkipReason& skipReason = {}, std::istream* in = nullptr,
                   const CommandHook& afterCommand = nullptr);

// The name that stands for standard input on the command line.
constexpr char kStandardInput[] = "-";

// A scenario file as read and parsed, or refused: `refusal` is then the message that names it,
// `PATH: REASON` for a file that cannot be read (the system's reason), `PATH:LINE: expected X,
// found Y` for one that cannot be parsed (`refusalLine` is that line).
struct ScenarioFile {
  std::string path;
  std::string text;
  Scenario scenario;
  std::string refusal;
  int refusalLine = 0;
};
ScenarioFile LoadScenarioFile(const std::string& path, std::istream& standardInput);

// How one file of a run of files ended, as the report and the JUnit file give it.
struct FileOutcome {
  enum class Result { Passed, Failed, Skipped, Refused };
  std::string path;
  Result result = Result::Passed;
  // Skipped: why; Refused: the message naming the file and line; Failed: the machine's error, if
  // it could not carry out a line.
  std::string reason;
  RunResult run;
};

// Readable forms used in reports: a registry value, and an effect and its actor as the trace shows
// them.
std::string DescribeRegData(const RegData& data);
std::string TraceActorName(Actor actor);
std::string TraceLine(const Effect& effect);

}  // namespace scenario
