/*
 * Guards a count of 0 or 1, plus interrupt and shutdown flags, with one mutex: the setters raise a
 * flag and then wake, Acquire blocks, and Pending polls.
 */
#include "core/SlotSemaphore.h"

namespace Corvane {

void SlotSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A second Release before the count is taken wakes no one again.
    if (m_bSignalled) return;
    m_bSignalled = true;
  }
  m_wake.notify_one();
  if (m_alsoWake) m_alsoWake();
}

bool SlotSemaphore::Acquire() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_wake.wait(lock, [this] { return m_bSignalled || m_bShutdown; });
  if (m_bShutdown) return false;
  m_bSignalled = false;
  return true;
}

std::optional<SlotSemaphore::Wait> SlotSemaphore::Pending() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Shutdown outranks a count and a count outranks an interrupt, which stays pending.
  if (m_bShutdown) return Wait::Shutdown;
  if (m_bSignalled) {
    m_bSignalled = false;
    return Wait::Signalled;
  }
  if (m_bInterrupted) {
    m_bInterrupted = false;
    return Wait::Interrupted;
  }
  return std::nullopt;
}

void SlotSemaphore::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bInterrupted = true;
  }
  // There is no notify here, so a thread waiting in Acquire stays asleep.
  if (m_alsoWake) m_alsoWake();
}

void SlotSemaphore::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bShutdown = true;
  }
  m_wake.notify_all();
  if (m_alsoWake) m_alsoWake();
}

}  // namespace Corvane
