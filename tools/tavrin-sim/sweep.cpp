#include "tools/tavrin-sim/sweep.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>


namespace scenario {
namespace {

// ---- what the detectors look at

std::string Lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A DirectSound value lives in a key below a device's "DirectSound" key.
bool IsDirectSoundKey(const std::string& lowerKey) {
  static const std::string kComponent = "directsound";
  // The match must be a whole key component, and the search goes on after a partial one. In
  // "x\mydirectsound\directsound" the match at 4 fails because a "y" stands before it; the one at
  // 16 follows a backslash and ends the key, so it counts. The key must already be in lower case.
  for (size_t at = lowerKey.find(kComponent); at != std::string::npos; at = lowerKey.find(kComponent, at + 1)) {
    const size_t end = at + kComponent.size();
    if ((at == 0 || lowerKey[at - 1] == '\\') && (end == lowerKey.size() || lowerKey[end] == '\\')) return true;
  }
  return false;
}

// The guarded values now, by "HIVE\key\\value" in lower case: every value below the per-mode
// memory's root, and every DirectSound value.
std::map<std::string, RegData> GuardedValues(Machine& machine) {
  std::map<std::string, RegData> values;
  for (const RegEntry& entry : machine.RegistryValuesBelow(Hive::CurrentUser, kMemoryRoot)) {
    // Registry names ignore case, so lower case gives each value one name in the map. The double
    // backslash marks where the key ends: key "a\b" with value "c" stays distinct from key "a"
    // with value "b\c".
    values[Lower("hkcu\\" + entry.key + "\\\\" + entry.value)] = entry.data;
  }
  for (const RegEntry& entry : machine.RegistryValuesBelow(Hive::LocalMachine, "")) {
    const std::string key = Lower(entry.key);
    if (IsDirectSoundKey(key)) values["hklm\\" + key + "\\\\" + Lower(entry.value)] = entry.data;
  }
  return values;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

bool IsStart(const Command& command) { return std::holds_alternative<Start>(command.operation); }

// Must name the same failure as FailsLine() does in text, or the printed scenario would not repeat
// the run. Both treat every line kind other than the device and the endpoint service as the shell.
Operation FailureCommand(const FailurePoint& point) {
  const Failure failure{point.operation, point.nth};
  switch (point.line) {
    case machine::NamedBy::Device: return DeviceFails{point.device, failure};
    case machine::NamedBy::EndpointService: return EndpointServiceFails{failure};
    default: return ShellFails{failure};
  }
}

// The file with the failures added where a `fails` line for them would stand: before the first
// start, so that they count every call.
Scenario WithFailures(const Scenario& scenario, const std::vector<FailurePoint>& failures) {
  Scenario faulty = scenario;
  auto at = std::find_if(faulty.commands.begin(), faulty.commands.end(), IsStart);
  const int line = at == faulty.commands.end() ? 0 : at->line;
  std::vector<Command> added;
  for (const FailurePoint& point : failures) added.push_back({line, FailsLine(point), FailureCommand(point)});
  faulty.commands.insert(at, added.begin(), added.end());
  return faulty;
}

// Which ResumeEvents calls of each device the file makes fail (0: every one).
std::map<int, std::set<uint32_t>> FailingResumes(const Scenario& scenario) {
  std::map<int, std::set<uint32_t>> failing;
  auto note = [&](int device, const Failure& f) {
    // Other operations are left out, because only a refused resume excuses cookies that stay
    // paused.
    if (f.operation == machine::Operation::ResumeEvents) failing[device].insert(f.nth);
  };
  int index = 0;  // devices count in the order of their set-up lines
  for (const Command& command : scenario.commands) {
    if (const auto* add = std::get_if<AddDevice>(&command.operation)) {
      for (const Failure& f : add->device.failures) note(index, f);
      ++index;
    }
    // This also picks up the failures the sweep added, provided the scenario has been through
    // WithFailures() first.
    if (const auto* fails = std::get_if<DeviceFails>(&command.operation)) note(fails->device, fails->failure);
  }
  return failing;
}

RunVerdict Broken(int line, const std::string& detector, const std::string& detail) {
  return RunVerdict{true, line, detector, detail};
}

// What must hold once the module has stopped, whatever failed.
std::optional<RunVerdict> LeftAfterStop(Machine& machine, const Scenario& scenario) {
  const std::vector<std::string> left = LeftOnceHangsEnd(machine, LongestHang(scenario));
  if (left.empty()) return std::nullopt;
  return Broken(0, "left after stop", JoinList(left));
}

// ---- the report a run's process hands back, one record a line, texts in hexadecimal

std::string Hex(const std::string& text) {
  // Two digits a byte after the "x": "ab" becomes "x6162" and an empty text is just "x". Texts
  // with spaces or line breaks thus stay one word on one line.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex = "x";  // never empty, so a record splits into its words
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string text;
  // Starts at 1 to step over the "x". A last digit without its partner is ignored.
  for (size_t i = 1; i + 1 < hex.size(); i += 2) {
    text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return text;
}

std::string BytesText(const std::vector<uint8_t>& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

std::vector<uint8_t> TextBytes(const std::string& hex) {
  const std::string text = Unhex(hex);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Report(const RunVerdict& verdict, const CleanRun* clean) {
  std::ostringstream report;
  if (clean) {
    for (const auto& [point, count] : clean->calls) {
      report << "call " << static_cast<int>(point.line) << " " << point.device << " " << machine::OperationName(point.operation)
             << " " << count << "\n";
    }
    for (const auto& [name, value] : clean->baseline) {
      report << "base " << Hex(name) << " " << value.type << " " << BytesText(value.bytes) << "\n";
    }
    for (const auto& name : clean->changed) report << "changed " << Hex(name) << "\n";
    report << "points " << clean->deliveryPoints << "\n";
  }
  report << "verdict " << verdict.broken << " " << verdict.line << " " << Hex(verdict.detector) << " "
         << Hex(verdict.detail) << "\n";
  return report.str();
}

// False when the report has no verdict: the run ended before it could say how it went.
bool ReadReport(const std::string& text, RunVerdict* verdict, CleanRun* clean) {
  std::istringstream lines(text);
  std::string line;
  bool complete = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "call" && clean) {
      int line = 0;
      FailurePoint point;
      std::string operation;
      int count = 0;
      words >> line >> point.device >> operation >> count;
      point.line = static_cast<machine::NamedBy>(line);
      const auto found = machine::FindOperation(operation);
      if (!found) return false;
      point.operation = *found;
      clean->calls.emplace_back(point, count);
    } else if (kind == "base" && clean) {
      std::string name, bytes;
      uint32_t type = 0;
      words >> name >> type >> bytes;
      clean->baseline.emplace_back(Unhex(name), RegData{type, TextBytes(bytes)});
    } else if (kind == "changed" && clean) {
      std::string name;
      words >> name;
      clean->changed.push_back(Unhex(name));
    } else if (kind == "points" && clean) {
      words >> clean->deliveryPoints;
    } else if (kind == "verdict") {
      std::string detector, detail;
      words >> verdict->broken >> verdict->line >> detector >> detail;
      verdict->detector = Unhex(detector);
      verdict->detail = Unhex(detail);
      complete = true;
    }
  }
  return complete;
}

// ---- runs in processes of their own: a crash or a sanitizer report ends that run only

struct Child {
  // The parent's view of one running child. A descriptor of -1 means that pipe has ended, and
  // `run` is the index of the body and of its verdict.
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::string out;
  std::string err;
  size_t run = 0;
};

// The sanitizers' reports, and the runtime's, begin with these.
bool SanitizerLine(const std::string& line) {
  return line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos;
}

// The order of the checks matters. A sanitizer line wins over the exit status, since it says more
// than the signal or status it may cause, and it counts even when the run went on to report
// success.
RunVerdict Judged(const Child& child, int status, CleanRun* clean) {
  std::string firstSanitizerLine;
  std::string firstLine;
  std::istringstream lines(child.err);
  for (std::string line; std::getline(lines, line);) {
    if (firstLine.empty() && !line.empty()) firstLine = line;
    if (firstSanitizerLine.empty() && SanitizerLine(line)) firstSanitizerLine = line;
  }
  if (!firstSanitizerLine.empty()) return Broken(0, "sanitizer", firstSanitizerLine);
  if (WIFSIGNALED(status)) {
    return Broken(0, "crash", std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                                  strsignal(WTERMSIG(status)) + ")" + (firstLine.empty() ? "" : ": " + firstLine));
  }
  RunVerdict verdict;
  // The report is read only after a normal exit with status 0, so a run that failed on its way out
  // leaves `clean` untouched, even if its report had arrived whole.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ReadReport(child.out, &verdict, clean)) {
    return Broken(0, "crash", "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) +
                                  " before its report" + (firstLine.empty() ? "" : ": " + firstLine));
  }
  return verdict;
}

// Runs each body in a child process, at most `jobs` at a time, and judges how each ended. The
// calling process runs nothing of the machine itself, so it has no thread that a fork would lose.
class Pool {
 public:
  using Body = std::function<std::string()>;  // runs in the child, returns its report

  // At least one job, because with none Run() would never launch a child and its loop would not
  // end.
  explicit Pool(int jobs) : jobs_(std::max(1, jobs)) {}

  std::vector<RunVerdict> Run(const std::vector<Body>& bodies, std::vector<CleanRun>* cleans, Progress& progress) {
    std::vector<RunVerdict> verdicts(bodies.size());
    size_t done = 0;
    std::vector<Child> running;
    size_t next = 0;
    while (next < bodies.size() || !running.empty()) {
      for (; next < bodies.size() && static_cast<int>(running.size()) < jobs_; ++next) running.push_back(Launch(bodies[next], next));
      std::vector<pollfd> fds;
      for (const Child& child : running) {
        fds.push_back({child.outFd, POLLIN, 0});
        fds.push_back({child.errFd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      for (size_t i = 0; i < running.size(); ++i) {
        Drain(fds[2 * i], &running[i].outFd, &running[i].out);
        Drain(fds[2 * i + 1], &running[i].errFd, &running[i].err);
      }
      for (auto it = running.begin(); it != running.end();) {
        if (it->outFd >= 0 || it->errFd >= 0) {
          ++it;
          continue;
        }
        int status = 0;
        while (waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
        }
        verdicts[it->run] = Judged(*it, status, cleans ? &(*cleans)[it->run] : nullptr);
        it = running.erase(it);
        progress.Update(++done);
      }
    }
    return verdicts;
  }

 private:
  static void Drain(const pollfd& polled, int* fd, std::string* into) {
    // POLLHUP counts as well: a child that has ended may leave bytes in the pipe, and the read
    // that returns 0 is what closes the descriptor.
    if (*fd < 0 || !(polled.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[4096];
    const ssize_t got = read(*fd, buffer, sizeof buffer);
    // Takes at most one buffer a round. Whatever is left makes the next poll() return at once, so
    // no child holds up the others.
    if (got > 0) {
      into->append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(*fd);
      *fd = -1;
    }
  }

  static Child Launch(const Body& body, size_t run) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      close(out[0]);
      close(err[0]);
      // Sanitizer reports go to standard error, and this brings them to Judged(). The verdict has
      // a pipe of its own, so nothing the run prints can mix with it.
      dup2(err[1], STDERR_FILENO);
      close(err[1]);
      std::string report;
      try {
        report = body();
      } catch (const std::exception& error) {
        // An exception becomes an ordinary verdict, so it is reported with its message and not as
        // a crash.
        report = Report(Broken(0, "machine error", error.what()), nullptr);
      }
      // write() may take only part of the report, so the loop goes on from what was written.
      for (size_t written = 0; written < report.size();) {
        const ssize_t n = write(out[1], report.data() + written, report.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      close(out[1]);
      std::fflush(nullptr);
      std::exit(0);  // through exit, so that the sanitizers' own checks at exit run too
    }
    // The parent must give up its write ends, or the pipes would never reach their end. Doing so
    // before the next fork also keeps later children from inheriting them.
    close(out[1]);
    close(err[1]);
    Child child;
    child.pid = pid;
    child.outFd = out[0];
    child.errFd = err[0];
    child.run = run;
    return child;
  }

  int jobs_;
};

// ---- the sweep

struct File {
  std::string path;
  std::string text;
  Scenario scenario;
  CleanRun clean;
  RunVerdict cleanVerdict;
};

struct Case {
  size_t file = 0;
  std::vector<FailurePoint> failures;
  RunVerdict verdict;
  int deliveryPoint = 0;  // from 1: the card event handled inside the call it came during
};

// The label of the runs that move a card event into the host's call.
constexpr char kDeliveryLabel[] = "delivery points";

// A fixed sequence, the same on every machine: the pairs drawn are the same in every run.
struct Draw {
  // Must never be zero: the shifts and xors would then give zero for ever.
  uint64_t state = 0x2545F4914F6CDD1Dull;
  // Gives a number from 0 to bound - 1, so the bound must be at least 1.
  size_t Below(size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % bound);
  }
};

std::string CaseText(const File& file, const Case& c) {
  std::string text = file.path;
  for (size_t i = 0; i < c.failures.size(); ++i) text += (i ? " and `" : " with `") + FailsLine(c.failures[i]) + "`";
  if (c.deliveryPoint) text += " with `--deliver " + std::to_string(c.deliveryPoint) + "`";
  if (c.failures.empty() && !c.deliveryPoint) text += " (clean run)";
  return text;
}

std::string VerdictText(const Command* command, const RunVerdict& verdict) {
  std::string where = verdict.line ? "line " + std::to_string(verdict.line) : std::string("after the run");
  if (command) where += " (" + command->text + ")";
  return where + ": " + verdict.detector + ": " + verdict.detail;
}

const Command* CommandAt(const Scenario& scenario, int line) {
  for (const Command& command : scenario.commands)
    if (command.line == line) return &command;
  return nullptr;
}

// The checks that count what the module did: where an event is handled may change them (a
// selection's own event handled inside the selection runs its push before the handler goes on).
bool IsCountCheck(const Operation& operation) {
  return std::holds_alternative<ExpectCardCount>(operation) || std::holds_alternative<ExpectWrites>(operation) ||
         std::holds_alternative<ExpectPosts>(operation) || std::holds_alternative<ExpectToolLaunches>(operation);
}

}  // namespace

// Also the key of the tallies: it leaves out the device number, so the same operation on all
// devices is counted together.
std::string OperationLabel(machine::NamedBy line, machine::Operation operation) {
  const std::string name = machine::OperationName(operation);
  switch (line) {
    case machine::NamedBy::EndpointService: return "endpoint-service " + name;
    case machine::NamedBy::Shell: return "shell " + name;
    default: return name;
  }
}

// Writes the line in the scenario language, so that it can be pasted into a file. A second failing
// pause on device 0 would read "device 0 fails", the operation's name and "2".
std::string FailsLine(const FailurePoint& point) {
  const std::string tail = std::string(machine::OperationName(point.operation)) + " " + std::to_string(point.nth);
  switch (point.line) {
    case machine::NamedBy::Device: return "device " + std::to_string(point.device) + " fails " + tail;
    case machine::NamedBy::EndpointService: return "endpoint-service fails " + tail;
    default: return "shell fails " + tail;
  }
}

RunVerdict RunWithDetectors(const Scenario& scenario, const std::vector<FailurePoint>& failures, Machine& machine,
                            CleanRun* clean, const CleanRun* guard, int deliveryPoint) {
  const Scenario run = WithFailures(scenario, failures);
  if (deliveryPoint > 0 && !machine.SetDelivery({Delivery::Rule::AtPoint, deliveryPoint})) {
    return Broken(0, "machine error", "this machine cannot choose where card events are handled");
  }
  const std::map<int, std::set<uint32_t>> failingResumes = FailingResumes(run);
  // A device's cookies may stay paused once the service has refused a resume of theirs (on a
  // line that made one of the device's ResumeEvents calls fail), until a line leaves nothing of the
  // device paused: the module cannot resume before the service answers again, and it learns that
  // only at its next call. Whether it then resumes is for the files' own checks to pin.
  std::map<int, int> resumeCallsSeen;
  std::set<int> resumeRefused;
  auto mayStayPaused = [&](int device) {
    const int calls = machine.CallsMade(machine::NamedBy::Device, device, machine::Operation::ResumeEvents);
    const auto found = failingResumes.find(device);
    if (found != failingResumes.end()) {
      const std::set<uint32_t>& failing = found->second;
      bool refused = failing.count(0) > 0;
      for (int call = resumeCallsSeen[device] + 1; call <= calls && !refused; ++call)
        refused = failing.count(static_cast<uint32_t>(call)) > 0;
      if (refused) resumeRefused.insert(device);
    }
    resumeCallsSeen[device] = calls;
    return resumeRefused.count(device) > 0;
  };
  std::map<std::string, RegData> baseline;
  std::set<std::string> changed;
  if (guard) {
    for (const auto& [name, value] : guard->baseline) baseline[name] = value;
    changed.insert(guard->changed.begin(), guard->changed.end());
  }
  std::map<std::string, RegData> before = GuardedValues(machine);  // as the line before the first start left them
  bool started = false;
  bool running = false;
  std::optional<RunVerdict> verdict;

  // The guarded values against the clean run's: every one it never changed is as it was.
  // Every guarded value there was when the module first started, and that the clean run never
  // changed or deleted, is still there as it was: nothing stored is lost or corrupted. A value
  // that a faulty run adds is not judged: where a failure left the card elsewhere, remembering its
  // layout is the module's job.
  auto checkValues = [&](int line) {
    const std::map<std::string, RegData> now = GuardedValues(machine);
    for (const auto& [name, was] : baseline) {
      const auto found = now.find(name);
      if (found != now.end() && found->second == was) continue;
      if (clean) {
        changed.insert(name);
      } else if (!changed.count(name)) {
        const std::string value = found == now.end() ? std::string("deleted") : "now " + DescribeRegData(found->second);
        verdict = Broken(line, "changed value", name + " is " + value + "; the clean run kept " + DescribeRegData(was));
        return false;
      }
    }
    return true;
  };

  auto afterCommand = [&](const Command& command) {
    if (IsStart(command) && !started) {
      started = true;
      if (clean) {
        for (const auto& [name, value] : before) baseline[name] = value;
      }
    }
    if (IsStart(command)) running = true;
    if (std::holds_alternative<Stop>(command.operation) || std::holds_alternative<Unload>(command.operation)) running = false;
    if (!started) {
      before = GuardedValues(machine);
      return true;
    }
    const int devices = static_cast<int>(run.deviceNames.size());
    for (int device = 0; device < devices; ++device) {
      const bool excused = mayStayPaused(device);
      const int paused = machine.CardPausedCookies(device);
      if (paused == 0) resumeRefused.erase(device);
      if (paused && !excused) {
        verdict = Broken(command.line, "paused",
                         "device " + std::to_string(device) + " has " + std::to_string(paused) + " cookie(s) left paused");
        return false;
      }
    }
    return checkValues(command.line);
  };

  std::ostream nowhere(nullptr);  // without the trace the runner writes nothing
  const RunResult result = RunScenario(run, machine, false, nowhere, afterCommand);
  if (verdict) return *verdict;
  if (result.unsettledLine) return Broken(result.unsettledLine, "did not settle", "the module kept causing work");
  if (!result.machineError.empty()) return Broken(result.machineErrorLine, "machine error", result.machineError);
  if (deliveryPoint > 0) {
    for (const CheckFailure& failure : result.failures) {
      const Command* command = CommandAt(run, failure.line);
      if (command && IsCountCheck(command->operation)) continue;
      return Broken(failure.line, "check", failure.text + ": actual " + failure.actual);
    }
  }
  if (running) {
    machine.Stop();
    if (!machine.Settle()) return Broken(0, "did not settle", "the stop after the file's last line");
  }
  if (auto left = LeftAfterStop(machine, run)) return *left;
  if (started && !checkValues(0)) return *verdict;
  if (clean) {
    const int devices = static_cast<int>(run.deviceNames.size());
    for (int device = 0; device < devices; ++device) {
      for (machine::Operation operation : machine::OperationsNamedBy(machine::NamedBy::Device)) {
        clean->calls.push_back({{machine::NamedBy::Device, device, operation, 0},
                                machine.CallsMade(machine::NamedBy::Device, device, operation)});
      }
    }
    for (machine::NamedBy line : {machine::NamedBy::EndpointService, machine::NamedBy::Shell}) {
      for (machine::Operation operation : machine::OperationsNamedBy(line)) {
        clean->calls.push_back({{line, 0, operation, 0}, machine.CallsMade(line, 0, operation)});
      }
    }
    for (const auto& [name, value] : baseline) clean->baseline.emplace_back(name, value);
    clean->changed.assign(changed.begin(), changed.end());
    clean->deliveryPoints = machine.DeliveryPoints();
    // The clean run is the file as written: its own checks must hold there, or what the faulty
    // runs are measured against is already wrong.
    if (!result.failures.empty()) {
      const CheckFailure& first = result.failures.front();
      return Broken(first.line, "check", first.text + ": actual " + first.actual);
    }
  }
  return RunVerdict{};
}

std::string RerunnableScenario(const std::string& fileText, const Scenario& scenario,
                               const std::vector<FailurePoint>& failures, const RunVerdict& verdict,
                               int deliveryPoint) {
  auto start = std::find_if(scenario.commands.begin(), scenario.commands.end(), IsStart);
  const int insertBefore = start == scenario.commands.end() ? 0 : start->line;
  std::string added = failures.empty() ? "# tavrin-sim --sweep: as written, " : "# tavrin-sim --sweep: with the failure below, ";
  added += verdict.line ? "line " + std::to_string(verdict.line + (insertBefore && verdict.line >= insertBefore
                                                                       ? static_cast<int>(failures.size()) + 1
                                                                       : 0)) +
                              " of this file"
                        : std::string("the end of this file (after a stop)");
  added += " broke the promise \"" + verdict.detector + "\": " + verdict.detail + "\n";
  if (deliveryPoint) {
    added += "# run it with `tavrin-sim --deliver " + std::to_string(deliveryPoint) +
             "`: that card event is handled inside the device service call it came during\n";
  }
  for (const FailurePoint& point : failures) added += FailsLine(point) + "\n";
  std::string text;
  std::istringstream lines(fileText);
  int number = 0;
  bool inserted = false;
  for (std::string line; std::getline(lines, line);) {
    if (++number == insertBefore) {
      text += added;
      inserted = true;
    }
    text += line + "\n";
  }
  if (!inserted) text += added;
  return text;
}

int RunSweep(const std::vector<std::string>& paths, const SweepOptions& options, const MachineFactory& factory,
             std::ostream& out, std::ostream& err) {
  std::vector<File> files;
  bool unreadable = false;
  for (const std::string& path : paths) {
    ScenarioFile loaded = LoadScenarioFile(path, std::cin);
    if (!loaded.refusal.empty()) {
      err << loaded.refusal << "\n";
      unreadable = true;
      continue;
    }
    File file;
    file.path = path;
    file.text = std::move(loaded.text);
    file.scenario = std::move(loaded.scenario);
    files.push_back(std::move(file));
  }
  if (unreadable) return kExitUnreadable;

  Pool pool(options.jobs);
  // The clean runs first: they say which calls there are to fail.
  std::vector<Pool::Body> bodies;
  for (const File& file : files) {
    bodies.push_back([&factory, &file] {
      CleanRun clean;
      std::unique_ptr<Machine> machine = factory();
      const RunVerdict verdict = RunWithDetectors(file.scenario, {}, *machine, &clean, nullptr);
      return Report(verdict, &clean);
    });
  }
  std::vector<CleanRun> cleans(files.size());
  std::vector<RunVerdict> cleanVerdicts;
  {
    Progress progress(options.progress, "sweep", "clean runs", bodies.size());
    cleanVerdicts = pool.Run(bodies, &cleans, progress);
  }

  std::vector<Case> cases;
  for (size_t f = 0; f < files.size(); ++f) {
    files[f].clean = cleans[f];
    files[f].cleanVerdict = cleanVerdicts[f];
    cases.push_back({f, {}, cleanVerdicts[f]});
    std::vector<FailurePoint> points;
    for (const auto& [site, count] : files[f].clean.calls) {
      for (int nth = 1; nth <= count; ++nth) {
        FailurePoint point = site;
        point.nth = static_cast<uint32_t>(nth);
        points.push_back(point);
      }
    }
    for (const FailurePoint& point : points) cases.push_back({f, {point}, {}});
    for (int at = 1; at <= files[f].clean.deliveryPoints; ++at) cases.push_back({f, {}, {}, at});
    Draw draw;
    for (int pair = 0; pair < options.pairs && points.size() >= 2; ++pair) {
      const size_t first = draw.Below(points.size());
      size_t second = draw.Below(points.size() - 1);
      if (second >= first) ++second;
      cases.push_back({f, {points[first], points[second]}, {}});
    }
  }

  bodies.clear();
  std::vector<size_t> faulty;  // the cases still to run
  for (size_t c = 0; c < cases.size(); ++c) {
    if (cases[c].failures.empty() && !cases[c].deliveryPoint) continue;
    faulty.push_back(c);
    const File& file = files[cases[c].file];
    const std::vector<FailurePoint>& failures = cases[c].failures;
    const int point = cases[c].deliveryPoint;
    bodies.push_back([&factory, &file, &failures, point] {
      std::unique_ptr<Machine> machine = factory();
      return Report(RunWithDetectors(file.scenario, failures, *machine, nullptr, &file.clean, point), nullptr);
    });
  }
  std::vector<RunVerdict> verdicts;
  {
    Progress progress(options.progress, "sweep", "runs", bodies.size());
    verdicts = pool.Run(bodies, nullptr, progress);
  }
  for (size_t i = 0; i < faulty.size(); ++i) cases[faulty[i]].verdict = verdicts[i];

  // The report: each broken run, one line per operation, the closing count, the smallest case.
  struct Tally {
    int runs = 0;
    int clean = 0;
  };
  std::vector<std::string> labels;
  std::map<std::string, Tally> tallies;
  for (machine::NamedBy line : {machine::NamedBy::Device, machine::NamedBy::EndpointService, machine::NamedBy::Shell}) {
    for (machine::Operation operation : machine::OperationsNamedBy(line)) labels.push_back(OperationLabel(line, operation));
  }
  labels.push_back(kDeliveryLabel);
  labels.push_back("pairs");
  int passed = 0;
  int failed = 0;
  const Case* smallest = nullptr;
  auto size = [&files](const Case& c) {
    const uint32_t nth = c.failures.empty() ? 0 : c.failures.front().nth;
    return std::make_tuple(files[c.file].scenario.commands.size(), c.failures.size(), nth);
  };
  for (const Case& c : cases) {
    if (c.failures.size() == 1) {
      Tally& tally = tallies[OperationLabel(c.failures[0].line, c.failures[0].operation)];
      ++tally.runs;
      tally.clean += !c.verdict.broken;
    } else if (c.failures.size() == 2) {
      ++tallies["pairs"].runs;
      tallies["pairs"].clean += !c.verdict.broken;
    } else if (c.deliveryPoint) {
      ++tallies[kDeliveryLabel].runs;
      tallies[kDeliveryLabel].clean += !c.verdict.broken;
    }
    if (!c.verdict.broken) {
      ++passed;
      continue;
    }
    ++failed;
    const File& file = files[c.file];
    out << "BROKEN " << CaseText(file, c) << ": " << VerdictText(CommandAt(file.scenario, c.verdict.line), c.verdict) << "\n";
    if (!smallest || size(c) < size(*smallest)) smallest = &c;
  }
  for (const std::string& label : labels) {
    if (label == "pairs" && options.pairs == 0) continue;
    const Tally& tally = tallies[label];
    out << "  " << label << ": " << tally.runs << " runs, " << tally.clean << " clean\n";
  }
  out << passed << " passed, " << failed << " failed\n";
  if (!smallest) return kExitPassed;
  const File& file = files[smallest->file];
  out << "\nThe smallest failing case, " << CaseText(file, *smallest) << ", as a scenario to rerun:\n\n"
      << RerunnableScenario(file.text, file.scenario, smallest->failures, smallest->verdict, smallest->deliveryPoint);
  return kExitCheckFailed;
}

}  // namespace scenario
