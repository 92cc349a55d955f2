#include "core/PortSlot.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "package/StationRoot.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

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

namespace {

std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> ReadItemBytes(
    const std::vector<BurnItem>& items) {
  auto all = std::make_shared<std::vector<TarvikXmoderm::SharedFile>>();
  for (const BurnItem& item : items) {
    TarvikXmoderm::SharedFile bytes;
    // The name the engine would open, so that both read the same file.
    const std::string native =
        Zemora::path::to_native(Zemora::ANSI_to_Unicode(StationPath(item.path)));
    std::ifstream in(native, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(native, ec);
    if (in && !ec) {
      auto data = std::make_shared<std::vector<char>>(static_cast<size_t>(size));
      in.read(data->data(), static_cast<std::streamsize>(data->size()));
      // A file that changed size while it was read is left to the session's own reading.
      if (in.gcount() == static_cast<std::streamsize>(data->size()) &&
          in.peek() == std::char_traits<char>::eof()) {
        bytes = std::move(data);
      }
    }
    all->push_back(std::move(bytes));
  }
  return all;
}

}  // namespace

std::shared_ptr<const RunSnapshot> TakeRunSnapshot(const StationSettings& settings) {
  auto run = std::make_shared<RunSnapshot>();
  run->items = std::make_shared<const std::vector<BurnItem>>(settings.items);
  run->itemBytes = ReadItemBytes(*run->items);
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
