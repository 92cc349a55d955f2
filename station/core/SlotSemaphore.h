#pragma once
// The wake-up of one slot's worker: a semaphore with initial count 0 and maximum count 1, so data
// notifications that arrive while the worker is busy merge into one wake-up. Releasing a full
// semaphore is not an error (unlike std::binary_semaphore, where it is undefined).
#include <condition_variable>
#include <mutex>

namespace Corvane {

class SlotSemaphore {
 public:
  // Adds one to the count unless it is already at its maximum of 1. Any thread.
  void Release();
  // Waits until the count is 1, then takes it. Returns false instead when Shutdown was called.
  bool Acquire();
  // Wakes every waiter for good; Acquire returns false from now on.
  void Shutdown();

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_bSignalled = false;
  bool m_bShutdown = false;
};

}  // namespace Corvane
