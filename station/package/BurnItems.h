#pragma once
// The images a board is burned with: one fixed table per layout of the image folder, the developer
// switches that leave single images out of a burn, and the factory test cases.
#include <map>
#include <string>
#include <vector>

// One image to burn. Copied by value; a burn works on a copy of a table.
struct BurnItem {
  // Item file, relative to the station's base folder ('/' separators), e.g.
  // "addtion/Image/ImageBin/boot.bin". Open it through StationPath(item.path).
  std::string path;
  // Name on screen and in the burn protocol; "head_s"/"boot_s" trigger the rate change.
  std::wstring key;
  // Entry number in partition.bin and head.bin; -1 for items without an entry.
  int index = -1;

  bool operator==(const BurnItem&) const = default;
};

// The item as an operator knows it: its file's name in the package ("head.bin"), not the
// protocol's key ("head_s").
std::wstring ItemShownName(const BurnItem& item);

// Folders of the item files, relative to the station's base folder.
inline constexpr const char* kImageBinFolder = "addtion/Image/ImageBin";
inline constexpr const char* kFactoryFolder = "factorytest";

// The tables, in burn order. Constant, built on first use.
const std::vector<BurnItem>& PartitionItems();     // partition.bin present
const std::vector<BurnItem>& PartitionMd5Items();  // partition.bin and module_md5.bin present
const std::vector<BurnItem>& LegacyItems();        // no partition.bin
const std::vector<BurnItem>& FactoryItems();       // factory test firmware

// Developer switches: key -> enabled, ordered by key ("app", "dsp", "module", "pcm"), all true at
// start. Process-wide; changed only on the user-interface thread.
using ItemSwitches = std::map<std::wstring, bool>;
ItemSwitches& ItemEnableMap();

// Flips one switch and returns its new state; an unknown key changes nothing and returns false.
bool ToggleItemSwitch(ItemSwitches& switches, const std::wstring& key);

// Developer menu entries: command id, menu text, key.
struct DeveloperSwitch {
  int command;
  const wchar_t* menuText;
  const wchar_t* key;
};
const std::vector<DeveloperSwitch>& DeveloperSwitches();

// For every switch that is off (in key order), removes the first item with exactly that key; the
// order of the rest is kept. The station filters its settings' items by ItemEnableMap().
void ApplyItemFilter(std::vector<BurnItem>& items, const ItemSwitches& switches);

// One factory test case as data; the test objects are built from these by the factory test.
enum class FactoryTestKind { Base, Mic };
struct FactoryTestCase {
  std::wstring displayName;
  FactoryTestKind kind;
  std::string command;
  std::string passReply;
  std::string failReply;
  int timeLimitMs;
};
const std::vector<FactoryTestCase>& FactoryTestCases();
