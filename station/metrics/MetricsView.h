#pragma once
// The station's live figures, taken from what the burn controller tells its view: a BurnView
// that counts and then hands every call on to the view it wraps (the window's table or the
// console), so the controller knows nothing of metrics. Families (all labelled by station):
//   corvane_boards_total{socket,result}          boards ended: ok, failed, stopped
//   corvane_board_failures_total{socket,class}   failed boards by failure class
//   corvane_burn_duration_seconds                first answer to the end of a board's burn
//   corvane_socket_state{socket,state}           1 for each socket's present state, 0 otherwise
//   corvane_ledger_free_values{pool}, corvane_ledger_up   with a ledger
//   corvane_station_start_time_seconds, corvane_station_info{version}
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/BurnView.h"
#include "metrics/MetricsRegistry.h"

namespace Corvane::metrics {

// Free values per pool, or nothing when the ledger cannot be read right now.
using LedgerFreeValues = std::function<std::optional<std::map<std::string, long long>>()>;

class MetricsView : public BurnView {
 public:
  // `inner` must outlive this view. The start time is now.
  MetricsView(BurnView& inner, Registry& registry, std::string station, std::string version);

  // Read at each scrape (on the server's thread).
  void SetLedgerFreeValues(LedgerFreeValues source);

  void OnRowsRebuilt(const std::vector<int>& comPorts,
                     const std::vector<RowColour>& colours) override;
  void OnRowText(int row, const std::wstring& text) override;
  void OnRowMessage(int row, const Zemora::Message& message) override;
  void OnRowColour(int row, RowColour colour) override;
  void OnButtons(const ButtonsState& buttons) override;
  void OnPortOpening(int row) override;
  void OnPortOpenFailed(int comNumber, const std::wstring& reason) override;
  void ShowStationMessage(const std::wstring& text) override;
  void ShowPortMessage(int comNumber, const std::wstring& text) override;
  void OnStationMessage(const Zemora::Message& message) override;
  void OnPortMessage(int comNumber, const Zemora::Message& message) override;
  void OnPortFinished(const PortOutcome& outcome) override;
  void OnPortStopped(const PortOutcome& outcome) override;
  void OnSlotCycle(const SlotCycle& cycle) override;
  void OnBoardRecorded(const BoardRecord& record) override;
  void OnRunEnded(uint64_t runId, bool stopped) override;
  void OnFactoryTestReset() override;
  void OnFactorySlotBurned(int slot, int comNumber) override;
  bool DivertSlotInput(int slot) override;

 private:
  void CountBoard(int comNumber, const char* result);
  // A failed board: counted, and its failure's class.
  void CountFailure(const PortOutcome& outcome);
  void SetSocketState(int comNumber, const std::string& state);
  Labels Station(Labels more = {}) const;

  BurnView& m_inner;
  Registry& m_registry;
  const std::string m_station;
  std::mutex m_lock;
  std::vector<int> m_rows;  // row -> COM number
};

// "COM3" for 3: the socket label.
std::string SocketName(int comNumber);

}  // namespace Corvane::metrics
