#pragma once
// Bytes that arrive on another thread (a port's monitoring thread, a worker), and a wait for them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace corvane_test {

class ByteInbox {
 public:
  void Add(const unsigned char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + size);
    changed_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.clear();
  }
  // Everything that came, once `size` bytes have or nothing more arrived for `limit`.
  std::vector<unsigned char> Take(std::size_t size,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (bytes_.size() < size) {
      const std::size_t before = bytes_.size();
      changed_.wait_for(lock, limit, [&] { return bytes_.size() != before; });
      if (bytes_.size() == before) break;
    }
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> bytes_;
};

}  // namespace corvane_test
