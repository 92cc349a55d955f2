// corvane-console-sim: a boot-loader console on a pseudo-terminal, for trying and testing the
// UART command scripts without a board. Prints the terminal's device path on its first line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: corvane-console-sim [options]\n"
    "\n"
    "Plays a boot-loader console on a pseudo-terminal and prints the terminal's path on the\n"
    "first line of its output. Runs until it is terminated (or its input ends, with\n"
    "--exit-on-eof).\n"
    "\n"
    "  --link PATH            also make PATH a symbolic link to the terminal\n"
    "  --prompt TEXT          command prompt (default \"=> \")\n"
    "  --baud N               rate shown by loadx (default 115200)\n"
    "  --ram-base ADDR        DRAM start (default 0x40000000)\n"
    "  --ram-size N           DRAM size (default 0x1000000)\n"
    "  --load-addr ADDR       loadx address when none is given (default 0x40200000)\n"
    "  --flash-size N         NAND size (default 0x4000000)\n"
    "  --erase-block N        NAND erase block (default 0x20000)\n"
    "  --busy-ms N            a command keeps the console busy this long after printing;\n"
    "                         input typed meanwhile is lost (default 10)\n"
    "  --c-interval-ms N      loadx: one \"C\" at once and one per interval (default 3000)\n"
    "  --c-tries N            loadx: give up after this many \"C\" (default 20)\n"
    "  --packet-timeout-ms N  loadx: NAK a packet that stalls this long (default 1000)\n"
    "  --no-extra-ack         loadx: no second ACK after the end of a transfer\n"
    "  --garble-every N       loadx: corrupt every Nth packet on the line (CRC catches it)\n"
    "  --cancel-after N       loadx: cancel the transfer after N packets\n"
    "  --corrupt-load OFFSET  loadx: flip a byte of the loaded data at OFFSET (not caught)\n"
    "  --boot-menu            start in a boot menu instead of the command line\n"
    "  --loud-start           the power-on banner reaches the line (default: it was printed\n"
    "                         before anyone listened)\n"
    "  --exit-on-eof          end when standard input ends\n"
    "  --verbose              log commands and lost input on standard error\n"
    "  --help                 this text\n"
    "\n"
    "Numbers are hexadecimal with 0x or decimal.\n";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ParseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  *value = v;
  return true;
}

// Writes what it can without blocking; the rest stays in pending.
bool Flush(int fd, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// What the command line asks for.
struct SimOptions {
  console_sim::ConsoleOptions console;
  std::string link;
  bool loudStart = false;
  bool exitOnEof = false;
  bool verbose = false;
  bool help = false;
};

// False after a message when the command line is wrong.
bool ParseCommandLine(int argc, char** argv, SimOptions* sim) {
  console_sim::ConsoleOptions& options = sim->console;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool ok = true;
    auto value = [&](uint64_t* out) {
      ok = i + 1 < argc && ParseNumber(argv[i + 1], out);
      if (!ok) std::fprintf(stderr, "corvane-console-sim: option %s needs a number\n", arg.c_str());
      ++i;
    };
    auto text = [&](std::string* out) {
      ok = i + 1 < argc;
      if (ok) *out = argv[++i];
      if (!ok) std::fprintf(stderr, "corvane-console-sim: option %s needs a value\n", arg.c_str());
    };
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      sim->help = true;
      return true;
    } else if (arg == "--link") {
      text(&sim->link);
    } else if (arg == "--prompt") {
      text(&options.prompt);
    } else if (arg == "--baud") {
      value(&n);
      options.baud = static_cast<unsigned>(n);
    } else if (arg == "--ram-base") {
      value(&options.ramBase);
    } else if (arg == "--ram-size") {
      value(&options.ramSize);
    } else if (arg == "--load-addr") {
      value(&options.loadAddr);
    } else if (arg == "--flash-size") {
      value(&options.flashSize);
    } else if (arg == "--erase-block") {
      value(&n);
      if (ok && (n == 0 || n > (64u << 20))) {
        std::fprintf(stderr, "corvane-console-sim: bad --erase-block\n");
        return false;
      }
      options.eraseBlock = static_cast<uint32_t>(n);
    } else if (arg == "--busy-ms") {
      value(&n);
      options.busy = std::chrono::milliseconds(n);
    } else if (arg == "--c-interval-ms") {
      value(&n);
      options.receiver.startInterval = std::chrono::milliseconds(n);
    } else if (arg == "--c-tries") {
      value(&n);
      options.receiver.startRequests = static_cast<int>(n);
    } else if (arg == "--packet-timeout-ms") {
      value(&n);
      options.receiver.packetTimeout = std::chrono::milliseconds(n);
    } else if (arg == "--no-extra-ack") {
      options.receiver.extraAck = false;
    } else if (arg == "--garble-every") {
      value(&n);
      options.receiver.garbleEvery = static_cast<int>(n);
    } else if (arg == "--cancel-after") {
      value(&n);
      options.receiver.cancelAfter = static_cast<int>(n);
    } else if (arg == "--corrupt-load") {
      value(&n);
      options.corruptLoadOffset = n;
    } else if (arg == "--boot-menu") {
      options.bootMenu = true;
    } else if (arg == "--loud-start") {
      sim->loudStart = true;
    } else if (arg == "--exit-on-eof") {
      sim->exitOnEof = true;
    } else if (arg == "--verbose") {
      sim->verbose = true;
    } else {
      std::fprintf(stderr, "corvane-console-sim: unknown option %s (see --help)\n", arg.c_str());
      return false;
    }
    if (!ok) return false;
  }
  if (options.ramSize == 0 || options.ramSize > (1ull << 30) || options.flashSize == 0 ||
      options.flashSize % options.eraseBlock != 0) {
    std::fprintf(stderr, "corvane-console-sim: bad memory or flash size\n");
    return false;
  }
  return true;
}

// Plays the console until it is terminated (or its input ends); the exit code.
int RunConsole(const SimOptions& sim) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    std::perror("corvane-console-sim: openpty");
    return kExitFailed;
  }
  // Raw line on our side of the terminal, so that nothing we print is echoed back to us. We keep
  // the other end open as well: the terminal then stays usable between two users of the port.
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string device = ::ptsname(master);
  if (!sim.link.empty()) {
    ::unlink(sim.link.c_str());
    if (::symlink(device.c_str(), sim.link.c_str()) != 0) {
      std::perror("corvane-console-sim: symlink");
      return kExitFailed;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("%s\n", device.c_str());
  std::fflush(stdout);

  console_sim::Console console(sim.console);
  std::string pending;
  if (sim.loudStart) pending = console.Banner();
  if (sim.verbose) std::fprintf(stderr, "console-sim: ready on %s\n", device.c_str());

  int status = kExitOk;
  while (!g_stop) {
    const auto now = console_sim::Clock::now();
    int timeout = -1;
    if (const auto deadline = console.Deadline()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60000));
    }
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    const int n = ::poll(fds, sim.exitOnEof ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("corvane-console-sim: poll");
      status = kExitFailed;
      break;
    }
    if (sim.exitOnEof && (fds[1].revents & (POLLIN | POLLHUP))) {
      char sink[256];
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) break;
    }
    const auto at = console_sim::Clock::now();
    if (fds[0].revents & POLLIN) {
      uint8_t buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) console.Input(buffer, static_cast<size_t>(got), at, pending);
    }
    console.Tick(at, pending);
    if (sim.verbose) {
      for (const auto& event : console.TakeEvents())
        std::fprintf(stderr, "console-sim: %s\n", event.c_str());
    } else {
      console.TakeEvents();
    }
    if (!Flush(master, pending)) {
      std::perror("corvane-console-sim: write");
      status = kExitFailed;
      break;
    }
  }
  if (!sim.link.empty()) ::unlink(sim.link.c_str());
  ::close(slave);
  ::close(master);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions sim;
  int code = kExitOk;
  if (!ParseCommandLine(argc, argv, &sim)) {
    code = kExitUsage;
  } else if (sim.help) {
    std::fputs(kUsage, stdout);
  } else {
    code = RunConsole(sim);
  }
  return code;
}
