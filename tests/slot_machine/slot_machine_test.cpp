// The slot's state machine alone: each transition with made-up times (what the slot does next and
// when), and every event refused in every state where it means nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/SlotMachine.h"

namespace {

using namespace std::chrono_literals;
using Corvane::Advance;
using Corvane::CyclePhase;
using Corvane::FailureClass;
using Corvane::SlotEvent;
using Corvane::SlotLife;
using Corvane::SlotPace;
using Corvane::SlotState;
using S = SlotState;
using E = SlotEvent;
using Clock = SlotLife::Clock;

const std::vector<S> kStates = {S::Idle,   S::AskingBoard, S::WaitingForBoard, S::Burning,
                                S::Done,   S::Failed,      S::RemoveBoard,     S::Stopped};
const std::vector<E> kEvents = {E::PortOpened, E::Armed, E::Answered,  E::Burned,
                                E::BurnFailed, E::Retry, E::Heard,     E::BoardGone,
                                E::Stop,       E::PortRemoved, E::Reset};

const Clock::time_point kStart{1000h};
constexpr auto kInterval = 700ms;  // the continuous mode's wait between waits for a board

struct TransitionCase {
  std::string name;
  // Before: state, mode, attempt, next step (from the start; nullopt: none).
  S from;
  bool cycling;
  int attempt;
  std::optional<std::chrono::milliseconds> dueBefore;
  E event;
  std::chrono::milliseconds at;  // the event's time, from the start
  // After.
  S to;
  bool cyclingAfter;
  int attemptAfter;
  std::optional<std::chrono::milliseconds> dueAfter;
};

const std::vector<TransitionCase> kCases = {
    // A batch: the run opens the port and sends the first request once it is under way.
    {"BatchPortOpened", S::Idle, false, 1, std::nullopt, E::PortOpened, 5ms, S::AskingBoard,
     false, 1, std::nullopt},
    {"BatchAnswer", S::AskingBoard, false, 1, 1250ms, E::Answered, 300ms, S::Burning, false, 1,
     std::nullopt},
    {"BatchBurned", S::Burning, false, 1, std::nullopt, E::Burned, 9000ms, S::Done, false, 1,
     std::nullopt},
    {"BatchFailedBurning", S::Burning, false, 1, std::nullopt, E::BurnFailed, 9000ms, S::Failed,
     false, 1, std::nullopt},
    {"BatchNoAnswer", S::AskingBoard, false, 1, 3000ms, E::BurnFailed, 3000ms, S::Failed, false,
     1, std::nullopt},
    // Stop during a wait for the answer: the slot looks at its start request at once.
    {"BatchStopWhileAsking", S::AskingBoard, false, 1, 1250ms, E::Stop, 400ms, S::Stopped, false,
     1, 400ms},
    {"BatchStopBeforeFirstRequest", S::AskingBoard, false, 1, std::nullopt, E::Stop, 400ms,
     S::Stopped, false, 1, std::nullopt},
    {"BatchStopWhileBurning", S::Burning, false, 1, std::nullopt, E::Stop, 400ms, S::Stopped,
     false, 1, std::nullopt},
    // The last request went unanswered before the stop: the board still fails.
    {"StoppedLastRequestUnanswered", S::Stopped, false, 1, std::nullopt, E::BurnFailed, 800ms,
     S::Failed, false, 1, std::nullopt},
    // Retries: the same board asked again at once, its attempt counted, in either mode.
    {"RetryBatch", S::Burning, false, 1, std::nullopt, E::Retry, 2000ms, S::AskingBoard, false, 2,
     2000ms},
    {"RetryAgain", S::Burning, false, 2, std::nullopt, E::Retry, 4000ms, S::AskingBoard, false, 3,
     4000ms},
    {"RetryContinuous", S::Burning, true, 1, std::nullopt, E::Retry, 2000ms, S::AskingBoard, true,
     2, 2000ms},
    {"RetriedBoardAnswers", S::AskingBoard, true, 2, 2000ms, E::Answered, 2100ms, S::Burning, true,
     2, std::nullopt},
    {"RetriedBoardBurned", S::Burning, false, 2, std::nullopt, E::Burned, 5000ms, S::Done, false,
     2, std::nullopt},
    // The continuous mode: open the device at once, then take boards one after another.
    {"ContinuousArmed", S::Idle, false, 1, std::nullopt, E::Armed, 10ms, S::WaitingForBoard, true,
     1, 10ms},
    {"ContinuousAnswer", S::WaitingForBoard, true, 1, 1010ms, E::Answered, 600ms, S::Burning, true,
     1, std::nullopt},
    // An ended board is asked at once whether it is still in its socket.
    {"ContinuousBurned", S::Burning, true, 1, std::nullopt, E::Burned, 8000ms, S::Done, true, 1,
     8000ms},
    {"ContinuousFailed", S::Burning, true, 3, std::nullopt, E::BurnFailed, 8000ms, S::Failed, true,
     3, 8000ms},
    {"DoneBoardHeard", S::Done, true, 1, 8100ms, E::Heard, 8050ms, S::RemoveBoard, true, 1,
     8100ms},
    {"FailedBoardHeard", S::Failed, true, 1, 8100ms, E::Heard, 8050ms, S::RemoveBoard, true, 1,
     8100ms},
    // A board gone: the next one is waited for after the interval, as its first attempt.
    {"DoneBoardGone", S::Done, true, 1, 8400ms, E::BoardGone, 8400ms, S::WaitingForBoard, true, 1,
     8400ms + kInterval},
    {"FailedBoardGone", S::Failed, true, 3, 8400ms, E::BoardGone, 8400ms, S::WaitingForBoard,
     true, 1, 8400ms + kInterval},
    {"RemovedBoardGone", S::RemoveBoard, true, 1, 9000ms, E::BoardGone, 9000ms,
     S::WaitingForBoard, true, 1, 9000ms + kInterval},
    {"ContinuousStopWhileWaiting", S::WaitingForBoard, true, 1, 1010ms, E::Stop, 500ms,
     S::Stopped, true, 1, std::nullopt},
    {"ContinuousStopWhileBurning", S::Burning, true, 1, std::nullopt, E::Stop, 500ms, S::Stopped,
     true, 1, std::nullopt},
    // From anywhere: the port leaves the table, or a new run begins.
    {"BurningPortRemoved", S::Burning, true, 2, std::nullopt, E::PortRemoved, 50ms, S::Idle, false,
     1, std::nullopt},
    {"WaitingPortRemoved", S::WaitingForBoard, true, 1, 1000ms, E::PortRemoved, 50ms, S::Idle,
     false, 1, std::nullopt},
    {"DoneReset", S::Done, false, 1, std::nullopt, E::Reset, 50ms, S::Idle, false, 1,
     std::nullopt},
    {"StoppedReset", S::Stopped, true, 2, std::nullopt, E::Reset, 50ms, S::Idle, false, 1,
     std::nullopt},
    {"IdleReset", S::Idle, false, 1, std::nullopt, E::Reset, 50ms, S::Idle, false, 1,
     std::nullopt},
};

void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

SlotPace Pace() {
  SlotPace pace;
  pace.requestInterval = kInterval;
  return pace;
}

class SlotTransitionTest : public testing::TestWithParam<TransitionCase> {};

TEST_P(SlotTransitionTest, NextStateAndStep) {
  const TransitionCase& c = GetParam();
  SlotLife life;
  life.state = c.from;
  life.cycling = c.cycling;
  life.attempt = c.attempt;
  life.since = kStart;
  if (c.dueBefore) life.stepDue = kStart + *c.dueBefore;

  ASSERT_TRUE(Advance(life, c.event, kStart + c.at, Pace()));
  EXPECT_EQ(life.state, c.to) << Corvane::SlotStateName(life.state);
  EXPECT_EQ(life.since, kStart + c.at);
  EXPECT_EQ(life.cycling, c.cyclingAfter);
  EXPECT_EQ(life.attempt, c.attemptAfter);
  ASSERT_EQ(life.stepDue.has_value(), c.dueAfter.has_value());
  if (c.dueAfter) {
    EXPECT_EQ(*life.stepDue, kStart + *c.dueAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Transitions, SlotTransitionTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TransitionCase>& param) {
                           return param.param.name;
                         });

// Every state meets every event: the transitions of the table happen, every other event is
// refused and leaves the life exactly as it was (a late step never moves a slot).
TEST(SlotMachine, EveryEventInEveryState) {
  std::set<std::pair<S, E>> accepted;
  for (const TransitionCase& c : kCases) accepted.insert({c.from, c.event});
  for (S state : kStates) {
    for (E event : kEvents) {
      SCOPED_TRACE(std::string(Corvane::SlotStateName(state)) + " + " +
                   Corvane::SlotEventName(event));
      SlotLife life;
      life.state = state;
      life.cycling = true;
      life.attempt = 2;
      life.since = kStart;
      life.stepDue = kStart + 5s;
      const bool moved = Advance(life, event, kStart + 1s, Pace());
      EXPECT_EQ(moved, Corvane::NextState(state, event).has_value());
      if (accepted.count({state, event}) != 0) {
        EXPECT_TRUE(moved) << "a transition of the table";
        continue;
      }
      if (event == E::PortRemoved || event == E::Reset) {
        // Every state: back to idle.
        EXPECT_TRUE(moved);
        EXPECT_EQ(life.state, S::Idle);
        continue;
      }
      EXPECT_FALSE(moved);
      EXPECT_EQ(life.state, state);
      EXPECT_EQ(life.since, kStart);
      EXPECT_EQ(life.attempt, 2);
      EXPECT_EQ(life.stepDue, kStart + 5s);
    }
  }
}

TEST(SlotMachine, ViewsSeeOnePhasePerState) {
  const std::vector<std::pair<S, CyclePhase>> phases = {
      {S::Idle, CyclePhase::WaitingForBoard},     {S::WaitingForBoard, CyclePhase::WaitingForBoard},
      {S::AskingBoard, CyclePhase::Burning},      {S::Burning, CyclePhase::Burning},
      {S::Done, CyclePhase::Done},                {S::Failed, CyclePhase::Failed},
      {S::RemoveBoard, CyclePhase::RemoveBoard},  {S::Stopped, CyclePhase::WaitingForBoard},
  };
  ASSERT_EQ(phases.size(), kStates.size());
  for (const auto& [state, phase] : phases) {
    EXPECT_EQ(Corvane::PhaseOf(state), phase) << Corvane::SlotStateName(state);
    EXPECT_EQ(Corvane::InProgress(state),
              state == S::AskingBoard || state == S::WaitingForBoard || state == S::Burning);
    EXPECT_EQ(Corvane::HasEnded(state),
              state == S::Done || state == S::Failed || state == S::RemoveBoard);
  }
}

// A board is burned again only for a failure a new attempt may cure: never for one that did not
// answer or whose line went (pulled out, another device).
TEST(SlotMachine, RetriesOnlyWhatANewAttemptMayCure) {
  const std::vector<std::pair<FailureClass, bool>> classes = {
      {FailureClass::None, false},          {FailureClass::Port, false},
      {FailureClass::Handshake, false},     {FailureClass::Transfer, true},
      {FailureClass::RateChange, true},     {FailureClass::Timeout, true},
      {FailureClass::EndUnconfirmed, true},
  };
  for (const auto& [failure, curable] : classes) {
    EXPECT_EQ(Corvane::RetryMayCure(failure), curable) << Corvane::FailureClassName(failure);
  }
}

}  // namespace
