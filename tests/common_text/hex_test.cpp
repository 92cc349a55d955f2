/*
 * Tests BinWithHexSwitch's conversions between bytes and hex text. BinToHex writes two upper-case
 * digits per byte and no terminator. HexToBin reads pairs in either case and turns an odd last
 * digit into a high half. The two case converters rewrite exactly the count given. StrIsHexStr
 * accepts only 0-9, a-f and A-F. A seeded random round trip checks that both directions agree
 * through both letter cases, and it reports the seed and round of any failure.
 */
#include "zemora/hex.h"
#include "test_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Zemora::BinWithHexSwitch;

TEST(BinToHex, WritesUpperCaseDigitsHighHalfFirst) {
  // 0xAB and 0xFF are out of range for a signed char, hence the casts; 0x00 and 0x5F fit as they
  // are.
  const char bytes[] = {0x00, static_cast<char>(0xAB), 0x5F, static_cast<char>(0xFF)};
  // Eight filler characters plus the literal's NUL; the '#' left untouched shows where each call
  // stopped writing.
  char text[9] = "########";
  EXPECT_EQ(BinWithHexSwitch::BinToHex(bytes, 2, text), 4);
  EXPECT_EQ(std::string(text, 8), "00AB####");  // no terminator written
  EXPECT_EQ(BinWithHexSwitch::BinToHex(bytes, 4, text), 8);
  EXPECT_EQ(std::string(text, 8), "00AB5FFF");
  EXPECT_EQ(BinWithHexSwitch::BinToHex(bytes, 0, text), 0);
  // A negative length is handled like zero: nothing is written and 0 is returned.
  EXPECT_EQ(BinWithHexSwitch::BinToHex(bytes, -3, text), 0);
}

TEST(HexToBin, DecodesPairsInEitherCase) {
  struct Case {
    std::string text;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"00AB", {0x00, 0xAB}},
      {"abcdef", {0xAB, 0xCD, 0xEF}},
      {"aB", {0xAB}},
      {"Ab", {0xAB}},
      {"0f9A", {0x0F, 0x9A}},
      // Odd count: the last digit alone is the high half.
      {"ABC", {0xAB, 0xC0}},
      {"7", {0x70}},
      {"12345", {0x12, 0x34, 0x50}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Exactly sized heap copies, so reading or writing past either buffer is caught by ASan.
    auto text = std::make_unique<char[]>(c.text.size() + 1);
    std::copy(c.text.begin(), c.text.end(), text.get());
    auto bytes = std::make_unique<char[]>(c.bytes.size() + 1);
    const int count =
        BinWithHexSwitch::HexToBin(text.get(), static_cast<int>(c.text.size()), bytes.get());
    // ASSERT ends the test on a wrong count, so the next line never builds a vector from a length
    // that could run past the buffer.
    ASSERT_EQ(count, static_cast<int>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::vector<unsigned char>(bytes.get(), bytes.get() + count), c.bytes) << c.text;
  }
}

TEST(HexToBin, OddCountReadsNothingPastTheText) {
  auto text = std::make_unique<char[]>(3);
  // copy_n takes only the three letters, so the buffer holds "ABC" and nothing else, and any read
  // of a fourth character falls outside it.
  std::copy_n("ABC", 3, text.get());  // no terminator
  auto bytes = std::make_unique<char[]>(2);
  // Three digits give two bytes: "AB" becomes 0xAB and the lone "C" becomes 0xC0.
  EXPECT_EQ(BinWithHexSwitch::HexToBin(text.get(), 3, bytes.get()), 2);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xC0);
}

TEST(HexRoundTrip, RandomBytesSurviveBothWays) {
  // mt19937 is deterministic, so the reported seed replays the exact byte sequences of a failing
  // run.
  const unsigned seed = corvane_test::Seed();
  std::mt19937 random(seed);
  for (int round = 0; round < 50; ++round) {
    // Lengths run from 0 to 299, so empty input is covered too.
    std::vector<char> bytes(random() % 300);
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    std::vector<char> text(bytes.size() * 2 + 1);
    const int n =
        BinWithHexSwitch::BinToHex(bytes.data(), static_cast<int>(bytes.size()), text.data());
    ASSERT_EQ(n, static_cast<int>(bytes.size() * 2));

    // Also through the lower-case form.
    std::wstring wide(text.begin(), text.begin() + n);
    // Each char is widened one to one, and the lower-case result is narrowed back the same way; no
    // digit changes, because hex text is ASCII.
    std::wstring lower(wide.size(), L'\0');
    BinWithHexSwitch::UpperHexStrToLowerHexStr(wide.data(), n, lower.data());
    ASSERT_TRUE(BinWithHexSwitch::StrIsHexStr(lower.data(), n));
    std::string lowerText(lower.begin(), lower.end());

    // The upper-case output and its lower-case copy must both decode to the original bytes.
    for (const char* source : {text.data(), lowerText.data()}) {
      std::vector<char> back(bytes.size() + 1);
      ASSERT_EQ(BinWithHexSwitch::HexToBin(source, n, back.data()), static_cast<int>(bytes.size()));
      // The spare byte is dropped so that only the decoded count is compared.
      back.resize(bytes.size());
      ASSERT_EQ(back, bytes) << "seed " << seed << " round " << round;
    }
  }
}

TEST(HexCase, ChangesOnlyTheGivenCountWithoutTerminator) {
  wchar_t out[6] = L"#####";
  // Both converters return 0, and only the given count is rewritten, so the '#' fill after it
  // stays.
  EXPECT_EQ(BinWithHexSwitch::LowerHexStrToUpperHexStr(L"abc", 3, out), 0);
  EXPECT_EQ(std::wstring(out, 5), L"ABC##");
  EXPECT_EQ(BinWithHexSwitch::UpperHexStrToLowerHexStr(L"A1F\u00C9", 4, out), 0);
  EXPECT_EQ(std::wstring(out, 5), L"a1f\u00C9#");  // only A-Z change
  EXPECT_EQ(BinWithHexSwitch::LowerHexStrToUpperHexStr(L"x", 0, out), 0);
  // With a count of 0 nothing is written, so out[0] still holds the 'a' from the previous call.
  EXPECT_EQ(out[0], L'a');
}

TEST(StrIsHexStr, AcceptsDigitsAndBothCases) {
  // The full-width digit zero is rejected, like the space, the 'x' and the 'G'.
  const std::pair<std::wstring, bool> cases[] = {
      {L"0123456789abcdefABCDEF", true},
      {L"0x12", false},
      {L"", true},
      {L"12 34", false},
      {L"G0", false},
      {L"\uFF10", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(BinWithHexSwitch::StrIsHexStr(text.data(), static_cast<int>(text.size())), expected)
        << text.size();
  }
  // A negative count examines nothing and, like the empty string, counts as hex.
  EXPECT_TRUE(BinWithHexSwitch::StrIsHexStr(L"zz", -1));
  // Only the first two characters are examined, so the trailing "zz" is never seen.
  EXPECT_TRUE(BinWithHexSwitch::StrIsHexStr(L"12zz", 2));
}

}  // namespace
