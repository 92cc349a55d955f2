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
#include <exception>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "console.h"
#include "startup/CommandLine.h"

namespace {

// Process exit codes: success, a failure of the terminal or its I/O, and a rejected command line.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Set by the SIGTERM and SIGINT handler and tested at the top of each loop pass. The handler is
// installed without SA_RESTART, so a signal during poll returns EINTR and the loop sees the flag
// at once.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// strtoull with base 0 takes 0x-prefixed hexadecimal and decimal, and a leading 0 as octal. Text
// is refused when it overflows, is empty, has trailing characters or starts with a minus sign,
// which strtoull would otherwise wrap to a huge value.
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
  // Returns false only for a real write error or a zero-byte write. A full terminal buffer
  // (EAGAIN) returns true and leaves the unwritten tail for a later pass that polls for POLLOUT.
  while (!pending.empty()) {
    const ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n > 0) {
      // Drops exactly the bytes the kernel took, so after a partial write the rest stays in order.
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
  // Settings handed to the console itself; the other fields steer only this program's loop.
  console_sim::ConsoleOptions console;
  std::string link;
  bool loudStart = false;
  bool exitOnEof = false;
  bool verbose = false;
};

// The options, bound to `sim`.
void DeclareOptions(CLI::App& app, SimOptions* sim) {
  console_sim::ConsoleOptions& options = sim->console;
  using Reader = std::function<std::string(const std::string&)>;
  // A number, hexadecimal with 0x or decimal, through `store`.
  const auto number = [](const std::function<std::string(uint64_t)>& store) {
    return Reader([store](const std::string& text) {
      uint64_t n = 0;
      if (!ParseNumber(text.c_str(), &n)) return std::string("needs a number");
      return store(n);
    });
  };
  const auto count = [&number](auto& target) {
    return number([&target](uint64_t n) {
      // Converts to the target field's own integer type.
      target = static_cast<std::remove_reference_t<decltype(target)>>(n);
      return std::string();
    });
  };
  const auto ms = [&number](std::chrono::milliseconds& target) {
    return number([&target](uint64_t n) {
      target = std::chrono::milliseconds(n);
      return std::string();
    });
  };
  const auto add = [&app](const char* name, const char* type, Reader read,
                          const char* description) {
    Corvane::AddOption(app, name, std::move(read), description)->type_name(type);
  };
  app.add_option("--link", sim->link, "also make PATH a symbolic link to the terminal")
      ->type_name("PATH");
  app.add_option("--prompt", options.prompt, "command prompt (default \"=> \")")
      ->type_name("TEXT");
  add("--baud", "N", count(options.baud), "rate shown by loadx (default 115200)");
  add("--ram-base", "ADDR", count(options.ramBase), "DRAM start (default 0x40000000)");
  add("--ram-size", "N", count(options.ramSize), "DRAM size (default 0x1000000)");
  add("--load-addr", "ADDR", count(options.loadAddr),
      "loadx address when none is given (default 0x40200000)");
  add("--flash-size", "N", count(options.flashSize), "NAND size (default 0x4000000)");
  add("--erase-block", "N",
      number([&options](uint64_t n) {
        // 64u << 20 is 64 MiB. Zero is refused, which keeps the flash-size modulo check in
        // ParseCommandLine well defined.
        if (n == 0 || n > (64u << 20)) return std::string("needs a size from 1 to 64 MiB");
        options.eraseBlock = static_cast<uint32_t>(n);
        return std::string();
      }),
      "NAND erase block (default 0x20000)");
  add("--busy-ms", "N", ms(options.busy),
      "a command keeps the console busy this long after printing; input typed meanwhile is lost "
      "(default 10)");
  add("--c-interval-ms", "N", ms(options.receiver.startInterval),
      "loadx: one \"C\" at once and one per interval (default 3000)");
  add("--c-tries", "N", count(options.receiver.startRequests),
      "loadx: give up after this many \"C\" (default 20)");
  add("--packet-timeout-ms", "N", ms(options.receiver.packetTimeout),
      "loadx: NAK a packet that stalls this long (default 1000)");
  app.add_flag_callback("--no-extra-ack", [&options] { options.receiver.extraAck = false; },
                        "loadx: no second ACK after the end of a transfer");
  add("--garble-every", "N", count(options.receiver.garbleEvery),
      "loadx: corrupt every Nth packet on the line (CRC catches it)");
  add("--cancel-after", "N", count(options.receiver.cancelAfter),
      "loadx: cancel the transfer after N packets");
  add("--corrupt-load", "OFFSET", count(options.corruptLoadOffset),
      "loadx: flip a byte of the loaded data at OFFSET (not caught)");
  app.add_flag("--boot-menu", options.bootMenu, "start in a boot menu instead of the command line");
  app.add_flag("--loud-start", sim->loudStart,
               "the power-on banner reaches the line (default: it was printed before anyone "
               "listened)");
  app.add_flag("--exit-on-eof", sim->exitOnEof, "end when standard input ends");
  app.add_flag("--verbose", sim->verbose, "log commands and lost input on standard error");
}

// Parses and checks the command line. kExitOk with *run set when the console is to run; kExitOk
// after the help or the version; kExitUsage after a message.
int ParseCommandLine(int argc, char** argv, SimOptions* sim, bool* run) {
  Corvane::CommandLine line(
      "corvane-console-sim", {"[options]"},
      "Plays a boot-loader console on a pseudo-terminal and prints the terminal's path on the\n"
      "first line of its output. Runs until it is terminated (or its input ends, with\n"
      "--exit-on-eof).",
      "Numbers are hexadecimal with 0x or decimal.");
  DeclareOptions(line.Options(), sim);
  std::string error;
  const console_sim::ConsoleOptions& options = sim->console;
  // Size checks run only after a successful parse that asked for neither help nor version. DRAM
  // must be 1 byte to 1 GiB (1ull << 30), and the flash must be a nonzero whole number of erase
  // blocks, e.g. 0x4000000 / 0x20000 = 512 blocks.
  if (line.Parse(argc, argv, &error) && !line.HelpAsked() && !line.VersionAsked() &&
      (options.ramSize == 0 || options.ramSize > (1ull << 30) || options.flashSize == 0 ||
       options.flashSize % options.eraseBlock != 0)) {
    error = "bad memory or flash size";
  }
  // error comes either from the parser or from the size check above; both end with a hint and the
  // usage exit code.
  if (!error.empty()) {
    std::fprintf(stderr, "corvane-console-sim: %s\nTry 'corvane-console-sim --help'.\n",
                 error.c_str());
    return kExitUsage;
  }
  if (line.HelpAsked()) std::fputs(line.Help().c_str(), stdout);
  if (line.VersionAsked()) std::printf("%s\n", line.VersionText().c_str());
  *run = !line.HelpAsked() && !line.VersionAsked();
  return kExitOk;
}

// Plays the console until it is terminated (or its input ends); the exit code.
int RunConsole(const SimOptions& sim) {
  int master = -1;
  int slave = -1;
  // openpty gives the master end, which this program reads and writes, and the slave end, which
  // clients open as the serial port.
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
  // ptsname names the slave device of this master. O_NONBLOCK on the master keeps reads and Flush
  // from stalling the loop.
  const std::string device = ::ptsname(master);
  // Any existing file at the link path is removed first, so symlink does not fail because the name
  // is taken.
  if (!sim.link.empty()) {
    ::unlink(sim.link.c_str());
    if (::symlink(device.c_str(), sim.link.c_str()) != 0) {
      std::perror("corvane-console-sim: symlink");
      return kExitFailed;
    }
  }

  // sa_flags stays zero, so SIGTERM or SIGINT interrupts poll rather than restarting it. Ignoring
  // SIGPIPE turns a write to a closed pipe into an error return instead of ending the process.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The device path is the first line of standard output. It is flushed at once, so a parent
  // reading through a pipe gets it before the console starts.
  std::printf("%s\n", device.c_str());
  std::fflush(stdout);

  console_sim::Console console(sim.console);
  std::string pending;
  // Without --loud-start the banner is never queued, as if it had been printed before anyone
  // listened.
  if (sim.loudStart) pending = console.Banner();
  if (sim.verbose) std::fprintf(stderr, "console-sim: ready on %s\n", device.c_str());

  int status = kExitOk;
  while (!g_stop) {
    const auto now = console_sim::Clock::now();
    // timeout -1 lets poll wait indefinitely while the console has no deadline. Otherwise the wait
    // is rounded up to whole milliseconds, so poll does not wake just before the deadline, and
    // clamped to 0..60000. For example, a deadline 2.3 ms away gives 3, and one already past gives
    // 0.
    int timeout = -1;
    if (const auto deadline = console.Deadline()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60000));
    }
    // POLLOUT is requested only while output is pending; asking for it with nothing to send would
    // make poll return at once on every pass.
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    // Standard input is watched only with --exit-on-eof; otherwise only the first entry is passed.
    const int n = ::poll(fds, sim.exitOnEof ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("corvane-console-sim: poll");
      status = kExitFailed;
      break;
    }
    // Anything read from standard input is discarded; only its end (a read of 0) or a read error
    // stops the loop.
    if (sim.exitOnEof && (fds[1].revents & (POLLIN | POLLHUP))) {
      char sink[256];
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) break;
    }
    // One timestamp, taken after poll, serves both Input and Tick, so they agree on the time of
    // this pass.
    const auto at = console_sim::Clock::now();
    if (fds[0].revents & POLLIN) {
      uint8_t buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      // A failed or empty read of the master is ignored, and the next poll tries again.
      if (got > 0) console.Input(buffer, static_cast<size_t>(got), at, pending);
    }
    // Tick runs on every pass, including passes woken only by the timeout, so the console's
    // deadlines are served.
    console.Tick(at, pending);
    if (sim.verbose) {
      for (const auto& event : console.TakeEvents())
        std::fprintf(stderr, "console-sim: %s\n", event.c_str());
    } else {
      // Events are taken on every pass, whether or not --verbose prints them.
      console.TakeEvents();
    }
    // A failed flush ends the loop with kExitFailed; the link and both terminal ends are still
    // cleaned up below.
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

int RunMain(int argc, char** argv) {
  SimOptions sim;
  bool run = false;
  const int parsed = ParseCommandLine(argc, argv, &sim, &run);
  // After help, version or a usage error, the parse result is the exit code and the console never
  // starts.
  return run ? RunConsole(sim) : parsed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return RunMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-console-sim: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "corvane-console-sim: internal error\n");
  }
  // Reached only after an escaped exception; 70 keeps such an internal error apart from the three
  // codes above.
  return 70;
}
