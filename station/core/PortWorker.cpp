// The slot workers: bytes received on a port go to its session from the board's first "C" on;
// the session writes back and changes the rate through the callbacks below.
#include <glog/logging.h>

#include <cwchar>
#include <iterator>
#include <optional>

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
    std::optional<PortSlot::Clock::time_point> due;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      due = slot.life.stepDue;
    }
    const SlotSemaphore::Wait woken = slot.Await(due.value_or(PortSlot::Clock::time_point::max()));
    if (woken == SlotSemaphore::Wait::Shutdown) return;
    // A cycling slot whose board's burn has ended only listens for the board's answers.
    bool afterBurn = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      afterBurn = slot.life.cycling && HasEnded(slot.life.state);
    }
    if (woken == SlotSemaphore::Wait::Signalled && !m_view.DivertSlotInput(static_cast<int>(index))) {
      if (afterBurn) {
        CycleInput(slot);
      } else {
        ProcessPortInput(slot);
      }
    }
    // A batch's port and a board asked again take start requests; a cycling slot otherwise
    // waits for its board or for its burned board to leave.
    bool cycling = false;
    bool asking = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      cycling = slot.life.cycling;
      asking = slot.life.state == SlotState::AskingBoard;
    }
    if (cycling && !asking) {
      CycleStep(slot);
    } else {
      StartHandshake(slot);
    }
    if (cycling) PublishCycle(slot);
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
    cycling = slot.life.cycling;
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
      slot.idleSince = controller->Now();
    }
  } busyEnd{this, slot};

  const int comNumber = comm.GetCommPort();
  const std::vector<BurnItem>& items = *run->items;
  session->SetNow(Now());
  for (unsigned char byte : bytes) {
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      if (!HoldsTicketLocked(slot, ticket, true)) return;
      if (slot.life.state != SlotState::Burning) {
        // Everything before the board's first "C" is its boot chatter.
        if (byte != kStartByte || !TakeBoardLocked(slot)) continue;
        MoveLocked(slot, SlotEvent::Answered);
        taken = true;
        slot.outcome.answered = Now();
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
    Zemora::Message rateRefusal;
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
          slot.endSent = Now();
          m_stateChanged.notify_all();  // the silence watch looks at the end's own limit
        }
      }
    }
    if (lineFailed) {
      FinishPort(slot, false, ticket, true, FailureClass::Port, StationMessage(MessageId::LineLost), true);
      return;
    }
    switch (result) {
      case UartCommon::kFailed: {
        // The row and the outcome say why; a batch also shows the engine's text as a message
        // (a refused rate was shown when it was refused). A cycling slot never waits on one.
        const Zemora::Message text = rateRefused ? rateRefusal : session->FailureMessage();
        if (!cycling && !rateRefused && !text.text.empty()) m_view.OnPortMessage(comNumber, text);
        FinishPort(slot, false, ticket, true,
                   rateRefused ? FailureClass::RateChange : FailureClass::Transfer, text, true);
        return;
      }
      case UartCommon::kItemDone: {
        // After the last item the row keeps its progress until the board takes the end.
        if (session->AwaitingEnd()) break;
        Zemora::Message text =
            StationMessage(MessageId::Erasing, {ItemShownName(session->GetCurrentItem())});
        {
          std::lock_guard<std::mutex> lock(m_stateLock);
          if (slot.life.attempt > 1) text = AttemptMessage(slot.life.attempt, text);
        }
        std::lock_guard<std::mutex> list(m_table.Lock());
        SetRowTextLocked(m_table.Find(comNumber), text);
        break;
      }
      case UartCommon::kAllDone:
        FinishPort(slot, true, ticket, true, FailureClass::None, Zemora::Message{}, false);
        return;
      default:
        break;
    }
  }

  session->EndOfInput();

  // The layer reports a failed line once its last bytes were read; no further notification
  // comes, so the slot fails now rather than waiting for ever.
  if (comm.GetCommEvent() == kCommEventLineLost) {
    FinishPort(slot, false, ticket, true, FailureClass::Port, StationMessage(MessageId::LineLost), true);
  }
}

void BurnController::WritePortData(PortSlot& port, const SlotTicket& ticket, int comNumber,
                                   const char* bytes, int count, int packetsSent,
                                   int packetsTotal) {
  PortSlot* slot = &port;
  if (!HoldsTicket(port, ticket, false)) return;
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
  int attempt = 1;
  size_t prefixLength = 0;  // "第2次尝试 " of a board's later attempt
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(*slot, ticket, false)) return;
    if (!written) {
      slot->lineFailed = true;
      return;
    }
    PortOutcome& outcome = slot->outcome;
    outcome.bytesWritten += static_cast<uint64_t>(count);
    if (packetsTotal == 0) return;
    if (outcome.firstPacket == std::chrono::steady_clock::time_point{}) {
      outcome.firstPacket = Now();
    }
    // The item in progress is the one after those completed.
    text.clear();
    attempt = slot->life.attempt;
    if (attempt > 1) {
      text = AttemptMessage(attempt).text;
      text += L' ';
    }
    prefixLength = text.size();
    if (slot->run && outcome.items.size() < slot->run->items->size()) {
      text += slot->run->itemNames[outcome.items.size()];
      const auto itemCount = static_cast<long long>(slot->run->items->size());
      const auto done = static_cast<long long>(outcome.items.size());
      slot->cycle.percent = static_cast<int>(
          (done * 100 + static_cast<long long>(packetsSent) * 100 / packetsTotal) / itemCount);
    }
    cycling = slot->life.cycling;
  }
  if (cycling) PublishCycle(*slot);
  const long long percent = static_cast<long long>(packetsSent) * 100 / packetsTotal;
  const size_t nameLength = text.size();
  AppendPercent(text, percent);
  std::lock_guard<std::mutex> list(m_table.Lock());
  {
    // A stop from another thread may have ended the burn and said so in the row meanwhile: it
    // took the slot's ticket away.
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(*slot, ticket, true)) return;
  }
  const int row = m_table.Find(comNumber);
  if (const PortRow* shown = m_table.At(row); shown != nullptr && shown->text != text) {
    // Made only when the row changes: the text above costs no allocation per packet.
    Zemora::Message progress;
    progress.id = MessageId::Progress;
    progress.args = {text.substr(prefixLength, nameLength - prefixLength), std::to_wstring(percent)};
    progress.text = text.substr(prefixLength);
    SetRowTextLocked(row, attempt > 1 ? AttemptMessage(attempt, progress) : progress);
  }
}

bool BurnController::ChangePortRate(PortSlot& port, const SlotTicket& ticket, int comNumber,
                                    int rate) {
  PortSlot* slot = &port;
  std::string settings;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(port, ticket, false) || !slot->run) return false;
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
    const Zemora::Message message =
        StationMessage(MessageId::RateFailed, {std::to_wstring(comNumber), std::to_wstring(rate)});
    bool cycling = false;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      slot->rateRefused = true;
      slot->rateRefusal = message;
      cycling = slot->life.cycling;
    }
    if (!cycling) m_view.OnPortMessage(comNumber, message);
    return false;
  }
  Zemora::OutputDebugPrintf("ChangePortRate COM put_setting %ls \n",
                            Zemora::ANSI_to_Unicode(settings).c_str());
  return true;
}

}  // namespace Corvane
