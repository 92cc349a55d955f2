#pragma once
// corvane-burn's record of every board: filled as ports end (on the controller's threads),
// appended to the results file at once, and printed as the closing summary.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "burn_options.h"
#include "console_view.h"
#include "core/BurnView.h"
#include "results_log.h"

// The boards of one port in the continuous mode.
struct BoardTally {
  std::string device;
  int boards = 0;
  int ok = 0;
  int stopped = 0;
  int Failed() const { return boards - ok - stopped; }
};

class Boards {
 public:
  // log may be null (no results file).
  Boards(const BurnOptions& options, std::string packageMd5, ResultsLog* log);

  void SetDevices(std::map<int, std::string> devices) { m_devices = std::move(devices); }
  // The station named in every record (set before the burn starts).
  void SetStation(std::string station) { m_station = std::move(station); }
  // The key whose signature of the package the station verified ("" when none was checked).
  void SetPackageKeyId(std::string keyId) { m_packageKeyId = std::move(keyId); }
  // The settings file's digest at the start of the run (see SettingsDigest).
  void SetSettingsDigest(std::string digest) { m_settingsDigest = std::move(digest); }
  std::string Device(int com) const;
  // Where failure texts are looked up (messages and rows of the port).
  void SetView(const ConsoleView* view) { m_view = view; }

  // A port that ended (ok or failed), or that stop ended while it burned.
  void Record(const Corvane::PortOutcome& outcome, bool stopped = false);
  // Continuous mode: the end of a board's burn. Its record goes to the results file now, so a
  // crash before the board is taken out loses nothing; the removal adds a "board-removed" record.
  void RecordBurnEnded(const Corvane::PortOutcome& outcome);
  // A board of the continuous mode, once it left its socket or the mode ended: the removal of a
  // board recorded at the end of its burn, else (a burn that stop cut short) its whole record.
  void RecordBoard(const Corvane::BoardRecord& record);
  // The continuous mode's boards per port so far (each board's record went to the results file:
  // only the counts stay, so a long run does not grow).
  std::map<int, BoardTally> Tallies() const;
  // A port of the table that never got a slot: result "failed" or "not-burned".
  void RecordUnfinished(int com, const std::string& result, const std::wstring& text,
                        const std::string& failureClass);

  bool Has(int com) const;
  std::map<int, BoardResult> Results() const;
  bool WriteFailed() const;

 private:
  BoardResult Base(int com) const;
  BoardResult FromOutcome(const Corvane::PortOutcome& outcome, bool stopped) const;
  std::string FailureText(const Corvane::PortOutcome& outcome) const;
  void Add(BoardResult result);
  void Count(const BoardResult& result);
  void Append(const JsonRecord& record);
  // Appends the record to the results file, telling stderr once if the file cannot take it.
  // Under m_lock.
  void AppendLocked(const JsonRecord& record);

  const BurnOptions& m_options;
  const std::string m_packageMd5;
  ResultsLog* const m_log;
  std::map<int, std::string> m_devices;
  std::string m_station;
  std::string m_packageKeyId;
  std::string m_settingsDigest;
  const ConsoleView* m_view = nullptr;
  mutable std::mutex m_lock;
  std::map<int, BoardResult> m_results;
  std::map<int, BoardTally> m_tallies;  // continuous mode
  std::map<int, int> m_awaitingRemoval;  // COM -> board recorded at the end of its burn
  bool m_writeFailed = false;
};

// The per-board summary table, one line per port in port table order.
void PrintSummary(std::FILE* out, const std::vector<int>& ports,
                  const std::map<int, BoardResult>& results);
// The continuous mode's summary: boards per port by result, and boards per hour over the time
// the mode ran.
void PrintContinuousSummary(std::FILE* out, const std::vector<int>& ports,
                            const std::map<int, BoardTally>& tallies, double seconds);
