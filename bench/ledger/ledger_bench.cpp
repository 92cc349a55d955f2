// What a line feels of the identity ledger: twelve slots of one station taking a board's values
// (Wi-Fi MAC, Bluetooth serial, serial number) at once, and the file's size after 100 000 boards.
// Prints allocations per second and the latency of one allocation (p50, p99, worst; aim: p99
// below 2 ms), first with the twelve slots sharing the station's one ledger connection, then
// with twelve connections (as twelve processes would), then the size of a ledger of BOARDS
// boards. The ledger file lies in a temporary folder, or in $LEDGER_BENCH_DIR (to measure
// another disk).
// The first two runs hammer the ledger (every slot asks again at once); the paced runs give each
// slot a short burn between boards.
//   ledger_bench [BOARDS] [BOARDS_PER_SLOT]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "ledger/IdentityLedger.h"

using namespace Corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlots = 12;
const std::vector<std::string> kPools = {"wifimac", "btsn", "sn"};

std::unique_ptr<IdentityLedger> OpenOrDie(const std::string& path, bool create, bool durable) {
  LedgerError error;
  LedgerOpenOptions options;
  options.create = create;
  options.durable = durable;
  options.busyTimeoutMs = 60000;
  auto ledger = OpenIdentityLedger(path, options, &error);
  if (!ledger) {
    std::fprintf(stderr, "ledger_bench: %s\n", error.message.c_str());
    std::exit(1);
  }
  return ledger;
}

void Check(const LedgerError& error) {
  if (error) {
    std::fprintf(stderr, "ledger_bench: %s\n", error.message.c_str());
    std::exit(1);
  }
}

std::string NewLedger(const std::filesystem::path& dir, const std::string& name) {
  std::string path = (dir / name).string();
  auto ledger = OpenOrDie(path, true, true);
  Check(ledger->Init());
  PoolSpec mac;
  mac.name = "wifimac";
  mac.first = "0A1B2C000000";
  mac.last = "0A1B2CFFFFFF";
  Check(ledger->AddPool(mac));
  PoolSpec bt = mac;
  bt.name = "btsn";
  bt.first = "0A1B2D000000";
  bt.last = "0A1B2DFFFFFF";
  Check(ledger->AddPool(bt));
  PoolSpec sn;
  sn.name = "sn";
  sn.kind = PoolKind::Counter;
  sn.format = "CV2612{seq:08}";
  sn.start = 1;
  Check(ledger->AddPool(sn));
  return path;
}

SessionStart StartStation(IdentityLedger& ledger, const std::string& station) {
  SessionOptions options;
  options.station = station;
  SessionStart started;
  Check(ledger.StartSession(options, &started));
  return started;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Twelve slots burn boardsPerSlot boards each: reserve (timed), then mark burned; with paceMs, a
// slot burns a board for 0 to 2 * paceMs (seeded) before its next one, as a line does.
void Slots(const std::string& title, const std::string& path, int boardsPerSlot, bool shared,
           int paceMs = 0) {
  std::vector<std::unique_ptr<IdentityLedger>> ledgers;
  for (int i = 0; i < (shared ? 1 : kSlots); ++i) {
    ledgers.push_back(OpenOrDie(path, false, true));
    StartStation(*ledgers.back(), "bench-" + title + "-" + std::to_string(i));
  }
  std::vector<std::vector<double>> latencies(kSlots);
  std::vector<std::thread> threads;
  threads.reserve(kSlots);
  const auto start = Clock::now();
  for (int s = 0; s < kSlots; ++s) {
    threads.emplace_back([&, s] {
      IdentityLedger& ledger = *ledgers[shared ? 0 : static_cast<std::size_t>(s)];
      auto& mine = latencies[static_cast<std::size_t>(s)];
      std::minstd_rand pace(static_cast<unsigned>(20261214 + s));
      for (int b = 0; b < boardsPerSlot; ++b) {
        if (paceMs > 0) {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2 * paceMs)(pace)));
        }
        ClaimRequest request;
        request.socket = s + 1;
        request.package = "bench.bin";
        Claim claim;
        const auto t0 = Clock::now();
        Check(ledger.Reserve(kPools, request, &claim));
        mine.push_back(Ms(Clock::now() - t0));
        Check(ledger.MarkBurned(claim.id, {"bench-" + std::to_string(claim.id), "ok"}));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all[std::min(all.size() - 1,
                        static_cast<std::size_t>(q * static_cast<double>(all.size())))];
  };
  std::printf(
      "%-34s %6zu boards  %8.0f boards/s  reserve p50 %6.2f ms  p99 %6.2f ms  worst %7.2f ms\n",
      title.c_str(), all.size(), static_cast<double>(all.size()) / seconds, at(0.50), at(0.99),
      all.back());
  for (auto& l : ledgers) Check(l->EndSession());
}

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  long boards = 100000;
  int perSlot = 200;
  Corvane::CommandLine line("ledger_bench", {"[BOARDS] [BOARDS_PER_SLOT]"},
                            "The identity ledger under a station's twelve slots; the ledger lies "
                            "in a temporary folder, or in $LEDGER_BENCH_DIR.");
  bench_options::AddCount(line.Options(), "BOARDS", &boards, "boards of the long run's ledger");
  bench_options::AddCount(line.Options(), "BOARDS_PER_SLOT", &perSlot,
                          "boards each slot takes in the timed runs");
  if (const int code = bench_options::Parse(line, argc, argv, "ledger_bench"); code >= 0) {
    return code;
  }
  const char* where = std::getenv("LEDGER_BENCH_DIR");
  std::string pattern =
      ((where ? std::filesystem::path(where) : std::filesystem::temp_directory_path()) /
       "ledger_bench_XXXXXX")
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("ledger_bench: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  std::printf("ledger in %s (synchronous=FULL, WAL)\n", dir.c_str());

  Slots("12 slots, one connection", NewLedger(dir, "shared.sqlite"), perSlot, true);
  Slots("12 slots, twelve connections", NewLedger(dir, "twelve.sqlite"), perSlot, false);
  // Boards of a few tens of milliseconds: still far more often than a real burn of a minute.
  Slots("12 slots paced 50 ms, one conn.", NewLedger(dir, "paced.sqlite"), perSlot / 2, true, 50);
  Slots("12 slots paced 50 ms, twelve conn.", NewLedger(dir, "paced12.sqlite"), perSlot / 2, false,
        50);

  // The size of a long run's ledger: BOARDS boards of three values each, burned with a record
  // and a label. Filled without waiting for the disk: the size is the same.
  const std::string big = NewLedger(dir, "run.sqlite");
  {
    auto ledger = OpenOrDie(big, false, false);
    StartStation(*ledger, "bench-size");
    const auto start = Clock::now();
    for (long b = 0; b < boards; ++b) {
      ClaimRequest request;
      request.socket = static_cast<int>(b % kSlots) + 1;
      request.package = "fw-2026.12.bin";
      request.label = "LBL" + std::to_string(1000000 + b);
      Claim claim;
      Check(ledger->Reserve(kPools, request, &claim));
      Check(ledger->MarkBurned(claim.id, {"2026-12-14T10:00:00.000Z#" + std::to_string(b), "ok"}));
    }
    Check(ledger->EndSession());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("filled %ld boards in %.1f s\n", boards, seconds);
    std::vector<PoolStatus> pools;
    Check(ledger->ListPools(&pools));
    for (const auto& p : pools) {
      std::printf("  %-8s burned %llu, free %llu\n", p.name.c_str(),
                  static_cast<unsigned long long>(p.burned),
                  static_cast<unsigned long long>(p.free));
    }
  }
  // Opening it again checks it whole (quick_check) and folds the write-ahead log in.
  const auto t0 = Clock::now();
  { auto ledger = OpenOrDie(big, false, true); }
  const double openMs = Ms(Clock::now() - t0);
  const auto size = FileSize(big) + FileSize(big + "-wal");
  std::printf("ledger of %ld boards: %.1f MiB (%.0f bytes a board); opening it takes %.0f ms\n",
              boards, static_cast<double>(size) / (1024.0 * 1024.0),
              static_cast<double>(size) / static_cast<double>(boards), openMs);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
