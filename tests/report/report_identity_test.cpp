// corvane-report and the boards' identity: --find VALUE, and identity values burned on two boards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "burn_support.h"
#include "report_record.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Board(const std::string& time, const std::string& station, int com,
                  const std::string& result, const std::string& mac, const std::string& sn,
                  const std::string& label = "") {
  return R"({"time":")" + time + R"(","station":")" + station + R"(","com":)" +
         std::to_string(com) + R"(,"result":")" + result +
         R"(","duration_s":12.5,"identity":{"wifimac":")" + mac + R"(","btsn":"0A1B2D00000)" +
         std::to_string(com) + R"(","sn":")" + sn + R"("})" +
         (label.empty() ? "" : R"(,"label":")" + label + "\"") + "}\n";
}

class ReportIdentity : public ::testing::Test {
 protected:
  // Prepends the corvane-report program found beside the test binary and returns its exit status.
  // The output is cleared first, so text from an earlier run in the same test cannot satisfy a
  // later expectation.
  int Run(std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), burntest::SiblingProgram("corvane-report"));
    output->clear();
    return burntest::RunProgram(args, output, "/dev/null");
  }
  // Writes the text byte for byte into the fixture's temporary directory. The returned path is
  // both the argument given to the program and the prefix of each line that --find prints.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  burntest::TempDir dir_{"report_identity"};
};

// Identity keeps only the string values placed directly inside "identity", in their order. Here
// the nested object "x" and the number "n" are dropped, and the top-level "sn" is not taken into
// identity.
TEST(ReportIdentityRecord, TheIdentityObjectAndLabelAreRead) {
  ReportRecord record;
  ASSERT_TRUE(ParseReportRecord(
      R"({"time":"2026-12-14T10:00:00Z","com":3,"result":"ok","identity":{"wifimac":"0A1B2C000001","x":{"sn":"nested"},"n":5,"sn":"CV2612000001"},"label":"L-1","sn":"top"})",
      record, nullptr));
  ASSERT_EQ(record.identity.size(), 2u);
  EXPECT_EQ(record.identity[0], (std::pair<std::string, std::string>{"wifimac", "0A1B2C000001"}));
  EXPECT_EQ(record.identity[1], (std::pair<std::string, std::string>{"sn", "CV2612000001"}));
  EXPECT_EQ(record.label, "L-1");
  // The same record object is parsed again without an identity, and the list comes back empty, so
  // a reused record does not keep earlier values.
  ASSERT_TRUE(ParseReportRecord(R"({"time":"2026-12-14T10:00:00Z","com":3,"result":"ok"})", record,
                                nullptr));
  EXPECT_TRUE(record.identity.empty());
}

TEST_F(ReportIdentity, FindPrintsEveryRecordOfTheValue) {
  const std::string a = Write(
      "a.jsonl", Board("2026-12-14T10:00:00Z", "st1", 1, "ok", "0A1B2C000001", "CV1") +
                     Board("2026-12-14T10:01:00Z", "st1", 2, "failed", "0A1B2C000002", "CV2") +
                     Board("2026-12-14T10:02:00Z", "st1", 3, "ok", "0A1B2C000003", "CV3", "LBL-9"));
  std::string out;
  // The value is given in lower case with colons, yet it matches the stored 0A1B2C000002, so
  // --find compares MAC-like values in a normalised form. Each hit is printed as path, line number
  // and the raw record.
  EXPECT_EQ(Run({"--find", "0a:1b:2c:00:00:02", a}, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr(a + ":2: {\"time\":\"2026-12-14T10:01:00Z\""));
  EXPECT_THAT(out, Not(HasSubstr(a + ":1:")));
  EXPECT_THAT(out, Not(HasSubstr("BOARDS")));  // no table
  EXPECT_EQ(Run({"--find", "CV3", a}, &out), 0);
  EXPECT_THAT(out, HasSubstr(a + ":3: "));
  // The label is searched like an identity value: LBL-9 belongs only to the third record.
  EXPECT_EQ(Run({"--find", "LBL-9", a}, &out), 0);
  EXPECT_THAT(out, HasSubstr(a + ":3: "));
  // A value that no record holds gives exit status 1 and names the value in the message.
  EXPECT_EQ(Run({"--find", "0A1B2C000009", a}, &out), 1);
  EXPECT_THAT(out, HasSubstr("no record holds 0A1B2C000009"));
  // With only the path after --find, that path is taken as the value and no file is left to read,
  // which gives exit status 2.
  EXPECT_EQ(Run({"--find", a}, &out), 2);
}

TEST_F(ReportIdentity, AValueBurnedOnTwoBoardsIsFlagged) {
  // Two stations gave the same MAC to two boards that passed; a failed board's value and a
  // board burned once are fine.
  const std::string a = Write(
      "a.jsonl", Board("2026-12-14T10:00:00Z", "st1", 1, "ok", "0A1B2C000001", "CV1") +
                     Board("2026-12-14T10:01:00Z", "st1", 2, "failed", "0A1B2C000005", "CV2"));
  const std::string b =
      Write("b.jsonl", Board("2026-12-14T11:00:00Z", "st2", 4, "ok", "0a:1b:2c:00:00:01", "CV3") +
                           Board("2026-12-14T11:01:00Z", "st2", 5, "ok", "0A1B2C000005", "CV4"));
  std::string out;
  // The duplicate across the two files alone makes the exit status 1. The same MAC written with
  // colons and lower case in b.jsonl still counts as the same value.
  EXPECT_EQ(Run({a, b}, &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("Identity values burned on more than one board: 1"));
  // Each duplicate line names the key and the value, then station, COM and time for both boards,
  // in file order.
  EXPECT_THAT(out, HasSubstr("wifimac 0A1B2C000001: st1 COM1 2026-12-14T10:00:00Z and st2 COM4 "
                             "2026-12-14T11:00:00Z"));
  EXPECT_THAT(out, HasSubstr("corvane-report: 1 identity values burned on more than one board"));
  // 0A1B2C000005 appears on a failed board in a.jsonl and a passed board in b.jsonl, and it is not
  // listed, because a failed board's burn does not count.
  EXPECT_THAT(out, Not(HasSubstr("0A1B2C000005:")));
  // Each file alone is clean.
  EXPECT_EQ(Run({a}, &out), 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("more than one board")));
  // --find shows both boards and the flag too.
  EXPECT_EQ(Run({"--find", "0A1B2C000001", a, b}, &out), 1);
  EXPECT_THAT(out, HasSubstr(b + ":1: "));
  EXPECT_THAT(out, HasSubstr("burned on more than one board: 1"));
}

}  // namespace
