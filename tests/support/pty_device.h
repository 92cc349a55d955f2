#pragma once
// A raw pseudo-terminal standing for a device: the code under test opens the slave side by name (a
// serial cable's tty, a hidraw node, a USB serial adapter), the test plays the device or board on
// the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane_test {

using Bytes = std::vector<unsigned char>;

class PtyDevice {
 public:
  PtyDevice() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) < 0) throw std::runtime_error("openpty");
    // Raw from the start: nothing the device writes is echoed back to it before the code under
    // test opens the line and sets its own modes. Made from the terminal's own settings, which
    // keep the receiver on and a line rate (a peer such as lrzsz times itself by the rate).
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    // The slave stays open here too, as a driver keeps its device, so the master never sees a
    // hang-up (EIO) when the code under test closes its descriptor between two opens.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    device_ = name;
  }
  ~PtyDevice() {
    CloseSlave();
    CloseMaster();
  }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // The slave's path, which the code under test opens.
  const std::string& Device() const { return device_; }
  int Master() const { return master_; }
  // The slave descriptor held here, e.g. to hand to a child as its standard input and output.
  int Slave() const { return slave_; }

  // Stops holding the slave: once the code under test (or a child) closes it too, the master
  // reads a hang-up.
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // The board goes away: the device's user sees a hang-up.
  void Unplug() {
    CloseSlave();
    CloseMaster();
  }

  // Writes everything, waiting for room; false on error or when nothing moves for stallMs.
  bool Write(const void* data, std::size_t size, int stallMs = 5000) {
    auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(master_, p, size);
      if (n > 0) {
        p += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd fd{master_, POLLOUT, 0};
      if (::poll(&fd, 1, stallMs) <= 0) return false;
    }
    return true;
  }
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  bool Write(const Bytes& bytes) { return Write(bytes.data(), bytes.size()); }

  // What the code under test wrote: up to `size` bytes, waiting at most waitMs for each piece.
  Bytes Read(std::size_t size, int waitMs = 5000) {
    Bytes got;
    unsigned char buffer[4096];
    while (got.size() < size) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, waitMs) <= 0) break;
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, size - got.size()));
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // The board sends `toPort` and reads `expected` bytes at the same time, so neither side can
  // stall the other. Returns what it read; stops early when nothing moves for stallMs.
  Bytes Exchange(const Bytes& toPort, std::size_t expected, int stallMs = 5000) {
    Bytes got;
    std::size_t sent = 0;
    unsigned char buffer[8192];
    while (got.size() < expected || sent < toPort.size()) {
      const bool reading = got.size() < expected;
      const bool writing = sent < toPort.size();
      pollfd fd{master_, static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
      if (::poll(&fd, 1, stallMs) <= 0) break;
      if (fd.revents & POLLOUT) {
        const ssize_t n = ::write(master_, toPort.data() + sent,
                                  std::min<std::size_t>(4096, toPort.size() - sent));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (fd.revents & POLLIN) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
      }
    }
    return got;
  }

  // Stops taking what the host writes: fills the host-to-device buffer, so a further write waits.
  // Returns how many bytes filled it.
  std::size_t Stall() {
    ::fcntl(slave_, F_SETFL, ::fcntl(slave_, F_GETFL) | O_NONBLOCK);
    Bytes junk(4096, 0x5A);
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::write(slave_, junk.data(), junk.size());
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return total;
      // The terminal moves written bytes on in the background; full means no room for a while.
      pollfd fd{slave_, POLLOUT, 0};
      if (::poll(&fd, 1, 50) == 0) return total;
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
};

}  // namespace corvane_test
