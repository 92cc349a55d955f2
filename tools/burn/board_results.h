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

class Boards {
 public:
  // log may be null (no results file).
  Boards(const BurnOptions& options, std::string packageMd5, ResultsLog* log);

  void SetDevices(std::map<int, std::string> devices) { m_devices = std::move(devices); }
  // The station named in every record (set before the burn starts).
  void SetStation(std::string station) { m_station = std::move(station); }
  std::string Device(int com) const;
  // Where failure texts are looked up (messages and rows of the port).
  void SetView(const ConsoleView* view) { m_view = view; }

  // A port that ended (ok or failed), or that stop ended while it burned.
  void Record(const Corvane::PortOutcome& outcome, bool stopped = false);
  // A port of the table that never got a slot: result "failed" or "not-burned".
  void RecordUnfinished(int com, const std::string& result, const std::wstring& text,
                        const std::string& failureClass);

  bool Has(int com) const;
  std::map<int, BoardResult> Results() const;
  bool WriteFailed() const;

 private:
  BoardResult Base(int com) const;
  std::string FailureText(const Corvane::PortOutcome& outcome) const;
  void Add(BoardResult result);

  const BurnOptions& m_options;
  const std::string m_packageMd5;
  ResultsLog* const m_log;
  std::map<int, std::string> m_devices;
  std::string m_station;
  const ConsoleView* m_view = nullptr;
  mutable std::mutex m_lock;
  std::map<int, BoardResult> m_results;
  bool m_writeFailed = false;
};

// The per-board summary table, one line per port in port table order.
void PrintSummary(std::FILE* out, const std::vector<int>& ports,
                  const std::map<int, BoardResult>& results);
