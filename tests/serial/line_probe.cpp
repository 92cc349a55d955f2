/*
 * Reads the kernel's termios2 for a descriptor, to tell whether its rate was set as a plain
 * number.
 */
#include "line_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

ProbedLine ProbeLine(int fd) {
  ProbedLine result;
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) < 0) return result;
  result.ok = true;
  result.numericRate = (tio.c_cflag & CBAUD) == BOTHER;
  result.rate = tio.c_ospeed;
  return result;
}
