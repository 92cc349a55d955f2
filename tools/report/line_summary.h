#pragma once
// The line's yield, counted record by record: per station and per socket (COM number) the boards,
// their outcome, the burn times of the boards that burned, the failure classes and the factory
// test outcomes; per station the boards burned in each minute. Memory grows with the number of
// stations, sockets, failure classes and minutes covered, never with the number of records; only
// the identity check (identity_check.h) keeps one entry per identity value burned.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "burn_time_histogram.h"
#include "identity_check.h"
#include "report_record.h"

struct SocketSummary {
  uint64_t boards = 0;  // burn records
  uint64_t burned = 0;  // result "ok"
  uint64_t failed = 0;  // result "failed"
  uint64_t other = 0;   // stopped, not burned, or a result this report does not know
  BurnTimeHistogram burnTimes;                   // of the boards that burned
  std::map<std::string, uint64_t> failureClasses;  // of the failed boards
  uint64_t tested = 0;       // factory test records
  uint64_t testFailures = 0;  // factory test records whose result is not "ok"

  // burned / (burned + failed); boards stopped or never burned say nothing of the socket.
  double Yield() const;
  bool HasYield() const { return burned + failed > 0; }
};

struct StationSummary {
  SocketSummary total;
  std::map<int, SocketSummary> sockets;  // by COM number
  // Minutes since 1970 (UTC) -> boards burned: a month of a station is some 40 000 entries.
  std::map<int64_t, uint64_t> burnedPerMinute;
};

// A board that failed its factory test, for the list of the report.
struct TestFailure {
  int64_t timeMs = 0;
  std::string station;
  int com = 0;
  std::string result;
};

class LineSummary {
 public:
  // Records whose time lies outside [kEarliestPlausibleMs, latestPlausibleMs] come from a wrong
  // clock or a damaged file: they are counted (boards, yield) but left out of the time span and
  // the boards-per-hour chart, whose size they would blow up.
  static constexpr int64_t kEarliestPlausibleMs = 946684800000;  // 2000-01-01T00:00:00Z
  explicit LineSummary(int64_t latestPlausibleMs = INT64_MAX)
      : m_latestPlausibleMs(latestPlausibleMs) {}

  // How many factory test failures the list keeps: the last ones read (the others are counted).
  static constexpr size_t kTestFailuresKept = 1000;
  // The name shown for records that name no station.
  static constexpr const char* kUnnamedStation = "(unnamed)";

  void Add(const ReportRecord& record);

  const std::map<std::string, StationSummary>& Stations() const { return m_stations; }
  const SocketSummary& Line() const { return m_line; }
  // Failure classes of the whole line, most frequent first (ties by name).
  std::vector<std::pair<std::string, uint64_t>> FailureClassesByCount() const;
  const std::deque<TestFailure>& RecentTestFailures() const { return m_testFailures; }
  uint64_t OtherKinds() const { return m_otherKinds; }
  // Identity values burned on more than one board.
  const IdentityCheck& Identity() const { return m_identity; }
  // The span of the records of a plausible time; HasTimeSpan() is false when there are none.
  bool HasTimeSpan() const { return m_timedRecords > 0; }
  int64_t FirstTimeMs() const { return m_firstMs; }
  int64_t LastTimeMs() const { return m_lastMs; }
  uint64_t Records() const { return m_records; }
  // Records of an implausible time (see above).
  uint64_t ImplausibleTimes() const { return m_implausibleTimes; }
  int64_t LatestPlausibleMs() const { return m_latestPlausibleMs; }

 private:
  std::map<std::string, StationSummary> m_stations;
  SocketSummary m_line;
  std::deque<TestFailure> m_testFailures;
  uint64_t m_otherKinds = 0;
  IdentityCheck m_identity;
  uint64_t m_records = 0;
  uint64_t m_timedRecords = 0;  // records of a plausible time
  uint64_t m_implausibleTimes = 0;
  int64_t m_latestPlausibleMs;
  int64_t m_firstMs = 0;
  int64_t m_lastMs = 0;
};
