// prepare: the station's burn preparation in a chosen base folder, with the window's inputs given
// as options.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "package/BurnHeader.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {

bool ParseRate(const std::string& text, int& rate) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  rate = std::stoi(text);
  return rate > 0;
}

bool DisableItems(const std::string& list, ItemSwitches& switches) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::wstring key = Zemora::path::from_native(list.substr(start, comma - start));
    auto it = switches.find(key);
    if (it == switches.end()) {
      PrintError("--without takes app, dsp, module and pcm, not \"" +
                 list.substr(start, comma - start) + "\"");
      return false;
    }
    it->second = false;
    start = comma + 1;
  }
  return true;
}

void PrintResult(const std::wstring& root, bool factory, const StationSettings& settings) {
  const std::string headPath =
      Zemora::path::to_native(root) + "/" +
      (factory ? std::string(kFactoryFolder) : std::string(kImageBinFolder)) + "/head.bin";
  std::ifstream in(headPath, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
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

}  // namespace

int RunPrepare(const std::vector<std::string>& args) {
  PrepareImagesInput input;
  input.pathBoxEmpty = true;
  bool noMd5Check = false;
  int rate = 0;
  ItemSwitches switches = ItemEnableMap();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        PrintError(arg + " needs a value");
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    if (arg == "--package") {
      if (!value(text)) {
        return kExitUsage;
      }
      if (text.empty()) {
        PrintError("--package needs a file");
        return kExitUsage;
      }
      input.packagePath = Zemora::path::from_native(text);
      input.pathBoxEmpty = false;
    } else if (arg == "--factory") {
      input.factoryMode = true;
    } else if (arg == "--full-erase") {
      input.fullErase = true;
    } else if (arg == "--no-md5-check") {
      noMd5Check = true;
    } else if (arg == "--rate") {
      if (!value(text)) {
        return kExitUsage;
      }
      if (!ParseRate(text, rate)) {
        PrintError("--rate needs a positive number, not \"" + text + "\"");
        return kExitUsage;
      }
    } else if (arg == "--without") {
      if (!value(text) || !DisableItems(text, switches)) {
        return kExitUsage;
      }
    } else {
      PrintError("unknown argument for prepare: " + arg);
      return kExitUsage;
    }
  }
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
  if (rate > 0) {
    settings.m_iHighBaudRate = rate;  // as the rate box: for this burn only
  }
  if (noMd5Check) {
    settings.m_iDoNotCheckMd5 = 1;
  }
  if (input.factoryMode) {
    settings.items = FactoryItems();  // what the factory test button does
  }
  ItemEnableMap() = switches;

  if (!PrepareImages(input.factoryMode, input.packagePath, input.pathBoxEmpty, input.fullErase)) {
    PrintError("preparation failed");
    return kExitFailure;
  }
  PrintResult(root, input.factoryMode, settings);
  return kExitOk;
}
