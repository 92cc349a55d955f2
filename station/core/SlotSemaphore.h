#pragma once
// The wake-up of one slot's thread: a semaphore with initial count 0 and maximum count 1, so data
// notifications that arrive while the thread is busy merge into one wake-up. Releasing a full
// semaphore is not an error (unlike std::binary_semaphore, where it is undefined). Interrupt asks
// the thread to look at its next timed step again without a count; a thread that waits on
// something else (its port) takes what is pending with Pending and is woken by `alsoWake`.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace Corvane {

class SlotSemaphore {
 public:
  enum class Wait { Signalled, TimedOut, Interrupted, Shutdown };

  SlotSemaphore() = default;
  // `alsoWake` is called after each Release, Interrupt and Shutdown: it ends whatever else the
  // slot's thread may be waiting on instead of AcquireUntil.
  explicit SlotSemaphore(std::function<void()> alsoWake) : m_alsoWake(std::move(alsoWake)) {}

  // Adds one to the count unless it is already at its maximum of 1. Any thread.
  void Release();
  // Waits until the count is 1, then takes it. Returns false instead when Shutdown was called.
  bool Acquire();
  // Without waiting: Shutdown, Signalled (the count taken) or Interrupted (the interrupt taken);
  // empty when none of them is pending.
  std::optional<Wait> Pending();
  // Makes Pending report Interrupted once, leaving the count alone. Any thread.
  void Interrupt();
  // Wakes every waiter for good; Acquire returns false from now on.
  void Shutdown();

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_bSignalled = false;
  bool m_bInterrupted = false;
  bool m_bShutdown = false;
  const std::function<void()> m_alsoWake;
};

}  // namespace Corvane
