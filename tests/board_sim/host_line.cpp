/*
 * Opens a device as a raw serial line and plays a burn over it. ReadByte and Write stand in for
 * the station's port. PlayBurnOverLine sends the start request. For each item it waits for a 'C',
 * sends the item's packets and needs an ACK after each one, then closes the item with EOT. After
 * head.bin it can move the line to the burn's rate through SetTerminalRate. A failure comes back
 * as text that names the item.
 */
#include "host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace boardsim_test {

HostLine::HostLine(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A failed open leaves fd_ negative, so IsOpen() is false and PlayBurnOverLine stops at once.
  if (fd_ < 0) return;
  termios tio{};
  tcgetattr(fd_, &tio);
  // Raw mode passes every byte through unchanged, which binary packets need.
  cfmakeraw(&tio);
  cfsetspeed(&tio, B115200);
  tcsetattr(fd_, TCSANOW, &tio);
}

HostLine::~HostLine() {
  if (fd_ >= 0) close(fd_);
}

bool HostLine::SetRate(std::uint32_t rate) { return SetTerminalRate(fd_, rate); }

bool HostLine::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer, so the loop carries on from done until all is
    // written.
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int HostLine::ReadByte(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready == 0) return -1;
  std::uint8_t byte = 0;
  if (ready < 0 || read(fd_, &byte, 1) != 1) return -2;
  return byte;
}

bool HostLine::WaitFor(std::uint8_t byte, int timeoutMs) {
  for (;;) {
    const int b = ReadByte(timeoutMs);
    // Each byte gets the whole timeoutMs, so other bytes that keep arriving can stretch the wait
    // without end.
    if (b < 0) return false;
    if (b == byte) return true;
  }
}

std::string PlayBurnOverLine(HostLine& line, const Burn& burn, bool switchRate, std::size_t firstItem) {
  constexpr int kWaitMs = 5000;
  constexpr std::uint8_t kEot = 0x04, kAck = 0x06;
  if (!line.IsOpen()) return "line not open";
  // When resuming at a later item, the board has already had its start request.
  if (firstItem == 0) {
    static constexpr std::uint8_t kStart[] = {'2', '\r', '\n'};
    line.Write(kStart);
  }
  // The answer to a packet: the first byte that is not part of a run of "C".
  const auto answer = [&line] {
    for (;;) {
      const int b = line.ReadByte(kWaitMs);
      // A time-out (-1) or a lost line (-2) is returned as it is and shows up in the failure text.
      if (b != 'C') return b;
    }
  };
  for (std::size_t i = firstItem; i < burn.items.size(); ++i) {
    const std::string where = burn.items[i].file;
    // Each item needs a fresh 'C' from the board before its first packet.
    if (!line.WaitFor('C', kWaitMs)) return where + ": no request";
    for (const Bytes& p : ItemPackets(burn.items[i].data)) {
      if (!line.Write(p)) return where + ": write failed";
      const int a = answer();
      if (a != kAck) return where + ": answer " + std::to_string(a);
    }
    const std::uint8_t eot[] = {kEot};
    line.Write(eot);
    const int a = answer();
    if (a != kAck) return where + ": answer to EOT " + std::to_string(a);
    // Item 1 is head.bin. The rate changes only after its EOT is acknowledged, and only if the run
    // began at or before it.
    if (i == 1 && switchRate && !line.SetRate(burn.rate)) return "cannot set the rate";
  }
  return "";
}

}  // namespace boardsim_test
