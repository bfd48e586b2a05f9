// A list of lines as one text, a line each: what a failed check prints of a list.
#pragma once
#include <string>
#include <vector>

namespace test_text {

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

}  // namespace test_text
