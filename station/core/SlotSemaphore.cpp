#include "core/SlotSemaphore.h"

namespace Corvane {

void SlotSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bSignalled) return;
    m_bSignalled = true;
  }
  m_wake.notify_one();
}

bool SlotSemaphore::Acquire() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_wake.wait(lock, [this] { return m_bSignalled || m_bShutdown; });
  if (m_bShutdown) return false;
  m_bSignalled = false;
  return true;
}

void SlotSemaphore::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bShutdown = true;
  }
  m_wake.notify_all();
}

}  // namespace Corvane
