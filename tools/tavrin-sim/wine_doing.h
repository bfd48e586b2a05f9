// What the runner's Windows machine gives the report of a run that stalls (stall_report.h): the
// record its own thread keeps of what it is doing, and the machine's part of the report, which adds
// what the module's observation and the card's service hold of what is under way. Kept apart from
// the machine, which only writes the record as it goes and installs the part.
#pragma once
#include <windows.h>

#include <string>

#include "tools/tavrin-sim/wine_observation.h"
#include "tools/win/support/lock.h"
#include "tools/win/support/service_control.h"

namespace scenario {

// What the machine's own thread is doing, for the report of a run that stalls: the file's line it
// carries out or judges and the step of its own it is in (each since when). Written by that
// thread; the report only tries the lock, which is never held while anything waits.
class Doing {
 public:
  void Line(int line, const std::string& text);

  // While it lives, the machine's thread is in `step` (the step it was in before comes back after).
  class Step {
   public:
    Step(Doing& doing, std::string step);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Doing& doing_;
    std::string before_;
    DWORD beforeSince_ = 0;
  };

  std::string Describe();

 private:
  winsupport::Mutex lock_;
  int line_ = 0;
  std::string text_ = "none yet";
  DWORD lineSince_ = GetTickCount();
  std::string step_;
  DWORD stepSince_ = 0;
};

// For the report of a run that stalls: what the machine and the module's observation hold of
// what is under way, and what the card's service says it is busy with (asked from a thread of
// its own, within a bound: the service may be what stalls). `serviceControl` is the service's test
// control, or null where none was made.
std::string DescribeForStall(Doing& doing, Observation& seen, IDeviceServiceControl* serviceControl);

}  // namespace scenario
