#include "core/PortSlot.h"

#include <algorithm>

#include "serial/SerialControl.h"

namespace Corvane {

PortSlot::PortSlot(size_t index, const SerialControlOptions& options)
    : m_index(index), m_comm(std::make_shared<SerialControl>(options)) {}

std::shared_ptr<const RunSnapshot> TakeRunSnapshot(const StationSettings& settings) {
  auto run = std::make_shared<RunSnapshot>();
  run->items = std::make_shared<const std::vector<BurnItem>>(settings.items);
  run->line = settings;
  run->line.items.clear();
  run->highRate = settings.m_iHighBaudRate;
  run->silenceLimit = std::chrono::milliseconds(std::max(0, settings.m_iSilenceLimitMs));
  return run;
}

void PortSlot::Reset() {
  state = SLOT_IDLE;
  session.reset();
  run.reset();
  answered = false;
  ended = false;
  lineFailed = false;
  rateRefused = false;
  requestsSent = 0;
  requestDue = Clock::time_point::max();
  outcome = PortOutcome{};
  rateRefusal.clear();
  cycle = Cycle{};
}

}  // namespace Corvane
