/*
 * Checks both CRC-16 routines of uart/Crc16.h against known values and against a bitwise reference
 * (polynomial 0x1021, register starting at 0, no final xor), covering bytes from 0x80 up, empty
 * input and non-positive lengths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "uart/Crc16.h"
#include "test_environment.h"

namespace {

// Straight from the definition, MSB first, one bit at a time, on unsigned octets.
uint16_t ReferenceCrc(const std::string& data) {
  uint16_t r = 0;
  for (const char byte : data) {
    // The cast to unsigned means bytes from 0x80 up shift as eight bits, not as a negative value.
    const auto b = static_cast<unsigned char>(byte);
    for (int bit = 7; bit >= 0; --bit) {
      // The feedback bit is the register's top bit xor the data bit. For example, byte 0x01 leaves
      // r at 0 for seven bits, then its last bit sets r to 0x1021; byte 0x02 reaches 0x1021 one
      // bit earlier and shifts once more to 0x2042.
      const bool top = ((r >> 15) & 1) != (((b >> bit) & 1) != 0);
      r = static_cast<uint16_t>(r << 1);
      if (top) r ^= 0x1021;
    }
  }
  return r;
}

struct CrcCase {
  const char* name;
  std::string data;
  uint16_t expected;
};

class CrcKnownValues : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcKnownValues, BothFormsGiveTheValue) {
  const auto& c = GetParam();
  const int len = static_cast<int>(c.data.size());
  EXPECT_EQ(crc16_ccitt(c.data.data(), len), c.expected);
  EXPECT_EQ(calcrc16_second(c.data.data(), len), c.expected);
}

// The 1 KiB case takes its expected value from the reference, which ties both routines to the
// definition over a long block.
INSTANTIATE_TEST_SUITE_P(
    Crc16, CrcKnownValues,
    ::testing::Values(CrcCase{"check", "123456789", 0x31C3}, CrcCase{"one", "\x01", 0x1021},
                      CrcCase{"two", "\x02", 0x2042}, CrcCase{"high", "\xFF", 0x1EF0},
                      CrcCase{"fill1k", std::string(1024, '\x1A'),
                              ReferenceCrc(std::string(1024, '\x1A'))}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Crc16, EmptyOrNegativeLengthIsZeroAndReadsNothing) {
  for (int len : {0, -1, -1024}) {
    EXPECT_EQ(crc16_ccitt(nullptr, len), 0) << len;
    EXPECT_EQ(calcrc16_second(nullptr, len), 0) << len;
  }
}

TEST(Crc16, RandomBlocksAgreeWithTheDefinition) {
  const uint32_t seed = corvane_test::Seed();
  std::mt19937 gen(seed);
  for (int round = 0; round < 200; ++round) {
    std::string data(gen() % 1100, '\0');
    for (auto& c : data) c = static_cast<char>(gen());  // many bytes from 0x80 up: signed char
    const uint16_t want = ReferenceCrc(data);
    const int len = static_cast<int>(data.size());
    ASSERT_EQ(crc16_ccitt(data.data(), len), want) << "round " << round;
    const int second = calcrc16_second(data.data(), len);
    ASSERT_EQ(second, want) << "round " << round;
    // calcrc16_second returns int, so every bit above the low sixteen must be clear.
    ASSERT_EQ(second & ~0xFFFF, 0);
  }
}

}  // namespace
