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

// An item the session completed, in the outcome: its path, key and the bytes sent of it.
void NoteItemDone(PortOutcome& outcome, const UartCommon& session, const std::vector<BurnItem>& items) {
  if (outcome.items.size() >= items.size()) return;
  const BurnItem& item = items[outcome.items.size()];
  // An item the board asked to skip was not sent: nothing of it counts.
  const bool skipped = session.LastItemSkipped();
  const uint64_t size = skipped ? 0 : session.GetCurrentItemSize();
  outcome.items.push_back(SentItem{item.path, item.key, size, skipped});
  outcome.payloadBytes += size;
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

struct BurnController::SlotInput {
  PortSlot& slot;
  SlotTicket ticket;
  std::shared_ptr<UartCommon> session;
  std::shared_ptr<const RunSnapshot> run;
  bool cycling = false;
  int comNumber = 0;
};

void BurnController::ProcessPortInput(PortSlot& slot) {
  SerialControl& comm = slot.Comm();
  SlotInput input{slot, {}, nullptr, nullptr, false, 0};
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    input.session = slot.session;
    input.run = slot.run;
    input.ticket = slot.ticket;
    input.cycling = slot.life.cycling;
  }
  if (!comm.IsOpen()) return;

  // Kept by the slot's thread from call to call: it trades buffers with the port's input, so
  // neither side allocates per packet.
  thread_local std::vector<unsigned char> bytes;
  bytes.clear();
  if (comm.GetCommEvent() == kCommEventReceive) comm.ReadComm(bytes);
  // Bytes of a port that is not burning (before a burn, after stop) are dropped.
  if (!input.session || !input.run) return;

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

  input.comNumber = comm.GetCommPort();
  input.session->SetNow(Now());
  for (unsigned char byte : bytes) {
    if (!FeedByte(input, byte)) return;
  }

  input.session->EndOfInput();

  // The layer reports a failed line once its last bytes were read; no further notification
  // comes, so the slot fails now rather than waiting for ever.
  if (comm.GetCommEvent() == kCommEventLineLost) {
    FinishPort(slot, false, input.ticket, true, FailureClass::Port,
               StationMessage(MessageId::LineLost), true);
  }
}

bool BurnController::FeedByte(const SlotInput& input, unsigned char byte) {
  PortSlot& slot = input.slot;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, input.ticket, true)) return false;
    if (slot.life.state != SlotState::Burning) {
      // Everything before the board's first "C" is its boot chatter.
      if (byte != kStartByte || !TakeBoardLocked(slot)) return true;
      MoveLocked(slot, SlotEvent::Answered);
      taken = true;
      slot.outcome.answered = Now();
      m_stateChanged.notify_all();
    } else if (byte == kNak) {
      ++slot.outcome.naksSeen;
    }
  }
  // The board's own identity before anything is sent to it.
  if (taken && !TakeIdentity(slot, input.ticket, *input.session)) return false;
  return ActOnSessionStep(input, input.session->DealByte(byte));
}

bool BurnController::ActOnSessionStep(const SlotInput& input, int result) {
  PortSlot& slot = input.slot;
  UartCommon& session = *input.session;
  bool lineFailed = false;
  bool rateRefused = false;
  Zemora::Message rateRefusal;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    lineFailed = slot.lineFailed;
    rateRefused = slot.rateRefused;
    rateRefusal = slot.rateRefusal;
    if (result == UartCommon::kItemDone || result == UartCommon::kAllDone) {
      NoteItemDone(slot.outcome, session, *input.run->items);
      if (session.AwaitingEnd()) {
        slot.endSent = Now();
        m_stateChanged.notify_all();  // the silence watch looks at the end's own limit
      }
    }
  }
  if (lineFailed) {
    FinishPort(slot, false, input.ticket, true, FailureClass::Port,
               StationMessage(MessageId::LineLost), true);
    return false;
  }
  switch (result) {
    case UartCommon::kFailed: {
      // The row and the outcome say why; a batch also shows the engine's text as a message
      // (a refused rate was shown when it was refused). A cycling slot never waits on one.
      const Zemora::Message text = rateRefused ? rateRefusal : session.FailureMessage();
      if (!input.cycling && !rateRefused && !text.text.empty()) {
        m_view.OnPortMessage(input.comNumber, text);
      }
      FinishPort(slot, false, input.ticket, true,
                 rateRefused ? FailureClass::RateChange : FailureClass::Transfer, text, true);
      return false;
    }
    case UartCommon::kItemDone:
      // After the last item the row keeps its progress until the board takes the end.
      if (!session.AwaitingEnd()) ShowErasing(slot, session, input.comNumber);
      return true;
    case UartCommon::kAllDone:
      FinishPort(slot, true, input.ticket, true, FailureClass::None, Zemora::Message{},
                 false);
      return false;
    default:
      return true;
  }
}

void BurnController::ShowErasing(PortSlot& slot, UartCommon& session, int comNumber) {
  Zemora::Message text =
      StationMessage(MessageId::Erasing, {ItemShownName(session.GetCurrentItem())});
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (slot.life.attempt > 1) text = AttemptMessage(slot.life.attempt, text);
  }
  std::lock_guard<std::mutex> list(m_table.Lock());
  SetRowTextLocked(m_table.Find(comNumber), text);
}

struct BurnController::WriteProgress {
  int attempt = 1;
  size_t prefixLength = 0;  // "第2次尝试 " of a board's later attempt
  bool cycling = false;
};

void BurnController::WritePortData(PortSlot& slot, const SlotTicket& ticket, int comNumber,
                                   const char* bytes, int count, int packetsSent,
                                   int packetsTotal) {
  if (!HoldsTicket(slot, ticket, false)) return;
  if (count > 0 && m_identity.load() != nullptr) NoteIdentityWrite(slot);
  bool written = count <= 0;
  if (!written) {
    // Never through a port that is being reopened: the write waits for the new line.
    std::lock_guard<std::mutex> open(slot.OpenLock());
    written = slot.Comm().WriteComm(reinterpret_cast<const unsigned char*>(bytes),
                                    static_cast<size_t>(count));
  }
  // The row's progress text is built in a buffer the writing thread keeps: no allocation per
  // packet once it has grown to the longest key.
  thread_local std::wstring text;
  const std::optional<WriteProgress> progress =
      NoteWrite(slot, ticket, written, count, packetsSent, packetsTotal, text);
  if (!progress) return;
  if (progress->cycling) PublishCycle(slot);
  ShowWriteProgress(slot, ticket, comNumber, text, *progress, packetsSent, packetsTotal);
}

void BurnController::NoteIdentityWrite(PortSlot& slot) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (slot.identityItem >= 0 &&
      slot.outcome.items.size() >= static_cast<size_t>(slot.identityItem)) {
    slot.outcome.identitySent = true;
  }
}

std::optional<BurnController::WriteProgress> BurnController::NoteWrite(
    PortSlot& slot, const SlotTicket& ticket, bool written, int count, int packetsSent,
    int packetsTotal, std::wstring& text) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (!HoldsTicketLocked(slot, ticket, false)) return std::nullopt;
  if (!written) {
    slot.lineFailed = true;
    return std::nullopt;
  }
  PortOutcome& outcome = slot.outcome;
  outcome.bytesWritten += static_cast<uint64_t>(count);
  if (packetsTotal == 0) return std::nullopt;
  if (outcome.firstPacket == std::chrono::steady_clock::time_point{}) {
    outcome.firstPacket = Now();
  }
  // The item in progress is the one after those completed.
  WriteProgress progress;
  text.clear();
  progress.attempt = slot.life.attempt;
  if (progress.attempt > 1) {
    text = AttemptMessage(progress.attempt).text;
    text += L' ';
  }
  progress.prefixLength = text.size();
  if (slot.run && outcome.items.size() < slot.run->items->size()) {
    text += slot.run->itemNames[outcome.items.size()];
    const auto itemCount = static_cast<long long>(slot.run->items->size());
    const auto done = static_cast<long long>(outcome.items.size());
    slot.cycle.percent = static_cast<int>(
        (done * 100 + static_cast<long long>(packetsSent) * 100 / packetsTotal) / itemCount);
  }
  progress.cycling = slot.life.cycling;
  return progress;
}

void BurnController::ShowWriteProgress(PortSlot& slot, const SlotTicket& ticket, int comNumber,
                                       std::wstring& text, const WriteProgress& progress,
                                       int packetsSent, int packetsTotal) {
  const long long percent = static_cast<long long>(packetsSent) * 100 / packetsTotal;
  const size_t nameLength = text.size();
  AppendPercent(text, percent);
  std::lock_guard<std::mutex> list(m_table.Lock());
  {
    // A stop from another thread may have ended the burn and said so in the row meanwhile: it
    // took the slot's ticket away.
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, true)) return;
  }
  const int row = m_table.Find(comNumber);
  const PortRow* shown = m_table.At(row);
  if (shown == nullptr || shown->text == text) return;
  // Made only when the row changes: the text above costs no allocation per packet.
  const size_t prefixLength = progress.prefixLength;
  Zemora::Message message;
  message.id = MessageId::Progress;
  message.args = {text.substr(prefixLength, nameLength - prefixLength), std::to_wstring(percent)};
  message.text = text.substr(prefixLength);
  SetRowTextLocked(row, progress.attempt > 1 ? AttemptMessage(progress.attempt, message) : message);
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
