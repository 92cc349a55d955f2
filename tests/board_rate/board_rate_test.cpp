// Boards per hour over the last hour and since the start, for runs given as finish times.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/BoardRate.h"

namespace {

using namespace std::chrono_literals;
using Corvane::BoardRate;

struct RateCase {
  std::string name;  // the test's name
  std::vector<std::chrono::seconds> finished;  // after the start, in the order reported
  std::chrono::seconds now;                    // after the start
  double lastHour;
  double sinceStart;
};

const std::vector<RateCase> kCases = {
    {"NothingYet", {}, 0s, 0, 0},
    {"NoTimePassed", {0s}, 0s, 0, 0},
    {"NoBoardsInTenMinutes", {}, 600s, 0, 0},
    // Younger than an hour: both figures are the run so far, scaled to an hour.
    {"TwentyBoardsInTenMinutes", std::vector<std::chrono::seconds>(20, 300s), 600s, 120, 120},
    {"BoardAtTheStartCounts", {0s, 1800s}, 1800s, 4, 4},
    // Older than an hour: the first figure forgets what finished before the last hour.
    {"SlowFirstHourQuickSecond", {600s, 1200s, 4000s, 4500s, 5000s, 5500s}, 7200s, 4, 3},
    {"BoardExactlyAnHourAgoHasLeft", {3600s, 7199s}, 7200s, 1, 1},
    {"IdleForAnHour", {100s, 200s, 300s}, 3900s + 3600s, 0, 3.0 / (7500.0 / 3600.0)},
    {"OutOfOrder", {500s, 100s, 3000s, 200s}, 3600s + 150s, 3, 4.0 / (3750.0 / 3600.0)},
    {"FinishBeforeTheStartIsTheStart", {-5s}, 1800s, 2, 2},
};

// Names the case in test lists and failures.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class BoardRateTest : public testing::TestWithParam<RateCase> {};

TEST_P(BoardRateTest, BoardsPerHour) {
  const RateCase& c = GetParam();
  const BoardRate::TimePoint start{1000h};
  BoardRate rate(start);
  for (const auto finished : c.finished) rate.Add(start + finished);
  EXPECT_EQ(rate.Boards(), static_cast<int>(c.finished.size()));
  EXPECT_NEAR(rate.LastHour(start + c.now), c.lastHour, 1e-9);
  EXPECT_NEAR(rate.SinceStart(start + c.now), c.sinceStart, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Runs, BoardRateTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RateCase>& param) {
                           return param.param.name;
                         });

// Hour after hour of a steady run, both figures stay at its pace.
TEST(BoardRate, LongRunForgetsOldBoards) {
  const BoardRate::TimePoint start{};
  BoardRate rate(start);
  // One board a minute for ten hours.
  for (int minute = 1; minute <= 600; ++minute) {
    rate.Add(start + std::chrono::minutes(minute));
    if (minute % 60 == 0) {
      const auto now = start + std::chrono::minutes(minute);
      EXPECT_NEAR(rate.LastHour(now), 60, 1e-9) << "minute " << minute;
      EXPECT_NEAR(rate.SinceStart(now), 60, 1e-9) << "minute " << minute;
    }
  }
  EXPECT_EQ(rate.Boards(), 600);
}

}  // namespace
