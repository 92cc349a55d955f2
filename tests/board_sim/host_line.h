#pragma once
// The station's end of a simulated board's line in these tests: opens the device path like a
// serial port and plays a burn with the tests' own packets.
#include <cstdint>
#include <span>
#include <string>

#include "station_double.h"

namespace boardsim_test {

class HostLine {
 public:
  explicit HostLine(const std::string& path);
  ~HostLine();
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Puts any rate on the line, standard or not.
  bool SetRate(std::uint32_t rate);
  bool Write(std::span<const std::uint8_t> bytes);
  // Next byte within the time limit; -1 on time-out, -2 when the line is gone.
  int ReadByte(int timeoutMs);
  // Skips bytes until `byte` arrives.
  bool WaitFor(std::uint8_t byte, int timeoutMs);

 private:
  int fd_ = -1;
};

// Puts a rate on a terminal descriptor through termios2; false on failure.
bool SetTerminalRate(int fd, std::uint32_t rate);

// Plays a whole burn: start request, every item, the header's rate after head.bin unless
// switchRate is false. Items before firstItem are taken as sent already. Returns "" when every
// packet was acknowledged, else what went wrong.
std::string PlayBurnOverLine(HostLine& line, const Burn& burn, bool switchRate = true,
                             std::size_t firstItem = 0);

}  // namespace boardsim_test
