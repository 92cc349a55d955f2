// The start request of one opened port, a timed step of its slot's thread: "2" CR LF up to three
// times, a wait after each, until the board answers with its first "C". Once the board has
// answered, its port belongs to the session: the slot neither reopens it nor asks again.
#include <glog/logging.h>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

void BurnController::StartHandshake(PortSlot& slot) {
  SerialControl& comm = slot.Comm();
  SlotTicket ticket;
  int sent = 0;
  std::shared_ptr<const RunSnapshot> run;
  bool burning = false;
  bool retry = false;  // a board asked again: its line is first opened anew at the opening rate
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!slot.life.stepDue) return;
    const SlotState state = slot.life.state;
    burning = state == SlotState::AskingBoard;
    // A stop cuts the wait short: the slot learns at once that it asks no more.
    if (burning && *slot.life.stepDue > Now()) return;
    slot.life.stepDue.reset();
    if ((!burning && state != SlotState::Stopped) ||
        !HoldsTicketLocked(slot, slot.ticket, false)) {
      return;
    }
    ticket = slot.ticket;
    sent = slot.requestsSent;
    run = slot.run;
    retry = slot.life.attempt > 1;
  }
  const int comNumber = comm.GetCommPort();

  if (sent == kStartRequestAttempts) {
    // The last request went unanswered: the port fails even when a stop came during its wait.
    FinishPort(slot, false, ticket, false, FailureClass::Handshake, StationMessage(MessageId::NoAnswer), true);
    return;
  }
  // Stopped during an earlier wait: nothing more is sent and nothing failed.
  if (!burning) return;

  // Still to be asked: burning, and its board has not answered yet.
  const auto stillWaiting = [&] {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return HoldsTicketLocked(slot, ticket, true) && slot.life.state == SlotState::AskingBoard;
  };
  if (sent > 0 || retry) {
    bool refused = false;
    {
      // Holding the slot's open lock, a later run cannot take the port between the check and
      // the reopen.
      std::lock_guard<std::mutex> open(slot.OpenLock());
      if (!stillWaiting()) return;
      Zemora::OutputDebugPrintf("index %d send 2 to start fail, retry times = %d \n",
                                static_cast<int>(slot.Index()), sent);
      if (sent > 0) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        ++slot.outcome.handshakeRetries;
      }
      // The slot's own COM number: a port list refresh may have moved the rows meanwhile.
      comm.OpenPort(comNumber, run->OpenSettings());
      if (!HoldsTicket(slot, ticket, true)) {
        // Stopped while the port reopened: leave it closed as the stop did.
        comm.ClosePort();
        return;
      }
      refused = comm.DeviceRefused();
    }
    if (refused) {
      // Another device took the port's name since the burn opened it: it gets nothing.
      LOG(WARNING) << "in function[" << "BurnController::StartHandshake" << "], "
                   << comm.LastError() << "; nothing is sent to it";
      FinishPort(slot, false, ticket, true, FailureClass::Port, StationMessage(MessageId::ForeignDevice), true);
      return;
    }
    // Bytes that came during the reopen go first: the board may have answered, and a request
    // would then land inside its transfer.
    if (slot.TakeInput() && !m_view.DivertSlotInput(static_cast<int>(slot.Index()))) {
      ProcessPortInput(slot);
    }
  }

  bool written = false;
  {
    std::lock_guard<std::mutex> open(slot.OpenLock());
    if (!stillWaiting()) return;
    written = comm.WriteComm(kStartRequest, sizeof kStartRequest);
  }
  if (!written) {
    // A write that failed because stop closed the port is not a failure of the board.
    if (!HoldsTicket(slot, ticket, true)) return;
    FinishPort(slot, false, ticket, false, FailureClass::Port, StationMessage(MessageId::NoAnswer), true);
    return;
  }
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (!HoldsTicketLocked(slot, ticket, false) || slot.life.state != SlotState::AskingBoard) return;
  slot.requestsSent = sent + 1;
  slot.life.stepDue = Now() + m_timings.handshakeWait;
}

}  // namespace Corvane
