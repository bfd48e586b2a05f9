// Progress of a long run, against a clock the test moves: in place on a terminal, a line every
// few seconds in a log, nothing for a run that ends within the first interval.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/tavrin-sim/progress.h"

namespace scenario {
namespace {

struct Shown {
  std::ostringstream out;
  long long now = 0;
  ProgressSink Sink(bool terminal) {
    ProgressSink sink;
    sink.out = &out;
    sink.terminal = terminal;
    sink.now = [this] { return now; };
    return sink;
  }
};

TEST(RunnerProgress, ALogGetsALineEveryFewSeconds) {
  Shown shown;
  {
    Progress progress(shown.Sink(false), "sweep", "runs", 1000);
    for (size_t done = 1; done <= 1000; ++done) {
      shown.now += 20;  // 20 s in all
      progress.Update(done);
    }
  }
  EXPECT_EQ(shown.out.str(),
            "sweep: 250 of 1000 runs (25%)\nsweep: 500 of 1000 runs (50%)\nsweep: 750 of 1000 runs (75%)\n"
            "sweep: 1000 of 1000 runs (100%)\n");
}

TEST(RunnerProgress, AShortRunWritesNothingToALog) {
  Shown shown;
  {
    Progress progress(shown.Sink(false), "sweep", "runs", 3);
    for (size_t done = 1; done <= 3; ++done) {
      shown.now += Progress::kLogIntervalMs / 4;
      progress.Update(done);
    }
  }
  EXPECT_EQ(shown.out.str(), "");
}

TEST(RunnerProgress, ATerminalSeesOneLineRewrittenAndClearedAtTheEnd) {
  Shown shown;
  Progress progress(shown.Sink(true), "soak", "changes", 200);
  shown.now = Progress::kTerminalIntervalMs;
  progress.Update(100);
  shown.now += Progress::kTerminalIntervalMs / 2;
  progress.Update(150);  // too soon: not shown
  shown.now += Progress::kTerminalIntervalMs;
  progress.Update(2);  // a shorter line covers the longer one
  progress.Finish();
  progress.Finish();
  const std::string first = "soak: 100 of 200 changes (50%)";
  const std::string second = "soak: 2 of 200 changes (1%)";
  EXPECT_EQ(shown.out.str(), "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') + "\r" +
                                 std::string(second.size(), ' ') + "\r");
}

TEST(RunnerProgress, WithoutASinkNothingIsShown) {
  Progress progress(ProgressSink{}, "sweep", "runs", 10);
  progress.Update(10);  // and nothing to crash on
}

}  // namespace
}  // namespace scenario
