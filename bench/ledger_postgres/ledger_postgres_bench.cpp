// Allocations of a line's ledger in PostgreSQL under load: 36 slots (three stations of twelve,
// each station one connection, as the programs share one ledger object among their slots) reserve
// a board's three values and mark them burned, as fast as they can, for a few seconds. Prints the
// allocations per second and the latency of Reserve (p50, p99, max), which a slot waits for
// before it sends the board its identity. With PACE_MS each slot waits that long between two
// boards (a line burns a board per slot every few seconds at most); 0 runs flat out, which
// measures the ledger's throughput and the queue behind its lock.
//   ledger_postgres_bench [SECONDS] [STATIONS] [SLOTS] [PACE_MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "ledger/IdentityLedger.h"
#include "postgres_server.h"

using namespace Corvane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  double seconds = 5;
  int stationCount = 3;
  int slotCount = 12;
  int paceMs = 0;
  Corvane::CommandLine line("ledger_postgres_bench", {"[SECONDS] [STATIONS] [SLOTS] [PACE_MS]"},
                            "A line's ledger in PostgreSQL under many slots at once.");
  CLI::App& app = line.Options();
  bench_options::AddCount(app, "SECONDS", &seconds, "how long the slots take values");
  bench_options::AddCount(app, "STATIONS", &stationCount, "stations, one connection each");
  bench_options::AddCount(app, "SLOTS", &slotCount, "slots of each station");
  bench_options::AddCount(app, "PACE_MS", &paceMs, "each slot's wait between two boards", true);
  if (const int code = bench_options::Parse(line, argc, argv, "ledger_postgres_bench");
      code >= 0) {
    return code;
  }
  const std::string missing = corvane_test::PostgresServer::Missing();
  if (!missing.empty()) {
    std::printf("skipped: %s\n", missing.c_str());
    return 0;
  }
  corvane_test::PostgresServer server;
  std::string error;
  if (!server.Start(&error) || !server.CreateDatabase("bench", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  LedgerError failure;
  auto setup = OpenIdentityLedger(server.Url("bench"), {}, &failure);
  PoolSpec mac;
  mac.name = "wifimac";
  mac.first = "0A1B2C000000";
  mac.last = "0A1B2CFFFFFF";
  PoolSpec bt = mac;
  bt.name = "btsn";
  bt.first = "0A1B2D000000";
  bt.last = "0A1B2DFFFFFF";
  PoolSpec sn;
  sn.name = "sn";
  sn.kind = PoolKind::Counter;
  sn.format = "CV{seq:08}";
  sn.start = 1;
  if (!setup || (failure = setup->Init()) || (failure = setup->AddPool(mac)) ||
      (failure = setup->AddPool(bt)) || (failure = setup->AddPool(sn))) {
    std::fprintf(stderr, "setup: %s\n", failure.message.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<IdentityLedger>> stations;
  for (int s = 0; s < stationCount; ++s) {
    stations.push_back(OpenIdentityLedger(server.Url("bench"), {}, &failure));
    SessionStart started;
    if (!stations.back() ||
        (failure = stations.back()->StartSession({"bench-" + std::to_string(s), ""}, &started))) {
      std::fprintf(stderr, "station: %s\n", failure.message.c_str());
      return 1;
    }
  }

  std::mutex lock;
  std::vector<double> latenciesMs;
  int errors = 0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto begin = Clock::now();
  std::vector<std::thread> slots;
  for (int s = 0; s < stationCount; ++s) {
    for (int slot = 1; slot <= slotCount; ++slot) {
      slots.emplace_back([&, s, slot] {
        std::vector<double> mine;
        int failed = 0;
        IdentityLedger& ledger = *stations[static_cast<size_t>(s)];
        while (Clock::now() < end) {
          Claim claim;
          ClaimRequest request;
          request.socket = slot;
          const auto start = Clock::now();
          const LedgerError e = ledger.Reserve({"wifimac", "btsn", "sn"}, request, &claim);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          if (e || ledger.MarkBurned(claim.id, {"bench", "ok"})) ++failed;
          if (paceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
        }
        std::lock_guard<std::mutex> guard(lock);
        latenciesMs.insert(latenciesMs.end(), mine.begin(), mine.end());
        errors += failed;
      });
    }
  }
  for (auto& t : slots) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(latenciesMs.begin(), latenciesMs.end());
  const auto at = [&](double q) {
    return latenciesMs.empty()
               ? 0.0
               : latenciesMs[std::min(latenciesMs.size() - 1,
                                      static_cast<size_t>(q * static_cast<double>(latenciesMs.size())))];
  };
  std::printf("%d slots (%d stations x %d) on one PostgreSQL ledger, %.1f s, %s\n",
              stationCount * slotCount, stationCount, slotCount, elapsed,
              paceMs > 0 ? ("a board per slot every " + std::to_string(paceMs) + " ms").c_str()
                         : "flat out");
  std::printf("allocations: %zu (%.0f per second), errors: %d\n", latenciesMs.size(),
              static_cast<double>(latenciesMs.size()) / elapsed, errors);
  std::printf("Reserve latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5), at(0.99),
              latenciesMs.empty() ? 0.0 : latenciesMs.back());
  return errors == 0 ? 0 : 1;
}
