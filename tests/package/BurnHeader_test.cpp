// Decoding burn headers, as the package tool does.
#include <gtest/gtest.h>

#include "package/BurnHeader.h"
#include "test_support.h"

namespace {

using namespace package_test;

// Every byte except the little-endian rate at offset 0 and the entry count at offset 4 stays zero,
// and the factory case relies on that: such a header is expected to decode as Factory with its
// count.
std::vector<uint8_t> Header(uint32_t rate, uint32_t count) {
  std::vector<uint8_t> bytes(kHeadSize, 0);
  PutLe32(bytes, 0, rate);
  PutLe32(bytes, 4, count);
  return bytes;
}

// Writes count 16-byte entries from entriesAt: the index, a start that steps by 0x10000 and a size
// of 0x1000 * (n + 1). For n = 4 the start is 0x8000000 + 4 * 0x10000 = 0x8040000, which the
// digest check below expects.
std::vector<uint8_t> PartitionHeader(size_t entriesAt, uint32_t count) {
  auto bytes = Header(921600, count);
  for (uint32_t n = 0; n < count; ++n) {
    PutLe32(bytes, entriesAt + n * 16, n);
    PutLe32(bytes, entriesAt + n * 16 + 4, 0x8000000 + n * 0x10000);
    PutLe32(bytes, entriesAt + n * 16 + 8, 0x1000 * (n + 1));
  }
  return bytes;
}

TEST(BurnHeaderTest, DetectsEachLayout) {
  auto legacy = Header(921600, 2);
  legacy[8] = 0;
  PutLe32(legacy, 9, 0x1234);
  legacy[13] = 1;
  PutLe32(legacy, 14, 0x5678);

  // Here the entries begin at 12, after the flags word written at 8, so eight entries end at 12 +
  // 8 * 16 = 140, where the digest bytes begin.
  auto digest = PartitionHeader(12, 8);
  PutLe32(digest, 8, kFlagFullErase);
  // Fills 128 bytes after the entries with a to z repeating. The check below expects digest 3 to
  // start at i = 96, which means 32 bytes per digest.
  for (size_t i = 0; i < 128; ++i) digest[12 + 128 + i] = static_cast<uint8_t>('a' + i % 26);

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    HeadLayout layout;
    uint32_t count;
  } cases[] = {
      {"factory", Header(921600, 1), HeadLayout::Factory, 1},
      {"legacy", legacy, HeadLayout::Legacy, 2},
      {"partition", PartitionHeader(8, 6), HeadLayout::Partition, 6},
      {"digest", digest, HeadLayout::PartitionDigest, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto head = DecodeHeadAnyLayout(c.bytes);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->layout, c.layout);
    EXPECT_EQ(head->count, c.count);
    EXPECT_EQ(head->highRate, 921600u);
  }
  const auto decoded = DecodeHead(digest, HeadLayout::PartitionDigest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->flags, kFlagFullErase);
  EXPECT_EQ(decoded->partitionEntries[4].start, 0x8040000u);
  EXPECT_EQ(decoded->digests[3][0], static_cast<uint8_t>('a' + 96 % 26));
  const auto legacyDecoded = DecodeHead(legacy, HeadLayout::Legacy);
  EXPECT_EQ(legacyDecoded->legacyEntries[1].size, 0x5678u);
}

TEST(BurnHeaderTest, RefusesWhatNoLayoutCanHold) {
  EXPECT_FALSE(DecodeHead(std::vector<uint8_t>(4, 0), HeadLayout::Legacy));
  // A count this large must be refused rather than multiplied into an entry table size.
  EXPECT_FALSE(DecodeHead(Header(1, 0xFFFFFFFF), HeadLayout::Partition));
  EXPECT_FALSE(DecodeHead(Header(1, 70), HeadLayout::Partition));  // 8 + 70 * 16 > 1024
  // The test expects a single nonzero byte at 1000, past every entry of a three-entry header, to
  // make every layout refuse the header.
  auto garbage = Header(1, 3);
  garbage[1000] = 0xFF;
  EXPECT_FALSE(DecodeHeadAnyLayout(garbage));
}

}  // namespace
