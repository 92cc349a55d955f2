/*
 * Writes the line summary as CSV: a header row, then for each station a row of its totals with
 * socket "all", followed by one row per socket named "COM" and its number. Yield has four decimals
 * and the two burn-time quantiles have two. Each of these is left empty when the summary has
 * nothing to compute it from. Rows end in CRLF.
 */
#include "report_output.h"

namespace {

// RFC 4180: a field with a comma, quote or line break goes in quotes, its quotes doubled.
std::string CsvField(const std::string& text) {
  // Text without any of these characters passes unchanged; otherwise a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Number(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void Row(std::ostream& out, const std::string& station, const std::string& socket,
         const SocketSummary& s) {
  std::string classes;
  // Classes are joined as name=count with semicolons, e.g. "a=3;b=1", which CsvField leaves
  // unquoted because it has no comma.
  for (const auto& [name, count] : s.failureClasses) {
    if (!classes.empty()) classes += ";";
    classes += name + "=" + std::to_string(count);
  }
  // Quantiles are only computed when at least one burn time was recorded.
  const bool timed = s.burnTimes.Count() > 0;
  out << CsvField(station) << ',' << socket << ',' << s.boards << ',' << s.burned << ','
      << s.failed << ',' << s.other << ',' << (s.HasYield() ? Number(s.Yield(), "%.4f") : "")
      << ',' << (timed ? Number(s.burnTimes.Quantile(0.5), "%.2f") : "") << ','
      << (timed ? Number(s.burnTimes.Quantile(0.95), "%.2f") : "") << ',' << CsvField(classes)
      << ',' << s.tested << ',' << s.testFailures << "\r\n";
}

}  // namespace

void WriteCsv(std::ostream& out, const LineSummary& summary) {
  out << "station,socket,boards,burned,failed,other,yield,median_s,p95_s,failure_classes,"
         "factory_tests,factory_test_failures\r\n";
  for (const auto& [name, station] : summary.Stations()) {
    Row(out, name, "all", station.total);
    for (const auto& [com, socket] : station.sockets) Row(out, name, "COM" + std::to_string(com), socket);
  }
}
