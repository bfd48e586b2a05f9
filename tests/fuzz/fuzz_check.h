// A broken promise ends a fuzz run the way a crash does, so libFuzzer keeps the input that broke it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Prints what broke and aborts: libFuzzer reports a deadly signal and writes the input out.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "\n==== fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Require(bool holds, const std::string& what) {
  if (!holds) Broken(what);
}

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += "\n  " + line;
  return all;
}

}  // namespace fuzz
