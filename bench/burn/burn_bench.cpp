// What an operator feels of a burn: twelve to 48 boards on simulated lines, burned by the
// controller in this process.
//   Unpaced:     wall time of a 4 MiB package on twelve boards, and the station's CPU time per
//                MiB delivered (aim: 30 ms); the package's preparation, once per burn, on its own.
//                With 24 and 48 boards, the CPU per MiB against twelve boards' in the same run
//                (aim: at most 1.1 times).
//   Memory:      the station's resident memory at its peak while twelve boards take a 64 MiB
//                package (aim: below the package's size plus 40 MiB: one copy, not twelve).
//   Turnaround:  the boards' own measure of the host, from an ACK to the next packet's first byte,
//                with twelve ports busy (median and 99th percentile; aims: 150 us and 1 ms).
//   Paced:       lines paced at 1 500 000 and 3 000 000 baud; each board timed from its first
//                packet to its end. One board should reach 97 % of what XMODEM-1K can carry on the
//                line (1024 of every 1029 bytes), and twelve boards take at most 1.03 times as long
//                as one (48 boards: 1.05). The station's median turnaround with one board is set
//                against the floor measured in the same run: a bare program answering over a
//                pseudo-terminal, packets spaced as on the line (pty_floor.h; aim: 1.15 times). Where each packet's time goes, one board and twelve: the packet's bytes on
//                the line, the board's side (from the packet's last byte on the line to its ACK
//                written, the ACK's own line time included), the host turnaround (from the ACK
//                written to the next packet's first byte read, split into the station's CPU time
//                and its waiting: wake-ups, scheduling, the line's hops) and the rest (item ends,
//                rate change, what the per-packet measures miss).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "burn_support.h"
#include "pty_floor.h"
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
  double peakRssMiB = 0;  // this process from the end of the package's preparation to idle
  double preparePeakRssMiB = 0;  // during the preparation (unpack, item table, head.bin)
  double rssBeforeMiB = 0;       // just before the press, the station built and idle
};

// "VmRSS:" or "VmHWM:" of this process, in MiB; 0 when unknown.
double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}

// The peak resident memory while it lives: the kernel's high-water mark, reset at the start
// where the kernel allows, and samples every few milliseconds where it does not.
class RssPeak {
 public:
  RssPeak() {
    Restart();
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        const double now = StatusMiB("VmRSS:");
        if (now > m_sampled.load()) m_sampled.store(now);
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  ~RssPeak() { Stop(); }
  // The peak so far; the next one counts from now.
  double Restart() {
    const double peak = Peak();
    m_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    m_sampled.store(StatusMiB("VmRSS:"));
    return peak;
  }
  double Stop() {
    if (m_thread.joinable()) {
      m_stop.store(true);
      m_thread.join();
    }
    return Peak();
  }

 private:
  double Peak() const {
    return m_reset ? std::max(m_sampled.load(), StatusMiB("VmHWM:")) : m_sampled.load();
  }

  bool m_reset = false;
  std::atomic<bool> m_stop{false};
  std::atomic<double> m_sampled{0};
  std::thread m_thread;
};


// One burn of `boards` simulated boards with a package of `packageBytes`, waits shortened.
BurnRun Burn(int boards, size_t packageBytes, int highRate, std::vector<std::string> simArgs,
             bool measureRss = false) {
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
  auto station = burntest::MakeStation(dir.Path(), burntest::Layout::PartitionDigest, kSeed,
                                       packageBytes, 115200, highRate);
  // The files' bytes as made are the benchmark's, not the station's: they go before it runs.
  std::vector<burntest::PackageFile>().swap(station.files);
  malloc_trim(0);
  SetStationRoot(Zemora::ANSI_to_Unicode(station.root));
  LoadStationSettings();
  burntest::BoardSim sim;
  simArgs.insert(simArgs.end(), {"--reference", station.reference, "--timeout", "1800"});
  if (!sim.Start(boards, 3, dir.Path(), simArgs, &run.error)) return run;

  OutcomeView view;
  BurnTimings timings;
  timings.handshakeWait = milliseconds(200);
  timings.openSettle = milliseconds(1);
  timings.reopenWait = milliseconds(1);
  {
    const auto& devices = sim.Ports();
    BurnController controller(view, timings, [devices](int com) { return devices.at(com); });
    const std::wstring package = Zemora::ANSI_to_Unicode(station.package);
    std::unique_ptr<RssPeak> rss = measureRss ? std::make_unique<RssPeak>() : nullptr;
    controller.SetPrepare([package, &run, &rss](bool factory) {
      const double before = CpuSeconds();
      const bool prepared = PrepareImages(factory, package, false, false);
      run.prepareCpuSeconds = CpuSeconds() - before;
      if (rss) run.preparePeakRssMiB = rss->Restart();
      return prepared;
    });
    std::vector<int> ports;
    ports.reserve(devices.size());
    for (const auto& [com, device] : devices) ports.push_back(com);
    controller.SetComPorts(ports);
    const double cpuBefore = CpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    run.rssBeforeMiB = StatusMiB("VmRSS:");
    if (rss) rss->Restart();
    if (!controller.PressBurn() || !view.WaitDone(milliseconds(1800000))) {
      if (run.error.empty()) run.error = "the burn did not end";
      return run;
    }
    if (rss) run.peakRssMiB = rss->Stop();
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

// The floor under the station's turnaround at a line rate: the bare program, the host sleeping
// as the station does and the board spinning as the simulator's --never-sleep does.
ptyfloor::Figures Floor(int baud) { return ptyfloor::RoundTrip(false, true, baud, 1000); }

void BM_PacedLine(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  const int sockets = static_cast<int>(state.range(1));
  // Twelve boards take the 4 MiB of the unpaced run; more take 1 MiB each, so that the run stays
  // within minutes on a shared machine (one board takes the same package in the same run).
  const size_t package = sockets <= 12 ? 4u << 20 : 1u << 20;
  const std::vector<std::string> pace = {"--pace", std::to_string(baud), "--never-sleep"};
  for (auto _ : state) {
    PrintLoad("paced");
    // Measured just before and just after the board it is set against, so that a shared
    // machine's load weighs on both alike.
    const ptyfloor::Figures before = Floor(baud);
    const BurnRun one = Burn(1, package, baud, pace);
    const ptyfloor::Figures after = Floor(baud);
    const double floorUs = (before.median + after.median) / 2;
    const double floorMeanUs = (before.mean + after.mean) / 2;
    const BurnRun many = one.ok ? Burn(sockets, package, baud, pace) : BurnRun{};
    if (!one.ok || !many.ok) {
      state.SkipWithError((one.ok ? many.error : one.error).c_str());
      return;
    }
    Breakdown oneBoard, manyBoards;
    std::string error;
    if (!Break(one, baud, oneBoard, error) || !Break(many, baud, manyBoards, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double oneSeconds = TransferSeconds(Slowest(one.outcomes));
    const double manySeconds = TransferSeconds(Slowest(many.outcomes));
    const double lineBytes = oneSeconds * baud / 10.0;
    const double efficiency = static_cast<double>(one.payloadBytes) / lineBytes /
                              (static_cast<double>(kPacketBytes) / kFrameBytes);
    double count = 0, oneMedian = 0, manyMedian = 0, p99 = 0;
    Turnaround(one.simOutput, count, oneMedian, p99);
    Turnaround(many.simOutput, count, manyMedian, p99);
    const double overFloor = floorUs > 0 ? oneMedian / floorUs : 0;
    const double meanOverFloor = floorMeanUs > 0 ? oneBoard.turnaround / floorMeanUs : 0;
    state.SetIterationTime(manySeconds);
    state.counters["one_board_s"] = oneSeconds;
    state.counters["boards_s"] = manySeconds;
    state.counters["sockets_over_one"] = manySeconds / oneSeconds;
    if (sockets == 12) state.counters["twelve_over_one"] = manySeconds / oneSeconds;
    state.counters["line_efficiency"] = efficiency;
    state.counters["floor_median_us"] = floorUs;
    state.counters["turnaround_over_floor"] = overFloor;
    state.counters["floor_mean_us"] = floorMeanUs;
    state.counters["turnaround_mean_over_floor"] = meanOverFloor;
    state.counters["one_turnaround_us"] = oneBoard.turnaround;
    state.counters["one_board_side_us"] = oneBoard.boardSide;
    state.counters["boards_turnaround_us"] = manyBoards.turnaround;
    state.counters["boards_board_side_us"] = manyBoards.boardSide;
    std::printf("paced at %d baud, %.2f MiB per board: one board %.2f s at %.1f %% of the "
                "XMODEM-1K line limit (aim >= 97 %%); %d boards %.2f s (x%.3f, aim <= %s)\n",
                baud, static_cast<double>(one.payloadBytes) / (1 << 20), oneSeconds,
                efficiency * 100, sockets, manySeconds, manySeconds / oneSeconds,
                sockets <= 12 ? "1.03" : "1.05");
    std::printf("  turnaround over the floor: station median %.0f us (one board), %.0f us (%d "
                "boards); floor in this run %.0f us (%.0f before, %.0f after): x%.3f (aim <= "
                "1.15); means: station %.0f us, floor %.0f us: x%.3f\n",
                oneMedian, manyMedian, sockets, floorUs, before.median, after.median, overFloor,
                oneBoard.turnaround, floorMeanUs, meanOverFloor);
    PrintBreakdown("one board", oneBoard);
    PrintBreakdown(sockets == 12 ? "twelve boards" : "all boards", manyBoards);
    for (const BurnRun* run : {&one, &many}) {
      const auto at = run->simOutput.find("paced lines:");
      if (at != std::string::npos) {
        std::printf("  simulator: %s\n",
                    run->simOutput.substr(at, run->simOutput.find('\n', at) - at).c_str());
      }
    }
  }
}
BENCHMARK(BM_PacedLine)
    ->ArgNames({"baud", "sockets"})
    ->Args({1500000, 12})
    ->Args({3000000, 12})
    ->Args({1500000, 24})
    ->Args({1500000, 48})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The station's CPU per MiB delivered with 24 or 48 boards against twelve boards', in one run:
// what grows with the sockets beyond the bytes themselves.
void BM_UnpacedSockets(benchmark::State& state) {
  constexpr size_t kPackage = 2u << 20;
  const int sockets = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PrintLoad("unpaced sockets");
    const BurnRun twelve = Burn(12, kPackage, 921600, {});
    const BurnRun many = twelve.ok ? Burn(sockets, kPackage, 921600, {}) : BurnRun{};
    if (!twelve.ok || !many.ok) {
      state.SkipWithError((twelve.ok ? many.error : twelve.error).c_str());
      return;
    }
    const auto cpuPerMiB = [](const BurnRun& run) {
      return run.cpuSeconds * 1000 / (static_cast<double>(run.payloadBytes) / (1 << 20));
    };
    const double ratio = cpuPerMiB(many) / cpuPerMiB(twelve);
    state.SetIterationTime(many.wallSeconds);
    state.counters["twelve_cpu_ms_per_MiB"] = cpuPerMiB(twelve);
    state.counters["station_cpu_ms_per_MiB"] = cpuPerMiB(many);
    state.counters["wall_s"] = many.wallSeconds;
    state.counters[sockets == 48 ? "cpu48_over_cpu12" : "cpu_over_cpu12"] = ratio;
    std::printf("unpaced, %.0f MiB per board: 12 boards %.2f s wall, %.1f ms CPU/MiB; %d boards "
                "%.2f s wall, %.1f ms CPU/MiB: x%.3f (aim <= 1.1)\n",
                static_cast<double>(kPackage) / (1 << 20), twelve.wallSeconds, cpuPerMiB(twelve),
                sockets, many.wallSeconds, cpuPerMiB(many), ratio);
  }
}
BENCHMARK(BM_UnpacedSockets)
    ->Arg(24)
    ->Arg(48)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The station's memory: one copy of each item for every board, so twelve boards and a 64 MiB
// package stay below the package's size plus 40 MiB.
void BM_ResidentMemory64MiB(benchmark::State& state) {
  constexpr size_t kPackage = 64u << 20;
  for (auto _ : state) {
    PrintLoad("memory");
    const BurnRun run = Burn(12, kPackage, 921600, {}, true);
    const double before = run.rssBeforeMiB;
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.SetIterationTime(run.wallSeconds);
    state.counters["rss_mib_64mib_package"] = run.peakRssMiB;
    state.counters["rss_mib_before"] = before;
    state.counters["wall_s"] = run.wallSeconds;
    state.counters["rss_mib_preparation"] = run.preparePeakRssMiB;
    std::printf("memory: 12 boards, 64 MiB package: peak resident %.1f MiB while they burn (aim < "
                "104 MiB); %.1f MiB at the peak of the package's preparation, %.1f MiB before "
                "the press; %.1f s wall\n",
                run.peakRssMiB, run.preparePeakRssMiB, before, run.wallSeconds);
  }
}
BENCHMARK(BM_ResidentMemory64MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
