// Twelve boards burned at once at full speed, one station thread per board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "host_line.h"
#include "station_double.h"

namespace boardsim_test {
namespace {

using corvane_test::ChildProcess;

TEST(TwelveBoardsTest, AllBurnAtOnce) {
  constexpr std::size_t kBoards = 12;
  const std::uint32_t seed = 1212;
  std::printf("seed %u\n", seed);
  TempDir dir;
  std::vector<Burn> burns;
  for (std::size_t i = 0; i < kBoards; ++i) {
    Burn burn = LegacyBurn(921600, seed + static_cast<std::uint32_t>(i));
    // Item 3, app.bin, grows to 256 KiB so that all twelve transfers overlap for a long time. Item
    // 1 is rebuilt to match, because the header's sizes must agree with the items.
    burn.items[3].data = RandomBytes(256 * 1024, seed + 100 + static_cast<std::uint32_t>(i));
    burn.items[1].data = LegacyHeader(921600, {{0, 0, 1500, 0}, {1, 0, 256 * 1024, 0}, {5, 0, 10, 0}});
    burns.push_back(burn);
  }
  ChildProcess::Setup setup;
  setup.argv = {BOARD_SIM_PROGRAM, "--boards", std::to_string(kBoards), "--ports-file",
                dir.Path() + "/ports", "--results", dir.Path() + "/results", "--timeout", "60",
                "--c-cadence", "5"};
  setup.captureStdout = true;
  setup.stderrFile = dir.Path() + "/stderr";
  ChildProcess sim(setup);
  std::vector<std::string> paths;
  while (auto line = sim.ReadLine(std::chrono::milliseconds(10000))) {
    if (*line == "ready") break;
    // Each line before "ready" names one board; its device path follows the '='.
    paths.push_back(line->substr(line->find('=') + 1));
  }
  ASSERT_EQ(paths.size(), kBoards);

  std::vector<std::string> outcomes(kBoards);
  {
    // The jthreads join when this block ends, so every outcome is written before the checks below
    // read it.
    std::vector<std::jthread> stations;
    for (std::size_t i = 0; i < kBoards; ++i) {
      // Each thread writes only outcomes[i]; paths and burns are only read while the threads run.
      stations.emplace_back([&, i] {
        HostLine line(paths[i]);
        outcomes[i] = PlayBurnOverLine(line, burns[i]);
      });
    }
  }
  for (std::size_t i = 0; i < kBoards; ++i) EXPECT_EQ(outcomes[i], "") << "board " << i;
  // The simulator is waited for only after every station has ended, and it must exit with 0.
  EXPECT_EQ(sim.Wait(std::chrono::milliseconds(60000)), 0);
  const std::string summary = dir.Read("stderr");
  EXPECT_THAT(summary, ::testing::HasSubstr("12 of 12 boards good"));
  std::printf("%s", summary.c_str());
}

}  // namespace
}  // namespace boardsim_test
