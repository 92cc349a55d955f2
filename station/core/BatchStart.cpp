// The start of a batch: the run's snapshot, the port opens (one after another with a stagger, or
// all together), then each opened port's session and its first start request. A stop while the
// ports open leaves nothing of the batch open.
#include <glog/logging.h>

#include <algorithm>
#include <thread>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "package/BurnItems.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

namespace {

// The factory test firmware in a factory burn, whatever package the station burns otherwise.
std::shared_ptr<const RunSnapshot> TakeBatchSnapshot(bool factoryMode) {
  if (!factoryMode) return TakeRunSnapshot(GetStationSettings());
  StationSettings factory = GetStationSettings();
  factory.items = FactoryItems();
  return TakeRunSnapshot(factory);
}

}  // namespace

class BurnController::BatchOpening {
 public:
  struct OpenedPort {
    size_t slot;
    int comNumber;
    std::chrono::steady_clock::time_point at;
  };

  BatchOpening(BurnController& controller, const RunSnapshot& run, std::vector<int> ports)
      : m_controller(controller),
        m_ports(std::move(ports)),
        m_openSettings(run.OpenSettings()),
        // After each open the batch pauses for its stagger (the station's OPEN_STAGGER_MS, else
        // the open wait); with no stagger the ports open together instead.
        m_stagger(run.openStagger.value_or(controller.m_timings.openSettle)),
        m_together(m_stagger.count() == 0),
        m_slotOfRow(m_ports.size(), kNoSlot),
        m_openedTogether(m_ports.size(), 0),
        m_leftOut(m_ports.size(), false) {}

  // The ports open one after another without the port list lock: a slow open never holds up a
  // slot that writes its progress.
  void Open() {
    if (m_together) OpenTogether();
    // A stop during the opens together leaves every port of the batch closed.
    m_stopped = m_together && m_controller.StopRequested();
    for (size_t row = 0; row < m_ports.size() && !m_stopped; ++row) OpenRow(row);
  }
  // A stop cut the opens short.
  bool Stopped() const { return m_stopped; }
  const std::vector<OpenedPort>& Opened() const { return m_opened; }
  // Nothing of this burn was sent: its open ports close, and its rows go white and say so, but
  // for those that already tell why they were left out.
  void Abandon();

 private:
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  // Each port of the table once, on the next slot while slots last, one thread per port: the
  // kernel's and the adapters' open times overlap instead of adding up.
  void OpenTogether();
  void OpenRow(size_t row);
  // The row's port opened: its slot, or false when it did not (a repeated port, a failed open).
  bool OpenRowPort(size_t row, PortSlot& slot, bool duplicate);
  void ShowOpenFailed(size_t row, PortSlot& slot, bool duplicate);
  // Together, a row without a slot either repeats an earlier row's port or found none left.
  bool RepeatsEarlierRow(size_t row) const {
    const auto earlier = m_ports.begin() + static_cast<std::ptrdiff_t>(row);
    return std::find(m_ports.begin(), earlier, m_ports[row]) != earlier;
  }
  // The row of the table as read at the start; a port list refresh may have moved it meanwhile.
  // Under the port table's lock.
  int RowLocked(size_t row) const {
    const PortRow* shown = m_controller.m_table.At(static_cast<int>(row));
    if (shown != nullptr && shown->comNumber == m_ports[row]) return static_cast<int>(row);
    return m_controller.m_table.Find(m_ports[row]);
  }

  BurnController& m_controller;
  const std::vector<int> m_ports;  // the port table as the batch read it
  const std::string m_openSettings;
  const std::chrono::milliseconds m_stagger;
  const bool m_together;
  std::vector<size_t> m_slotOfRow;     // together: the slot each row opened on
  std::vector<char> m_openedTogether;  // together: whether the row's port opened
  std::vector<OpenedPort> m_opened;
  std::vector<bool> m_leftOut;  // rows told they get no slot or no open
  bool m_stopped = false;
};

void BurnController::BatchOpening::OpenTogether() {
  std::vector<size_t> rows;
  for (size_t row = 0; row < m_ports.size() && rows.size() < m_controller.m_slots.size(); ++row) {
    if (RepeatsEarlierRow(row)) continue;
    m_slotOfRow[row] = rows.size();
    rows.push_back(row);
    m_controller.m_view.OnPortOpening(static_cast<int>(row));
  }
  std::vector<std::thread> openers;
  openers.reserve(rows.size());
  for (size_t row : rows) {
    openers.emplace_back([this, row] {
      PortSlot& slot = *m_controller.m_slots[m_slotOfRow[row]];
      std::lock_guard<std::mutex> open(slot.OpenLock());
      m_openedTogether[row] =
          slot.Comm().OpenPort(m_ports[row], m_openSettings, std::chrono::milliseconds(0));
    });
  }
  for (std::thread& opener : openers) opener.join();
}

void BurnController::BatchOpening::OpenRow(size_t row) {
  BurnController& c = m_controller;
  const int comNumber = m_ports[row];
  const bool repeated = m_together && m_slotOfRow[row] == kNoSlot && RepeatsEarlierRow(row);
  if (m_together ? m_slotOfRow[row] == kNoSlot && !repeated
                 : m_opened.size() == c.m_slots.size()) {
    // Every slot is taken: the rest of the ports wait for another burn.
    std::lock_guard<std::mutex> list(c.m_table.Lock());
    c.SetRowTextLocked(RowLocked(row), StationMessage(MessageId::NoSlot));
    m_leftOut[row] = true;
    return;
  }
  // Stop between the opens: the ports not yet opened stay closed.
  if (!m_together && c.StopRequested()) {
    m_stopped = true;
    return;
  }
  LOG(INFO) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], "
            << "opening Serial Port " << comNumber << " ";
  const bool duplicate =
      repeated || (!m_together &&
                   std::any_of(m_opened.begin(), m_opened.end(),
                               [&](const OpenedPort& o) { return o.comNumber == comNumber; }));
  PortSlot& slot =
      *c.m_slots[m_together ? (duplicate ? 0 : m_slotOfRow[row]) : m_opened.size()];
  const bool openedNow = OpenRowPort(row, slot, duplicate);
  if (!openedNow && !duplicate && c.StopRequested()) {
    m_stopped = true;  // the open's wait was cut short
    return;
  }
  if (!openedNow) {
    ShowOpenFailed(row, slot, duplicate);
    return;
  }
  std::lock_guard<std::mutex> list(c.m_table.Lock());
  c.SetRowTextLocked(RowLocked(row), Zemora::Message{});
  c.SetRowColourLocked(RowLocked(row), RowColour::Yellow);
  m_opened.push_back(OpenedPort{slot.Index(), comNumber, c.Now()});
}

bool BurnController::BatchOpening::OpenRowPort(size_t row, PortSlot& slot, bool duplicate) {
  if (duplicate) return false;
  if (m_together) return m_openedTogether[row] != 0;
  m_controller.m_view.OnPortOpening(static_cast<int>(row));
  std::lock_guard<std::mutex> open(slot.OpenLock());
  return slot.Comm().OpenPort(m_ports[row], m_openSettings, m_stagger);
}

void BurnController::BatchOpening::ShowOpenFailed(size_t row, PortSlot& slot, bool duplicate) {
  BurnController& c = m_controller;
  const int comNumber = m_ports[row];
  std::wstring reason;
  if (!duplicate) {
    const std::string error = slot.Comm().LastError();
    LOG(ERROR) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], COM" << comNumber
               << ": " << error;
    reason = Zemora::ANSI_to_Unicode(error);
  }
  {
    std::lock_guard<std::mutex> list(c.m_table.Lock());
    c.SetRowTextLocked(RowLocked(row), StationMessage(MessageId::OpenFailed));
    c.SetRowColourLocked(RowLocked(row), RowColour::Red);
  }
  if (!duplicate) c.m_view.OnPortOpenFailed(comNumber, reason);
  m_leftOut[row] = true;
}

void BurnController::BatchOpening::Abandon() {
  BurnController& c = m_controller;
  for (const OpenedPort& port : m_opened) c.m_slots[port.slot]->Comm().ClosePort();
  for (size_t index : m_slotOfRow) {
    if (index != kNoSlot) c.m_slots[index]->Comm().ClosePort();
  }
  std::lock_guard<std::mutex> list(c.m_table.Lock());
  for (size_t row = 0; row < m_ports.size(); ++row) {
    if (m_leftOut[row]) continue;
    c.SetRowColourLocked(RowLocked(row), RowColour::White);
    c.SetRowTextLocked(RowLocked(row), StationMessage(MessageId::Stopped));
  }
  c.m_table.finished = 0;
  c.m_table.sessions = 0;
  LOG(INFO) << "in function[" << "BurnController::StartBurn" << "], stopped while opening "
            << "the ports";
}

bool BurnController::StartBurn() {
  const std::shared_ptr<const RunSnapshot> run = TakeBatchSnapshot(m_bFactoryMode.load());
  if (!BeginIdentityRun(*run)) return false;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    NewRunLocked();
  }
  m_stateChanged.notify_all();

  std::vector<int> ports = ComPorts();
  if (ports.empty()) {
    m_view.OnStationMessage(StationMessage(MessageId::NoDevice));
    return false;
  }
  BatchOpening opens(*this, *run, std::move(ports));
  opens.Open();
  if (opens.Stopped()) {
    opens.Abandon();
    return false;
  }
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    m_table.finished = 0;
    m_table.sessions = static_cast<int>(opens.Opened().size());
  }
  if (opens.Opened().empty()) return false;
  BeginHandshakes(run, opens);
  return true;
}

void BurnController::BeginHandshakes(const std::shared_ptr<const RunSnapshot>& run,
                                     const BatchOpening& opens) {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    for (const BatchOpening::OpenedPort& port : opens.Opened()) {
      PortSlot& slot = *m_slots[port.slot];
      slot.session = NewSessionLocked(*run, slot, port.comNumber);
      slot.run = run;
      slot.outcome.slot = static_cast<int>(port.slot);
      slot.outcome.comNumber = port.comNumber;
      slot.outcome.opened = port.at;
      MoveLocked(slot, SlotEvent::PortOpened);
      m_portToSlot[port.comNumber] = port.slot;
    }
  }
  m_stateChanged.notify_all();

  // The buttons go to burning before any port can end, so a burn that ends at once still
  // returns the window to idle.
  SetBurnUiState(UI_BURNING);
  {
    // Each slot's thread sends its first start request now.
    std::lock_guard<std::mutex> lock(m_stateLock);
    const auto now = Now();
    for (const BatchOpening::OpenedPort& port : opens.Opened()) {
      m_slots[port.slot]->life.stepDue = now;
    }
  }
  for (const BatchOpening::OpenedPort& port : opens.Opened()) {
    m_slots[port.slot]->Wake().Interrupt();
  }
}

}  // namespace Corvane
