#pragma once
// The system's log file layout, as a glog sink: one file per severity named
//   <folder>/INFO_<tag>YYYYMMDD.log           (per-day mode; every run of that day appends)
//   <folder>/INFO_<tag>YYYYMMDD-hhmmss.pid.log (otherwise; a new file per run)
// and likewise ERROR_ and FATAL_. A record goes to its severity's file and to every lower one
// that has a file (WARNING has none): ERROR records land in the ERROR and INFO files. Each opened
// file starts with a three-line header; every record is written straight through (no buffering).
#include <glog/logging.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "zemora/export.h"

namespace Zemora {

struct ZEM_EXPORT LogFileLayout {
  std::string folder;  // no trailing separator
  std::string tag;     // placed between the severity prefix and the time stamp
  bool perDay = true;
  // A file that has received this many bytes since it was opened is closed; the next record
  // reopens the same name (per day, appending) or starts a file with a new time stamp.
  uint64_t maxBytes = uint64_t{50} << 20;
};

// Name of the file that a record of the given local time goes to: base + tag + stamp + ".log".
ZEM_EXPORT std::string LogFileName(const std::string& base, const std::string& tag,
                                   const std::tm& local, bool perDay, long pid);

// The header written at the top of every opened file (three lines, each ending in "\n").
ZEM_EXPORT std::string LogFileHeader(const std::tm& local, long pid, const std::string& host);

// One record in glog's usual form: "I0611 09:30:05.123456  4242 file.cpp:42] text\n".
ZEM_EXPORT std::string LogRecordLine(google::LogSeverity severity, const std::tm& local, int usec,
                                     long tid, std::string_view file, int line,
                                     std::string_view text);

class ZEM_EXPORT LogFileSink : public google::LogSink {
 public:
  explicit LogFileSink(LogFileLayout layout);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;

  // Writes one record stamped with the given local time; send() comes here.
  void Write(google::LogSeverity severity, const std::tm& local, int usec, std::string_view file,
             int line, std::string_view text);

 private:
  struct File {
    std::string base;  // empty: this severity has no file
    int fd = -1;
    uint64_t bytes = 0;     // written since opened
    int date = 0;           // YYYYMMDD of the name in use (per-day mode)
    long pid = 0;           // process that opened it
    int skipOpens = 0;      // after a failed open, records lost before the next attempt
    bool skipNext = false;  // the record after one that met a full disk is dropped too
  };

  void WriteTo(File& file, const std::tm& local, const std::string& record);
  bool Open(File& file, const std::tm& local);
  static void Close(File& file);

  std::mutex lock_;
  LogFileLayout layout_;
  std::string host_;
  File files_[google::NUM_SEVERITIES];
};

}  // namespace Zemora
