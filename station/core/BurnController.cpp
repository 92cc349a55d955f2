#include "core/BurnController.h"

#include <glog/logging.h>

#include <algorithm>

#include "core/StationTexts.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

namespace {

// The record of a cycling slot's board whose port left the table during its burn. Under the
// controller's state lock.
BoardRecord RemovedBoardRecord(const PortSlot& slot, const PortOutcome& outcome) {
  BoardRecord record;
  record.outcome = outcome;
  record.boardNumber = slot.cycle.boards;
  record.waitedForBoard = std::chrono::duration_cast<std::chrono::milliseconds>(
      outcome.opened - slot.cycle.waitSince);
  record.burning = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.finished -
                                                                         outcome.opened);
  record.removed = true;
  return record;
}

// The colour of a rebuilt row whose port a slot of the run serves: the slot's state, or the
// colour it had. Under the controller's state lock.
RowColour RebuiltRowColour(const PortSlot& slot, RowColour colour) {
  switch (slot.life.state) {
    case SlotState::AskingBoard:
    case SlotState::WaitingForBoard:
    case SlotState::Burning:
      return RowColour::Yellow;
    case SlotState::Done:
      return RowColour::Green;
    case SlotState::Failed:
      return RowColour::Red;
    case SlotState::RemoveBoard:
      return slot.cycle.result.success ? RowColour::Green : RowColour::Red;
    case SlotState::Idle:
    case SlotState::Stopped:
      break;
  }
  return colour;
}

using SilenceClock = std::chrono::steady_clock;

// A slot whose answered board stayed silent past its limit, with the ticket it was found on.
struct SilentSlot {
  PortSlot* slot;
  SlotTicket ticket;
  bool endUnconfirmed;  // every item was sent and the board never acknowledged the end
};

// The slots silent at now; next becomes the earliest time another may fall silent. Under the
// controller's state lock.
std::vector<SilentSlot> FindSilentSlots(
    const std::array<std::unique_ptr<PortSlot>, static_cast<size_t>(kSlotCount)>& slots,
    SilenceClock::time_point now, SilenceClock::time_point& next) {
  std::vector<SilentSlot> silent;
  for (const auto& slotPtr : slots) {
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
    const SilenceClock::time_point arrival{SilenceClock::duration(slot.LastArrival().load())};
    const auto deadline =
        (awaitingEnd ? *slot.endSent : std::max(arrival, slot.idleSince)) + limit;
    if (deadline <= now) {
      silent.push_back(SilentSlot{&slot, slot.ticket, awaitingEnd});
    } else {
      next = std::min(next, deadline);
    }
  }
  return silent;
}

}  // namespace


BurnController::BurnController(BurnView& view, const BurnTimings& timings,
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
  pace.requestInterval = m_cycle.Settings().requestInterval;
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

uint64_t BurnController::NewRunLocked() {
  m_portToSlot.clear();
  const uint64_t burnId = ++m_burnId;
  for (auto& slot : m_slots) {
    slot->Reset();
    MoveLocked(*slot, SlotEvent::Reset);
    slot->ticket = SlotTicket{burnId, slot->ticket.generation + 1};
  }
  return burnId;
}

bool BurnController::StopRequested() const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_stopRequested || m_bShutdown;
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

void BurnController::SetComPorts(const std::vector<int>& comPorts) {
  std::vector<PortOutcome> gone;
  std::vector<BoardRecord> records;
  bool allFinished = false;
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    std::vector<PortRow>& rows = m_table.Rows();
    rows.clear();
    for (int comNumber : comPorts) rows.push_back(PortRow{comNumber, {}, RowColour::White});
    for (auto& slot : m_slots) ReleaseIfPortGone(*slot, gone, records, burnId);
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      for (PortRow& row : rows) {
        auto it = m_portToSlot.find(row.comNumber);
        if (it == m_portToSlot.end()) continue;
        row.colour = RebuiltRowColour(*m_slots[it->second], row.colour);
      }
    }
    std::vector<RowColour> colours;
    colours.reserve(rows.size());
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

void BurnController::ReleaseIfPortGone(PortSlot& slot, std::vector<PortOutcome>& gone,
                                       std::vector<BoardRecord>& records, uint64_t& burnId) {
  bool wasBurning = false;
  bool cycling = false;
  PortOutcome outcome;
  int comNumber = slot.Comm().GetCommPort();
  {
    // A cycling slot serves its port before it first opened it.
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (slot.life.cycling) comNumber = slot.cycle.comNumber;
  }
  if (m_table.Find(comNumber) != -1) return;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    burnId = m_burnId;
    const SlotState state = slot.life.state;
    cycling = slot.life.cycling;
    if (state == SlotState::Idle && !cycling) return;
    // The board of a burning port went away: the slot returns to idle, and its port counts
    // as failed so that the burn still ends. A cycling slot that waited had no board.
    wasBurning = state == SlotState::Burning || state == SlotState::AskingBoard;
    if (wasBurning) {
      slot.outcome.failure = FailureClass::Port;
      slot.outcome.failureText = kTextPortRemoved;
      slot.outcome.failureMessage = StationMessage(MessageId::PortRemoved);
      slot.outcome.finished = Now();
      outcome = slot.outcome;
      if (cycling) records.push_back(RemovedBoardRecord(slot, outcome));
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
  std::unique_lock<std::mutex> lock(m_stateLock);
  while (!m_bShutdown) {
    auto next = SilenceClock::time_point::max();
    const std::vector<SilentSlot> silent = FindSilentSlots(m_slots, SilenceClock::now(), next);
    if (!silent.empty()) {
      lock.unlock();
      for (const SilentSlot& s : silent) {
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
    if (next == SilenceClock::time_point::max()) {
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

struct BurnController::AttemptEnd {
  enum class Kind {
    Ignored,     // the work is stale, or the port had ended already
    DeviceGone,  // a cycling slot's device went away while no board burned
    Retried,     // the board is burned again
    Ended,       // the port ended with an outcome
  };
  Kind kind = Kind::Ignored;
  bool cycling = false;
  int nextAttempt = 0;        // Retried: the board's next attempt
  PortOutcome outcome;        // Ended
  bool limitReached = false;  // Ended: the continuous mode's board limit is reached
};

void BurnController::FinishPort(PortSlot& slot, bool success, const SlotTicket& ticket,
                                bool requireBurning, FailureClass failure,
                                const Zemora::Message& failureMessage, bool showFailureText) {
  SerialControl& comm = slot.Comm();
  const int comNumber = comm.GetCommPort();
  const AttemptEnd end = EndAttempt(slot, success, ticket, requireBurning, failure, failureMessage);
  const bool cycling = end.cycling;
  switch (end.kind) {
    case AttemptEnd::Kind::Ignored:
      return;
    case AttemptEnd::Kind::DeviceGone:
      // Not a board's failure: the slot opens its device again when it is back.
      comm.ClosePort();
      if (DeviceLeftUnanswered(slot, ticket)) EndContinuous(false);
      slot.Wake().Interrupt();
      return;
    case AttemptEnd::Kind::Retried:
      m_stateChanged.notify_all();
      AskAgain(slot, comNumber, failure, end.nextAttempt, cycling);
      return;
    case AttemptEnd::Kind::Ended:
      m_stateChanged.notify_all();
      break;
  }
  // A batch is done with the port; a cycling slot keeps it to learn when the board leaves,
  // unless its line is gone.
  if (!cycling || failure == FailureClass::Port) comm.ClosePort();
  // The factory test is given the board before it counts as finished, so that whoever waits for
  // the end of the burn (corvane-burn --test) finds every burned board handed over.
  if (m_bFactoryMode.load() && success) {
    m_view.OnFactorySlotBurned(static_cast<int>(slot.Index()), comNumber);
  }
  PaintEndedRow(comNumber, success, cycling, failureMessage, showFailureText);
  SettleIdentity(end.outcome);
  m_view.OnPortFinished(end.outcome);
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
    if (end.limitReached) EndContinuous(false);
  }
  if (allFinished) EndBurnIfCurrent(ticket.burnId);
}

BurnController::AttemptEnd BurnController::EndAttempt(PortSlot& slot, bool success,
                                                      const SlotTicket& ticket,
                                                      bool requireBurning, FailureClass failure,
                                                      const Zemora::Message& failureMessage) {
  AttemptEnd end;
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (!HoldsTicketLocked(slot, ticket, requireBurning) || HasEnded(slot.life.state)) return end;
  end.cycling = slot.life.cycling;
  if (end.cycling && slot.life.state == SlotState::WaitingForBoard) {
    end.kind = AttemptEnd::Kind::DeviceGone;
    return end;
  }
  if (!success && RetryLocked(slot, failure, failureMessage.text)) {
    end.kind = AttemptEnd::Kind::Retried;
    end.nextAttempt = slot.life.attempt;
    return end;
  }
  if (!MoveLocked(slot, success ? SlotEvent::Burned : SlotEvent::BurnFailed)) return end;
  PortOutcome& current = slot.outcome;
  current.success = success;
  current.failure = success ? FailureClass::None : failure;
  current.failureText = success ? std::wstring() : failureMessage.text;
  current.failureMessage = success ? Zemora::Message{} : failureMessage;
  current.finished = Now();
  end.kind = AttemptEnd::Kind::Ended;
  end.outcome = current;
  if (end.cycling) end.limitReached = KeepEndedBoardLocked(slot, current, failure);
  return end;
}

bool BurnController::KeepEndedBoardLocked(PortSlot& slot, const PortOutcome& outcome,
                                          FailureClass failure) {
  // The board stays in the slot's view until it has left its socket: the slot asks whether it
  // is still there at once.
  ++(outcome.success ? slot.cycle.burned : slot.cycle.failed);
  slot.cycle.result = outcome;
  slot.cycle.lineReset = false;
  slot.cycle.heard = false;
  slot.cycle.heardAt = outcome.finished;
  slot.cycle.unheardRequests = 0;
  slot.cycle.mayWake = !outcome.success && failure == FailureClass::Timeout;
  return m_cycle.BoardEnded();
}

void BurnController::AskAgain(PortSlot& slot, int comNumber, FailureClass failure,
                              int nextAttempt, bool cycling) {
  LOG(WARNING) << "in function[" << "BurnController::FinishPort" << "], COM" << comNumber
               << " failed (" << FailureClassName(failure) << "), attempt " << nextAttempt
               << " follows";
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    SetRowTextLocked(m_table.Find(comNumber), AttemptMessage(nextAttempt));
  }
  if (cycling) PublishCycle(slot);
  slot.Wake().Interrupt();
}

void BurnController::PaintEndedRow(int comNumber, bool success, bool cycling,
                                   const Zemora::Message& failureMessage, bool showFailureText) {
  std::lock_guard<std::mutex> list(m_table.Lock());
  // The row of the port now: a port list refresh may have moved it.
  const int row = m_table.Find(comNumber);
  if (row == -1) return;
  if (success) {
    SetRowTextLocked(row, StationMessage(MessageId::Done));
  } else if (cycling) {
    // The failed board is never burned again in its socket: it is to be taken out.
    SetRowTextLocked(row, RemoveBoardMessage(failureMessage));
  } else if (showFailureText && !failureMessage.text.empty()) {
    SetRowTextLocked(row, failureMessage);
  }
  SetRowColourLocked(row, success ? RowColour::Green : RowColour::Red);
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
