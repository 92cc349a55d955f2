#pragma once
// Boards per hour of a continuous run, over the last hour and since the run started. The caller
// passes every time in (the start, each board's finish, the moment it asks), so the figures follow
// from the finish times alone and tests need no clock. Not thread-safe: one owner feeds and asks.
//
// Both figures divide by the time the run has lasted up to `now` (at most an hour for the first):
// a run of ten minutes that finished 20 boards makes 120 boards per hour. Before any time has
// passed, or with no boards, the rate is 0. Asks go forward in time: an hour after the newest
// finish, older boards are forgotten (the memory holds at most an hour of boards).
#include <chrono>
#include <deque>

namespace Corvane {

class BoardRate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::hours kWindow{1};

  explicit BoardRate(TimePoint started) : m_started(started) {}

  // A board finished at this time. Times may come slightly out of order (slots report from their
  // own threads); a time before the start counts as the start.
  void Add(TimePoint finished);
  // Boards finished since the start.
  int Boards() const { return m_boards; }
  TimePoint Started() const { return m_started; }

  // Boards per hour finished in the hour up to `now` (the whole run while it is younger).
  double LastHour(TimePoint now) const;
  // Boards per hour since the start.
  double SinceStart(TimePoint now) const;

 private:
  TimePoint m_started;
  int m_boards = 0;
  // Finish times of the boards that may still fall into the last hour, oldest first.
  std::deque<TimePoint> m_recent;
};

}  // namespace Corvane
