#include "core/PortSlot.h"

#include "serial/SerialControl.h"

namespace Corvane {

PortSlot::PortSlot(size_t index, const SerialControlOptions& options)
    : m_index(index), m_comm(std::make_shared<SerialControl>(options)) {}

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
