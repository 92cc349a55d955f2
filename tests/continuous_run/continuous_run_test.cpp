// The continuous mode's run alone: boards taken and ended against the board limit, a new start
// forgetting the last run's count, and the intervals a slot's timed step waits.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/ContinuousRun.h"

namespace {

using namespace std::chrono_literals;
using Corvane::ContinuousRun;
using Corvane::ContinuousSettings;

struct CountCase {
  std::string name;
  int limit;  // 0: none
  // 'T' a board begins a burn, 'E' a taken board ends; what each step answers.
  std::string steps;
  std::vector<bool> answers;
  bool fullAtEnd;
};

const std::vector<CountCase> kCases = {
    {"NoLimitTakesEveryBoard", 0, "TTTEEE", {true, true, true, false, false, false}, false},
    {"LimitOfOne", 1, "TTE", {true, false, true}, true},
    // Two boards burn at once: the limit is reached when the second of them ends.
    {"LimitReachedByTheLastToEnd", 2, "TTTEE", {true, true, false, false, true}, true},
    // A board that came and went unanswered is taken and ended at once.
    {"BoardsThatCameAndWent", 3, "TETETE", {true, false, true, false, true, true}, true},
    {"RoomLeftAfterAnEnd", 3, "TTE", {true, true, false}, false},
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ContinuousRunCount : public testing::TestWithParam<CountCase> {};

TEST_P(ContinuousRunCount, TakesAndEndsAgainstTheLimit) {
  const CountCase& c = GetParam();
  ContinuousRun run;
  ContinuousSettings settings;
  settings.boardLimit = c.limit;
  run.Start(settings);
  ASSERT_EQ(c.steps.size(), c.answers.size());
  for (size_t n = 0; n < c.steps.size(); ++n) {
    const bool answer = c.steps[n] == 'T' ? run.Take() : run.BoardEnded();
    EXPECT_EQ(answer, c.answers[n]) << "step " << n << " (" << c.steps[n] << ")";
  }
  EXPECT_EQ(run.Full(), c.fullAtEnd);
}

INSTANTIATE_TEST_SUITE_P(Runs, ContinuousRunCount, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CountCase>& param) {
                           return param.param.name;
                         });

// A run ends once; the next start counts from nothing and keeps no interval at zero, which would
// make a slot's timed step spin.
TEST(ContinuousRun, StartEndAndStartAgain) {
  ContinuousRun run;
  EXPECT_FALSE(run.Running());
  EXPECT_FALSE(run.End());
  EXPECT_EQ(run.Settings().requestInterval, ContinuousSettings{}.requestInterval);

  ContinuousSettings settings;
  settings.boardLimit = 1;
  settings.requestInterval = 0ms;
  settings.removalInterval = 0ms;
  settings.presenceGap = 0ms;
  run.Start(settings);
  EXPECT_TRUE(run.Running());
  EXPECT_EQ(run.Settings().requestInterval, 1ms);
  EXPECT_EQ(run.Settings().removalInterval, 1ms);
  EXPECT_EQ(run.Settings().presenceGap, 0ms);
  EXPECT_TRUE(run.Take());
  EXPECT_TRUE(run.Full());
  EXPECT_TRUE(run.End());
  EXPECT_FALSE(run.End());
  EXPECT_FALSE(run.Running());
  // The settings outlive the run: a slot's transitions still read its interval.
  EXPECT_EQ(run.Settings().boardLimit, 1);

  run.Start(settings);
  EXPECT_FALSE(run.Full());
  EXPECT_TRUE(run.Take());
  EXPECT_TRUE(run.BoardEnded());
}

}  // namespace
