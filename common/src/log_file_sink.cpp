/*
 * Implements a glog sink that writes records to per-severity log files in one folder, with its own
 * naming, header and rotation. send hands each record to Write, which formats it once. Under the
 * sink's mutex, Write appends it to the file of every configured severity from INFO up to the
 * record's own. WriteTo closes a file when it reaches the size limit, or when the date or the
 * process ID changes, depending on layout. Open reopens it lazily and backs off after failures.
 */
#include "zemora/log_file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "write_all.h"

namespace Zemora {
namespace {

// After a file cannot be opened, only every 32nd record tries again.
constexpr int kOpenRetryEvery = 32;

std::string Format(const char* format, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  const size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  // snprintf returns the untruncated length, so the copy is capped at 255 bytes; a long result is
  // cut rather than read past buf.
  return std::string(buf, len < sizeof buf ? len : sizeof buf - 1);
}

int DateOf(const std::tm& t) {
  // Packs the local date into one yyyymmdd integer so a change of day shows as inequality.
  return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace

std::string LogFileName(const std::string& base, const std::string& tag, const std::tm& local,
                        bool perDay, long pid) {
  std::string stamp = Format("%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  if (!perDay) {
    // Without per-day files the name gains -hhmmss.pid, so each process and each reopen gets its
    // own file, which Open creates with O_EXCL.
    stamp += Format("-%02d%02d%02d.%ld", local.tm_hour, local.tm_min, local.tm_sec, pid);
  }
  return base + tag + stamp + ".log";
}

std::string LogFileHeader(const std::tm& local, long pid, const std::string& host) {
  return Format("Log file created at: %04d/%02d/%02d %02d:%02d:%02d  PID: %ld\n",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, pid) +
         "Running on machine: " + host + "\n" +
         "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
}

std::string LogRecordLine(google::LogSeverity severity, const std::tm& local, int usec, long tid,
                          std::string_view file, int line, std::string_view text) {
  // Severities outside glog's range print as 'U' instead of indexing past "IWEF".
  const char letter = severity >= 0 && severity < google::NUM_SEVERITIES ? "IWEF"[severity] : 'U';
  std::string out = Format("%c%02d%02d %02d:%02d:%02d.%06d %5ld ", letter, local.tm_mon + 1,
                           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, usec, tid);
  out.append(file);
  out += Format(":%d] ", line);
  out.append(text);
  out += '\n';
  return out;
}

LogFileSink::LogFileSink(LogFileLayout layout) : layout_(std::move(layout)), host_(HostName()) {
  // WARNING is given no base name here, so WriteTo skips that slot and warnings reach only the
  // INFO file.
  files_[google::GLOG_INFO].base = layout_.folder + "/INFO_";
  files_[google::GLOG_ERROR].base = layout_.folder + "/ERROR_";
  files_[google::GLOG_FATAL].base = layout_.folder + "/FATAL_";
}

LogFileSink::~LogFileSink() {
  for (File& file : files_) Close(file);
}

void LogFileSink::send(google::LogSeverity severity, const char*, const char* base_filename,
                       int line, const google::LogMessageTime& time, const char* message,
                       size_t message_len) {
  // Runs under glog's locks: nothing in here may log.
  Write(severity, time.tm(), time.usec(), base_filename ? base_filename : "", line,
        std::string_view(message, message_len));
}

void LogFileSink::Write(google::LogSeverity severity, const std::tm& local, int usec,
                        std::string_view file, int line, std::string_view text) {
  const std::string record =
      LogRecordLine(severity, local, usec, static_cast<long>(gettid()), file, line, text);
  std::lock_guard<std::mutex> guard(lock_);
  // A record goes to its own file and each lower configured one: an ERROR record lands in the INFO
  // and ERROR files.
  for (int s = google::GLOG_INFO; s <= severity && s < google::NUM_SEVERITIES; ++s) {
    WriteTo(files_[s], local, record);
  }
}

void LogFileSink::WriteTo(File& file, const std::tm& local, const std::string& record) {
  if (file.base.empty()) return;
  if (file.fd >= 0) {
    if (file.bytes >= layout_.maxBytes ||
        (layout_.perDay ? DateOf(local) != file.date : getpid() != file.pid)) {
      Close(file);
    }
  }
  if (file.fd < 0 && !Open(file, local)) return;
  // After a write failed with ENOSPC, the next record for this file is dropped once without trying
  // to write.
  if (file.skipNext) {
    file.skipNext = false;
    return;
  }
  if (!detail::WriteAll(file.fd, record)) {
    if (errno == ENOSPC) file.skipNext = true;
    return;
  }
  file.bytes += record.size();
}

bool LogFileSink::Open(File& file, const std::tm& local) {
  // After a failed open, the next 31 attempts return false at once, so the 32nd record tries
  // again.
  if (file.skipOpens > 0) {
    --file.skipOpens;
    return false;
  }
  const long pid = static_cast<long>(getpid());
  const std::string name = LogFileName(file.base, layout_.tag, local, layout_.perDay, pid);
  // Per-day files append to the day's existing file; other names must be new, so O_EXCL refuses to
  // overwrite.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (layout_.perDay ? O_APPEND : O_EXCL);
  file.fd = ::open(name.c_str(), flags, static_cast<mode_t>(FLAGS_logfile_mode));
  if (file.fd < 0) {
    // glog's own channel for a file it cannot open; logging from here would recurse.
    std::fprintf(stderr, "Could not create logging file: %s (%s)\n", name.c_str(),
                 std::strerror(errno));
    file.skipOpens = kOpenRetryEvery - 1;
    return false;
  }
  file.bytes = 0;
  file.date = DateOf(local);
  file.pid = pid;
  const std::string header = LogFileHeader(local, pid, host_);
  // The header counts toward maxBytes only when it was fully written.
  if (detail::WriteAll(file.fd, header)) file.bytes = header.size();
  return true;
}

void LogFileSink::Close(File& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

}  // namespace Zemora
