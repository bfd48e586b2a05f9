// tavrin-sim [--trace] FILE...: runs scenario files against the module: on the simulated machine,
// or, built for Windows, on the real Tavrin.dll beside it (tools/tavrin-sim/wine_machine.h).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrin-sim/runner.h"
#ifdef _WIN32
#include <stdexcept>
#include <variant>

#include "tools/tavrin-sim/capture.h"
#include "tools/tavrin-sim/record.h"
#include "tools/tavrin-sim/wine_machine.h"
#include "tools/win/support/stall_report.h"
#else
#include "tools/tavrin-sim/sim_machine.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
#ifdef _WIN32
  // A run given a time (tools/wine/run-scenarios.sh gives each file one) that does not end within
  // it reports where it stalled and ends, before the script would have to kill it unheard.
  const winsupport::StallDeadline deadline(winsupport::StallSecondsFromEnvironment());
  if (!arguments.empty() && arguments[0] == "--capture") {
    if (arguments.size() != 2) {
      std::cerr << "usage: tavrin-sim --capture OUT.scn\n";
      return 2;
    }
    return scenario::RunCapture(arguments[1], std::cerr);
  }
  if (!arguments.empty() && arguments[0] == "--record") {
    int seconds = 0;
    if (arguments.size() != 3 || arguments[1].empty() || arguments[1].size() > 6 ||
        arguments[1].find_first_not_of("0123456789") != std::string::npos || (seconds = std::stoi(arguments[1])) < 1) {
      std::cerr << "usage: tavrin-sim --record SECONDS OUT.scn   (SECONDS at least 1)\n";
      return 2;
    }
    return scenario::RunRecord(seconds, arguments[2], std::cout, std::cerr);
  }
  // The capture of a file's set-up, made on this machine first (tools/wine/capture-tests.sh).
  if (arguments.size() == 3 && arguments[0] == "--capture-set-up")
    return scenario::RunSetUpCapture(arguments[1], arguments[2], std::cerr);
  // A module fault planted at the module's imports, for tools/wine/record-tests.sh: the files then
  // run with every layout the module writes into its memory changed.
  if (!arguments.empty() && arguments[0] == "--plant-memory-write-fault") {
    arguments.erase(arguments.begin());
    const scenario::CommandHook plant = [](const scenario::Command& command) {
      if (std::holds_alternative<scenario::Start>(command.operation) && !scenario::PlantMemoryWriteFault())
        throw std::runtime_error("the fault could not be planted: the module imports no RegSetValueExA");
      return true;
    };
    return scenario::RunCommandLine(arguments, scenario::MakeWineMachine, std::cout, std::cerr, scenario::WineSkipReason,
                                    nullptr, plant);
  }
  return scenario::RunCommandLine(arguments, scenario::MakeWineMachine, std::cout, std::cerr, scenario::WineSkipReason);
#else
  return scenario::RunCommandLine(
      arguments, [] { return std::make_unique<scenario::SimMachine>(); }, std::cout, std::cerr);
#endif
}
