#pragma once
// The commands of corvane-package. Each declares its word and options on the program's command
// line and gives back what runs it, which returns the process exit code.
#include <functional>
#include <string>

namespace CLI {
class App;
}
namespace Corvane {
class CommandLine;
}

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A command on the command line: its word, and what runs it once the command line is parsed
// (the command's exit code).
struct PackageCommand {
  const CLI::App* word;
  std::function<int()> run;
};

PackageCommand AddPackCommand(Corvane::CommandLine& line);
PackageCommand AddListCommand(Corvane::CommandLine& line);
PackageCommand AddHeadCommand(Corvane::CommandLine& line);
PackageCommand AddPrepareCommand(Corvane::CommandLine& line);
PackageCommand AddKeygenCommand(Corvane::CommandLine& line);
PackageCommand AddSignCommand(Corvane::CommandLine& line);
PackageCommand AddVerifyCommand(Corvane::CommandLine& line);

// "corvane-package: <text>" on stderr.
void PrintError(const std::string& text);
