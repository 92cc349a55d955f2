#pragma once
// A raw pseudo-terminal whose slave side stands for a device node (a hidraw node, a USB serial
// adapter's tty); the test plays the device on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane_test {

using Bytes = std::vector<unsigned char>;

// One device: a raw pseudo-terminal whose slave stands for the hidraw node.
class PtyDevice {
 public:
  PtyDevice() {
    termios raw{};
    ::cfmakeraw(&raw);
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) < 0) throw std::runtime_error("openpty");
    // The slave stays open here too, as a driver keeps its device, so the master never sees a
    // hang-up when the code under test closes its descriptor.
    for (int fd : {master_, slave_}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    slaveName_ = name;
  }
  ~PtyDevice() {
    ::close(master_);
    ::close(slave_);
  }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& SlaveName() const { return slaveName_; }

  // The device sends an input report.
  void Send(const Bytes& report) {
    if (::write(master_, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
      throw std::runtime_error("pty write");
  }

  // What the host wrote: up to `size` bytes, waiting at most waitMs for each piece.
  Bytes Received(size_t size, int waitMs = 2000) {
    Bytes got;
    unsigned char buffer[256];
    while (got.size() < size) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) break;
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, size - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // Stops taking what the host writes: fills the host-to-device buffer, so a further write waits.
  size_t Stall() {
    std::vector<unsigned char> junk(4096, 0x5A);
    size_t total = 0;
    for (;;) {
      const ssize_t n = ::write(slave_, junk.data(), junk.size());
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return total;
      // The terminal moves written bytes on in the background; full means no room for a while.
      pollfd p{slave_, POLLOUT, 0};
      if (::poll(&p, 1, 50) == 0) return total;
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

}  // namespace corvane_test
