/*
 * Runs per-slot time limits on one background thread. Set and Kill change an entry under the lock
 * and wake the thread; Run fires the first entry due outside the lock, otherwise sleeps until the
 * earliest due time or a change. Each Set takes a fresh generation, which IsCurrent compares so a
 * handler can ignore a firing that raced a Kill or a newer Set.
 */
#include "factory_test/SlotTimers.h"

namespace Corvane {

// m_thread is declared last, so every other member is initialised before Run starts on it.
SlotTimers::SlotTimers(Fire fire) : m_fire(std::move(fire)), m_thread(&SlotTimers::Run, this) {}

SlotTimers::~SlotTimers() { Stop(); }

uint64_t SlotTimers::Set(int slot, std::chrono::milliseconds limit) {
  if (slot < 0 || slot >= kSlots) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  Entry& entry = m_entries[static_cast<size_t>(slot)];
  entry.armed = true;
  entry.generation = m_nextGeneration++;
  entry.due = std::chrono::steady_clock::now() + limit;
  m_changed.notify_all();
  return entry.generation;
}

void SlotTimers::Kill(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_entries[static_cast<size_t>(slot)].armed = false;
  m_changed.notify_all();
}

bool SlotTimers::IsCurrent(int slot, uint64_t generation) const {
  if (slot < 0 || slot >= kSlots) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  const Entry& entry = m_entries[static_cast<size_t>(slot)];
  return entry.armed && entry.generation == generation;
}

void SlotTimers::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bStop = true;
    m_changed.notify_all();
  }
  // Joining from the timer thread itself, as a Fire handler calling Stop would, could never
  // return, so that case only sets the flag.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void SlotTimers::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_bStop) {
    const auto now = std::chrono::steady_clock::now();
    Entry* due = nullptr;
    int dueSlot = -1;
    auto next = std::chrono::steady_clock::time_point::max();
    // The scan stops at the first due entry, so lower slots fire first; other due slots are found
    // on the next pass.
    for (int slot = 0; slot < kSlots && due == nullptr; ++slot) {
      Entry& entry = m_entries[static_cast<size_t>(slot)];
      if (!entry.armed) continue;
      if (entry.due <= now) {
        due = &entry;
        dueSlot = slot;
      } else if (entry.due < next) {
        next = entry.due;
      }
    }
    if (due != nullptr) {
      // The limit stays armed until the test ends it, so the handler can tell a current limit
      // from one that was killed or replaced meanwhile; it must not fire twice though.
      const uint64_t generation = due->generation;
      due->due = std::chrono::steady_clock::time_point::max();
      lock.unlock();
      m_fire(dueSlot, generation);
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      // No armed entry: sleeps until Set, Kill or Stop notifies.
      m_changed.wait(lock);
    } else {
      m_changed.wait_until(lock, next);
    }
  }
}

}  // namespace Corvane
