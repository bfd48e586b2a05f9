// How far a long run has come (the sweep's runs, the soak's changes), on standard error: a line
// rewritten in place while that is a terminal, else a line every few seconds, so that a log shows
// the run is alive without growing much. A run that ends within the first interval writes nothing
// to a log.
#pragma once
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

namespace scenario {

struct ProgressSink {
  std::ostream* out = nullptr;  // none: no progress shown
  bool terminal = false;        // rewrite one line in place
  // Milliseconds from any fixed point; a steady clock when not given.
  std::function<long long()> now;
};

// Standard error, as a terminal when it is one.
ProgressSink StandardErrorProgress();

class Progress {
 public:
  static constexpr long long kTerminalIntervalMs = 200;
  static constexpr long long kLogIntervalMs = 5000;

  // `what` names the run ("sweep"), `unit` what is counted ("runs").
  Progress(const ProgressSink& sink, std::string what, std::string unit, size_t total);
  ~Progress();  // as Finish
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the total are done now; shown when the interval has passed since the last showing.
  void Update(size_t done);
  // Clears the terminal's line; a log gets nothing more.
  void Finish();

 private:
  std::string Line() const;

  ProgressSink sink_;
  std::string what_;
  std::string unit_;
  size_t total_;
  size_t done_ = 0;
  long long last_;
  size_t shownWidth_ = 0;  // characters of the terminal's line to clear
  bool finished_ = false;
};

}  // namespace scenario
