// A scenario's text as the runner reads it, for the runner's tests: a text it refuses fails the
// test with the line, the reason and the text, and reads as an empty scenario.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tools/tavrin-sim/scenario.h"

namespace scenario {

inline Scenario Parse(const std::string& text) {
  auto parsed = ParseScenario(text);
  if (const ParseError* error = std::get_if<ParseError>(&parsed)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->message << "\n in:\n" << text;
    return {};
  }
  return std::get<Scenario>(parsed);
}

}  // namespace scenario
