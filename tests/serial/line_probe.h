#pragma once
// What the kernel holds for a line, read with the kernel's own termios2 (tcgetattr cannot report a
// rate without a classic code). Kept in its own file: that header and <termios.h> do not mix.
struct ProbedLine {
  bool ok = false;
  unsigned rate = 0;
  bool numericRate = false;  // set as a number (BOTHER), not as a classic code
};
ProbedLine ProbeLine(int fd);
