// corvane-station run as a child process: the password from standard input, the lock, the audit
// lines, and no password in the clear in any file it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "burn_support.h"
#include "package/SettingsLock.h"
#include "secret_scan.h"

namespace {

namespace fs = std::filesystem;

// Distinct strings, so that FilesContaining can spot either one left in any file.
constexpr const char* kPassword = "Engineer-Pw-7319";
constexpr const char* kSecond = "Second-Pw-5521";

class StationTool : public ::testing::Test {
 protected:
  // Input goes through a file, and the file is removed afterwards so that the secret scan never
  // finds the password in it. Every run gets --root pointing at the test's station folder.
  int Run(std::vector<std::string> args, const std::string& input) {
    const std::string stdinPath = dir_.File(".stdin");
    std::ofstream(stdinPath, std::ios::trunc) << input;
    args.insert(args.begin(), {burntest::SiblingProgram("corvane-station"), "--root", Root()});
    output_.clear();
    const int status = burntest::RunProgram(args, &output_, stdinPath);
    fs::remove(stdinPath);
    return status;
  }
  std::string Root() const { return dir_.Path() + "/station"; }
  std::wstring Ini() const { return fs::path(Root() + "/tarvikdebug.ini").wstring(); }
  // No check for a missing Logs folder, so directory_iterator throws if nothing was ever audited.
  std::vector<nlohmann::json> Audit() const {
    std::vector<nlohmann::json> lines;
    for (const auto& entry : fs::directory_iterator(Root() + "/Logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }
  // Makes the station folder exist before any run.
  void SetUp() override { fs::create_directories(Root()); }

  burntest::TempDir dir_;
  std::string output_;
};

TEST_F(StationTool, PasswdStoresOnlyAHashAndAsksTheCurrentPasswordToChangeIt) {
  // With no password stored yet, passwd reads only the new one.
  ASSERT_EQ(Run({"passwd"}, std::string(kPassword) + "\n"), 0) << output_;
  EXPECT_TRUE(CheckEngineerPassword(kPassword, ReadSettingsLock(Ini()).passwordHash));

  // A change needs the current password first; a wrong one changes nothing and is audited.
  const std::string before = ReadSettingsLock(Ini()).passwordHash;
  // A wrong current password exits 1 and leaves the hash as it was.
  EXPECT_EQ(Run({"passwd"}, std::string("not-the-password\n") + kSecond + "\n"), 1) << output_;
  EXPECT_NE(output_.find("wrong password"), std::string::npos) << output_;
  EXPECT_EQ(ReadSettingsLock(Ini()).passwordHash, before);
  ASSERT_EQ(Run({"passwd"}, std::string(kPassword) + "\n" + kSecond + "\n"), 0) << output_;
  EXPECT_TRUE(CheckEngineerPassword(kSecond, ReadSettingsLock(Ini()).passwordHash));
  EXPECT_FALSE(CheckEngineerPassword(kPassword, ReadSettingsLock(Ini()).passwordHash));

  // Short passwords and passwords on the command line are refused.
  EXPECT_EQ(Run({"passwd"}, std::string(kSecond) + "\nshort\n"), 1) << output_;
  // A password given as an argument is a usage error, exit 2.
  EXPECT_EQ(Run({"passwd", kPassword}, ""), 2) << output_;
  EXPECT_EQ(Run({"passwd"}, ""), 1) << output_;  // nothing given

  const auto audit = Audit();
  // The first set, the refused change and the real change come in that order. Later refusals may
  // add more lines.
  ASSERT_GE(audit.size(), 3u);
  EXPECT_EQ(audit[0]["event"], "change");
  EXPECT_EQ(audit[0]["key"], "SECURITY/ENGINEER_PASSWORD");
  EXPECT_EQ(audit[0]["new"], "(set)");
  EXPECT_EQ(audit[1]["event"], "refused");
  EXPECT_EQ(audit[2]["event"], "change");
  EXPECT_EQ(audit[2]["old"], "(set)");

  // Scans every file left under the temporary folder.
  for (const char* secret : {kPassword, kSecond}) {
    EXPECT_EQ(corvane_test::FilesContaining(dir_.path(), secret), std::vector<std::string>{})
        << secret;
  }
}

TEST_F(StationTool, LockNeedsAPasswordAndUnlockNeedsItGiven) {
  // Locking needs a stored password first.
  EXPECT_EQ(Run({"lock"}, ""), 1) << output_;
  EXPECT_NE(output_.find("set the engineer password first"), std::string::npos) << output_;
  EXPECT_FALSE(ReadSettingsLock(Ini()).locked);
  ASSERT_EQ(Run({"passwd"}, std::string(kPassword) + "\n"), 0) << output_;
  ASSERT_EQ(Run({"lock"}, ""), 0) << output_;
  EXPECT_TRUE(ReadSettingsLock(Ini()).locked);
  // A wrong guess exits 1, keeps the lock and is audited as refused SECURITY/LOCKED.
  EXPECT_EQ(Run({"unlock"}, "guess-guess\n"), 1) << output_;
  EXPECT_TRUE(ReadSettingsLock(Ini()).locked);
  ASSERT_EQ(Run({"unlock"}, std::string(kPassword) + "\n"), 0) << output_;
  EXPECT_FALSE(ReadSettingsLock(Ini()).locked);

  std::vector<std::string> events;
  for (const auto& line : Audit()) {
    events.push_back(line["event"].get<std::string>() + " " + line["key"].get<std::string>());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"change SECURITY/ENGINEER_PASSWORD",
                                              "change SECURITY/LOCKED", "refused SECURITY/LOCKED",
                                              "change SECURITY/LOCKED"}));
  EXPECT_EQ(corvane_test::FilesContaining(dir_.path(), kPassword), std::vector<std::string>{});
}

}  // namespace
