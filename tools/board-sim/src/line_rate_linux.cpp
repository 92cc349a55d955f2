// The one file that reads terminal settings through the kernel's termios2, which carries any rate
// (BOTHER) where the classic interface knows only the standard ones. It cannot share a file with
// <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace boardsim {

std::uint32_t ReadLineRate(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

}  // namespace boardsim
