#pragma once
// Temporary folders, file helpers and recorders of operator messages, traces and ERROR log
// records for the package tests.
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zemora/sinks.h"

namespace package_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-package-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::wstring wpath() const { return path_.wstring(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every entry below `root`, relative, folders with a trailing '/'.
inline std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      name += "/";
    }
    entries.insert(name);
  }
  return entries;
}

inline void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) {
    bytes.resize(offset + 4);
  }
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Captures operator messages and traces while alive.
class SinkRecorder {
 public:
  SinkRecorder() {
    Zemora::SetMessageSink(
        [this](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
          std::lock_guard<std::mutex> lock(lock_);
          messages_.push_back(text);
        });
    Zemora::SetTraceSink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(lock_);
      traces_.push_back(text);
    });
  }
  ~SinkRecorder() {
    Zemora::SetMessageSink(nullptr);
    Zemora::SetTraceSink(nullptr);
  }
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  std::vector<std::wstring> messages() const {
    std::lock_guard<std::mutex> lock(lock_);
    return messages_;
  }
  std::vector<std::string> traces() const {
    std::lock_guard<std::mutex> lock(lock_);
    return traces_;
  }
  bool TraceContains(const std::string& part) const {
    for (const auto& line : traces()) {
      if (line.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::wstring> messages_;
  std::vector<std::string> traces_;
};

// Captures glog ERROR records while alive.
class ErrorLogRecorder : public google::LogSink {
 public:
  ErrorLogRecorder() { google::AddLogSink(this); }
  ~ErrorLogRecorder() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    if (severity >= google::GLOG_ERROR) {
      std::lock_guard<std::mutex> lock(lock_);
      records_.emplace_back(message, length);
    }
  }
  bool Contains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& record : records_) {
      if (record.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> records_;
};

}  // namespace package_test
