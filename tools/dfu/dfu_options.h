#pragma once
// Command line of corvane-dfu and the checks made before the engine runs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dfu_cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the operation failed, or nothing was found
constexpr int kExitUsage = 2;      // bad command line or input file
constexpr int kExitStopped = 130;  // stopped by Ctrl-C or SIGTERM

enum class Command {
  List,
  Status,
  Burn,
  FullBurn,
  Erase,
  WriteWifimac,
  ReadWifimac,
  WriteBtsn,
  ReadBtsn,
  Dump,
};

// Item number -> replace words (0 the image path, 1 the display name).
using ItemWords = std::map<int, std::vector<std::wstring>>;

struct Options {
  bool help = false;
  bool version = false;
  Command command = Command::List;
  std::string commandName;
  // Absolute path of the operation script; empty when none was given.
  std::string script;
  std::optional<std::string> device;
  ItemWords items;
  // Identity values as upper-case hexadecimal digits: the value of write-wifimac/write-btsn, and
  // both values of full-burn.
  std::string identity;
  std::string wifimac;
  std::string btsn;
  // full-burn --ledger [PATH]: both values from the identity ledger's pools wifimac and btsn
  // instead; "" for the station's own ledger.
  std::optional<std::string> ledger;
  // dump: address and length as given, the output file as an absolute path.
  std::string address;
  std::string length;
  std::string out;
  std::optional<std::string> logDir;
  bool verbose = false;
  bool quiet = false;
};

// The text of --help.
std::string UsageText();

// Parses the arguments (without the program name). Relative paths are made absolute against the
// current folder (items of an items file against that file's folder). Item files must exist.
// On failure returns nullopt with *error set.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);

// "N=PATH,NAME" (the last comma ends the path). PATH is made absolute against base and must name
// an existing file that the utility's command line can carry (no blank, no quote).
bool ParseItem(const std::string& text, const std::filesystem::path& base, int* number,
               std::vector<std::wstring>* words, std::string* error);
// Lines "N=PATH,NAME" of an items file; blank lines and lines starting with '#' or ';' are
// skipped. Relative paths are taken from the file's folder.
bool ReadItemsFile(const std::string& file, ItemWords* items, std::string* error);

// A USB device path such as "1-1" or "2-1.4": no blank, quote, path separator or "..", short
// enough for the utility's command lines.
bool CheckDevicePath(const std::string& path, std::string* error);
// An identity value: exactly 12 hexadecimal digits (6 bytes), either case; gives them upper-case.
bool NormalizeIdentity(const std::string& text, std::string* upper, std::string* error);

}  // namespace dfu_cli
