#pragma once
// A sysfs and /dev tree of our own in a temporary folder: each HID device is a class folder
// <root>/sys/class/hidraw/hidrawN/device/uevent and a node <root>/dev/hidrawN that links to a
// pseudo-terminal, on whose master side the test plays the device.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "usb/UsbWinApi.h"

namespace hid_test {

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

class FakeHidTree {
 public:
  FakeHidTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-hid-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "sys/class/hidraw");
    std::filesystem::create_directories(root_ / "dev");
  }
  ~FakeHidTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeHidTree(const FakeHidTree&) = delete;
  FakeHidTree& operator=(const FakeHidTree&) = delete;

  static std::string HidId(unsigned vendor, unsigned product) {
    char text[64];
    std::snprintf(text, sizeof text, "HID_ID=0003:%08X:%08X", vendor, product);
    return text;
  }

  // Adds class device `name` whose uevent holds `ueventLine` (with the lines a real one has
  // around it); with a node, returns the device the test plays.
  PtyDevice* Add(const std::string& name, const std::string& ueventLine, bool withNode = true) {
    const auto folder = root_ / "sys/class/hidraw" / name / "device";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "uevent") << "DRIVER=hid-generic\n"
                                     << ueventLine << "\nHID_NAME=Corvane test device\n"
                                     << "MODALIAS=hid:b0003g0001v00001234p00005678\n";
    if (!withNode) return nullptr;
    auto device = std::make_unique<PtyDevice>();
    std::filesystem::create_symlink(device->SlaveName(), root_ / "dev" / name);
    PtyDevice* raw = device.get();
    devices_[name] = std::move(device);
    return raw;
  }
  PtyDevice* Add(const std::string& name, unsigned vendor, unsigned product) {
    return Add(name, HidId(vendor, product));
  }

  UsbWinApi::Options Options(int timeoutMs = 200) const {
    UsbWinApi::Options options;
    options.sysfsRoot = (root_ / "sys").string();
    options.devRoot = (root_ / "dev").string();
    options.timeoutMs = timeoutMs;
    return options;
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::unique_ptr<PtyDevice>> devices_;
};

}  // namespace hid_test
