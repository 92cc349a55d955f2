// corvane-package: engineers' tool for firmware packages.
#include <glog/logging.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "package/StationRoot.h"
#include "startup/CommandLine.h"
#include "startup/ProgramStart.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

constexpr const char* kDescription =
    "Commands:\n"
    "  pack PACKAGE DIR             pack every regular file of DIR (sorted by name)\n"
    "  pack PACKAGE FILE...         pack the files in the order given\n"
    "  list PACKAGE                 print name, size and MD5 of every record\n"
    "  head [--layout L] HEAD_BIN   decode a burn header; L: auto (default), factory,\n"
    "                               legacy, partition, partition-digest\n"
    "  prepare [--package FILE] [--factory] [--full-erase] [--no-md5-check]\n"
    "          [--rate N] [--without app,dsp,module,pcm]\n"
    "                               prepare the burn in the station's base folder exactly\n"
    "                               as the station does and print the item list; without\n"
    "                               --package the files already in the folder are used\n"
    "  keygen --out NAME.pem        make an Ed25519 signing key: NAME.pem (private, mode\n"
    "                               0600) and NAME.pub.pem (public, for TRUSTED_KEYS)\n"
    "  sign --key KEY.pem PACKAGE   write the detached signature PACKAGE.sig\n"
    "  verify [--keys DIR] PACKAGE  check PACKAGE.sig against the public keys (*.pem) in\n"
    "                               DIR (default: TRUSTED_KEYS of the station's settings)\n"
    "'corvane-package COMMAND --help' shows a command's options.";

constexpr const char* kNotes =
    "Exit status: 0 success, 1 failure (verify: the package is refused), 2 usage error.";

// What the command line asks for.
struct PackageLine {
  // Every registered command with the CLI::App it was added as. RunCommand picks the entry whose
  // word is the parsed command.
  std::vector<PackageCommand> commands;
  bool verbose = false;
};

// Declares the program's options and its commands on `parser`, and parses. False with *error
// set when the command line is wrong; the command given is parser.Command().
bool ParseCommandLine(const Corvane::ProgramStart& start, Corvane::CommandLine& parser, int argc,
                      char** argv, PackageLine* line, std::string* error) {
  // The root option and --verbose go on the top-level app first, then the commands, then help. The
  // help closure copies parser.Help() at that point, so its text includes every command added
  // before it.
  CLI::App& app = parser.Options();
  start.AddRootOption(parser);
  app.add_flag("-v,--verbose", line->verbose, "show the station's traces");
  line->commands = {AddPackCommand(parser),    AddListCommand(parser),
                    AddHeadCommand(parser),    AddPrepareCommand(parser),
                    AddKeygenCommand(parser),  AddSignCommand(parser),
                    AddVerifyCommand(parser)};
  const CLI::App* help = parser.AddCommand("help", {}, "Shows the program's help.");
  line->commands.push_back({help, [overview = parser.Help()] {
                              std::fputs(overview.c_str(), stdout);
                              return kExitOk;
                            }});
  if (!parser.Parse(argc, argv, error)) return false;
  // A help or version request succeeds without a command and is left to start.ExitCode.
  if (parser.HelpAsked() || parser.VersionAsked()) return true;
  // A program name with no command is a usage error, reported through start.UsageError.
  if (parser.Command() == nullptr) {
    *error = "a command is needed";
    return false;
  }
  return true;
}

// Runs the command with its messages on standard error; its exit code.
int RunCommand(const PackageLine& line, const CLI::App& given, const char* argv0) {
  // Logging is set up only here, when a command runs. --verbose lowers the threshold from errors
  // to info.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = line.verbose ? google::GLOG_INFO : google::GLOG_ERROR;
  google::InitGoogleLogging(argv0);
  // Station messages arrive as wide text; they are converted and printed through PrintError so
  // they carry the same prefix.
  Zemora::SetMessageSink([](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
    PrintError(Zemora::Unicode_to_ANSI(text));
  });
  if (line.verbose) {
    Zemora::SetTraceSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  }

  // Stays kExitUsage if no registered command has given's address.
  int code = kExitUsage;
  // Every command ends with a message and an exit status, whatever the library throws.
  try {
    for (const PackageCommand& command : line.commands) {
      // Matched by address: given is the same CLI::App object that AddCommand returned.
      if (command.word == &given) code = command.run();
    }
  } catch (const std::exception& e) {
    // A std::exception from the command becomes exit 1 with the command's name, and logging is
    // still shut down after it.
    PrintError(given.get_name() + " failed: " + e.what());
    code = kExitFailure;
  }
  google::ShutdownGoogleLogging();
  return code;
}

}  // namespace

void PrintError(const std::string& text) {
  std::fprintf(stderr, "corvane-package: %s\n", text.c_str());
}

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  Corvane::CommandLine parser(start.Program(), {"[-v] [--root DIR] COMMAND [ARGS]"},
                              kDescription, kNotes);
  PackageLine line;
  std::string error;
  const bool parsed = ParseCommandLine(start, parser, argc, argv, &line, &error);
  // When a command was recognised but its own options failed, the user is pointed to that
  // command's --help rather than to the program's usage.
  if (!parsed && parser.Command() != nullptr) {
    // A command's own options are explained by its help.
    start.Error(error);
    std::fprintf(stderr, "Try '%s %s --help'.\n", start.Program(),
                 parser.Command()->get_name().c_str());
  } else if (!parsed) {
    start.UsageError(error);
  }
  const std::string usage = parser.Help();
  // The run lambda dereferences parser.Command(), which is non-null whenever ParseCommandLine
  // returned true without a help or version request.
  return start.ExitCode(parsed, parser.HelpAsked(), parser.VersionAsked(), usage.c_str(),
                        [&] { return RunCommand(line, *parser.Command(), argv[0]); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-package");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
