// The slot workers: bytes received on a port go to its session from the board's first "C" on;
// the session writes back and changes the rate through the callbacks below.
#include <glog/logging.h>

#include <cwchar>
#include <iterator>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"

namespace Corvane {

namespace {

constexpr unsigned char kStartByte = 0x43;  // "C"
constexpr unsigned char kNak = 0x15;

// " 42%" after the text, without a formatter or a temporary string.
void AppendPercent(std::wstring& text, long long percent) {
  wchar_t digits[24];
  wchar_t* first = std::end(digits);
  unsigned long long rest = static_cast<unsigned long long>(percent < 0 ? -percent : percent);
  do {
    *--first = static_cast<wchar_t>(L'0' + static_cast<wchar_t>(rest % 10));
    rest /= 10;
  } while (rest != 0);
  text += L' ';
  if (percent < 0) text += L'-';
  text.append(first, std::end(digits));
  text += L'%';
}

}  // namespace

void BurnController::PortWorker(size_t index) {
  PortSlot& slot = *m_slots[index];
  for (;;) {
    PortSlot::Clock::time_point due;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      due = slot.requestDue;
    }
    const SlotSemaphore::Wait woken = slot.Await(due);
    if (woken == SlotSemaphore::Wait::Shutdown) return;
    // A cycling slot whose board's burn has ended only listens for the board's answers.
    bool cycling = false;
    bool afterBurn = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      cycling = slot.cycle.on;
      afterBurn = cycling && slot.state != SLOT_BURNING;
    }
    if (woken == SlotSemaphore::Wait::Signalled && !m_view.DivertSlotInput(static_cast<int>(index))) {
      if (afterBurn) {
        CycleInput(slot);
      } else {
        ProcessPortInput(slot);
      }
    }
    if (cycling) {
      CycleStep(slot);
      PublishCycle(slot);
    } else {
      StartHandshake(slot);
    }
  }
}

void BurnController::ProcessPortInput(PortSlot& slot) {
  SerialControl& comm = slot.Comm();
  std::shared_ptr<UartCommon> session;
  std::shared_ptr<const RunSnapshot> run;
  SlotTicket ticket;
  bool cycling = false;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    session = slot.session;
    run = slot.run;
    ticket = slot.ticket;
    cycling = slot.cycle.on;
  }
  if (!comm.IsOpen()) return;

  // Kept by the slot's thread from call to call: it trades buffers with the port's input, so
  // neither side allocates per packet.
  thread_local std::vector<unsigned char> bytes;
  bytes.clear();
  if (comm.GetCommEvent() == kCommEventReceive) comm.ReadComm(bytes);
  // Bytes of a port that is not burning (before a burn, after stop) are dropped.
  if (!session || !run) return;

  // While the bytes are handled the station is not waiting for the board: its silence counts
  // from the end of this call.
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    slot.busy = true;
  }
  // The silence watch needs no wake-up for this: it looks at a busy slot again a whole limit on.
  struct BusyEnd {
    BurnController* controller;
    PortSlot& slot;
    ~BusyEnd() {
      std::lock_guard<std::mutex> lock(controller->m_stateLock);
      slot.busy = false;
      slot.idleSince = std::chrono::steady_clock::now();
    }
  } busyEnd{this, slot};

  const int comNumber = comm.GetCommPort();
  const std::vector<BurnItem>& items = *run->items;
  session->SetNow(std::chrono::steady_clock::now());
  for (unsigned char byte : bytes) {
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      if (!HoldsTicketLocked(slot, ticket, true)) return;
      if (!slot.answered) {
        // Everything before the board's first "C" is its boot chatter.
        if (byte != kStartByte || !TakeBoardLocked(slot)) continue;
        slot.answered = true;
        taken = true;
        slot.requestDue = PortSlot::Clock::time_point::max();
        slot.outcome.answered = std::chrono::steady_clock::now();
        m_stateChanged.notify_all();
      } else if (byte == kNak) {
        ++slot.outcome.naksSeen;
      }
    }
    // The board's own identity before anything is sent to it.
    if (taken && !TakeIdentity(slot, ticket, *session)) return;

    const int result = session->DealByte(byte);

    bool lineFailed = false;
    bool rateRefused = false;
    std::wstring rateRefusal;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      lineFailed = slot.lineFailed;
      rateRefused = slot.rateRefused;
      rateRefusal = slot.rateRefusal;
      if (result == UartCommon::kItemDone || result == UartCommon::kAllDone) {
        PortOutcome& outcome = slot.outcome;
        if (outcome.items.size() < items.size()) {
          const BurnItem& item = items[outcome.items.size()];
          // An item the board asked to skip was not sent: nothing of it counts.
          const bool skipped = session->LastItemSkipped();
          const uint64_t size = skipped ? 0 : session->GetCurrentItemSize();
          outcome.items.push_back(SentItem{item.path, item.key, size, skipped});
          outcome.payloadBytes += size;
        }
        if (session->AwaitingEnd()) {
          slot.endSent = std::chrono::steady_clock::now();
          m_stateChanged.notify_all();  // the silence watch looks at the end's own limit
        }
      }
    }
    if (lineFailed) {
      FinishPort(slot, false, ticket, true, FailureClass::Port, kTextLineLost, true);
      return;
    }
    switch (result) {
      case UartCommon::kFailed: {
        // The row and the outcome say why; a batch also shows the engine's text as a message
        // (a refused rate was shown when it was refused). A cycling slot never waits on one.
        const std::wstring text = rateRefused ? rateRefusal : session->FailureText();
        if (!cycling && !rateRefused && !text.empty()) m_view.ShowPortMessage(comNumber, text);
        FinishPort(slot, false, ticket, true,
                   rateRefused ? FailureClass::RateChange : FailureClass::Transfer, text, true);
        return;
      }
      case UartCommon::kItemDone: {
        // After the last item the row keeps its progress until the board takes the end.
        if (session->AwaitingEnd()) break;
        const std::wstring text = ItemShownName(session->GetCurrentItem()) + kTextErasing;
        std::lock_guard<std::mutex> list(g_portListLock);
        SetRowTextLocked(FindRowLocked(comNumber), text);
        break;
      }
      case UartCommon::kAllDone:
        FinishPort(slot, true, ticket, true, FailureClass::None, std::wstring(), false);
        return;
      default:
        break;
    }
  }

  session->EndOfInput();

  // The layer reports a failed line once its last bytes were read; no further notification
  // comes, so the slot fails now rather than waiting for ever.
  if (comm.GetCommEvent() == kCommEventLineLost) {
    FinishPort(slot, false, ticket, true, FailureClass::Port, kTextLineLost, true);
  }
}

void BurnController::WritePortData(int comNumber, const char* bytes, int count, int packetsSent,
                                   int packetsTotal) {
  PortSlot* slot = SlotOfPort(comNumber);
  if (slot == nullptr) return;
  if (count > 0 && m_identity.load() != nullptr) {
    // Noted before the write: a write that fails may still have reached the board.
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (slot->identityItem >= 0 &&
        slot->outcome.items.size() >= static_cast<size_t>(slot->identityItem)) {
      slot->outcome.identitySent = true;
    }
  }
  bool written = count <= 0;
  if (!written) {
    // Never through a port that is being reopened: the write waits for the new line.
    std::lock_guard<std::mutex> open(slot->OpenLock());
    written = slot->Comm().WriteComm(reinterpret_cast<const unsigned char*>(bytes),
                                     static_cast<size_t>(count));
  }
  bool cycling = false;
  // The row's progress text is built in a buffer the writing thread keeps: no allocation per
  // packet once it has grown to the longest key.
  thread_local std::wstring text;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!written) {
      slot->lineFailed = true;
      return;
    }
    PortOutcome& outcome = slot->outcome;
    outcome.bytesWritten += static_cast<uint64_t>(count);
    if (packetsTotal == 0) return;
    if (outcome.firstPacket == std::chrono::steady_clock::time_point{}) {
      outcome.firstPacket = std::chrono::steady_clock::now();
    }
    // The item in progress is the one after those completed.
    text.clear();
    if (slot->run && outcome.items.size() < slot->run->items->size()) {
      text = slot->run->itemNames[outcome.items.size()];
      const auto itemCount = static_cast<long long>(slot->run->items->size());
      const auto done = static_cast<long long>(outcome.items.size());
      slot->cycle.percent = static_cast<int>(
          (done * 100 + static_cast<long long>(packetsSent) * 100 / packetsTotal) / itemCount);
    }
    cycling = slot->cycle.on;
  }
  if (cycling) PublishCycle(*slot);
  const long long percent = static_cast<long long>(packetsSent) * 100 / packetsTotal;
  AppendPercent(text, percent);
  std::lock_guard<std::mutex> list(g_portListLock);
  {
    // A stop from another thread may have ended the burn and said so in the row meanwhile.
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (slot->state != SLOT_BURNING) return;
  }
  const int row = FindRowLocked(comNumber);
  if (row != -1 && m_rowTexts[static_cast<size_t>(row)] != text) SetRowTextLocked(row, text);
}

bool BurnController::ChangePortRate(int comNumber, int rate) {
  PortSlot* slot = SlotOfPort(comNumber);
  if (slot == nullptr) return false;
  std::string settings;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!slot->run) return false;
    settings = slot->run->PortSettings(rate);
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> open(slot->OpenLock());
    changed = slot->Comm().PutSettings(settings);
  }
  if (!changed) {
    LOG(ERROR) << "in function[" << "ChangePortRate" << "], COM" << comNumber << " " << settings
               << ": " << slot->Comm().LastError();
    wchar_t message[256];
    std::swprintf(message, sizeof message / sizeof message[0], kTextRateFailed, comNumber, rate);
    bool cycling = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      slot->rateRefused = true;
      slot->rateRefusal = message;
      cycling = slot->cycle.on;
    }
    if (!cycling) m_view.ShowPortMessage(comNumber, message);
    return false;
  }
  Zemora::OutputDebugPrintf("ChangePortRate COM put_setting %ls \n",
                            Zemora::ANSI_to_Unicode(settings).c_str());
  return true;
}

}  // namespace Corvane
