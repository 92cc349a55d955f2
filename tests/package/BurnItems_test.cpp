// Item tables and the developer switches.
#include <gtest/gtest.h>

#include "package/BurnItems.h"

namespace {

// Keeps only the keys, in table order, so the expectations catch reordering and duplicates without
// spelling out paths and indexes.
std::vector<std::wstring> Keys(const std::vector<BurnItem>& items) {
  std::vector<std::wstring> keys;
  for (const auto& item : items) keys.push_back(item.key);
  return keys;
}

// All four developer switches on. Both the filter tests and the process-wide map are compared
// against this map.
ItemSwitches AllOn() { return {{L"app", true}, {L"dsp", true}, {L"module", true}, {L"pcm", true}}; }

TEST(BurnItemsTest, DigestTableDiffersOnlyInTheFourDigestRows) {
  const auto& plain = PartitionItems();
  const auto& digest = PartitionMd5Items();
  ASSERT_EQ(plain.size(), 10u);
  ASSERT_EQ(digest.size(), 10u);
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].key, digest[i].key);
    EXPECT_EQ(plain[i].index, digest[i].index);
    // The first six rows must match exactly. The last four replace the final four characters of
    // the plain path with "_md5.bin", so app.bin becomes app_md5.bin.
    if (i < 6) {
      EXPECT_EQ(plain[i].path, digest[i].path);
    } else {
      EXPECT_EQ(digest[i].path, plain[i].path.substr(0, plain[i].path.size() - 4) + "_md5.bin");
    }
  }
  EXPECT_EQ(plain[6].path, "addtion/Image/ImageBin/app.bin");
  EXPECT_EQ(plain[6].index, 4);
}

TEST(BurnItemsTest, LegacyAndFactoryTables) {
  EXPECT_EQ(Keys(LegacyItems()), (std::vector<std::wstring>{L"boot", L"head_s", L"spl", L"app",
                                                            L"dsp", L"module", L"pcm", L"config"}));
  EXPECT_EQ(LegacyItems()[7].index, 5);
  EXPECT_EQ(FactoryItems(), (std::vector<BurnItem>{{"factorytest/boot_spl.bin", L"boot", -1},
                                                   {"factorytest/head.bin", L"head_s", -1},
                                                   {"factorytest/rtthread.bin", L"app", -1}}));
}

TEST(BurnItemsTest, FilterRemovesTheSwitchedOffItems) {
  struct Case {
    const char* what;
    std::vector<BurnItem> table;
    std::vector<std::wstring> off;
    std::vector<std::wstring> expected;
  };
  // The cases fix the filter's rules: only keys switched off are removed and the rest keep their
  // order, a key listed twice loses only its first row, keys with no switch stay, and matching is
  // exact and case-sensitive.
  const std::vector<Case> cases = {
      {"all off, partition", PartitionItems(), {L"app", L"dsp", L"module", L"pcm"},
       {L"boot", L"head_s", L"spl", L"config", L"ota", L"partition"}},
      {"all off, legacy", LegacyItems(), {L"app", L"dsp", L"module", L"pcm"},
       {L"boot", L"head_s", L"spl", L"config"}},
      {"pcm off", PartitionMd5Items(), {L"pcm"},
       {L"boot", L"head_s", L"spl", L"config", L"ota", L"partition", L"app", L"dsp", L"module"}},
      {"only the first match goes",
       {{"a", L"app", 1}, {"b", L"dsp", 2}, {"c", L"app", 3}},
       {L"app"},
       {L"dsp", L"app"}},
      {"a key the list lacks", {{"a", L"spl", 0}}, {L"dsp"}, {L"spl"}},
      {"exact, case-sensitive match", {{"a", L"App", 0}}, {L"app"}, {L"App"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ItemSwitches switches = AllOn();
    // Each case starts from all on and turns off only its own keys, so no case depends on the one
    // before.
    for (const auto& key : c.off) switches[key] = false;
    // ApplyItemFilter changes the vector it is given, so it works on a copy and leaves the shared
    // tables as they are.
    auto items = c.table;
    ApplyItemFilter(items, switches);
    EXPECT_EQ(Keys(items), c.expected);
  }
}

TEST(BurnItemsTest, SwitchOffAndOnAgainLeavesTheListComplete) {
  ItemSwitches switches = AllOn();
  // The returned value is the switch's new state: off, then on again. A key that is not a switch
  // returns false, and the equality check after it shows that no entry was added for it.
  EXPECT_FALSE(ToggleItemSwitch(switches, L"dsp"));
  EXPECT_TRUE(ToggleItemSwitch(switches, L"dsp"));
  EXPECT_FALSE(ToggleItemSwitch(switches, L"boot"));  // not a switch
  EXPECT_EQ(switches, AllOn());
  auto items = PartitionItems();
  ApplyItemFilter(items, switches);
  EXPECT_EQ(items, PartitionItems());
}

TEST(BurnItemsTest, ProcessWideSwitchesStartOnAndMatchTheMenu) {
  // The map is shared by the whole process, so this expects that nothing run earlier in the
  // process has left a switch off.
  EXPECT_EQ(ItemEnableMap(), AllOn());
  ItemSwitches fromMenu;
  for (const auto& entry : DeveloperSwitches()) fromMenu[entry.key] = true;
  EXPECT_EQ(fromMenu, AllOn());
  EXPECT_EQ(DeveloperSwitches().front().command, 32801);
}

TEST(BurnItemsTest, FactoryTestCasesInOrder) {
  const auto& cases = FactoryTestCases();
  ASSERT_EQ(cases.size(), 4u);
  EXPECT_EQ(cases[0].displayName, L"uart test");
  EXPECT_EQ(cases[2].kind, FactoryTestKind::Mic);
  EXPECT_EQ(cases[2].command, "audio_test_start ram");
  EXPECT_EQ(cases[2].timeLimitMs, 60000);
  EXPECT_EQ(cases[3].failReply, "FACTORY_GPIO_FAILED");
}

}  // namespace
