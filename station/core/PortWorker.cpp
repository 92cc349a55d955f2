// The slot workers: bytes received on a port go to its session from the board's first "C" on;
// the session writes back and changes the rate through the callbacks below.
#include <glog/logging.h>

#include <cwchar>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

namespace {

constexpr unsigned char kStartByte = 0x43;  // "C"
constexpr unsigned char kNak = 0x15;

}  // namespace

void BurnController::PortWorker(int slot) {
  while (m_semaphores[slot].Acquire()) {
    if (m_view.DivertSlotInput(slot)) continue;
    ProcessPortInput(slot);
  }
}

void BurnController::ProcessPortInput(int slot) {
  SerialControl& comm = *m_comms[slot];
  std::shared_ptr<UartCommon> session;
  uint64_t burnId = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (static_cast<size_t>(slot) < m_sessions.size()) session = m_sessions[slot];
    burnId = m_burnId;
  }
  if (!comm.IsOpen()) return;

  std::vector<unsigned char> bytes;
  if (comm.GetCommEvent() == kCommEventReceive) comm.ReadComm(bytes);
  // Bytes of a port that is not burning (before a burn, after stop) are dropped.
  if (!session) return;

  // While the bytes are handled the station is not waiting for the board: its silence counts
  // from the end of this call.
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_workerBusy[slot] = true;
  }
  struct BusyEnd {
    BurnController* controller;
    int slot;
    ~BusyEnd() {
      {
        std::lock_guard<std::mutex> lock(controller->m_stateLock);
        controller->m_workerBusy[slot] = false;
        controller->m_workerIdleSince[slot] = std::chrono::steady_clock::now();
      }
      controller->m_stateChanged.notify_all();
    }
  } busyEnd{this, slot};

  const int comNumber = comm.GetCommPort();
  CurrentComScope scope(comNumber);
  for (unsigned char byte : bytes) {
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      if (m_bShutdown || m_burnId != burnId || m_slotState[slot] != SLOT_BURNING) return;
      if (!m_portActive[slot]) {
        // Everything before the board's first "C" is its boot chatter.
        if (byte != kStartByte) continue;
        m_portActive[slot] = true;
        m_outcomes[slot].answered = std::chrono::steady_clock::now();
        m_stateChanged.notify_all();
      } else if (byte == kNak) {
        ++m_outcomes[slot].naksSeen;
      }
    }

    const int result = session->DealByte(byte);

    bool lineFailed = false;
    bool rateRefused = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      lineFailed = m_lineFailed[slot];
      rateRefused = m_rateRefused[slot];
      if ((result == UartCommon::kItemDone || result == UartCommon::kAllDone) && m_burnItems) {
        PortOutcome& outcome = m_outcomes[slot];
        if (outcome.items.size() < m_burnItems->size()) {
          const BurnItem& item = (*m_burnItems)[outcome.items.size()];
          // An item the board asked to skip was not sent: nothing of it counts.
          const bool skipped = session->LastItemSkipped();
          const uint64_t size = skipped ? 0 : session->GetCurrentItemSize();
          outcome.items.push_back(SentItem{item.path, item.key, size, skipped});
          outcome.payloadBytes += size;
        }
      }
    }
    if (lineFailed) {
      FinishPort(slot, false, burnId, true, FailureClass::Port, kTextLineLost, true);
      return;
    }
    switch (result) {
      case UartCommon::kFailed:
        FinishPort(slot, false, burnId, true,
                   rateRefused ? FailureClass::RateChange : FailureClass::Transfer,
                   std::wstring(), false);
        return;
      case UartCommon::kItemDone: {
        const std::wstring text = session->GetCurrentItem().key + kTextErasing;
        std::lock_guard<std::mutex> list(g_portListLock);
        SetRowTextLocked(FindRowLocked(comNumber), text);
        break;
      }
      case UartCommon::kAllDone:
        FinishPort(slot, true, burnId, true, FailureClass::None, std::wstring(), false);
        return;
      default:
        break;
    }
  }

  // The layer reports a failed line once its last bytes were read; no further notification
  // comes, so the slot fails now rather than waiting for ever.
  if (comm.GetCommEvent() == kCommEventLineLost) {
    FinishPort(slot, false, burnId, true, FailureClass::Port, kTextLineLost, true);
  }
}

void BurnController::WritePortData(int comNumber, const char* bytes, int count, int packetsSent,
                                   int packetsTotal) {
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    auto it = m_portToSlot.find(comNumber);
    if (it == m_portToSlot.end()) return;
    slot = it->second;
  }
  bool written = count <= 0;
  if (!written) {
    // Never through a port that a handshake is reopening: the write waits for the new line.
    std::lock_guard<std::mutex> open(m_slotOpenLocks[slot]);
    written = m_comms[slot]->WriteComm(reinterpret_cast<const unsigned char*>(bytes), count);
  }
  std::wstring key;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!written) {
      m_lineFailed[slot] = true;
      return;
    }
    PortOutcome& outcome = m_outcomes[slot];
    outcome.bytesWritten += static_cast<uint64_t>(count);
    if (packetsTotal == 0) return;
    if (outcome.firstPacket == std::chrono::steady_clock::time_point{}) {
      outcome.firstPacket = std::chrono::steady_clock::now();
    }
    // The item in progress is the one after those completed.
    if (m_burnItems && outcome.items.size() < m_burnItems->size()) {
      key = (*m_burnItems)[outcome.items.size()].key;
    }
  }
  const long long percent = static_cast<long long>(packetsSent) * 100 / packetsTotal;
  std::wstring text = key + L" " + std::to_wstring(percent) + L"%";
  std::lock_guard<std::mutex> list(g_portListLock);
  const int row = FindRowLocked(comNumber);
  if (row != -1 && m_rowTexts[row] != text) SetRowTextLocked(row, text);
}

bool BurnController::ChangePortRate(int comNumber, int rate) {
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    auto it = m_portToSlot.find(comNumber);
    if (it == m_portToSlot.end()) return false;
    slot = it->second;
  }
  const std::string settings = PortSettings(rate);
  bool changed = false;
  {
    std::lock_guard<std::mutex> open(m_slotOpenLocks[slot]);
    changed = m_comms[slot]->PutSettings(settings);
  }
  if (!changed) {
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      m_rateRefused[slot] = true;
    }
    LOG(ERROR) << "in function[" << "ChangePortRate" << "], COM" << comNumber << " " << settings
               << ": " << m_comms[slot]->LastError();
    wchar_t message[256];
    std::swprintf(message, sizeof message / sizeof message[0], kTextRateFailed, comNumber, rate);
    m_view.ShowStationMessage(message);
    return false;
  }
  Zemora::OutputDebugPrintf("ChangePortRate COM put_setting %ls \n",
                            Zemora::ANSI_to_Unicode(settings).c_str());
  return true;
}

}  // namespace Corvane
