// How fast the simulated boards take a burn: the board's own cost per packet, and twelve boards
// on pseudo-terminals fed at full speed by twelve station threads.
#include <benchmark/benchmark.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board.h"
#include "board_sim/board_report.h"
#include "board_sim/simulator.h"
#include "host_line.h"
#include "station_double.h"

namespace {

using namespace boardsim_test;

// Times one board's own handling of a packet, with no line in between: its answers only add to a
// byte count, and its rate callback always reports 115200.
void BM_BoardPacket(benchmark::State& state) {
  boardsim::BoardSettings settings;
  settings.headerPosition = INT_MAX;  // items without end, so memory stays bounded
  std::uint64_t answered = 0;
  auto now = boardsim::Board::Clock::now();
  boardsim::Board board(
      settings, [&answered](std::span<const std::uint8_t> b) { answered += b.size(); },
      [] { return 115200u; }, now);
  const std::string start = "2\r\n";
  board.Receive(std::span(reinterpret_cast<const std::uint8_t*>(start.data()), start.size()), now);
  // 256 KiB of random bytes (seed 1) as item packets, built once and fed again and again.
  const std::vector<Bytes> packets = ItemPackets(RandomBytes(256 * 1024, 1));
  const std::uint8_t eot[] = {0x04};
  std::size_t next = 0;
  for (auto _ : state) {
    board.Receive(packets[next], now);
    // After the last packet an EOT closes the item and the same packets start over, so iterations
    // may outnumber packets.
    if (++next == packets.size()) {
      board.Receive(eot, now);
      next = 0;
    }
  }
  // Each iteration is counted as 1024 payload bytes, one packet's worth.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_BoardPacket);

void BM_TwelveBoardsOverPty(benchmark::State& state) {
  constexpr int kBoards = 12;
  // Arg(1024) gives a 1 MiB application item per board.
  const std::size_t appSize = static_cast<std::size_t>(state.range(0)) * 1024;
  std::vector<Burn> burns;
  for (int i = 0; i < kBoards; ++i) {
    // Each board gets its own seeds, so no two burns carry the same bytes.
    Burn burn = LegacyBurn(921600, 500 + static_cast<std::uint32_t>(i));
    burn.items[3].data = RandomBytes(appSize, 900 + static_cast<std::uint32_t>(i));
    // The header item is rebuilt so that it declares the new application size.
    burn.items[1].data = LegacyHeader(
        921600, {{0, 0, 1500, 0}, {1, 0, static_cast<std::uint32_t>(appSize), 0}, {5, 0, 10, 0}});
    burns.push_back(std::move(burn));
  }
  std::vector<std::uint32_t> turnaround;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    boardsim::SimulatorSettings settings;
    settings.boards = kBoards;
    settings.board.cCadence = std::chrono::milliseconds(5);
    settings.linger = {};
    // A fresh simulator, with fresh ports, for every iteration.
    boardsim::Simulator sim(settings);
    std::string error;
    if (!sim.Open(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    bool good = false;
    std::thread boards([&] { good = sim.Run(); });
    {
      std::vector<std::jthread> stations;
      const auto ports = sim.Ports();
      for (std::size_t i = 0; i < ports.size(); ++i) {
        stations.emplace_back([&, i] {
          HostLine line(ports[i].path);
          PlayBurnOverLine(line, burns[i]);
        });
      }
    }
    boards.join();
    if (!good) {
      state.SkipWithError("a board's verdict is bad");
      return;
    }
    // Turnarounds gather over all iterations and are summarised once, after the loop.
    for (const auto& r : sim.Reports()) {
      turnaround.insert(turnaround.end(), r.turnaroundUs.begin(), r.turnaroundUs.end());
      bytes += r.bytes;
    }
  }
  const auto t = boardsim::Summarise(turnaround);
  state.counters["turnaround_median_us"] = t.medianUs;
  state.counters["turnaround_p99_us"] = t.p99Us;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Wall time is used because the work runs on threads other than the benchmark's.
BENCHMARK(BM_TwelveBoardsOverPty)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
