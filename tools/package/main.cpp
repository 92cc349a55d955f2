// corvane-package: engineers' tool for firmware packages.
#include <glog/logging.h>

#include <cstdio>
#include <cstring>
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
    "                               DIR (default: TRUSTED_KEYS of the station's settings)";

constexpr const char* kNotes =
    "Exit status: 0 success, 1 failure (verify: the package is refused), 2 usage error.";

// What the command line asks for.
struct CommandLine {
  std::string command;
  std::vector<std::string> args;  // the command's own arguments
  bool verbose = false;
};

// Parses the options before the command word; the command and what follows it are the
// command's. False with *error set when they are wrong.
bool ParseCommandLine(const Corvane::ProgramStart& start, Corvane::CommandLine& parser, int argc,
                      char** argv, CommandLine* line, std::string* error) {
  CLI::App& app = parser.Options();
  start.AddRootOption(parser);
  app.add_flag("-v,--verbose", line->verbose, "show the station's traces");
  // Everything from the command word on is the command's own.
  app.prefix_command();
  std::vector<std::string> words;
  if (!parser.ParseKnown(std::vector<std::string>(argv + 1, argv + argc), &words, error)) {
    return false;
  }
  if (parser.HelpAsked() || parser.VersionAsked()) return true;
  if (!words.empty() && words.front() == "--") words.erase(words.begin());
  if (words.empty()) {
    *error = "a command is needed";
    return false;
  }
  if (words.front().size() > 1 && words.front()[0] == '-') {
    *error = "unknown option " + words.front();
    return false;
  }
  line->command = words.front();
  line->args.assign(words.begin() + 1, words.end());
  return true;
}

// Runs the command with its messages on standard error; its exit code.
int RunCommand(const CommandLine& line, const std::string& usage, const char* argv0) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = line.verbose ? google::GLOG_INFO : google::GLOG_ERROR;
  google::InitGoogleLogging(argv0);
  Zemora::SetMessageSink([](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
    PrintError(Zemora::Unicode_to_ANSI(text));
  });
  if (line.verbose) {
    Zemora::SetTraceSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
  }

  const std::string& command = line.command;
  int code = kExitUsage;
  // Every command ends with a message and an exit status, whatever the library throws.
  try {
    if (command == "pack") {
      code = RunPack(line.args);
    } else if (command == "list") {
      code = RunList(line.args);
    } else if (command == "head") {
      code = RunHead(line.args);
    } else if (command == "prepare") {
      code = RunPrepare(line.args);
    } else if (command == "keygen") {
      code = RunKeygen(line.args);
    } else if (command == "sign") {
      code = RunSign(line.args);
    } else if (command == "verify") {
      code = RunVerify(line.args);
    } else if (command == "help") {
      std::fputs(usage.c_str(), stdout);
      code = kExitOk;
    } else {
      PrintError("unknown command " + command);
      std::fputs("Try 'corvane-package --help'.\n", stderr);
    }
  } catch (const std::exception& e) {
    PrintError(command + " failed: " + e.what());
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
  CommandLine line;
  std::string error;
  const bool parsed = ParseCommandLine(start, parser, argc, argv, &line, &error);
  if (!parsed) start.UsageError(error);
  const std::string usage = parser.Help();
  return start.ExitCode(parsed, parser.HelpAsked(), parser.VersionAsked(), usage.c_str(),
                        [&] { return RunCommand(line, usage, argv[0]); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-package");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
