/*
 * Parses and checks the command line of corvane-uart-script and reads its script file.
 * ParseOptions binds every option to an Options through OptionsLine, then accepts one of two
 * forms. A script run needs exactly one SCRIPT; a menu download needs --menu, --prompt, --end and
 * --file together. ReadScriptFile turns the file into one wide string per step and collects every
 * line's problem with its line number. MissingTexts then names each option that a script word
 * needs but was not given.
 */
#include "uart_script_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "startup/CommandLine.h"
#include "uart/UartApp.h"
#include "zemora/code_page.h"

namespace uart_script {

namespace {

const char kDescription[] =
    "Holds a scripted dialogue with a boot loader's console on a serial port: waits for a\n"
    "text, types a command, loads a file by XMODEM, checks the console's MD5 digest of it.\n"
    "SCRIPT holds one step per line (\"#\" lines are comments):\n"
    "  LOG||==||AWAITED||==||ERROR||==||COMMAND||==||  with the words of each field ended by |+|\n"
    "The second form answers a boot menu with the key in front of the --menu text once the\n"
    "--prompt text has come, sends --file by XMODEM and ends when the --end text arrives.";

const char kNotes[] =
    "Prints what a get step collected on standard output. Exit status: 0 the script succeeded,\n"
    "1 it failed, 2 bad command line or input file, 3 the port cannot be opened, 4 time-out.";

}  // namespace

namespace {

// Accepts only a complete, finite, non-negative number: "1.5" gives 1.5, while "", "2s", "-1" and
// "inf" are refused. errno catches values out of range. On refusal *value keeps its old value.
bool ParseSeconds(const std::string& text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
  *value = v;
  return true;
}

}  // namespace

std::optional<std::string> DecodeEscapes(const std::string& text, std::string* error) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      *error = "a backslash ends the text";
      return std::nullopt;
    }
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Near the end of the text substr returns fewer than two characters; a final "\x4" gives
        // "4", and the size check refuses it.
        const std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          *error = "\\x needs two hexadecimal digits";
          return std::nullopt;
        }
        out += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
        // Steps over the two digits; the loop's ++i then moves past the second one.
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + text[i];
        return std::nullopt;
    }
  }
  return out;
}

// A given --wake wins, even an empty one, which sends nothing. Otherwise the menu form sends a
// carriage return and a script sends byte 3.
std::string WakeText(const Options& options) {
  if (options.wake) return *options.wake;
  return options.menu ? "\r" : "\x03";
}

namespace {

// The command line of the program, its options bound to `options` and the script's name to
// `positional`.
class OptionsLine : public Corvane::CommandLine {
 public:
  OptionsLine(uart_script::Options& options, std::vector<std::string>& positional);
};

OptionsLine::OptionsLine(uart_script::Options& options, std::vector<std::string>& positional)
    : Corvane::CommandLine(
          "corvane-uart-script",
          {"--port DEVICE|COMn [--baud N] [options] SCRIPT",
           "--port DEVICE|COMn [--baud N] --file FILE --menu TEXT --prompt TEXT --end TEXT"},
          kDescription, kNotes) {
  CLI::App& app = CommandLine::Options();
  using Corvane::AddOption;
  AddOption(
      app, "--port",
      [&options](const std::string& value) {
        options.port = value;
        // An empty returned text accepts the value; a non-empty one is the complaint. The port is
        // stored even when it is empty.
        return value.empty() ? "needs a device or COM name" : "";
      },
      "serial device path, or a COM number of the port catalogue")
      ->type_name("DEVICE|COMn");
  AddOption(
      app, "--baud",
      [&options](const std::string& v) {
        // Up to nine digits keeps stoul within the range of unsigned. "0" or any non-digit leaves
        // baud at 0, which is refused: "115200" passes and "115k" fails.
        const bool digits = !v.empty() && v.size() <= 9 &&
                            v.find_first_not_of("0123456789") == std::string::npos;
        options.baud = digits ? static_cast<unsigned>(std::stoul(v)) : 0;
        return options.baud == 0 ? "needs a rate in bits per second" : "";
      },
      "line rate (default 115200)")
      ->type_name("N");
  AddOption(
      app, "--wake",
      [&options](const std::string& v) -> std::string {
        std::string why;
        auto decoded = DecodeEscapes(v, &why);
        // options.wake is set only when the text decodes.
        if (!decoded) return ": " + why;
        options.wake = *decoded;
        return "";
      },
      "sent first, to make a silent console print its prompt (default for a script \"\\x03\", "
      "Ctrl-C: an empty line would make the console run its last command again; for --menu "
      "\"\\r\"; \\r \\n \\t \\\\ \\xHH understood; \"\" sends nothing)")
      ->type_name("TEXT");
  // These options are bound to optional strings, so an option not given stays nullopt. Later
  // checks tell given from not given that way.
  const struct {
    const char* name;
    const char* type;
    std::optional<std::string>* target;
    const char* description;
  } texts[] = {
      {"--ddr-addr", "ADDR", &options.ddrAddr,
       "RAM load address (#loadx, #checkorder, #ddrstartaddr...)"},
      {"--part-name", "NAME", &options.partName, "flash partition of the item (#itemerase)"},
      {"--flash-addr", "ADDR", &options.flashAddr,
       "flash address of the item (#nandwrite, #nandread, #readaddr)"},
      {"--size", "SIZE", &options.size, "item size (default: the size of --file as 0x...)"},
      {"--partitions", "TEXT", &options.partitions,
       "partition table for #seporder, e.g. nand0:1m(boot),-(rootfs)"},
      {"--file", "FILE", &options.file, "the file sent by XMODEM and compared by #checkorder"},
      {"--menu", "TEXT", &options.menu, "with --prompt and --end: the boot menu's entry to choose"},
      {"--prompt", "TEXT", &options.prompt, "the text after which the menu takes a key"},
      {"--end", "TEXT", &options.end, "the text that ends the menu download"},
  };
  for (const auto& text : texts) {
    app.add_option(text.name, *text.target, text.description)->type_name(text.type);
  }
  // Makes a separate parser for each target, so --timeout and --max-time write their own fields.
  const auto seconds = [](double* out) {
    return [out](const std::string& v) {
      return ParseSeconds(v, out) ? "" : "needs a number of seconds";
    };
  };
  AddOption(app, "--timeout", seconds(&options.timeout),
            "fail when the line stays silent this long (default 30, 0: never)")
      ->type_name("SECONDS");
  AddOption(app, "--max-time", seconds(&options.maxTime),
            "fail when the whole run takes longer (default 0: no limit)")
      ->type_name("SECONDS");
  app.add_flag("--show-dialogue", options.showDialogue,
               "print the console's side of the dialogue on standard error");
  app.add_flag("--quiet", options.quiet, "no transfer progress");
  app.add_flag("--verbose", options.verbose, "also show the engine's INFO log records and traces");
  app.add_option("--log-dir", options.logDir, "write log records to files in DIR")
      ->type_name("DIR");
  // SCRIPT is collected into a vector, so extra names are kept and ParseOptions can report them
  // instead of a parser error.
  app.add_option("SCRIPT", positional, "the script file");
}

}  // namespace

// Builds a line bound to throwaway options only to render its help text.
std::string UsageText() {
  Options options;
  std::vector<std::string> positional;
  return OptionsLine(options, positional).Help();
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options options;
  std::vector<std::string> positional;
  OptionsLine line(options, positional);
  if (!line.Parse(args, error)) return std::nullopt;
  // For help or version the options are returned at once, without the checks below.
  if (line.HelpAsked() || line.VersionAsked()) {
    options.help = line.HelpAsked();
    options.version = line.VersionAsked();
    return options;
  }
  if (options.port.empty()) {
    *error = "no --port given";
    return std::nullopt;
  }
  // Any one of the three menu options selects the menu form, so a partial set is reported instead
  // of being run as a script.
  const bool menuMode = options.menu || options.prompt || options.end;
  if (menuMode) {
    if (!options.menu || !options.prompt || !options.end) {
      *error = "--menu, --prompt and --end go together";
      return std::nullopt;
    }
    if (!options.file) {
      *error = "the menu download needs --file";
      return std::nullopt;
    }
    if (!positional.empty()) {
      *error = "a script is not used with --menu";
      return std::nullopt;
    }
  } else {
    if (positional.size() != 1) {
      *error = positional.empty() ? "no script file given" : "more than one script file given";
      return std::nullopt;
    }
    options.script = positional[0];
  }
  return options;
}

std::optional<std::list<std::wstring>> ReadScriptFile(const std::string& path, std::string* error) {
  // A folder opens as a stream on this system and fails only on the first read; a pipe or a
  // device would be read without end. Only a regular file is a script.
  std::error_code statusError;
  const auto status = std::filesystem::status(path, statusError);
  // When status itself fails, no error is reported here; the open below then fails and reports the
  // file as unreadable.
  if (status.type() == std::filesystem::file_type::directory) {
    *error = "the script " + path + " is a folder, not a file";
    return std::nullopt;
  }
  if (!statusError && status.type() != std::filesystem::file_type::regular) {
    *error = "the script " + path + " is not a regular file";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the script " + path;
    return std::nullopt;
  }
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Only bad() counts as a failure. Reaching the end of the file sets other flags, and those are
  // expected.
  if (in.bad()) {
    *error = "cannot read the script " + path;
    return std::nullopt;
  }
  // Editors that save UTF-8 may put a byte-order mark first; the text after it is UTF-8 then,
  // whatever the operator's code page.
  static const std::string kUtf8Mark = "\xEF\xBB\xBF";
  // Content shorter than three bytes compares unequal, so it is not taken as UTF-8.
  const bool utf8 = content.compare(0, kUtf8Mark.size(), kUtf8Mark) == 0;
  if (utf8) content.erase(0, kUtf8Mark.size());
  std::list<std::wstring> lines;
  std::string problems;
  size_t start = 0;
  int number = 0;
  // A last line without a newline is kept, and a final newline adds no empty line. Blank and
  // comment lines are still numbered, so the numbers match the file as an editor shows it.
  while (start < content.size()) {
    ++number;
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    // A line of only spaces and tabs, or one whose first other character is "#", is skipped.
    if (first == std::string::npos || line[first] == '#') continue;
    lines.push_back(utf8 ? Zemora::UTF8_to_Unicode(line) : Zemora::ANSI_to_Unicode(line));
    // Every step is checked, and all problems are collected instead of stopping at the first.
    const std::string problem = UartApp::ScriptLineProblem(lines.back());
    if (!problem.empty()) {
      if (!problems.empty()) problems += '\n';
      problems.append(path).append(":").append(std::to_string(number)).append(": the step ");
      problems += problem;
    }
  }
  if (!problems.empty()) {
    *error = problems;
    return std::nullopt;
  }
  // A file with only comments and blank lines is refused as having no step.
  if (lines.empty()) {
    *error = "the script " + path + " has no step";
    return std::nullopt;
  }
  return lines;
}

std::vector<std::string> MissingTexts(const std::list<std::wstring>& lines, const Options& options) {
  // --file also counts as the size, since the size then defaults to that of the file.
  const bool haveSize = options.size || options.file;
  struct Need {
    const wchar_t* word;
    const char* option;
    bool given;
  };
  const Need needs[] = {
      {L"#checkorder", "--ddr-addr", bool(options.ddrAddr)},
      {L"#checkorder", "--size or --file", haveSize},
      {L"#checkorder", "--file", bool(options.file)},
      {L"#seporder", "--partitions", bool(options.partitions)},
      {L"#itemerase", "--part-name", bool(options.partName)},
      {L"#loadx", "--ddr-addr", bool(options.ddrAddr)},
      {L"#loadx", "--file", bool(options.file)},
      {L"#nandwrite", "--ddr-addr", bool(options.ddrAddr)},
      {L"#nandwrite", "--flash-addr", bool(options.flashAddr)},
      {L"#nandwrite", "--size or --file", haveSize},
      {L"#clearswap", "--ddr-addr", bool(options.ddrAddr)},
      {L"#clearswap", "--size or --file", haveSize},
      {L"#nandread", "--ddr-addr", bool(options.ddrAddr)},
      {L"#nandread", "--flash-addr", bool(options.flashAddr)},
      {L"#nandread", "--size or --file", haveSize},
      {L"#ddrstartaddr", "--ddr-addr", bool(options.ddrAddr)},
      {L"#ddrstartaddrnoprefix", "--ddr-addr", bool(options.ddrAddr)},
      {L"#filesize", "--size or --file", haveSize},
      {L"#readaddr", "--flash-addr", bool(options.flashAddr)},
      {L"#readsize", "--size or --file", haveSize},
  };
  // Splits each step into fields on "||==||" and each field into words on "|+|". A need is matched
  // only by a whole word standing between separators.
  std::set<std::wstring> words;
  for (const std::wstring& line : lines)
    for (const std::wstring& field : Zemora::StrSplit(line, L"||==||"))
      for (const std::wstring& word : Zemora::StrSplit(field, L"|+|")) words.insert(word);
  std::vector<std::string> missing;
  for (const Need& need : needs) {
    // Gives one message per unmet need, so a #loadx with neither option gives "#loadx needs
    // --ddr-addr" and "#loadx needs --file".
    if (!need.given && words.count(need.word))
      missing.push_back(Zemora::Unicode_to_UTF8(need.word) + " needs " + need.option);
  }
  return missing;
}

}  // namespace uart_script
