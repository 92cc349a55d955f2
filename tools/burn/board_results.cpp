/*
 * Collects each port's burn results as BoardResult records. Add appends every record to the
 * results log as a JSON line and keeps only the latest record per COM number in m_results. Count
 * keeps per-port tallies for the continuous mode. In continuous mode RecordBurnEnded writes a
 * board's record when its burn ends and marks the port as awaiting removal. The later RecordBoard
 * call for that board then adds only a "board-removed" record, or nothing. m_lock guards the maps,
 * the write-failure flag and every log write, and the two Print functions format the closing
 * tables from copies taken through Results and Tallies.
 */
#include "board_results.h"

#include <chrono>

#include "zemora/code_page.h"

namespace {

std::string Utf8(const std::wstring& text) { return Zemora::Unicode_to_UTF8(text); }

}  // namespace

Boards::Boards(const BurnOptions& options, std::string packageMd5, ResultsLog* log)
    : m_options(options), m_packageMd5(std::move(packageMd5)), m_log(log) {}

// An unknown port gives an empty device name rather than an error.
std::string Boards::Device(int com) const {
  auto it = m_devices.find(com);
  return it == m_devices.end() ? std::string() : it->second;
}

void Boards::Record(const Corvane::PortOutcome& outcome, bool stopped) {
  Add(FromOutcome(outcome, stopped));
}

// "stopped" wins over success, so a board that succeeded but was stopped is not "ok". Only a
// failure that was not stopped fills failureClass and failure; the other two outcomes leave them
// empty.
BoardResult Boards::FromOutcome(const Corvane::PortOutcome& outcome, bool stopped) const {
  BoardResult result = Base(outcome.comNumber);
  for (const auto& item : outcome.items) {
    result.items.push_back(BoardResultItem{Utf8(item.key), item.path, item.size, item.skipped});
  }
  result.bytes = outcome.bytesWritten;
  result.payloadBytes = outcome.payloadBytes;
  result.durationSeconds = std::chrono::duration<double>(outcome.finished - outcome.opened).count();
  result.handshakeRetries = outcome.handshakeRetries;
  result.naks = outcome.naksSeen;
  result.result = stopped ? "stopped" : outcome.success ? "ok" : "failed";
  result.identity = outcome.identity;
  result.label = outcome.label;
  if (!outcome.success && !stopped) {
    result.failureClass = Corvane::FailureClassName(outcome.failure);
    result.failure = FailureText(outcome);
  }
  return result;
}

// The board number is the port's tally plus one, read before Count increments that tally. For
// example, a tally of 3 gives board 4, which is stored as awaiting removal, and Count then raises
// the tally to 4.
void Boards::RecordBurnEnded(const Corvane::PortOutcome& outcome) {
  BoardResult result = FromOutcome(outcome, false);
  int board = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    board = m_tallies[result.com].boards + 1;
    m_awaitingRemoval[result.com] = board;
  }
  result.cycle = BoardResult::Cycle{};
  result.cycle->slot = outcome.slot;
  result.cycle->board = board;
  // Truncates toward zero: 1.2347 s becomes 1234 ms.
  result.cycle->burnMs = static_cast<long long>(result.durationSeconds * 1000);
  Count(result);
  Add(std::move(result));
}

// A board whose burn end was already recorded is found by erasing its port from m_awaitingRemoval,
// which also clears the mark so it is used once. A stopped board never takes that path and always
// gets a full record here.
void Boards::RecordBoard(const Corvane::BoardRecord& record) {
  const int com = record.outcome.comNumber;
  bool recorded = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    recorded = !record.stopped && m_awaitingRemoval.erase(com) != 0;
  }
  if (recorded) {
    // The board's record is written; its removal (when it left) is a record of its own, which
    // the report does not count as a board.
    if (!record.removed) return;
    JsonRecord removal;
    removal["time"] = UtcTimestamp();
    removal["kind"] = "board-removed";
    removal["station"] = m_station;
    removal["com"] = com;
    removal["slot"] = record.outcome.slot;
    removal["board"] = record.boardNumber;
    removal["wait_ms"] = record.waitedForBoard.count();
    removal["burn_ms"] = record.burning.count();
    removal["removal_ms"] = record.waitedForRemoval.count();
    Append(removal);
    return;
  }
  // A board not recorded at its burn end, such as a stopped one, gets its whole record now,
  // together with its cycle timings.
  BoardResult result = FromOutcome(record.outcome, record.stopped);
  // From the board's answer to the end of its burn: the port stays open between boards.
  result.durationSeconds = std::chrono::duration<double>(record.burning).count();
  result.cycle = BoardResult::Cycle{record.outcome.slot,
                                    record.boardNumber,
                                    record.waitedForBoard.count(),
                                    record.burning.count(),
                                    record.waitedForRemoval.count(),
                                    record.removed};
  Count(result);
  Add(std::move(result));
}

// Only the exact strings "ok" and "stopped" are counted apart; every other result only raises the
// board count.
void Boards::Count(const BoardResult& result) {
  std::lock_guard<std::mutex> lock(m_lock);
  BoardTally& tally = m_tallies[result.com];
  tally.device = result.device;
  ++tally.boards;
  if (result.result == "ok") ++tally.ok;
  if (result.result == "stopped") ++tally.stopped;
}

// Locks, then writes; AppendLocked itself must only be called with m_lock held.
void Boards::Append(const JsonRecord& record) {
  std::lock_guard<std::mutex> lock(m_lock);
  AppendLocked(record);
}

// With no log, or a closed one, the record is dropped silently. The first failed write prints one
// message, and m_writeFailed then stays true so later failures stay quiet.
void Boards::AppendLocked(const JsonRecord& record) {
  if (m_log != nullptr && m_log->IsOpen() && !m_log->AppendJson(record)) {
    if (!m_writeFailed) {
      std::fprintf(stderr, "corvane-burn: cannot write the results file: %s\n",
                   m_log->LastError().c_str());
    }
    m_writeFailed = true;
  }
}

// Returns a copy taken under the lock, so the caller can read it without holding m_lock.
std::map<int, BoardTally> Boards::Tallies() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_tallies;
}

// Records a port that never produced an outcome, with a result string chosen by the caller; it is
// not counted in the tallies.
void Boards::RecordUnfinished(int com, const std::string& what, const std::wstring& text,
                              const std::string& failureClass) {
  BoardResult result = Base(com);
  result.result = what;
  result.failure = Utf8(text);
  result.failureClass = failureClass;
  Add(std::move(result));
}

bool Boards::Has(int com) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_results.count(com) != 0;
}

std::map<int, BoardResult> Boards::Results() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_results;
}

bool Boards::WriteFailed() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_writeFailed;
}

// Fills the fields that every record shares, taking a fresh UTC timestamp on each call.
BoardResult Boards::Base(int com) const {
  BoardResult result;
  result.time = UtcTimestamp();
  result.station = m_station;
  result.com = com;
  result.device = Device(com);
  result.package = m_options.package;
  result.packageMd5 = m_packageMd5;
  result.packageKeyId = m_packageKeyId;
  result.settingsDigest = m_settingsDigest;
  result.factory = m_options.factory;
  return result;
}

// What the operator was told about the port: the station's text, else the last message of the
// transfer about it, else its row.
std::string Boards::FailureText(const Corvane::PortOutcome& outcome) const {
  if (!outcome.failureText.empty()) return Utf8(outcome.failureText);
  if (m_view != nullptr) {
    const auto messages = m_view->MessagesFor(outcome.comNumber);
    if (!messages.empty()) return Utf8(messages.back());
    const std::wstring row = m_view->RowTextFor(outcome.comNumber);
    if (!row.empty()) return Utf8(row);
  }
  return Corvane::FailureClassName(outcome.failure);
}

// The log keeps every record, but m_results replaces any earlier record for the same port, so
// Results holds each port's latest.
void Boards::Add(BoardResult result) {
  std::lock_guard<std::mutex> lock(m_lock);
  AppendLocked(ResultToJson(result));
  m_results[result.com] = std::move(result);
}

// A listed port with no result gets no line but still counts in the total. For example, 3 ports, 2
// results and 1 "ok" print "1 of 3 boards burned". The retries column reads "handshake
// retries/NAKs", such as "2/5".
void PrintSummary(std::FILE* out, const std::vector<int>& ports,
                  const std::map<int, BoardResult>& results) {
  std::fprintf(out, "\n%-7s %-24s %-10s %5s %10s %8s %8s  %s\n", "port", "device", "result",
               "items", "bytes", "time", "retries", "failure");
  int good = 0;
  for (int com : ports) {
    auto it = results.find(com);
    if (it == results.end()) continue;
    const BoardResult& r = it->second;
    if (r.result == "ok") ++good;
    char time[32];
    std::snprintf(time, sizeof time, "%.2fs", r.durationSeconds);
    char retries[32];
    std::snprintf(retries, sizeof retries, "%d/%d", r.handshakeRetries, r.naks);
    const std::string failure =
        r.failureClass.empty() ? r.failure : "[" + r.failureClass + "] " + r.failure;
    std::fprintf(out, "COM%-4d %-24s %-10s %5zu %10llu %8s %8s  %s\n", r.com, r.device.c_str(),
                 r.result.c_str(), r.items.size(), static_cast<unsigned long long>(r.payloadBytes),
                 time, retries, failure.c_str());
  }
  std::fprintf(out, "%d of %zu boards burned\n", good, ports.size());
  std::fflush(out);
}


// Ports with no tally or with zero boards are left out of the table and the totals. The rate
// counts only "ok" boards: 30 ok over 1800 s gives 60 per hour, and a non-positive duration gives
// 0.
void PrintContinuousSummary(std::FILE* out, const std::vector<int>& ports,
                            const std::map<int, BoardTally>& tallies, double seconds) {
  std::fprintf(out, "\n%-7s %-24s %6s %6s %6s %7s\n", "port", "device", "boards", "ok", "failed",
               "stopped");
  int ok = 0;
  int total = 0;
  for (int com : ports) {
    auto it = tallies.find(com);
    if (it == tallies.end() || it->second.boards == 0) continue;
    const BoardTally& tally = it->second;
    ok += tally.ok;
    total += tally.boards;
    std::fprintf(out, "COM%-4d %-24s %6d %6d %6d %7d\n", com, tally.device.c_str(), tally.boards,
                 tally.ok, tally.Failed(), tally.stopped);
  }
  const double perHour = seconds > 0 ? static_cast<double>(ok) * 3600.0 / seconds : 0.0;
  std::fprintf(out, "%d of %d boards burned in %.1f s (%.0f boards per hour)\n", ok, total,
               seconds, perHour);
  std::fflush(out);
}
