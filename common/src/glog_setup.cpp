/*
 * Sets up glog for the program. The glog constructor picks and creates a log folder, deletes old
 * .log files in it, and routes messages to one LogFileSink kept in g_sink. The destructor detaches
 * that sink under the same lock before shutting glog down.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "zemora/glog.h"
#include "zemora/log_file_sink.h"
#include "zemora/path.h"

namespace Zemora {
namespace {

namespace fs = std::filesystem;

constexpr int kSecondsPerDay = 86400;

// The sink of the living glog object; the object itself has no members.
std::mutex g_sinkLock;
std::unique_ptr<LogFileSink> g_sink;

// An explicit folder comes first, then the AppData variable, then the config or temp folder, each
// with the same subfolder added. Backslashes become '/' and trailing slashes are dropped, so
// "C:\\logs\\" gives "C:/logs" and "///" gives "/".
std::string ChooseFolder(const char* folder) {
  std::string chosen;
  if (folder != nullptr) {
    chosen = folder;
  } else if (const char* appData = std::getenv("AppData"); appData != nullptr && *appData) {
    chosen = std::string(appData) + "/Quorrel/Logs";
  } else {
    const std::wstring base = path::appdata().empty() ? path::temp() : path::appdata();
    chosen = path::to_native(base) + "/Quorrel/Logs";
  }
  std::replace(chosen.begin(), chosen.end(), '\\', '/');
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void DeleteOldLogs(const std::string& folder, int daysToKeep) {
  const std::time_t now = std::time(nullptr);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().string();
    struct stat st {};
    // lstat skips links and anything that is not a regular file, so only plain .log files are
    // deleted.
    if (!EndsWith(name, ".log") || ::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Ages round to the nearest day: seven and a half days count as eight.
    const double days = static_cast<double>(now - st.st_mtime) / kSecondsPerDay;
    if (std::lround(days) > daysToKeep) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

glog::glog(const char* tag, const char* folder, bool perDay, int daysToKeep) {
  google::InitGoogleLogging("");
  // glog's own files stay off; the sink writes the system's layout instead.
  for (int s = 0; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");

  std::string dir = ChooseFolder(folder);
  try {
    fs::create_directories(dir);
    if (!fs::is_directory(dir)) {
      throw fs::filesystem_error("cannot create directories", fs::path(dir),
                                 std::make_error_code(std::errc::not_a_directory));
    }
  } catch (...) {
    // The constructor is about to throw, so the destructor will not run; glog is shut down here to
    // undo InitGoogleLogging.
    google::ShutdownGoogleLogging();
    throw;
  }
  std::error_code ec;
  const std::string absolute = fs::absolute(dir, ec).string();  // a later chdir must not move logs
  if (!ec) dir = absolute;
  // A negative daysToKeep keeps every old log.
  if (daysToKeep >= 0) DeleteOldLogs(dir, daysToKeep);

  // With no buffering delay each line is written at once; glog limits a file to 50 MB and stops
  // logging when the disk is full.
  FLAGS_logbufsecs = 0;
  FLAGS_max_log_size = 50;
  FLAGS_stop_logging_if_full_disk = true;
  google::SetLogFilenameExtension(tag ? tag : "");

  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_sink = std::make_unique<LogFileSink>(LogFileLayout{dir, tag ? tag : "", perDay});
  google::AddLogSink(g_sink.get());
}

glog::~glog() {
  {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink) {
      google::RemoveLogSink(g_sink.get());
      g_sink.reset();
    }
  }
  google::ShutdownGoogleLogging();
}

}  // namespace Zemora
