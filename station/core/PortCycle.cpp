// The continuous mode: every slot runs its own cycle on its port. It waits for a board (its start
// request repeated on the open port, or its device opened again and again until it is there),
// burns the board that answers with the same session as a batch, shows the result, waits until
// the board has left its socket (its device gone, or nothing heard from it for the presence gap
// while it was asked at a shorter interval), records it, and waits for the next. A board that
// stays in its socket keeps answering and is never taken again; a failed board is never burned
// again in its socket. Nothing here waits for a person: a slot's messages go to its row and its
// record.
#include <glog/logging.h>

#include <algorithm>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"

namespace Corvane {

namespace {

using Clock = PortSlot::Clock;

std::chrono::milliseconds Millis(Clock::duration duration) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

// One slot per port, the first slotCount ports of the table; the rest wait for another run.
void SplitCycledPorts(const std::vector<int>& ports, size_t slotCount, std::vector<int>& cycled,
                      std::vector<int>& leftOut) {
  for (int comNumber : ports) {
    if (std::find(cycled.begin(), cycled.end(), comNumber) != cycled.end()) continue;
    if (cycled.size() == slotCount) {
      leftOut.push_back(comNumber);
    } else {
      cycled.push_back(comNumber);
    }
  }
}

// The record of a board whose burn the end of the mode cut short: what it had done so far.
// Under the controller's state lock.
BoardRecord StoppedBoardRecord(const PortSlot& slot, Clock::time_point now) {
  BoardRecord record;
  record.boardNumber = slot.cycle.boards;
  record.outcome = slot.outcome;
  record.outcome.finished = now;
  record.stopped = true;
  record.waitedForBoard = Millis(slot.outcome.opened - slot.cycle.waitSince);
  record.burning = Millis(now - slot.outcome.opened);
  return record;
}

}  // namespace

ContinuousSettings StationContinuousSettings(const StationSettings& settings) {
  ContinuousSettings cycle;
  cycle.requestInterval = std::chrono::milliseconds(settings.m_iRequestIntervalMs);
  cycle.removalInterval = std::chrono::milliseconds(settings.m_iRemovalIntervalMs);
  cycle.presenceGap = std::chrono::milliseconds(settings.m_iPresenceGapMs);
  return cycle;
}

bool BurnController::StartContinuous(const ContinuousSettings& settings) {
  const std::shared_ptr<const RunSnapshot> run = TakeRunSnapshot(GetStationSettings());
  if (!BeginIdentityRun(*run)) return false;
  const std::vector<int> ports = ComPorts();
  if (ports.empty()) {
    m_view.OnStationMessage(StationMessage(MessageId::NoDevice));
    return false;
  }
  std::vector<int> cycled;
  std::vector<int> leftOut;
  SplitCycledPorts(ports, m_slots.size(), cycled, leftOut);
  WarnKernelNames(cycled);
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    BeginCycleLocked(run, settings, cycled);
  }
  m_stateChanged.notify_all();
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    m_table.finished = 0;
    m_table.sessions = static_cast<int>(cycled.size());
    for (int comNumber : leftOut) {
      SetRowTextLocked(m_table.Find(comNumber), StationMessage(MessageId::NoSlot));
    }
  }
  m_bContinuousRunning.store(true);
  SetBurnUiState(UI_BURNING);
  const ContinuousSettings& cycle = m_cycle.Settings();
  LOG(INFO) << "in function[" << "BurnController::StartContinuous" << "], " << cycled.size()
            << " slot(s) cycle, start request every " << cycle.requestInterval.count()
            << " ms, presence request every " << cycle.removalInterval.count()
            << " ms, gone after " << cycle.presenceGap.count() << " ms unheard, board limit "
            << settings.boardLimit;
  for (size_t index = 0; index < cycled.size(); ++index) {
    {
      // A new run tells its first phase whatever an earlier run told last.
      std::lock_guard<std::mutex> publish(m_slots[index]->PublishLock());
      m_slots[index]->published = SlotCycle{};
    }
    PublishCycle(*m_slots[index]);
    m_slots[index]->Wake().Interrupt();
  }
  return true;
}

void BurnController::BeginCycleLocked(const std::shared_ptr<const RunSnapshot>& run,
                                      const ContinuousSettings& settings,
                                      const std::vector<int>& cycled) {
  const auto now = Now();
  m_cycle.Start(settings);
  NewRunLocked();
  for (size_t index = 0; index < cycled.size(); ++index) {
    PortSlot& slot = *m_slots[index];
    slot.run = run;
    slot.cycle.comNumber = cycled[index];
    ArmForBoardLocked(slot, now, SlotEvent::Armed);  // the slot opens its device at once
    m_portToSlot[cycled[index]] = index;
  }
}

void BurnController::ArmForBoardLocked(PortSlot& slot, Clock::time_point now, SlotEvent event) {
  ++slot.ticket.generation;
  slot.session = NewSessionLocked(*slot.run, slot, slot.cycle.comNumber);
  slot.ForgetBurn();
  slot.outcome.slot = static_cast<int>(slot.Index());
  slot.outcome.comNumber = slot.cycle.comNumber;
  MoveLocked(slot, event);
  slot.cycle.percent = 0;
  slot.cycle.waitSince = now;
  slot.cycle.result = PortOutcome{};
  slot.cycle.lineReset = false;
  slot.cycle.heard = false;
  slot.cycle.unheardRequests = 0;
  slot.cycle.mayWake = false;
  slot.cycle.openedForWait = false;
  slot.cycle.requestsOnOpen = 0;
}

bool BurnController::TakeBoardLocked(PortSlot& slot) {
  // A batch's board, or the board of a continuous slot asked again: taken already.
  if (!slot.life.cycling || slot.life.state != SlotState::WaitingForBoard) return true;
  if (!m_cycle.Take()) return false;
  ++slot.cycle.boards;
  slot.cycle.percent = 0;
  slot.outcome.opened = Now();
  return true;
}

// One timed step of a cycling slot: taken under the state lock, then the open of its device and
// a start request while it waits for a board, or a presence request while its ended board may
// still be in its socket.
class BurnController::CycleStepRun {
 public:
  CycleStepRun(BurnController& controller, PortSlot& slot)
      : m_controller(controller), m_slot(slot), m_comm(slot.Comm()) {}
  void Run();

 private:
  // The step is due: the slot's phase and what the step needs, as they stand. False when
  // nothing is to be done.
  bool Take();
  // The step of a slot waiting for a board: its device opened, a start request on it.
  void WaitForBoard();
  // The step of a slot whose board's burn ended: is the board still in its socket?
  void CheckPresence();
  // A start or presence request on the open port; false when it could not be written (the
  // device went).
  bool Ask();
  // The slot's next timed step, one interval of its phase from now.
  void ScheduleNext();

  BurnController& m_controller;
  PortSlot& m_slot;
  SerialControl& m_comm;
  SlotTicket m_ticket;
  CyclePhase m_phase = CyclePhase::WaitingForBoard;
  bool m_lineReset = false;     // the line is back at its opening rate since the board's end
  bool m_gone = false;          // the ended board was not heard for the presence gap
  bool m_limitReached = false;  // every board the limit allows is taken
  int m_comNumber = 0;
  std::shared_ptr<const RunSnapshot> m_run;
  std::chrono::milliseconds m_interval{0};  // to the next step
};

void BurnController::CycleStep(PortSlot& slot) { CycleStepRun(*this, slot).Run(); }

void BurnController::CycleStepRun::Run() {
  if (!Take() || m_phase == CyclePhase::Burning) return;
  if (m_phase == CyclePhase::WaitingForBoard) {
    WaitForBoard();
  } else {
    CheckPresence();
  }
}

bool BurnController::CycleStepRun::Take() {
  BurnController& c = m_controller;
  std::lock_guard<std::mutex> lock(c.m_stateLock);
  if (!m_slot.life.cycling || !m_slot.life.stepDue || *m_slot.life.stepDue > c.Now()) return false;
  m_slot.life.stepDue.reset();
  if (!c.HoldsTicketLocked(m_slot, m_slot.ticket, false)) return false;
  const ContinuousSettings& cycle = c.m_cycle.Settings();
  PortSlot::Cycle& slotCycle = m_slot.cycle;
  m_ticket = m_slot.ticket;
  m_phase = PhaseOf(m_slot.life.state);
  m_lineReset = slotCycle.lineReset;
  m_comNumber = slotCycle.comNumber;
  m_run = m_slot.run;
  m_interval = m_phase == CyclePhase::WaitingForBoard ? cycle.requestInterval
                                                      : cycle.removalInterval;
  m_limitReached = c.m_cycle.Full();
  if (m_phase != CyclePhase::WaitingForBoard && m_phase != CyclePhase::Burning) {
    // Gone once unheard for the presence gap while it was asked at least twice, so that a
    // late step of this thread never takes a board for gone; a board that may wake from a
    // long erase only once it was heard again.
    const auto now = c.Now();
    m_gone = slotCycle.unheardRequests >= 2 && now - slotCycle.heardAt >= cycle.presenceGap &&
             (!slotCycle.mayWake || slotCycle.heard);
    slotCycle.lineReset = true;
  }
  return true;
}

void BurnController::CycleStepRun::ScheduleNext() {
  std::lock_guard<std::mutex> lock(m_controller.m_stateLock);
  if (m_controller.HoldsTicketLocked(m_slot, m_ticket, false)) {
    m_slot.life.stepDue = m_controller.Now() + m_interval;
  }
}

bool BurnController::CycleStepRun::Ask() {
  std::lock_guard<std::mutex> open(m_slot.OpenLock());
  if (!m_controller.HoldsTicket(m_slot, m_ticket, false) || !m_comm.IsOpen() ||
      !m_comm.WriteComm(kStartRequest, sizeof kStartRequest)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(m_controller.m_stateLock);
  if (!m_controller.HoldsTicketLocked(m_slot, m_ticket, false)) return true;
  if (m_phase == CyclePhase::WaitingForBoard) {
    if (m_slot.cycle.openedForWait) ++m_slot.cycle.requestsOnOpen;
  } else {
    ++m_slot.cycle.unheardRequests;
  }
  return true;
}

void BurnController::CycleStepRun::WaitForBoard() {
  BurnController& c = m_controller;
  if (m_limitReached) {
    // Enough boards are taken: the slot asks for no more.
    m_comm.ClosePort();
    return;
  }
  if (!m_comm.IsOpen()) {
    // The device of a board that brings its own adapter is there only with the board.
    std::lock_guard<std::mutex> open(m_slot.OpenLock());
    if (!c.HoldsTicket(m_slot, m_ticket, false)) return;
    const bool opened = m_comm.OpenPort(m_comNumber, m_run->OpenSettings());
    if (!c.HoldsTicket(m_slot, m_ticket, false)) {
      m_comm.ClosePort();  // stopped meanwhile
      return;
    }
    if (opened || m_comm.DeviceRefused()) c.ShowDeviceRefusal(m_slot, m_ticket, !opened);
    if (!opened) {
      ScheduleNext();
      return;
    }
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    m_slot.cycle.openedForWait = true;
    m_slot.cycle.requestsOnOpen = 0;
  }
  if (!Ask()) {
    m_comm.ClosePort();  // opened again at the next step
    if (c.DeviceLeftUnanswered(m_slot, m_ticket)) {
      c.EndContinuous(false);
      return;
    }
  }
  ScheduleNext();
}

void BurnController::CycleStepRun::CheckPresence() {
  // The line first goes back to the opening rate, at which a board answers.
  bool present = m_comm.IsOpen() && !m_gone;
  if (present && !m_lineReset) {
    std::lock_guard<std::mutex> open(m_slot.OpenLock());
    present = m_comm.PutSettings(m_run->OpenSettings());
  }
  if (present && !Ask()) {
    m_comm.ClosePort();
    present = false;
  }
  if (!present) {
    m_controller.BoardGone(m_slot, m_ticket);
    return;
  }
  ScheduleNext();
}

void BurnController::CycleInput(PortSlot& slot) {
  SerialControl& comm = slot.Comm();
  if (!comm.IsOpen()) return;
  std::vector<unsigned char> bytes;
  if (comm.GetCommEvent() == kCommEventReceive) comm.ReadComm(bytes);
  const bool lost = comm.GetCommEvent() == kCommEventLineLost;
  SlotTicket ticket;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!slot.life.cycling || !HasEnded(slot.life.state)) return;
    if (!bytes.empty()) {
      // Whatever the board says (an answer, a request for an item, its firmware's chatter, even
      // at another rate) shows it is still in its socket: it is to be taken out.
      slot.cycle.heard = true;
      slot.cycle.heardAt = Now();
      slot.cycle.unheardRequests = 0;
      MoveLocked(slot, SlotEvent::Heard);
    }
    ticket = slot.ticket;
  }
  if (lost) {
    // The board took its adapter with it.
    comm.ClosePort();
    BoardGone(slot, ticket);
  }
}

BoardRecord BurnController::BurnedBoardLocked(const PortSlot& slot, Clock::time_point now) const {
  const PortOutcome& result = slot.cycle.result;
  BoardRecord record;
  record.outcome = result;
  record.boardNumber = slot.cycle.boards;
  record.waitedForBoard = Millis(result.opened - slot.cycle.waitSince);
  record.burning = Millis(result.finished - result.opened);
  record.waitedForRemoval = Millis(now - result.finished);
  return record;
}

void BurnController::BoardGone(PortSlot& slot, const SlotTicket& ticket) {
  BoardRecord record;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, false) || !slot.life.cycling ||
        !HasEnded(slot.life.state)) {
      return;
    }
    const auto now = Now();
    record = BurnedBoardLocked(slot, now);
    record.removed = true;
    ArmForBoardLocked(slot, now, SlotEvent::BoardGone);
  }
  m_stateChanged.notify_all();
  LOG(INFO) << "in function[" << "BurnController::BoardGone" << "], COM"
            << record.outcome.comNumber << " board " << record.boardNumber << " left after "
            << record.waitedForRemoval.count() << " ms";
  m_view.OnBoardRecorded(record);
  PublishCycle(slot);
}

bool BurnController::DeviceLeftUnanswered(PortSlot& slot, const SlotTicket& ticket) {
  BoardRecord record;
  bool limitReached = false;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, false) || !slot.life.cycling ||
        slot.life.state != SlotState::WaitingForBoard) {
      return false;
    }
    slot.life.stepDue = Now() + m_cycle.Settings().requestInterval;
    if (slot.cycle.requestsOnOpen == 0) return false;
    slot.cycle.requestsOnOpen = 0;
    if (!m_cycle.Take()) return false;
    ++slot.cycle.boards;
    ++slot.cycle.failed;
    const auto now = Now();
    record.boardNumber = slot.cycle.boards;
    record.outcome = slot.outcome;
    record.outcome.failure = FailureClass::Handshake;
    record.outcome.failureText = kTextNoAnswer;
    record.outcome.failureMessage = StationMessage(MessageId::NoAnswer);
    record.outcome.opened = slot.cycle.waitSince;
    record.outcome.finished = now;
    record.removed = true;
    record.unanswered = true;
    limitReached = m_cycle.BoardEnded();
    slot.cycle.waitSince = now;
  }
  LOG(INFO) << "in function[" << "BurnController::DeviceLeftUnanswered" << "], COM"
            << record.outcome.comNumber << " board " << record.boardNumber
            << " came and went without answering";
  m_view.OnBoardRecorded(record);
  PublishCycle(slot);
  return limitReached;
}

struct BurnController::CycleEnd {
  std::vector<BoardRecord> records;  // the boards still in their sockets or cut short
  std::vector<PortOutcome> cutShort;  // the boards whose burn was cut short
  std::vector<PortSlot*> slots;       // the slots that left the mode
  std::vector<std::pair<int, CyclePhase>> rows;  // their ports and the phases they left in
};

void BurnController::EndContinuous(bool stopped) {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_cycle.End()) return;
    ++m_stopCount;  // ends the waits of a slot's open at once
  }
  m_stateChanged.notify_all();
  SetBurnUiState(UI_BUSY);
  CycleEnd end;
  {
    std::lock_guard<std::mutex> list(m_table.Lock());
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      const auto now = Now();
      for (auto& slot : m_slots) {
        if (slot->life.cycling) LeaveCycleLocked(*slot, now, end);
      }
    }
    PaintEndedCycleRowsLocked(end, stopped);
  }
  m_stateChanged.notify_all();
  for (PortSlot* slot : end.slots) {
    slot->Comm().ClosePort();
    slot->Wake().Interrupt();
  }
  for (const auto& outcome : end.cutShort) SettleIdentity(outcome);
  for (const auto& outcome : end.cutShort) m_view.OnPortStopped(outcome);
  for (const auto& record : end.records) m_view.OnBoardRecorded(record);
  LOG(INFO) << "in function[" << "BurnController::EndContinuous" << "], "
            << (stopped ? "stopped" : "board limit reached") << ", " << end.records.size()
            << " board(s) still in their sockets";
  m_bContinuousRunning.store(false);
  std::lock_guard<std::mutex> lock(m_uiLock);
  ApplyUiStateLocked(UI_IDLE);
  EndRunLocked(stopped);
}

void BurnController::LeaveCycleLocked(PortSlot& slot, Clock::time_point now, CycleEnd& end) {
  end.slots.push_back(&slot);
  const CyclePhase phase = PhaseOf(slot.life.state);
  end.rows.emplace_back(slot.cycle.comNumber, phase);
  if (phase == CyclePhase::Burning) {
    // Stopped during its burn: what it had done so far.
    BoardRecord record = StoppedBoardRecord(slot, now);
    end.cutShort.push_back(record.outcome);
    end.records.push_back(std::move(record));
  } else if (phase != CyclePhase::WaitingForBoard) {
    end.records.push_back(BurnedBoardLocked(slot, now));  // burned, still in its socket
  }
  MoveLocked(slot, SlotEvent::Stop);
  // The slot leaves the mode; work of its old ticket stops.
  slot.life.cycling = false;
  slot.life.stepDue.reset();
  ++slot.ticket.generation;
}

void BurnController::PaintEndedCycleRowsLocked(const CycleEnd& end, bool stopped) {
  for (const auto& [comNumber, phase] : end.rows) {
    const int row = m_table.Find(comNumber);
    if (row == -1) continue;
    if (!stopped) {
      if (phase == CyclePhase::WaitingForBoard) SetRowTextLocked(row, Zemora::Message{});
      continue;
    }
    // A board with a result keeps its row's colour; a burn cut short or an empty socket goes
    // white.
    if (phase == CyclePhase::Burning || phase == CyclePhase::WaitingForBoard) {
      SetRowColourLocked(row, RowColour::White);
    }
    if (phase == CyclePhase::Burning) {
      SetRowTextLocked(row, StationMessage(MessageId::Stopped));
    } else if (phase == CyclePhase::WaitingForBoard) {
      SetRowTextLocked(row, Zemora::Message{});
    }
  }
}

void BurnController::PublishCycle(PortSlot& slot, bool repaint) {
  std::lock_guard<std::mutex> publish(slot.PublishLock());
  SlotCycle cycle;
  Zemora::Message resultText;
  bool resultOk = false;
  // The row is painted under the same list lock as the check that the mode still runs, so the
  // end of the mode, which paints the rows last, is never painted over.
  std::unique_lock<std::mutex> list(m_table.Lock());
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!slot.life.cycling) return;
    resultOk = slot.cycle.result.success;
    cycle.slot = static_cast<int>(slot.Index());
    cycle.comNumber = slot.cycle.comNumber;
    cycle.phase = PhaseOf(slot.life.state);
    cycle.percent = cycle.phase == CyclePhase::Burning ? slot.cycle.percent : 0;
    cycle.burned = slot.cycle.burned;
    cycle.failed = slot.cycle.failed;
    resultText = slot.cycle.result.success ? StationMessage(MessageId::Done)
                                           : slot.cycle.result.failureMessage;
  }
  const bool newPhase = repaint || slot.published.slot == -1 || cycle.phase != slot.published.phase;
  cycle.row = m_table.Find(cycle.comNumber);
  if (newPhase && cycle.row != -1) PaintCycleRowLocked(cycle, repaint, resultOk, resultText);
  list.unlock();
  if (cycle == slot.published) return;
  slot.published = cycle;
  m_view.OnSlotCycle(cycle);
}

void BurnController::PaintCycleRowLocked(const SlotCycle& cycle, bool repaint, bool resultOk,
                                         const Zemora::Message& resultText) {
  switch (cycle.phase) {
    case CyclePhase::WaitingForBoard:
      SetRowColourLocked(cycle.row, RowColour::White);
      SetRowTextLocked(cycle.row, StationMessage(MessageId::WaitingForBoard));
      break;
    case CyclePhase::Burning:
      SetRowColourLocked(cycle.row, RowColour::Yellow);
      SetRowTextLocked(cycle.row, Zemora::Message{});
      break;
    case CyclePhase::Done:
    case CyclePhase::Failed:
      // Painted as the burn ended; again only after the table was rebuilt.
      if (!repaint) break;
      SetRowColourLocked(cycle.row, resultOk ? RowColour::Green : RowColour::Red);
      SetRowTextLocked(cycle.row, resultText);
      break;
    case CyclePhase::RemoveBoard:
      SetRowColourLocked(cycle.row, resultOk ? RowColour::Green : RowColour::Red);
      SetRowTextLocked(cycle.row, RemoveBoardMessage(resultText));
      break;
  }
}

}  // namespace Corvane
