#pragma once
// One time limit per slot, run by a thread of its own: the factory test's stand-in for the window
// timers whose identifier is the slot. A limit fires once; setting it again replaces it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Corvane {

class SlotTimers {
 public:
  static constexpr int kSlots = 12;
  // Called on the timer thread, without the timers' lock, with the generation that Set returned.
  using Fire = std::function<void(int slot, uint64_t generation)>;

  explicit SlotTimers(Fire fire);
  ~SlotTimers();
  SlotTimers(const SlotTimers&) = delete;
  SlotTimers& operator=(const SlotTimers&) = delete;

  // Arms the slot's limit; returns its generation.
  uint64_t Set(int slot, std::chrono::milliseconds limit);
  void Kill(int slot);
  // The slot's limit of this generation is still the armed one (not killed nor replaced).
  bool IsCurrent(int slot, uint64_t generation) const;
  // Ends the thread; a limit that is firing finishes first. No limit fires afterwards.
  void Stop();

 private:
  struct Entry {
    bool armed = false;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point due;
  };

  void Run();

  Fire m_fire;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::array<Entry, kSlots> m_entries{};
  uint64_t m_nextGeneration = 1;
  bool m_bStop = false;
  std::thread m_thread;
};

}  // namespace Corvane
