/*
 * Reads a secret on POSIX systems. From a terminal, echo is switched off around a single line
 * read; otherwise the next line of standard input is read. Both paths read one byte at a time, so
 * a second piped secret stays unread for the next call.
 */
#include "secret_input.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

// One line of standard input, read byte by byte so nothing beyond it is consumed.
std::optional<std::string> ReadLine() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0) return std::nullopt;
    if (got == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool SecretFromTerminal() { return ::isatty(STDIN_FILENO) != 0; }

std::optional<std::string> ReadSecret(const char* prompt) {
  if (!SecretFromTerminal()) return ReadLine();
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHO is off, but ECHONL still echoes the newline, so the next prompt starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  std::optional<std::string> line = ReadLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return line;
}
