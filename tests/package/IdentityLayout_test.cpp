// [IDENTITY] of tarvikdebug.ini: which item carries each board's identity and where its values
// go, and the copy of the item each board is sent.
#include "package/IdentityLayout.h"

#include <gtest/gtest.h>

#include "package/StationSettings.h"
#include "test_support.h"
#include "zemora/code_page.h"

namespace {

using namespace package_test;

class IdentityLayoutTest : public ::testing::Test {
 protected:
  StationSettings Load(const std::string& text) {
    WriteFile(dir_.path() / "tarvikdebug.ini", "[UARTOPTION]\nBAUDRATE=115200\n" + text);
    StationSettings settings;
    LoadStationSettings(settings, (dir_.path() / "tarvikdebug.ini").wstring());
    return settings;
  }
  TempDir dir_;
};

// Entries may have spaces around "=" and give offsets in hex or decimal.
TEST_F(IdentityLayoutTest, ReadsTheItemAndOneFieldPerPool) {
  const StationSettings settings =
      Load("[IDENTITY]\nITEM = config.bin\nwifimac=0x10\nbtsn = 22\nsn=0x20:32\n");
  EXPECT_EQ(StationSettingsProblem(settings), L"");
  const IdentityLayout& layout = settings.m_identity;
  ASSERT_TRUE(layout.On());
  EXPECT_EQ(layout.item, "config.bin");
  const std::vector<IdentityField> expected = {
      {"wifimac", 0x10, 6, false}, {"btsn", 22, 6, false}, {"sn", 0x20, 32, true}};
  EXPECT_EQ(layout.fields, expected);
  // Pools lists the field names in the order the section gives them.
  EXPECT_EQ(layout.Pools(), (std::vector<std::string>{"wifimac", "btsn", "sn"}));
}

TEST_F(IdentityLayoutTest, NoSectionHandsOutNoIdentity) {
  // A file with no [IDENTITY] section is not a problem; the layout is simply off.
  const StationSettings settings = Load("");
  EXPECT_FALSE(settings.m_identity.On());
  EXPECT_EQ(StationSettingsProblem(settings), L"");
}

// Every malformed section keeps the burn from starting, with a text that names the entry.
TEST_F(IdentityLayoutTest, MalformedEntriesAreRefusedByName) {
  // The overlap case: wifimac at 0x10 takes 6 bytes up to 0x16, and btsn at 0x14 starts inside it.
  // Offsets too large, lengths that are zero, negative or missing, names with spaces, an ITEM path
  // leading upward, no ITEM and no pool are each refused.
  const struct {
    const char* section;
    const wchar_t* named;
  } cases[] = {
      {"ITEM=config.bin\nwifimac=16x\n", L"wifimac=16x"},
      {"ITEM=config.bin\nwifimac=\n", L"wifimac="},
      {"ITEM=config.bin\nsn=0x20:\n", L"sn=0x20:"},
      {"ITEM=config.bin\nsn=0x20:0\n", L"sn=0x20:0"},
      {"ITEM=config.bin\nsn=0x20:-4\n", L"sn=0x20:-4"},
      {"ITEM=config.bin\nwifimac=0xFFFFFFFFFF\n", L"wifimac=0xFFFFFFFFFF"},
      {"ITEM=config.bin\nwifimac=0x10\nbtsn=0x14\n", L"wifimac and btsn overlap"},
      {"ITEM=config.bin\nwi fi=0x10\n", L"wi fi"},
      {"ITEM=../config.bin\nwifimac=0x10\n", L"ITEM=../config.bin"},
      {"ITEM=\nwifimac=0x10\n", L"ITEM=: expected the file name"},
      {"wifimac=0x10\n", L"no ITEM"},
      {"ITEM=config.bin\n", L"names no pool"},
  };
  // Each case checks only that the problem names the section and the offending entry, so the rest
  // of the wording can change without breaking the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const StationSettings settings = Load(std::string("[IDENTITY]\n") + c.section);
    const std::wstring problem = StationSettingsProblem(settings);
    EXPECT_NE(problem.find(L"[IDENTITY]"), std::wstring::npos) << Zemora::Unicode_to_UTF8(problem);
    EXPECT_NE(problem.find(c.named), std::wstring::npos) << Zemora::Unicode_to_UTF8(problem);
  }
}

TEST(IdentityPatchTest, PutsEachValueInItsFieldAndNothingElse) {
  IdentityLayout layout{"config.bin", {{"wifimac", 0x10, 6, false}, {"sn", 0x20, 16, true}}};
  // The item is filled with 0x5A so that any byte written outside the two fields shows up as a
  // mismatch in the loop below.
  const std::vector<char> item(0x40, '\x5A');
  std::vector<char> patched;
  // The twelve MAC digits are read case-insensitively into six bytes, 0A1b2C0000fF becoming 0A 1B
  // 2C 00 00 FF. The 12-character sn is copied and its 16-byte field finished with 4 zero bytes.
  // An empty string means success.
  ASSERT_EQ(PatchIdentity(item, layout, {{"wifimac", "0A1b2C0000fF"}, {"sn", "CV2612000001"}},
                          &patched),
            "");
  ASSERT_EQ(patched.size(), item.size());
  const std::string mac(patched.begin() + 0x10, patched.begin() + 0x16);
  EXPECT_EQ(mac, std::string("\x0A\x1B\x2C\x00\x00\xFF", 6));
  const std::string sn(patched.begin() + 0x20, patched.begin() + 0x30);
  EXPECT_EQ(sn, std::string("CV2612000001\0\0\0\0", 16));
  for (size_t at = 0; at < item.size(); ++at) {
    if ((at >= 0x10 && at < 0x16) || (at >= 0x20 && at < 0x30)) continue;
    EXPECT_EQ(patched[at], item[at]) << at;
  }
  EXPECT_EQ(item[0x10], '\x5A') << "the shared copy is never changed";
}

TEST(IdentityPatchTest, RefusesValuesThatCannotGoIntoTheirField) {
  // The sn field is only 8 bytes here, so the 10-character value below is too long.
  IdentityLayout layout{"config.bin", {{"wifimac", 0x10, 6, false}, {"sn", 0x20, 8, true}}};
  const std::vector<char> item(0x40, 0);
  const struct {
    std::map<std::string, std::string> values;
    const char* why;
  } cases[] = {
      {{{"sn", "A"}}, "no value of pool wifimac"},
      {{{"wifimac", ""}, {"sn", "A"}}, "no value of pool wifimac"},
      {{{"wifimac", "0A1B2C00001"}, {"sn", "A"}}, "not twelve hexadecimal digits"},
      {{{"wifimac", "0A1B2C00001G"}, {"sn", "A"}}, "not twelve hexadecimal digits"},
      {{{"wifimac", "000000000000"}, {"sn", "A"}}, "is blank"},
      {{{"wifimac", "FFFFFFFFFFFF"}, {"sn", "A"}}, "is blank"},
      {{{"wifimac", "0A1B2C000001"}, {"sn", "CV26120001"}}, "longer than its field of 8 bytes"},
      {{{"wifimac", "0A1B2C000001"}, {"sn", "CV\n1"}}, "not printable"},
  };
  // A pool's value must be present and not empty. The MAC must be twelve hex digits and neither
  // all 00 nor all FF. Text must fit its field and be printable. On every refusal patched stays
  // empty, so a caller never gets a partly patched copy.
  for (const auto& c : cases) {
    std::vector<char> patched;
    const std::string why = PatchIdentity(item, layout, c.values, &patched);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.why << ": " << why;
    EXPECT_TRUE(patched.empty());
  }
}

// sn at 0x20 with 32 bytes ends at byte 63, so the item needs 64 = 0x40 bytes. At 0x3F bytes the
// problem names the field, its byte range and the item size.
TEST(IdentityPatchTest, FieldsBeyondTheItemAreNamed) {
  IdentityLayout layout{"config.bin", {{"wifimac", 0x10, 6, false}, {"sn", 0x20, 32, true}}};
  EXPECT_EQ(CheckIdentityFits(layout, 0x40), L"");
  const std::wstring problem = CheckIdentityFits(layout, 0x3F);
  EXPECT_NE(problem.find(L"sn: bytes 32 to 63 lie beyond config.bin (63 bytes)"), std::wstring::npos);
}

}  // namespace
