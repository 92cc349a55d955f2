// corvane-package: engineers' tool for firmware packages.
#include <glog/logging.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "package/StationRoot.h"
#include "startup/ProgramStart.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

constexpr const char* kUsage =
    "Usage: corvane-package [-v] [--root DIR] COMMAND [ARGS]\n"
    "\n"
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
    "\n"
    "Options:\n"
    "  --root DIR     the station's base folder (default: $CORVANE_ROOT, else the\n"
    "                 program's folder)\n"
    "  -v, --verbose  show the station's traces\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure (verify: the package is refused), 2 usage error.\n";

// What the command line asks for.
struct CommandLine {
  std::string command;
  std::vector<std::string> args;  // the command's own arguments
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Parses the options before the command word (--root already taken out); false after a message
// when they are wrong.
bool ParseCommandLine(int argc, char** argv, CommandLine* line) {
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string option = argv[first];
    if (option == "-h" || option == "--help") {
      line->help = true;
      return true;
    }
    if (option == "--version") {
      line->version = true;
      return true;
    }
    if (option == "-v" || option == "--verbose") {
      line->verbose = true;
      continue;
    }
    PrintError("unknown option " + option);
    std::fputs(kUsage, stderr);
    return false;
  }
  if (first >= argc) {
    std::fputs(kUsage, stderr);
    return false;
  }
  line->command = argv[first];
  line->args.assign(argv + first + 1, argv + argc);
  return true;
}

// Runs the command with its messages on standard error; its exit code.
int RunCommand(const CommandLine& line, const char* argv0) {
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
      std::fputs(kUsage, stdout);
      code = kExitOk;
    } else {
      PrintError("unknown command " + command);
      std::fputs(kUsage, stderr);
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
  CommandLine line;
  const bool parsed = start.TakeRootOption(argc, argv) && ParseCommandLine(argc, argv, &line);
  return start.ExitCode(parsed, line.help, line.version, kUsage,
                        [&] { return RunCommand(line, argv[0]); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-package");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
