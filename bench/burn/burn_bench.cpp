// What an operator feels of a burn: twelve boards on simulated lines, burned by the controller in
// this process.
//   Unpaced:     wall time of a 4 MiB package on twelve boards, and the station's CPU time per
//                MiB delivered.
//   Turnaround:  the boards' own measure of the host, from an ACK to the next packet's first byte,
//                with twelve ports busy (median and 99th percentile; aims: 100 us and 1 ms).
//   Paced:       lines paced at 1 500 000 baud; each board timed from its first packet to its end.
//                Twelve boards should take at most 1.15 times as long as one, and one board should
//                reach 90 % of what XMODEM-1K can carry on the line (1024 of every 1029 bytes).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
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
constexpr int kPacedBaud = 1500000;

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
  double cpuSeconds = 0;      // this process during the burn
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
    controller.SetPrepare([package](bool factory) {
      return PrepareImages(factory, package, false, false);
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
    run.cpuSeconds = CpuSeconds() - cpuBefore;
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

// "host turnaround over N packets: median M us, p99 P us" from the simulator's summary.
bool Turnaround(const std::string& output, double& count, double& median, double& p99) {
  static const std::regex kSummary(
      R"(host turnaround over ([0-9]+) packets: median ([0-9.]+) us, p99 ([0-9.]+) us)");
  std::smatch match;
  if (!std::regex_search(output, match, kSummary)) return false;
  count = std::stod(match[1]);
  median = std::stod(match[2]);
  p99 = std::stod(match[3]);
  return true;
}

// Longest first-packet-to-end time over the boards, in seconds.
double SlowestTransfer(const std::vector<PortOutcome>& outcomes) {
  double slowest = 0;
  for (const auto& outcome : outcomes) {
    slowest = std::max(slowest,
                       std::chrono::duration<double>(outcome.finished - outcome.firstPacket).count());
  }
  return slowest;
}

void BM_TwelveBoardsUnpaced4MiB(benchmark::State& state) {
  constexpr size_t kPackage = 4u << 20;
  for (auto _ : state) {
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
    std::printf("unpaced: 12 boards x %.2f MiB in %.2f s wall, station CPU %.1f ms/MiB; "
                "turnaround over %.0f packets: median %.0f us, p99 %.0f us (aims 100 us, 1000 us)\n",
                mib / 12, run.wallSeconds, run.cpuSeconds * 1000 / mib, count, median, p99);
  }
}
BENCHMARK(BM_TwelveBoardsUnpaced4MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PacedLineScaling(benchmark::State& state) {
  constexpr size_t kPackage = 4u << 20;
  const std::vector<std::string> pace = {"--pace", std::to_string(kPacedBaud)};
  for (auto _ : state) {
    const BurnRun one = Burn(1, kPackage, kPacedBaud, pace);
    const BurnRun twelve = one.ok ? Burn(12, kPackage, kPacedBaud, pace) : BurnRun{};
    if (!one.ok || !twelve.ok) {
      state.SkipWithError((one.ok ? twelve.error : one.error).c_str());
      return;
    }
    const double oneSeconds = SlowestTransfer(one.outcomes);
    const double twelveSeconds = SlowestTransfer(twelve.outcomes);
    const double lineBytes = oneSeconds * kPacedBaud / 10.0;
    const double efficiency =
        static_cast<double>(one.payloadBytes) / lineBytes / (1024.0 / 1029.0);
    state.SetIterationTime(twelveSeconds);
    state.counters["one_board_s"] = oneSeconds;
    state.counters["twelve_boards_s"] = twelveSeconds;
    state.counters["twelve_over_one"] = twelveSeconds / oneSeconds;
    state.counters["line_efficiency"] = efficiency;
    std::printf("paced at %d baud, %.2f MiB per board: one board %.2f s, twelve boards %.2f s "
                "(x%.3f, aim <= 1.15); one board at %.1f %% of the XMODEM-1K line limit "
                "(aim >= 90 %%)\n",
                kPacedBaud, static_cast<double>(one.payloadBytes) / (1 << 20), oneSeconds,
                twelveSeconds, twelveSeconds / oneSeconds, efficiency * 100);
  }
}
BENCHMARK(BM_PacedLineScaling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
