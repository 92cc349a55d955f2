// The start request of one opened port, a timed step of its slot's thread: "2" CR LF up to three
// times, a wait after each, until the board answers with its first "C". Once the board has
// answered, its port belongs to the session: the slot neither reopens it nor asks again.
#include <glog/logging.h>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

struct BurnController::HandshakeTurn {
  SlotTicket ticket;
  int sent = 0;  // start requests of the attempt so far
  std::shared_ptr<const RunSnapshot> run;
  bool asking = false;  // the slot asks its board (else a stop came during the last wait)
  bool retry = false;   // a board asked again: its line is first opened anew at the opening rate
  int comNumber = 0;    // the slot's own COM number: a port list refresh may move the rows
};

void BurnController::StartHandshake(PortSlot& slot) {
  HandshakeTurn turn;
  if (!TakeHandshakeStep(slot, turn)) return;
  turn.comNumber = slot.Comm().GetCommPort();
  if (turn.sent == kStartRequestAttempts) {
    // The last request went unanswered: the port fails even when a stop came during its wait.
    FinishPort(slot, false, turn.ticket, false, FailureClass::Handshake,
               StationMessage(MessageId::NoAnswer), true);
    return;
  }
  // Stopped during an earlier wait: nothing more is sent and nothing failed.
  if (!turn.asking) return;
  if ((turn.sent > 0 || turn.retry) && !ReopenForRequest(slot, turn)) return;
  SendStartRequest(slot, turn);
}

bool BurnController::TakeHandshakeStep(PortSlot& slot, HandshakeTurn& turn) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (!slot.life.stepDue) return false;
  const SlotState state = slot.life.state;
  turn.asking = state == SlotState::AskingBoard;
  // A stop cuts the wait short: the slot learns at once that it asks no more.
  if (turn.asking && *slot.life.stepDue > Now()) return false;
  slot.life.stepDue.reset();
  if ((!turn.asking && state != SlotState::Stopped) ||
      !HoldsTicketLocked(slot, slot.ticket, false)) {
    return false;
  }
  turn.ticket = slot.ticket;
  turn.sent = slot.requestsSent;
  turn.run = slot.run;
  turn.retry = slot.life.attempt > 1;
  return true;
}

bool BurnController::StillAsking(const PortSlot& slot, const SlotTicket& ticket) const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return HoldsTicketLocked(slot, ticket, true) && slot.life.state == SlotState::AskingBoard;
}

bool BurnController::ReopenForRequest(PortSlot& slot, const HandshakeTurn& turn) {
  SerialControl& comm = slot.Comm();
  bool refused = false;
  {
    // Holding the slot's open lock, a later run cannot take the port between the check and
    // the reopen.
    std::lock_guard<std::mutex> open(slot.OpenLock());
    if (!StillAsking(slot, turn.ticket)) return false;
    Zemora::OutputDebugPrintf("index %d send 2 to start fail, retry times = %d \n",
                              static_cast<int>(slot.Index()), turn.sent);
    if (turn.sent > 0) {
      std::lock_guard<std::mutex> lock(m_stateLock);
      ++slot.outcome.handshakeRetries;
    }
    comm.OpenPort(turn.comNumber, turn.run->OpenSettings());
    if (!HoldsTicket(slot, turn.ticket, true)) {
      // Stopped while the port reopened: leave it closed as the stop did.
      comm.ClosePort();
      return false;
    }
    refused = comm.DeviceRefused();
  }
  if (refused) {
    // Another device took the port's name since the burn opened it: it gets nothing.
    LOG(WARNING) << "in function[" << "BurnController::StartHandshake" << "], "
                 << comm.LastError() << "; nothing is sent to it";
    FinishPort(slot, false, turn.ticket, true, FailureClass::Port,
               StationMessage(MessageId::ForeignDevice), true);
    return false;
  }
  // Bytes that came during the reopen go first: the board may have answered, and a request
  // would then land inside its transfer.
  if (slot.TakeInput() && !m_view.DivertSlotInput(static_cast<int>(slot.Index()))) {
    ProcessPortInput(slot);
  }
  return true;
}

void BurnController::SendStartRequest(PortSlot& slot, const HandshakeTurn& turn) {
  bool written = false;
  {
    std::lock_guard<std::mutex> open(slot.OpenLock());
    if (!StillAsking(slot, turn.ticket)) return;
    written = slot.Comm().WriteComm(kStartRequest, sizeof kStartRequest);
  }
  if (!written) {
    // A write that failed because stop closed the port is not a failure of the board.
    if (!HoldsTicket(slot, turn.ticket, true)) return;
    FinishPort(slot, false, turn.ticket, false, FailureClass::Port,
               StationMessage(MessageId::NoAnswer), true);
    return;
  }
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (!HoldsTicketLocked(slot, turn.ticket, false) || slot.life.state != SlotState::AskingBoard) {
    return;
  }
  slot.requestsSent = turn.sent + 1;
  slot.life.stepDue = Now() + m_timings.handshakeWait;
}

}  // namespace Corvane
