// corvane-ports: lists the station's serial ports, learns which physical socket is which COM
// number, and checks that every learned socket is ready to burn.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "ports_commands.h"
#include "startup/ProgramStart.h"
#include "zemora/code_page.h"

namespace {

using namespace corvane_ports;

const char* const kUsage =
    "Usage: corvane-ports [--root DIR] COMMAND [OPTION]...\n"
    "Lists the serial ports of the station, pins COM numbers to the physical sockets of the\n"
    "USB hubs, and checks that every learned socket can be used.\n"
    "\n"
    "Commands:\n"
    "  list                COM number, device, by-path and by-id names, USB vendor:product,\n"
    "                      serial number, driver, low latency, and who holds each port open\n"
    "  learn               writes COMn=/dev/serial/by-path/... keys into the [SERIALPORTS]\n"
    "                      section of the station's tarvikdebug.ini, keeping every other line;\n"
    "                      the operator plugs one adapter or board after another\n"
    "  check               every learned socket present, openable by this user, low latency on\n"
    "\n"
    "Options of learn:\n"
    "  --all               learn every socket that holds an adapter now, in socket order\n"
    "  --first N           first COM number to give (default 1)\n"
    "  --fresh             forget the sockets learned before (default: they keep their numbers)\n"
    "  --count N           stop after N sockets (default: when Enter is pressed)\n"
    "  --dry-run           show the section as it would read; write nothing\n"
    "  --poll-ms N         how often the sockets are looked at (default 250)\n"
    "\n"
    "General options:\n"
    "  --root DIR          station folder holding tarvikdebug.ini; default $CORVANE_ROOT, else\n"
    "                      the program's folder when it can be written, else\n"
    "                      ~/.local/share/corvane-station\n"
    "  --sys DIR, --dev DIR, --proc DIR\n"
    "                      read another sysfs, device and process tree (default /sys, /dev,\n"
    "                      /proc)\n"
    "  -h, --help          this text\n"
    "  --version           the program's version\n"
    "\n"
    "Exit status: 0 done (check: every socket ready), 1 a problem found, 2 wrong usage.\n"
    "A user who may not open the ports must be in group dialout: sudo adduser USER dialout.\n";

bool ParseNumber(const char* text, int low, int high, int* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// What the command line asks for.
struct CommandLine {
  std::string command;  // list, learn or check
  PortsOptions options;
  bool help = false;
  bool version = false;
};

// Parses the command line (--root already taken out); false after a message when it is wrong.
bool ParseCommandLine(const Corvane::ProgramStart& start, int argc, char** argv,
                      CommandLine* line) {
  PortsOptions& options = line->options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        start.Error("option " + arg + " needs a value");
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto number = [&](int low, int high, int* out) {
      const char* text = nullptr;
      if (!value(&text)) return false;
      if (ParseNumber(text, low, high, out)) return true;
      start.Error("option " + arg + " needs a number from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", not '" + text + "'");
      return false;
    };
    const char* text = nullptr;
    bool ok = true;
    if (arg == "-h" || arg == "--help") {
      line->help = true;
      return true;
    } else if (arg == "--version") {
      line->version = true;
      return true;
    } else if (arg == "--all") {
      options.all = true;
    } else if (arg == "--fresh") {
      options.fresh = true;
    } else if (arg == "--dry-run") {
      options.dryRun = true;
    } else if (arg == "--first") {
      ok = number(1, PortCatalogue::kMaxComNumber, &options.firstCom);
    } else if (arg == "--count") {
      ok = number(1, PortCatalogue::kMaxComNumber, &options.count);
    } else if (arg == "--poll-ms") {
      ok = number(1, 60000, &options.pollMs);
    } else if (arg == "--sys" || arg == "--dev" || arg == "--proc") {
      ok = value(&text);
      if (ok) (arg == "--sys" ? options.roots.sys : arg == "--dev" ? options.roots.dev : options.roots.proc) = text;
    } else if (!arg.empty() && arg[0] == '-') {
      start.Error("unknown option " + arg);
      ok = false;
    } else if (line->command.empty()) {
      line->command = arg;
    } else {
      start.Error("unexpected argument " + arg);
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "Try 'corvane-ports --help'.\n");
      return false;
    }
  }
  const std::string& command = line->command;
  const bool learnOption = options.all || options.fresh || options.dryRun ||
                           options.firstCom != 1 || options.count != 0;
  if (command != "list" && command != "learn" && command != "check") {
    start.UsageError(command.empty() ? "a command is needed: list, learn or check"
                                     : "unknown command " + command);
    return false;
  }
  if (learnOption && command != "learn") {
    start.Error("--all, --first, --fresh, --count and --dry-run belong to learn");
    return false;
  }
  return true;
}

// Runs the command on the station's settings file; its exit code.
int RunCommand(const Corvane::ProgramStart& start, CommandLine line) {
  start.NoteStationFolder();
  line.options.settingsFile = StationIniPath();
  if (line.command == "list") return ListPorts(line.options, stdout);
  if (line.command == "check") return CheckPorts(line.options, stdout);
  return LearnSockets(line.options, stdout);
}

}  // namespace

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  CommandLine line;
  const bool parsed =
      start.TakeRootOption(argc, argv) && ParseCommandLine(start, argc, argv, &line);
  return start.ExitCode(parsed, line.help, line.version, kUsage,
                        [&] { return RunCommand(start, std::move(line)); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-ports");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
