#pragma once
// Logging to files for the whole process. Records are written anywhere with glog's own
// interface (LOG(INFO), LOG(ERROR), google::LogMessage); one Zemora::glog object, created at
// start-up and kept until the program ends, sends them to the files of zemora/log_file_sink.h.
// Before it exists and after it is gone, glog writes records to stderr only.
#include <glog/logging.h>

#include "zemora/export.h"

namespace Zemora {

class ZEM_EXPORT glog {
 public:
  // Starts glog (empty program name) with its own files turned off, creates `folder` with every
  // missing parent, deletes old logs, and from then on writes records to
  //   folder/INFO_<tag>YYYYMMDD.log, ERROR_..., FATAL_...  (perDay; appended by every run of a day)
  //   folder/INFO_<tag>YYYYMMDD-hhmmss.pid.log ...          (otherwise)
  // `folder` may use '\' or '/'. A null folder means $AppData/Quorrel/Logs, or
  // appdata()/Quorrel/Logs when AppData is not set.
  //
  // Old logs: unless daysToKeep is negative (-1: keep all), every regular file directly in the
  // folder whose name ends in ".log" and whose age in days, rounded to the nearest day, is
  // greater than daysToKeep is deleted. Other files are never touched.
  //
  // Throws std::filesystem::filesystem_error when the folder cannot be created (for example a
  // file stands in its place); glog is then shut down again, so the program can go on (records
  // go to stderr) and may try again. Only one object may exist at a time: a second one is glog's
  // fatal "You called InitGoogleLogging() twice!".
  glog(const char* tag, const char* folder, bool perDay, int daysToKeep);
  // Shuts glog down and closes the files; fatal when glog is not started.
  ~glog();

  glog(const glog&) = delete;
  glog& operator=(const glog&) = delete;
};

}  // namespace Zemora
