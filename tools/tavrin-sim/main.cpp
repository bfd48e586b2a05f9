// tavrin-sim [--trace] FILE...: runs scenario files against the module on the simulated machine.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrin-sim/runner.h"
#include "tools/tavrin-sim/sim_machine.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return scenario::RunCommandLine(
      arguments, [] { return std::make_unique<scenario::SimMachine>(); }, std::cout, std::cerr);
}
