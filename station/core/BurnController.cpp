#include "core/BurnController.h"

#include <glog/logging.h>

#include <algorithm>

#include "core/StationTexts.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

std::mutex g_portListLock;

namespace {

// The controller the sessions' plain-function callbacks reach.
std::atomic<BurnController*> g_pBurnController{nullptr};

}  // namespace

void WritePortDataCallback(int comNumber, const char* bytes, int count, int packetsSent,
                           int packetsTotal) {
  BurnController* controller = g_pBurnController.load();
  if (controller != nullptr) {
    controller->WritePortData(comNumber, bytes, count, packetsSent, packetsTotal);
  }
}

bool ChangePortRateCallback(int comNumber, int rate) {
  BurnController* controller = g_pBurnController.load();
  const bool result = controller != nullptr ? controller->ChangePortRate(comNumber, rate) : true;
  LOG(INFO) << "in function[" << "ChangePortRateCallback" << "], "
            << "ChangePortRateCallback port:" << comNumber << " rate:" << rate;
  return result;
}

BurnController::BurnController(BurnView& view, BurnTimings timings,
                               std::function<std::string(int comNumber)> resolveDevice)
    : m_view(view),
      m_timings(timings),
      m_resolveDevice(std::move(resolveDevice)),
      m_burnLabel(kTextBurn),
      m_factoryLabel(kTextFactory) {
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
  BurnController* expected = nullptr;
  if (!g_pBurnController.compare_exchange_strong(expected, this)) {
    LOG(ERROR) << "in function[" << "BurnController::BurnController"
               << "], another burn controller exists; its sessions get this one's callbacks";
    g_pBurnController.store(this);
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
  BurnController* expected = this;
  g_pBurnController.compare_exchange_strong(expected, nullptr);
}

void BurnController::SetPrepare(PrepareFunc prepare) { m_prepare = std::move(prepare); }

bool BurnController::SameBurn(uint64_t burnId) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return !m_bShutdown && m_burnId == burnId;
}

bool BurnController::HoldsTicketLocked(const PortSlot& slot, const SlotTicket& ticket,
                                       bool requireBurning) const {
  return !m_bShutdown && slot.ticket == ticket && (!requireBurning || slot.state == SLOT_BURNING);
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

void BurnController::SetRowTextLocked(int row, const std::wstring& text) {
  if (row < 0 || row >= static_cast<int>(m_rowTexts.size())) return;
  m_rowTexts[static_cast<size_t>(row)] = text;
  m_view.OnRowText(row, text);
}

void BurnController::SetRowColourLocked(int row, RowColour colour) {
  if (row < 0 || row >= static_cast<int>(m_rowColours.size())) return;
  m_rowColours[static_cast<size_t>(row)] = colour;
  m_view.OnRowColour(row, colour);
}

void BurnController::ClearRows() {
  std::lock_guard<std::mutex> list(g_portListLock);
  // Every row, whatever this controller last wrote: a view may show more (an opening note, a
  // failure's reason) and clears it with the text.
  for (size_t row = 0; row < m_comPorts.size(); ++row) {
    SetRowTextLocked(static_cast<int>(row), std::wstring());
    SetRowColourLocked(static_cast<int>(row), RowColour::White);
  }
}

int BurnController::FindRowLocked(int comNumber) const {
  auto it = std::find(m_comPorts.begin(), m_comPorts.end(), comNumber);
  return it == m_comPorts.end() ? -1 : static_cast<int>(it - m_comPorts.begin());
}

int BurnController::FindRow(int comNumber) const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return FindRowLocked(comNumber);
}

std::vector<int> BurnController::ComPorts() const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return m_comPorts;
}

std::wstring BurnController::RowText(int row) const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return row >= 0 && row < static_cast<int>(m_rowTexts.size()) ? m_rowTexts[static_cast<size_t>(row)]
                                                              : std::wstring();
}

RowColour BurnController::GetRowColour(int row) const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return row >= 0 && row < static_cast<int>(m_rowColours.size()) ? m_rowColours[static_cast<size_t>(row)]
                                                                  : RowColour::White;
}

SlotState BurnController::GetSlotState(int slot) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return slot >= 0 && slot < kSlotCount ? m_slots[static_cast<size_t>(slot)]->state : SLOT_IDLE;
}

int BurnController::FinishedCount() const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return m_iFinishedCount;
}

int BurnController::SessionCount() const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return m_iSessionCount;
}

void BurnController::SetComPorts(std::vector<int> comPorts) {
  std::vector<PortOutcome> gone;
  std::vector<BoardRecord> records;
  bool allFinished = false;
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    m_comPorts = std::move(comPorts);
    for (auto& slotPtr : m_slots) {
      PortSlot& slot = *slotPtr;
      bool wasBurning = false;
      bool cycling = false;
      PortOutcome outcome;
      int comNumber = slot.Comm().GetCommPort();
      {
        // A cycling slot serves its port before it first opened it.
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (slot.cycle.on) comNumber = slot.cycle.comNumber;
      }
      if (FindRowLocked(comNumber) != -1) continue;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        burnId = m_burnId;
        if (slot.state == SLOT_IDLE && !slot.cycle.on) continue;
        cycling = slot.cycle.on;
        // The board of a burning port went away: the slot returns to idle, and its port counts
        // as failed so that the burn still ends. A cycling slot that waited had no board.
        wasBurning = slot.state == SLOT_BURNING && !slot.ended && (!cycling || slot.answered);
        slot.state = SLOT_IDLE;
        slot.answered = false;
        if (wasBurning) {
          slot.ended = true;
          slot.outcome.failure = FailureClass::Port;
          slot.outcome.failureText = kTextPortRemoved;
          slot.outcome.finished = std::chrono::steady_clock::now();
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
        if (cycling) {
          // The slot leaves the cycle; work of its old ticket stops.
          slot.cycle.on = false;
          ++slot.ticket.generation;
          slot.requestDue = PortSlot::Clock::time_point::max();
        }
      }
      m_stateChanged.notify_all();
      if (slot.Comm().IsOpen()) slot.Comm().ClosePort();
      if (wasBurning) {
        if (!cycling) ++m_iFinishedCount;
        gone.push_back(outcome);
      }
    }
    m_rowTexts.assign(m_comPorts.size(), std::wstring());
    m_rowColours.assign(m_comPorts.size(), RowColour::White);
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      for (size_t row = 0; row < m_comPorts.size(); ++row) {
        auto it = m_portToSlot.find(m_comPorts[row]);
        if (it == m_portToSlot.end()) continue;
        static constexpr RowColour kColours[] = {RowColour::White, RowColour::Yellow,
                                                 RowColour::Green, RowColour::Red};
        m_rowColours[row] = kColours[static_cast<size_t>(m_slots[it->second]->state)];
      }
    }
    m_view.OnRowsRebuilt(m_comPorts, m_rowColours);
    allFinished = !gone.empty() && !m_bContinuousRunning.load() &&
                  m_iFinishedCount == m_iSessionCount;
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
      m_burnLabel = kTextStop;
      if (m_bFactoryMode.load()) m_factoryLabel = kTextFactoryBurning;
      m_bBurning.store(true);
      break;
    case UI_IDLE:
      m_burnLabel = kTextBurn;
      m_factoryLabel = kTextFactory;
      m_bBurning.store(false);
      if (m_stationLock) m_stationLock->Unlock();
      break;
  }
  buttons.burnLabel = m_burnLabel;
  buttons.factoryLabel = m_factoryLabel;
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
  m_view.OnRunEnded(stopped);
}

bool BurnController::TakeStationLock() {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_stopRequested = false;
  }
  // A stored rate or limit that cannot be used stops the burn before anything is written.
  const std::wstring problem = StationSettingsProblem(GetStationSettings());
  if (!problem.empty()) {
    m_view.ShowStationMessage(problem);
    return false;
  }
  std::wstring refusal;
  {
    std::lock_guard<std::mutex> lock(m_uiLock);
    if (!m_stationLock || !m_stationLock->Held()) {
      m_stationLock = std::make_unique<StationLock>(StationRoot());
    }
    if (m_stationLock->TryLock()) return true;
    refusal = m_stationLock->Holder().empty()
                  ? kTextStationLockFailed + Zemora::ANSI_to_Unicode(m_stationLock->Error())
                  : kTextStationBusy + Zemora::ANSI_to_Unicode(m_stationLock->Holder());
  }
  LOG(ERROR) << "in function[" << "BurnController::TakeStationLock" << "], "
             << m_stationLock->Error();
  m_view.ShowStationMessage(refusal);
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
  GetStationSettings().items = FactoryItems();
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
  const std::shared_ptr<const RunSnapshot> run = TakeRunSnapshot(GetStationSettings());
  if (!BeginIdentityRun(*run)) return false;
  const std::string openSettings = run->OpenSettings();
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_portToSlot.clear();
    burnId = ++m_burnId;
    m_run = run;
    for (auto& slot : m_slots) {
      slot->Reset();
      slot->ticket = SlotTicket{burnId, slot->ticket.generation + 1};
    }
  }
  m_stateChanged.notify_all();

  const std::vector<int> ports = ComPorts();
  if (ports.empty()) {
    m_view.ShowStationMessage(kTextNoDevice);
    return false;
  }
  const auto stopRequested = [this] {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_stopRequested || m_bShutdown;
  };
  // Paints a row of the table as read above; a port list refresh may have moved it meanwhile.
  const auto rowOf = [this, &ports](size_t row) {
    if (row < m_comPorts.size() && m_comPorts[row] == ports[row]) return static_cast<int>(row);
    return FindRowLocked(ports[row]);
  };

  // The ports open one after another without the port list lock: a slow open never holds up a
  // slot that writes its progress.
  struct Opened {
    size_t slot;
    int comNumber;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Opened> opened;
  std::vector<bool> leftOut(ports.size(), false);  // rows told they get no slot or no open
  bool stopped = false;
  for (size_t row = 0; row < ports.size(); ++row) {
    const int comNumber = ports[row];
    if (opened.size() == m_slots.size()) {
      // Only twelve slots exist: the rest of the ports wait for another burn.
      std::lock_guard<std::mutex> list(g_portListLock);
      SetRowTextLocked(rowOf(row), kTextNoSlot);
      leftOut[row] = true;
      continue;
    }
    // Stop between the opens: the ports not yet opened stay closed.
    if (stopRequested()) {
      stopped = true;
      break;
    }
    LOG(INFO) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], "
              << "opening Serial Port " << comNumber << " ";
    const bool duplicate = std::any_of(opened.begin(), opened.end(),
                                       [&](const Opened& o) { return o.comNumber == comNumber; });
    PortSlot& slot = *m_slots[opened.size()];
    bool openedNow = false;
    if (!duplicate) {
      m_view.OnPortOpening(static_cast<int>(row));
      std::lock_guard<std::mutex> open(slot.OpenLock());
      openedNow = slot.Comm().OpenPort(comNumber, openSettings);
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
        std::lock_guard<std::mutex> list(g_portListLock);
        SetRowTextLocked(rowOf(row), kTextOpenFailed);
        SetRowColourLocked(rowOf(row), RowColour::Red);
      }
      if (!duplicate) m_view.OnPortOpenFailed(comNumber, reason);
      leftOut[row] = true;
      continue;
    }
    std::lock_guard<std::mutex> list(g_portListLock);
    SetRowTextLocked(rowOf(row), std::wstring());
    SetRowColourLocked(rowOf(row), RowColour::Yellow);
    opened.push_back(Opened{slot.Index(), comNumber, std::chrono::steady_clock::now()});
  }

  if (stopped) {
    // Nothing of this burn was sent: its open ports close, and its rows go white and say so,
    // but for those that already tell why they were left out.
    for (const Opened& port : opened) m_slots[port.slot]->Comm().ClosePort();
    std::lock_guard<std::mutex> list(g_portListLock);
    for (size_t row = 0; row < ports.size(); ++row) {
      if (leftOut[row]) continue;
      SetRowColourLocked(rowOf(row), RowColour::White);
      SetRowTextLocked(rowOf(row), kTextStopped);
    }
    m_iFinishedCount = 0;
    m_iSessionCount = 0;
    LOG(INFO) << "in function[" << "BurnController::StartBurn" << "], stopped while opening "
              << "the ports";
    return false;
  }
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    m_iFinishedCount = 0;
    m_iSessionCount = static_cast<int>(opened.size());
  }
  if (opened.empty()) return false;

  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    for (const Opened& port : opened) {
      PortSlot& slot = *m_slots[port.slot];
      slot.session = NewSession(*run, port.comNumber);
      slot.run = run;
      slot.state = SLOT_BURNING;
      slot.outcome.slot = static_cast<int>(port.slot);
      slot.outcome.comNumber = port.comNumber;
      slot.outcome.opened = port.at;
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
    const auto now = std::chrono::steady_clock::now();
    for (const Opened& port : opened) m_slots[port.slot]->requestDue = now;
  }
  for (const Opened& port : opened) m_slots[port.slot]->Wake().Interrupt();
  return true;
}

std::shared_ptr<UartCommon> BurnController::NewSession(const RunSnapshot& run,
                                                       int comNumber) const {
  auto session = std::make_shared<UartCommon>(run.items, run.highRate);
  session->SetItemBytes(run.itemBytes);
  session->ResetBusinessControlVariable();
  session->SetPort(comNumber);
  session->SetWriteDataCallFunc(&WritePortDataCallback);
  session->SetChangeRateCallback(&ChangePortRateCallback);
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
      if (!slot.run || slot.state != SLOT_BURNING || !slot.answered || slot.ended) continue;
      // Every item sent: the board owes the acknowledgement of the end, within its own limit.
      const bool awaitingEnd = slot.endSent != Clock::time_point::max();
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
      const auto deadline = (awaitingEnd ? slot.endSent : std::max(arrival, slot.idleSince)) + limit;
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
                   s.endUnconfirmed ? kTextEndUnconfirmed : kTextSilence, true);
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
    std::lock_guard<std::mutex> list(g_portListLock);
    for (size_t row = 0; row < m_comPorts.size(); ++row) {
      PortSlot* slot = SlotOfPort(m_comPorts[row]);
      if (slot == nullptr) continue;
      slot->Comm().ClosePort();
      bool cut = false;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        slot->answered = false;
        if (slot->state == SLOT_BURNING) {
          slot->state = SLOT_IDLE;
          cut = true;
          if (!slot->ended) {
            slot->outcome.finished = std::chrono::steady_clock::now();
            stopped.push_back(slot->outcome);
          }
        }
      }
      touched.push_back(slot);
      // A port that had ended keeps its result; only the ones cut short go white and say so.
      if (cut) {
        SetRowColourLocked(static_cast<int>(row), RowColour::White);
        SetRowTextLocked(static_cast<int>(row), kTextStopped);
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
                                const std::wstring& failureText, bool showFailureText) {
  SerialControl& comm = slot.Comm();
  const int comNumber = comm.GetCommPort();
  PortOutcome outcome;
  bool cycling = false;
  bool deviceGone = false;  // a cycling slot's device went away while no board burned
  bool limitReached = false;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, requireBurning) || slot.ended) return;
    cycling = slot.cycle.on;
    if (cycling && !slot.answered) {
      // Not a board's failure: the slot opens its device again when it is back.
      deviceGone = true;
    } else {
      slot.ended = true;
      slot.state = success ? SLOT_DONE : SLOT_FAILED;
      slot.answered = false;
      slot.requestDue = PortSlot::Clock::time_point::max();
      PortOutcome& current = slot.outcome;
      current.success = success;
      current.failure = success ? FailureClass::None : failure;
      current.failureText = success ? std::wstring() : failureText;
      current.finished = std::chrono::steady_clock::now();
      outcome = current;
      if (cycling) {
        // The board stays in the slot's view until it has left its socket: the slot asks
        // whether it is still there at once.
        slot.cycle.phase = success ? CyclePhase::Done : CyclePhase::Failed;
        ++(success ? slot.cycle.burned : slot.cycle.failed);
        slot.cycle.result = outcome;
        slot.cycle.lineReset = false;
        slot.cycle.heard = false;
        slot.cycle.heardAt = current.finished;
        slot.cycle.unheardRequests = 0;
        slot.cycle.mayWake = !success && failure == FailureClass::Timeout;
        slot.requestDue = current.finished;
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
  // A batch is done with the port; a cycling slot keeps it to learn when the board leaves,
  // unless its line is gone.
  if (!cycling || failure == FailureClass::Port) comm.ClosePort();
  // The factory test is given the board before it counts as finished, so that whoever waits for
  // the end of the burn (corvane-burn --test) finds every burned board handed over.
  if (m_bFactoryMode.load() && success) {
    m_view.OnFactorySlotBurned(static_cast<int>(slot.Index()), comNumber);
  }
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    // The row of the port now: a port list refresh may have moved it.
    const int row = FindRowLocked(comNumber);
    if (row != -1) {
      if (success) {
        SetRowTextLocked(row, kTextDone);
      } else if (cycling) {
        // The failed board is never burned again in its socket: it is to be taken out.
        SetRowTextLocked(row, failureText.empty() ? std::wstring(kTextRemoveBoard)
                                                  : failureText + L"，" + kTextRemoveBoard);
      } else if (showFailureText && !failureText.empty()) {
        SetRowTextLocked(row, failureText);
      }
      SetRowColourLocked(row, success ? RowColour::Green : RowColour::Red);
    }
  }
  SettleIdentity(outcome);
  m_view.OnPortFinished(outcome);
  // Counted only once its outcome is out: whoever sees the burn end has every port's outcome.
  bool allFinished = false;
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    if (!cycling) ++m_iFinishedCount;
    allFinished = !cycling && m_iFinishedCount == m_iSessionCount;
  }
  if (cycling) {
    PublishCycle(slot);
    slot.Wake().Interrupt();
    if (limitReached) EndContinuous(false);
  }
  if (allFinished) EndBurnIfCurrent(ticket.burnId);
}

}  // namespace Corvane
