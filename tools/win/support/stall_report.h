// What a Windows test program shows when it stalls, before it is ended: what it knows it was doing
// (the parts its pieces add) and what each thread of it and of the programs it works with is doing
// (winedbg's backtrace of every thread, under Wine). A stall seen once on a loaded machine is then
// diagnosed from the log of that run. Nothing of it runs while nothing stalls.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

#include "platform/owners.h"

namespace winsupport {

// A part of every stall report for as long as it lives: `describe` gives what the program knows
// now, as lines. It runs on the reporting thread while the program's other threads may be stuck
// anywhere, holding anything: it takes no lock they may hold without trying first, and bounds every
// call it makes out of the process.
class StallPart {
 public:
  explicit StallPart(std::function<std::string()> describe);
  ~StallPart();
  StallPart(const StallPart&) = delete;
  StallPart& operator=(const StallPart&) = delete;

 private:
  std::function<std::string()> describe_;
};

// Writes `why`, every part, and the backtrace of every thread of the processes of this program's
// folder and of the speaker-setup tool (then of COM's activation service), to standard error, in
// about a minute at most and some hundreds of lines; returns once that is written. Writes to the
// handle itself, so a thread stuck inside the C runtime's output holds none of it up.
void ReportStall(const std::string& why);

// Reports a stall and ends the process (exit code 1, a failure) once `seconds` have passed, unless
// it is destroyed first; 0 watches nothing. While the program runs in time it costs one thread
// asleep on an event.
class StallDeadline {
 public:
  explicit StallDeadline(DWORD seconds);
  ~StallDeadline();
  StallDeadline(const StallDeadline&) = delete;
  StallDeadline& operator=(const StallDeadline&) = delete;

 private:
  static DWORD WINAPI Main(void* self);

  DWORD seconds_;
  tavrin::KernelHandle ended_;
  tavrin::KernelHandle thread_;
};

// The time a script gives the program before it is killed, less its margin, in TAVRIN_STALL_SECONDS
// (tools/wine/run-scenarios.sh sets it); 0 when it sets none.
DWORD StallSecondsFromEnvironment();

}  // namespace winsupport
