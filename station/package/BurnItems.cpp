/*
 * Holds the fixed burn tables, one per image-folder layout, each built once as a function-local
 * static and returned by reference. It also holds the process-wide developer switches and the
 * filter that drops switched-off images from a copy of a table. Callers pick a table, copy it, and
 * pass the copy with ItemEnableMap() to ApplyItemFilter.
 */
#include "package/BurnItems.h"

#include <algorithm>

#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {

// Joins with '/', matching the separators BurnItem.path promises.
std::string ImageBin(const char* name) { return std::string(kImageBinFolder) + "/" + name; }
std::string Factory(const char* name) { return std::string(kFactoryFolder) + "/" + name; }

}  // namespace

const std::vector<BurnItem>& PartitionItems() {
  // boot and head_s have no entry; spl to pcm take entries 0 to 7 in burn order.
  static const std::vector<BurnItem> items = {
      {ImageBin("boot.bin"), L"boot", -1},     {ImageBin("head.bin"), L"head_s", -1},
      {ImageBin("spl.bin"), L"spl", 0},        {ImageBin("config.bin"), L"config", 1},
      {ImageBin("ota.bin"), L"ota", 2},        {ImageBin("partition.bin"), L"partition", 3},
      {ImageBin("app.bin"), L"app", 4},        {ImageBin("dsp.bin"), L"dsp", 5},
      {ImageBin("module.bin"), L"module", 6},  {ImageBin("pcm.bin"), L"pcm", 7},
  };
  return items;
}

// Same keys and indexes as PartitionItems, so the same switches apply; only the four switchable
// images come from their _md5 files.
const std::vector<BurnItem>& PartitionMd5Items() {
  static const std::vector<BurnItem> items = {
      {ImageBin("boot.bin"), L"boot", -1},
      {ImageBin("head.bin"), L"head_s", -1},
      {ImageBin("spl.bin"), L"spl", 0},
      {ImageBin("config.bin"), L"config", 1},
      {ImageBin("ota.bin"), L"ota", 2},
      {ImageBin("partition.bin"), L"partition", 3},
      {ImageBin("app_md5.bin"), L"app", 4},
      {ImageBin("dsp_md5.bin"), L"dsp", 5},
      {ImageBin("module_md5.bin"), L"module", 6},
      {ImageBin("pcm_md5.bin"), L"pcm", 7},
  };
  return items;
}

const std::vector<BurnItem>& LegacyItems() {
  // Without partition.bin the numbering differs: config comes last with entry 5, and app to pcm
  // take 1 to 4.
  static const std::vector<BurnItem> items = {
      {ImageBin("boot.bin"), L"boot", -1}, {ImageBin("head.bin"), L"head_s", -1},
      {ImageBin("spl.bin"), L"spl", 0},    {ImageBin("app.bin"), L"app", 1},
      {ImageBin("dsp.bin"), L"dsp", 2},    {ImageBin("module.bin"), L"module", 3},
      {ImageBin("pcm.bin"), L"pcm", 4},    {ImageBin("config.bin"), L"config", 5},
  };
  return items;
}

const std::vector<BurnItem>& FactoryItems() {
  // No item here has an entry. The firmware uses the key "app", so an off app switch removes it
  // from any list filtered with ApplyItemFilter.
  static const std::vector<BurnItem> items = {
      {Factory("boot_spl.bin"), L"boot", -1},
      {Factory("head.bin"), L"head_s", -1},
      {Factory("rtthread.bin"), L"app", -1},
  };
  return items;
}

ItemSwitches& ItemEnableMap() {
  // Mutable and shared: a toggle through this reference affects every later burn. Only these four
  // keys can be switched, so the other items are always burned.
  static ItemSwitches switches = {
      {L"app", true}, {L"dsp", true}, {L"module", true}, {L"pcm", true}};
  return switches;
}

bool ToggleItemSwitch(ItemSwitches& switches, const std::wstring& key) {
  auto it = switches.find(key);
  if (it == switches.end()) {
    return false;
  }
  it->second = !it->second;
  // Returns the state after the flip, so true means the image is now included.
  return it->second;
}

const std::vector<DeveloperSwitch>& DeveloperSwitches() {
  // Each entry's key is one of the four keys in ItemEnableMap, so its menu command can be passed
  // to ToggleItemSwitch.
  static const std::vector<DeveloperSwitch> entries = {
      {32801, L"App", L"app"},
      {32800, L"DSP", L"dsp"},
      {32799, L"Module", L"module"},
      {32798, L"PCM", L"pcm"},
  };
  return entries;
}

void ApplyItemFilter(std::vector<BurnItem>& items, const ItemSwitches& switches) {
  // Walks the map in key order and skips switches that are on.
  for (const auto& entry : switches) {
    if (entry.second) {
      continue;
    }
    const std::wstring& key = entry.first;
    // Searches again for each switch, so the iterator from the previous erase is never reused.
    // Only the first item with the key goes; a second item with the same key stays.
    auto it = std::find_if(items.begin(), items.end(),
                           [&key](const BurnItem& item) { return item.key == key; });
    if (it != items.end()) {
      items.erase(it);
    }
  }
}

const std::vector<FactoryTestCase>& FactoryTestCases() {
  // The mic test is given 60000 ms against 3000 for the others; each case passes or fails on its
  // exact reply text.
  static const std::vector<FactoryTestCase> cases = {
      {L"uart test", FactoryTestKind::Base, "uart_test", "FACTORY_UART_OK",
       "FACTORY_UART_FAILED", 3000},
      {L"adc test", FactoryTestKind::Base, "adc_test", "FACTORY_ADC_OK", "FACTORY_ADC_FAILED",
       3000},
      {L"mic test", FactoryTestKind::Mic, "audio_test_start ram", "FACTORY_SSP_OK",
       "FACTORY_SSP_FAILED", 60000},
      {L"gpio test", FactoryTestKind::Base, "gpio_test", "FACTORY_GPIO_OK",
       "FACTORY_GPIO_FAILED", 3000},
  };
  return cases;
}

std::wstring ItemShownName(const BurnItem& item) {
  // The path is converted from ANSI and split, and the second part is taken as the file name. When
  // that part is empty, the protocol key is shown instead.
  const std::wstring name = Zemora::path::split(Zemora::ANSI_to_Unicode(item.path)).second;
  return name.empty() ? item.key : name;
}
