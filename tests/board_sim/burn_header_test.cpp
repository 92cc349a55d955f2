/*
 * Checks the pieces the simulated board builds on: the XMODEM CRC, the burn header decoder, the
 * mapping from header entries to item files, and the parsers for fault lists and per-board fault
 * options. Headers come from the station double's builders (LegacyHeader, PartitionHeader,
 * DigestHeader, FactoryHeader) and are fed to DecodeBurnHeader, either with automatic layout
 * detection or with a forced layout. The results are compared field by field with what was built.
 * Fault strings go through AddFaults into a FaultPlan, whose parsed fields and matchers are then
 * queried directly.
 */
#include "board_sim/burn_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board_sim/crc16.h"
#include "board_sim/fault_plan.h"
#include "station_double.h"

namespace boardsim_test {
namespace {

using boardsim::DecodeBurnHeader;
using boardsim::HeadLayout;
using boardsim::LayoutChoice;
using ::testing::HasSubstr;

// 0x31C3 is the published CRC-16/XMODEM check value for "123456789"; the table-driven CRC must
// also agree with a bit-by-bit one at sizes from 0 to 1500.
TEST(Crc16Test, MatchesTheCheckValueAndAnIndependentBitwiseCrc) {
  const std::string check = "123456789";
  EXPECT_EQ(boardsim::Crc16Xmodem(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0x31C3);
  const std::uint32_t seed = 77;
  std::printf("seed %u\n", seed);
  for (std::size_t size : {0u, 1u, 128u, 1024u, 1500u}) {
    const Bytes data = RandomBytes(size, seed + static_cast<std::uint32_t>(size));
    EXPECT_EQ(boardsim::Crc16Xmodem(data), BitwiseCrc16(data)) << size;
  }
}

std::vector<Entry> PartitionRows(std::initializer_list<std::uint32_t> indexes) {
  std::vector<Entry> rows;
  // Each field carries its index so decoded entries can be traced back, e.g. index 4 starts at
  // 0x20000 * 4 + 0x1000 = 0x81000 and index 6 has reserved 0xA5A5A506.
  for (std::uint32_t i : indexes) rows.push_back({i, 0x20000 * i + 0x1000, 0x10000 + i, 0xA5A5A500 + i});
  return rows;
}

struct LayoutCase {
  const char* name;
  Bytes header;
  HeadLayout layout;
  std::size_t entries;
};

// Each layout must be told apart automatically with the right entry count; the factory layout has
// no entries.
TEST(BurnHeaderTest, EachLayoutIsRecognisedAndDecoded) {
  std::vector<Bytes> digestFiles;
  for (std::uint32_t k = 0; k < 4; ++k) digestFiles.push_back(RandomBytes(40, 100 + k));
  const LayoutCase cases[] = {
      {"legacy, six items", LegacyHeader(921600, {{0, 0, 100, 0}, {1, 0, 200, 0}, {2, 0, 300, 0},
                                                  {3, 0, 400, 0}, {4, 0, 500, 0}, {5, 0, 600, 0}}),
       HeadLayout::Legacy, 6},
      {"legacy, filtered", LegacyHeader(115200, {{0, 0, 7, 0}, {5, 0, 9, 0}}), HeadLayout::Legacy, 2},
      {"partition, all", PartitionHeader(1500000, PartitionRows({0, 1, 2, 3, 4, 5, 6, 7})),
       HeadLayout::Partition, 8},
      {"partition, filtered", PartitionHeader(1500000, PartitionRows({0, 1, 2, 3})), HeadLayout::Partition, 4},
      {"digest", DigestHeader(2000000, 1, PartitionRows({0, 1, 2, 3, 4, 5, 6}), digestFiles),
       HeadLayout::PartitionDigest, 7},
      {"factory", FactoryHeader(921600), HeadLayout::Factory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto h = DecodeBurnHeader(c.header, LayoutChoice::Auto, why);
    ASSERT_TRUE(h) << why;
    EXPECT_EQ(h->layout, c.layout);
    EXPECT_EQ(h->entries.size(), c.entries);
    // The rate is the header's first four bytes, read little-endian.
    EXPECT_EQ(h->rate, c.header[0] | c.header[1] << 8 | c.header[2] << 16 | c.header[3] << 24);
  }
  std::string why;
  const auto digest = DecodeBurnHeader(cases[4].header, LayoutChoice::Auto, why);
  EXPECT_EQ(digest->flags, 1u);
  EXPECT_EQ(digest->entries[4].start, 0x20000u * 4 + 0x1000);
  EXPECT_EQ(digest->entries[6].reserved, 0xA5A5A506u);
  EXPECT_TRUE(std::equal(digest->digests[2].begin(), digest->digests[2].end(), digestFiles[2].begin()));
  const auto legacy = DecodeBurnHeader(cases[1].header, LayoutChoice::Auto, why);
  EXPECT_EQ(legacy->entries[1].index, 5u);
  EXPECT_EQ(legacy->entries[1].size, 9u);
}

// Each malformed header must be refused with a reason: wrong size, zero rate, junk after the
// entries, indexes that do not rise, a forced layout that does not fit, and an index beyond the
// legacy item table.
TEST(BurnHeaderTest, MalformedHeadersAreRefusedWithAReason) {
  struct Case {
    const char* name;
    Bytes header;
    LayoutChoice choice;
    const char* why;
  };
  Bytes junk = LegacyHeader(921600, {{0, 0, 7, 0}});
  junk[900] = 1;
  // Indexes 0, 2, 1 stop rising at entry 2.
  Bytes falling = PartitionHeader(921600, PartitionRows({0, 2, 1}));
  const Case cases[] = {
      {"short", Bytes(1000, 0), LayoutChoice::Auto, "header is 1000 bytes, not 1024"},
      {"zero rate", LegacyHeader(0, {}), LayoutChoice::Auto, "header rate word is 0"},
      {"junk after entries", junk, LayoutChoice::Auto, "matches none of the layouts"},
      {"falling indexes", falling, LayoutChoice::Partition, "entry indexes do not rise (entry 2)"},
      {"forced layout", LegacyHeader(921600, {{0, 0, 7, 0}}), LayoutChoice::Factory, "not the factory layout"},
      {"index beyond table", LegacyHeader(921600, {{6, 0, 7, 0}}), LayoutChoice::Legacy,
       "entry 0 has index 6, beyond the item table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(DecodeBurnHeader(c.header, c.choice, why));
    EXPECT_THAT(why, HasSubstr(c.why));
  }
}

// The same index names different files in different layouts; index 6 has no legacy item, and the
// names of the items before the header depend on the factory flag.
TEST(BurnHeaderTest, EntriesNameTheStationsItems) {
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::Legacy, 1)->file, "app.bin");
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::Legacy, 5)->file, "config.bin");
  EXPECT_FALSE(boardsim::EntryItemName(HeadLayout::Legacy, 6));
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::Partition, 3)->file, "partition.bin");
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::Partition, 4)->file, "app.bin");
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::PartitionDigest, 4)->file, "app_md5.bin");
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::PartitionDigest, 7)->key, "pcm");
  EXPECT_EQ(boardsim::EntryItemName(HeadLayout::PartitionDigest, 2)->file, "ota.bin");
  EXPECT_EQ(boardsim::LeadingItemName(1, true).file, "boot_spl.bin");
  EXPECT_EQ(boardsim::LeadingItemName(2, false).key, "head_s");
}

TEST(FaultPlanTest, FaultListsAreParsed) {
  boardsim::FaultPlan plan;
  std::string error;
  ASSERT_TRUE(boardsim::AddFaults("nak=3x5,corrupt=2.4,can=7,byte=1.2/0x3f,drop=9,nnn=4,slow=12,"
                                  "start=2,adc=fail,mic=split,gpio=broken",
                                  plan, error))
      << error;
  ASSERT_EQ(plan.naks.size(), 1u);
  EXPECT_EQ(plan.naks[0].at.packet, 3);
  EXPECT_EQ(plan.naks[0].times, 5);
  // "2.4" names item 2 packet 4, matched by the first two arguments; the bare "can=7" is matched
  // by the third argument whatever the item and packet.
  EXPECT_TRUE(plan.corrupt.at(0).Matches(2, 4, 99));
  EXPECT_FALSE(plan.corrupt.at(0).Matches(3, 4, 99));
  EXPECT_TRUE(plan.cancel->Matches(5, 1, 7));
  EXPECT_EQ(plan.strayByte, 0x3F);
  EXPECT_EQ(plan.drop->packet, 9);
  EXPECT_EQ(plan.skipItems, std::vector<int>{4});
  EXPECT_EQ(plan.slowMs, 12);
  EXPECT_EQ(plan.answerStartRequest, 2);
  EXPECT_EQ(plan.AnswerFor(boardsim::FactoryTestId::Uart), boardsim::TestAnswer::Pass);
  EXPECT_EQ(plan.AnswerFor(boardsim::FactoryTestId::Adc), boardsim::TestAnswer::Fail);
  // Each of the eleven faults in the list is recorded as given.
  EXPECT_EQ(plan.given.size(), 11u);
  ASSERT_TRUE(boardsim::AddFaults("start=never", plan, error));
  // start=never is stored as 0, which is why start=0 itself is refused below.
  EXPECT_EQ(plan.answerStartRequest, 0);

  for (const char* bad : {"nak", "nak=0", "nak=3x", "nak=3x0", "byte=2/0x100", "start=0", "uart=maybe",
                          "bogus=1", "can=1.", "slow=-1", "nnn=a"}) {
    boardsim::FaultPlan p;
    EXPECT_FALSE(boardsim::AddFaults(bad, p, error)) << bad;
    EXPECT_THAT(error, HasSubstr("bad fault")) << bad;
  }
}

// A fault option targets one board as COMn: or every board as all:; a missing target, a
// non-numeric or zero port, or no COM prefix is refused.
TEST(FaultPlanTest, TargetsAreBoardsOrAll) {
  std::string error;
  auto one = boardsim::SplitFaultOption("COM4:nak=3x5", error);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->com, 4);
  EXPECT_EQ(one->faults, "nak=3x5");
  auto all = boardsim::SplitFaultOption("all:slow=5", error);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->allBoards);
  for (const char* bad : {"nak=3", "COMx:nak=3", "4:nak=3", "COM0:can=1"}) {
    EXPECT_FALSE(boardsim::SplitFaultOption(bad, error)) << bad;
  }
}

}  // namespace
}  // namespace boardsim_test
