#include "core/BurnController.h"

#include <glog/logging.h>

#include <algorithm>

#include "core/StationTexts.h"
#include "package/BurnItems.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {


BurnController::BurnController(BurnView& view, BurnTimings timings,
                               std::function<std::string(int comNumber)> resolveDevice)
    : m_view(view),
      m_timings(timings),
      m_resolveDevice(std::move(resolveDevice)),
      m_burnLabel(MessageId::Burn),
      m_factoryLabel(MessageId::Factory) {
  SerialControlOptions options;
  options.reopenWait = timings.reopenWait;
  options.settleWait = timings.openSettle;
  options.writeStallLimit = timings.writeStallLimit;
  options.resolveDevice = m_resolveDevice;
  // Stop ends the waits of a port open at once.
  options.pause = [this](std::chrono::milliseconds wait) { return OpenPause(wait); };
  for (size_t index = 0; index < m_slots.size(); ++index) {
    m_slots[index] = std::make_unique<PortSlot>(index, options);
  }
  for (size_t index = 0; index < m_slots.size(); ++index) {
    m_slots[index]->Thread() = std::thread(&BurnController::PortWorker, this, index);
  }
  m_silenceWatch = std::thread(&BurnController::SilenceWatch, this);
}

BurnController::~BurnController() {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_bShutdown = true;
  }
  m_stateChanged.notify_all();
  m_silenceWatch.join();
  for (auto& slot : m_slots) slot->Wake().Shutdown();
  for (auto& slot : m_slots) slot->Thread().join();
  for (auto& slot : m_slots) slot->Comm().ClosePort();
}

void BurnController::SetPrepare(PrepareFunc prepare) { m_prepare = std::move(prepare); }

bool BurnController::SameBurn(uint64_t burnId) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return !m_bShutdown && m_burnId == burnId;
}

bool BurnController::HoldsTicketLocked(const PortSlot& slot, const SlotTicket& ticket,
                                       bool requireBurning) const {
  return !m_bShutdown && slot.ticket == ticket && (!requireBurning || InProgress(slot.life.state));
}

std::chrono::steady_clock::time_point BurnController::Now() const {
  return m_timings.clock ? m_timings.clock() : std::chrono::steady_clock::now();
}

bool BurnController::MoveLocked(PortSlot& slot, SlotEvent event) {
  const SlotState from = slot.life.state;
  SlotPace pace;
  pace.requestInterval = m_cycle.requestInterval;
  if (!Advance(slot.life, event, Now(), pace)) return false;
  LOG(INFO) << "in function[" << "BurnController::MoveLocked" << "], slot " << slot.Index()
            << " COM" << slot.outcome.comNumber << ": " << SlotStateName(from) << " -> "
            << SlotStateName(slot.life.state) << " (" << SlotEventName(event) << ", attempt "
            << slot.life.attempt << ")";
  return true;
}

bool BurnController::HoldsTicket(const PortSlot& slot, const SlotTicket& ticket,
                                 bool requireBurning) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return HoldsTicketLocked(slot, ticket, requireBurning);
}

PortSlot* BurnController::SlotOfPort(int comNumber) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  auto it = m_portToSlot.find(comNumber);
  return it == m_portToSlot.end() ? nullptr : m_slots[it->second].get();
}

// ---------------------------------------------------------------------------------------------
// Port table

void BurnController::SetRowTextLocked(int row, const Zemora::Message& message) {
  PortRow* shown = m_table.At(row);
  if (shown == nullptr) return;
  shown->text = message.text;
  m_view.OnRowMessage(row, message);
}

void BurnController::SetRowColourLocked(int row, RowColour colour) {
  PortRow* shown = m_table.At(row);
  if (shown == nullptr) return;
  shown->colour = colour;
  m_view.OnRowColour(row, colour);
}

void BurnController::ClearRows() {
  std::lock_guard<std::mutex> list(m_table.Lock());
  // Every row, whatever this controller last wrote: a view may show more (an opening note, a
  // failure's reason) and clears it with the text.
  for (size_t row = 0; row < m_table.Rows().size(); ++row) {
    SetRowTextLocked(static_cast<int>(row), Zemora::Message{});
    SetRowColourLocked(static_cast<int>(row), RowColour::White);
  }
}

int BurnController::FindRow(int comNumber) const {
  std::lock_guard<std::mutex> lock(m_table.Lock());
  return m_table.Find(comNumber);
}

std::vector<int> BurnController::ComPorts() const {
  std::lock_guard<std::mutex> lock(m_table.Lock());
  return m_table.ComPorts();
}

std::wstring BurnController::RowText(int row) const {
  std::lock_guard<std::mutex> lock(m_table.Lock());
  const PortRow* shown = m_table.At(row);
  return shown != nullptr ? shown->text : std::wstring();
}

RowColour BurnController::GetRowColour(int row) const {
  std::lock_guard<std::mutex> lock(m_table.Lock());
  const PortRow* shown = m_table.At(row);
  return shown != nullptr ? shown->colour : RowColour::White;
}

SlotState BurnController::GetSlotState(int slot) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return slot >= 0 && slot < kSlotCount ? m_slots[static_cast<size_t>(slot)]->life.state
                                        : SlotState::Idle;
}

uint64_t BurnController::RunId() const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_burnId;
}

int BurnController::FinishedCount() const {
  std::lock_guard<std::mutex> lock(m_table.Lock());
  return m_table.finished;
}

int BurnController::SessionCount() const {
  std::lock_guard<std::mutex> lock(m_table.Lock());
  return m_table.sessions;
}

void BurnController::SetComPorts(std::vector<int> comPorts) {
  std::vector<PortOutcome> gone;
  std::vector<BoardRecord> records;
  bool allFinished = false;
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    std::vector<PortRow>& rows = m_table.Rows();
    rows.clear();
    for (int comNumber : comPorts) rows.push_back(PortRow{comNumber, {}, RowColour::White});
    for (auto& slotPtr : m_slots) {
      PortSlot& slot = *slotPtr;
      bool wasBurning = false;
      bool cycling = false;
      PortOutcome outcome;
      int comNumber = slot.Comm().GetCommPort();
      {
        // A cycling slot serves its port before it first opened it.
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (slot.life.cycling) comNumber = slot.cycle.comNumber;
      }
      if (m_table.Find(comNumber) != -1) continue;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        burnId = m_burnId;
        const SlotState state = slot.life.state;
        cycling = slot.life.cycling;
        if (state == SlotState::Idle && !cycling) continue;
        // The board of a burning port went away: the slot returns to idle, and its port counts
        // as failed so that the burn still ends. A cycling slot that waited had no board.
        wasBurning = state == SlotState::Burning ||
                     (state == SlotState::AskingBoard);
        if (wasBurning) {
          slot.outcome.failure = FailureClass::Port;
          slot.outcome.failureText = kTextPortRemoved;
          slot.outcome.failureMessage = StationMessage(MessageId::PortRemoved);
          slot.outcome.finished = Now();
          outcome = slot.outcome;
          if (cycling) {
            BoardRecord record;
            record.outcome = outcome;
            record.boardNumber = slot.cycle.boards;
            record.waitedForBoard = std::chrono::duration_cast<std::chrono::milliseconds>(
                outcome.opened - slot.cycle.waitSince);
            record.burning = std::chrono::duration_cast<std::chrono::milliseconds>(
                outcome.finished - outcome.opened);
            record.removed = true;
            records.push_back(record);
          }
        }
        MoveLocked(slot, SlotEvent::PortRemoved);
        // A cycling slot leaves the cycle; work of its old ticket stops.
        if (cycling) ++slot.ticket.generation;
      }
      m_stateChanged.notify_all();
      if (slot.Comm().IsOpen()) slot.Comm().ClosePort();
      if (wasBurning) {
        if (!cycling) ++m_table.finished;
        gone.push_back(outcome);
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      for (PortRow& row : rows) {
        auto it = m_portToSlot.find(row.comNumber);
        if (it == m_portToSlot.end()) continue;
        const PortSlot& slot = *m_slots[it->second];
        switch (slot.life.state) {
          case SlotState::AskingBoard:
          case SlotState::WaitingForBoard:
          case SlotState::Burning:
            row.colour = RowColour::Yellow;
            break;
          case SlotState::Done:
            row.colour = RowColour::Green;
            break;
          case SlotState::Failed:
            row.colour = RowColour::Red;
            break;
          case SlotState::RemoveBoard:
            row.colour = slot.cycle.result.success ? RowColour::Green : RowColour::Red;
            break;
          case SlotState::Idle:
          case SlotState::Stopped:
            break;
        }
      }
    }
    std::vector<RowColour> colours;
    for (const PortRow& row : rows) colours.push_back(row.colour);
    m_view.OnRowsRebuilt(m_table.ComPorts(), colours);
    allFinished = !gone.empty() && !m_bContinuousRunning.load() &&
                  m_table.finished == m_table.sessions;
  }
  for (const auto& outcome : gone) {
    SettleIdentity(outcome);
    m_view.OnPortFinished(outcome);
  }
  for (const auto& record : records) m_view.OnBoardRecorded(record);
  // The rebuilt rows show the cycling slots' phases again.
  for (auto& slot : m_slots) PublishCycle(*slot, true);
  if (allFinished) {
    EndBurnIfCurrent(burnId);
  }
}

// ---------------------------------------------------------------------------------------------
// Buttons

void BurnController::SetBurnUiState(BurnUiState state) {
  std::lock_guard<std::mutex> lock(m_uiLock);
  ApplyUiStateLocked(state);
}

void BurnController::ApplyUiStateLocked(BurnUiState state) {
  ButtonsState buttons;
  buttons.state = state;
  switch (state) {
    case UI_BUSY:
      buttons.enabled = false;
      break;
    case UI_BURNING:
      m_runOpen = true;
      m_burnLabel = MessageId::Stop;
      if (m_bFactoryMode.load()) m_factoryLabel = MessageId::FactoryBurning;
      m_bBurning.store(true);
      break;
    case UI_IDLE:
      m_burnLabel = MessageId::Burn;
      m_factoryLabel = MessageId::Factory;
      m_bBurning.store(false);
      if (m_stationLock) m_stationLock->Unlock();
      break;
  }
  buttons.burnLabel = Zemora::MessageSource(m_burnLabel);
  buttons.factoryLabel = Zemora::MessageSource(m_factoryLabel);
  buttons.burnLabelId = m_burnLabel;
  buttons.factoryLabelId = m_factoryLabel;
  m_view.OnButtons(buttons);
}

void BurnController::EndBurnIfCurrent(uint64_t burnId) {
  std::lock_guard<std::mutex> lock(m_uiLock);
  // A new burn bumps the number before its buttons change, so a late end of an old burn never
  // turns a new one idle.
  if (!SameBurn(burnId)) return;
  ApplyUiStateLocked(UI_IDLE);
  EndRunLocked(false);
}

void BurnController::EndRunLocked(bool stopped) {
  if (!m_runOpen) return;
  m_runOpen = false;
  m_view.OnRunEnded(RunId(), stopped);
}

bool BurnController::TakeStationLock() {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_stopRequested = false;
  }
  // A stored rate or limit that cannot be used stops the burn before anything is written.
  const std::wstring problem = StationSettingsProblem(GetStationSettings());
  if (!problem.empty()) {
    m_view.OnStationMessage(Zemora::TextMessage(problem));
    return false;
  }
  Zemora::Message refusal;
  {
    std::lock_guard<std::mutex> lock(m_uiLock);
    if (!m_stationLock || !m_stationLock->Held()) {
      m_stationLock = std::make_unique<StationLock>(StationRoot());
    }
    if (m_stationLock->TryLock()) return true;
    refusal = m_stationLock->Holder().empty()
                  ? StationMessage(MessageId::StationLockFailed,
                                   {Zemora::ANSI_to_Unicode(m_stationLock->Error())})
                  : StationMessage(MessageId::StationBusy,
                                   {Zemora::ANSI_to_Unicode(m_stationLock->Holder())});
  }
  LOG(ERROR) << "in function[" << "BurnController::TakeStationLock" << "], "
             << m_stationLock->Error();
  m_view.OnStationMessage(refusal);
  return false;
}

bool BurnController::PressBurn() {
  if (m_bBurning.load()) {
    StopBurn();
    return false;
  }
  if (!TakeStationLock()) return false;
  bool continuous = false;
  ContinuousSettings settings;
  {
    std::lock_guard<std::mutex> lock(m_uiLock);
    continuous = m_continuous;
    settings = m_continuousSettings;
  }
  ClearRows();
  SetBurnUiState(UI_BUSY);
  m_bFactoryMode.store(false);
  // The package is prepared once: the continuous mode burns it into every board until it ends.
  const bool started = (!m_prepare || m_prepare(false)) &&
                       (continuous ? StartContinuous(settings) : StartBurn());
  if (!started) SetBurnUiState(UI_IDLE);
  return started;
}

void BurnController::SetContinuous(bool on, ContinuousSettings settings) {
  std::lock_guard<std::mutex> lock(m_uiLock);
  m_continuous = on;
  m_continuousSettings = settings;
}

bool BurnController::IsContinuous() const {
  std::lock_guard<std::mutex> lock(m_uiLock);
  return m_continuous;
}

ContinuousSettings BurnController::GetContinuousSettings() const {
  std::lock_guard<std::mutex> lock(m_uiLock);
  return m_continuousSettings;
}

bool BurnController::PressFactory() {
  if (m_bBurning.load()) return false;
  if (!TakeStationLock()) return false;
  m_bFactoryMode.store(true);
  m_view.OnFactoryTestReset();
  ClearRows();
  SetBurnUiState(UI_BUSY);
  const bool started = (!m_prepare || m_prepare(true)) && StartBurn();
  if (!started) SetBurnUiState(UI_IDLE);
  return started;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool BurnController::StartBurn() {
  std::shared_ptr<const RunSnapshot> run;
  if (m_bFactoryMode.load()) {
    // The factory test firmware, whatever package the station burns otherwise.
    StationSettings factory = GetStationSettings();
    factory.items = FactoryItems();
    run = TakeRunSnapshot(factory);
  } else {
    run = TakeRunSnapshot(GetStationSettings());
  }
  if (!BeginIdentityRun(*run)) return false;
  const std::string openSettings = run->OpenSettings();
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_portToSlot.clear();
    burnId = ++m_burnId;
    for (auto& slot : m_slots) {
      slot->Reset();
      MoveLocked(*slot, SlotEvent::Reset);
      slot->ticket = SlotTicket{burnId, slot->ticket.generation + 1};
    }
  }
  m_stateChanged.notify_all();

  const std::vector<int> ports = ComPorts();
  if (ports.empty()) {
    m_view.OnStationMessage(StationMessage(MessageId::NoDevice));
    return false;
  }
  const auto stopRequested = [this] {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_stopRequested || m_bShutdown;
  };
  // Paints a row of the table as read above; a port list refresh may have moved it meanwhile.
  const auto rowOf = [this, &ports](size_t row) {
    const PortRow* shown = m_table.At(static_cast<int>(row));
    if (shown != nullptr && shown->comNumber == ports[row]) return static_cast<int>(row);
    return m_table.Find(ports[row]);
  };

  // The ports open one after another without the port list lock: a slow open never holds up a
  // slot that writes its progress. After each open the batch pauses for its stagger (the station's
  // OPEN_STAGGER_MS, else the open wait); with no stagger the ports open together instead.
  const std::chrono::milliseconds stagger = run->openStagger.value_or(m_timings.openSettle);
  const bool together = stagger.count() == 0;
  constexpr size_t kNoSlot = static_cast<size_t>(-1);
  std::vector<size_t> slotOfRow(ports.size(), kNoSlot);  // together: the slot each row opened on
  std::vector<char> openedTogether(ports.size(), 0);
  if (together) OpenTogether(ports, openSettings, slotOfRow, openedTogether);

  struct Opened {
    size_t slot;
    int comNumber;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Opened> opened;
  std::vector<bool> leftOut(ports.size(), false);  // rows told they get no slot or no open
  // A stop during the opens together leaves every port of the batch closed.
  bool stopped = together && stopRequested();
  for (size_t row = 0; row < ports.size() && !stopped; ++row) {
    const int comNumber = ports[row];
    // Together, a row without a slot either repeats an earlier row's port or found none left.
    const bool repeated =
        together && slotOfRow[row] == kNoSlot &&
        std::find(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(row), comNumber) !=
            ports.begin() + static_cast<std::ptrdiff_t>(row);
    if (together ? slotOfRow[row] == kNoSlot && !repeated : opened.size() == m_slots.size()) {
      // Every slot is taken: the rest of the ports wait for another burn.
      std::lock_guard<std::mutex> list(m_table.Lock());
      SetRowTextLocked(rowOf(row), StationMessage(MessageId::NoSlot));
      leftOut[row] = true;
      continue;
    }
    // Stop between the opens: the ports not yet opened stay closed.
    if (!together && stopRequested()) {
      stopped = true;
      break;
    }
    LOG(INFO) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], "
              << "opening Serial Port " << comNumber << " ";
    const bool duplicate =
        repeated || (!together && std::any_of(opened.begin(), opened.end(), [&](const Opened& o) {
          return o.comNumber == comNumber;
        }));
    PortSlot& slot = *m_slots[together ? (duplicate ? 0 : slotOfRow[row]) : opened.size()];
    bool openedNow = false;
    if (together) {
      openedNow = !duplicate && openedTogether[row] != 0;
    } else if (!duplicate) {
      m_view.OnPortOpening(static_cast<int>(row));
      std::lock_guard<std::mutex> open(slot.OpenLock());
      openedNow = slot.Comm().OpenPort(comNumber, openSettings, stagger);
    }
    if (!openedNow && !duplicate && stopRequested()) {
      stopped = true;  // the open's wait was cut short
      break;
    }
    if (!openedNow) {
      std::wstring reason;
      if (!duplicate) {
        const std::string error = slot.Comm().LastError();
        LOG(ERROR) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], COM"
                   << comNumber << ": " << error;
        reason = Zemora::ANSI_to_Unicode(error);
      }
      {
        std::lock_guard<std::mutex> list(m_table.Lock());
        SetRowTextLocked(rowOf(row), StationMessage(MessageId::OpenFailed));
        SetRowColourLocked(rowOf(row), RowColour::Red);
      }
      if (!duplicate) m_view.OnPortOpenFailed(comNumber, reason);
      leftOut[row] = true;
      continue;
    }
    std::lock_guard<std::mutex> list(m_table.Lock());
    SetRowTextLocked(rowOf(row), Zemora::Message{});
    SetRowColourLocked(rowOf(row), RowColour::Yellow);
    opened.push_back(Opened{slot.Index(), comNumber, Now()});
  }

  if (stopped) {
    // Nothing of this burn was sent: its open ports close, and its rows go white and say so,
    // but for those that already tell why they were left out.
    for (const Opened& port : opened) m_slots[port.slot]->Comm().ClosePort();
    for (size_t index : slotOfRow) {
      if (index != kNoSlot) m_slots[index]->Comm().ClosePort();
    }
    std::lock_guard<std::mutex> list(m_table.Lock());
    for (size_t row = 0; row < ports.size(); ++row) {
      if (leftOut[row]) continue;
      SetRowColourLocked(rowOf(row), RowColour::White);
      SetRowTextLocked(rowOf(row), StationMessage(MessageId::Stopped));
    }
    m_table.finished = 0;
    m_table.sessions = 0;
    LOG(INFO) << "in function[" << "BurnController::StartBurn" << "], stopped while opening "
              << "the ports";
    return false;
  }
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    m_table.finished = 0;
    m_table.sessions = static_cast<int>(opened.size());
  }
  if (opened.empty()) return false;

  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    for (const Opened& port : opened) {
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
    for (const Opened& port : opened) m_slots[port.slot]->life.stepDue = now;
  }
  for (const Opened& port : opened) m_slots[port.slot]->Wake().Interrupt();
  return true;
}

void BurnController::OpenTogether(const std::vector<int>& ports, const std::string& openSettings,
                                  std::vector<size_t>& slotOfRow, std::vector<char>& opened) {
  // Each port of the table once, on the next slot while slots last.
  std::vector<size_t> rows;
  for (size_t row = 0; row < ports.size() && rows.size() < m_slots.size(); ++row) {
    const auto earlier = ports.begin() + static_cast<std::ptrdiff_t>(row);
    if (std::find(ports.begin(), earlier, ports[row]) != earlier) continue;
    slotOfRow[row] = rows.size();
    rows.push_back(row);
    m_view.OnPortOpening(static_cast<int>(row));
  }
  // One thread per port: the kernel's and the adapters' open times overlap instead of adding up.
  std::vector<std::thread> openers;
  openers.reserve(rows.size());
  for (size_t row : rows) {
    openers.emplace_back([this, row, &ports, &openSettings, &slotOfRow, &opened] {
      PortSlot& slot = *m_slots[slotOfRow[row]];
      std::lock_guard<std::mutex> open(slot.OpenLock());
      opened[row] = slot.Comm().OpenPort(ports[row], openSettings, std::chrono::milliseconds(0));
    });
  }
  for (std::thread& opener : openers) opener.join();
}

std::shared_ptr<UartCommon> BurnController::NewSessionLocked(const RunSnapshot& run,
                                                             PortSlot& slot, int comNumber) {
  auto session = std::make_shared<UartCommon>(run.items, run.highRate);
  session->SetItemBytes(run.itemBytes);
  session->ResetBusinessControlVariable();
  session->SetPort(comNumber);
  // The session belongs to this slot and ticket for its whole life: a late write of a session
  // the slot has replaced is dropped instead of reaching the slot's next board.
  const SlotTicket ticket = slot.ticket;
  session->SetWriteDataCallFunc([this, &slot, ticket, comNumber](
                                    int, const char* bytes, int count, int packetsSent,
                                    int packetsTotal) {
    WritePortData(slot, ticket, comNumber, bytes, count, packetsSent, packetsTotal);
  });
  session->SetChangeRateCallback([this, &slot, ticket, comNumber](int, int rate) {
    const bool changed = ChangePortRate(slot, ticket, comNumber, rate);
    LOG(INFO) << "in function[" << "ChangePortRateCallback" << "], "
              << "ChangePortRateCallback port:" << comNumber << " rate:" << rate;
    return changed;
  });
  session->SetRateChangePause(m_timings.rateChangePause);
  return session;
}

void BurnController::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_stopRequested = true;
    ++m_stopCount;
  }
  m_stateChanged.notify_all();
}

bool BurnController::OpenPause(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_stateLock);
  const uint64_t stops = m_stopCount;
  return !m_stateChanged.wait_for(
      lock, wait, [&] { return m_stopRequested || m_bShutdown || m_stopCount != stops; });
}

void BurnController::SilenceWatch() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(m_stateLock);
  while (!m_bShutdown) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    struct Silent {
      PortSlot* slot;
      SlotTicket ticket;
      bool endUnconfirmed;
    };
    std::vector<Silent> silent;
    for (auto& slotPtr : m_slots) {
      PortSlot& slot = *slotPtr;
      // Only a board that answered and that the station waits for can be silent.
      if (!slot.run || slot.life.state != SlotState::Burning) continue;
      // Every item sent: the board owes the acknowledgement of the end, within its own limit.
      const bool awaitingEnd = slot.endSent.has_value();
      const auto limit = awaitingEnd ? slot.run->endLimit : slot.run->silenceLimit;
      if (limit.count() <= 0) continue;
      // A slot handling bytes cannot fall silent before a whole limit from now; looking again
      // then spares its worker a wake-up of this thread at the end of every packet.
      if (slot.busy) {
        next = std::min(next, now + limit);
        continue;
      }
      // Chatter after the end does not acknowledge it: the end's wait counts from the end.
      const Clock::time_point arrival{Clock::duration(slot.LastArrival().load())};
      const auto deadline = (awaitingEnd ? *slot.endSent : std::max(arrival, slot.idleSince)) + limit;
      if (deadline <= now) {
        silent.push_back(Silent{&slot, slot.ticket, awaitingEnd});
      } else {
        next = std::min(next, deadline);
      }
    }
    if (!silent.empty()) {
      lock.unlock();
      for (const Silent& s : silent) {
        LOG(ERROR) << "in function[" << "BurnController::SilenceWatch" << "], COM"
                   << s.slot->Comm().GetCommPort()
                   << (s.endUnconfirmed ? " never acknowledged the end of the burn"
                                        : " silent past the limit");
        FinishPort(*s.slot, false, s.ticket, true,
                   s.endUnconfirmed ? FailureClass::EndUnconfirmed : FailureClass::Timeout,
                   StationMessage(s.endUnconfirmed ? MessageId::EndUnconfirmed
                                                   : MessageId::Silence),
                   true);
      }
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      m_stateChanged.wait(lock);
    } else {
      m_stateChanged.wait_until(lock, next);
    }
  }
}

void BurnController::StopBurn() {
  if (m_bContinuousRunning.load()) {
    EndContinuous(true);
    return;
  }
  {
    // Ends the waits of a slot's reopen at once.
    std::lock_guard<std::mutex> lock(m_stateLock);
    ++m_stopCount;
  }
  m_stateChanged.notify_all();
  SetBurnUiState(UI_BUSY);
  std::vector<PortOutcome> stopped;
  std::vector<PortSlot*> touched;
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    for (size_t row = 0; row < m_table.Rows().size(); ++row) {
      PortSlot* slot = SlotOfPort(m_table.Rows()[row].comNumber);
      if (slot == nullptr) continue;
      slot->Comm().ClosePort();
      bool cut = false;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (MoveLocked(*slot, SlotEvent::Stop)) {
          ++slot->ticket.generation;  // its session's late work touches nothing
          cut = true;
          slot->outcome.finished = Now();
          stopped.push_back(slot->outcome);
        }
      }
      touched.push_back(slot);
      // A port that had ended keeps its result; only the ones cut short go white and say so.
      if (cut) {
        SetRowColourLocked(static_cast<int>(row), RowColour::White);
        SetRowTextLocked(static_cast<int>(row), StationMessage(MessageId::Stopped));
      }
    }
  }
  m_stateChanged.notify_all();
  // A slot waiting for its board's answer looks at its start request now.
  for (PortSlot* slot : touched) slot->Wake().Interrupt();
  for (const auto& outcome : stopped) SettleIdentity(outcome);
  for (const auto& outcome : stopped) m_view.OnPortStopped(outcome);
  std::lock_guard<std::mutex> lock(m_uiLock);
  ApplyUiStateLocked(UI_IDLE);
  EndRunLocked(true);
}

// ---------------------------------------------------------------------------------------------
// End of a port

void BurnController::FinishPort(PortSlot& slot, bool success, const SlotTicket& ticket,
                                bool requireBurning, FailureClass failure,
                                const Zemora::Message& failureMessage, bool showFailureText) {
  const std::wstring& failureText = failureMessage.text;
  SerialControl& comm = slot.Comm();
  const int comNumber = comm.GetCommPort();
  PortOutcome outcome;
  bool cycling = false;
  bool deviceGone = false;  // a cycling slot's device went away while no board burned
  bool limitReached = false;
  int nextAttempt = 0;      // the board is burned again: its next attempt
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, requireBurning) || HasEnded(slot.life.state)) return;
    cycling = slot.life.cycling;
    if (cycling && slot.life.state == SlotState::WaitingForBoard) {
      // Not a board's failure: the slot opens its device again when it is back.
      deviceGone = true;
    } else if (!success && RetryLocked(slot, failure, failureText)) {
      nextAttempt = slot.life.attempt;
    } else {
      if (!MoveLocked(slot, success ? SlotEvent::Burned : SlotEvent::BurnFailed)) return;
      PortOutcome& current = slot.outcome;
      current.success = success;
      current.failure = success ? FailureClass::None : failure;
      current.failureText = success ? std::wstring() : failureText;
      current.failureMessage = success ? Zemora::Message{} : failureMessage;
      current.finished = Now();
      outcome = current;
      if (cycling) {
        // The board stays in the slot's view until it has left its socket: the slot asks
        // whether it is still there at once.
        ++(success ? slot.cycle.burned : slot.cycle.failed);
        slot.cycle.result = outcome;
        slot.cycle.lineReset = false;
        slot.cycle.heard = false;
        slot.cycle.heardAt = current.finished;
        slot.cycle.unheardRequests = 0;
        slot.cycle.mayWake = !success && failure == FailureClass::Timeout;
        limitReached = BoardEndedLocked();
      }
    }
  }
  if (deviceGone) {
    comm.ClosePort();
    if (DeviceLeftUnanswered(slot, ticket)) EndContinuous(false);
    slot.Wake().Interrupt();
    return;
  }
  m_stateChanged.notify_all();
  if (nextAttempt > 0) {
    // The others go on; this slot asks its board again from its start request.
    LOG(WARNING) << "in function[" << "BurnController::FinishPort" << "], COM" << comNumber
                 << " failed (" << FailureClassName(failure) << "), attempt " << nextAttempt
                 << " follows";
    {
      std::lock_guard<std::mutex> list(m_table.Lock());
      SetRowTextLocked(m_table.Find(comNumber), AttemptMessage(nextAttempt));
    }
    if (cycling) PublishCycle(slot);
    slot.Wake().Interrupt();
    return;
  }
  // A batch is done with the port; a cycling slot keeps it to learn when the board leaves,
  // unless its line is gone.
  if (!cycling || failure == FailureClass::Port) comm.ClosePort();
  // The factory test is given the board before it counts as finished, so that whoever waits for
  // the end of the burn (corvane-burn --test) finds every burned board handed over.
  if (m_bFactoryMode.load() && success) {
    m_view.OnFactorySlotBurned(static_cast<int>(slot.Index()), comNumber);
  }
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    // The row of the port now: a port list refresh may have moved it.
    const int row = m_table.Find(comNumber);
    if (row != -1) {
      if (success) {
        SetRowTextLocked(row, StationMessage(MessageId::Done));
      } else if (cycling) {
        // The failed board is never burned again in its socket: it is to be taken out.
        SetRowTextLocked(row, RemoveBoardMessage(failureMessage));
      } else if (showFailureText && !failureText.empty()) {
        SetRowTextLocked(row, failureMessage);
      }
      SetRowColourLocked(row, success ? RowColour::Green : RowColour::Red);
    }
  }
  SettleIdentity(outcome);
  m_view.OnPortFinished(outcome);
  // Counted only once its outcome is out: whoever sees the burn end has every port's outcome.
  bool allFinished = false;
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    if (!cycling) ++m_table.finished;
    allFinished = !cycling && m_table.finished == m_table.sessions;
  }
  if (cycling) {
    PublishCycle(slot);
    slot.Wake().Interrupt();
    if (limitReached) EndContinuous(false);
  }
  if (allFinished) EndBurnIfCurrent(ticket.burnId);
}

bool BurnController::RetryLocked(PortSlot& slot, FailureClass failure,
                                 const std::wstring& failureText) {
  if (!slot.run || slot.life.attempt > slot.run->retries || !RetryMayCure(failure)) return false;
  if (!MoveLocked(slot, SlotEvent::Retry)) return false;
  // The new attempt keeps what the board's first one was given (slot, port, opening) and the
  // failures before it; everything it does is its own.
  PortOutcome next;
  next.slot = slot.outcome.slot;
  next.comNumber = slot.outcome.comNumber;
  next.opened = slot.outcome.opened;
  next.attempt = slot.life.attempt;
  next.earlierAttempts = std::move(slot.outcome.earlierAttempts);
  next.earlierAttempts.push_back(AttemptFailure{failure, failureText});
  // The board keeps its identity: a value that may have reached it in an earlier attempt is
  // still its own.
  next.identity = std::move(slot.outcome.identity);
  next.label = std::move(slot.outcome.label);
  next.identitySent = slot.outcome.identitySent;
  const int identityItem = slot.identityItem;
  auto identityBytes = std::move(slot.identityBytes);
  slot.ForgetBurn();
  slot.outcome = std::move(next);
  slot.identityItem = identityItem;
  slot.identityBytes = std::move(identityBytes);
  slot.session = NewSessionLocked(*slot.run, slot, slot.outcome.comNumber);
  slot.cycle.percent = 0;
  return true;
}

}  // namespace Corvane
