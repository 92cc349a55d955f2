#pragma once
// The floor under a packet's turnaround on this machine: two processes on a pseudo-terminal, a
// "board" that answers with one byte and a "host" that answers that byte with a 1029-byte packet,
// neither doing any other work. The board times each round from its byte written to the
// packet's first byte read, as the simulator does. Shared by pty_round_trip and the burn
// benchmark, which sets the station's turnaround against it in the same run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

namespace ptyfloor {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1029;

// Reads at least one byte: sleeping in poll(), or spinning on the non-blocking descriptor.
// False when the other side is gone.
inline bool ReadSome(int fd, bool spin, unsigned char* buffer, size_t size, size_t* got) {
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (spin) {
      sched_yield();  // as the simulator's spinning loop does
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLHUP | POLLERR)) return false;
  }
}

inline bool WriteAll(int fd, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The host: answers every byte with a packet, until the board hangs up. It allocates nothing: it
// runs in a child forked from a process that may have had threads.
[[noreturn]] inline void Host(int fd, bool spin) {
  static unsigned char packet[kPacket];
  std::fill(std::begin(packet), std::end(packet), static_cast<unsigned char>(0x5A));
  unsigned char in[64];
  size_t got = 0;
  while (ReadSome(fd, spin, in, sizeof in, &got)) {
    if (!WriteAll(fd, packet, sizeof packet)) break;
  }
  _exit(0);
}

struct Figures {
  double median = 0, p99 = 0, mean = 0;
};

// The board: one byte out, the packet back, `rounds` times; the round trips in microseconds.
// With a line time, the board answers that long after the packet's first byte came, as a paced
// line would have it, so the host sleeps between packets as it does on a real line.
inline Figures Board(int fd, bool spin, int rounds, std::chrono::microseconds lineTime) {
  std::vector<unsigned char> in(4096);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const unsigned char ack = 0x06;
  Clock::time_point due = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    while (Clock::now() < due) {
      if (!spin) std::this_thread::sleep_until(due);
    }
    const Clock::time_point sent = Clock::now();
    if (!WriteAll(fd, &ack, 1)) break;
    size_t got = 0, total = 0;
    bool first = true;
    while (total < kPacket) {
      if (!ReadSome(fd, spin, in.data(), in.size(), &got)) return {};
      if (first) {
        const Clock::time_point came = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(came - sent).count());
        due = came + lineTime;
        first = false;
      }
      total += got;
    }
  }
  Figures f;
  if (us.empty()) return f;
  for (double v : us) f.mean += v;
  f.mean /= static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  f.median = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

// One case: the host sleeping in poll() or spinning, the board likewise, packets `lineBaud`'s
// line time apart (0: at once), `rounds` rounds. Zeros when the pseudo-terminal or the child
// could not be made.
inline Figures RoundTrip(bool hostSpins, bool boardSpins, int lineBaud, int rounds) {
  const auto lineTime = std::chrono::microseconds(
      lineBaud == 0 ? 0 : static_cast<long long>(kPacket) * 10 * 1000000 / lineBaud);
  int board = -1, host = -1;
  if (openpty(&board, &host, nullptr, nullptr, nullptr) != 0) return {};
  termios raw{};
  tcgetattr(host, &raw);
  cfmakeraw(&raw);
  tcsetattr(host, TCSANOW, &raw);
  fcntl(host, F_SETFL, fcntl(host, F_GETFL) | O_NONBLOCK);
  fcntl(board, F_SETFL, fcntl(board, F_GETFL) | O_NONBLOCK);
  const pid_t child = fork();
  if (child < 0) {
    close(board);
    close(host);
    return {};
  }
  if (child == 0) {
    close(board);
    Host(host, hostSpins);
  }
  close(host);
  const Figures f = Board(board, boardSpins, rounds, lineTime);
  close(board);
  waitpid(child, nullptr, 0);
  return f;
}

}  // namespace ptyfloor
