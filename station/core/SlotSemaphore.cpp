#include "core/SlotSemaphore.h"

namespace Corvane {

void SlotSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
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

SlotSemaphore::Wait SlotSemaphore::AcquireUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_lock);
  const auto woken = [this] { return m_bSignalled || m_bInterrupted || m_bShutdown; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    m_wake.wait(lock, woken);
  } else if (!m_wake.wait_until(lock, deadline, woken)) {
    return Wait::TimedOut;
  }
  if (m_bShutdown) return Wait::Shutdown;
  if (m_bSignalled) {
    m_bSignalled = false;
    return Wait::Signalled;
  }
  m_bInterrupted = false;
  return Wait::Interrupted;
}

bool SlotSemaphore::TryAcquire() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bSignalled || m_bShutdown) return false;
  m_bSignalled = false;
  return true;
}

std::optional<SlotSemaphore::Wait> SlotSemaphore::Pending() {
  std::lock_guard<std::mutex> lock(m_lock);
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
  m_wake.notify_all();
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
