#pragma once
// The start of every station program (corvane-burn, corvane-dfu, corvane-package,
// corvane-uart-script, corvane-xmodem, corvane-ports, corvane-report and the window): one place
// for what they share, so that each main only parses, runs and maps its outcome to an exit code.
// Messages keep the programs' common form "program: text" on standard error.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_version.h"
#include "zemora/glog.h"

namespace Corvane {

class CommandLine;

// The exit code of a program stopped by an exception nobody expected (EX_SOFTWARE of sysexits):
// set apart from every program's own codes, so that no script takes it for a failed board.
inline constexpr int kExitInternalError = 70;

class ProgramStart {
 public:
  // Pins the time zone, takes the operator's locale and installs the handler of uncaught
  // exceptions; call first in main, before any thread runs. `program` names the program in messages and in the version text.
  explicit ProgramStart(const char* program);

  const char* Program() const { return m_program; }
  // "program: text" on standard error.
  void Error(const std::string& text) const;
  // Error(text) and "Try 'program --help'." for a wrong command line.
  void UsageError(const std::string& text) const;
  // "program 1.0.0" on standard output, the project's version.
  void PrintVersion() const;

  // The one exit code of main, decided here for every program: 2 when the command line was wrong
  // (not `parsed`; the parser has said why), 0 after the usage text on standard output (`help`)
  // or the version, else what `run` returns.
  int ExitCode(bool parsed, bool help, bool version, const char* usage,
               const std::function<int()>& run) const;

  // Runs the whole of main: an exception that escapes it ends with "program: internal error: ..."
  // and kExitInternalError. One that escapes another thread ends the same way (the constructor
  // installs the handler), never with an abort signal.
  int Guarded(const std::function<int()>& main) const;

  // --root DIR on the command line, which sets the station folder.
  void AddRootOption(CommandLine& line) const;
  // Tells where the station's files are when it is not the program's folder.
  void NoteStationFolder() const;
  // NoteStationFolder, then false after a message when the station folder does not exist.
  bool CheckStationFolder() const;

  // Log records to files in `folder`, as Zemora::glog writes them. When the folder cannot be
  // used the program goes on with records on the terminal only (errors only when
  // quietFallback), after a message; the result is then empty.
  std::unique_ptr<Zemora::glog> LogToFolder(const char* tag, const std::string& folder,
                                            int daysToKeep, bool quietFallback) const;
  // Logging of the engineers' tools: records to files in *logDir when given (false after a
  // message when it cannot be used), else to standard error, errors only unless verbose.
  bool LogToOptionalFolder(const char* tag, const std::optional<std::string>& logDir, bool verbose,
                           std::unique_ptr<Zemora::glog>* logging) const;

 private:
  const char* m_program;
};

// The port catalogue of every later look-up: COM numbers from portsFile (when given) and from the
// station's settings file.
void UseStationPorts(const std::string& portsFile);

}  // namespace Corvane
