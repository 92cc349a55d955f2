#pragma once
// Reads the lines of one results file (or of standard input) in bounded memory and hands every
// record that passes the filters to the summary. A malformed line is reported with its file and
// line number and skipped; a last line without its line feed that does not parse is a record
// still being written and is skipped with a note, not counted as malformed.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "line_summary.h"

struct RecordFilter {
  std::optional<int64_t> sinceMs;  // records at or after this time
  std::optional<int64_t> untilMs;  // records before this time
  std::set<std::string> stations;  // empty: every station
  // Not empty: only records whose identity holds this value or whose label is this text (see
  // NormaliseIdentityValue).
  std::string find;

  bool Passes(const ReportRecord& record) const;
};

struct StreamCounts {
  uint64_t bytes = 0;       // read from every input
  uint64_t lines = 0;       // non-blank lines
  uint64_t records = 0;     // passed the filters and were counted
  uint64_t filtered = 0;    // valid records outside the filters
  uint64_t malformed = 0;
  uint64_t torn = 0;        // unfinished last lines
  uint64_t unreadable = 0;  // inputs that could not be opened or read
};

// Lines longer than this are malformed (a results record is a few hundred bytes).
inline constexpr size_t kMaxRecordLine = 1 << 20;

// A progress display: told after every block read, and before a message about a line is written
// (so that it can make room for it).
struct ReadProgress {
  std::function<void(const StreamCounts&)> blockRead;
  std::function<void()> beforeMessage;
  // Told of every record that passed the filters, with its input's name and line number (for
  // --find, which prints them).
  std::function<void(const std::string& name, uint64_t line, std::string_view record)> recordRead;
};

// Reads fd to its end; `name` is how messages on `errors` call it. False when reading failed
// (counted in counts.unreadable).
bool ReadRecords(int fd, const std::string& name, const RecordFilter& filter, LineSummary& summary,
                 StreamCounts& counts, std::FILE* errors, const ReadProgress& progress = {});
// Opens path ("-" is standard input) and reads it.
bool ReadRecordFile(const std::string& path, const RecordFilter& filter, LineSummary& summary,
                    StreamCounts& counts, std::FILE* errors, const ReadProgress& progress = {});
