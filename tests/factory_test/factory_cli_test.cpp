// corvane-burn --factory --test against the board simulator: the factory burn, then the tests on
// every board, the per-board table, the results file and the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "burn_support.h"
#include "test_environment.h"

namespace {

// A missing or unreadable file gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a factory station and a board simulator in its own temporary folder, and a
// results file there.
class FactoryTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t seed = corvane_test::Seed();
    station_ = burntest::MakeStation(dir_.Path(), burntest::Layout::Factory, seed, 12 * 1024);
    // A station section is appended, so every results record should carry the id line-7.
    std::ofstream(station_.root + "/tarvikdebug.ini", std::ios::app) << "[STATION]\nSTATIONID=line-7\n";
  }

  // The short waits keep the runs brief. The extra arguments go last, after the fixed options.
  std::vector<std::string> Command(std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        burntest::SiblingProgram("corvane-burn"), "--root", station_.root, "--ports-file",
        sim_.PortsFile(), "--results", results_, "--factory", "--test", "--wait-handshake", "200",
        "--wait-open", "2", "--wait-reopen", "5", "--wait-mic", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // A failed start is reported through EXPECT and returned as false, so the caller can stop with
  // ASSERT.
  bool StartSim(int boards, std::vector<std::string> faults) {
    std::vector<std::string> args = {"--factory", "--reference", station_.reference, "--timeout",
                                     "60"};
    for (const std::string& fault : faults) {
      args.push_back("--fault");
      args.push_back(fault);
    }
    std::string error;
    const bool started = sim_.Start(boards, 3, dir_.Path(), args, &error);
    EXPECT_TRUE(started) << error;
    return started;
  }

  burntest::TempDir dir_{"corvane_factory_cli"};
  burntest::Station station_;
  burntest::BoardSim sim_;
  // This initializer uses dir_, which is declared, and so built, before it.
  std::string results_ = dir_.Path() + "/results.jsonl";
};

TEST_F(FactoryTestCommand, EveryBoardPassesEveryTest) {
  ASSERT_TRUE(StartSim(2, {}));
  std::string output;
  // Exit status 0 means every board passed every test.
  EXPECT_EQ(burntest::RunProgram(Command({}), &output), 0) << output;
  EXPECT_TRUE(Has(output, "2 of 2 boards passed the factory test")) << output;
  EXPECT_TRUE(Has(output, "测试完成！")) << output;
  int testLines = 0;
  for (const std::string& line : Lines(results_)) {
    if (!Has(line, "\"kind\":\"factory-test\"")) continue;
    ++testLines;
    EXPECT_TRUE(Has(line, "\"tests\":{\"uart test\":\"pass\",\"adc test\":\"pass\","
                          "\"mic test\":\"pass\",\"gpio test\":\"pass\"}"))
        << line;
    EXPECT_TRUE(Has(line, "\"result\":\"ok\"")) << line;
  }
  EXPECT_EQ(testLines, 2);
  // Burn and test records alike name the station.
  const auto lines = Lines(results_);
  // Two boards give one burn record and one test record each.
  EXPECT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) EXPECT_TRUE(Has(line, "\"station\":\"line-7\"")) << line;
  EXPECT_EQ(sim_.Finish(std::chrono::milliseconds(10000)), 0) << sim_.Output();
}

TEST_F(FactoryTestCommand, AFailedOrSilentTestFailsTheRun) {
  // On COM4 the adc test fails and the gpio test never answers.
  ASSERT_TRUE(StartSim(2, {"COM4:adc=fail,gpio=silent"}));
  std::string output;
  // A short limit ends the silent test; answering boards are not held to it.
  EXPECT_EQ(burntest::RunProgram(Command({"--test-limit", "500"}), &output), 1) << output;
  EXPECT_TRUE(Has(output, "1 of 2 boards passed the factory test")) << output;
  bool sawCom4 = false;
  for (const std::string& line : Lines(results_)) {
    if (!Has(line, "\"kind\":\"factory-test\"") || !Has(line, "\"com\":4")) continue;
    sawCom4 = true;
    EXPECT_TRUE(Has(line, "\"adc test\":\"fail\"")) << line;
    EXPECT_TRUE(Has(line, "\"gpio test\":\"timeout\"")) << line;
    EXPECT_TRUE(Has(line, "\"result\":\"failed\"")) << line;
  }
  EXPECT_TRUE(sawCom4);
  // The table: COM4's row with its outcomes.
  bool row = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // rfind at position 0 matches only lines that start with COM4 and a blank.
    if (line.rfind("COM4 ", 0) == 0 && Has(line, "timeout") && Has(line, "failed")) row = true;
  }
  EXPECT_TRUE(row) << output;
}

TEST(FactoryTestCommandLine, RejectsBadUse) {
  const std::vector<std::vector<std::string>> cases = {
      {"--test"},  // without --factory
      {"--factory", "--test", "--test-limit", "soon"},
      {"--factory", "--test", "--wait-mic"},
      {"--factory", "--test=1"},
  };
  // Each misuse must end with exit status 2, the status distinct from a failed test run.
  for (const auto& args : cases) {
    std::vector<std::string> argv = {burntest::SiblingProgram("corvane-burn")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(burntest::RunProgram(argv, &output), 2) << args[0] << " " << output;
  }
}

}  // namespace
