#pragma once
// What the script engine puts out, caught for the tests: its writes through the (plain function)
// write callback, its log records, and operator messages; plus a temporary folder and the MD5
// digest text that the console prints (the suites using it link OpenSSL).
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "zemora/sinks.h"

namespace uart_script_test {

// The callback has no context argument, so the catch is process-wide; tests run one at a time.
inline std::vector<std::string> g_writes;

inline void RecordWrite(int, const char* data, int len, int, int) {
  g_writes.emplace_back(data, static_cast<size_t>(len));
}

struct LogRecord {
  google::LogSeverity severity;
  std::string text;
};

class LogCatcher : public google::LogSink {
 public:
  LogCatcher() { google::AddLogSink(this); }
  ~LogCatcher() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({severity, std::string(message, len)});
  }
  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Texts of the ERROR records, in order.
  std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    for (const auto& r : Records())
      if (r.severity == google::GLOG_ERROR) errors.push_back(r.text);
    return errors;
  }
  // INFO records that start with the text.
  std::vector<std::string> InfoStartingWith(const std::string& start) {
    std::vector<std::string> found;
    for (const auto& r : Records())
      if (r.severity == google::GLOG_INFO && r.text.rfind(start, 0) == 0) found.push_back(r.text);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

struct Message {
  std::wstring text;
  std::wstring title;
  Zemora::MessageIcon icon;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/uart_script_test_XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return File(name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// MD5 of the data as 32 hexadecimal digits.
inline std::string Md5Hex(const std::string& data, bool upper = false) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string text;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", digest[i]);
    text += two;
  }
  return text;
}

inline std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace uart_script_test
