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

// One pass over the bytes a slot's port received, on the slot's thread: the ticket, session and
// run they belong to, taken once, and each byte's way into the session.
class BurnController::InputPass {
 public:
  InputPass(BurnController& controller, PortSlot& slot) : m_controller(controller), m_slot(slot) {}
  void Run();

 private:
  // One byte of the input; false when the slot's handling of this input ends.
  bool FeedByte(unsigned char byte);
  // The session's step is noted in the outcome (items done, the end sent); acts on it and on
  // the line's faults. False when the port ended.
  bool ActOnSessionStep(int result);
  // An item is done and the board erases for the next: the row says so.
  void ShowErasing();

  BurnController& m_controller;
  PortSlot& m_slot;
  SlotTicket m_ticket;
  std::shared_ptr<UartCommon> m_session;
  std::shared_ptr<const RunSnapshot> m_run;
  bool m_cycling = false;
  int m_comNumber = 0;
};

void BurnController::ProcessPortInput(PortSlot& slot) { InputPass(*this, slot).Run(); }

void BurnController::InputPass::Run() {
  BurnController& c = m_controller;
  SerialControl& comm = m_slot.Comm();
  {
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    m_session = m_slot.session;
    m_run = m_slot.run;
    m_ticket = m_slot.ticket;
    m_cycling = m_slot.life.cycling;
  }
  if (!comm.IsOpen()) return;

  // Kept by the slot's thread from call to call: it trades buffers with the port's input, so
  // neither side allocates per packet.
  thread_local std::vector<unsigned char> bytes;
  bytes.clear();
  if (comm.GetCommEvent() == kCommEventReceive) comm.ReadComm(bytes);
  // Bytes of a port that is not burning (before a burn, after stop) are dropped.
  if (!m_session || !m_run) return;

  // While the bytes are handled the station is not waiting for the board: its silence counts
  // from the end of this call.
  {
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    m_slot.busy = true;
  }
  // The silence watch needs no wake-up for this: it looks at a busy slot again a whole limit on.
  struct BusyEnd {
    BurnController& controller;
    PortSlot& slot;
    ~BusyEnd() {
      std::lock_guard<std::mutex> lock(controller.m_stateLock);
      slot.busy = false;
      slot.idleSince = controller.Now();
    }
  } busyEnd{c, m_slot};

  m_comNumber = comm.GetCommPort();
  m_session->SetNow(c.Now());
  for (unsigned char byte : bytes) {
    if (!FeedByte(byte)) return;
  }

  m_session->EndOfInput();

  // The layer reports a failed line once its last bytes were read; no further notification
  // comes, so the slot fails now rather than waiting for ever.
  if (comm.GetCommEvent() == kCommEventLineLost) {
    c.FinishPort(m_slot, false, m_ticket, true, FailureClass::Port,
                 StationMessage(MessageId::LineLost), true);
  }
}

bool BurnController::InputPass::FeedByte(unsigned char byte) {
  BurnController& c = m_controller;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    if (!c.HoldsTicketLocked(m_slot, m_ticket, true)) return false;
    if (m_slot.life.state != SlotState::Burning) {
      // Everything before the board's first "C" is its boot chatter.
      if (byte != kStartByte || !c.TakeBoardLocked(m_slot)) return true;
      c.MoveLocked(m_slot, SlotEvent::Answered);
      taken = true;
      m_slot.outcome.answered = c.Now();
      c.m_stateChanged.notify_all();
    } else if (byte == kNak) {
      ++m_slot.outcome.naksSeen;
    }
  }
  // The board's own identity before anything is sent to it.
  if (taken && !c.TakeIdentity(m_slot, m_ticket, *m_session)) return false;
  return ActOnSessionStep(m_session->DealByte(byte));
}

bool BurnController::InputPass::ActOnSessionStep(int result) {
  BurnController& c = m_controller;
  bool lineFailed = false;
  bool rateRefused = false;
  Zemora::Message rateRefusal;
  {
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    lineFailed = m_slot.lineFailed;
    rateRefused = m_slot.rateRefused;
    rateRefusal = m_slot.rateRefusal;
    if (result == UartCommon::kItemDone || result == UartCommon::kAllDone) {
      NoteItemDone(m_slot.outcome, *m_session, *m_run->items);
      if (m_session->AwaitingEnd()) {
        m_slot.endSent = c.Now();
        c.m_stateChanged.notify_all();  // the silence watch looks at the end's own limit
      }
    }
  }
  if (lineFailed) {
    c.FinishPort(m_slot, false, m_ticket, true, FailureClass::Port,
                 StationMessage(MessageId::LineLost), true);
    return false;
  }
  switch (result) {
    case UartCommon::kFailed: {
      // The row and the outcome say why; a batch also shows the engine's text as a message
      // (a refused rate was shown when it was refused). A cycling slot never waits on one.
      const Zemora::Message text = rateRefused ? rateRefusal : m_session->FailureMessage();
      if (!m_cycling && !rateRefused && !text.text.empty()) {
        c.m_view.OnPortMessage(m_comNumber, text);
      }
      c.FinishPort(m_slot, false, m_ticket, true,
                   rateRefused ? FailureClass::RateChange : FailureClass::Transfer, text, true);
      return false;
    }
    case UartCommon::kItemDone:
      // After the last item the row keeps its progress until the board takes the end.
      if (!m_session->AwaitingEnd()) ShowErasing();
      return true;
    case UartCommon::kAllDone:
      c.FinishPort(m_slot, true, m_ticket, true, FailureClass::None, Zemora::Message{}, false);
      return false;
    default:
      return true;
  }
}

void BurnController::InputPass::ShowErasing() {
  BurnController& c = m_controller;
  Zemora::Message text =
      StationMessage(MessageId::Erasing, {ItemShownName(m_session->GetCurrentItem())});
  {
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    if (m_slot.life.attempt > 1) text = AttemptMessage(m_slot.life.attempt, text);
  }
  std::lock_guard<std::mutex> list(c.m_table.Lock());
  c.SetRowTextLocked(c.m_table.Find(m_comNumber), text);
}

// One write of a slot's session: the bytes to the port, then the outcome's counts and the row's
// progress, each only while the slot still holds the session's ticket.
class BurnController::SessionWrite {
 public:
  SessionWrite(BurnController& controller, PortSlot& slot, const SlotTicket& ticket,
               int comNumber)
      : m_controller(controller), m_slot(slot), m_ticket(ticket), m_comNumber(comNumber) {}
  void Run(const char* bytes, int count, int packetsSent, int packetsTotal);

 private:
  // A write to a board may carry its identity: noted before the write, since a write that
  // fails may still have reached the board.
  void NoteIdentityWrite();
  // The write's result in the slot's outcome and, for a packet, the start of the row's
  // progress text in text (the attempt's prefix and the item's name). False when the work is
  // stale or nothing is to be shown.
  bool NoteWrite(bool written, int count, int packetsSent, int packetsTotal, std::wstring& text);
  // The row's progress, the packets' percentage after text, when it changed.
  void ShowProgress(std::wstring& text, int packetsSent, int packetsTotal);

  BurnController& m_controller;
  PortSlot& m_slot;
  const SlotTicket m_ticket;
  const int m_comNumber;
  int m_attempt = 1;
  size_t m_prefixLength = 0;  // "第2次尝试 " of a board's later attempt
  bool m_cycling = false;
};

void BurnController::WritePortData(PortSlot& slot, const SlotTicket& ticket, int comNumber,
                                   const char* bytes, int count, int packetsSent,
                                   int packetsTotal) {
  SessionWrite(*this, slot, ticket, comNumber).Run(bytes, count, packetsSent, packetsTotal);
}

void BurnController::SessionWrite::Run(const char* bytes, int count, int packetsSent,
                                       int packetsTotal) {
  BurnController& c = m_controller;
  if (!c.HoldsTicket(m_slot, m_ticket, false)) return;
  if (count > 0 && c.m_identity.load() != nullptr) NoteIdentityWrite();
  bool written = count <= 0;
  if (!written) {
    // Never through a port that is being reopened: the write waits for the new line.
    std::lock_guard<std::mutex> open(m_slot.OpenLock());
    written = m_slot.Comm().WriteComm(reinterpret_cast<const unsigned char*>(bytes),
                                      static_cast<size_t>(count));
  }
  // The row's progress text is built in a buffer the writing thread keeps: no allocation per
  // packet once it has grown to the longest key.
  thread_local std::wstring text;
  if (!NoteWrite(written, count, packetsSent, packetsTotal, text)) return;
  if (m_cycling) c.PublishCycle(m_slot);
  ShowProgress(text, packetsSent, packetsTotal);
}

void BurnController::SessionWrite::NoteIdentityWrite() {
  std::lock_guard<std::mutex> lock(m_controller.m_stateLock);
  if (m_slot.identityItem >= 0 &&
      m_slot.outcome.items.size() >= static_cast<size_t>(m_slot.identityItem)) {
    m_slot.outcome.identitySent = true;
  }
}

bool BurnController::SessionWrite::NoteWrite(bool written, int count, int packetsSent,
                                             int packetsTotal, std::wstring& text) {
  BurnController& c = m_controller;
  std::lock_guard<std::mutex> lock(c.m_stateLock);
  if (!c.HoldsTicketLocked(m_slot, m_ticket, false)) return false;
  if (!written) {
    m_slot.lineFailed = true;
    return false;
  }
  PortOutcome& outcome = m_slot.outcome;
  outcome.bytesWritten += static_cast<uint64_t>(count);
  if (packetsTotal == 0) return false;
  if (outcome.firstPacket == std::chrono::steady_clock::time_point{}) {
    outcome.firstPacket = c.Now();
  }
  // The item in progress is the one after those completed.
  text.clear();
  m_attempt = m_slot.life.attempt;
  if (m_attempt > 1) {
    text = AttemptMessage(m_attempt).text;
    text += L' ';
  }
  m_prefixLength = text.size();
  const std::shared_ptr<const RunSnapshot>& run = m_slot.run;
  if (run && outcome.items.size() < run->items->size()) {
    text += run->itemNames[outcome.items.size()];
    const auto itemCount = static_cast<long long>(run->items->size());
    const auto done = static_cast<long long>(outcome.items.size());
    m_slot.cycle.percent = static_cast<int>(
        (done * 100 + static_cast<long long>(packetsSent) * 100 / packetsTotal) / itemCount);
  }
  m_cycling = m_slot.life.cycling;
  return true;
}

void BurnController::SessionWrite::ShowProgress(std::wstring& text, int packetsSent,
                                                int packetsTotal) {
  BurnController& c = m_controller;
  const long long percent = static_cast<long long>(packetsSent) * 100 / packetsTotal;
  const size_t nameLength = text.size();
  AppendPercent(text, percent);
  std::lock_guard<std::mutex> list(c.m_table.Lock());
  {
    // A stop from another thread may have ended the burn and said so in the row meanwhile: it
    // took the slot's ticket away.
    std::lock_guard<std::mutex> lock(c.m_stateLock);
    if (!c.HoldsTicketLocked(m_slot, m_ticket, true)) return;
  }
  const int row = c.m_table.Find(m_comNumber);
  const PortRow* shown = c.m_table.At(row);
  if (shown == nullptr || shown->text == text) return;
  // Made only when the row changes: the text above costs no allocation per packet.
  Zemora::Message progress;
  progress.id = MessageId::Progress;
  progress.args = {text.substr(m_prefixLength, nameLength - m_prefixLength),
                   std::to_wstring(percent)};
  progress.text = text.substr(m_prefixLength);
  c.SetRowTextLocked(row, m_attempt > 1 ? AttemptMessage(m_attempt, progress) : progress);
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
