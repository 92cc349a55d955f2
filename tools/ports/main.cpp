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
#include "startup/CommandLine.h"
#include "startup/ProgramStart.h"
#include "zemora/code_page.h"

namespace {

using namespace corvane_ports;

// The description handed to the parser for the help output, with a summary of each command.
const char* const kDescription =
    "Lists the serial ports of the station, pins COM numbers to the physical sockets of the\n"
    "USB hubs, and checks that every learned socket can be used.\n"
    "\n"
    "Commands:\n"
    "  list                COM number, device, by-path and by-id names, USB vendor:product,\n"
    "                      serial number, driver, low latency, and who holds each port open\n"
    "  learn               writes COMn=/dev/serial/by-path/... keys into the [SERIALPORTS]\n"
    "                      section of the station's tarvikdebug.ini, keeping every other line;\n"
    "                      the operator plugs one adapter or board after another\n"
    "  check               every learned socket present, openable by this user, low latency on";

// Notes handed to the parser with the description; the statuses named match kExitOk, kExitProblem
// and kExitUsage of ports_commands.h.
const char* const kNotes =
    "Exit status: 0 done (check: every socket ready), 1 a problem found, 2 wrong usage.\n"
    "A user who may not open the ports must be in group dialout: sudo adduser USER dialout.";

// errno is cleared first so a value left by an earlier call is not taken as an overflow; end ==
// text means there were no digits, and *end not '\0' means trailing characters. With low 1 and
// high 60000, "250" passes, while "0", "12x", "" and "99999" fail and leave *value untouched.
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
};

// The options, bound to `line`.
void DeclareOptions(CLI::App& app, CommandLine* line) {
  PortsOptions& options = line->options;
  // Builds a validator for each numeric option. The inner lambda copies its bounds and an output
  // pointer into line->options, so line must live until parsing ends.
  const auto number = [](int low, int high, int* out) {
    return [=](const std::string& text) -> std::string {
      if (ParseNumber(text.c_str(), low, high, out)) return "";
      return "needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
             ", not '" + text + "'";
    };
  };
  const std::string learn = "Options of learn";
  app.add_flag("--all", options.all, "learn every socket that holds an adapter now, in socket order")
      ->group(learn);
  Corvane::AddOption(app, "--first", number(1, PortCatalogue::kMaxComNumber, &options.firstCom),
                     "first COM number to give (default 1)")
      ->type_name("N")
      ->group(learn);
  app.add_flag("--fresh", options.fresh,
               "forget the sockets learned before (default: they keep their numbers)")
      ->group(learn);
  Corvane::AddOption(app, "--count", number(1, PortCatalogue::kMaxComNumber, &options.count),
                     "stop after N sockets (default: when Enter is pressed)")
      ->type_name("N")
      ->group(learn);
  app.add_flag("--dry-run", options.dryRun, "show the section as it would read; write nothing")
      ->group(learn);
  Corvane::AddOption(app, "--poll-ms", number(1, 60000, &options.pollMs),
                     "how often the sockets are looked at (default 250)")
      ->type_name("N")
      ->group(learn);
  const std::string general = "General options";
  // --help and --version are created by the parser itself and only moved into the general group
  // here, so they must already exist when this runs.
  for (CLI::Option* option : {app.get_option("--help"), app.get_option("--version")}) {
    option->group(general);
  }
  app.add_option("--sys", options.roots.sys, "read another sysfs tree (default /sys)")
      ->type_name("DIR")
      ->group(general);
  app.add_option("--dev", options.roots.dev, "read another device tree (default /dev)")
      ->type_name("DIR")
      ->group(general);
  app.add_option("--proc", options.roots.proc, "read another process tree (default /proc)")
      ->type_name("DIR")
      ->group(general);
  app.add_option("COMMAND", line->command, "list, learn or check");
}

// Parses the command line; false with *error set when it is wrong.
bool ParseCommandLine(const Corvane::ProgramStart& start, Corvane::CommandLine& parser, int argc,
                      char** argv, CommandLine* line, std::string* error) {
  // --root comes from ProgramStart and must be declared before it can be put in the general group.
  start.AddRootOption(parser);
  parser.Options().get_option("--root")->group("General options");
  DeclareOptions(parser.Options(), line);
  if (!parser.Parse(argc, argv, error)) return false;
  // Help and version skip the command checks, so "--help" alone is accepted without a command.
  if (parser.HelpAsked() || parser.VersionAsked()) return true;
  const std::string& command = line->command;
  const PortsOptions& options = line->options;
  // Learn options are detected by comparing them with their defaults, so "--first 1" or "--count
  // 0" pass with any command, and --poll-ms is not part of this test.
  const bool learnOption = options.all || options.fresh || options.dryRun ||
                           options.firstCom != 1 || options.count != 0;
  if (command != "list" && command != "learn" && command != "check") {
    *error = command.empty() ? "a command is needed: list, learn or check"
                             : "unknown command " + command;
    return false;
  }
  if (learnOption && command != "learn") {
    *error = "--all, --first, --fresh, --count and --dry-run belong to learn";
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
  // Parsing has already limited the command to list, learn or check, so anything reaching this
  // line is learn.
  return LearnSockets(line.options, stdout);
}

}  // namespace

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  Corvane::CommandLine parser(start.Program(), {"[--root DIR] COMMAND [OPTION]..."},
                              kDescription, kNotes);
  CommandLine line;
  std::string error;
  const bool parsed = ParseCommandLine(start, parser, argc, argv, &line, &error);
  // A parse failure is reported as a usage error. ExitCode then picks the status from the parse
  // result and any help or version request, and it receives the run as a lambda rather than its
  // result.
  if (!parsed) start.UsageError(error);
  return start.ExitCode(parsed, parser.HelpAsked(), parser.VersionAsked(),
                        parser.Help().c_str(), [&] { return RunCommand(start, std::move(line)); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-ports");
  // Guarded receives the whole run as a callable, and its result becomes the process's exit code.
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
