/*
 * Sets up what every station program shares. The constructor stores the program's name, installs a
 * handler for uncaught exceptions, pins the time zone and sets the locale. Error and UsageError
 * write messages in the "program: text" form, and ExitCode and Guarded decide main's exit code.
 * AddRootOption, CheckStationFolder and the logging helpers tie the command line to the station
 * folder and to log files. The name is kept twice: in m_program, and in the file-level g_program
 * that the terminate handler reads, because the handler has no instance to reach.
 */
#include "startup/ProgramStart.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "package/StationRoot.h"
#include "startup/CommandLine.h"
#include "package/StationSettings.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace Corvane {

namespace {

// Used by the terminate handler until a ProgramStart stores the real name.
const char* g_program = "corvane";

// What an exception that left its thread says about itself.
std::string Described(const std::exception_ptr& caught) {
  // Rethrowing is the only way to read what an exception_ptr holds; a null pointer is answered
  // without rethrowing.
  try {
    if (caught) std::rethrow_exception(caught);
    return "no exception";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// An exception that escapes a worker thread ends the program as the guard in main would: with a
// message and a code, not with an abort signal that the operator reads as a crash.
[[noreturn]] void EndOnUncaughtException() {
  // This is null when terminate is reached with no exception in flight, and the message then says
  // only "terminated".
  const std::exception_ptr caught = std::current_exception();
  std::fprintf(stderr, "%s: internal error: %s\n", g_program,
               caught ? Described(caught).c_str() : "terminated");
  // std::_Exit runs no destructors or atexit handlers and flushes no streams, so all open output
  // streams are flushed here first.
  std::fflush(nullptr);
  std::_Exit(kExitInternalError);
}

}  // namespace

ProgramStart::ProgramStart(const char* program) : m_program(program) {
  g_program = program;
  // The handler is process-wide, and a second ProgramStart would also replace g_program.
  std::set_terminate(EndOnUncaughtException);
  // With TZ unset glibc reloads the time zone on every local-time conversion (each log record);
  // pin the system's zone once.
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
  // Texts in the operator's character set; numbers keep the point that files and scripts expect.
  std::setlocale(LC_ALL, "");
  // The order matters: LC_ALL takes every category from the environment, and only then is
  // LC_NUMERIC set back to "C"; the other way round would undo it.
  std::setlocale(LC_NUMERIC, "C");
}

void ProgramStart::Error(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\n", m_program, text.c_str());
}

void ProgramStart::UsageError(const std::string& text) const {
  Error(text);
  std::fprintf(stderr, "Try '%s --help'.\n", m_program);
}

void ProgramStart::PrintVersion() const { std::printf("%s %s\n", m_program, CORVANE_VERSION); }

int ProgramStart::ExitCode(bool parsed, bool help, bool version, const char* usage,
                           const std::function<int()>& run) const {
  constexpr int kExitOk = 0;
  constexpr int kExitUsage = 2;
  // A wrong command line wins over help and version, and help over version: "--help --version"
  // prints only the usage text.
  if (!parsed) return kExitUsage;
  if (help) {
    std::fputs(usage, stdout);
    return kExitOk;
  }
  if (version) {
    PrintVersion();
    return kExitOk;
  }
  return run();
}

int ProgramStart::Guarded(const std::function<int()>& main) const {
  try {
    // Catches anything that leaves main on this thread, including exceptions that do not derive
    // from std::exception, which Described names as of unknown type.
    return main();
  } catch (...) {
    Error("internal error: " + Described(std::current_exception()));
    return kExitInternalError;
  }
}

void ProgramStart::AddRootOption(CommandLine& line) const {
  AddOption(
      line.Options(), "--root",
      [](const std::string& folder) -> std::string {
        // The option library runs this reader while parsing, so the station root is set during
        // Parse; an empty value is rejected as "option --root needs a folder".
        if (folder.empty()) return "needs a folder";
        SetStationRoot(Zemora::path::from_native(folder));
        return "";
      },
      "station folder (image folders, tarvikdebug.ini, Logs/); default $CORVANE_ROOT, else the "
      "program's folder when it can be written, else ~/.local/share/corvane-station")
      ->type_name("DIR");
}

void ProgramStart::NoteStationFolder() const {
  if (const std::string note = StationRootNote(); !note.empty()) Error(note);
}

bool ProgramStart::CheckStationFolder() const {
  NoteStationFolder();
  // The note comes first, so the operator sees where the folder was looked for even when it is
  // missing.
  if (Zemora::path::isdir(StationRoot())) return true;
  Error("station folder not found: " + Zemora::Unicode_to_UTF8(StationRoot()));
  return false;
}

std::unique_ptr<Zemora::glog> ProgramStart::LogToFolder(const char* tag, const std::string& folder,
                                                        int daysToKeep, bool quietFallback) const {
  try {
    return std::make_unique<Zemora::glog>(tag, folder.c_str(), true, daysToKeep);
  } catch (const std::exception& e) {
    // When the fallback is quiet, the terminal is kept to error records only.
    if (quietFallback) FLAGS_minloglevel = google::GLOG_ERROR;
    Error(std::string("logging to the terminal only: ") + e.what());
    return nullptr;
  }
}

bool ProgramStart::LogToOptionalFolder(const char* tag, const std::optional<std::string>& logDir,
                                       bool verbose, std::unique_ptr<Zemora::glog>* logging) const {
  // With no folder, no logger is made and *logging is left as it was.
  if (!logDir) {
    if (!verbose) FLAGS_minloglevel = google::GLOG_ERROR;
    return true;
  }
  try {
    *logging = std::make_unique<Zemora::glog>(tag, logDir->c_str(), true, -1);
    return true;
  } catch (const std::exception& e) {
    Error("cannot log to " + *logDir + ": " + e.what());
    return false;
  }
}

// The defaults are read, changed and stored back, so their other fields keep their values.
void UseStationPorts(const std::string& portsFile) {
  PortCatalogueOptions catalogue = PortCatalogue::DefaultOptions();
  catalogue.portsFile = portsFile;
  catalogue.settingsFile = StationIniPath();
  PortCatalogue::SetDefaultOptions(catalogue);
}

}  // namespace Corvane
