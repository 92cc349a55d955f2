/*
 * Writes the plain-text burn report to a stream: a header with the record counts and the time
 * span, then a table with one row per station and socket, then a list of the recent factory test
 * failures. WriteTable drives the output. Row formats each table row through Seconds, Percent and
 * FailureClassesText, which print "-" or an empty text when there is nothing to show.
 */
#include <algorithm>
#include <vector>

#include "report_output.h"

namespace {

// Prints a quantile of the burn times in seconds with one decimal; a median of 42.37 prints
// "42.4s". An empty histogram prints "-", so Quantile is never asked of one.
std::string Seconds(const BurnTimeHistogram& times, double q) {
  if (times.Count() == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", times.Quantile(q));
  return text;
}

// Prints the yield as a percentage with one decimal; a yield of 0.9375 prints "93.8%". It prints
// "-" whenever HasYield is false.
std::string Percent(const SocketSummary& s) {
  if (!s.HasYield()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100 * s.Yield());
  return text;
}

// The column widths match the header that WriteTable prints. The median and p95 columns are the
// 0.5 and 0.95 quantiles. Counts are cast to unsigned long long so that %llu fits them whatever
// their own type.
void Row(std::FILE* out, const std::string& station, const std::string& socket,
         const SocketSummary& s) {
  std::fprintf(out, "%-16s %-7s %7llu %7llu %7llu %7s %8s %8s %8llu  %s\n", station.c_str(),
               socket.c_str(), static_cast<unsigned long long>(s.boards),
               static_cast<unsigned long long>(s.burned), static_cast<unsigned long long>(s.failed),
               Percent(s).c_str(), Seconds(s.burnTimes, 0.5).c_str(),
               Seconds(s.burnTimes, 0.95).c_str(), static_cast<unsigned long long>(s.testFailures),
               FailureClassesText(s).c_str());
}

}  // namespace

std::string FailureClassesText(const SocketSummary& socket) {
  // Copies the pairs out so they can be reordered by count.
  std::vector<std::pair<std::string, uint64_t>> classes(socket.failureClasses.begin(),
                                                        socket.failureClasses.end());
  // Largest count first; {open 2, short 5} becomes "short 5, open 2". stable_sort keeps the
  // container's own order among equal counts.
  std::stable_sort(classes.begin(), classes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [name, count] : classes) {
    // The separator goes only between entries, so no classes gives an empty text.
    if (!text.empty()) text += ", ";
    text += name + " " + std::to_string(count);
  }
  return text;
}

std::string BadRecordsLine(const LineSummary& summary) {
  // Of the earliest plausible time only the first 10 characters of its formatted text are shown;
  // the latest is shown in full.
  return "bad records: " + std::to_string(summary.ImplausibleTimes()) +
         " with a time before " + FormatUtcTime(LineSummary::kEarliestPlausibleMs).substr(0, 10) +
         " or after " + FormatUtcTime(summary.LatestPlausibleMs()) +
         ", counted but left out of the time span and the charts by time";
}

void WriteTable(std::FILE* out, const LineSummary& summary, const StreamCounts& counts) {
  std::fprintf(out, "%llu records", static_cast<unsigned long long>(counts.records));
  // The span is printed only when there is one. The counts after it are appended only when
  // nonzero, so a clean run prints just the record count.
  if (summary.HasTimeSpan()) {
    std::fprintf(out, " from %s to %s", FormatUtcTime(summary.FirstTimeMs()).c_str(),
                 FormatUtcTime(summary.LastTimeMs()).c_str());
  }
  if (counts.filtered > 0) {
    std::fprintf(out, ", %llu outside the filters", static_cast<unsigned long long>(counts.filtered));
  }
  if (counts.malformed > 0) {
    std::fprintf(out, ", %llu malformed lines skipped",
                 static_cast<unsigned long long>(counts.malformed));
  }
  if (counts.torn > 0) {
    std::fprintf(out, ", %llu unfinished last lines skipped",
                 static_cast<unsigned long long>(counts.torn));
  }
  if (summary.OtherKinds() > 0) {
    std::fprintf(out, ", %llu records of other kinds ignored",
                 static_cast<unsigned long long>(summary.OtherKinds()));
  }
  if (summary.ImplausibleTimes() > 0) {
    std::fprintf(out, "\n%s", BadRecordsLine(summary).c_str());
  }
  std::fprintf(out, "\n\n%-16s %-7s %7s %7s %7s %7s %8s %8s %8s  %s\n", "station", "socket",
               "boards", "burned", "failed", "yield", "median", "p95", "testfail", "failure classes");
  // Each station's "all" row comes before its socket rows. Socket keys are COM numbers, so key 3
  // prints as "COM3".
  for (const auto& [name, station] : summary.Stations()) {
    Row(out, name, "all", station.total);
    for (const auto& [com, socket] : station.sockets) Row(out, name, "COM" + std::to_string(com), socket);
  }
  // The line total is printed only with two or more stations; with one station it would repeat
  // that station's row.
  if (summary.Stations().size() > 1) Row(out, "line", "all", summary.Line());
  std::fprintf(out,
               "\nyield = burned / (burned + failed); burn times of burned boards, percentiles "
               "within 1 %%\n");
  const auto& failures = summary.RecentTestFailures();
  if (!failures.empty()) {
    std::fprintf(out, "\nfactory test failures");
    // failures holds only the recent ones. When the line counted more, the heading says so, for
    // example "the last 20 of 57 read".
    if (summary.Line().testFailures > failures.size()) {
      std::fprintf(out, " (the last %zu of %llu read)", failures.size(),
                   static_cast<unsigned long long>(summary.Line().testFailures));
    }
    std::fprintf(out, ":\n");
    for (const TestFailure& f : failures) {
      std::fprintf(out, "  %s  %-16s COM%-4d %s\n", FormatUtcTime(f.timeMs).c_str(),
                   f.station.c_str(), f.com, f.result.c_str());
    }
  }
  // Flushes so the whole report has reached out when this returns, even if out is buffered.
  std::fflush(out);
}
