/*
 * Keeps every glog message in memory while the object lives. The constructor adds it to glog's
 * sinks, and glog then calls send for each message from whichever thread logs it. The queries work
 * on a copy of the list taken under the mutex.
 */
#include "log_capture.h"

namespace corvane_test {

LogCapture::LogCapture() { google::AddLogSink(this); }
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char* baseFilename, int,
                      const google::LogMessageTime&, const char* message, size_t messageLength) {
  std::lock_guard<std::mutex> lock(lock_);
  records_.push_back({static_cast<int>(severity), baseFilename ? baseFilename : "",
                      std::string(message, messageLength)});
}

// Returns a copy made under the lock, so the queries below scan it without holding the mutex while
// other threads keep logging.
std::vector<LogCapture::Record> LogCapture::All() const {
  std::lock_guard<std::mutex> lock(lock_);
  return records_;
}

std::vector<std::string> LogCapture::Records(int severity) const {
  return StartingWith(std::string(), severity);
}

std::vector<std::string> LogCapture::StartingWith(const std::string& start, int severity) const {
  std::vector<std::string> found;
  for (const auto& record : All()) {
    // rfind at position 0 is a prefix test; an empty start matches every record, which is how
    // Records gets all texts.
    if ((severity < 0 || record.severity == severity) && record.text.rfind(start, 0) == 0)
      found.push_back(record.text);
  }
  return found;
}

int LogCapture::Count(const std::string& text, int severity) const {
  int count = 0;
  for (const auto& record : All()) {
    if ((severity < 0 || record.severity == severity) && record.text.find(text) != std::string::npos)
      ++count;
  }
  return count;
}

bool LogCapture::HasError(const std::string& text) const {
  for (const auto& record : All()) {
    // The >= test also takes FATAL, the one severity above ERROR.
    if (record.severity >= google::GLOG_ERROR && record.text.find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace corvane_test
