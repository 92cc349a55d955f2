// The simulated board's check of the identity a station writes into one item per board.
#include "board_sim/identity_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "board_harness.h"
#include "board_sim/board.h"
#include "board_sim/board_report.h"
#include "station_double.h"

namespace boardsim_test {
namespace {

using boardsim::BoardSettings;
using boardsim::IdentityField;
using ::testing::HasSubstr;

// Seed for LegacyBurn's contents; the first test prints it so the same bytes can be made again.
constexpr std::uint32_t kSeed = 20261214;
// LegacyBurn's items are boot.bin 0, head.bin 1, spl.bin 2.
constexpr std::size_t kIdentityItem = 2;  // spl.bin of LegacyBurn: 1500 bytes

// Overwrites bytes in place. The item must already reach at + size; spl.bin's 1500 bytes cover the
// fields, which end at 0x40.
void Put(Bytes& item, std::size_t at, const std::string& bytes) {
  std::memcpy(item.data() + at, bytes.data(), bytes.size());
}

// A board's item: the reference with its own address, serial and number in place.
Bytes Identified(const Bytes& reference) {
  // The fields sit at 0x10 (6 bytes), 0x16 (6 bytes) and 0x20 (32 bytes), so bytes 0x1C to 0x1F
  // and everything from 0x40 keep the reference's values.
  Bytes item = reference;
  Put(item, 0x10, std::string("\x0A\x1B\x2C\x00\x00\x07", 6));
  Put(item, 0x16, std::string("\xC0\xFF\xEE\x00\x01\x02", 6));
  // 12 characters and 20 NULs fill the 32-byte sn field exactly.
  Put(item, 0x20, std::string("CV2612000007") + std::string(20, '\0'));
  return item;
}


// The unchanged burn is written out as the reference, so the board compares the identity item with
// its own unpatched copy. Each item is sent as 1024-byte packets and then EOT. The line rate
// changes after head.bin, as PlayBurnOverLine does it.
boardsim::BoardReport Play(const Burn& burn, const Bytes& identityItem, const std::string& itemName) {
  TempDir ref;
  for (const Item& item : burn.items) ref.Write(item.file, item.data);
  BoardSettings s;
  s.referenceDir = ref.Path();
  s.identityItem = itemName;
  std::string why;
  // A field given without a length is 6 bytes of binary; one given with ":32" is 32 bytes of text.
  s.identityFields = *boardsim::ParseIdentityFields("wifimac@0x10,btsn@0x16,sn@0x20:32", why);
  BoardHarness h(s);
  EXPECT_FALSE(h.Send("2\r\n").empty());
  for (std::size_t i = 0; i < burn.items.size(); ++i) {
    const Bytes& data = i == kIdentityItem ? identityItem : burn.items[i].data;
    for (const Bytes& p : ItemPackets(data, 1024)) h.Send(p);
    h.Send(kEot);
    // Assigned after head.bin's EOT, so later items travel at the header's rate.
    if (i == 1) h.lineRate = burn.rate;
  }
  EXPECT_TRUE(h.board().Finished());
  return h.report();
}

TEST(IdentityCheckTest, AGoodIdentityIsReadBackAndTheRestMatchesTheReference) {
  std::printf("seed %u\n", kSeed);
  const Burn burn = LegacyBurn(921600, kSeed);
  const auto r = Play(burn, Identified(burn.items[kIdentityItem].data), "spl.bin");
  EXPECT_TRUE(r.good) << r.failure;
  // The binary fields come back as upper-case hex of their 6 bytes; the text field comes back
  // without its NUL padding.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"wifimac", "0A1B2C000007"}, {"btsn", "C0FFEE000102"}, {"sn", "CV2612000007"}};
  EXPECT_EQ(r.identity, expected);
  // The item differs from the reference only inside the fields, so it still matches: field bytes
  // are left out of the comparison.
  EXPECT_EQ(r.items.at(kIdentityItem).reference, "match");
  EXPECT_THAT(boardsim::ToJson(r),
              HasSubstr(R"("identity": {"wifimac": "0A1B2C000007", "btsn": "C0FFEE000102", "sn": "CV2612000007"})"));
}

struct IdentityDefect {
  const char* name;
  void (*spoil)(Bytes& item);
  const char* problem;
};

// Each case spoils one thing in a good item. The last two show that bytes beside the fields are
// still compared: 0x40 is byte 64, the first after sn, and 0x0F is byte 15, the last before
// wifimac.
const IdentityDefect kDefects[] = {
    {"blank mac", [](Bytes& b) { Put(b, 0x10, std::string(6, '\0')); },
     "identity field wifimac is blank (all 0x00)"},
    {"erased serial", [](Bytes& b) { Put(b, 0x16, std::string(6, '\xFF')); },
     "identity field btsn is blank (all 0xFF)"},
    {"empty text", [](Bytes& b) { Put(b, 0x20, std::string(32, '\0')); },
     "identity field sn is not printable text padded with NUL (empty)"},
    {"text not padded", [](Bytes& b) { b[0x20 + 20] = 'x'; },
     "identity field sn is not printable text padded with NUL"},
    {"text not printable", [](Bytes& b) { b[0x21] = '\x07'; },
     "identity field sn is not printable text padded with NUL"},
    {"change beside the fields", [](Bytes& b) { b[0x40] ^= 0x01; },
     "content differs from the reference at byte 64"},
    {"change just before a field", [](Bytes& b) { b[0x0F] ^= 0x01; },
     "content differs from the reference at byte 15"},
};

class IdentityDefectTest : public ::testing::TestWithParam<IdentityDefect> {};

TEST_P(IdentityDefectTest, FailsTheBoard) {
  const Burn burn = LegacyBurn(921600, kSeed);
  Bytes item = Identified(burn.items[kIdentityItem].data);
  GetParam().spoil(item);
  const auto r = Play(burn, item, "spl.bin");
  EXPECT_FALSE(r.good);
  EXPECT_THAT(r.failure, HasSubstr(GetParam().problem));
}

INSTANTIATE_TEST_SUITE_P(Defects, IdentityDefectTest, ::testing::ValuesIn(kDefects),
                         [](const auto& test) {
                           // Test names may not hold spaces, so they become underscores.
                           std::string name = test.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(IdentityCheckTest, AnItemWithoutItsIdentityFailsTheBoard) {
  const Burn burn = LegacyBurn(921600, kSeed);
  // The station sent the item as it is on disk: the reference's bytes where the values belong.
  const auto unpatched = Play(burn, burn.items[kIdentityItem].data, "spl.bin");
  EXPECT_FALSE(unpatched.good);
  // The item never came.
  const auto missing = Play(burn, burn.items[kIdentityItem].data, "nvram.bin");
  EXPECT_FALSE(missing.good);
  EXPECT_THAT(missing.failure, HasSubstr("the identity item nvram.bin was not received"));
  EXPECT_TRUE(missing.identity.empty());
}

TEST(IdentityCheckTest, FieldsBeyondTheItemAreReported) {
  std::vector<std::string> problems;
  std::string why;
  const auto fields = boardsim::ParseIdentityFields("wifimac@0x10,sn@0x20:32", why);
  ASSERT_TRUE(fields) << why;
  // 0x30 bytes are 48. wifimac (0x10 to 0x15) fits, but sn ends at 0x20 + 32 = 0x40, past the end,
  // so one value is read and one problem is reported.
  const Bytes item(0x30, 0x41);
  const auto values = boardsim::ReadIdentity(item, *fields, problems);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "wifimac");
  EXPECT_THAT(problems, ::testing::ElementsAre(HasSubstr("sn lies beyond the item's 48 bytes")));
}

TEST(IdentityCheckTest, FieldListsAreParsedOrRefused) {
  std::string why;
  // Offsets may be decimal as well as hex: 22 here.
  const auto fields = boardsim::ParseIdentityFields("wifimac@0x10,btsn@22,sn@0x20:32", why);
  ASSERT_TRUE(fields) << why;
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[1].offset, 22u);
  EXPECT_FALSE((*fields)[1].text);
  EXPECT_EQ((*fields)[1].length, 6u);
  EXPECT_TRUE((*fields)[2].text);
  EXPECT_EQ((*fields)[2].length, 32u);
  // Every one of these is refused with a reason: a missing part, a bad hex digit, an empty or zero
  // length, a repeated name, fields that overlap (btsn at 0x12 falls inside wifimac's 0x10 to
  // 0x15), a space in a name, and a trailing comma.
  for (const char* bad : {"", "wifimac", "wifimac@", "@0x10", "wifimac@0xZZ", "sn@0x20:",
                          "sn@0x20:0", "wifimac@0x10,wifimac@0x30", "wifimac@0x10,btsn@0x12",
                          "wi fi@0x10", "wifimac@0x10,"}) {
    EXPECT_FALSE(boardsim::ParseIdentityFields(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

}  // namespace
}  // namespace boardsim_test
