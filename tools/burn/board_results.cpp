#include "board_results.h"

using Corvane::BoardResult;
using Corvane::BoardTally;

void PrintSummary(std::FILE* out, const std::vector<int>& ports,
                  const std::map<int, BoardResult>& results) {
  std::fprintf(out, "\n%-7s %-24s %-10s %5s %10s %8s %8s  %s\n", "port", "device", "result",
               "items", "bytes", "time", "retries", "failure");
  int good = 0;
  for (int com : ports) {
    auto it = results.find(com);
    if (it == results.end()) continue;
    const BoardResult& r = it->second;
    if (r.result == "ok") ++good;
    char time[32];
    std::snprintf(time, sizeof time, "%.2fs", r.durationSeconds);
    char retries[32];
    std::snprintf(retries, sizeof retries, "%d/%d", r.handshakeRetries, r.naks);
    const std::string failure =
        r.failureClass.empty() ? r.failure : "[" + r.failureClass + "] " + r.failure;
    std::fprintf(out, "COM%-4d %-24s %-10s %5zu %10llu %8s %8s  %s\n", r.com, r.device.c_str(),
                 r.result.c_str(), r.items.size(), static_cast<unsigned long long>(r.payloadBytes),
                 time, retries, failure.c_str());
  }
  std::fprintf(out, "%d of %zu boards burned\n", good, ports.size());
  std::fflush(out);
}

void PrintContinuousSummary(std::FILE* out, const std::vector<int>& ports,
                            const std::map<int, BoardTally>& tallies, double seconds) {
  std::fprintf(out, "\n%-7s %-24s %6s %6s %6s %7s\n", "port", "device", "boards", "ok", "failed",
               "stopped");
  int ok = 0;
  int total = 0;
  for (int com : ports) {
    auto it = tallies.find(com);
    if (it == tallies.end() || it->second.boards == 0) continue;
    const BoardTally& tally = it->second;
    ok += tally.ok;
    total += tally.boards;
    std::fprintf(out, "COM%-4d %-24s %6d %6d %6d %7d\n", com, tally.device.c_str(), tally.boards,
                 tally.ok, tally.Failed(), tally.stopped);
  }
  const double perHour = seconds > 0 ? static_cast<double>(ok) * 3600.0 / seconds : 0.0;
  std::fprintf(out, "%d of %d boards burned in %.1f s (%.0f boards per hour)\n", ok, total,
               seconds, perHour);
  std::fflush(out);
}
