/*
 * Reads an input in fixed-size blocks, joins lines that cross block boundaries, and hands each
 * line to a LineHandler. The handler parses, filters and counts the line, or reports why it was
 * skipped. ReadRecordFile opens a path or standard input and passes the descriptor to ReadRecords,
 * and RecordFilter::Passes decides which parsed records reach the summary. All tallies go into the
 * caller's StreamCounts, which add up across inputs.
 */
#include "record_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

bool RecordFilter::Passes(const ReportRecord& r) const {
  if (sinceMs && r.timeMs < *sinceMs) return false;
  if (untilMs && r.timeMs >= *untilMs) return false;
  // Records without a station match the name shown for them, so --station "(unnamed)" selects
  // them.
  const std::string& name = r.station.empty() ? std::string(LineSummary::kUnnamedStation) : r.station;
  if (!stations.empty() && stations.count(name) == 0) return false;
  if (!find.empty()) {
    // Both sides are normalised, so "0a:1b:2c:00:00:01" finds a record holding "0A1B2C000001"; the
    // label is compared as written.
    const std::string wanted = NormaliseIdentityValue(find);
    bool holds = r.label == find;
    for (const auto& [pool, value] : r.identity) {
      holds = holds || NormaliseIdentityValue(value) == wanted;
    }
    if (!holds) return false;
  }
  return true;
}

namespace {

class LineHandler {
 public:
  LineHandler(const std::string& name, const RecordFilter& filter, LineSummary& summary,
              StreamCounts& counts, std::FILE* errors, const ReadProgress& progress)
      : m_name(name),
        m_filter(filter),
        m_summary(summary),
        m_counts(counts),
        m_errors(errors),
        m_progress(progress) {}

  // terminated: the line ended with a line feed (not at the end of the input).
  void Line(uint64_t number, std::string_view text, bool terminated, bool overlong) {
    // Drops the carriage return of a CRLF line ending.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Blank lines are skipped without being counted; an overlong line is still reported even if
    // what was kept of it is empty.
    if (text.find_first_not_of(" \t") == std::string_view::npos && !overlong) return;
    ++m_counts.lines;
    std::string reason;
    if (overlong) {
      reason = "line longer than " + std::to_string(kMaxRecordLine) + " bytes";
    } else if (ParseReportRecord(text, m_record, &reason)) {
      if (!m_filter.Passes(m_record)) {
        ++m_counts.filtered;
        return;
      }
      ++m_counts.records;
      m_summary.Add(m_record);
      if (m_progress.recordRead) m_progress.recordRead(m_name, number, text);
      return;
    }
    if (m_progress.beforeMessage) m_progress.beforeMessage();
    // Only a line that failed to parse gets here, so an unterminated last line that does parse is
    // still counted as a record.
    if (!terminated) {
      ++m_counts.torn;
      std::fprintf(m_errors, "%s:%llu: unfinished last line skipped (still being written?)\n",
                   m_name.c_str(), static_cast<unsigned long long>(number));
      return;
    }
    ++m_counts.malformed;
    std::fprintf(m_errors, "%s:%llu: malformed record skipped: %s\n", m_name.c_str(),
                 static_cast<unsigned long long>(number), reason.c_str());
  }

 private:
  const std::string& m_name;
  const RecordFilter& m_filter;
  LineSummary& m_summary;
  StreamCounts& m_counts;
  std::FILE* const m_errors;
  const ReadProgress& m_progress;
  ReportRecord m_record;  // reused: its texts keep their buffers from line to line
};

}  // namespace

bool ReadRecords(int fd, const std::string& name, const RecordFilter& filter, LineSummary& summary,
                 StreamCounts& counts, std::FILE* errors, const ReadProgress& progress) {
  LineHandler handler(name, filter, summary, counts, errors, progress);
  // A 256 KiB read buffer; lines longer than a read are assembled in partial.
  std::vector<char> buffer(1 << 18);
  std::string partial;  // the start of a line that continues in the next read
  bool overlong = false;
  uint64_t number = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried instead of being treated as an error.
      if (errno == EINTR) continue;
      if (progress.beforeMessage) progress.beforeMessage();
      std::fprintf(errors, "%s: read error: %s\n", name.c_str(), std::strerror(errno));
      ++counts.unreadable;
      return false;
    }
    if (got == 0) break;
    counts.bytes += static_cast<uint64_t>(got);
    std::string_view chunk(buffer.data(), static_cast<size_t>(got));
    for (;;) {
      const size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (end == std::string_view::npos) {
        // Once the pending start of a line would pass the limit, it is thrown away and only the
        // overlong flag is kept. The rest of the line is then skipped up to its line feed, so
        // memory stays near kMaxRecordLine.
        if (partial.size() + piece.size() > kMaxRecordLine) {
          overlong = true;
          partial.clear();
        } else {
          partial.append(piece);
        }
        break;
      }
      ++number;
      // Common case: the whole line lies inside this block and is handed over as a view, without
      // copying.
      if (partial.empty() && !overlong) {
        handler.Line(number, piece, true, false);
      } else {
        overlong = overlong || partial.size() + piece.size() > kMaxRecordLine;
        if (!overlong) partial.append(piece);
        handler.Line(number, partial, true, overlong);
        partial.clear();
        // The next line starts clean, whatever happened to this one.
        overlong = false;
      }
      // end + 1 also skips the line feed itself.
      chunk.remove_prefix(end + 1);
    }
    if (progress.blockRead) progress.blockRead(counts);
  }
  // Text left over at the end of the input has no line feed: it gets the next line number and
  // terminated = false, so a failed parse counts as torn.
  if (!partial.empty() || overlong) handler.Line(number + 1, partial, false, overlong);
  return true;
}

bool ReadRecordFile(const std::string& path, const RecordFilter& filter, LineSummary& summary,
                    StreamCounts& counts, std::FILE* errors, const ReadProgress& progress) {
  if (path == "-") {
    return ReadRecords(STDIN_FILENO, "(standard input)", filter, summary, counts, errors, progress);
  }
  // O_CLOEXEC keeps the descriptor out of any program started while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(errors, "%s: %s\n", path.c_str(), std::strerror(errno));
    ++counts.unreadable;
    return false;
  }
  const bool read = ReadRecords(fd, path, filter, summary, counts, errors, progress);
  ::close(fd);
  return read;
}
