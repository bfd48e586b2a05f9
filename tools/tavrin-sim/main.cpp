// tavrin-sim [--trace] FILE...: runs scenario files against the module: on the simulated machine,
// or, built for Windows, on the real Tavrin.dll beside it (tools/tavrin-sim/wine_machine.h).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrin-sim/runner.h"
#ifdef _WIN32
#include "tools/tavrin-sim/capture.h"
#include "tools/tavrin-sim/wine_machine.h"
#else
#include "tools/tavrin-sim/sim_machine.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
#ifdef _WIN32
  if (!arguments.empty() && arguments[0] == "--capture") {
    if (arguments.size() != 2) {
      std::cerr << "usage: tavrin-sim --capture OUT.scn\n";
      return 2;
    }
    return scenario::RunCapture(arguments[1], std::cerr);
  }
  // The capture of a file's set-up, made on this machine first (tools/wine/capture-tests.sh).
  if (arguments.size() == 3 && arguments[0] == "--capture-set-up")
    return scenario::RunSetUpCapture(arguments[1], arguments[2], std::cerr);
  return scenario::RunCommandLine(arguments, scenario::MakeWineMachine, std::cout, std::cerr, scenario::WineSkipReason);
#else
  return scenario::RunCommandLine(
      arguments, [] { return std::make_unique<scenario::SimMachine>(); }, std::cout, std::cerr);
#endif
}
