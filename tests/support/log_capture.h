#pragma once
// Collects every glog record written while it lives (from any thread).
#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace corvane_test {

class LogCapture : public google::LogSink {
 public:
  struct Record {
    int severity;
    std::string file;  // base name of the source file that logged it
    std::string text;
  };

  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t messageLength) override;

  std::vector<Record> All() const;
  // Texts of the records, in order; at the given severity only unless -1.
  std::vector<std::string> Records(int severity = -1) const;
  std::vector<std::string> Errors() const { return Records(google::GLOG_ERROR); }
  // Texts of the records (at the given severity, or any when -1) that start with the text.
  std::vector<std::string> StartingWith(const std::string& start, int severity = -1) const;
  // Records holding the text (at the given severity, or any when -1).
  int Count(const std::string& text, int severity = -1) const;
  bool Has(const std::string& text, int severity = -1) const { return Count(text, severity) > 0; }
  // Whether a record at ERROR or above holds the text.
  bool HasError(const std::string& text) const;

 private:
  mutable std::mutex lock_;
  std::vector<Record> records_;
};

}  // namespace corvane_test
