#pragma once
// A pseudo-terminal pair standing for a serial cable: the code under test opens the slave device
// by name, the test plays the board on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) < 0)
      throw std::runtime_error("openpty failed");
    // Kept open, as a driver keeps its device: the master never reads EIO between two opens.
    slave_ = slave;
    name_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Device() const { return name_; }
  int Master() const { return master_; }
  // The board goes away: the device's user sees a hang-up.
  void Unplug() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    CloseMaster();
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // The board sends `toPort` and reads `expected` bytes at the same time, so neither side can
  // stall the other. Returns what it read; stops early when nothing moves for stallMs.
  std::vector<unsigned char> Exchange(const std::vector<unsigned char>& toPort, size_t expected,
                                      int stallMs = 5000) {
    std::vector<unsigned char> got;
    size_t sent = 0;
    unsigned char buffer[8192];
    while (got.size() < expected || sent < toPort.size()) {
      const bool reading = got.size() < expected;
      pollfd fd{master_, short((reading ? POLLIN : 0) | (sent < toPort.size() ? POLLOUT : 0)), 0};
      if (::poll(&fd, 1, stallMs) <= 0) break;
      if (fd.revents & POLLOUT) {
        const ssize_t n =
            ::write(master_, toPort.data() + sent, std::min<size_t>(4096, toPort.size() - sent));
        if (n > 0) sent += size_t(n);
      }
      if (fd.revents & POLLIN) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
      }
    }
    return got;
  }

  // Writes everything, waiting for room; false on error or when nothing moves for the limit.
  bool Write(const void* data, size_t size, int stallMs = 5000) {
    auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(master_, p, size);
      if (n > 0) {
        p += n;
        size -= size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd fd{master_, POLLOUT, 0};
      if (::poll(&fd, 1, stallMs) <= 0) return false;
    }
    return true;
  }
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }

  // Reads until `size` bytes have come or nothing arrives for timeoutMs.
  std::vector<unsigned char> Read(size_t size, int timeoutMs = 5000) {
    std::vector<unsigned char> got;
    unsigned char buffer[4096];
    while (got.size() < size) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, timeoutMs) <= 0) break;
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, size - got.size()));
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// Seeded random bytes; the seed is printed by the caller.
inline std::vector<unsigned char> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<unsigned char> bytes(size);
  for (auto& b : bytes) b = static_cast<unsigned char>(engine());
  return bytes;
}

inline uint32_t TestSeed() {
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
