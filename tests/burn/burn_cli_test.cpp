// corvane-burn: its command line, its results file, and whole runs against simulated boards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <iterator>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "burn_options.h"
#include "child_process.h"
#include "burn_support.h"
#include "package/AuditLog.h"
#include "package/PackageSignature.h"
#include "package/SettingsLock.h"
#include "pty_device.h"
#include "package/StationIdentity.h"
#include "core/BoardRecords.h"
#include "core/RecordWriter.h"
#include "secret_scan.h"
#include "test_environment.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

using burntest::Layout;
using Corvane::BoardResult;
using Corvane::BoardResultItem;
using Corvane::JsonLine;
using Corvane::ResultToJson;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The records of a continuous run by kind: boards' burns, and boards' removals.
std::vector<std::string> Removals(const std::vector<std::string>& lines) {
  std::vector<std::string> removals;
  for (const auto& line : lines) {
    if (line.find("\"kind\":\"board-removed\"") != std::string::npos) removals.push_back(line);
  }
  return removals;
}
std::vector<std::string> Burns(const std::vector<std::string>& lines) {
  std::vector<std::string> burns;
  for (const auto& line : lines) {
    if (line.find("\"kind\":") == std::string::npos) burns.push_back(line);
  }
  return burns;
}

// Starts a program with standard output and error going to a log file; its pid, -1 on failure.
pid_t Spawn(std::vector<std::string> args, const std::string& log) {
  corvane_test::ChildProcess::Setup setup;
  setup.argv = std::move(args);
  setup.stdoutFile = log;
  setup.stderrToStdout = true;
  return corvane_test::ChildProcess(setup).Release();
}

// Waits up to `limit` for the condition, looking every few milliseconds.
template <typename Pred>
bool WaitUntil(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ParseArgs(std::vector<std::string> args, BurnOptions& options, std::string& error) {
  args.insert(args.begin(), "corvane-burn");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return ParseBurnOptions(static_cast<int>(args.size()), argv.data(), options, &error);
}

TEST(BurnOptionsTest, AcceptsTheDocumentedForms) {
  BurnOptions options;
  std::string error;
  ASSERT_TRUE(ParseArgs({"--package", "flash_all.bin", "--ports", "com5,COM3", "--rate=1500000",
                         "--full-erase", "--without", "app,pcm", "--results", "r.jsonl",
                         "--wait-handshake", "20"},
                        options, error))
      << error;
  EXPECT_EQ(options.package, "flash_all.bin");
  EXPECT_FALSE(options.allPorts);
  EXPECT_EQ(options.ports, (std::vector<int>{5, 3}));
  EXPECT_EQ(options.rate, 1500000);
  EXPECT_TRUE(options.fullErase);
  EXPECT_EQ(options.without, (std::vector<std::wstring>{L"app", L"pcm"}));
  EXPECT_EQ(options.results, "r.jsonl");
  EXPECT_EQ(options.timings.handshakeWait.count(), 20);
}

TEST(BurnOptionsTest, RefusesBadUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--ports", "COM3,tty5"},        {"--ports", "COM0"},         {"--rate", "fast"},
      {"--rate", "-5"},                {"--without", "app,kernel"}, {"--package"},
      {"--results"},                   {"--frobnicate"},            {"--factory", "--package", "x"},
      {"--wait-handshake", "1s"},      {"--full-erase=yes"},        {"stray"},
      {"--rate", "0"},                 {"--rate", "99999999999999"}, {"--silence-limit", "-1"},
      {"--silence-limit", "2,5"},      {"--silence-limit"},
      {"--open-stagger", "-1"},        {"--open-stagger", "600001"}, {"--open-stagger", "0.5"},
      {"--open-stagger"},
      {"--boards", "3"},  // without --continuous
      {"--continuous", "--boards", "0"},      {"--continuous", "--boards", "x"},
      {"--continuous", "--request-interval", "0"}, {"--continuous", "--factory"},
      {"--continuous", "--removal-interval", "0"}, {"--continuous", "--presence-gap", "x"},
      {"--continuous=yes"},
      {"--retries", "4"},              {"--retries", "-1"},          {"--retries", "once"},
      {"--retries"},
  };
  for (const auto& args : cases) {
    BurnOptions options;
    std::string error;
    EXPECT_FALSE(ParseArgs(args, options, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

TEST(BurnOptionsTest, ContinuousModeTakesABoardLimitAndARequestInterval) {
  BurnOptions options;
  std::string error;
  ASSERT_TRUE(ParseArgs({"--continuous", "--boards", "36", "--request-interval=250"}, options,
                        error))
      << error;
  EXPECT_TRUE(options.continuous);
  EXPECT_EQ(options.cycle.boardLimit, 36);
  EXPECT_EQ(options.cycle.requestInterval.count(), 250);
  EXPECT_TRUE(options.requestIntervalGiven);
  EXPECT_FALSE(options.removalIntervalGiven);
  EXPECT_FALSE(options.presenceGapGiven);
  BurnOptions plain;
  ASSERT_TRUE(ParseArgs({}, plain, error)) << error;
  EXPECT_FALSE(plain.continuous);
  EXPECT_EQ(plain.cycle.boardLimit, 0);
  BurnOptions presence;
  ASSERT_TRUE(ParseArgs({"--continuous", "--removal-interval", "50", "--presence-gap=200"},
                        presence, error))
      << error;
  EXPECT_EQ(presence.cycle.removalInterval.count(), 50);
  EXPECT_EQ(presence.cycle.presenceGap.count(), 200);
  EXPECT_TRUE(presence.removalIntervalGiven && presence.presenceGapGiven);
  EXPECT_FALSE(presence.requestIntervalGiven);
}

TEST(BurnOptionsTest, RateAndSilenceLimitAreCheckedWithAClearText) {
  BurnOptions options;
  std::string error;
  EXPECT_FALSE(ParseArgs({"--rate", "99999999999999"}, options, error));
  EXPECT_NE(error.find("--rate=99999999999999"), std::string::npos) << error;
  EXPECT_NE(error.find("baud rate"), std::string::npos) << error;
  ASSERT_TRUE(ParseArgs({"--rate", "2000000", "--silence-limit", "2.5"}, options, error)) << error;
  EXPECT_EQ(options.rate, 2000000);
  EXPECT_EQ(options.silenceLimitMs, 2500);
  ASSERT_TRUE(ParseArgs({"--silence-limit=0"}, options, error)) << error;
  EXPECT_EQ(options.silenceLimitMs, 0);
  EXPECT_EQ(options.openStaggerMs, -1);
  ASSERT_TRUE(ParseArgs({"--open-stagger", "0"}, options, error)) << error;
  EXPECT_EQ(options.openStaggerMs, 0);
  ASSERT_TRUE(ParseArgs({"--open-stagger=250"}, options, error)) << error;
  EXPECT_EQ(options.openStaggerMs, 250);
  EXPECT_FALSE(ParseArgs({"--open-stagger", "soon"}, options, error));
  EXPECT_NE(error.find("--open-stagger=soon"), std::string::npos) << error;
}

TEST(RecordWriterTest, EscapesTextAndRepairsALineCutShortByACrash) {
  // Whatever the texts hold, the line reads back as the same text (bad bytes as U+FFFD).
  const struct {
    std::string text, readBack;
  } texts[] = {{"a\"b\\c\n\x01", "a\"b\\c\n\x01"}, {"下载完成", "下载完成"}, {"\xff", "\uFFFD"}};
  for (const auto& text : texts) {
    BoardResult odd;
    odd.failure = text.text;
    odd.station = text.text;
    const std::string line = JsonLine(ResultToJson(odd));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["failure"], text.readBack) << line;
    EXPECT_EQ(parsed["station"], text.readBack) << line;
  }

  burntest::TempDir dir;
  const std::string path = dir.Path() + "/results.jsonl";
  std::ofstream(path) << "{\"time\":\"cut";  // an earlier run died inside a line
  Corvane::RecordWriter log("burn_cli_test");
  log.UseFile(path);
  std::string error;
  ASSERT_TRUE(log.Open(&error)) << error;
  BoardResult result;
  result.com = 3;
  result.station = "line-2";
  result.result = "failed";
  result.failure = "通信失败";
  result.failureClass = "handshake";
  result.items.push_back(BoardResultItem{"boot", "addtion/Image/ImageBin/boot.bin", 123});
  ASSERT_TRUE(log.Append(ResultToJson(result)));
  result.com = 4;
  ASSERT_TRUE(log.Append(ResultToJson(result)));
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"time\":\"cut");
  EXPECT_EQ(lines[1].rfind("{\"id\":", 0), 0u);
  EXPECT_NE(lines[1].find("\"station\":\"line-2\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"com\":3"), std::string::npos);
  EXPECT_NE(lines[1].find("\"failure_class\":\"handshake\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"items\":[{\"key\":\"boot\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"com\":4"), std::string::npos);
}

class BurnCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = corvane_test::Seed();
    station_ = burntest::MakeStation(dir_.Path(), Layout::PartitionDigest, seed_, 20 * 1024);
  }

  // corvane-burn on this station with short waits, its boards named by `portsFile`, then `extra`.
  std::vector<std::string> StationCommand(const std::string& portsFile,
                                          std::vector<std::string> extra) const {
    std::vector<std::string> argv = {burntest::SiblingProgram("corvane-burn"),
                                     "--root",
                                     station_.root,
                                     "--ports-file",
                                     portsFile,
                                     "--results",
                                     results_,
                                     "--wait-open",
                                     "2",
                                     "--wait-reopen",
                                     "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // A batch on the simulator's boards.
  std::vector<std::string> Command(std::vector<std::string> extra) const {
    extra.insert(extra.begin(), {"--wait-handshake", "200"});
    return StationCommand(sim_.PortsFile(), std::move(extra));
  }

  burntest::TempDir dir_;
  uint32_t seed_ = 0;
  burntest::Station station_;
  burntest::BoardSim sim_;
  std::string results_ = dir_.Path() + "/results.jsonl";
};

TEST_F(BurnCommand, BurnsEveryBoardAndAppendsOneLinePerBoard) {
  std::string error;
  ASSERT_TRUE(sim_.Start(4, 3, dir_.Path(), {"--reference", station_.reference, "--timeout", "60"},
                         &error))
      << error;
  std::string output;
  const int status = burntest::RunProgram(Command({"--package", station_.package}), &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("4 of 4 boards burned"), std::string::npos) << output;
  EXPECT_NE(output.find("COM3: 下载完成"), std::string::npos) << output;
  ASSERT_EQ(sim_.Finish(std::chrono::milliseconds(5000)), 0) << sim_.Output();

  const auto lines = ReadLines(results_);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"result\":\"ok\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"package_md5\":\""), std::string::npos) << line;
    // Without STATIONID in the settings the station is named after the machine.
    EXPECT_NE(line.find("\"station\":\"" + HostName() + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"key\":\"app\",\"file\":\"addtion/Image/ImageBin/app_md5.bin\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"failure_class\":null"), std::string::npos) << line;
  }
}

TEST_F(BurnCommand, ReportsEachFailureWithItsClassAndExitsNonZero) {
  std::string error;
  ASSERT_TRUE(sim_.Start(3, 3, dir_.Path(),
                         {"--reference", station_.reference, "--timeout", "60", "--fault",
                          "COM3:start=never", "--fault", "COM4:can=3"},
                         &error))
      << error;
  // COM9 is not a board at all.
  std::string output;
  const int status = burntest::RunProgram(
      Command({"--package", station_.package, "--ports", "COM3,COM4,COM5,COM9"}), &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("1 of 4 boards burned"), std::string::npos) << output;
  sim_.Finish(std::chrono::milliseconds(200));

  std::map<int, std::string> byCom;
  for (const std::string& line : ReadLines(results_)) {
    const size_t at = line.find("\"com\":");
    ASSERT_NE(at, std::string::npos);
    byCom[std::stoi(line.substr(at + 6))] = line;
  }
  ASSERT_EQ(byCom.size(), 4u);
  EXPECT_NE(byCom[3].find("\"failure_class\":\"handshake\""), std::string::npos) << byCom[3];
  EXPECT_NE(byCom[3].find("\"failure\":\"通信失败\""), std::string::npos) << byCom[3];
  EXPECT_NE(byCom[3].find("\"start_requests\":2"), std::string::npos) << byCom[3];
  EXPECT_NE(byCom[4].find("\"failure_class\":\"transfer\""), std::string::npos) << byCom[4];
  EXPECT_NE(byCom[4].find("终止了本次传输活动"), std::string::npos) << byCom[4];
  EXPECT_NE(byCom[5].find("\"result\":\"ok\""), std::string::npos) << byCom[5];
  EXPECT_NE(byCom[9].find("\"failure_class\":\"port\""), std::string::npos) << byCom[9];
  EXPECT_NE(byCom[9].find("打开串口失败"), std::string::npos) << byCom[9];
}

// --retries: a board stopped once by a fault is burned at its second attempt, and its record
// keeps the failure of the first; the others' records name no attempt.
TEST_F(BurnCommand, RetriedBoardIsRecordedWithItsEarlierAttempt) {
  std::string error;
  ASSERT_TRUE(sim_.Start(3, 3, dir_.Path(),
                         {"--reference", station_.reference, "--timeout", "60", "--pace", "921600",
                          "--after-fault", "loader", "--fault", "COM4:can=2.1,attempts=1"},
                         &error))
      << error;
  std::string output;
  const int status =
      burntest::RunProgram(Command({"--package", station_.package, "--retries", "1"}), &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("3 of 3 boards burned"), std::string::npos) << output;
  sim_.Finish(std::chrono::milliseconds(2000));

  const auto lines = ReadLines(results_);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["result"], "ok") << line;
    ASSERT_TRUE(record["attempts"].is_array()) << line;
    if (record["com"] != 4) {
      EXPECT_TRUE(record["attempts"].empty()) << line;
      continue;
    }
    ASSERT_EQ(record["attempts"].size(), 1u) << line;
    EXPECT_EQ(record["attempts"][0]["failure_class"], "transfer") << line;
    EXPECT_NE(record["attempts"][0]["failure"].get<std::string>().find("终止了本次传输活动"),
              std::string::npos)
        << line;
  }
}

TEST_F(BurnCommand, BadInputIsRefusedBeforeAnyPortIsTouched) {
  const std::string program = burntest::SiblingProgram("corvane-burn");
  std::string output;
  EXPECT_EQ(burntest::RunProgram({program, "--help"}, &output), 0);
  EXPECT_NE(output.find("Usage: corvane-burn"), std::string::npos);
  output.clear();
  EXPECT_EQ(burntest::RunProgram({program, "--root", station_.root, "--package",
                                  dir_.Path() + "/absent.bin"},
                                 &output),
            2);
  EXPECT_NE(output.find("absent.bin"), std::string::npos) << output;
  EXPECT_EQ(burntest::RunProgram({program, "--root", dir_.Path() + "/nowhere"}, &output), 2);
  EXPECT_EQ(burntest::RunProgram({program, "--bogus"}, &output), 2);
  // A folder given as a file is named as one.
  for (const char* option : {"--ports-file", "--package"}) {
    SCOPED_TRACE(option);
    output.clear();
    EXPECT_EQ(burntest::RunProgram({program, "--root", station_.root, option, dir_.Path()}, &output),
              2);
    EXPECT_NE(output.find(dir_.Path() + " is a folder, not a file"), std::string::npos) << output;
    EXPECT_TRUE(ReadLines(results_).empty());
  }
}

// A board that answers and then goes quiet with its line up: corvane-burn still ends, the board
// recorded as failed by time-out, the other burned.
TEST_F(BurnCommand, SilentBoardEndsTheRunWithATimeout) {
  std::string error;
  ASSERT_TRUE(sim_.Start(2, 3, dir_.Path(),
                         {"--reference", station_.reference, "--timeout", "60", "--fault",
                          "COM4:byte=4/06", "--linger", "60000"},
                         &error))
      << error;
  std::string output;
  const int status = burntest::RunProgram(
      Command({"--package", station_.package, "--silence-limit", "1.5"}), &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("1 of 2 boards burned"), std::string::npos) << output;
  sim_.Finish(std::chrono::milliseconds(0));
  bool sawTimeout = false;
  for (const std::string& line : ReadLines(results_)) {
    if (line.find("\"com\":4") == std::string::npos) {
      EXPECT_NE(line.find("\"result\":\"ok\""), std::string::npos) << line;
      continue;
    }
    sawTimeout = true;
    EXPECT_NE(line.find("\"failure_class\":\"timeout\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"failure\":\"通信超时\""), std::string::npos) << line;
  }
  EXPECT_TRUE(sawTimeout);
}

// A setting in the station's file that cannot be used is named with its value before any port
// opens: exit 2 and no record, instead of a failed board for every port. Good ones still burn.
TEST_F(BurnCommand, UnusableSettingIsRefusedBeforeAnyPortOpens) {
  std::string error;
  ASSERT_TRUE(sim_.Start(1, 3, dir_.Path(), {"--reference", station_.reference, "--timeout", "60"},
                         &error))
      << error;
  for (const char* line : {"HBAUDRATE=0", "HBAUDRATE=99999999999999", "BAUDRATE=2147483647",
                           "DATABIT=99", "STOPBIT=7", "CHECK=Zebra", "PORT=COM3"}) {
    SCOPED_TRACE(line);
    {
      std::ofstream ini(station_.root + "/tarvikdebug.ini");
      ini << "[UARTOPTION]\n" << line << "\n";
    }
    std::string output;
    EXPECT_EQ(burntest::RunProgram(Command({"--package", station_.package}), &output), 2)
        << output;
    EXPECT_NE(output.find(std::string("tarvikdebug.ini: ") + line), std::string::npos) << output;
    EXPECT_TRUE(ReadLines(results_).empty());
  }
  EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), 3).startRequests, 0);
  {
    std::ofstream ini(station_.root + "/tarvikdebug.ini");
    ini << "[UARTOPTION]\nDATABIT=8\nSTOPBIT=1\nCHECK=None\n";
  }
  std::string output;
  EXPECT_EQ(burntest::RunProgram(Command({"--package", station_.package}), &output), 0) << output;
  sim_.Finish(std::chrono::milliseconds(5000));
}

// The station's open stagger: an unusable OPEN_STAGGER_MS is named before any port opens, and
// --open-stagger holds instead of it; with 0 every port opens at once, the open wait unused.
TEST_F(BurnCommand, OpenStaggerOfTheStationIsCheckedAndTheOptionHoldsInstead) {
  std::string error;
  ASSERT_TRUE(sim_.Start(4, 3, dir_.Path(), {"--reference", station_.reference, "--timeout", "60"},
                         &error))
      << error;
  std::ofstream(station_.root + "/tarvikdebug.ini", std::ios::app)
      << "[STATION]\nOPEN_STAGGER_MS=soon\n";
  std::string output;
  EXPECT_EQ(burntest::RunProgram(Command({"--package", station_.package}), &output), 2) << output;
  EXPECT_NE(output.find("OPEN_STAGGER_MS=soon"), std::string::npos) << output;
  EXPECT_TRUE(ReadLines(results_).empty());
  EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), 3).startRequests, 0);

  EXPECT_EQ(burntest::RunProgram(Command({"--package", station_.package, "--wait-open", "600000",
                                          "--open-stagger", "0"}),
                                 &output),
            0)
      << output;
  EXPECT_NE(output.find("4 of 4 boards burned"), std::string::npos) << output;
  EXPECT_EQ(sim_.Finish(std::chrono::milliseconds(5000)), 0) << sim_.Output();
}

// A package the unpack refuses stops the run before any board is asked to start: exit 2, the
// package and the reason named, no record, and the images of the last good package kept.
TEST_F(BurnCommand, RefusedPackageTouchesNoBoard) {
  std::string error;
  ASSERT_TRUE(sim_.Start(1, 3, dir_.Path(), {"--timeout", "60"}, &error)) << error;
  std::string output;
  const std::string full = ReadWholeFile(station_.package);
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;
  };
  const Case cases[] = {
      {"empty", "", "holds no records"},
      {"only line ends", "\n\n", "holds no records"},
      {"truncated", full.substr(0, full.size() / 2), "beyond the end"},
      {"letters in a size", "boot.bin\n10abc\n0123456789", "size line \"10abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package = dir_.Path() + "/bad.bin";
    std::ofstream(package, std::ios::binary) << c.bytes;
    output.clear();
    EXPECT_EQ(burntest::RunProgram(Command({"--package", package}), &output), 2) << output;
    EXPECT_NE(output.find(package), std::string::npos) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_TRUE(ReadLines(results_).empty());
  }
  sim_.Finish(std::chrono::milliseconds(0));
  EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), 3).startRequests, 0);
}

// A station with TRUSTED_KEYS burns only packages its keys signed: every other package is
// refused by name and reason with exit 2 before any port opens, and nothing is unpacked.
TEST_F(BurnCommand, StationWithTrustedKeysRefusesEveryPackageItsKeysDidNotSign) {
  const std::string keys = dir_.Path() + "/keys";
  std::filesystem::create_directories(keys);
  std::string keyId;
  std::string strangerId;
  std::string error;
  ASSERT_TRUE(GenerateSigningKey(dir_.Path() + "/line.pem", keys + "/line.pub.pem", &keyId, &error))
      << error;
  ASSERT_TRUE(GenerateSigningKey(dir_.Path() + "/stranger.pem", dir_.Path() + "/stranger.pub.pem",
                                 &strangerId, &error))
      << error;
  std::ofstream(station_.root + "/tarvikdebug.ini") << "[SECURITY]\nTRUSTED_KEYS=" << keys << "\n";
  ASSERT_TRUE(sim_.Start(1, 3, dir_.Path(), {"--timeout", "60"}, &error)) << error;

  const std::string package = station_.package;
  const std::string original = ReadWholeFile(package);
  const auto sign = [&](const std::string& path, const std::string& key) {
    std::string id;
    std::string why;
    ASSERT_TRUE(SignPackage(path, dir_.Path() + "/" + key + ".pem", &id, &why)) << why;
  };
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing signature", [] {}, "it is not signed"},
      {"one byte changed",
       [&] {
         sign(package, "line");
         std::string bytes = original;
         bytes[bytes.size() - 10] ^= 0x40;
         write(package, bytes);
       },
       "not the package that was signed"},
      {"truncated",
       [&] {
         sign(package, "line");
         write(package, original.substr(0, original.size() / 2));
       },
       "not the package that was signed"},
      {"unknown key", [&] { sign(package, "stranger"); }, strangerId + ", which is not trusted"},
      {"another package's signature",
       [&] {
         const std::string other = dir_.Path() + "/other.bin";
         write(other, "boot.bin\n2\nhi");
         sign(other, "line");
         std::filesystem::copy_file(other + ".sig", package + ".sig",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "not the package that was signed"},
  };
  const std::string imageBin = station_.root + "/addtion/Image/ImageBin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(package, original);
    std::filesystem::remove(package + ".sig");
    std::filesystem::remove_all(imageBin);
    c.spoil();
    std::string output;
    EXPECT_EQ(burntest::RunProgram(Command({"--package", package}), &output), 2) << output;
    EXPECT_NE(output.find("the package " + package + " is refused: "), std::string::npos) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(imageBin + "/boot.bin"));
  }
  // Nor may the files already in the image folder be burned instead.
  std::string output;
  EXPECT_EQ(burntest::RunProgram(Command({}), &output), 2) << output;
  EXPECT_NE(output.find("TRUSTED_KEYS"), std::string::npos) << output;

  sim_.Finish(std::chrono::milliseconds(0));
  const burntest::BoardVerdict verdict = burntest::ReadVerdict(sim_.ResultsDir(), 3);
  EXPECT_EQ(verdict.startRequests, 0) << verdict.text;
  EXPECT_EQ(verdict.strayBytes, 0) << verdict.text;
  EXPECT_NE(verdict.text.find("\"bytes\": 0"), std::string::npos) << verdict.text;
  EXPECT_FALSE(std::filesystem::exists(results_)) << ReadWholeFile(results_);
}

// A package signed by a trusted key burns, and every record names the key beside the MD5.
TEST_F(BurnCommand, SignedPackageBurnsAndItsRecordsNameTheSigner) {
  const std::string keys = dir_.Path() + "/keys";
  std::filesystem::create_directories(keys);
  std::string keyId;
  std::string error;
  ASSERT_TRUE(GenerateSigningKey(dir_.Path() + "/line.pem", keys + "/line.pub.pem", &keyId, &error))
      << error;
  std::string signedBy;
  ASSERT_TRUE(SignPackage(station_.package, dir_.Path() + "/line.pem", &signedBy, &error)) << error;
  std::ofstream(station_.root + "/tarvikdebug.ini") << "[SECURITY]\nTRUSTED_KEYS=" << keys << "\n";
  ASSERT_TRUE(sim_.Start(2, 3, dir_.Path(), {"--reference", station_.reference, "--timeout", "60"},
                         &error))
      << error;
  std::string output;
  EXPECT_EQ(burntest::RunProgram(Command({"--package", station_.package}), &output), 0) << output;
  ASSERT_EQ(sim_.Finish(std::chrono::milliseconds(5000)), 0) << sim_.Output();
  const auto lines = ReadLines(results_);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"package_md5\":\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"package_key_id\":\"" + keyId + "\""), std::string::npos) << line;
  }
}

// A locked station refuses every option that would override its settings, by name, before a
// port opens, and audits the attempt; a plain run burns and its records name the settings file's
// digest.
TEST_F(BurnCommand, LockedStationRefusesOverridesAndRecordsItsSettingsDigest) {
  std::string error;
  ASSERT_TRUE(sim_.Start(1, 3, dir_.Path(), {"--reference", station_.reference, "--timeout", "60"},
                         &error))
      << error;
  const std::string password = "Locked-Station-Pw-4401";
  {
    std::ofstream ini(station_.root + "/tarvikdebug.ini");
    ini << "[SECURITY]\nLOCKED=1\nENGINEER_PASSWORD=" << HashEngineerPassword(password, 2000)
        << "\n[SERIALPORTS]\n";
    for (const auto& [com, device] : sim_.Ports()) ini << "COM" << com << "=" << device << "\n";
  }
  const auto locked = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {burntest::SiblingProgram("corvane-burn"), "--root",
                                     station_.root, "--results", results_, "--wait-open", "2",
                                     "--wait-reopen", "5", "--package", station_.package};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  const std::vector<std::vector<std::string>> overrides = {
      {"--rate", "1500000"},           {"--silence-limit", "5"}, {"--full-erase"},
      {"--without", "app"},            {"--ports-file", sim_.PortsFile()},
  };
  for (const auto& extra : overrides) {
    SCOPED_TRACE(extra[0]);
    std::string output;
    EXPECT_EQ(burntest::RunProgram(locked(extra), &output), 2) << output;
    EXPECT_NE(output.find("the station is locked: " + extra[0]), std::string::npos) << output;
  }
  EXPECT_FALSE(std::filesystem::exists(results_));
  std::vector<std::string> refused;
  for (const auto& entry : std::filesystem::directory_iterator(station_.root + "/Logs")) {
    if (entry.path().filename().string().rfind("audit-", 0) != 0) continue;
    for (const std::string& line : ReadLines(entry.path().string())) {
      const auto json = nlohmann::json::parse(line);
      EXPECT_EQ(json["event"], "refused") << line;
      EXPECT_EQ(json["program"], "corvane-burn") << line;
      refused.push_back(json["key"]);
    }
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"--rate", "--silence-limit", "--full-erase",
                                               "--without", "--ports-file"}));

  std::string output;
  EXPECT_EQ(burntest::RunProgram(locked({"--wait-handshake", "200"}), &output), 0) << output;
  ASSERT_EQ(sim_.Finish(std::chrono::milliseconds(5000)), 0) << sim_.Output();
  const auto lines = ReadLines(results_);
  ASSERT_EQ(lines.size(), 1u);
  const std::string digest = SettingsDigest(
      std::filesystem::path(station_.root + "/tarvikdebug.ini").wstring());
  ASSERT_FALSE(digest.empty());
  EXPECT_EQ(nlohmann::json::parse(lines[0])["settings_digest"], digest) << lines[0];
  EXPECT_EQ(corvane_test::FilesContaining(dir_.path(), password), std::vector<std::string>{});
}

// One burn per station: while one corvane-burn runs, a second one on the same station folder
// is turned away before it opens a port, naming the first. The boards are the test's own
// terminals, so that it sees each start request as it comes.
TEST_F(BurnCommand, SecondBurnOnTheSameStationIsRefused) {
  corvane_test::PtyDevice boards[2];
  const std::string portsFile = dir_.Path() + "/ports.txt";
  std::ofstream(portsFile) << "COM3=" << boards[0].Device() << "\nCOM4=" << boards[1].Device()
                           << "\n";
  // The first waits a minute for an answer that never comes.
  const std::string log = dir_.Path() + "/first.log";
  const pid_t pid = Spawn(StationCommand(portsFile, {"--package", station_.package,
                                                     "--wait-handshake", "60000"}),
                          log);
  ASSERT_GT(pid, 0);

  // The first holds the station once its start requests reached both boards (the wait for them
  // only guards against a hang).
  const corvane_test::Bytes request = {'2', '\r', '\n'};
  for (auto& board : boards) {
    ASSERT_EQ(board.Read(request.size(), 120000), request) << ReadWholeFile(log);
  }
  std::string holder;
  std::getline(std::ifstream(station_.root + "/station.lock"), holder);
  EXPECT_EQ(holder, std::to_string(pid) + " corvane-burn");

  std::string output;
  EXPECT_EQ(burntest::RunProgram(StationCommand(portsFile, {"--package", station_.package,
                                                           "--wait-handshake", "200"}),
                                 &output),
            2)
      << output;
  EXPECT_NE(output.find("in use by pid " + std::to_string(pid) + " (corvane-burn)"),
            std::string::npos)
      << output;
  // The second has ended without a byte to the boards; the first asks again only after its
  // minute.
  for (auto& board : boards) EXPECT_TRUE(board.Read(1, 0).empty());

  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << ReadWholeFile(log);
}

// Without --results the records go to the day's file of the station's results folder, which
// RESULTS_DIR in [STATION] moves; a folder that cannot take them stops the run before any board.
TEST_F(BurnCommand, WithoutResultsTheRecordsGoToTheStationsDayFile) {
  const auto withoutResults = [](std::vector<std::string> argv) {
    const auto at = std::find(argv.begin(), argv.end(), "--results");
    argv.erase(at, at + 2);
    return argv;
  };
  const std::string ini = station_.root + "/tarvikdebug.ini";
  const std::string blocker = dir_.Path() + "/blocker";
  std::ofstream(blocker) << "a file, not a folder";
  const struct {
    const char* name;
    std::string settings;
    std::string folder;
  } cases[] = {
      {"station folder", "", station_.root + "/results"},
      {"relative RESULTS_DIR", "[STATION]\nRESULTS_DIR=line/records\n",
       station_.root + "/line/records"},
      {"absolute RESULTS_DIR", "[STATION]\nRESULTS_DIR=" + dir_.Path() + "/shared\n",
       dir_.Path() + "/shared"},
  };
  const std::string settings = ReadWholeFile(ini);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(ini, std::ios::trunc) << settings << c.settings;
    std::string error;
    ASSERT_TRUE(sim_.Start(2, 3, dir_.Path(),
                           {"--reference", station_.reference, "--timeout", "60"}, &error))
        << error;
    std::string output;
    EXPECT_EQ(
        burntest::RunProgram(withoutResults(Command({"--package", station_.package})), &output), 0)
        << output;
    ASSERT_EQ(sim_.Finish(std::chrono::milliseconds(5000)), 0) << sim_.Output();
    const auto lines = ReadLines(Corvane::DayFilePath(c.folder, std::time(nullptr)));
    ASSERT_EQ(lines.size(), 2u) << output;
    for (const auto& line : lines) {
      const auto record = nlohmann::json::parse(line);
      EXPECT_EQ(record["result"], "ok") << line;
      EXPECT_EQ(record["program"], "corvane-burn") << line;
    }
    EXPECT_FALSE(std::filesystem::exists(results_));
  }

  // root ignores permissions: a folder below a file is one nobody can make.
  std::ofstream(ini, std::ios::trunc) << settings << "[STATION]\nRESULTS_DIR=" << blocker
                                      << "/results\n";
  std::string error;
  ASSERT_TRUE(sim_.Start(2, 3, dir_.Path(), {"--reference", station_.reference, "--timeout", "60"},
                         &error))
      << error;
  std::string output;
  EXPECT_EQ(burntest::RunProgram(withoutResults(Command({"--package", station_.package})), &output),
            2)
      << output;
  EXPECT_NE(output.find("cannot write the records: " + blocker), std::string::npos) << output;
  sim_.Finish(std::chrono::milliseconds(0));
  for (int com : {3, 4}) EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), com).startRequests, 0);
}

// A station killed (SIGKILL) in the middle of a batch leaves the records of the boards that ended,
// each a whole line, and nothing torn: the next run appends to the same day's file cleanly.
TEST_F(BurnCommand, KilledMidBatchLeavesOnlyWholeRecords) {
  std::string error;
  // Half the boards answer slowly: they are still burning when the first records are written.
  ASSERT_TRUE(sim_.Start(8, 3, dir_.Path(),
                         {"--reference", station_.reference, "--timeout", "60", "--fault",
                          "COM7:slow=40", "--fault", "COM8:slow=40", "--fault", "COM9:slow=40",
                          "--fault", "COM10:slow=40"},
                         &error))
      << error;
  std::vector<std::string> argv = Command({"--package", station_.package});
  const auto at = std::find(argv.begin(), argv.end(), "--results");
  argv.erase(at, at + 2);
  const std::string day = Corvane::DayFilePath(station_.root + "/results", std::time(nullptr));
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(argv, log);
  ASSERT_GT(pid, 0);
  const bool someWritten =
      WaitUntil(std::chrono::seconds(60), [&] { return ReadLines(day).size() >= 2; });
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << ReadWholeFile(log);
  ASSERT_TRUE(someWritten) << ReadWholeFile(log);
  sim_.Finish(std::chrono::milliseconds(0));

  const std::string text = ReadWholeFile(day);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "a record was left torn:\n" << text;
  const auto lines = ReadLines(day);
  EXPECT_LT(lines.size(), 8u) << "killed after every board ended: nothing was tested";
  std::set<int> coms;
  for (const std::string& line : lines) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line;
    EXPECT_EQ(record["result"], "ok") << line;
    coms.insert(record["com"].get<int>());
  }
  EXPECT_EQ(coms.size(), lines.size()) << "a board recorded twice";
}

// The continuous mode from the command line: boards come and go in a socket whose device is a
// link, one line and one record per board, the end after --boards N.
class ContinuousCommand : public BurnCommand {
 protected:
  std::vector<std::string> ContinuousRun(std::vector<std::string> extra) const {
    extra.insert(extra.begin(),
                 {"--package", station_.package, "--continuous", "--request-interval", "40"});
    return StationCommand(portsFile_, std::move(extra));
  }
  void MakeSocket() {
    sockets_.emplace_back(dir_.Path() + "/by-path", 3);
    burntest::WritePortsFile(portsFile_, sockets_);
  }
  std::vector<std::string> BoardArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--reference", station_.reference, "--timeout", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string WorkDir(int round) const { return dir_.Path() + "/round" + std::to_string(round); }
  int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string portsFile_ = dir_.Path() + "/ports.txt";
  std::vector<burntest::Socket> sockets_;
  const std::chrono::milliseconds kLimit{60000};
};

// The second board cancels its transfer: it is recorded as failed, the run still ends after the
// limit, and the exit status says a board failed.
TEST_F(ContinuousCommand, RecordsEveryBoardAndEndsAfterTheBoardLimit) {
  MakeSocket();
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(ContinuousRun({"--boards", "2"}), log);
  ASSERT_GT(pid, 0);
  const std::vector<std::string> faults[] = {{}, {"--fault", "COM3:can=2.1"}};
  for (int round = 0; round < 2; ++round) {
    std::string error;
    ASSERT_TRUE(sockets_[0].Insert(WorkDir(round), BoardArgs(faults[round]), &error)) << error;
    const auto verdict = sockets_[0].TakeOut(kLimit);
    EXPECT_EQ(verdict.good, round == 0) << verdict.failure;
    // The operator puts the next board in once the station has seen this one go; the run
    // ends as the last board's burn ends.
    if (round == 0) {
      EXPECT_TRUE(WaitUntil(kLimit, [&] { return Removals(ReadLines(results_)).size() == 1; }))
          << ReadWholeFile(log);
    }
  }
  EXPECT_EQ(WaitExit(pid), 1) << ReadWholeFile(log);
  const std::string output = ReadWholeFile(log);
  EXPECT_NE(output.find("COM3 board 1: ok"), std::string::npos) << output;
  EXPECT_NE(output.find("COM3 board 2: failed [transfer] 发送异常，COM3终止了本次传输活动!"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("1 of 2 boards burned"), std::string::npos) << output;
  // Each board's record is written when its burn ends; its removal follows as a record of its
  // own that names the board. The run ends as the second board's burn ends, so only the first
  // board's removal is recorded.
  const auto all = ReadLines(results_);
  const auto lines = Burns(all);
  const auto removals = Removals(all);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(removals.size(), 1u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto record = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(record["com"], 3);
    EXPECT_EQ(record["slot"], 0);
    EXPECT_EQ(record["board"], static_cast<int>(i + 1));
    EXPECT_EQ(record["result"], i == 0 ? "ok" : "failed");
    EXPECT_EQ(record["removed"], false);
    EXPECT_EQ(record["device"], sockets_[0].Link());
    EXPECT_GT(record["burn_ms"].get<long long>(), 0);
    EXPECT_FALSE(record["items"].empty());
  }
  const auto removal = nlohmann::json::parse(removals[0]);
  EXPECT_EQ(removal["com"], 3);
  EXPECT_EQ(removal["slot"], 0);
  EXPECT_EQ(removal["board"], 1);
  EXPECT_GE(removal["wait_ms"].get<long long>(), 0);
  EXPECT_GE(removal["removal_ms"].get<long long>(), 0);
  const auto failed = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(failed["failure_class"], "transfer");
  EXPECT_EQ(failed["failure"], "发送异常，COM3终止了本次传输活动!");
}

TEST_F(ContinuousCommand, SigtermRecordsTheBoardInItsBurnAsStopped) {
  MakeSocket();
  std::string error;
  // Slow answers keep the board burning until the signal.
  ASSERT_TRUE(sockets_[0].Insert(WorkDir(0), BoardArgs({"--fault", "COM3:slow=30"}), &error))
      << error;
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(ContinuousRun({}), log);
  ASSERT_GT(pid, 0);
  // Progress lines show the burn has begun.
  ASSERT_TRUE(WaitUntil(kLimit, [&] { return ReadWholeFile(log).find("%") != std::string::npos; }))
      << ReadWholeFile(log);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 130) << ReadWholeFile(log);
  EXPECT_FALSE(sockets_[0].Pull().good);
  const auto lines = ReadLines(results_);
  ASSERT_EQ(lines.size(), 1u);
  const auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["result"], "stopped");
  EXPECT_EQ(record["removed"], false);
  EXPECT_EQ(record["board"], 1);
  EXPECT_NE(ReadWholeFile(log).find("COM3 board 1: stopped"), std::string::npos)
      << ReadWholeFile(log);
}

// A board that never acknowledges the end of the burn is recorded failed with its own class in
// continuous mode too, and the socket takes the next board.
TEST_F(ContinuousCommand, BoardThatNeverConfirmsTheEndIsRecordedFailed) {
  MakeSocket();
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(ContinuousRun({"--boards", "2"}), log);
  ASSERT_GT(pid, 0);
  std::string error;
  // The board stays in its socket, silent, until the station has recorded it.
  ASSERT_TRUE(sockets_[0].Insert(WorkDir(0), BoardArgs({"--fault", "COM3:end=never", "--linger",
                                                        "60000"}),
                                 &error))
      << error;
  EXPECT_TRUE(WaitUntil(kLimit, [&] {
    return ReadWholeFile(log).find("COM3 board 1: failed") != std::string::npos;
  })) << ReadWholeFile(log);
  EXPECT_FALSE(sockets_[0].Pull().good);
  ASSERT_TRUE(sockets_[0].Insert(WorkDir(1), BoardArgs(), &error)) << error;
  EXPECT_TRUE(sockets_[0].TakeOut(kLimit).good);
  EXPECT_EQ(WaitExit(pid), 1) << ReadWholeFile(log);
  const auto lines = Burns(ReadLines(results_));
  ASSERT_EQ(lines.size(), 2u) << ReadWholeFile(log);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["result"], "failed");
  EXPECT_EQ(first["failure_class"], "unconfirmed end");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["result"], "ok");
}

// The simulator's board is burned and the simulator ends; its terminal's number goes to another
// program. The station keeps looking for the socket's device under the same name, finds a
// terminal it was not given, says so on the socket's line and sends it nothing.
TEST_F(ContinuousCommand, TerminalOfAnotherProgramUnderTheSocketsNameGetsNoByte) {
  std::string error;
  ASSERT_TRUE(sim_.Start(1, 3, dir_.Path(), BoardArgs(), &error)) << error;
  const std::string device = sim_.Ports().at(3);
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(StationCommand(sim_.PortsFile(), {"--package", station_.package,
                                                            "--continuous", "--request-interval",
                                                            "40"}),
                          log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(kLimit, [&] { return ReadLines(results_).size() == 1; }))
      << ReadWholeFile(log);
  ASSERT_EQ(sim_.Finish(kLimit), 0) << sim_.Output();

  // Terminals are numbered from the lowest free one: open them until one has the number.
  std::vector<std::unique_ptr<corvane_test::PtyDevice>> terminals;
  corvane_test::PtyDevice* other = nullptr;
  while (!other && terminals.size() < 64) {
    terminals.push_back(std::make_unique<corvane_test::PtyDevice>());
    if (terminals.back()->Device() == device) other = terminals.back().get();
  }
  if (!other) {
    kill(pid, SIGTERM);
    WaitExit(pid);
    GTEST_SKIP() << "another program took " << device;
  }
  ASSERT_TRUE(WaitUntil(kLimit, [&] {
    return ReadWholeFile(log).find("COM3: 非本插座设备，未通信") != std::string::npos;
  })) << ReadWholeFile(log);
  // Several more looks at the socket's name, none of which sends a byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(other->Read(1, 200).empty());
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 130) << ReadWholeFile(log);
  EXPECT_EQ(Burns(ReadLines(results_)).size(), 1u);
  // The station's log says which device it was.
  std::string stationLog;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(station_.root + "/Logs", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) stationLog += ReadWholeFile(it->path().string());
  }
  EXPECT_NE(stationLog.find("COM3 (" + device + "): not the socket's device"), std::string::npos)
      << stationLog;
}

// Sockets named by the kernel's names get a warning as the mode starts; the mode runs on.
TEST_F(ContinuousCommand, KernelNamedSocketIsWarnedAbout) {
  corvane_test::PtyDevice adapter;
  const std::string kernelName = dir_.Path() + "/ttyACM2";
  std::filesystem::create_symlink(adapter.Device(), kernelName);
  std::ofstream(portsFile_) << "COM5=" << kernelName << "\n";
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(ContinuousRun({}), log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(kLimit, [&] {
    return ReadWholeFile(log).find("以下插座按内核设备名配置") != std::string::npos;
  })) << ReadWholeFile(log);
  const std::string output = ReadWholeFile(log);
  EXPECT_NE(output.find("corvane-ports"), std::string::npos) << output;
  EXPECT_NE(output.find("COM5 (" + kernelName + ")"), std::string::npos) << output;
  // The mode runs: the socket is asked for its board.
  EXPECT_FALSE(adapter.Read(3, 5000).empty());
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 130) << ReadWholeFile(log);
}

// A crash (SIGKILL) after boards have burned but before they were taken out loses none of their
// records: each board whose burn ended has its record, whole.
TEST_F(ContinuousCommand, SigkillLosesNoRecordOfABurnThatEnded) {
  sockets_.emplace_back(dir_.Path() + "/by-path", 3);
  sockets_.emplace_back(dir_.Path() + "/by-path", 4);
  burntest::WritePortsFile(portsFile_, sockets_);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    std::string error;
    // The boards stay in their sockets, their lines open, until the end of the test.
    ASSERT_TRUE(sockets_[i].Insert(WorkDir(static_cast<int>(i)), BoardArgs({"--linger", "600000"}),
                                   &error))
        << error;
  }
  // The first start request finds each board at once; the next one, which would find it gone,
  // is minutes away: the station is killed while the burned boards are still in.
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(ContinuousRun({"--request-interval", "600000"}), log);
  ASSERT_GT(pid, 0);
  for (auto& socket : sockets_) {
    EXPECT_TRUE(socket.WaitForBoardEnd(kLimit)) << "COM" << socket.Com();
  }
  // Written as the burns end; a station that records a board only once it is out writes
  // nothing here until its next request.
  const bool written = WaitUntil(kLimit, [&] { return Burns(ReadLines(results_)).size() >= 2; });
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
  EXPECT_TRUE(written) << ReadWholeFile(log);
  EXPECT_EQ(ReadWholeFile(log).find("taken out"), std::string::npos) << ReadWholeFile(log);
  std::set<int> recorded;
  for (const std::string& line : Burns(ReadLines(results_))) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["result"], "ok") << line;
    recorded.insert(record["com"].get<int>());
  }
  for (auto& socket : sockets_) {
    EXPECT_TRUE(socket.Pull().good) << "COM" << socket.Com();
    EXPECT_EQ(recorded.count(socket.Com()), 1u) << "COM" << socket.Com() << " burned, no record";
  }
}

// --boards N counts every board that ended, whatever happened to it: a board that came with its
// device and never answered is one of them, so the run ends by itself with every board recorded
// once.
TEST_F(ContinuousCommand, BoardThatNeverAnswersStillCountsTowardsTheLimit) {
  const std::string work = dir_.Path() + "/sim";
  std::filesystem::create_directories(work);
  std::string error;
  ASSERT_TRUE(sim_.Start(2, 3, work,
                         BoardArgs({"--rounds", "2", "--links", work + "/links", "--swap-ms", "300",
                                    "--give-up-ms", "800", "--fault", "COM4@1:start=never"}),
                         &error))
      << error;
  const std::string log = dir_.Path() + "/burn.log";
  const pid_t pid = Spawn(StationCommand(sim_.PortsFile(), {"--package", station_.package,
                                                            "--continuous", "--boards", "4"}),
                          log);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid), 1) << ReadWholeFile(log);
  sim_.Finish(kLimit);
  const auto lines = Burns(ReadLines(results_));
  ASSERT_EQ(lines.size(), 4u) << ReadWholeFile(log);
  std::map<std::pair<int, int>, int> seen;
  for (const auto& line : lines) {
    const auto record = nlohmann::json::parse(line);
    const int com = record["com"];
    const int board = record["board"];
    ++seen[{com, board}];
    const bool silent = com == 4 && board == 1;
    EXPECT_EQ(record["result"], silent ? "failed" : "ok") << line;
    if (silent) {
      EXPECT_EQ(record["failure_class"], "handshake") << line;
    }
  }
  for (int com : {3, 4}) {
    for (int board : {1, 2}) {
      EXPECT_EQ((seen[{com, board}]), 1) << "COM" << com << " board " << board;
    }
  }
  EXPECT_NE(ReadWholeFile(log).find("3 of 4 boards burned"), std::string::npos)
      << ReadWholeFile(log);
}

}  // namespace
