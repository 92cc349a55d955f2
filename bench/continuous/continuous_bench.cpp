// Boards per hour on a production line: twelve, 24 or 48 sockets on paced lines, several rounds
// of boards whose burns take different times (each board's flash writes at its own speed), and a
// swap time per board. The same boards are burned three ways:
//   continuous  every socket takes its next board as soon as the last one is gone;
//   batch       fill the sockets, press burn, wait for the slowest, swap them all (one operator, one
//               board after the other: a swap time per socket), press again;
//   ideal       every socket busy all the time but for its swaps (from the boards' own burn times).
// Each is timed from the press of the burn button to the end of the last burn. Aims: continuous at
// least 1.3 times the batch's boards per hour and within 5 % of the ideal.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "burn_support.h"
#include "core/BurnController.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

using namespace Corvane;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] const bool kTimeZonePinned = (corvane_test::PinTimeZone(), true);
// The station's trace of every file sent would bury the figures.
[[maybe_unused]] const bool kQuietLog = (FLAGS_minloglevel = google::GLOG_WARNING, true);

constexpr uint32_t kSeed = 20261214;
constexpr int kRounds = 3;
constexpr size_t kPackageBytes = 256u << 10;
constexpr int kBaud = 115200;
constexpr int kHighBaud = 921600;
// The operator's hands on one board (CORVANE_BENCH_SWAP_MS), and what a burned board does in its
// socket meanwhile (CORVANE_BENCH_AFTER_BURN: boot, or loader to answer start requests as it
// waits), so the run can be repeated at a person's pace.
milliseconds EnvMillis(const char* name, milliseconds fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? milliseconds(std::atoi(text)) : fallback;
}
const milliseconds kSwap = EnvMillis("CORVANE_BENCH_SWAP_MS", milliseconds(1500));
const std::string kAfterBurn = std::getenv("CORVANE_BENCH_AFTER_BURN") != nullptr
                                   ? std::getenv("CORVANE_BENCH_AFTER_BURN")
                                   : "boot";
constexpr const char* kWriteSpread = "0-6";      // flash write per packet, ms, drawn per board
constexpr milliseconds kRequestInterval(100);    // the continuous mode's start requests
constexpr milliseconds kRunLimit(600000);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Records what the controller reports; never blocks its threads.
class RunView : public BurnView {
 public:
  void OnRowsRebuilt(const std::vector<int>&, const std::vector<RowColour>&) override {}
  void OnRowText(int, const std::wstring&) override {}
  void OnRowColour(int, RowColour) override {}
  void OnButtons(const ButtonsState&) override {}
  void ShowStationMessage(const std::wstring& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_message = Zemora::Unicode_to_UTF8(text);
  }
  void OnPortFinished(const PortOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_outcomes.push_back(outcome);
  }
  void OnBoardRecorded(const BoardRecord& record) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.push_back(record);
  }
  void OnRunEnded(uint64_t, bool) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ended = true;
    m_changed.notify_all();
  }
  bool WaitEnded(milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    const bool ended = m_changed.wait_for(lock, limit, [this] { return m_ended; });
    m_ended = false;
    return ended;
  }
  std::vector<PortOutcome> TakeOutcomes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_outcomes, {});
  }
  std::vector<BoardRecord> Records() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records;
  }
  std::string Message() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_message;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_ended = false;
  std::vector<PortOutcome> m_outcomes;
  std::vector<BoardRecord> m_records;
  std::string m_message;
};

struct LineRun {
  bool ok = false;
  std::string error;
  double seconds = 0;  // burn button to the end of the last burn (batch: with the swaps between)
  double ideal = 0;    // the same boards with every socket busy but for its swaps
  int boards = 0;
};

// The boards' own burn times (first start request to the end), by socket, from the simulator's
// verdicts; the ideal line is the busiest socket's burns plus its swaps between boards.
bool IdealSeconds(const std::string& resultsDir, int sockets, double& ideal, std::string& error) {
  ideal = 0;
  for (int com = 3; com < 3 + sockets; ++com) {
    double busy = Seconds(kSwap) * (kRounds - 1);
    for (int round = 1; round <= kRounds; ++round) {
      const std::string path =
          resultsDir + "/COM" + std::to_string(com) + "-r" + std::to_string(round) + ".json";
      std::ifstream in(path);
      const auto verdict = nlohmann::json::parse(in, nullptr, false);
      if (verdict.is_discarded() || verdict.value("verdict", "") != "good") {
        error = "no good verdict in " + path;
        return false;
      }
      busy += verdict.value("elapsed_ms", 0.0) / 1000;
    }
    ideal = std::max(ideal, busy);
  }
  return true;
}

// The sockets, kRounds boards each, burned continuously or in batches.
LineRun BurnLine(bool continuous, int sockets) {
  LineRun run;
  struct Reset {
    ~Reset() {
      Zemora::SetTraceSink(nullptr);
      SetStationRoot(L"");
    }
  } reset;
  Zemora::SetTraceSink([](const std::string&) {});
  burntest::TempDir dir("corvane_bench_line");
  const auto station = burntest::MakeStation(dir.Path(), burntest::Layout::PartitionDigest, kSeed,
                                             kPackageBytes, kBaud, kHighBaud);
  SetStationRoot(Zemora::ANSI_to_Unicode(station.root));
  LoadStationSettings();
  burntest::BoardSim sim;
  if (!sim.Start(sockets, 3, dir.Path(),
                 {"--reference", station.reference, "--pace", std::to_string(kBaud), "--rounds",
                  std::to_string(kRounds), "--swap-ms", std::to_string(kSwap.count()),
                  "--after-burn", kAfterBurn, "--stay-ms", kAfterBurn == "loader" ? "400" : "0",
                  "--write-ms",
                  kWriteSpread, "--seed", std::to_string(kSeed), "--timeout", "900", "--quiet"},
                 &run.error)) {
    return run;
  }

  RunView view;
  {
    const auto& devices = sim.Ports();
    BurnController controller(view, BurnTimings{}, [devices](int com) { return devices.at(com); });
    const std::wstring package = Zemora::ANSI_to_Unicode(station.package);
    controller.SetPrepare([package](bool factory) { return PrepareImages(factory, package, false, false); });
    std::vector<int> ports;
    ports.reserve(devices.size());
    for (const auto& [com, device] : devices) ports.push_back(com);
    controller.SetComPorts(ports);

    const auto started = Clock::now();
    Clock::time_point lastEnd = started;
    if (continuous) {
      ContinuousSettings settings;
      settings.requestInterval = kRequestInterval;
      settings.boardLimit = sockets * kRounds;
      controller.SetContinuous(true, settings);
      if (!controller.PressBurn() || !view.WaitEnded(kRunLimit)) {
        run.error = "the continuous mode did not end: " + view.Message();
        return run;
      }
      for (const BoardRecord& record : view.Records()) {
        if (!record.outcome.success) {
          run.error = "board " + std::to_string(record.boardNumber) + " of COM" +
                      std::to_string(record.outcome.comNumber) + " failed";
          return run;
        }
        lastEnd = std::max(lastEnd, record.outcome.finished);
        ++run.boards;
      }
      run.seconds = Seconds(lastEnd - started);
    } else {
      double swaps = 0;
      for (int round = 1; round <= kRounds; ++round) {
        const auto pressed = Clock::now();
        if (!controller.PressBurn() || !view.WaitEnded(kRunLimit)) {
          run.error = "batch " + std::to_string(round) + " did not end: " + view.Message();
          return run;
        }
        for (const PortOutcome& outcome : view.TakeOutcomes()) {
          if (!outcome.success) {
            run.error = "COM" + std::to_string(outcome.comNumber) + " failed in batch " + std::to_string(round);
            return run;
          }
          lastEnd = std::max(lastEnd, outcome.finished);
          ++run.boards;
        }
        run.seconds += Seconds(lastEnd - pressed);
        if (round < kRounds) {
          // The operator swaps the boards one after the other; the simulator's next boards are
          // in their sockets well before that.
          std::this_thread::sleep_for(kSwap * sockets);
          swaps += Seconds(kSwap * sockets);
        }
      }
      run.seconds += swaps;
    }
  }
  if (run.boards != sockets * kRounds) {
    run.error = std::to_string(run.boards) + " boards burned, expected " + std::to_string(sockets * kRounds);
    return run;
  }
  if (sim.Finish(milliseconds(30000)) != 0) {
    run.error = "a board's verdict is bad: " + sim.Output();
    return run;
  }
  run.ok = IdealSeconds(sim.ResultsDir(), sockets, run.ideal, run.error);
  return run;
}

double PerHour(int boards, double seconds) { return seconds > 0 ? boards * 3600.0 / seconds : 0; }

void BM_ContinuousAgainstBatch(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const LineRun continuous = BurnLine(true, sockets);
    const LineRun batch = continuous.ok ? BurnLine(false, sockets) : LineRun{};
    if (!continuous.ok || !batch.ok) {
      state.SkipWithError((continuous.ok ? batch.error : continuous.error).c_str());
      return;
    }
    const int boards = continuous.boards;
    const double cph = PerHour(boards, continuous.seconds);
    const double bph = PerHour(boards, batch.seconds);
    const double iph = PerHour(boards, continuous.ideal);
    // The batch as if the operator swapped all the boards in the time of one.
    const double fastSwapBatch = batch.seconds - (kRounds - 1) * Seconds(kSwap) * (sockets - 1);
    state.SetIterationTime(continuous.seconds);
    state.counters["continuous_boards_per_hour"] = cph;
    state.counters["batch_boards_per_hour"] = bph;
    state.counters["ideal_boards_per_hour"] = iph;
    state.counters["continuous_over_batch"] = cph / bph;
    state.counters["continuous_of_ideal"] = cph / iph;
    std::printf("%d sockets x %d boards, %zu KiB package, lines paced at %d then %d baud, flash write "
                "%s ms per packet, swap %.1f s per board:\n"
                "  continuous %6.1f s  %7.0f boards/h\n"
                "  batch      %6.1f s  %7.0f boards/h  (continuous x%.2f, aim >= 1.3; with all of them "
                "swapped in the time of one: %.0f boards/h, x%.2f)\n"
                "  ideal      %6.1f s  %7.0f boards/h  (continuous at %.1f %%, aim >= 95 %%)\n",
                sockets, kRounds, kPackageBytes >> 10, kBaud, kHighBaud, kWriteSpread, Seconds(kSwap),
                continuous.seconds, cph, batch.seconds, bph, cph / bph, PerHour(boards, fastSwapBatch),
                cph / PerHour(boards, fastSwapBatch), continuous.ideal, iph, 100 * cph / iph);
  }
}
BENCHMARK(BM_ContinuousAgainstBatch)
    ->Arg(12)
    ->Arg(24)
    ->Arg(48)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
