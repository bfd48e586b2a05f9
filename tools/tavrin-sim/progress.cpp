/*
 * Turns a running count into a throttled status line. Update stores the count and, once enough
 * time has passed since the last showing, writes Line's text to the sink; Finish blanks what a
 * terminal still shows and silences later updates.
 */
#include "tools/tavrin-sim/progress.h"

#include <chrono>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define TAVRIN_ISATTY _isatty
#else
#include <unistd.h>
#define TAVRIN_ISATTY isatty
#endif

namespace scenario {
namespace {

long long SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressSink StandardErrorProgress() {
  ProgressSink sink;
  sink.out = &std::cerr;
  sink.terminal = TAVRIN_ISATTY(2) != 0;
  return sink;
}

Progress::Progress(const ProgressSink& sink, std::string what, std::string unit, size_t total)
    : sink_(sink), what_(std::move(what)), unit_(std::move(unit)), total_(total) {
  if (!sink_.now) sink_.now = SteadyMilliseconds;
  // Starting the clock here holds back the first showing for a full interval.
  last_ = sink_.now();
}

Progress::~Progress() { Finish(); }

std::string Progress::Line() const {
  // Rounds down, so 2 of 3 gives 66%; a zero total counts as complete, which avoids dividing by
  // zero.
  const size_t percent = total_ == 0 ? 100 : done_ * 100 / total_;
  return what_ + ": " + std::to_string(done_) + " of " + std::to_string(total_) + " " + unit_ + " (" +
         std::to_string(percent) + "%)";
}

void Progress::Update(size_t done) {
  done_ = done;
  if (!sink_.out || finished_) return;
  const long long now = sink_.now();
  if (now - last_ < (sink_.terminal ? kTerminalIntervalMs : kLogIntervalMs)) return;
  last_ = now;
  const std::string line = Line();
  if (sink_.terminal) {
    // Padded over whatever was longer before.
    *sink_.out << "\r" << line << std::string(shownWidth_ > line.size() ? shownWidth_ - line.size() : 0, ' ');
    // Leaves out the padding: when 37 characters follow 40, three spaces wipe the tail and only 37
    // need clearing later.
    shownWidth_ = line.size();
  } else {
    *sink_.out << line << "\n";
  }
  sink_.out->flush();
}

void Progress::Finish() {
  // The destructor comes here again after an explicit Finish.
  if (finished_) return;
  finished_ = true;
  if (sink_.out && sink_.terminal && shownWidth_ > 0) {
    *sink_.out << "\r" << std::string(shownWidth_, ' ') << "\r";
    sink_.out->flush();
  }
}

}  // namespace scenario
