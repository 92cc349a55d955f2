// The floor under a packet's turnaround on this machine: two processes on a pseudo-terminal, a
// "board" that answers with one byte and a "host" that answers that byte with a 1029-byte
// packet, neither doing any other work. The board times each round from its byte written to the
// packet's first byte read, as the simulator does; the host either sleeps in poll() for the byte
// (as the station does) or spins on non-blocking reads, and so does the board. What is left when
// both spin is the cost of the pseudo-terminal's hops; what sleeping adds is the wake-ups; and the
// last rows space the packets by their line time, so the host sleeps as long as on a paced line.
//   pty_round_trip [ROUNDS]
#include <cstdio>

#include "bench_options.h"
#include "pty_floor.h"

int main(int argc, char** argv) {
  using namespace ptyfloor;
  int rounds = 3000;
  Corvane::CommandLine options("pty_round_trip", {"[ROUNDS]"},
                               "The floor under a packet's turnaround on a pseudo-terminal.");
  bench_options::AddCount(options.Options(), "ROUNDS", &rounds, "round trips of each case");
  if (const int code = bench_options::Parse(options, argc, argv, "pty_round_trip"); code >= 0) {
    return code;
  }
  std::printf("pseudo-terminal round trip, 1-byte answer -> %zu-byte packet, %d rounds:\n",
              kPacket, rounds);
  struct Case {
    bool hostSpins, boardSpins;
    int lineBaud;  // 0: the board answers at once
  };
  const Case cases[] = {{false, false, 0},      {false, true, 0},       {true, false, 0},
                        {true, true, 0},        {false, true, 1500000}, {false, true, 3000000}};
  for (const Case& c : cases) {
    const Figures f = RoundTrip(c.hostSpins, c.boardSpins, c.lineBaud, rounds);
    if (f.median == 0) {
      std::perror("pseudo-terminal");
      return 1;
    }
    char line[48] = "answers at once";
    if (c.lineBaud != 0) {
      std::snprintf(line, sizeof line, "packets %lld us apart",
                    static_cast<long long>(kPacket) * 10 * 1000000 / c.lineBaud);
    }
    std::printf("  host %-7s board %-7s %-22s: median %6.1f us, p99 %7.1f us, mean %6.1f us\n",
                c.hostSpins ? "spins," : "sleeps,", c.boardSpins ? "spins," : "sleeps,", line,
                f.median, f.p99, f.mean);
  }
  return 0;
}
