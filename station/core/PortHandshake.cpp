// The start request of one opened port: "2" CR LF up to three times, a wait after each, until
// the board answers with its first "C". Once the board has answered, its port belongs to the
// slot's worker: the handshake neither reopens it nor writes to it again.
#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

void BurnController::HandshakeWait(int slot, uint64_t burnId, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_stateLock);
  m_stateChanged.wait_for(lock, wait, [&] {
    return m_bShutdown || m_burnId != burnId || m_portActive[slot] ||
           m_slotState[slot] != SLOT_BURNING;
  });
}

void BurnController::StartHandshake(int slot, uint64_t burnId) {
  static constexpr unsigned char kStartRequest[] = {0x32, 0x0D, 0x0A};
  SerialControl& comm = *m_comms[slot];
  const int comNumber = comm.GetCommPort();
  CurrentComScope scope(comNumber);

  // A slot stopped or taken by a later burn is never touched again by this thread.
  auto stillBurning = [&] {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return !m_bShutdown && m_burnId == burnId && m_slotState[slot] == SLOT_BURNING;
  };
  // Still to be asked: burning, and its board has not answered yet.
  auto stillWaiting = [&] {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return !m_bShutdown && m_burnId == burnId && m_slotState[slot] == SLOT_BURNING &&
           !m_portActive[slot];
  };

  bool writeFailed = false;
  for (int attempt = 0;;) {
    {
      // Holding the slot's open lock, a later burn cannot take the port, and the worker cannot
      // write to it, between the check and the reopen or the request.
      std::lock_guard<std::mutex> open(m_slotOpenLocks[slot]);
      if (!stillWaiting()) return;
      if (attempt > 0) {
        Zemora::OutputDebugPrintf("index %d send 2 to start fail, retry times = %d \n", slot,
                                  attempt);
        {
          std::lock_guard<std::mutex> lock(m_stateLock);
          ++m_outcomes[slot].handshakeRetries;
        }
        // The slot's own COM number: a port list refresh may have moved the rows meanwhile.
        comm.OpenPort(comNumber, PortSettings(GetStationSettings().m_iBaudRate));
        if (!stillBurning()) {
          // Stopped while the port reopened: leave it closed as the stop did.
          if (SameBurn(burnId)) comm.ClosePort();
          return;
        }
        // The board answered during the reopen: the request would land inside its transfer.
        if (!stillWaiting()) return;
      }
      if (!comm.WriteComm(kStartRequest, sizeof kStartRequest)) {
        writeFailed = true;
        break;
      }
    }
    HandshakeWait(slot, burnId, m_timings.handshakeWait);
    ++attempt;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      if (m_bShutdown || m_burnId != burnId) return;
      if (m_portActive[slot]) return;
    }
    if (attempt == kStartRequestAttempts) break;
    if (!m_bBurning.load() || !stillBurning()) return;
  }

  // A write that failed because stop closed the port is not a failure of the board.
  if (writeFailed && !stillBurning()) return;
  FinishPort(slot, false, burnId, false,
             writeFailed ? FailureClass::Port : FailureClass::Handshake, kTextNoAnswer, true);
}

}  // namespace Corvane
