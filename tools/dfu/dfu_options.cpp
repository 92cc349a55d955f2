#include "dfu_options.h"

#include <cctype>
#include <fstream>

#include "usb/DevicePath.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace dfu_cli {

const char kUsage[] =
    "Usage: corvane-dfu [options] COMMAND [VALUE]\n"
    "\n"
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
    "                             copy a flash region into FILE\n"
    "\n"
    "Options:\n"
    "  --script FILE              the operation script (needed by every command but list and\n"
    "                             status); relative paths inside it are taken from its folder\n"
    "  --device PATH              USB path of the device (default: the only device listed)\n"
    "  --item N=PATH,NAME         the file and display name of script item N; repeatable\n"
    "  --items FILE               a file of such lines (paths relative to the file's folder;\n"
    "                             '#' and ';' lines are comments)\n"
    "  --quiet                    no progress figures\n"
    "  --verbose                  also show the engine's INFO log records\n"
    "  --log-dir DIR              write log records to files in DIR\n"
    "  --help, --version\n"
    "\n"
    "Status texts and progress go to standard error as they come; listings, states and read\n"
    "values go to standard output. Ctrl-C stops the operation and ends the running utility.\n"
    "Exit status: 0 success, 1 the operation failed or found nothing, 2 bad command line or\n"
    "input file, 130 stopped.\n";

namespace {

struct CommandName {
  const char* name;
  Command command;
  bool needsScript;
};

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
constexpr const char* kValueOptions[] = {"--script", "--device", "--item",   "--items",
                                         "--wifimac", "--btsn",  "--address", "--length",
                                         "--out",     "--log-dir"};

// The engine puts paths and values into the utility's command line, split at blanks.
bool IsOneArgument(const std::string& text) {
  return text.find_first_of(" \t\r\n\"") == std::string::npos;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Decimal or 0x-hexadecimal, as the utility reads addresses and lengths.
bool IsNumber(const std::string& text) {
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

std::string Absolute(const std::string& path, const std::filesystem::path& base) {
  const std::filesystem::path p(path);
  return (p.is_absolute() ? p : base / p).lexically_normal().string();
}

}  // namespace

bool ParseItem(const std::string& text, const std::filesystem::path& base, int* number,
               std::vector<std::wstring>* words, std::string* error) {
  const size_t eq = text.find('=');
  const size_t comma = text.rfind(',');
  if (eq == std::string::npos || comma == std::string::npos || comma < eq) {
    *error = "item \"" + text + "\" is not N=PATH,NAME";
    return false;
  }
  const std::string numberText = Trim(text.substr(0, eq));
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

bool CheckDevicePath(const std::string& path, std::string* error) {
  *error = dfu_device::PathProblem(Zemora::ANSI_to_Unicode(path));
  return error->empty();
}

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
  std::vector<std::string> positional;
  const std::filesystem::path cwd = std::filesystem::current_path();

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --ledger takes a path only when one follows: "--ledger=PATH", or a next word that is
    // neither an option nor a command.
    if (arg == "--ledger" || arg.rfind("--ledger=", 0) == 0) {
      if (options.ledger) {
        *error = "--ledger is given twice";
        return std::nullopt;
      }
      if (arg.size() > 8) {
        options.ledger = arg.substr(9);
        if (options.ledger->empty()) {
          *error = "--ledger= needs a path";
          return std::nullopt;
        }
      } else {
        options.ledger = std::string();
        if (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
          bool isCommand = false;
          for (const CommandName& c : kCommands) isCommand = isCommand || args[i + 1] == c.name;
          if (!isCommand) options.ledger = args[++i];
        }
      }
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (arg == "--version") {
      options.version = true;
      return options;
    }
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    bool known = false;
    for (const char* option : kValueOptions) known = known || name == option;
    if (!known) {
      *error = "unknown option " + name;
      return std::nullopt;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *error = name + " needs a value";
      return std::nullopt;
    }
    if (name == "--item") {
      items.push_back(value);
    } else if (name == "--items") {
      if (!ReadItemsFile(value, &options.items, error)) return std::nullopt;
    } else if (values.count(name) != 0) {
      *error = name + " is given twice";
      return std::nullopt;
    } else {
      values[name] = value;
    }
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
  if (options.ledger && options.command != Command::FullBurn) {
    *error = "--ledger does not belong to " + options.commandName;
    return std::nullopt;
  }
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
  if (values.count("--log-dir") != 0) options.logDir = values["--log-dir"];

  if (options.command == Command::FullBurn && !options.ledger) {
    if (!NormalizeIdentity(values["--wifimac"], &options.wifimac, error) ||
        !NormalizeIdentity(values["--btsn"], &options.btsn, error)) {
      return std::nullopt;
    }
  }
  if (options.command == Command::Dump) {
    options.address = values["--address"];
    options.length = values["--length"];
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
    if (!std::filesystem::is_directory(std::filesystem::path(options.out).parent_path(), ec)) {
      *error = "no folder for the output file " + options.out;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace dfu_cli
