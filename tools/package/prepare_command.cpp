// prepare: the station's burn preparation in a chosen base folder, with the window's inputs given
// as options.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "commands.h"
#include "package/BurnHeader.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "startup/CommandLine.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {

// Only 1 to 9 decimal digits are accepted, which keeps std::stoi within int range and away from
// signs, spaces and exceptions; "0" or "000" parse but fail the final test, so a rate of zero is
// refused.
bool ParseRate(const std::string& text, int& rate) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  rate = std::stoi(text);
  return rate > 0;
}

// Switches off the items of the comma-separated `list`; what is wrong with it, or an empty text.
std::string DisableItems(const std::string& list, ItemSwitches& switches) {
  // Walks the list field by field. For "dsp,pcm" the first pass takes "dsp" with the comma at 3;
  // the next starts at 4, finds no comma and ends at the size 7; start becomes 8 and the loop
  // ends. The <= lets the last field, which has no comma after it, be read.
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::wstring key = Zemora::path::from_native(list.substr(start, comma - start));
    auto it = switches.find(key);
    // The first unknown name stops the walk, and its text becomes the option's error message;
    // names before it have already been switched off.
    if (it == switches.end()) {
      return "--without takes app, dsp, module and pcm, not \"" +
             list.substr(start, comma - start) + "\"";
    }
    it->second = false;
    start = comma + 1;
  }
  return "";
}

// Reads back the head.bin that preparation left in the factory or image-bin folder, then prints
// its summary and the burn item list.
void PrintResult(const std::wstring& root, bool factory, const StationSettings& settings) {
  const std::string headPath =
      Zemora::path::to_native(root) + "/" +
      (factory ? std::string(kFactoryFolder) : std::string(kImageBinFolder)) + "/head.bin";
  std::ifstream in(headPath, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // A factory head is decoded only in the factory layout; otherwise any layout that fits is
  // accepted. When decoding gives nothing, only the path is printed, and factory heads always show
  // 0 entries.
  const auto head = factory ? DecodeHead(bytes, HeadLayout::Factory) : DecodeHeadAnyLayout(bytes);
  std::printf("head: %s", headPath.c_str());
  if (head) {
    std::printf(" (%s, high rate %u, %u entries)", HeadLayoutName(head->layout), head->highRate,
                head->layout == HeadLayout::Factory ? 0u : head->count);
  }
  std::printf("\nitems:\n");
  for (const BurnItem& item : settings.items) {
    std::printf("  %-10s %-40s %d\n", Zemora::Unicode_to_ANSI(item.key).c_str(),
                item.path.c_str(), item.index);
  }
}

// What prepare was asked for.
struct PrepareOptions {
  PrepareImagesInput input;
  bool noMd5Check = false;
  int rate = 0;
  // Starts as a copy of the current global enable map, so --without only turns items off and
  // leaves the others as they were.
  ItemSwitches switches = ItemEnableMap();
};

int RunPrepare(PrepareOptions& options) {
  PrepareImagesInput& input = options.input;
  // Factory mode takes its files from factorytest/ as they stand, so giving a package to unpack as
  // well is a usage error.
  if (input.factoryMode && !input.packagePath.empty()) {
    PrintError("--factory uses factorytest/ as it is; it takes no --package");
    return kExitUsage;
  }

  const std::wstring& root = StationRoot();
  if (!Zemora::path::isdir(root)) {
    PrintError("station folder " + Zemora::path::to_native(root) + " does not exist");
    return kExitFailure;
  }
  StationSettings& settings = GetStationSettings();
  if (options.rate > 0) {
    settings.m_iHighBaudRate = options.rate;  // as the rate box: for this burn only
  }
  if (options.noMd5Check) {
    settings.m_iDoNotCheckMd5 = 1;
  }
  if (input.factoryMode) {
    settings.items = FactoryItems();  // what the factory test button does
  }
  // The chosen switches replace the global map before PrepareImages runs, so the preparation sees
  // them.
  ItemEnableMap() = options.switches;

  // The path box counts as empty unless --package was given, because AddPrepareCommand sets
  // pathBoxEmpty to true and only the --package callback clears it.
  if (!PrepareImages(input.factoryMode, input.packagePath, input.pathBoxEmpty, input.fullErase)) {
    PrintError("preparation failed");
    return kExitFailure;
  }
  PrintResult(root, input.factoryMode, settings);
  return kExitOk;
}

}  // namespace

PackageCommand AddPrepareCommand(Corvane::CommandLine& line) {
  // The option callbacks and the run closure share this object, so the parsed values outlive this
  // function and reach RunPrepare after parsing.
  auto options = std::make_shared<PrepareOptions>();
  options->input.pathBoxEmpty = true;
  CLI::App* prepare = line.AddCommand(
      "prepare", {"[--package FILE] [OPTION]...", "--factory [OPTION]..."},
      "Prepares the burn in the station's base folder exactly as the station does and prints\n"
      "the item list; without --package the files already in the folder are used.");
  Corvane::AddOption(
      *prepare, "--package",
      [options](const std::string& file) -> std::string {
        if (file.empty()) return "--package needs a file";
        options->input.packagePath = Zemora::path::from_native(file);
        options->input.pathBoxEmpty = false;
        return "";
      },
      "the firmware package to unpack into the image folder")
      ->type_name("FILE");
  prepare->add_flag("--factory", options->input.factoryMode,
                    "prepare the factory test from factorytest/ as it is");
  prepare->add_flag("--full-erase", options->input.fullErase,
                    "set the burn header's full-erase flag");
  prepare->add_flag("--no-md5-check", options->noMd5Check,
                    "set the burn header's no-MD5-check flag");
  Corvane::AddOption(
      *prepare, "--rate",
      [options](const std::string& text) -> std::string {
        if (!ParseRate(text, options->rate)) {
          return "--rate needs a positive number, not \"" + text + "\"";
        }
        return "";
      },
      "the high baud rate of this burn (default: the station's)")
      ->type_name("N");
  Corvane::AddOption(
      *prepare, "--without",
      [options](const std::string& list) { return DisableItems(list, options->switches); },
      "leave out these items: app, dsp, module, pcm, separated by commas")
      ->type_name("LIST");
  return {prepare, [options] { return RunPrepare(*options); }};
}
