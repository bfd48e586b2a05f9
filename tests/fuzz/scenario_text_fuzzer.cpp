// The scenario parser on any text: scenario files are written by users, by hand. A file is parsed
// whole before anything runs; whatever it holds, the parser gives a scenario or the first error,
// with a line of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "tests/fuzz/fuzz_check.h"
#include "tools/tavrin-sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';

  const auto parsed = scenario::ParseScenario(text);
  if (const auto* error = std::get_if<scenario::ParseError>(&parsed)) {
    fuzz::Require(error->line >= 1 && static_cast<size_t>(error->line) <= lines,
                  "an error on line " + std::to_string(error->line) + " of a file of " + std::to_string(lines));
    fuzz::Require(!error->message.empty(), "an error without a message");
    return 0;
  }
  const auto& parsedScenario = std::get<scenario::Scenario>(parsed);
  int previous = 0;
  for (const scenario::Command& command : parsedScenario.commands) {
    fuzz::Require(command.line > previous && static_cast<size_t>(command.line) <= lines,
                  "a command on line " + std::to_string(command.line) + " out of order or past the end");
    previous = command.line;
    (void)scenario::IsCheck(command.operation);
  }
  return 0;
}
