/*
 * Feeds each record into three SocketSummary levels at once: its socket, its station's total and
 * the whole line. Burn records and test records are counted by separate helpers. Station and
 * socket entries are made on first use through map operator[]. Only records of a plausible time
 * widen the time span or add to the per-minute counts.
 */
#include "line_summary.h"

#include <algorithm>
#include <vector>

namespace {

int64_t MinuteOf(int64_t timeMs) {
  constexpr int64_t kMinuteMs = 60 * 1000;
  // Rounds toward minus infinity so that times before 1970 fall in their own minute: -1 ms gives
  // (-1 - 60000 + 1) / 60000 = -1, not 0.
  return timeMs >= 0 ? timeMs / kMinuteMs : (timeMs - kMinuteMs + 1) / kMinuteMs;
}

void CountBurn(SocketSummary& s, const ReportRecord& r) {
  ++s.boards;
  if (r.result == "ok") {
    ++s.burned;
    if (r.hasDuration) s.burnTimes.Add(r.durationSeconds);
  } else if (r.result == "failed") {
    ++s.failed;
    // Failed records without a class are grouped under one key instead of an empty name.
    ++s.failureClasses[r.failureClass.empty() ? "unclassified" : r.failureClass];
  } else {
    ++s.other;
  }
}

void CountTest(SocketSummary& s, const ReportRecord& r) {
  ++s.tested;
  if (r.result != "ok") ++s.testFailures;
}

}  // namespace

double SocketSummary::Yield() const {
  // The guard avoids dividing by zero when no board either burned or failed.
  return HasYield() ? static_cast<double>(burned) / static_cast<double>(burned + failed) : 0;
}

void LineSummary::Add(const ReportRecord& r) {
  if (r.kind == ReportRecord::Kind::Removal) return;  // the board was counted by its burn
  if (r.kind == ReportRecord::Kind::Other) {
    ++m_otherKinds;
    return;
  }
  const bool plausible = r.timeMs >= kEarliestPlausibleMs && r.timeMs <= m_latestPlausibleMs;
  if (plausible) {
    m_firstMs = m_timedRecords == 0 ? r.timeMs : std::min(m_firstMs, r.timeMs);
    m_lastMs = m_timedRecords == 0 ? r.timeMs : std::max(m_lastMs, r.timeMs);
    ++m_timedRecords;
  } else {
    ++m_implausibleTimes;
  }
  ++m_records;
  // The temporary bound to the const reference lives until the end of the call, so name stays
  // valid below.
  const std::string& name = r.station.empty() ? std::string(kUnnamedStation) : r.station;
  StationSummary& station = m_stations[name];
  SocketSummary& socket = station.sockets[r.com];
  if (r.kind == ReportRecord::Kind::Burn) {
    m_identity.Add(r);
    CountBurn(socket, r);
    CountBurn(station.total, r);
    CountBurn(m_line, r);
    if (r.result == "ok" && plausible) ++station.burnedPerMinute[MinuteOf(r.timeMs)];
    return;
  }
  CountTest(socket, r);
  CountTest(station.total, r);
  CountTest(m_line, r);
  if (r.result != "ok") {
    m_testFailures.push_back(TestFailure{r.timeMs, name, r.com, r.result});
    // Dropping from the front keeps the newest kTestFailuresKept failures, in the order they were
    // read.
    if (m_testFailures.size() > kTestFailuresKept) m_testFailures.pop_front();
  }
}

std::vector<std::pair<std::string, uint64_t>> LineSummary::FailureClassesByCount() const {
  std::vector<std::pair<std::string, uint64_t>> classes(m_line.failureClasses.begin(),
                                                        m_line.failureClasses.end());
  // A stable sort keeps the map's name order among equal counts, which gives the ties by name.
  std::stable_sort(classes.begin(), classes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return classes;
}
