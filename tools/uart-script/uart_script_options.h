#pragma once
// Command line of corvane-uart-script and the checks made before a port is opened.
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace uart_script {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // the script failed (error text, digest, transfer)
constexpr int kExitUsage = 2;     // bad command line, script or file
constexpr int kExitPort = 3;      // the port cannot be opened
constexpr int kExitTimedOut = 4;  // the line stayed silent too long, or the run took too long

struct Options {
  std::string port;
  unsigned baud = 115200;
  // Sent first; unset: WakeText's default for the mode.
  std::optional<std::string> wake;
  std::optional<std::string> ddrAddr;
  std::optional<std::string> partName;
  std::optional<std::string> flashAddr;
  std::optional<std::string> size;
  std::optional<std::string> partitions;
  std::optional<std::string> file;
  // Longest silence of the line tolerated, and the longest whole run, in seconds (0: no limit).
  double timeout = 30;
  double maxTime = 0;
  bool showDialogue = false;
  bool quiet = false;
  bool verbose = false;
  std::optional<std::string> logDir;
  // Pattern-driven download instead of a script.
  std::optional<std::string> menu;
  std::optional<std::string> prompt;
  std::optional<std::string> end;
  std::string script;
  bool help = false;
  bool version = false;
};

// The text of --help.
std::string UsageText();

// What is sent first. A script talks to a boot loader's command line, which runs its last command
// again on an empty line but answers Ctrl-C with a fresh prompt: Ctrl-C. A boot menu shows
// itself again on an empty line: "\r".
std::string WakeText(const Options& options);

// Parses the arguments (without the program name). On failure returns nullopt with *error set.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);

// "\r", "\n", "\t", "\\" and "\xHH" in a text given on the command line.
std::optional<std::string> DecodeEscapes(const std::string& text, std::string* error);

// Lines of a script file (in the ANSI code page, or UTF-8 after a byte-order mark, which is not
// part of the first step): one step per line; blank lines and lines whose first non-blank
// character is '#' are skipped; CR LF line ends are accepted. A folder, a pipe or a device is
// refused as a script. Every step is
// checked before any is used: a step the engine would drop or misread is an error naming its
// line ("script.txt:3: ...").
std::optional<std::list<std::wstring>> ReadScriptFile(const std::string& path, std::string* error);

// Placeholders of the script whose text the options do not give, as messages such as
// "#nandwrite needs --flash-addr". `size` counts as given when a file is.
std::vector<std::string> MissingTexts(const std::list<std::wstring>& lines, const Options& options);

}  // namespace uart_script
