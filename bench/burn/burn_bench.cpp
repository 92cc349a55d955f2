// What an operator feels of a burn: twelve boards on simulated lines, burned by the controller in
// this process.
//   Unpaced:     wall time of a 4 MiB package on twelve boards, and the station's CPU time per
//                MiB delivered (aim: 30 ms); the package's preparation, once per burn, on its own.
//   Turnaround:  the boards' own measure of the host, from an ACK to the next packet's first byte,
//                with twelve ports busy (median and 99th percentile; aims: 150 us and 1 ms).
//   Paced:       lines paced at 1 500 000 and 3 000 000 baud; each board timed from its first
//                packet to its end. One board should reach 97 % of what XMODEM-1K can carry on the
//                line (1024 of every 1029 bytes), and twelve boards take at most 1.03 times as long
//                as one. Where each packet's time goes, one board and twelve: the packet's bytes on
//                the line, the board's side (from the packet's last byte on the line to its ACK
//                written, the ACK's own line time included), the host turnaround (from the ACK
//                written to the next packet's first byte read, split into the station's CPU time
//                and its waiting: wake-ups, scheduling, the line's hops) and the rest (item ends,
//                rate change, what the per-packet measures miss).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <regex>

#include "burn_support.h"
#include "core/BurnController.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

using namespace Corvane;

[[maybe_unused]] const bool kTimeZonePinned = (corvane_test::PinTimeZone(), true);
using std::chrono::milliseconds;

constexpr uint32_t kSeed = 20240611;
constexpr size_t kPacketBytes = 1024;
constexpr size_t kFrameBytes = kPacketBytes + 5;

class OutcomeView : public BurnView {
 public:
  void OnRowsRebuilt(const std::vector<int>&, const std::vector<RowColour>&) override {}
  void OnRowText(int, const std::wstring&) override {}
  void OnRowColour(int, RowColour) override {}
  void OnButtons(const ButtonsState& buttons) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (buttons.state == UI_BURNING) m_burning = true;
    if (buttons.state == UI_IDLE && m_burning) m_done = true;
    m_changed.notify_all();
  }
  void OnPortFinished(const PortOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_outcomes.push_back(outcome);
  }
  bool WaitDone(milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [this] { return m_done; });
  }
  std::vector<PortOutcome> Outcomes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_outcomes;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_burning = false;
  bool m_done = false;
  std::vector<PortOutcome> m_outcomes;
};

// The machine is shared: figures are read against its load.
void PrintLoad(const char* what) {
  double load[3] = {};
  if (getloadavg(load, 3) == 3) {
    std::printf("%s: load average %.2f %.2f %.2f\n", what, load[0], load[1], load[2]);
  }
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct BurnRun {
  bool ok = false;
  std::string error;
  double wallSeconds = 0;     // burn button to idle
  double cpuSeconds = 0;      // this process during the burn, the package's preparation left out
  double prepareCpuSeconds = 0;  // the package's preparation, once per burn
  uint64_t payloadBytes = 0;  // over all boards
  std::vector<PortOutcome> outcomes;
  std::string simOutput;
};

// One burn of `boards` simulated boards with a package of `packageBytes`, waits shortened.
BurnRun Burn(int boards, size_t packageBytes, int highRate, std::vector<std::string> simArgs) {
  BurnRun run;
  struct SinkReset {
    ~SinkReset() {
      Zemora::SetMessageSink(nullptr);
      Zemora::SetTraceSink(nullptr);
      SetStationRoot(L"");
    }
  } sinkReset;
  Zemora::SetTraceSink([](const std::string&) {});
  Zemora::SetMessageSink([&run](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
    run.error = Zemora::Unicode_to_UTF8(text);
  });
  burntest::TempDir dir("corvane_bench");
  const auto station = burntest::MakeStation(dir.Path(), burntest::Layout::PartitionDigest, kSeed,
                                             packageBytes, 115200, highRate);
  SetStationRoot(Zemora::ANSI_to_Unicode(station.root));
  LoadStationSettings();
  burntest::BoardSim sim;
  simArgs.insert(simArgs.end(), {"--reference", station.reference, "--timeout", "300"});
  if (!sim.Start(boards, 3, dir.Path(), simArgs, &run.error)) return run;

  OutcomeView view;
  BurnTimings timings;
  timings.handshakeWait = milliseconds(200);
  timings.openSettle = milliseconds(1);
  timings.reopenWait = milliseconds(1);
  {
    const auto devices = sim.Ports();
    BurnController controller(view, timings, [devices](int com) { return devices.at(com); });
    const std::wstring package = Zemora::ANSI_to_Unicode(station.package);
    controller.SetPrepare([package, &run](bool factory) {
      const double before = CpuSeconds();
      const bool prepared = PrepareImages(factory, package, false, false);
      run.prepareCpuSeconds = CpuSeconds() - before;
      return prepared;
    });
    std::vector<int> ports;
    for (const auto& [com, device] : devices) ports.push_back(com);
    controller.SetComPorts(ports);
    const double cpuBefore = CpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    if (!controller.PressBurn() || !view.WaitDone(milliseconds(600000))) {
      if (run.error.empty()) run.error = "the burn did not end";
      return run;
    }
    run.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.cpuSeconds = CpuSeconds() - cpuBefore - run.prepareCpuSeconds;
  }
  run.outcomes = view.Outcomes();
  run.ok = static_cast<int>(run.outcomes.size()) == boards;
  for (const auto& outcome : run.outcomes) {
    run.ok = run.ok && outcome.success;
    run.payloadBytes += outcome.payloadBytes;
  }
  run.ok = run.ok && sim.Finish(milliseconds(20000)) == 0;
  run.simOutput = sim.Output();
  if (!run.ok && run.error.empty()) run.error = "a board failed: " + run.simOutput;
  return run;
}

// The numbers that `pattern`'s groups capture in the simulator's output, in order.
bool Capture(const std::string& output, const std::regex& pattern,
             std::initializer_list<double*> numbers) {
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) return false;
  size_t group = 1;
  for (double* number : numbers) *number = std::stod(match[group++]);
  return true;
}

// "host turnaround over N packets: median M us, p99 P us" from the simulator's summary.
bool Turnaround(const std::string& output, double& count, double& median, double& p99) {
  static const std::regex kSummary(
      R"(host turnaround over ([0-9]+) packets: median ([0-9.]+) us, p99 ([0-9.]+) us)");
  return Capture(output, kSummary, {&count, &median, &p99});
}

// The simulator's summary of its paced lines (see corvane-board-sim): mean host turnaround and
// mean board side per answer, in microseconds.
bool PacedSides(const std::string& output, double& turnaround, double& boardSide) {
  static const std::regex kPaced(
      R"(paced lines: host turnaround mean ([0-9.]+) us; board side over [0-9]+ answers: mean ([0-9.]+) us)");
  return Capture(output, kPaced, {&turnaround, &boardSide});
}

double TransferSeconds(const PortOutcome& outcome) {
  return std::chrono::duration<double>(outcome.finished - outcome.firstPacket).count();
}

// The board that took longest from its first packet to its end.
const PortOutcome& Slowest(const std::vector<PortOutcome>& outcomes) {
  return *std::max_element(outcomes.begin(), outcomes.end(),
                           [](const PortOutcome& a, const PortOutcome& b) {
                             return TransferSeconds(a) < TransferSeconds(b);
                           });
}

uint64_t Packets(const PortOutcome& outcome) {
  uint64_t packets = 0;
  for (const SentItem& item : outcome.items) packets += (item.size + kPacketBytes - 1) / kPacketBytes;
  return packets;
}

// Where one packet's time goes on a paced line, in microseconds.
struct Breakdown {
  double period = 0;      // the slowest board's transfer time over its packets
  double line = 0;        // the packet's bytes at baud / 10 bytes per second
  double boardSide = 0;   // simulator: packet's last byte due to the ACK written
  double turnaround = 0;  // ACK written to the next packet's first byte read
  double stationCpu = 0;  // the station's CPU time per packet (all its threads)
  double rest = 0;
};

bool Break(const BurnRun& run, int baud, Breakdown& out, std::string& error) {
  if (!PacedSides(run.simOutput, out.turnaround, out.boardSide)) {
    error = "no summary of the paced lines in the simulator's output";
    return false;
  }
  const PortOutcome& slowest = Slowest(run.outcomes);
  uint64_t packets = 0;
  for (const auto& outcome : run.outcomes) packets += Packets(outcome);
  out.period = TransferSeconds(slowest) * 1e6 / static_cast<double>(Packets(slowest));
  out.line = static_cast<double>(kFrameBytes) * 10.0 / baud * 1e6;
  out.stationCpu = run.cpuSeconds * 1e6 / static_cast<double>(packets);
  out.rest = out.period - out.line - out.boardSide - out.turnaround;
  return true;
}

void PrintBreakdown(const char* label, const Breakdown& b) {
  std::printf("  %s, per packet: %.1f us = line %.1f + board side %.1f + host turnaround %.1f "
              "(station CPU %.1f, waiting %.1f) + rest %.1f\n",
              label, b.period, b.line, b.boardSide, b.turnaround, b.stationCpu,
              b.turnaround - b.stationCpu, b.rest);
}

void BM_TwelveBoardsUnpaced4MiB(benchmark::State& state) {
  constexpr size_t kPackage = 4u << 20;
  for (auto _ : state) {
    PrintLoad("unpaced");
    const BurnRun run = Burn(12, kPackage, 921600, {});
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const double mib = static_cast<double>(run.payloadBytes) / (1 << 20);
    state.SetIterationTime(run.wallSeconds);
    state.counters["wall_s"] = run.wallSeconds;
    state.counters["MiB_delivered"] = mib;
    state.counters["station_cpu_ms_per_MiB"] = run.cpuSeconds * 1000 / mib;
    state.counters["MiB_per_s"] = mib / run.wallSeconds;
    double count = 0, median = 0, p99 = 0;
    if (Turnaround(run.simOutput, count, median, p99)) {
      state.counters["turnaround_packets"] = count;
      state.counters["turnaround_median_us"] = median;
      state.counters["turnaround_p99_us"] = p99;
    }
    state.counters["prepare_cpu_ms"] = run.prepareCpuSeconds * 1000;
    std::printf("unpaced: 12 boards x %.2f MiB in %.2f s wall, station CPU %.1f ms/MiB (the "
                "package's preparation, once per burn, %.0f ms more); turnaround over %.0f packets: "
                "median %.0f us, p99 %.0f us (aims 150 us, 1000 us; CPU 30 ms/MiB)\n",
                mib / 12, run.wallSeconds, run.cpuSeconds * 1000 / mib,
                run.prepareCpuSeconds * 1000, count, median, p99);
  }
}
BENCHMARK(BM_TwelveBoardsUnpaced4MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PacedLine(benchmark::State& state) {
  constexpr size_t kPackage = 4u << 20;
  const int baud = static_cast<int>(state.range(0));
  const std::vector<std::string> pace = {"--pace", std::to_string(baud), "--never-sleep"};
  for (auto _ : state) {
    PrintLoad("paced");
    const BurnRun one = Burn(1, kPackage, baud, pace);
    const BurnRun twelve = one.ok ? Burn(12, kPackage, baud, pace) : BurnRun{};
    if (!one.ok || !twelve.ok) {
      state.SkipWithError((one.ok ? twelve.error : one.error).c_str());
      return;
    }
    Breakdown oneBoard, twelveBoards;
    std::string error;
    if (!Break(one, baud, oneBoard, error) || !Break(twelve, baud, twelveBoards, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double oneSeconds = TransferSeconds(Slowest(one.outcomes));
    const double twelveSeconds = TransferSeconds(Slowest(twelve.outcomes));
    const double lineBytes = oneSeconds * baud / 10.0;
    const double efficiency = static_cast<double>(one.payloadBytes) / lineBytes /
                              (static_cast<double>(kPacketBytes) / kFrameBytes);
    state.SetIterationTime(twelveSeconds);
    state.counters["one_board_s"] = oneSeconds;
    state.counters["twelve_boards_s"] = twelveSeconds;
    state.counters["twelve_over_one"] = twelveSeconds / oneSeconds;
    state.counters["line_efficiency"] = efficiency;
    state.counters["one_turnaround_us"] = oneBoard.turnaround;
    state.counters["one_board_side_us"] = oneBoard.boardSide;
    state.counters["twelve_turnaround_us"] = twelveBoards.turnaround;
    state.counters["twelve_board_side_us"] = twelveBoards.boardSide;
    std::printf("paced at %d baud, %.2f MiB per board: one board %.2f s at %.1f %% of the "
                "XMODEM-1K line limit (aim >= 97 %%); twelve boards %.2f s (x%.3f, aim <= 1.03)\n",
                baud, static_cast<double>(one.payloadBytes) / (1 << 20), oneSeconds,
                efficiency * 100, twelveSeconds, twelveSeconds / oneSeconds);
    PrintBreakdown("one board", oneBoard);
    PrintBreakdown("twelve boards", twelveBoards);
    for (const BurnRun* run : {&one, &twelve}) {
      double count = 0, median = 0, p99 = 0;
      if (Turnaround(run->simOutput, count, median, p99)) {
        std::printf("  simulator: host turnaround median %.0f us, p99 %.0f us\n", median, p99);
      }
      const auto at = run->simOutput.find("paced lines:");
      if (at != std::string::npos) {
        std::printf("  simulator: %s\n",
                    run->simOutput.substr(at, run->simOutput.find('\n', at) - at).c_str());
      }
    }
  }
}
BENCHMARK(BM_PacedLine)
    ->Arg(1500000)
    ->Arg(3000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
