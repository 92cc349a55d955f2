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

thread_local int BurnController::t_currentCom = 0;

BurnController::CurrentComScope::CurrentComScope(int comNumber) : m_previous(t_currentCom) {
  t_currentCom = comNumber;
}

BurnController::CurrentComScope::~CurrentComScope() { t_currentCom = m_previous; }

int BurnController::CurrentComNumber() { return t_currentCom; }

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
    : m_view(view), m_timings(timings), m_burnLabel(kTextBurn), m_factoryLabel(kTextFactory) {
  SerialControlOptions options;
  options.reopenWait = timings.reopenWait;
  options.settleWait = timings.openSettle;
  options.writeStallLimit = timings.writeStallLimit;
  options.resolveDevice = std::move(resolveDevice);
  // Stop ends the waits of a port open at once.
  options.pause = [this](std::chrono::milliseconds wait) { return OpenPause(wait); };
  for (int slot = 0; slot < kSlotCount; ++slot) {
    m_comms[slot] = std::make_shared<SerialControl>(options);
    // Runs on the serial layer's reader thread: it notes the arrival for the silence watch and
    // wakes the slot's worker.
    m_comms[slot]->SetDataNotify([this, slot] {
      m_lastArrival[slot].store(std::chrono::steady_clock::now().time_since_epoch().count());
      m_semaphores[slot].Release();
    });
  }
  BurnController* expected = nullptr;
  if (!g_pBurnController.compare_exchange_strong(expected, this)) {
    LOG(ERROR) << "in function[" << "BurnController::BurnController"
               << "], another burn controller exists; its sessions get this one's callbacks";
    g_pBurnController.store(this);
  }
  for (int slot = 0; slot < kSlotCount; ++slot) {
    m_workers[slot] = std::thread(&BurnController::PortWorker, this, slot);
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
  for (auto& handshake : m_handshakes) {
    handshake.thread.join();
  }
  m_handshakes.clear();
  for (int slot = 0; slot < kSlotCount; ++slot) {
    m_semaphores[slot].Shutdown();
  }
  for (auto& worker : m_workers) {
    worker.join();
  }
  for (auto& comm : m_comms) {
    comm->SetDataNotify(nullptr);
    comm->ClosePort();
  }
  BurnController* expected = this;
  g_pBurnController.compare_exchange_strong(expected, nullptr);
}

void BurnController::SetPrepare(PrepareFunc prepare) { m_prepare = std::move(prepare); }

std::string BurnController::PortSettings(int rate) const {
  return PortSettingsText(GetStationSettings(), rate);
}

bool BurnController::SameBurn(uint64_t burnId) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return !m_bShutdown && m_burnId == burnId;
}

// ---------------------------------------------------------------------------------------------
// Port table

void BurnController::SetRowTextLocked(int row, const std::wstring& text) {
  if (row < 0 || row >= static_cast<int>(m_rowTexts.size())) return;
  m_rowTexts[row] = text;
  m_view.OnRowText(row, text);
}

void BurnController::SetRowColourLocked(int row, RowColour colour) {
  if (row < 0 || row >= static_cast<int>(m_rowColours.size())) return;
  m_rowColours[row] = colour;
  m_view.OnRowColour(row, colour);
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
  return row >= 0 && row < static_cast<int>(m_rowTexts.size()) ? m_rowTexts[row] : std::wstring();
}

RowColour BurnController::GetRowColour(int row) const {
  std::lock_guard<std::mutex> lock(g_portListLock);
  return row >= 0 && row < static_cast<int>(m_rowColours.size()) ? m_rowColours[row]
                                                                  : RowColour::White;
}

SlotState BurnController::GetSlotState(int slot) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return slot >= 0 && slot < kSlotCount ? m_slotState[slot] : SLOT_IDLE;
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
  bool allFinished = false;
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    m_comPorts = std::move(comPorts);
    for (int slot = 0; slot < kSlotCount; ++slot) {
      bool inBurn = false;
      bool wasBurning = false;
      PortOutcome outcome;
      const int comNumber = m_comms[slot]->GetCommPort();
      if (FindRowLocked(comNumber) != -1) continue;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        burnId = m_burnId;
        inBurn = m_slotState[slot] != SLOT_IDLE;
        if (!inBurn) continue;
        // The board of a burning port went away: the slot returns to idle, and its port counts
        // as failed so that the burn still ends.
        wasBurning = m_slotState[slot] == SLOT_BURNING && !m_slotEnded[slot];
        m_slotState[slot] = SLOT_IDLE;
        m_portActive[slot] = false;
        if (wasBurning) {
          m_slotEnded[slot] = true;
          m_outcomes[slot].failure = FailureClass::Port;
          m_outcomes[slot].failureText = kTextPortRemoved;
          m_outcomes[slot].finished = std::chrono::steady_clock::now();
          outcome = m_outcomes[slot];
        }
      }
      m_stateChanged.notify_all();
      if (m_comms[slot]->IsOpen()) m_comms[slot]->ClosePort();
      if (wasBurning) {
        ++m_iFinishedCount;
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
        m_rowColours[row] = kColours[m_slotState[it->second]];
      }
    }
    m_view.OnRowsRebuilt(m_comPorts, m_rowColours);
    allFinished = !gone.empty() && m_iFinishedCount == m_iSessionCount;
  }
  for (const auto& outcome : gone) {
    m_view.OnPortFinished(outcome);
  }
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
  SetBurnUiState(UI_BUSY);
  m_bFactoryMode.store(false);
  const bool started = (!m_prepare || m_prepare(false)) && StartBurn();
  if (!started) SetBurnUiState(UI_IDLE);
  return started;
}

bool BurnController::PressFactory() {
  if (m_bBurning.load()) return false;
  if (!TakeStationLock()) return false;
  GetStationSettings().items = FactoryItems();
  m_bFactoryMode.store(true);
  m_view.OnFactoryTestReset();
  SetBurnUiState(UI_BUSY);
  const bool started = (!m_prepare || m_prepare(true)) && StartBurn();
  if (!started) SetBurnUiState(UI_IDLE);
  return started;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

bool BurnController::CreateSession(int slot, int comNumber,
                                   const std::shared_ptr<const std::vector<BurnItem>>& items) {
  auto session = std::make_shared<UartCommon>(items, GetStationSettings().m_iHighBaudRate);
  session->ResetBusinessControlVariable();
  session->SetPort(comNumber);
  session->SetWriteDataCallFunc(&WritePortDataCallback);
  session->SetChangeRateCallback(&ChangePortRateCallback);
  session->SetRateChangePause(m_timings.rateChangePause);
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (m_sessions.size() <= static_cast<size_t>(slot)) m_sessions.resize(slot + 1);
  m_sessions[slot] = std::move(session);
  return true;
}

void BurnController::ReapHandshakes() {
  for (auto it = m_handshakes.begin(); it != m_handshakes.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_handshakes.erase(it);
    } else {
      ++it;
    }
  }
}

bool BurnController::StartBurn() {
  ReapHandshakes();
  const StationSettings& settings = GetStationSettings();
  auto items = std::make_shared<const std::vector<BurnItem>>(settings.items);
  const std::string openSettings = PortSettings(settings.m_iBaudRate);
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_sessions.clear();
    m_portToSlot.clear();
    burnId = ++m_burnId;
    m_burnItems = items;
    m_silenceLimit = std::chrono::milliseconds(std::max(0, settings.m_iSilenceLimitMs));
    for (int slot = 0; slot < kSlotCount; ++slot) {
      m_slotState[slot] = SLOT_IDLE;
      m_portActive[slot] = false;
      m_slotEnded[slot] = false;
      m_lineFailed[slot] = false;
      m_rateRefused[slot] = false;
      m_outcomes[slot] = PortOutcome{};
    }
  }
  m_stateChanged.notify_all();

  int opened = 0;
  bool stopped = false;
  const auto stopRequested = [this] {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_stopRequested || m_bShutdown;
  };
  {
    std::unique_lock<std::mutex> list(g_portListLock);
    if (m_comPorts.empty()) {
      list.unlock();
      m_view.ShowStationMessage(kTextNoDevice);
      return false;
    }
    for (size_t row = 0; row < m_comPorts.size(); ++row) {
      const int comNumber = m_comPorts[row];
      if (opened == kSlotCount) {
        // Only twelve slots exist: the rest of the ports wait for another burn.
        SetRowTextLocked(static_cast<int>(row), kTextNoSlot);
        continue;
      }
      // Stop between the opens: the ports not yet opened stay closed.
      if (stopRequested()) {
        stopped = true;
        break;
      }
      LOG(INFO) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], "
                << "opening Serial Port " << comNumber << " ";
      bool duplicate = false;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        duplicate = m_portToSlot.count(comNumber) != 0;
      }
      bool openedNow = false;
      if (!duplicate) {
        m_view.OnPortOpening(static_cast<int>(row));
        std::lock_guard<std::mutex> open(m_slotOpenLocks[opened]);
        openedNow = m_comms[opened]->OpenPort(comNumber, openSettings);
      }
      if (!openedNow && !duplicate && stopRequested()) {
        stopped = true;  // the open's wait was cut short
        break;
      }
      if (!openedNow) {
        if (!duplicate) {
          LOG(ERROR) << "in function[" << "CTarvikDebugToolDlg::StartBurn" << "], COM"
                     << comNumber << ": " << m_comms[opened]->LastError();
        }
        SetRowTextLocked(static_cast<int>(row), kTextOpenFailed);
        continue;
      }
      CreateSession(opened, comNumber, items);
      SetRowTextLocked(static_cast<int>(row), std::wstring());
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_portToSlot[comNumber] = opened;
        m_slotState[opened] = SLOT_BURNING;
        PortOutcome& outcome = m_outcomes[opened];
        outcome.slot = opened;
        outcome.comNumber = comNumber;
        outcome.opened = std::chrono::steady_clock::now();
      }
      SetRowColourLocked(static_cast<int>(row), RowColour::Yellow);
      ++opened;
    }
    m_iFinishedCount = 0;
    m_iSessionCount = opened;
    if (stopped) {
      // Nothing of this burn was sent: its open ports close and its rows go white.
      for (int slot = 0; slot < opened; ++slot) m_comms[slot]->ClosePort();
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        for (int slot = 0; slot < kSlotCount; ++slot) m_slotState[slot] = SLOT_IDLE;
        m_sessions.clear();
        m_portToSlot.clear();
      }
      // Every row of the burn says so, those not reached yet too: none of them was burned.
      for (size_t row = 0; row < m_comPorts.size(); ++row) {
        SetRowColourLocked(static_cast<int>(row), RowColour::White);
        SetRowTextLocked(static_cast<int>(row), kTextStopped);
      }
      m_iSessionCount = 0;
    }
  }
  m_stateChanged.notify_all();
  if (stopped) {
    LOG(INFO) << "in function[" << "BurnController::StartBurn" << "], stopped while opening "
              << "the ports";
    return false;
  }
  if (opened == 0) return false;

  // The buttons go to burning before any port can end, so a burn that ends at once still
  // returns the window to idle.
  SetBurnUiState(UI_BURNING);
  for (int slot = 0; slot < opened; ++slot) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, slot, burnId, done] {
      StartHandshake(slot, burnId);
      done->store(true);
    });
    m_handshakes.push_back(Handshake{std::move(thread), std::move(done)});
  }
  return true;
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
    const uint64_t burnId = m_burnId;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<int> silent;
    for (int slot = 0; slot < kSlotCount && m_silenceLimit.count() > 0; ++slot) {
      // Only a board that answered and that the station waits for can be silent.
      if (m_slotState[slot] != SLOT_BURNING || !m_portActive[slot] || m_slotEnded[slot] ||
          m_workerBusy[slot]) {
        continue;
      }
      const Clock::time_point arrival{Clock::duration(m_lastArrival[slot].load())};
      const auto deadline = std::max(arrival, m_workerIdleSince[slot]) + m_silenceLimit;
      if (deadline <= now) {
        silent.push_back(slot);
      } else {
        next = std::min(next, deadline);
      }
    }
    if (!silent.empty()) {
      lock.unlock();
      for (int slot : silent) {
        LOG(ERROR) << "in function[" << "BurnController::SilenceWatch" << "], COM"
                   << m_comms[slot]->GetCommPort() << " silent for " << m_silenceLimit.count()
                   << " ms";
        FinishPort(slot, false, burnId, true, FailureClass::Timeout, kTextSilence, true);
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
  {
    // Ends the waits of a handshake's reopen at once.
    std::lock_guard<std::mutex> lock(m_stateLock);
    ++m_stopCount;
  }
  m_stateChanged.notify_all();
  SetBurnUiState(UI_BUSY);
  std::vector<PortOutcome> stopped;
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    for (size_t row = 0; row < m_comPorts.size(); ++row) {
      int slot = -1;
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        auto it = m_portToSlot.find(m_comPorts[row]);
        if (it != m_portToSlot.end()) slot = it->second;
      }
      if (slot < 0) continue;
      m_comms[slot]->ClosePort();
      {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_portActive[slot] = false;
        if (m_slotState[slot] == SLOT_BURNING) {
          m_slotState[slot] = SLOT_IDLE;
          if (!m_slotEnded[slot]) {
            m_outcomes[slot].finished = std::chrono::steady_clock::now();
            stopped.push_back(m_outcomes[slot]);
          }
        }
      }
      SetRowColourLocked(static_cast<int>(row), RowColour::White);
    }
  }
  m_stateChanged.notify_all();
  for (const auto& outcome : stopped) m_view.OnPortStopped(outcome);
  SetBurnUiState(UI_IDLE);
}

// ---------------------------------------------------------------------------------------------
// End of a port

void BurnController::FinishPort(int slot, bool success, uint64_t burnId, bool requireBurning,
                                FailureClass failure, const std::wstring& failureText,
                                bool showFailureText) {
  SerialControl& comm = *m_comms[slot];
  const int comNumber = comm.GetCommPort();
  PortOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_bShutdown || m_burnId != burnId || m_slotEnded[slot]) return;
    if (requireBurning && m_slotState[slot] != SLOT_BURNING) return;
    m_slotEnded[slot] = true;
    m_slotState[slot] = success ? SLOT_DONE : SLOT_FAILED;
    m_portActive[slot] = false;
    PortOutcome& current = m_outcomes[slot];
    current.success = success;
    current.failure = success ? FailureClass::None : failure;
    current.failureText = success ? std::wstring() : failureText;
    current.finished = std::chrono::steady_clock::now();
    outcome = current;
  }
  m_stateChanged.notify_all();
  comm.ClosePort();
  // The factory test is given the board before it counts as finished, so that whoever waits for
  // the end of the burn (corvane-burn --test) finds every burned board handed over.
  if (m_bFactoryMode.load() && success) m_view.OnFactorySlotBurned(slot, comNumber);
  bool allFinished = false;
  {
    std::lock_guard<std::mutex> list(g_portListLock);
    ++m_iFinishedCount;
    // The row of the port now: a port list refresh may have moved it.
    const int row = FindRowLocked(comNumber);
    if (row != -1) {
      if (success) {
        SetRowTextLocked(row, kTextDone);
      } else if (showFailureText) {
        SetRowTextLocked(row, failureText);
      }
      SetRowColourLocked(row, success ? RowColour::Green : RowColour::Red);
    }
    allFinished = m_iFinishedCount == m_iSessionCount;
  }
  m_view.OnPortFinished(outcome);
  if (allFinished) EndBurnIfCurrent(burnId);
}

}  // namespace Corvane
