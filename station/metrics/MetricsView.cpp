/*
 * Wraps another BurnView and turns the burn controller's calls into metric figures before passing
 * each call on unchanged. The constructor declares every family and sets the start-time and
 * version gauges. OnRowsRebuilt records which COM number each row shows, which OnPortOpening needs
 * because it is given only a row; it also seeds every socket's counters at zero. Socket state is
 * one gauge per socket and state, always written as a set so that exactly one reads 1. The ledger
 * figures come from a collector that runs at each scrape.
 */
#include "metrics/MetricsView.h"

#include <chrono>

namespace Corvane::metrics {

namespace {

const char* const kBoards = "corvane_boards_total";
const char* const kFailures = "corvane_board_failures_total";
const char* const kBurnTime = "corvane_burn_duration_seconds";
const char* const kSocketState = "corvane_socket_state";
const char* const kLedgerFree = "corvane_ledger_free_values";
const char* const kLedgerUp = "corvane_ledger_up";
const char* const kStartTime = "corvane_station_start_time_seconds";
const char* const kInfo = "corvane_station_info";

// Every state a socket can show; exactly one is 1 at a time.
const char* const kStates[] = {"idle",   "opening", "waiting_for_board", "burning",
                               "done",   "failed",  "remove_board"};
// What a slot's cycle phase shows as.
const char* PhaseState(CyclePhase phase) {
  // Indexed by the phase's enum value, so this list has to follow the order of CyclePhase. Each
  // name is also one of kStates, so SetSocketState can mark it.
  static const char* const kByPhase[] = {"waiting_for_board", "burning", "done", "failed",
                                         "remove_board"};
  return kByPhase[static_cast<int>(phase)];
}

// A default time point, the clock's epoch, marks a time that was never taken.
bool IsSet(std::chrono::steady_clock::time_point time) {
  return time != std::chrono::steady_clock::time_point();
}

}  // namespace

std::string SocketName(int comNumber) { return "COM" + std::to_string(comNumber); }

MetricsView::MetricsView(BurnView& inner, Registry& registry, std::string station,
                         std::string version)
    : m_inner(inner), m_registry(registry), m_station(std::move(station)) {
  m_registry.Declare(kBoards, Kind::Counter, "Boards whose burn ended, by socket and result.");
  m_registry.Declare(kFailures, Kind::Counter, "Failed boards by socket and failure class.");
  // From seconds for small images to ten minutes for a full flash at a low rate.
  m_registry.Declare(kBurnTime, Kind::Histogram,
                     "Time from a board's first answer to the end of its burn.",
                     {0.5, 1, 2, 5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600});
  m_registry.Declare(kSocketState, Kind::Gauge, "1 for the socket's present state, else 0.");
  m_registry.Declare(kLedgerFree, Kind::Gauge, "Values the identity ledger can still hand out.");
  m_registry.Declare(kLedgerUp, Kind::Gauge, "1 when the station could read its ledger.");
  m_registry.Declare(kStartTime, Kind::Gauge, "When the station started, in Unix seconds.");
  m_registry.Declare(kInfo, Kind::Gauge, "The station's program version.");
  // Wall-clock seconds since the Unix epoch, with a fraction; the steady clock would not give a
  // calendar time.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  m_registry.Set(kStartTime, Station(), now);
  // An info gauge: always 1, with the version carried as a label.
  m_registry.Set(kInfo, Station({{"version", std::move(version)}}), 1);
}

// The station label always comes first: Station({{"pool", "A"}}) gives {station, pool}.
Labels MetricsView::Station(Labels more) const {
  more.insert(more.begin(), {"station", m_station});
  return more;
}

void MetricsView::SetLedgerFreeValues(LedgerFreeValues source) {
  // The lambda keeps this, so the view must live as long as the registry can render. At each
  // scrape the old pool samples are cleared before the current ones are set, so a pool the ledger
  // no longer reports disappears. When the ledger cannot be read, up is 0 and no free values are
  // shown.
  m_registry.AddCollector([this, source = std::move(source)](Registry& registry) {
    const auto free = source();
    registry.Clear(kLedgerFree);
    registry.Set(kLedgerUp, Station(), free ? 1 : 0);
    if (!free) return;
    for (const auto& [pool, count] : *free) {
      registry.Set(kLedgerFree, Station({{"pool", pool}}), static_cast<double>(count));
    }
  });
}

void MetricsView::SetSocketState(int comNumber, const std::string& state) {
  // All of a socket's states in one step: a scrape never finds it in none or in two of them.
  std::vector<std::pair<Labels, double>> samples;
  // Seven samples, one per state; a state name outside kStates leaves all of them at 0.
  for (const char* name : kStates) {
    samples.emplace_back(Station({{"socket", SocketName(comNumber)}, {"state", name}}),
                         state == name ? 1 : 0);
  }
  m_registry.Set(kSocketState, samples);
}

void MetricsView::CountBoard(int comNumber, const char* result) {
  m_registry.Add(kBoards, Station({{"socket", SocketName(comNumber)}, {"result", result}}));
}

void MetricsView::CountFailure(const PortOutcome& outcome) {
  CountBoard(outcome.comNumber, "failed");
  m_registry.Add(kFailures, Station({{"socket", SocketName(outcome.comNumber)},
                                     {"class", FailureClassName(outcome.failure)}}));
}

void MetricsView::OnRowsRebuilt(const std::vector<int>& comPorts,
                                const std::vector<RowColour>& colours) {
  {
    // m_rows is also read by OnPortOpening, which may run on a different thread from the rebuild.
    std::lock_guard<std::mutex> lock(m_lock);
    m_rows = comPorts;
  }
  // Every socket's counters exist from the start, so that a rate over them is right from the
  // first board.
  for (int com : comPorts) {
    for (const char* result : {"ok", "failed", "stopped"}) {
      // Adding 0 creates the sample without counting a board.
      m_registry.Add(kBoards, Station({{"socket", SocketName(com)}, {"result", result}}), 0);
    }
    // Every socket in the rebuilt table starts as idle.
    SetSocketState(com, "idle");
  }
  m_inner.OnRowsRebuilt(comPorts, colours);
}

void MetricsView::OnRowText(int row, const std::wstring& text) { m_inner.OnRowText(row, text); }
// The messages go on whole: the view behind translates them by id.
void MetricsView::OnRowMessage(int row, const Zemora::Message& message) {
  m_inner.OnRowMessage(row, message);
}
void MetricsView::OnStationMessage(const Zemora::Message& message) {
  m_inner.OnStationMessage(message);
}
void MetricsView::OnPortMessage(int comNumber, const Zemora::Message& message) {
  m_inner.OnPortMessage(comNumber, message);
}
void MetricsView::OnRowColour(int row, RowColour colour) { m_inner.OnRowColour(row, colour); }
void MetricsView::OnButtons(const ButtonsState& buttons) { m_inner.OnButtons(buttons); }

void MetricsView::OnPortOpening(int row) {
  int com = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A row outside the table leaves com at 0, so the state is not changed, though the call still
    // goes on to the inner view.
    if (row >= 0 && static_cast<size_t>(row) < m_rows.size()) com = m_rows[static_cast<size_t>(row)];
  }
  if (com != 0) SetSocketState(com, "opening");
  m_inner.OnPortOpening(row);
}

void MetricsView::OnPortOpenFailed(int comNumber, const std::wstring& reason) {
  SetSocketState(comNumber, "failed");
  // A port that cannot be opened counts as a failure of class "port", but not as a board in
  // corvane_boards_total.
  m_registry.Add(kFailures, Station({{"socket", SocketName(comNumber)}, {"class", "port"}}));
  m_inner.OnPortOpenFailed(comNumber, reason);
}

void MetricsView::ShowStationMessage(const std::wstring& text) { m_inner.ShowStationMessage(text); }
void MetricsView::ShowPortMessage(int comNumber, const std::wstring& text) {
  m_inner.ShowPortMessage(comNumber, text);
}

void MetricsView::OnPortFinished(const PortOutcome& outcome) {
  if (outcome.success) {
    CountBoard(outcome.comNumber, "ok");
  } else {
    CountFailure(outcome);
  }
  // The burn time is observed only when both times were taken and are in order. It carries just
  // the station label, so it is not split by socket. A board that answers at t and finishes at t +
  // 12.3 s falls into the 20 s bucket.
  if (IsSet(outcome.answered) && IsSet(outcome.finished) && outcome.finished >= outcome.answered) {
    m_registry.Observe(kBurnTime, Station(),
                       std::chrono::duration<double>(outcome.finished - outcome.answered).count());
  }
  SetSocketState(outcome.comNumber, outcome.success ? "done" : "failed");
  m_inner.OnPortFinished(outcome);
}

void MetricsView::OnPortStopped(const PortOutcome& outcome) {
  CountBoard(outcome.comNumber, "stopped");
  // A stopped board goes back to idle rather than to failed.
  SetSocketState(outcome.comNumber, "idle");
  m_inner.OnPortStopped(outcome);
}

void MetricsView::OnSlotCycle(const SlotCycle& cycle) {
  SetSocketState(cycle.comNumber, PhaseState(cycle.phase));
  m_inner.OnSlotCycle(cycle);
}

void MetricsView::OnBoardRecorded(const BoardRecord& record) {
  // Every other board was counted when its port finished or stopped.
  if (record.unanswered) CountFailure(record.outcome);
  m_inner.OnBoardRecorded(record);
}
void MetricsView::OnRunEnded(uint64_t runId, bool stopped) { m_inner.OnRunEnded(runId, stopped); }
void MetricsView::OnFactoryTestReset() { m_inner.OnFactoryTestReset(); }
void MetricsView::OnFactorySlotBurned(int slot, int comNumber) {
  m_inner.OnFactorySlotBurned(slot, comNumber);
}
bool MetricsView::DivertSlotInput(int slot) { return m_inner.DivertSlotInput(slot); }

}  // namespace Corvane::metrics
