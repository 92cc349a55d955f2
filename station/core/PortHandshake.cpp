// The start request of one opened port, a timed step of its slot's thread: "2" CR LF up to three
// times, a wait after each, until the board answers with its first "C". Once the board has
// answered, its port belongs to the session: the slot neither reopens it nor asks again.
#include <glog/logging.h>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

// One start request step of a slot: taken under the state lock, then the reopen of a board asked
// again and the request itself, each checking that the slot still asks for this ticket.
class BurnController::HandshakeStep {
 public:
  HandshakeStep(BurnController& controller, PortSlot& slot)
      : m_controller(controller), m_slot(slot), m_comm(slot.Comm()) {}
  void Run();

 private:
  // The step is due: what the slot asks, as it stands. False when nothing is to be done.
  bool Take();
  // The slot still holds the ticket and its board has not answered yet.
  bool StillAsking() const;
  // Before a start request that is not the attempt's first: the port opened anew at the opening
  // rate and what came meanwhile handled. False when the step ends there.
  bool Reopen();
  void SendRequest();

  BurnController& m_controller;
  PortSlot& m_slot;
  SerialControl& m_comm;
  SlotTicket m_ticket;
  int m_sent = 0;  // start requests of the attempt so far
  std::shared_ptr<const RunSnapshot> m_run;
  bool m_asking = false;  // the slot asks its board (else a stop came during the last wait)
  bool m_retry = false;   // a board asked again: its line is first opened anew at the opening rate
  int m_comNumber = 0;    // the slot's own COM number: a port list refresh may move the rows
};

void BurnController::StartHandshake(PortSlot& slot) { HandshakeStep(*this, slot).Run(); }

void BurnController::HandshakeStep::Run() {
  BurnController& c = m_controller;
  if (!Take()) return;
  m_comNumber = m_comm.GetCommPort();
  if (m_sent == kStartRequestAttempts) {
    // The last request went unanswered: the port fails even when a stop came during its wait.
    c.FinishPort(m_slot, false, m_ticket, false, FailureClass::Handshake,
                 StationMessage(MessageId::NoAnswer), true);
    return;
  }
  // Stopped during an earlier wait: nothing more is sent and nothing failed.
  if (!m_asking) return;
  if ((m_sent > 0 || m_retry) && !Reopen()) return;
  SendRequest();
}

bool BurnController::HandshakeStep::Take() {
  BurnController& c = m_controller;
  std::lock_guard<std::mutex> lock(c.m_stateLock);
  if (!m_slot.life.stepDue) return false;
  const SlotState state = m_slot.life.state;
  m_asking = state == SlotState::AskingBoard;
  // A stop cuts the wait short: the slot learns at once that it asks no more.
  if (m_asking && *m_slot.life.stepDue > c.Now()) return false;
  m_slot.life.stepDue.reset();
  if ((!m_asking && state != SlotState::Stopped) ||
      !c.HoldsTicketLocked(m_slot, m_slot.ticket, false)) {
    return false;
  }
  m_ticket = m_slot.ticket;
  m_sent = m_slot.requestsSent;
  m_run = m_slot.run;
  m_retry = m_slot.life.attempt > 1;
  return true;
}

bool BurnController::HandshakeStep::StillAsking() const {
  const BurnController& c = m_controller;
  std::lock_guard<std::mutex> lock(c.m_stateLock);
  return c.HoldsTicketLocked(m_slot, m_ticket, true) &&
         m_slot.life.state == SlotState::AskingBoard;
}

bool BurnController::HandshakeStep::Reopen() {
  BurnController& c = m_controller;
  bool refused = false;
  {
    // Holding the slot's open lock, a later run cannot take the port between the check and
    // the reopen.
    std::lock_guard<std::mutex> open(m_slot.OpenLock());
    if (!StillAsking()) return false;
    Zemora::OutputDebugPrintf("index %d send 2 to start fail, retry times = %d \n",
                              static_cast<int>(m_slot.Index()), m_sent);
    if (m_sent > 0) {
      std::lock_guard<std::mutex> lock(c.m_stateLock);
      ++m_slot.outcome.handshakeRetries;
    }
    m_comm.OpenPort(m_comNumber, m_run->OpenSettings());
    if (!c.HoldsTicket(m_slot, m_ticket, true)) {
      // Stopped while the port reopened: leave it closed as the stop did.
      m_comm.ClosePort();
      return false;
    }
    refused = m_comm.DeviceRefused();
  }
  if (refused) {
    // Another device took the port's name since the burn opened it: it gets nothing.
    LOG(WARNING) << "in function[" << "BurnController::StartHandshake" << "], "
                 << m_comm.LastError() << "; nothing is sent to it";
    c.FinishPort(m_slot, false, m_ticket, true, FailureClass::Port,
                 StationMessage(MessageId::ForeignDevice), true);
    return false;
  }
  // Bytes that came during the reopen go first: the board may have answered, and a request
  // would then land inside its transfer.
  if (m_slot.TakeInput() && !c.m_view.DivertSlotInput(static_cast<int>(m_slot.Index()))) {
    c.ProcessPortInput(m_slot);
  }
  return true;
}

void BurnController::HandshakeStep::SendRequest() {
  BurnController& c = m_controller;
  bool written = false;
  {
    std::lock_guard<std::mutex> open(m_slot.OpenLock());
    if (!StillAsking()) return;
    written = m_comm.WriteComm(kStartRequest, sizeof kStartRequest);
  }
  if (!written) {
    // A write that failed because stop closed the port is not a failure of the board.
    if (!c.HoldsTicket(m_slot, m_ticket, true)) return;
    c.FinishPort(m_slot, false, m_ticket, false, FailureClass::Port,
                 StationMessage(MessageId::NoAnswer), true);
    return;
  }
  std::lock_guard<std::mutex> lock(c.m_stateLock);
  if (!c.HoldsTicketLocked(m_slot, m_ticket, false) ||
      m_slot.life.state != SlotState::AskingBoard) {
    return;
  }
  m_slot.requestsSent = m_sent + 1;
  m_slot.life.stepDue = c.Now() + c.m_timings.handshakeWait;
}

}  // namespace Corvane
