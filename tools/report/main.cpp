// corvane-report: the line's yield over the results files of any number of stations. Streams the
// records (memory stays bounded however many it reads), prints a table per station and socket,
// and writes an HTML page with charts and a CSV file on request.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandOptions.h"
#include "line_summary.h"
#include "record_stream.h"
#include "report_output.h"
#include "startup/ProgramStart.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIncomplete = 1;
constexpr std::chrono::milliseconds kProgressEvery{500};

const char* const kUsage =
    "Usage: corvane-report [OPTION]... FILE...\n"
    "Summarises the results records of burn stations (JSON lines written by corvane-burn\n"
    "--results): per station and per socket the boards, burned, failed, yield, median and\n"
    "95th-percentile burn time, failure classes and factory test failures. FILE '-' reads\n"
    "standard input, so records collected from many stations can be piped in as one stream.\n"
    "\n"
    "  --html FILE       also write one self-contained HTML page with charts\n"
    "  --csv FILE        also write the table as CSV\n"
    "  --find VALUE      print the records of the boards whose identity holds VALUE (a MAC\n"
    "                    address, Bluetooth serial or serial number) or whose label is VALUE,\n"
    "                    each as FILE:LINE: RECORD, instead of the table\n"
    "  --since TIME      only records at or after TIME\n"
    "  --until TIME      only records before TIME\n"
    "  --station NAME    only records of this station (repeat for more)\n"
    "  --quiet           no table on standard output\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "TIME is YYYY-MM-DD, YYYY-MM-DDThh:mm or YYYY-MM-DDThh:mm:ss, in UTC unless it ends in a\n"
    "zone such as +08:00. Yield is burned / (burned + failed); burn times are those of burned\n"
    "boards, their percentiles within 1 %.\n"
    "\n"
    "Malformed lines (impossible times such as 2026-02-31 or a zone +99:99, a negative or\n"
    "impossible duration) are reported on standard error with their file and line number and\n"
    "skipped; an unfinished last line (a file still being written) is skipped with a note.\n"
    "Records dated before 2000 or more than a day ahead of this machine's clock are counted,\n"
    "but left out of the time span and the boards-per-hour chart, on a \"bad records\" line.\n"
    "\n"
    "An identity value (the record's \"identity\") burned on more than one board is listed\n"
    "after the table with both boards: two shipped boards then share it.\n"
    "\n"
    "Exit status: 0 when every input was read whole, 1 when lines were malformed, an input\n"
    "could not be read or an output could not be written, an identity value was burned on\n"
    "more than one board, or --find found no record; 2 on bad usage.\n";

struct ReportOptions {
  std::vector<std::string> inputs;
  std::string html;
  std::string csv;
  RecordFilter filter;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// The command line's options; false with *error set when it is wrong.
bool ParseOptions(int argc, char** argv, ReportOptions& options, std::string* error) {
  const auto fail = [&](const std::string& text) {
    *error = text;
    return false;
  };
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string raw = argv[i];
    if (onlyFiles || raw == "-" || raw.empty() || raw[0] != '-') {
      options.inputs.push_back(raw);
      continue;
    }
    if (raw == "--") {
      onlyFiles = true;
      continue;
    }
    auto [name, value, hasValue] = Corvane::SplitArgument(raw);
    const auto needValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    const auto flag = [&](bool& target) {
      if (hasValue) return fail("option " + name + " takes no value");
      target = true;
      return true;
    };
    if (name == "--help") {
      if (!flag(options.help)) return false;
    } else if (name == "--version") {
      if (!flag(options.version)) return false;
    } else if (name == "--quiet") {
      if (!flag(options.quiet)) return false;
    } else if (name == "--html" || name == "--csv") {
      if (!needValue() || value.empty()) return fail("option " + name + " needs a file");
      (name == "--html" ? options.html : options.csv) = value;
    } else if (name == "--station") {
      if (!needValue() || value.empty()) return fail("option --station needs a station name");
      options.filter.stations.insert(value);
    } else if (name == "--find") {
      if (!needValue() || value.empty()) return fail("option --find needs a value");
      options.filter.find = value;
    } else if (name == "--since" || name == "--until") {
      if (!needValue()) return fail("option " + name + " needs a time");
      const auto time = ParseUtcTime(value);
      if (!time) return fail("bad time for " + name + ": \"" + value + "\"");
      (name == "--since" ? options.filter.sinceMs : options.filter.untilMs) = *time;
    } else {
      return fail("unknown option " + name);
    }
  }
  if (options.help || options.version) return true;
  if (options.inputs.empty()) return fail("no results file given (use - for standard input)");
  if (options.filter.sinceMs && options.filter.untilMs &&
      *options.filter.sinceMs >= *options.filter.untilMs) {
    return fail("--since must be before --until");
  }
  return true;
}

// Writes through a temporary file beside the target, so a failed run never leaves half a page
// in place of the last good one.
template <typename Write>
bool WriteOutput(const std::string& path, Write write) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) write(out);
    out.close();
    if (!out) {
      std::fprintf(stderr, "corvane-report: cannot write %s\n", path.c_str());
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::perror(("corvane-report: cannot write " + path).c_str());
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Lists the identity values burned on more than one board (on standard output unless quiet) and
// says how many on standard error; false when there is one.
bool WriteIdentityDuplicates(const IdentityCheck& identity, bool quiet) {
  if (identity.DuplicateCount() == 0) return true;
  if (!quiet) {
    std::printf("\nIdentity values burned on more than one board: %llu\n",
                static_cast<unsigned long long>(identity.DuplicateCount()));
    const auto board = [](const IdentityBoard& b) {
      return (b.station.empty() ? std::string(LineSummary::kUnnamedStation) : b.station) +
             " COM" + std::to_string(b.com) + " " + FormatUtcTime(b.timeMs);
    };
    for (const auto& d : identity.Duplicates()) {
      std::printf("  %s %s: %s and %s\n", d.pool.c_str(), d.value.c_str(), board(d.first).c_str(),
                  board(d.again).c_str());
    }
    if (identity.DuplicateCount() > identity.Duplicates().size()) {
      std::printf("  (the first %zu listed)\n", identity.Duplicates().size());
    }
  }
  std::fprintf(stderr, "corvane-report: %llu identity values burned on more than one board\n",
               static_cast<unsigned long long>(identity.DuplicateCount()));
  return false;
}

// Reads every input and writes the table and the files asked for; the exit code of the run.
int Report(const ReportOptions& options) {
  // A record a day ahead of this machine's clock is already a station's wrong clock.
  const int64_t latestPlausibleMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
          .count();
  LineSummary summary(latestPlausibleMs);
  StreamCounts counts;
  // On a terminal, a line that tells how far a long read has come; messages about bad lines
  // start on a line of their own.
  const bool showProgress = isatty(STDERR_FILENO) != 0;
  bool progressShown = false;
  auto lastShown = std::chrono::steady_clock::now();
  const auto clearProgress = [&] {
    if (progressShown) std::fputs("\r\033[K", stderr);
    progressShown = false;
  };
  ReadProgress progress;
  if (!options.filter.find.empty()) {
    progress.recordRead = [&](const std::string& name, uint64_t line, std::string_view record) {
      clearProgress();
      std::printf("%s:%llu: %.*s\n", name.c_str(), static_cast<unsigned long long>(line),
                  static_cast<int>(record.size()), record.data());
    };
  }
  if (showProgress) {
    progress.blockRead = [&](const StreamCounts& c) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastShown < kProgressEvery) return;
      lastShown = now;
      std::fprintf(stderr, "\r\033[Kcorvane-report: %llu MiB, %llu records read",
                   static_cast<unsigned long long>(c.bytes >> 20),
                   static_cast<unsigned long long>(c.records + c.filtered));
      progressShown = true;
    };
    progress.beforeMessage = clearProgress;
  }
  bool complete = true;
  for (const std::string& input : options.inputs) {
    clearProgress();
    complete = ReadRecordFile(input, options.filter, summary, counts, stderr, progress) && complete;
  }
  clearProgress();
  complete = complete && counts.malformed == 0;

  const bool finding = !options.filter.find.empty();
  if (!options.quiet && !finding) WriteTable(stdout, summary, counts);
  if (finding && counts.records == 0) {
    std::fprintf(stderr, "corvane-report: no record holds %s\n", options.filter.find.c_str());
    complete = false;
  }
  if (!WriteIdentityDuplicates(summary.Identity(), options.quiet)) complete = false;
  if (!options.html.empty()) {
    complete = WriteOutput(options.html, [&](std::ostream& out) { WriteHtml(out, summary, counts); }) &&
               complete;
  }
  if (!options.csv.empty()) {
    complete = WriteOutput(options.csv, [&](std::ostream& out) { WriteCsv(out, summary); }) && complete;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) complete = false;
  return complete ? kExitOk : kExitIncomplete;
}

}  // namespace

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  ReportOptions options;
  std::string error;
  const bool parsed = ParseOptions(argc, argv, options, &error);
  if (!parsed) start.UsageError(error);
  return start.ExitCode(parsed, options.help, options.version, kUsage,
                        [&] { return Report(options); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-report");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
