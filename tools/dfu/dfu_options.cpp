/*
 * Turns the program's arguments into an Options value and checks them before any device work
 * starts. ParseOptions first takes out --ledger by hand. It passes the remaining words to
 * OptionsLine, which binds flags, value options, --item/--items and the command words. It then
 * merges item files and item words into one numbered map, finds the command in kCommands, and
 * enforces which options that command needs or forbids. Paths are made absolute: items are
 * resolved against their file's folder, everything else against the current folder. Paths that
 * hold blanks or quotes are refused, because the utility's command line is split at blanks.
 * UsageText renders help from the same option table.
 */
#include "dfu_options.h"

#include <cctype>
#include <fstream>

#include "startup/CommandLine.h"
#include "usb/DevicePath.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace dfu_cli {

namespace {

// Help text only; the exit statuses listed in kNotes are not produced anywhere in this file.
const char kDescription[] =
    "Drives the USB DFU burn engine: runs the DFU utility (\"dfu-util\") step by step as an\n"
    "operation script prescribes, on one device in DFU mode.\n"
    "\n"
    "Commands:\n"
    "  list                       list the USB paths of the DFU devices\n"
    "  status                     show the state of the device (found, boot1, boot2)\n"
    "  burn                       boot stages, partition table, flash images, reset\n"
    "  full-burn --wifimac HEX --btsn HEX\n"
    "                             burn and write both identity values\n"
    "  full-burn --ledger [PATH]  burn with the next values of the identity ledger's pools\n"
    "                             wifimac and btsn (PATH: the ledger, default LEDGER= of the\n"
    "                             station's settings, else its ledger.sqlite); read both back\n"
    "                             and mark them burned only when they match\n"
    "  erase                      boot stages, partition table, then erase the flash\n"
    "  write-wifimac HEX          write the Wi-Fi MAC address (12 hexadecimal digits)\n"
    "  read-wifimac               read it back and print it\n"
    "  write-btsn HEX             write the Bluetooth serial (12 hexadecimal digits)\n"
    "  read-btsn                  read it back and print it\n"
    "  dump --address ADDR --length LEN --out FILE\n"
    "                             copy a flash region into FILE";

const char kNotes[] =
    "Status texts and progress go to standard error as they come; listings, states and read\n"
    "values go to standard output. Ctrl-C stops the operation and ends the running utility.\n"
    "Exit status: 0 success, 1 the operation failed or found nothing, 2 bad command line or\n"
    "input file, 130 stopped.";

// The options that take one value, with the name of the value and what they are for.
struct ValueOption {
  const char* name;
  const char* type;
  const char* description;
};
// Each entry becomes a string slot in the `values` map, keyed by the option's spelling, for
// example "--address".
constexpr ValueOption kValueOptions[] = {
    {"--script", "FILE",
     "the operation script (needed by every command but list and status); relative paths "
     "inside it are taken from its folder"},
    {"--device", "PATH", "USB path of the device (default: the only device listed)"},
    {"--wifimac", "HEX", "full-burn: the Wi-Fi MAC address"},
    {"--btsn", "HEX", "full-burn: the Bluetooth serial"},
    {"--address", "ADDR", "dump: where the region starts"},
    {"--length", "LEN", "dump: how long it is"},
    {"--out", "FILE", "dump: the file to write"},
    {"--log-dir", "DIR", "write log records to files in DIR"},
};

// The command line of the program: its flags bound to `options`, the values of kValueOptions to
// `values`, --item and --items to `items` and `itemFiles` in their order, the words to
// `positional`.
class OptionsLine : public Corvane::CommandLine {
 public:
  // `values[option.name]` creates an empty entry for every value option, so the map always holds
  // all eight keys whether given or not. Only Given can tell which were really supplied. The Throw
  // policy makes a repeated value option a parse error instead of keeping one of the values.
  OptionsLine(dfu_cli::Options& options, std::map<std::string, std::string>& values,
              std::vector<std::string>& items, std::vector<std::string>& itemFiles,
              std::vector<std::string>& positional)
      : Corvane::CommandLine("corvane-dfu", {"[options] COMMAND [VALUE]"}, kDescription,
                             kNotes) {
    CLI::App& app = CommandLine::Options();
    for (const ValueOption& option : kValueOptions) {
      app.add_option(option.name, values[option.name], option.description)
          ->type_name(option.type)
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    // One value per --item and --items, however many times they are given.
    app.add_option("--item", items, "the file and display name of script item N; repeatable")
        ->type_name("N=PATH,NAME")
        ->allow_extra_args(false);
    app.add_option("--items", itemFiles,
                   "a file of such lines (paths relative to the file's folder; '#' and ';' lines "
                   "are comments)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    app.add_flag("--quiet", options.quiet, "no progress figures");
    app.add_flag("--verbose", options.verbose, "also show the engine's INFO log records");
    // Every leftover word lands here; ParseOptions later decides how many a command may have.
    app.add_option("COMMAND", positional, "the command and its value");
  }

  // The values of the options that were given.
  std::map<std::string, std::string> Given(const std::map<std::string, std::string>& values) {
    // Filters the pre-filled `values` map down to the options whose parser count is above zero, so
    // an option given as an empty string still counts as given.
    std::map<std::string, std::string> given;
    for (const auto& [name, value] : values) {
      if (CommandLine::Options().get_option(name)->count() > 0) given[name] = value;
    }
    return given;
  }
};

}  // namespace

// Builds a throwaway OptionsLine over local variables only to render the same help the real parse
// would print.
std::string UsageText() {
  Options options;
  std::map<std::string, std::string> values;
  std::vector<std::string> items, itemFiles, positional;
  return OptionsLine(options, values, items, itemFiles, positional).Help();
}

namespace {

struct CommandName {
  const char* name;
  Command command;
  bool needsScript;
};

// needsScript drives the --script check in ParseOptions. The names also let the --ledger lookahead
// tell a command word from a ledger path.
constexpr CommandName kCommands[] = {
    {"list", Command::List, false},
    {"status", Command::Status, false},
    {"burn", Command::Burn, true},
    {"full-burn", Command::FullBurn, true},
    {"erase", Command::Erase, true},
    {"write-wifimac", Command::WriteWifimac, true},
    {"read-wifimac", Command::ReadWifimac, true},
    {"write-btsn", Command::WriteBtsn, true},
    {"read-btsn", Command::ReadBtsn, true},
    {"dump", Command::Dump, true},
};

// Options that take a value.
// The engine puts paths and values into the utility's command line, split at blanks.
bool IsOneArgument(const std::string& text) {
  // For example, "/tmp/my file.bin" is refused, and so is any path with a double quote.
  return text.find_first_of(" \t\r\n\"") == std::string::npos;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Decimal or 0x-hexadecimal, as the utility reads addresses and lengths.
bool IsNumber(const std::string& text) {
  // "0x1F" and "4096" pass. "0x" alone is too short for the hex branch, falls to the digit loop
  // and fails on 'x'. "-1" and "1e3" fail.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (size_t i = 2; i < text.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A relative path is joined to `base` and then normalized, for example base "/a/b" with "../c.bin"
// gives "/a/c.bin". An absolute path is only normalized.
std::string Absolute(const std::string& path, const std::filesystem::path& base) {
  const std::filesystem::path p(path);
  return (p.is_absolute() ? p : base / p).lexically_normal().string();
}

}  // namespace

bool ParseItem(const std::string& text, const std::filesystem::path& base, int* number,
               std::vector<std::wstring>* words, std::string* error) {
  const size_t eq = text.find('=');
  const size_t comma = text.rfind(',');
  // Also rejects a comma before the '=', as in "a,b=c", where no path could lie between them.
  if (eq == std::string::npos || comma == std::string::npos || comma < eq) {
    *error = "item \"" + text + "\" is not N=PATH,NAME";
    return false;
  }
  const std::string numberText = Trim(text.substr(0, eq));
  // At most six digits keeps stoi well inside int range; "0" and "00" parse to 0 and are refused.
  if (numberText.empty() || numberText.size() > 6 ||
      numberText.find_first_not_of("0123456789") != std::string::npos || std::stoi(numberText) < 1) {
    *error = "item \"" + text + "\": the item number must be 1 or more";
    return false;
  }
  const std::string path = Trim(text.substr(eq + 1, comma - eq - 1));
  const std::string name = Trim(text.substr(comma + 1));
  if (path.empty() || name.empty()) {
    *error = "item \"" + text + "\" needs both a file and a display name";
    return false;
  }
  // The check runs on the absolute path, because that is the form handed on to the utility, and
  // the base folder may add a blank of its own.
  const std::string file = Absolute(path, base);
  if (!IsOneArgument(file)) {
    *error = "item " + numberText + ": the path \"" + file +
             "\" holds a blank or a quote, which the utility's command line cannot carry";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    *error = "item " + numberText + ": no file " + file;
    return false;
  }
  *number = std::stoi(numberText);
  *words = {Zemora::path::from_native(file), Zemora::ANSI_to_Unicode(name)};
  return true;
}

// Relative item paths are taken from the items file's own folder, made absolute first. An error is
// prefixed with "file:line" so the bad line can be found.
bool ReadItemsFile(const std::string& file, ItemWords* items, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read the items file " + file;
    return false;
  }
  const std::filesystem::path base = std::filesystem::absolute(file).parent_path();
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    int number = 0;
    std::vector<std::wstring> words;
    std::string itemError;
    if (!ParseItem(trimmed, base, &number, &words, &itemError)) {
      *error = file + ":" + std::to_string(lineNumber) + ": " + itemError;
      return false;
    }
    (*items)[number] = std::move(words);
  }
  return true;
}

// The device path check returns problem text; an empty text means the path is accepted, and that
// text becomes `error`.
bool CheckDevicePath(const std::string& path, std::string* error) {
  *error = dfu_device::PathProblem(Zemora::ANSI_to_Unicode(path));
  return error->empty();
}

// The length is checked before the digits, so "0x1234567890" fails as a non-hex character rather
// than on length. For example "a1b2c3d4e5f6" is stored as "A1B2C3D4E5F6".
bool NormalizeIdentity(const std::string& text, std::string* upper, std::string* error) {
  if (text.size() != 12) {
    *error = "an identity value is 12 hexadecimal digits (6 bytes), not \"" + text + "\"";
    return false;
  }
  std::string digits;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *error = "\"" + text + "\" holds a character that is not a hexadecimal digit";
      return false;
    }
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  *upper = digits;
  return true;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options options;
  std::map<std::string, std::string> values;
  std::vector<std::string> items;
  std::vector<std::string> itemFiles;
  std::vector<std::string> positional;
  const std::filesystem::path cwd = std::filesystem::current_path();
  // --ledger takes a path only when one follows: "--ledger=PATH", or a next word that is neither
  // an option nor a command. Taken out before the rest is parsed, since a parser cannot tell a
  // path from the command that follows a bare --ledger.
  std::vector<std::string> rest;
  // Every word before "--" other than the --ledger forms is copied to `rest` in order for the
  // parser.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // From "--" on, words go to the parser untouched (including "--" itself), so a later
    // "--ledger" there is not treated as this option.
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (arg != "--ledger" && arg.rfind("--ledger=", 0) != 0) {
      rest.push_back(arg);
      continue;
    }
    if (options.ledger) {
      *error = "--ledger is given twice";
      return std::nullopt;
    }
    // The word here is either exactly "--ledger" (8 characters) or starts with "--ledger=", so a
    // longer word is the "=PATH" form. substr(9) takes what follows the '='.
    if (arg.size() > 8) {
      options.ledger = arg.substr(9);
      if (options.ledger->empty()) {
        *error = "--ledger= needs a path";
        return std::nullopt;
      }
    } else {
      // An engaged but empty ledger means no path was given, leaving the choice of ledger to later
      // code.
      options.ledger = std::string();
      // A following word becomes the path only if it starts with no '-' and is not a command name.
      // "--ledger full-burn" keeps the empty ledger, while "--ledger pool.sqlite full-burn" takes
      // the path.
      if (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0) {
        bool isCommand = false;
        for (const CommandName& c : kCommands) isCommand = isCommand || args[i + 1] == c.name;
        if (!isCommand) options.ledger = args[++i];
      }
    }
  }
  OptionsLine line(options, values, items, itemFiles, positional);
  if (!line.Parse(rest, error)) return std::nullopt;
  // Help and version return before any command check, so "--help" needs no command or script.
  if (line.HelpAsked() || line.VersionAsked()) {
    options.help = line.HelpAsked();
    options.version = line.VersionAsked();
    return options;
  }
  // From here on, `values` holds only options actually given, so count() tests mean "given".
  values = line.Given(values);
  // Files are read first and command-line items afterwards, so a --item overwrites a file's entry
  // with the same number.
  for (const std::string& file : itemFiles) {
    if (!ReadItemsFile(file, &options.items, error)) return std::nullopt;
  }
  // Items on the command line win over those of a file.
  for (const std::string& item : items) {
    int number = 0;
    std::vector<std::wstring> words;
    if (!ParseItem(item, cwd, &number, &words, error)) return std::nullopt;
    options.items[number] = std::move(words);
  }

  if (positional.empty()) {
    *error = "no command given";
    return std::nullopt;
  }
  const CommandName* command = nullptr;
  for (const CommandName& c : kCommands) {
    if (positional[0] == c.name) command = &c;
  }
  if (command == nullptr) {
    *error = "unknown command \"" + positional[0] + "\"";
    return std::nullopt;
  }
  options.command = command->command;
  options.commandName = command->name;
  // Only the two write commands take a value word. For example, "burn extra" fails naming "extra",
  // and "write-btsn A B" names "B".
  const bool takesValue =
      command->command == Command::WriteWifimac || command->command == Command::WriteBtsn;
  if (positional.size() > (takesValue ? 2u : 1u)) {
    *error = "unexpected argument \"" + positional.back() + "\"";
    return std::nullopt;
  }
  if (takesValue) {
    if (positional.size() < 2) {
      *error = options.commandName + " needs the value (12 hexadecimal digits)";
      return std::nullopt;
    }
    if (!NormalizeIdentity(positional[1], &options.identity, error)) return std::nullopt;
  }

  // Options that belong to one command only.
  const struct {
    const char* option;
    Command command;
  } kOwnOptions[] = {{"--wifimac", Command::FullBurn}, {"--btsn", Command::FullBurn},
                     {"--address", Command::Dump},     {"--length", Command::Dump},
                     {"--out", Command::Dump}};
  // --ledger is accepted only for full-burn; for any other command it is an error.
  if (options.ledger && options.command != Command::FullBurn) {
    *error = "--ledger does not belong to " + options.commandName;
    return std::nullopt;
  }
  // With --ledger, full-burn's --wifimac and --btsn must be absent because the ledger supplies
  // them. Otherwise each own option must be given exactly when its command runs. For example,
  // "dump --address 0 --length 16" fails with "dump needs --out", and "burn --out f" fails as not
  // belonging.
  for (const auto& own : kOwnOptions) {
    const bool given = values.count(own.option) != 0;
    const bool fromLedger = options.ledger && own.command == Command::FullBurn;
    if (fromLedger) {
      if (given) {
        *error = std::string(own.option) + " and --ledger both give the value: choose one";
        return std::nullopt;
      }
      continue;
    }
    if (given && own.command != options.command) {
      *error = std::string(own.option) + " does not belong to " + options.commandName;
      return std::nullopt;
    }
    if (!given && own.command == options.command) {
      *error = options.commandName + " needs " + own.option;
      return std::nullopt;
    }
  }

  // A given script is checked even for commands that do not need it, and it must be an existing
  // regular file.
  if (values.count("--script") != 0) {
    options.script = Absolute(values["--script"], cwd);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options.script, ec)) {
      *error = "no script file " + options.script;
      return std::nullopt;
    }
  } else if (command->needsScript) {
    *error = options.commandName + " needs --script FILE";
    return std::nullopt;
  }
  if (values.count("--device") != 0) {
    options.device = values["--device"];
    if (!CheckDevicePath(*options.device, error)) return std::nullopt;
  }
  // The log folder is stored as given, neither made absolute nor checked here.
  if (values.count("--log-dir") != 0) options.logDir = values["--log-dir"];

  // Both keys are present here, because the own-option loop already required them for full-burn
  // without --ledger.
  if (options.command == Command::FullBurn && !options.ledger) {
    if (!NormalizeIdentity(values["--wifimac"], &options.wifimac, error) ||
        !NormalizeIdentity(values["--btsn"], &options.btsn, error)) {
      return std::nullopt;
    }
  }
  if (options.command == Command::Dump) {
    options.address = values["--address"];
    options.length = values["--length"];
    // The address and length stay as text, since IsNumber only checks the form the utility reads.
    if (!IsNumber(options.address) || !IsNumber(options.length)) {
      *error = "--address and --length are decimal or 0x-hexadecimal numbers";
      return std::nullopt;
    }
    options.out = Absolute(values["--out"], cwd);
    std::error_code ec;
    if (!IsOneArgument(options.out)) {
      *error = "the output path \"" + options.out +
               "\" holds a blank or a quote, which the utility's command line cannot carry";
      return std::nullopt;
    }
    // Only the parent folder must exist; the output file itself may not exist yet.
    if (!std::filesystem::is_directory(std::filesystem::path(options.out).parent_path(), ec)) {
      *error = "no folder for the output file " + options.out;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace dfu_cli
