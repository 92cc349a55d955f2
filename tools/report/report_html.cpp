/*
 * Renders the line summary as one HTML page with inline SVG charts. The page holds a header
 * paragraph of counts and time span, a yield grid per station, a Pareto chart of failure classes,
 * a histogram of burn times, a boards-per-hour line per station, a summary table and, when there
 * are any, the recent factory test failures. WriteHtml calls the helpers in page order, and each
 * helper writes straight to the stream. The value-axis charts share the Plot margins, NiceStep and
 * YAxis. Station names, failure classes and results pass through Html. Pareto, BurnTimes and
 * BoardsPerHour write a short paragraph instead of a chart when they have no data.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "report_output.h"

namespace {

// Text from the records (station names, failure classes) goes into the page as text only.
std::string Html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Five characters are escaped so record text can end neither an element nor an attribute;
      // the single quote matters because every attribute in this page is quoted with '.
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Count(uint64_t value) { return std::to_string(value); }

// A step of 1, 2 or 5 times a power of ten that splits 0..top into about `ticks` parts.
double NiceStep(double top, int ticks) {
  // A zero or negative top gets step 1 so YAxis's loop still advances. Example: top 37 and 5 ticks
  // give raw 7.4 and power 1; 7.4 exceeds 1, 2 and 5, so the step is 10.
  if (top <= 0) return 1;
  const double raw = top / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= factor * power) return factor * power;
  }
  return 10 * power;
}

// Green at 100 %, through yellow at 75 %, red at 50 % and below: one failure among a socket's
// first few boards stays greenish, a socket that fails every other board is red.
std::string YieldColour(const SocketSummary& s) {
  // Sockets without a yield are drawn grey.
  if (!s.HasYield()) return "#d9d9d9";
  // Yield 0.5 or below maps to hue 0 (red), 0.75 to 60 (yellow) and 1 to 120 (green); 0.9 gives
  // (0.4 / 0.5) × 120 = 96.
  const double hue = std::clamp((s.Yield() - 0.5) / 0.5, 0.0, 1.0) * 120;
  return "hsl(" + Fixed(hue, 0) + ",70%,62%)";
}

const char* const kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Plot area in SVG pixels, with 60 px left of it for the value labels that YAxis right-aligns at
// left − 6; Right and Bottom give the far edges.
struct Plot {
  double left = 60, top = 20, width = 640, height = 240;
  double Right() const { return left + width; }
  double Bottom() const { return top + height; }
};

// Horizontal grid lines and their labels for 0..top on the left axis.
void YAxis(std::ostream& svg, const Plot& p, double top, const std::string& unit = "") {
  // Values map linearly, 0 onto Bottom and top onto the plot's upper edge, so callers must pass a
  // positive top.
  const double step = NiceStep(top, 5);
  // The factor 1.0001 keeps a last line that lands exactly on top despite rounding. Example: top
  // 37 with step 10 draws lines at 0, 10, 20 and 30, with no line at 37 itself.
  for (double v = 0; v <= top * 1.0001; v += step) {
    const double y = p.Bottom() - v / top * p.height;
    // Labels get one decimal only when the step is below 1.
    svg << "<line x1='" << p.left << "' y1='" << Fixed(y, 1) << "' x2='" << p.Right() << "' y2='"
        << Fixed(y, 1) << "' class='grid'/><text x='" << p.left - 6 << "' y='" << Fixed(y + 4, 1)
        << "' text-anchor='end'>" << Fixed(v, step < 1 ? 1 : 0) << unit << "</text>";
  }
  // The solid axis line is drawn after the grid so it lies over the zero grid line.
  svg << "<line x1='" << p.left << "' y1='" << p.Bottom() << "' x2='" << p.Right() << "' y2='"
      << p.Bottom() << "' class='axis'/>";
}

void YieldGrid(std::ostream& out, const LineSummary& summary) {
  constexpr int kPerRow = 12, kCellW = 84, kCellH = 58, kLabelW = 150;
  for (const auto& [name, station] : summary.Stations()) {
    // Twelve cells per row; 13 sockets give (13 + 11) / 12 = 2 rows, and a station without sockets
    // still gets one row's height.
    const int rows = static_cast<int>((station.sockets.size() + kPerRow - 1) / kPerRow);
    const int width = kLabelW + kPerRow * kCellW, height = std::max(rows, 1) * kCellH + 4;
    out << "<svg role='img' width='" << width << "' height='" << height << "' viewBox='0 0 "
        << width << ' ' << height << "'><title>Yield per socket of " << Html(name)
        << "</title><text x='0' y='24' class='station'>" << Html(name) << "</text><text x='0' y='42'>"
        << (station.total.HasYield() ? Fixed(100 * station.total.Yield(), 1) + " %" : "no burns")
        << "</text>";
    int i = 0;
    for (const auto& [com, socket] : station.sockets) {
      // The 14th socket (i = 13) sits in column 1 of row 1: x = 150 + 84 = 234, y = 58 + 2 = 60.
      const int x = kLabelW + (i % kPerRow) * kCellW, y = (i / kPerRow) * kCellH + 2;
      // The tooltip counts burned of burned plus failed, the same boards the yield is taken over.
      out << "<g><title>" << Html(name) << " COM" << com << ": " << Count(socket.burned) << " of "
          << Count(socket.burned + socket.failed) << " burned";
      if (!socket.failureClasses.empty()) out << "; " << Html(FailureClassesText(socket));
      // Each cell is 4 px smaller than its slot to leave a gap. It shows the socket, its yield or
      // a dash, and failed out of all boards.
      out << "</title><rect x='" << x << "' y='" << y << "' width='" << kCellW - 4 << "' height='"
          << kCellH - 4 << "' rx='4' fill='" << YieldColour(socket) << "'/><text x='"
          << x + (kCellW - 4) / 2 << "' y='" << y + 17 << "' text-anchor='middle'>COM" << com
          << "</text><text x='" << x + (kCellW - 4) / 2 << "' y='" << y + 35
          << "' text-anchor='middle' class='big'>"
          << (socket.HasYield() ? Fixed(100 * socket.Yield(), 1) + "%" : "–") << "</text><text x='"
          << x + (kCellW - 4) / 2 << "' y='" << y + 49 << "' text-anchor='middle' class='small'>"
          << Count(socket.failed) << " failed / " << Count(socket.boards) << "</text></g>";
      ++i;
    }
    out << "</svg>\n";
  }
}

void Pareto(std::ostream& out, const LineSummary& summary) {
  const auto classes = summary.FailureClassesByCount();
  if (classes.empty()) {
    out << "<p>No failed boards.</p>\n";
    return;
  }
  // The total of all class counts is the denominator of the cumulative share.
  uint64_t total = 0;
  for (const auto& c : classes) total += c.second;
  Plot p;
  p.left = 60;
  p.height = 220;
  // Bars are scaled to the first class's count, which is taken as the largest of the list.
  const double top = static_cast<double>(classes.front().second);
  // Each class gets an equal share of the plot width, however many there are.
  const double slot = p.width / static_cast<double>(classes.size());
  out << "<svg role='img' width='760' height='300' viewBox='0 0 760 300'><title>Failure classes"
      << "</title>";
  YAxis(out, p, top);
  std::string line;
  uint64_t running = 0;
  for (size_t i = 0; i < classes.size(); ++i) {
    const double h = static_cast<double>(classes[i].second) / top * p.height;
    const double x = p.left + slot * static_cast<double>(i);
    running += classes[i].second;
    // Cumulative share for the line: counts 6, 3 and 1 give shares 0.6, 0.9 and 1.0, drawn at 60,
    // 90 and 100 % of the plot height.
    const double share = static_cast<double>(running) / static_cast<double>(total);
    const double cx = x + slot / 2, cy = p.Bottom() - share * p.height;
    // The bar fills the middle 70 % of its slot, with the class name below and the count above it.
    out << "<rect x='" << Fixed(x + slot * 0.15, 1) << "' y='" << Fixed(p.Bottom() - h, 1)
        << "' width='" << Fixed(slot * 0.7, 1) << "' height='" << Fixed(h, 1)
        << "' class='bar'><title>" << Html(classes[i].first) << ": " << Count(classes[i].second)
        << "</title></rect><text x='" << Fixed(cx, 1) << "' y='" << p.Bottom() + 16
        << "' text-anchor='middle'>" << Html(classes[i].first) << "</text><text x='"
        << Fixed(cx, 1) << "' y='" << Fixed(p.Bottom() - h - 4, 1) << "' text-anchor='middle'>"
        << Count(classes[i].second) << "</text><circle cx='" << Fixed(cx, 1) << "' cy='"
        << Fixed(cy, 1) << "' r='3' class='dot'/>";
    line += Fixed(cx, 1) + "," + Fixed(cy, 1) + " ";
  }
  out << "<polyline points='" << line << "' class='cumulative'/>";
  // Right-hand scale for the cumulative line, 0 to 100 % in quarters, on the same height as the
  // bars.
  for (int percent = 0; percent <= 100; percent += 25) {
    out << "<text x='" << p.Right() + 6 << "' y='"
        << Fixed(p.Bottom() - percent / 100.0 * p.height + 4, 1) << "'>" << percent << "%</text>";
  }
  out << "<text x='" << p.Right() + 30 << "' y='10' text-anchor='end'>cumulative</text></svg>\n";
}

void BurnTimes(std::ostream& out, const BurnTimeHistogram& times) {
  if (times.Count() == 0) {
    out << "<p>No burned boards.</p>\n";
    return;
  }
  constexpr int kBars = 30;
  // Display bars from the shortest to the longest time; each fine bin goes to the bar of its
  // middle.
  const double from = std::floor(times.Min()), to = std::max(std::ceil(times.Max()), from + 1);
  const double width = (to - from) / kBars;
  std::vector<uint64_t> bars(kBars);
  for (const auto& bin : times.Filled()) {
    // Bin bounds may reach past the recorded extremes, so the middle is clamped to Min..Max. A bin
    // of 45.0 to 45.2 s has middle 45.1 and lands in bar (45.1 − 41) / 0.6 = 6.8, truncated to 6.
    const double middle = std::clamp((bin.from + bin.to) / 2, times.Min(), times.Max());
    // A middle at `to` would give index 30; the clamp puts it into the last bar.
    const double bar = std::clamp((middle - from) / width, 0.0, static_cast<double>(kBars - 1));
    bars[static_cast<size_t>(bar)] += bin.count;
  }
  const double top = static_cast<double>(*std::max_element(bars.begin(), bars.end()));
  Plot p;
  out << "<svg role='img' width='760' height='300' viewBox='0 0 760 300'><title>Burn times"
      << "</title>";
  YAxis(out, p, top);
  const double slot = p.width / kBars;
  for (int i = 0; i < kBars; ++i) {
    const double h = static_cast<double>(bars[static_cast<size_t>(i)]) / top * p.height;
    const double x = p.left + slot * i;
    out << "<rect x='" << Fixed(x + 1, 1) << "' y='" << Fixed(p.Bottom() - h, 1) << "' width='"
        << Fixed(slot - 2, 1) << "' height='" << Fixed(h, 1) << "' class='bar'><title>"
        << Fixed(from + width * i, 1) << "–" << Fixed(from + width * (i + 1), 1)
        << " s: " << Count(bars[static_cast<size_t>(i)]) << "</title></rect>";
    // Every fifth bar gets an axis label at its left edge; the end of the range is labelled at the
    // right edge after the loop.
    if (i % 5 == 0) {
      out << "<text x='" << Fixed(x, 1) << "' y='" << p.Bottom() + 16 << "' text-anchor='middle'>"
          << Fixed(from + width * i, 1) << "</text>";
    }
  }
  out << "<text x='" << p.Right() << "' y='" << p.Bottom() + 16 << "' text-anchor='middle'>"
      << Fixed(to, 1) << "</text><text x='" << p.Right() << "' y='" << p.Bottom() + 32
      << "' text-anchor='end'>seconds (median " << Fixed(times.Quantile(0.5), 1) << ", 95th percentile "
      << Fixed(times.Quantile(0.95), 1) << ")</text></svg>\n";
}

std::string MinuteLabel(int64_t minute) {
  // Minutes become milliseconds for FormatUtcTime, and the substrings pick MM-DD and hh:mm from
  // its fixed layout.
  const std::string time = FormatUtcTime(minute * 60 * 1000);  // YYYY-MM-DDThh:mm:ssZ
  return time.substr(5, 5) + " " + time.substr(11, 5);
}

std::string BucketText(int64_t minutes) {
  // Under an hour the text is in minutes, under two days in whole hours (1440 gives "24 h"),
  // otherwise in whole days (10080 gives "7 day").
  if (minutes < 60) return std::to_string(minutes) + " min";
  if (minutes < 2 * 1440) return std::to_string(minutes / 60) + " h";
  return std::to_string(minutes / 1440) + " day";
}

// Boards per hour, counted in buckets of a length that gives at most about 60 points over the
// records' time span: a short simulated shift still draws a curve, a month draws days.
void BoardsPerHour(std::ostream& out, const LineSummary& summary) {
  // The first and last minute with a burn across all stations, taken from the first and last keys
  // of each station's per-minute counts.
  int64_t first = 0, last = 0;
  bool any = false;
  for (const auto& [name, station] : summary.Stations()) {
    if (station.burnedPerMinute.empty()) continue;
    first = any ? std::min(first, station.burnedPerMinute.begin()->first)
                : station.burnedPerMinute.begin()->first;
    last = any ? std::max(last, station.burnedPerMinute.rbegin()->first)
               : station.burnedPerMinute.rbegin()->first;
    any = true;
  }
  if (!any) {
    out << "<p>No burned boards.</p>\n";
    return;
  }
  constexpr int64_t kMostPoints = 60;
  int64_t bucket = 1;  // minutes
  // The first length giving fewer than 60 buckets wins. A span of 500 minutes gives 100 buckets at
  // 5 minutes and 50 at 10, so buckets are 10 minutes long.
  for (int64_t length : {1, 2, 5, 10, 15, 30, 60, 120, 240, 480, 1440, 10080}) {
    bucket = length;
    if ((last - first) / length < kMostPoints) break;
  }
  // Beyond weeks, whole days wide enough to keep the points few: the page's size stays the same
  // whatever span the records cover.
  if ((last - first) / bucket >= kMostPoints) {
    // Example: a span of 1,000,000 minutes is 16,666 minutes per point, 11 whole days, so buckets
    // are 12 days (17,280 minutes) and the span gives 57.
    bucket = ((last - first) / kMostPoints / 1440 + 1) * 1440;
  }
  // Aligns first down to a multiple of the bucket; the double modulo rounds negative minutes down
  // as well. Example: minute 1237 with 10-minute buckets becomes 1230.
  first -= ((first % bucket) + bucket) % bucket;
  // The + 1 counts the bucket that holds last.
  const int64_t buckets = (last - first) / bucket + 1;
  std::map<std::string, std::vector<double>> rates;  // boards per hour, per station and bucket
  // top starts at 1 so YAxis never divides by zero and a quiet line still has a scale.
  double top = 1;
  for (const auto& [name, station] : summary.Stations()) {
    // Every station gets a row, so a station without burns draws a flat zero line.
    std::vector<double>& rate = rates[name];
    rate.assign(static_cast<size_t>(buckets), 0);
    for (const auto& [minute, count] : station.burnedPerMinute) {
      // Each count becomes an hourly rate: 7 boards in a 10-minute bucket add 7 × 60 / 10 = 42.
      rate[static_cast<size_t>((minute - first) / bucket)] +=
          static_cast<double>(count) * 60 / static_cast<double>(bucket);
    }
    top = std::max(top, *std::max_element(rate.begin(), rate.end()));
  }
  Plot p;
  p.height = 220;
  // A single bucket is drawn at the middle of the plot, since index / (buckets − 1) would divide
  // by zero.
  const auto xOf = [&](int64_t index) {
    return p.left + (buckets == 1 ? p.width / 2
                                  : static_cast<double>(index) / static_cast<double>(buckets - 1) *
                                        p.width);
  };
  // One legend row of 18 px per station goes below the plot, so the SVG grows with the station
  // count.
  const int legendHeight = 18 * static_cast<int>(rates.size());
  out << "<svg role='img' width='760' height='" << 300 + legendHeight << "' viewBox='0 0 760 "
      << 300 + legendHeight << "'><title>Boards burned per hour</title>";
  YAxis(out, p, top);
  // Aims at about six time labels: 60 buckets give a step of 65 / 6 = 10, with labels at 0, 10, …
  // 50.
  const int64_t labelStep = std::max<int64_t>(1, (buckets + 5) / 6);
  for (int64_t i = 0; i < buckets; i += labelStep) {
    out << "<text x='" << Fixed(xOf(i), 1) << "' y='" << p.Bottom() + 16
        << "' text-anchor='middle'>" << MinuteLabel(first + i * bucket) << "</text>";
  }
  out << "<text x='" << p.Right() << "' y='" << p.Bottom() + 32 << "' text-anchor='end'>"
      << "counted in " << BucketText(bucket)
      << " steps</text>";
  size_t colour = 0;
  for (const auto& [name, rate] : rates) {
    // rates is ordered by station name, so colours follow that order and repeat after the ten
    // palette entries.
    const char* stroke = kPalette[colour % std::size(kPalette)];
    std::string points;
    // Steps without a burned board are zeros, not gaps the line would bridge.
    for (int64_t i = 0; i < buckets; ++i) {
      points += Fixed(xOf(i), 1) + "," +
                Fixed(p.Bottom() - rate[static_cast<size_t>(i)] / top * p.height, 1) + " ";
    }
    // Legend rows start just below the axis labels and advance with the same counter that picks
    // the colour.
    const int y = 282 + 18 * static_cast<int>(colour);
    out << "<polyline points='" << points << "' fill='none' stroke='" << stroke
        << "' stroke-width='2'/><rect x='" << p.left << "' y='" << y - 10
        << "' width='14' height='10' fill='" << stroke << "'/><text x='" << p.left + 20 << "' y='"
        << y << "'>" << Html(name) << "</text>";
    ++colour;
  }
  out << "</svg>\n";
}

void SummaryRow(std::ostream& out, const std::string& station, const std::string& socket,
                const SocketSummary& s, bool total) {
  // One table row in the column order of WriteHtml's header. A total row gets the bold class, and
  // yield and times show a dash when absent.
  const bool timed = s.burnTimes.Count() > 0;
  out << "<tr" << (total ? " class='total'" : "") << "><td>" << Html(station) << "</td><td>"
      << Html(socket) << "</td><td>" << s.boards << "</td><td>" << s.burned << "</td><td>"
      << s.failed << "</td><td>" << (s.HasYield() ? Fixed(100 * s.Yield(), 1) + " %" : "–")
      << "</td><td>" << (timed ? Fixed(s.burnTimes.Quantile(0.5), 1) : "–") << "</td><td>"
      << (timed ? Fixed(s.burnTimes.Quantile(0.95), 1) : "–") << "</td><td>"
      << Html(FailureClassesText(s)) << "</td><td>" << s.testFailures << " / " << s.tested
      << "</td></tr>\n";
}

}  // namespace

void WriteHtml(std::ostream& out, const LineSummary& summary, const StreamCounts& counts) {
  // The style sheet left-aligns the station, socket and failure-class columns (1, 2 and 9), while
  // the numeric columns align right.
  out << "<!DOCTYPE html>\n<html lang='en'><head><meta charset='utf-8'>"
         "<meta name='viewport' content='width=device-width'><title>Line report</title><style>"
         "body{font-family:sans-serif;margin:24px;color:#222}"
         "h1{font-size:22px}h2{font-size:17px;margin-top:28px}"
         "svg{display:block;margin:6px 0;font-size:12px}svg text{fill:#222}"
         "svg .station{font-weight:bold;font-size:14px}svg .big{font-size:15px;font-weight:bold}"
         "svg .small{font-size:10px}.grid{stroke:#e4e4e4}.axis{stroke:#555}"
         ".bar{fill:#4c78a8}.cumulative{fill:none;stroke:#e45756;stroke-width:2}"
         ".dot{fill:#e45756}table{border-collapse:collapse;font-size:13px}"
         "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}"
         "td:nth-child(-n+2),th:nth-child(-n+2),td:nth-child(9){text-align:left}"
         "tr.total{font-weight:bold;background:#f3f3f3}.note{color:#666;font-size:12px}"
         "</style></head><body>\n<h1>Line report</h1>\n<p>"
      << counts.records << " records";
  if (summary.HasTimeSpan()) {
    out << " from " << FormatUtcTime(summary.FirstTimeMs()) << " to "
        << FormatUtcTime(summary.LastTimeMs());
  }
  out << ", " << summary.Stations().size() << " station(s); " << summary.Line().burned << " of "
      << summary.Line().burned + summary.Line().failed << " boards burned";
  if (summary.Line().HasYield()) out << " (" << Fixed(100 * summary.Line().Yield(), 1) << " %)";
  out << ".";
  // Skipped lines are only mentioned when there were any.
  if (counts.malformed + counts.torn > 0) {
    out << " " << counts.malformed << " malformed and " << counts.torn
        << " unfinished lines skipped.";
  }
  out << "</p>\n";
  // Records with implausible times get a sentence of their own, escaped like other record text.
  if (summary.ImplausibleTimes() > 0) out << "<p>" << Html(BadRecordsLine(summary)) << ".</p>\n";
  out << "<h2>Yield per socket</h2>\n";
  YieldGrid(out, summary);
  out << "<h2>Failure classes</h2>\n";
  Pareto(out, summary);
  out << "<h2>Burn times of burned boards</h2>\n";
  BurnTimes(out, summary.Line().burnTimes);
  out << "<h2>Boards burned per hour (UTC)</h2>\n";
  BoardsPerHour(out, summary);
  out << "<h2>Summary</h2>\n<table><tr><th>station</th><th>socket</th><th>boards</th>"
         "<th>burned</th><th>failed</th><th>yield</th><th>median s</th><th>p95 s</th>"
         "<th>failure classes</th><th>factory tests failed</th></tr>\n";
  // Each station's total row comes before its socket rows.
  for (const auto& [name, station] : summary.Stations()) {
    SummaryRow(out, name, "all", station.total, true);
    for (const auto& [com, socket] : station.sockets) {
      SummaryRow(out, name, "COM" + std::to_string(com), socket, false);
    }
  }
  out << "</table>\n<p class='note'>Yield = burned / (burned + failed); stopped and unburned "
         "boards are counted as boards only. Burn times are those of burned boards; percentiles "
         "are within 1 %.</p>\n";
  const auto& failures = summary.RecentTestFailures();
  if (!failures.empty()) {
    out << "<h2>Factory test failures</h2>\n";
    // RecentTestFailures can hold fewer entries than the failures counted, and the note says how
    // many of them are listed.
    if (summary.Line().testFailures > failures.size()) {
      out << "<p>The last " << failures.size() << " of " << summary.Line().testFailures
          << " read.</p>\n";
    }
    out << "<table><tr><th>time (UTC)</th><th>station</th><th>socket</th><th>result</th></tr>\n";
    for (const TestFailure& f : failures) {
      out << "<tr><td>" << FormatUtcTime(f.timeMs) << "</td><td>" << Html(f.station)
          << "</td><td>COM" << f.com << "</td><td>" << Html(f.result) << "</td></tr>\n";
    }
    out << "</table>\n";
  }
  out << "</body></html>\n";
}
