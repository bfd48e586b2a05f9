// tavrin-sim's command line: the options, one run of the files given, and what it reports.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <iostream>

#include "machine/words.h"
#include "resources/version.h"
#include "tools/tavrin-sim/junit.h"
#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/soak.h"
#include "tools/tavrin-sim/sweep.h"
#include "tools/tavrin-sim/timeline.h"

namespace scenario {
namespace {

// Turns the program's arguments into one mode of work and an exit status. RunCommandLine has
// ParseOptions fill an Options, then tests the modes in a fixed order: help, version, needs, soak,
// sweep and, if none was asked for, the plain run. The plain run takes the files one by one, gives
// each file it runs a new machine from the factory, and passes both to RunScenario; Report prints
// the result and counts it in a Tally. Outcomes and the Timeline are kept across files because the
// report files are written after the last one.
const char kUsage[] =
    "usage: tavrin-sim [--trace] [--time] [--junit FILE] [--timeline FILE.html] FILE...\n"
    "       tavrin-sim --deliver after|inside|N [--trace] FILE...\n"
    "       tavrin-sim --soak N [--draw S] [--deliver after|inside] FILE\n"
    "       tavrin-sim --sweep [--jobs N] [--sweep-pairs N] FILE...\n"
    "       tavrin-sim --needs FILE...\n"
    "       tavrin-sim --version | --help\n"
    "       tavrin-sim.exe --capture OUT.scn | --record SECONDS OUT.scn   (the Windows build)\n"
    "Runs each scenario file on a fresh simulated machine and prints PASS or FAIL for it, with every\n"
    "failed check and its line, REFUSED for a file that cannot be read or parsed (its reason on\n"
    "standard error); the last line counts the files that ran. A FILE of - is read from standard\n"
    "input. --trace also prints a timeline of what the module was seen doing after each line.\n"
    "--junit FILE also writes the results as JUnit XML, one test case per file. --timeline FILE.html\n"
    "writes a page that shows each file along its lines, a lane per card device, Windows endpoint\n"
    "and registry value, with what each line did there and each check's result. --time prints, after\n"
    "each line that changes something, how long the module worked on it and how long the tools it\n"
    "started ran, where the machine can tell (the real module under Wine):\n"
    "\"time LINE TEXT: module MS ms, tools MS ms (N)\".\n"
    "Exit status: 0 every file passed, 1 a check failed or a machine did not settle, 2 a file could\n"
    "not be read or parsed, or the machine could not carry out one of its lines.\n"
    "--sweep runs each file once cleanly, then once for every call a fails line could make fail,\n"
    "with that call failing, and checks what the module promises whatever fails; it prints one line\n"
    "per operation, counts runs, and exits 1 with the smallest failing case as a scenario to rerun.\n"
    "--jobs N (or -j N) runs N at a time (default: every core); --sweep-pairs N adds N runs with two\n"
    "failures at once, drawn the same way every time; the sweep also runs each file once for every\n"
    "card event that reaches the host inside one of its device service calls, with that event\n"
    "handled inside the call.\n"
    "--deliver chooses where the card's events that come while the host thread waits for a device\n"
    "service call are handled: after the call (the default), inside it as COM's modal loop does, or\n"
    "only the N-th such event inside its call.\n"
    "--soak N plays the file's set-up and start, then N changes drawn from both sides (some in\n"
    "bursts), checking rest and paused sources after each, the agreement after the last and what\n"
    "stop leaves; a failure prints its draw and, as a scenario, the shortest failing prefix less\n"
    "the steps it fails without. --draw S (default 1) chooses the changes.\n"
    "--needs prints, one line per file and running none, what each needs of the machine it runs on:\n"
    "windows WORD service-pack N for Windows named by its word (or the default one), windows version\n"
    "P.M.m service-pack N for one given by its numbers, windows version-query-fails, or refused.\n"
    "--capture (the Windows build) writes the machine it runs on as a scenario's set-up, reading only;\n"
    "--record writes the same, then what happens on the machine for SECONDS: the user's and Windows'\n"
    "changes as commands, the module's answers as checks (docs/capture.md).\n"
    "An option's value may also follow it after =, as in --jobs=4.\n";

#ifdef _WIN32
const char kMachineName[] = "the real Tavrin.dll beside it, under Windows or Wine";
#else
const char kMachineName[] = "the simulated machine, with the module built in";
#endif

// A count: a whole number of at least `least`.
bool CountValue(const std::string& text, int least, int* value) {
  // Six digits at most keep std::stoi within range, the largest count being 999999. Signs and
  // spaces are refused along with other characters.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoi(text);
  // `value` is already overwritten when the count turns out too small, so a caller must not use it
  // after false.
  return *value >= least;
}

// The rule a --deliver option names: after, inside, or a point from 1.
std::optional<Delivery> DeliveryValue(const std::string& text) {
  if (text == "after") return Delivery{Delivery::Rule::After, 0};
  if (text == "inside") return Delivery{Delivery::Rule::Inside, 0};
  int point = 0;
  // "3" names the third event; "0" and words other than the two above give nothing, which
  // ParseOptions reports as a mistake.
  if (!CountValue(text, 1, &point)) return std::nullopt;
  return Delivery{Delivery::Rule::AtPoint, point};
}

// Holds only what was asked for. Which options exclude each other is checked later in
// RunCommandLine, so their order on the command line does not matter there.
struct Options {
  bool trace = false;
  bool timed = false;
  bool sweep = false;
  bool help = false;
  bool version = false;
  bool needs = false;
  // Empty means no --deliver was given, and the plain run then leaves the machine's delivery
  // alone.
  std::optional<Delivery> delivery;
  // Having a value is itself the switch for the soak mode.
  std::optional<SoakOptions> soak;
  // Kept outside `soak` because --draw may come before --soak, which starts a fresh SoakOptions;
  // RunCommandLine copies it in once all arguments are read.
  uint64_t draw = 1;
  SweepOptions sweepOptions;
  std::string junit;     // where to write the JUnit report; empty: none
  std::string timeline;  // where to write the timeline page; empty: none
  std::vector<std::string> files;
};

// Reads the command line into `options`; on a mistake, the message saying what is wrong.
std::optional<std::string> ParseOptions(const std::vector<std::string>& arguments, Options* options) {
  for (size_t at = 0; at < arguments.size(); ++at) {
    std::string name = arguments[at];
    std::optional<std::string> inlineValue;  // --name=value
    const size_t equals = name.find('=');
    // Only names that begin with two dashes are split, so a file called a=b.scn stays whole. The
    // first = is the one that counts: --junit=a=b.xml gives the value a=b.xml.
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
    }
    // The option's value: after its =, else the next argument.
    std::string value;
    // Moving `at` forward keeps the loop from reading the value again as a file. The next argument
    // is taken whatever it looks like, even when it begins with a dash.
    auto takeValue = [&]() {
      if (inlineValue) {
        value = *inlineValue;
        return true;
      }
      if (at + 1 >= arguments.size()) return false;
      value = arguments[++at];
      return true;
    };
    // The switch is set even when a value was wrongly attached, as in --trace=1; the mistake
    // returned then ends the parsing, and RunCommandLine stops before it uses the options.
    auto flag = [&](bool* set) {
      *set = true;
      return inlineValue ? std::optional<std::string>(name + " takes no value") : std::nullopt;
    };
    std::optional<std::string> mistake;
    if (name == "--trace") {
      mistake = flag(&options->trace);
    } else if (name == "--time") {
      mistake = flag(&options->timed);
    } else if (name == "--sweep") {
      mistake = flag(&options->sweep);
    } else if (name == "--help" || name == "-h") {
      mistake = flag(&options->help);
    } else if (name == "--version") {
      mistake = flag(&options->version);
    } else if (name == "--needs") {
      mistake = flag(&options->needs);
    } else if (name == "--jobs" || name == "-j") {
      // takeValue has to run first, since it fills the `value` that CountValue reads.
      if (!takeValue() || !CountValue(value, 1, &options->sweepOptions.jobs)) mistake = name + " needs a count of at least 1";
    } else if (name == "--sweep-pairs") {
      if (!takeValue() || !CountValue(value, 0, &options->sweepOptions.pairs)) mistake = name + " needs a count";
    } else if (name == "--deliver") {
      // A word that DeliveryValue does not know assigns an empty optional, and that is what the
      // next line reports.
      if (takeValue()) options->delivery = DeliveryValue(value);
      if (!options->delivery) mistake = name + " needs after, inside or an event's number of at least 1";
    } else if (name == "--soak") {
      options->soak = SoakOptions{};
      if (!takeValue() || !CountValue(value, 1, &options->soak->changes)) mistake = name + " needs a count of at least 1";
    } else if (name == "--draw") {
      // Nineteen digits always fit in 64 unsigned bits, so std::stoull cannot overflow here;
      // twenty might not.
      if (!takeValue() || value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
        mistake = name + " needs a whole number";
      } else {
        options->draw = std::stoull(value);
      }
    } else if (name == "--junit" || name == "--timeline") {
      // The name that stands for standard input is refused, because a report needs a real file to
      // be written to.
      if (!takeValue() || value.empty() || value == kStandardInput) {
        mistake = name + " needs the name of the file to write";
      } else {
        (name == "--junit" ? options->junit : options->timeline) = value;
      }
    } else if (name.size() > 1 && name[0] == '-' && name != kStandardInput) {
      // Quotes the whole argument, because `name` may have lost its value: --foo=1 is reported as
      // --foo=1 and not as --foo.
      mistake = "unknown option " + arguments[at];
    } else {
      // The name for standard input lands here too. Files run in the order given, and one named
      // twice runs twice.
      options->files.push_back(name);
    }
    // The first mistake ends the parsing, so one message is shown however many there are.
    if (mistake) return mistake;
  }
  return std::nullopt;
}

// What a file needs of the machine it runs on: the Windows it sets up (the default one when it has
// no windows line), by its word when the file names it by its word.
std::string Needs(const Scenario& scenario) {
  // Later windows lines replace earlier ones. Without such a line the default version stands, and
  // `named` starts as true so that it is shown by its word if it has one.
  WindowsVersion version;
  bool named = true;
  for (const Command& command : scenario.commands) {
    if (const auto* windows = std::get_if<SetWindows>(&command.operation)) {
      version = windows->version;
      named = windows->named;
    }
  }
  // Comes first because the answer carries neither a version nor a service pack in this case.
  if (version.query == WindowsVersion::Query::Fails) return "windows version-query-fails";
  // A version the file gave by numbers stays in numbers even if a word exists for it, and one
  // without a word falls back to them. Platform 2, major 5, minor 1 and service pack 3 print as
  // "windows version 2.5.1 service-pack 3".
  const char* word = machine::WindowsWord(version);
  const std::string windows =
      named && word ? std::string(word)
                    : "version " + std::to_string(version.platformId) + "." + std::to_string(version.major) + "." +
                          std::to_string(version.minor);
  return "windows " + windows + " service-pack " + std::to_string(version.servicePack);
}

// What a run of files prints for each file, and what its closing lines count.
struct Tally {
  // A reported file adds to exactly one of the four counts; `unreadable` is set in addition to
  // `failed`.
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  int refused = 0;
  bool unreadable = false;  // a machine could not carry out a line
};

// Prints to `out` only. The reasons for a refusal and for a machine error have already gone to the
// error stream when this is called.
void Report(const FileOutcome& outcome, std::ostream& out, Tally* tally) {
  switch (outcome.result) {
    case FileOutcome::Result::Refused:
      out << "REFUSED " << outcome.path << "\n";
      ++tally->refused;
      return;
    case FileOutcome::Result::Skipped:
      out << "SKIP " << outcome.path << ": " << outcome.reason << "\n";
      ++tally->skipped;
      return;
    case FileOutcome::Result::Passed:
      out << "PASS " << outcome.path << "\n";
      ++tally->passed;
      return;
    case FileOutcome::Result::Failed:
      break;
  }
  out << "FAIL " << outcome.path << "\n";
  // The list may be empty: a file also fails when the machine could not carry out a line, and then
  // only the FAIL line appears here.
  for (const CheckFailure& failure : outcome.run.failures) {
    out << "  line " << failure.line << ": " << failure.text << "\n";
    // Both tests are needed, since another check may have failed on the same line; that one still
    // gets its actual value printed.
    if (failure.line == outcome.run.unsettledLine && failure.actual == kDidNotSettle) {
      out << "      " << kDidNotSettle << " after " << kSettleWorkLimit
          << " host messages, tool starts and endpoint notifications; the rest of the file was not run\n";
    } else {
      out << "      actual: " << failure.actual << "\n";
    }
  }
  ++tally->failed;
  // Raises the exit status of the whole run from "a check failed" to "unreadable".
  if (!outcome.run.machineError.empty()) tally->unreadable = true;
}

}  // namespace

// A null `in` means std::cin, and an empty `skipReason` skips nothing. Results go to `out`,
// complaints to `err`, and the return value is the process's exit status.
int RunCommandLine(const std::vector<std::string>& arguments, const MachineFactory& factory, std::ostream& out,
                   std::ostream& err, const SkipReason& skipReason, std::istream* in, const CommandHook& afterCommand) {
  Options options;
#ifdef _WIN32
  const long cores = 1;  // the sweep runs on the simulated machine only
#else
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
#endif
  // Set before the parsing so that --jobs replaces it. sysconf gives -1 when it cannot tell, which
  // becomes one job.
  options.sweepOptions.jobs = cores > 0 ? static_cast<int>(cores) : 1;
  if (const std::optional<std::string> mistake = ParseOptions(arguments, &options)) {
    err << "tavrin-sim: " << *mistake << "\n" << kUsage;
    return kExitUnreadable;
  }
  // Help and version are answered before the check for files, so they work without one. A mistake
  // elsewhere on the line still comes first.
  if (options.help) {
    out << kUsage;
    return kExitPassed;
  }
  if (options.version) {
    out << "tavrin-sim " << TAVRIN_VERSION_TEXT << ", running scenario files on " << kMachineName << "\n";
    return kExitPassed;
  }
  if (options.files.empty()) {
    err << kUsage;
    return kExitUnreadable;
  }
  if (options.needs) {
    if (options.trace || options.sweep || options.soak || options.delivery || !options.junit.empty()) {
      err << "tavrin-sim: --needs runs nothing and takes no other option\n" << kUsage;
      return kExitUnreadable;
    }
    bool refused = false;
    for (const auto& path : options.files) {
      const ScenarioFile file = LoadScenarioFile(path, in ? *in : std::cin);
      if (!file.refusal.empty()) {
        err << file.refusal << "\n";
        // A refused file keeps its line on `out`, so the lines there match the files one to one
        // and in order.
        out << "refused\n";
        refused = true;
      } else {
        out << Needs(file.scenario) << "\n";
      }
    }
    return refused ? kExitUnreadable : kExitPassed;
  }
  if (options.soak) {
    const std::optional<Delivery>& delivery = options.delivery;
    // Tested ahead of the sweep mode, so --soak together with --sweep is turned down here. Of the
    // delivery rules, after and inside are accepted and a single event's number is not.
    if (options.sweep || options.trace || !options.junit.empty() || !options.timeline.empty() || options.files.size() != 1 ||
        (delivery && delivery->rule == Delivery::Rule::AtPoint)) {
      err << "tavrin-sim: --soak takes one file, and neither --sweep, --trace, --junit, --timeline nor a delivery "
             "point\n"
          << kUsage;
      return kExitUnreadable;
    }
    options.soak->draw = options.draw;
    options.soak->delivery = delivery;
    // Comparing addresses tells whether `err` is the real standard error; a caller that passes a
    // stream of its own gets no progress text in it.
    if (&err == &std::cerr) options.soak->progress = StandardErrorProgress();
    return RunSoak(options.files.front(), *options.soak, factory, out, err);
  }
  if (options.sweep) {
    // A delivery is refused here because the sweep picks deliveries itself, and the outputs are
    // refused because they belong to the plain run.
    if (options.trace || options.delivery || !options.junit.empty() || !options.timeline.empty()) {
      err << "tavrin-sim: --sweep chooses its own deliveries and runs without a trace, a JUnit report or a "
             "timeline; rerun the case it prints with --trace\n";
      return kExitUnreadable;
    }
#ifdef _WIN32
    err << "tavrin-sim: --sweep runs on the simulated machine only\n";
    return kExitUnreadable;
#else
    // Progress goes to standard error itself, where a terminal shows it in place.
    if (&err == &std::cerr) options.sweepOptions.progress = StandardErrorProgress();
    return RunSweep(options.files, options.sweepOptions, factory, out, err);
#endif
  }

  Tally tally;
  std::vector<FileOutcome> outcomes;
  Timeline timeline;
  for (const auto& path : options.files) {
    FileOutcome outcome;
    outcome.path = path;
    const ScenarioFile file = LoadScenarioFile(path, in ? *in : std::cin);
    // Refusal and skipping are settled before any machine is built. Such files still reach Report
    // and the JUnit outcomes, but never the timeline.
    if (!file.refusal.empty()) {
      err << file.refusal << "\n";
      outcome.result = FileOutcome::Result::Refused;
      outcome.reason = file.refusal;
    } else if (std::optional<std::string> reason = skipReason ? skipReason(file.scenario) : std::nullopt) {
      outcome.result = FileOutcome::Result::Skipped;
      outcome.reason = *reason;
    } else {
      if (options.trace) out << "== " << path << "\n";
      {
        // The machine lives only in this block, so it is gone before the outcome is judged and
        // before the next file gets its own.
        std::unique_ptr<Machine> machine = factory();
        // A machine that cannot choose its delivery ends the whole run at once, without closing
        // counts or reports.
        if (options.delivery && !machine->SetDelivery(*options.delivery)) {
          err << "tavrin-sim: this machine's apartment delivers the card's events as Windows does; --deliver "
                 "chooses on the simulated machine only\n";
          return kExitUnreadable;
        }
        if (!options.timeline.empty()) timeline.Begin(path, file.scenario);
        Machine& run = *machine;
        // Stands in for `afterCommand` when --time is given, so it calls that hook first and
        // passes on a false from it. A line looks like "time 12 TEXT: module 3.5 ms, tools 0.0 ms
        // (0)".
        const CommandHook printTime = [&run, &out, &afterCommand](const Command& command) {
          if (afterCommand && !afterCommand(command)) return false;
          // Checks change nothing, so they get no time line; the same holds below when the machine
          // has no time to give.
          if (IsCheck(command.operation)) return true;
          if (const std::optional<Machine::LineTime> time = run.TakeLineTime()) {
            char text[96];
            std::snprintf(text, sizeof(text), ": module %.1f ms, tools %.1f ms (%d)", time->moduleMs, time->toolMs,
                          time->tools);
            out << "time " << command.line << " " << command.text << text << "\n";
          }
          return true;
        };
        // Without --time the caller's hook is passed as it is, and without --timeline an empty
        // observer.
        outcome.run = RunScenario(file.scenario, run, options.trace, out,
                                  options.timed ? printTime : afterCommand,
                                  options.timeline.empty() ? LineObserver() : timeline.Observer());
      }
      const RunResult& run = outcome.run;
      if (!run.machineError.empty()) {
        // Gives path, line and cause, as in "a.scn:12: the machine could not carry out this line:
        // ...". The JUnit report gets it as part of the outcome.
        outcome.reason = path + ":" + std::to_string(run.machineErrorLine) +
                         ": the machine could not carry out this line: " + run.machineError;
        err << outcome.reason << "\n";
      }
      // Both must be empty: a machine error fails the file even if every check up to that line
      // held.
      if (run.failures.empty() && run.machineError.empty()) {
        outcome.result = FileOutcome::Result::Passed;
      } else {
        outcome.result = FileOutcome::Result::Failed;
      }
      const bool passed = outcome.result == FileOutcome::Result::Passed;
      timeline.End(passed ? "PASS" : outcome.result == FileOutcome::Result::Failed ? "FAIL" : "SKIP");
    }
    // Must come before the move below, which leaves `outcome` without its contents.
    Report(outcome, out, &tally);
    outcomes.push_back(std::move(outcome));
  }
  // Printed ahead of the totals, so that the line counting the files that ran stays last. Skipped
  // files appear in that line only when there are some.
  if (tally.refused > 0) out << tally.refused << " refused (not run)\n";
  out << tally.passed << " passed, " << tally.failed << " failed";
  if (tally.skipped > 0) out << ", " << tally.skipped << " skipped";
  out << "\n";
  // The reports asked for, each written whole.
  auto write = [&err](const std::string& path, const char* what, const std::function<void(std::ostream&)>& body) {
    // An empty path means the report was not asked for, which counts as success.
    if (path.empty()) return true;
    // Binary mode keeps line ends as the writers produce them, also on Windows. An open that fails
    // is not tested here; it leaves the stream in a failed state that the test after the flush
    // catches.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    body(file);
    // Pushes the buffered text out before the stream is tested, since a full disk may only show at
    // that point.
    file.flush();
    if (file) return true;
    err << "tavrin-sim: " << path << ": the " << what << " could not be written\n";
    return false;
  };
  // Both reports are attempted before either result is looked at, so a JUnit file that fails does
  // not keep the timeline from being written.
  const bool junitWritten = write(options.junit, "JUnit report", [&](std::ostream& file) { WriteJUnit(outcomes, file); });
  const bool timelineWritten = write(options.timeline, "timeline", [&](std::ostream& file) { timeline.Write(file); });
  if (!junitWritten || !timelineWritten) return kExitUnreadable;
  // Trouble with files or the machine outranks failed checks: one refused file and one failed
  // check together return the unreadable status. Skipped files alone leave the run passed.
  if (tally.unreadable || tally.refused > 0) return kExitUnreadable;
  return tally.failed > 0 ? kExitCheckFailed : kExitPassed;
}

}  // namespace scenario
