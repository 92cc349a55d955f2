#include "BoardRate.h"

#include <algorithm>

namespace Corvane {

namespace {

// Boards per hour for `boards` finished over `span`; 0 for an empty span.
double PerHour(std::size_t boards, std::chrono::steady_clock::duration span) {
  if (span <= std::chrono::steady_clock::duration::zero()) return 0.0;
  const std::chrono::duration<double, std::ratio<3600>> hours = span;
  return static_cast<double>(boards) / hours.count();
}

}  // namespace

void BoardRate::Add(TimePoint finished) {
  finished = std::max(finished, m_started);
  ++m_boards;
  m_recent.insert(std::upper_bound(m_recent.begin(), m_recent.end(), finished), finished);
  // Nothing older than an hour before the newest board is asked for again (asks go forward).
  const TimePoint horizon = m_recent.back() - kWindow;
  while (m_recent.front() < horizon) m_recent.pop_front();
}

double BoardRate::LastHour(TimePoint now) const {
  const TimePoint from = std::max(m_started, now - std::chrono::steady_clock::duration(kWindow));
  // The hour is (now - 1 h, now]; a young run's window is the whole run, its start included.
  const auto first = from == m_started ? std::lower_bound(m_recent.begin(), m_recent.end(), from)
                                       : std::upper_bound(m_recent.begin(), m_recent.end(), from);
  const auto last = std::upper_bound(first, m_recent.end(), now);
  return PerHour(static_cast<std::size_t>(last - first), now - from);
}

double BoardRate::SinceStart(TimePoint now) const {
  return PerHour(static_cast<std::size_t>(m_boards), now - m_started);
}

}  // namespace Corvane
