// The engineer password's hash, the lock in the settings file, and the audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "package/AuditLog.h"
#include "package/SettingsLock.h"
#include "temp_dir.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

namespace fs = std::filesystem;

// Parses every line of every file under root/Logs as JSON, so a line that is not JSON makes the
// test throw. A missing Logs folder gives an empty list.
std::vector<nlohmann::json> AuditLines(const fs::path& root) {
  std::vector<nlohmann::json> lines;
  if (!fs::exists(root / "Logs")) return lines;
  for (const auto& entry : fs::directory_iterator(root / "Logs")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

TEST(EngineerPasswordTest, HashIsSaltedAndChecksOnlyThePassword) {
  // Only 2000 rounds keep the test fast. The round count is written into the stored text.
  const std::string first = HashEngineerPassword("correct horse", 2000);
  const std::string second = HashEngineerPassword("correct horse", 2000);
  EXPECT_EQ(first.rfind("pbkdf2-sha256$2000$", 0), 0u) << first;
  EXPECT_NE(first, second);  // a fresh salt each time
  EXPECT_EQ(first.find("correct horse"), std::string::npos);
  EXPECT_TRUE(CheckEngineerPassword("correct horse", first));
  EXPECT_TRUE(CheckEngineerPassword("correct horse", second));
  // Near misses: one character short, a trailing space, a different case, and empty.
  for (const char* wrong : {"correct hors", "correct horse ", "Correct horse", ""}) {
    EXPECT_FALSE(CheckEngineerPassword(wrong, first)) << wrong;
  }
  // What is not such a hash matches nothing, whatever the password.
  std::string tampered = first;
  // Always replaces the last character with a different letter.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  for (const std::string& stored :
       {std::string(), std::string("correct horse"), tampered,
        std::string("pbkdf2-sha256$1$") + first.substr(first.find('$', 14) + 1),
        std::string("pbkdf2-sha256$999999999999$x$y"), std::string("md5$2000$a$b")}) {
    EXPECT_FALSE(CheckEngineerPassword("correct horse", stored)) << stored;
  }
  // Without a count, the default of 600000 rounds is used.
  EXPECT_EQ(HashEngineerPassword("x").rfind("pbkdf2-sha256$600000$", 0), 0u);
}

TEST(EngineerPasswordTest, LockAndHashLiveInTheSecuritySection) {
  corvane_test::TempDir dir;
  const std::wstring ini = dir.wpath() + L"/tarvikdebug.ini";
  // The file has no SECURITY section, so it reads as unlocked with no hash.
  std::ofstream(dir.File("tarvikdebug.ini")) << "[UARTOPTION]\nBAUDRATE=115200\n";
  EXPECT_FALSE(ReadSettingsLock(ini).locked);
  EXPECT_TRUE(ReadSettingsLock(ini).passwordHash.empty());
  const std::string hash = HashEngineerPassword("engineer-pass", 2000);
  StoreEngineerPasswordHash(ini, hash);
  StoreLocked(ini, true);
  const SettingsLock lock = ReadSettingsLock(ini);
  EXPECT_TRUE(lock.locked);
  EXPECT_EQ(lock.passwordHash, hash);
  const std::string text = ReadWholeFile(dir.File("tarvikdebug.ini"));
  // Storing the hash and the lock keeps the existing UARTOPTION keys.
  EXPECT_NE(text.find("BAUDRATE=115200"), std::string::npos) << text;
  EXPECT_NE(text.find("[SECURITY]"), std::string::npos) << text;
}

TEST(AuditLogTest, EachEventIsOneJsonLineInTheDaysFile) {
  std::tm date{};
  // tm_year counts from 1900 and tm_mon from 0, so these fields give the yyyymmdd name that is
  // expected.
  date.tm_year = 2026 - 1900;
  date.tm_mon = 0;
  date.tm_mday = 5;
  EXPECT_EQ(AuditFileName(date), "audit-20260105.jsonl");

  corvane_test::TempDir dir;
  ASSERT_TRUE(AppendAudit(dir.wpath(), "tester",
                          {"change", "UARTOPTION/BAUDRATE", "115200", "921600", ""}));
  ASSERT_TRUE(AppendAudit(dir.wpath(), "tester",
                          {"refused", "--rate", std::nullopt, "1500000", "the station is locked"}));
  const auto lines = AuditLines(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "change");
  EXPECT_EQ(lines[0]["key"], "UARTOPTION/BAUDRATE");
  EXPECT_EQ(lines[0]["old"], "115200");
  EXPECT_EQ(lines[0]["new"], "921600");
  EXPECT_EQ(lines[0]["program"], "tester");
  EXPECT_EQ(lines[0]["user"], CurrentUserName());
  // The time is written in UTC, with a trailing "Z".
  EXPECT_TRUE(lines[0]["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(lines[1]["event"], "refused");
  EXPECT_TRUE(lines[1]["old"].is_null());
  EXPECT_EQ(lines[1]["detail"], "the station is locked");
}

TEST(AuditLogTest, SettingsDigestFollowsTheFile) {
  corvane_test::TempDir dir;
  const std::wstring ini = dir.wpath() + L"/tarvikdebug.ini";
  // A missing file gives an empty digest.
  EXPECT_EQ(SettingsDigest(ini), "");
  std::ofstream(dir.File("tarvikdebug.ini")) << "[UARTOPTION]\nBAUDRATE=115200\n";
  const std::string first = SettingsDigest(ini);
  EXPECT_EQ(first.rfind("sha256:", 0), 0u);
  // "sha256:" is 7 characters, followed by 64 hex digits.
  EXPECT_EQ(first.size(), 7u + 64u);
  std::ofstream(dir.File("tarvikdebug.ini")) << "[UARTOPTION]\nBAUDRATE=115201\n";
  EXPECT_NE(SettingsDigest(ini), first);
}

}  // namespace

namespace {

TEST(AuditLogTest, ChangesOfTheSettingsFileAreListedKeyByKeyWithoutThePassword) {
  corvane_test::TempDir dir;
  const std::wstring ini = dir.wpath() + L"/tarvikdebug.ini";
  std::ofstream(dir.File("tarvikdebug.ini"))
      << "[uartoption]\nBAUDRATE = 115200\nDATABIT=8\n[SECURITY]\nENGINEER_PASSWORD=old-hash\n";
  const SettingsSnapshot before = ReadSettingsSnapshot(ini);
  EXPECT_EQ(before.at("UARTOPTION/BAUDRATE"), "115200");
  std::ofstream(dir.File("tarvikdebug.ini"))
      << "[UARTOPTION]\nBAUDRATE=921600\n[SECURITY]\nENGINEER_PASSWORD=new-hash\n"
         "[SERIALPORTS]\nCOM3=/dev/ttyUSB0\n";
  // Changes come sorted by key. Password values are masked as "(set)", an added key has no old
  // value, and a removed key has no new value.
  const auto changes = SettingsChanges(before, ReadSettingsSnapshot(ini));
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].key, "SECURITY/ENGINEER_PASSWORD");
  EXPECT_EQ(changes[0].oldValue, "(set)");
  EXPECT_EQ(changes[0].newValue, "(set)");
  EXPECT_EQ(changes[1].key, "SERIALPORTS/COM3");
  EXPECT_FALSE(changes[1].oldValue.has_value());
  EXPECT_EQ(changes[1].newValue, "/dev/ttyUSB0");
  EXPECT_EQ(changes[2].key, "UARTOPTION/BAUDRATE");
  EXPECT_EQ(changes[2].oldValue, "115200");
  EXPECT_EQ(changes[2].newValue, "921600");
  EXPECT_EQ(changes[3].key, "UARTOPTION/DATABIT");
  EXPECT_FALSE(changes[3].newValue.has_value());
}

}  // namespace
