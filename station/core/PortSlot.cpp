#include "core/PortSlot.h"

#include <algorithm>

#include "serial/SerialControl.h"

namespace Corvane {

namespace {

SerialControlOptions ReadByOwner(SerialControlOptions options) {
  options.readerThread = false;
  return options;
}

}  // namespace

PortSlot::PortSlot(size_t index, const SerialControlOptions& options)
    : m_index(index),
      m_comm(std::make_shared<SerialControl>(ReadByOwner(options))),
      m_wake([comm = m_comm] { comm->WakeWaiter(); }) {}

SlotSemaphore::Wait PortSlot::Await(Clock::time_point deadline) {
  for (;;) {
    if (const auto pending = m_wake.Pending()) return *pending;
    switch (m_comm->WaitForInput(deadline)) {
      case SerialControl::InputWait::Arrived:
        NoteArrival();
        return SlotSemaphore::Wait::Signalled;
      case SerialControl::InputWait::TimedOut:
        return m_wake.Pending().value_or(SlotSemaphore::Wait::TimedOut);
      case SerialControl::InputWait::Woken:
        break;
    }
  }
}

bool PortSlot::TakeInput() {
  if (!m_comm->PollInput()) return false;
  NoteArrival();
  return true;
}

void PortSlot::NoteArrival() {
  m_lastArrival.store(Clock::now().time_since_epoch().count());
}

std::shared_ptr<const RunSnapshot> TakeRunSnapshot(const StationSettings& settings) {
  auto run = std::make_shared<RunSnapshot>();
  run->items = std::make_shared<const std::vector<BurnItem>>(settings.items);
  run->line = settings;
  run->line.items.clear();
  run->highRate = settings.m_iHighBaudRate;
  run->silenceLimit = std::chrono::milliseconds(std::max(0, settings.m_iSilenceLimitMs));
  run->endLimit = std::chrono::milliseconds(std::max(0, settings.m_iEndLimitMs));
  return run;
}

void PortSlot::Reset() {
  state = SLOT_IDLE;
  session.reset();
  run.reset();
  ForgetBurn();
  requestDue = Clock::time_point::max();
  cycle = Cycle{};
}

void PortSlot::ForgetBurn() {
  answered = false;
  ended = false;
  lineFailed = false;
  rateRefused = false;
  endSent = Clock::time_point::max();
  requestsSent = 0;
  outcome = PortOutcome{};
  rateRefusal.clear();
}

}  // namespace Corvane
