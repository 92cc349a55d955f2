// corvane-board-sim playing the operator: several boards per socket in turn, the silence of an
// empty socket, devices that come and go with their boards, and boards left in their socket.
#include <signal.h>
#include <termios.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "host_line.h"
#include "sim_run.h"
#include "station_double.h"

namespace boardsim_test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr int kAnswerMs = 20;                               // a start request's answer, when a board is in
constexpr std::chrono::milliseconds kBoardLimit(20000);     // for the next board to come
constexpr std::chrono::milliseconds kSwap(300);

// Sends start requests until a board answers, as the station waiting for a board does.
bool WaitForBoard(HostLine& line) {
  static constexpr std::uint8_t kStart[] = {'2', '\r', '\n'};
  tcflush(line.Fd(), TCIFLUSH);
  for (const auto until = Clock::now() + kBoardLimit; Clock::now() < until;) {
    if (!line.Write(kStart)) return false;
    if (line.WaitFor('C', kAnswerMs)) return true;
  }
  return false;
}

// Waits until `path` exists (or no longer does, with present = false).
bool WaitForLink(const std::string& path, bool present) {
  for (const auto until = Clock::now() + kBoardLimit; Clock::now() < until;) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(BoardSimRoundsTest, EachBoardOfEachRoundIsJudgedOnItsOwnAfterASilentSwap) {
  constexpr int kRounds = 3;
  const Burn burn = LegacyBurn(921600, 31);
  SimRun sim;
  for (const Item& item : burn.items) sim.dir.Write(item.file, item.data);
  ASSERT_TRUE(sim.Start(2, 3, {"--reference", sim.dir.Path(), "--rounds", std::to_string(kRounds),
                               "--swap-ms", std::to_string(kSwap.count()), "--write-ms", "0-3",
                               "--fault", "COM4@2:can=2", "--timeout", "60"}));
  std::map<int, std::vector<std::string>> results;
  std::map<int, std::vector<std::chrono::milliseconds>> waits;  // from a burn's end to the next board
  {
    std::vector<std::jthread> stations;
    for (const int com : {3, 4}) {
      // Each station fills only its own lists, made here.
      stations.emplace_back([&burn, &result = results[com], &waited = waits[com], port = sim.ports[com]] {
        HostLine line(port);
        auto lastEnd = Clock::now();
        for (int round = 1; round <= kRounds; ++round) {
          line.SetRate(115200);
          if (!WaitForBoard(line)) {
            result.push_back("no board");
            return;
          }
          waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastEnd));
          result.push_back(PlayBurnOverLine(line, burn));
          lastEnd = Clock::now();
        }
      });
    }
  }
  EXPECT_EQ(sim.child->Wait(kExitMs), 1) << sim.Stderr();  // one board failed
  EXPECT_THAT(results[3], ::testing::ElementsAre("", "", ""));
  EXPECT_THAT(results[4], ::testing::ElementsAre("", "boot.bin: answer 24", ""));  // CAN
  for (const int com : {3, 4}) {
    ASSERT_EQ(waits[com].size(), 3u);
    // The next board cannot answer before the swap is over (a margin for the station's own
    // reading of the last answer).
    EXPECT_GE(waits[com][1], kSwap / 2);
    EXPECT_GE(waits[com][2], kSwap / 2);
  }
  EXPECT_FALSE(std::filesystem::exists(sim.dir.File("results/COM3.json")));
  for (const int com : {3, 4}) {
    for (int round = 1; round <= kRounds; ++round) {
      const std::string verdict = sim.Result(com, round);
      SCOPED_TRACE(verdict);
      EXPECT_EQ(Field(verdict, "round"), std::to_string(round));
      const bool failing = com == 4 && round == 2;
      EXPECT_EQ(Field(verdict, "verdict"), failing ? "\"bad\"" : "\"good\"");
      EXPECT_EQ(Field(verdict, "faults"), failing ? "[\"can=2\"]" : "[]");
      const int writeMs = std::stoi(Field(verdict, "write_ms"));
      EXPECT_GE(writeMs, 0);
      EXPECT_LE(writeMs, 3);
      // Each packet waits for its flash write before its ACK.
      EXPECT_GE(std::stod(Field(verdict, "elapsed_ms")), writeMs * std::stoi(Field(verdict, "packets")));
    }
  }
  EXPECT_THAT(sim.Result(4, 2), HasSubstr("fault: transfer cancelled with CAN at item 1 (boot.bin) packet 2"));
  EXPECT_THAT(sim.Stderr(), HasSubstr("COM4 board 2 "));
  EXPECT_THAT(sim.Stderr(), HasSubstr("5 of 6 boards good"));
}

TEST(BoardSimRoundsTest, DevicesComeAndGoWithTheirBoardsUnderStableLinks) {
  const Burn burn = LegacyBurn(921600, 32);
  SimRun sim;
  const std::string links = sim.dir.Path() + "/by-path";
  ASSERT_TRUE(sim.Start(1, 3, {"--rounds", "2", "--links", links, "--swap-ms", "100", "--timeout", "60"}));
  const std::string link = links + "/COM3";
  EXPECT_EQ(sim.dir.Read("ports.txt"), "COM3=" + link + "\n");
  EXPECT_EQ(sim.ports[3], link);
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_THAT(std::filesystem::read_symlink(link).string(), ::testing::StartsWith("/dev/pts/"));
  {
    HostLine first(link);
    EXPECT_EQ(PlayBurnOverLine(first, burn), "");
    ASSERT_TRUE(WaitForLink(link, false));
    EXPECT_EQ(first.ReadByte(5000), -2);  // the device went with its board
  }
  ASSERT_TRUE(WaitForLink(link, true));
  HostLine second(link);
  EXPECT_EQ(PlayBurnOverLine(second, burn), "");
  EXPECT_EQ(sim.child->Wait(kExitMs), 0) << sim.Stderr();
  EXPECT_FALSE(std::filesystem::exists(link));  // no board, no device
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(Field(sim.Result(3, round), "verdict"), "\"good\"") << sim.Result(3, round);
    EXPECT_EQ(Field(sim.Result(3, round), "port"), "\"" + link + "\"");
  }
}

TEST(BoardSimRoundsTest, ABoardLeftInItsBootLoaderAnswersAgainAndABurnOfItIsAFault) {
  const Burn burn = LegacyBurn(921600, 33);
  SimRun sim;
  ASSERT_TRUE(sim.Start(1, 3, {"--after-burn", "loader", "--stay-ms", "60000", "--timeout", "120"}));
  HostLine line(sim.ports[3]);
  ASSERT_EQ(PlayBurnOverLine(line, burn), "");
  line.SetRate(115200);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitForBoard(line)) << "the board stays and answers";
  ASSERT_TRUE(line.Write(Packet(1, burn.items[0].data)));
  ASSERT_TRUE(WaitForBoard(line));  // answered after the packet, so the packet was taken in
  kill(sim.child->Pid(), SIGTERM);
  EXPECT_EQ(sim.child->Wait(kExitMs), 1);
  const std::string verdict = sim.Result(3);
  EXPECT_EQ(Field(verdict, "verdict"), "\"bad\"") << verdict;
  EXPECT_EQ(Field(verdict, "finished"), "true");
  EXPECT_EQ(Field(verdict, "failure"), "\"burned twice: a packet came after the burn had ended\"");
  EXPECT_GE(std::stoi(Field(verdict, "start_requests_after_burn")), 4);
}

TEST(BoardSimRoundsTest, ABoardThatStaysLeavesAfterItsStayAndTheNextOneComes) {
  const Burn burn = LegacyBurn(921600, 34);
  SimRun sim;
  ASSERT_TRUE(sim.Start(1, 3, {"--rounds", "2", "--after-burn", "loader", "--stay-ms", "300",
                               "--swap-ms", "100", "--timeout", "60"}));
  HostLine line(sim.ports[3]);
  ASSERT_EQ(PlayBurnOverLine(line, burn), "");
  line.SetRate(115200);
  ASSERT_TRUE(WaitForBoard(line)) << "the burned board is still in its socket";
  // Its verdict is written as it leaves.
  const std::string first = sim.dir.File("results/COM3-r1.json");
  for (const auto until = Clock::now() + kBoardLimit; !std::filesystem::exists(first) && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(WaitForBoard(line));
  EXPECT_EQ(PlayBurnOverLine(line, burn), "");
  EXPECT_EQ(sim.child->Wait(kExitMs), 0) << sim.Stderr();
  EXPECT_EQ(Field(sim.Result(3, 1), "verdict"), "\"good\"") << sim.Result(3, 1);
  EXPECT_GE(std::stoi(Field(sim.Result(3, 1), "start_requests_after_burn")), 1);
  EXPECT_EQ(Field(sim.Result(3, 2), "verdict"), "\"good\"") << sim.Result(3, 2);
}

TEST(BoardSimRoundsTest, RandomFaultsAreDrawnPerBoardFromTheSeed) {
  // No station: the boards wait for their start request until the time limit, so only the first
  // board of each socket comes.
  std::vector<std::string> faults[2];
  for (auto& drawn : faults) {
    SimRun sim;
    ASSERT_TRUE(sim.Start(4, 3, {"--rounds", "2", "--random-faults", "1", "--seed", "5",
                                 "--write-ms", "10-20", "--timeout", "0.2"}));
    EXPECT_EQ(sim.child->Wait(kExitMs), 1);
    EXPECT_THAT(sim.Stderr(), HasSubstr("4 boards never came"));
    for (int com = 3; com <= 6; ++com) {
      const std::string verdict = sim.Result(com, 1);
      drawn.push_back(Field(verdict, "faults") + " " + Field(verdict, "write_ms"));
      EXPECT_TRUE(std::regex_match(drawn.back(),
                                   std::regex(R"(\["(nak|corrupt|can|byte)=[1-6]"\] (1[0-9]|20))")))
          << drawn.back();
      EXPECT_FALSE(std::filesystem::exists(sim.dir.File("results/COM" + std::to_string(com) + "-r2.json")));
    }
  }
  EXPECT_EQ(faults[0], faults[1]);
}

}  // namespace
}  // namespace boardsim_test
