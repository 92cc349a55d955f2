/*
 * Opens one pseudo-terminal pair for a board. The slave's name is the device the station opens,
 * and it is set raw at 115200 at once. The master is non-blocking, and both descriptors are
 * close-on-exec so that programs started later do not hold the line open. HostRate reads the rate
 * through the master; Unread counts bytes waiting on the slave that the station has not yet read.
 * Close can be called repeatedly because it marks both descriptors -1.
 */
#include "board_sim/pty_line.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boardsim {

std::unique_ptr<PtyLine> PtyLine::Open(std::string& error) {
  auto line = std::make_unique<PtyLine>();
  char name[128] = {};
  if (openpty(&line->master_, &line->slave_, name, nullptr, nullptr) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  line->path_ = name;
  // Raw from the start, so nothing the board writes is echoed back before the station sets the
  // line up.
  termios tio{};
  if (tcgetattr(line->slave_, &tio) == 0) {
    cfmakeraw(&tio);
    // 115200 is only the starting rate; the station sets its own before the burn.
    cfsetspeed(&tio, B115200);
    tcsetattr(line->slave_, TCSANOW, &tio);
  }
  const int flags = fcntl(line->master_, F_GETFL);
  if (flags < 0 || fcntl(line->master_, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(line->master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(line->slave_, F_SETFD, FD_CLOEXEC) != 0) {
    error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  return line;
}

PtyLine::~PtyLine() { Close(); }

std::uint32_t PtyLine::HostRate() const { return master_ >= 0 ? ReadLineRate(master_) : 0; }

int PtyLine::Unread() const {
  int bytes = 0;
  return slave_ >= 0 && ioctl(slave_, FIONREAD, &bytes) == 0 ? bytes : 0;
}

void PtyLine::Close() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
}

}  // namespace boardsim
