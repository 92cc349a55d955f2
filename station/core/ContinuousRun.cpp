/*
 * Keeps the continuous mode's running flag, settings and board counts: Take counts boards that
 * begin a burn and BoardEnded counts those that end, each against the board limit.
 */
#include "core/ContinuousRun.h"

#include <algorithm>

namespace Corvane {

void ContinuousRun::Start(const ContinuousSettings& settings) {
  m_running = true;
  m_settings = settings;
  // A zero interval would make a slot's timed step spin.
  m_settings.requestInterval = std::max(m_settings.requestInterval, std::chrono::milliseconds(1));
  m_settings.removalInterval = std::max(m_settings.removalInterval, std::chrono::milliseconds(1));
  m_taken = 0;
  m_ended = 0;
}

bool ContinuousRun::End() {
  if (!m_running) return false;
  m_running = false;
  return true;
}

bool ContinuousRun::Full() const {
  // A limit of 0 means no limit, so Full stays false; with a limit of 3, the third Take makes it
  // true.
  return m_settings.boardLimit > 0 && m_taken >= m_settings.boardLimit;
}

bool ContinuousRun::Take() {
  if (Full()) return false;
  ++m_taken;
  return true;
}

bool ContinuousRun::BoardEnded() {
  ++m_ended;
  return m_settings.boardLimit > 0 && m_ended >= m_settings.boardLimit;
}

}  // namespace Corvane
