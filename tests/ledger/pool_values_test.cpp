// The arithmetic of pools: definitions, the value at an index and back, overlaps.
#include <gtest/gtest.h>

#include "ledger/PoolValues.h"

namespace {

using namespace Corvane;

PoolSpec Range(const std::string& name, const std::string& first, const std::string& last,
               std::uint64_t step = 1) {
  PoolSpec newPool;
  newPool.name = name;
  newPool.kind = PoolKind::Range;
  newPool.first = first;
  newPool.last = last;
  newPool.step = step;
  return newPool;
}

PoolSpec Counter(const std::string& format, std::uint64_t start, std::uint64_t end = 0) {
  PoolSpec newPool;
  newPool.name = "sn";
  newPool.kind = PoolKind::Counter;
  newPool.format = format;
  newPool.start = start;
  newPool.end = end;
  return newPool;
}

PoolDefinition Define(const PoolSpec& newPool) {
  PoolDefinition def;
  std::string why;
  EXPECT_TRUE(DefinePool(newPool, &def, &why)) << why;
  return def;
}

TEST(PoolValues, RangesStepInIntegersAcrossDigitCarries) {
  const auto pool = Define(Range("wifimac", "0A1B2C00FFFE", "0A1B2C0100FF"));
  EXPECT_EQ(pool.size, 0x102u);
  EXPECT_EQ(PoolValueAt(pool, 0), "0A1B2C00FFFE");
  EXPECT_EQ(PoolValueAt(pool, 1), "0A1B2C00FFFF");
  EXPECT_EQ(PoolValueAt(pool, 2), "0A1B2C010000");
  EXPECT_EQ(PoolValueAt(pool, 0x101), "0A1B2C0100FF");
  const auto stepped = Define(Range("btsn", "0a:1b:2c:00:00:01", "0A-1B-2C-00-00-10", 4));
  EXPECT_EQ(stepped.size, 4u);  // 01 05 09 0D
  EXPECT_EQ(PoolValueAt(stepped, 3), "0A1B2C00000D");
  EXPECT_EQ(PoolIndexOf(stepped, "0A1B2C000009"), 2u);
  EXPECT_EQ(PoolIndexOf(stepped, "0a1b2c000009"), 2u);
  EXPECT_FALSE(PoolIndexOf(stepped, "0A1B2C000008"));  // between steps
  EXPECT_FALSE(PoolIndexOf(stepped, "0A1B2C000011"));  // beyond the last
  EXPECT_FALSE(PoolIndexOf(stepped, "0A1B2C0000"));    // another width
}

TEST(PoolValues, CountersKeepTheirWidthAndEndWhereItIsFull) {
  const auto pool = Define(Counter("CV2612{seq:06}", 1));
  EXPECT_EQ(PoolValueAt(pool, 0), "CV2612000001");
  EXPECT_EQ(pool.size, 999999u);
  EXPECT_EQ(PoolValueAt(pool, pool.size - 1), "CV2612999999");
  EXPECT_EQ(PoolIndexOf(pool, "CV2612000010"), 9u);
  EXPECT_FALSE(PoolIndexOf(pool, "CV261210"));  // the pool writes 10 as 000010
  EXPECT_FALSE(PoolIndexOf(pool, "CV2612000000"));
  const auto bounded = Define(Counter("SN-{seq}-X", 100, 102));
  EXPECT_EQ(bounded.size, 3u);
  EXPECT_EQ(PoolValueAt(bounded, 2), "SN-102-X");
  EXPECT_EQ(PoolIndexOf(bounded, "SN-101-X"), 1u);
}

TEST(PoolValues, BadDefinitionsAreRefusedWithAReason) {
  struct Case {
    const char* name;
    PoolSpec newPool;
    const char* says;
  };
  PoolSpec emptyList;
  emptyList.name = "keys";
  emptyList.kind = PoolKind::List;
  const Case cases[] = {
      {"last below first", Range("wifimac", "0A1B2C000010", "0A1B2C000001"), "below"},
      {"widths differ", Range("x", "0A", "0A1B"), "same number of digits"},
      {"address of ten digits", Range("wifimac", "0A1B2C0000", "0A1B2C00FF"), "12 hexadecimal"},
      {"not hexadecimal", Range("wifimac", "0A1B2C00000G", "0A1B2C0000FF"), "hexadecimal"},
      {"step zero", Range("x", "00", "FF", 0), "step"},
      {"bad name", Range("wifi mac", "00", "FF"), "pool name"},
      {"no field", Counter("CV2612", 1), "no {seq}"},
      {"two fields", Counter("{seq}{seq}", 1), "exactly one"},
      {"odd field", Counter("CV{seq:6}", 1), "neither"},
      {"start past width", Counter("CV{seq:02}", 100), "beyond"},
      {"empty list", emptyList, "no value"},
  };
  for (const auto& c : cases) {
    PoolDefinition def;
    std::string why;
    EXPECT_FALSE(DefinePool(c.newPool, &def, &why)) << c.name;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
  }
}

TEST(PoolValues, OverlapsAreFoundOnlyWhereAValueIsShared) {
  struct Case {
    const char* name;
    PoolSpec a;
    PoolSpec b;
    bool overlap;
  };
  const Case cases[] = {
      {"apart", Range("a", "000000000000", "0000000000FF"),
       Range("b", "000000000100", "0000000001FF"), false},
      {"touching at one value", Range("a", "000000000000", "000000000100"),
       Range("b", "000000000100", "0000000001FF"), true},
      {"even and odd interleaved", Range("a", "000000000000", "0000000000FF", 2),
       Range("b", "000000000001", "0000000000FF", 2), false},
      {"steps 4 and 6 meet at 12", Range("a", "000000000000", "0000000000FF", 4),
       Range("b", "000000000000", "0000000000FF", 6), true},
      {"steps 4 and 6 from 1 and 2 never meet", Range("a", "000000000001", "0000000000FF", 4),
       Range("b", "000000000002", "0000000000FF", 6), false},
      {"meeting only past an end", Range("a", "000000000000", "000000000008", 4),
       Range("b", "000000000003", "0000000000FF", 9), false},
      {"other widths", Range("a", "0000", "FFFF"), Range("b", "000000000000", "00000000FFFF"),
       false},
      {"counters of one format", Counter("CV{seq:06}", 1, 100), Counter("CV{seq:06}", 100, 200),
       true},
      {"counters of two formats", Counter("CV{seq:06}", 1, 100), Counter("CX{seq:06}", 1, 100),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PoolsOverlap(Define(c.a), Define(c.b)), c.overlap) << c.name;
    EXPECT_EQ(PoolsOverlap(Define(c.b), Define(c.a)), c.overlap) << c.name << " (swapped)";
  }
}

TEST(PoolValues, AddressValuesNormaliseToTwelveUpperCaseDigits) {
  struct Case {
    const char* pool;
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"wifimac", "0a:1b:2c:00:00:01", "0A1B2C000001"},
      {"btsn", " 0A-1B-2C-00-00-01 ", "0A1B2C000001"},
      {"wifimac", "0A1B2C00001", nullptr},
      {"wifimac", "0A1B2C0000011", nullptr},
      {"wifimac", "ZZ1B2C000001", nullptr},
      {"sn", "  CV2612 000001 ", "CV2612 000001"},
      {"sn", "   ", nullptr},
      {"sn", "A\tB", nullptr},
  };
  for (const auto& c : cases) {
    std::string normal, why;
    EXPECT_EQ(NormaliseValue(c.pool, c.in, &normal, &why), c.out != nullptr) << c.in;
    if (c.out) {
      EXPECT_EQ(normal, c.out);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace
