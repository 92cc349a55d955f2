// corvane-report: the line's yield over the results files of any number of stations. Streams the
// records (memory stays bounded however many it reads), prints a table per station and socket,
// and writes an HTML page with charts and a CSV file on request.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/CommandOptions.h"
#include "startup/CommandLine.h"
#include "line_summary.h"
#include "record_stream.h"
#include "recordstore/RecordDatabase.h"
#include "report_output.h"
#include "startup/CommandArgument.h"
#include "startup/ProgramStart.h"

namespace {

// The exit status Report returns for a run where every input and output succeeded.
constexpr int kExitOk = 0;
// The exit status for any incomplete run: malformed lines, unreadable inputs, failed outputs,
// duplicate identities, or a --find with no match.
constexpr int kExitIncomplete = 1;
// The shortest gap between two redraws of the progress line.
constexpr std::chrono::milliseconds kProgressEvery{500};

// Filled by the option callbacks of DeclareOptions and read only by Report.
struct ReportOptions {
  std::vector<std::string> inputs;
  std::vector<std::string> databases;  // --db URL
  // An empty path means the HTML page is not written; the same holds for csv.
  std::string html;
  std::string csv;
  RecordFilter filter;
  bool quiet = false;
};

// The command line: its options bound to `options`.
void DeclareOptions(Corvane::CommandLine& line, ReportOptions& options) {
  CLI::App& app = line.Options();
  // Each helper returns a callback that stores the value through a captured reference and returns
  // an error text, with an empty text meaning accepted. options must therefore outlive parsing.
  const auto file = [](std::string& target) {
    return [&target](const std::string& value) {
      target = value;
      return value.empty() ? "needs a file" : "";
    };
  };
  const auto time = [](std::optional<int64_t>& target) {
    return [&target](const std::string& value) {
      // An unparsable time leaves target empty and yields the message that quotes it.
      target = ParseUtcTime(value);
      return target ? "" : "needs a time, not \"" + value + "\"";
    };
  };
  Corvane::AddOption(app, "--html", file(options.html),
                     "also write one self-contained HTML page with charts")
      ->type_name("FILE");
  Corvane::AddOption(app, "--csv", file(options.csv), "also write the table as CSV")
      ->type_name("FILE");
  Corvane::AddOption(app, "--since", time(options.filter.sinceMs), "only records at or after TIME")
      ->type_name("TIME");
  Corvane::AddOption(app, "--until", time(options.filter.untilMs), "only records before TIME")
      ->type_name("TIME");
  Corvane::AddOption(
      app, "--station",
      [&options](const std::string& value) {
        // A set, so naming a station twice filters the same as naming it once.
        options.filter.stations.insert(value);
        return value.empty() ? "needs a station name" : "";
      },
      "only records of this station (repeat for more)")
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  Corvane::AddOption(
      app, "--find",
      [&options](const std::string& value) {
        options.filter.find = value;
        return value.empty() ? "needs a value" : "";
      },
      "print the records of the boards whose identity holds VALUE (a MAC address, Bluetooth "
      "serial or serial number) or whose label is VALUE, each as FILE:LINE: RECORD, instead of "
      "the table")
      ->type_name("VALUE");
  Corvane::AddOption(
      app, "--db",
      [&options](const std::string& value) {
        options.databases.push_back(value);
        return value.empty() ? "needs a database URL" : "";
      },
      "also read the records of a line's record store in PostgreSQL "
      "(postgresql://USER@HOST/DATABASE; what RESULTS_DB of the stations names)")
      ->type_name("URL")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--quiet", options.quiet, "no table on standard output");
  // Positional arguments; files and folders are told apart later by ReadRecordFile's callees.
  app.add_option("FILE", options.inputs, "results files or folders, - for standard input");
}

// The command line's options; false with *error set when it is wrong.
bool ParseOptions(Corvane::CommandLine& line, int argc, char** argv, ReportOptions& options,
                  std::string* error) {
  DeclareOptions(line, options);
  if (!line.Parse(argc, argv, error)) return false;
  // Help and version stop here, before the input checks, so they work without any files.
  if (line.HelpAsked() || line.VersionAsked()) return true;
  const auto fail = [&](const std::string& text) {
    *error = text;
    return false;
  };
  // At least one source is needed, either a file or a database.
  if (options.inputs.empty() && options.databases.empty()) {
    return fail("no results file given (use - for standard input, or give a results folder)");
  }
  // Because --until is exclusive, equal times would select nothing, so they are refused too.
  if (options.filter.sinceMs && options.filter.untilMs &&
      *options.filter.sinceMs >= *options.filter.untilMs) {
    return fail("--since must be before --until");
  }
  return true;
}

// The store's records as lines in an anonymous file, read like a results file.
bool ReadDatabase(const std::string& url, const RecordFilter& filter, LineSummary& summary,
                  StreamCounts& counts, const ReadProgress& progress) {
  // An in-memory file: the store's rows are written to it and then read back through ReadRecords,
  // so they get the same parsing, filters, line numbers and messages as a results file.
  const int fd = memfd_create("corvane-records", MFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "corvane-report: cannot make room for the stored records\n");
    ++counts.unreadable;
    return false;
  }
  std::string error;
  bool written = true;
  const bool read = Corvane::ReadStoredRecords(
      url,
      [&](const std::string& line) {
        const std::string text = line + "\n";
        // Once a write comes up short, written stays false and the && skips every later write.
        written = written && ::write(fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
      },
      &error);
  if (!read || !written) {
    std::fprintf(stderr, "corvane-report: cannot read the record store: %s\n",
                 read ? "out of space" : error.c_str());
    ++counts.unreadable;
    ::close(fd);
    return false;
  }
  ::lseek(fd, 0, SEEK_SET);
  const bool ok = ReadRecords(fd, "the record store", filter, summary, counts, stderr, progress);
  ::close(fd);
  return ok;
}

// Writes through a temporary file beside the target, so a failed run never leaves half a page
// in place of the last good one.
template <typename Write>
bool WriteOutput(const std::string& path, Write write) {
  // Keeping the temporary beside the target keeps it on the same file system, so the rename
  // replaces the old file in one step.
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // When the file cannot be opened, write is skipped and the stream's failed state is reported
    // below.
    if (out) write(out);
    // Closing before the check makes errors from the final flush count as a failed write.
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
  // No duplicates: nothing is printed, and the run stays complete.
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
  // The count goes to standard error even when quiet, so a quiet run still shows why it failed.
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
  // Records later than this time are counted but kept out of the time span and the per-minute
  // chart.
  LineSummary summary(latestPlausibleMs);
  StreamCounts counts;
  // On a terminal, a line that tells how far a long read has come; messages about bad lines
  // start on a line of their own.
  const bool showProgress = isatty(STDERR_FILENO) != 0;
  bool progressShown = false;
  auto lastShown = std::chrono::steady_clock::now();
  const auto clearProgress = [&] {
    // Carriage return followed by the erase-line escape wipes the progress line so the next output
    // starts at column one.
    if (progressShown) std::fputs("\r\033[K", stderr);
    progressShown = false;
  };
  ReadProgress progress;
  if (!options.filter.find.empty()) {
    // With --find, every record that passes the filters is printed on standard output as it is
    // read, after the progress line is cleared.
    progress.recordRead = [&](const std::string& name, uint64_t line, std::string_view record) {
      clearProgress();
      std::printf("%s:%llu: %.*s\n", name.c_str(), static_cast<unsigned long long>(line),
                  static_cast<int>(record.size()), record.data());
    };
  }
  if (showProgress) {
    progress.blockRead = [&](const StreamCounts& c) {
      const auto now = std::chrono::steady_clock::now();
      // Throttles redraws to one per kProgressEvery, however many blocks are read.
      if (now - lastShown < kProgressEvery) return;
      lastShown = now;
      // Shifting by 20 gives whole MiB; the record count includes records the filters rejected, so
      // it shows lines read rather than lines kept.
      std::fprintf(stderr, "\r\033[Kcorvane-report: %llu MiB, %llu records read",
                   static_cast<unsigned long long>(c.bytes >> 20),
                   static_cast<unsigned long long>(c.records) + c.filtered);
      progressShown = true;
    };
    // A message about a bad line clears the progress line first, so the message starts on a fresh
    // line.
    progress.beforeMessage = clearProgress;
  }
  bool complete = true;
  for (const std::string& input : options.inputs) {
    clearProgress();
    // The read comes before the &&, so every input is read even after an earlier one failed.
    complete = ReadRecordFile(input, options.filter, summary, counts, stderr, progress) && complete;
  }
  // A record store's rows are read as one stream of the same lines, through the same filters.
  for (const std::string& url : options.databases) {
    clearProgress();
    complete = ReadDatabase(url, options.filter, summary, counts, progress) && complete;
  }
  clearProgress();
  // Malformed lines make the run incomplete; torn last lines are only noted.
  complete = complete && counts.malformed == 0;

  const bool finding = !options.filter.find.empty();
  // While finding, the matching records are printed instead of the table.
  if (!options.quiet && !finding) WriteTable(stdout, summary, counts);
  // counts.records only counts records that passed every filter, the --find value included.
  if (finding && counts.records == 0) {
    std::fprintf(stderr, "corvane-report: no record holds %s\n", options.filter.find.c_str());
    complete = false;
  }
  if (!WriteIdentityDuplicates(summary.Identity(), options.quiet)) complete = false;
  if (!options.html.empty()) {
    // As with the inputs, the write comes first so the CSV is still attempted after a failed HTML
    // page.
    complete = WriteOutput(options.html, [&](std::ostream& out) { WriteHtml(out, summary, counts); }) &&
               complete;
  }
  if (!options.csv.empty()) {
    complete = WriteOutput(options.csv, [&](std::ostream& out) { WriteCsv(out, summary); }) && complete;
  }
  // Catches output that never reached standard output, for example a full disk or a closed pipe.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) complete = false;
  return complete ? kExitOk : kExitIncomplete;
}

}  // namespace

namespace {

// Builds the command line with its usage text and parses it. Report is passed as a callable, so it
// runs only if ExitCode calls it.
int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  Corvane::CommandLine line(
      start.Program(), {"[OPTION]... FILE..."},
      "Summarises the results records of burn stations (JSON lines written by the station window\n"
      "and corvane-burn): per station and per socket the boards, burned, failed, yield, median and\n"
      "95th-percentile burn time, failure classes and factory test failures. A FILE that is a\n"
      "folder (a station's results/) is read file by file: every *.jsonl in it, in name order.\n"
      "FILE '-' reads standard input, so records collected from many stations can be piped in\n"
      "as one stream.",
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
      "more than one board, or --find found no record; 2 on bad usage.");
  ReportOptions options;
  std::string error;
  const bool parsed = ParseOptions(line, argc, argv, options, &error);
  if (!parsed) start.UsageError(error);
  return start.ExitCode(parsed, line.HelpAsked(), line.VersionAsked(), line.Help().c_str(),
                        [&] { return Report(options); });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start("corvane-report");
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
