#pragma once
// What the UART engines put out, caught for the tests: writes through the (plain function)
// write callback, operator messages and traces through the sinks; plus a temporary folder with
// seeded random files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sink_capture.h"
#include "temp_dir.h"
#include "zemora/sinks.h"
#include "test_environment.h"
#include "whole_file.h"

namespace uart_test {

struct Write {
  int port;
  std::string bytes;
  int sent;
  int total;
};

// The callback has no context argument, so the catch is process-wide; tests run one at a time.
inline std::vector<Write> g_writes;

inline void RecordWrite(int port, const char* data, int len, int sent, int total) {
  g_writes.push_back({port, std::string(data, static_cast<std::size_t>(len)), sent, total});
}

// Installs the catching sinks for the life of the fixture and gives a fresh temporary folder.
class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_writes.clear();
    sinks_ = std::make_unique<corvane_test::SinkCapture>();
    dir_ = std::make_unique<corvane_test::TempDir>("uart_test");
  }

  void TearDown() override {
    sinks_.reset();
    dir_.reset();
  }

  // A file of seeded random bytes; the seed is printed so that a failure can be replayed. Without
  // a seed it comes from the test's seed and the name, so files of one test still differ.
  std::string MakeFile(const std::string& name, std::size_t size, uint32_t seed = 0) {
    if (seed == 0) {
      seed = corvane_test::Seed() + static_cast<uint32_t>(std::hash<std::string>{}(name));
    }
    std::cout << "[ seed     ] " << name << " size " << size << " seed " << seed << std::endl;
    std::mt19937 gen(seed);
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(gen() & 0xFF);
    WriteFile(name, content);
    return content;
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  std::string ReadFile(const std::string& name) {
    return corvane_test::ReadWholeFile(Path(name));
  }

  std::string Path(const std::string& name) const { return dir_->File(name); }
  std::wstring WPath(const std::string& name) const {
    const std::string p = Path(name);
    return std::wstring(p.begin(), p.end());  // the folder and the test names are ASCII
  }

  bool TraceSeen(const std::string& text) const { return sinks_->TraceSeen(text); }
  std::vector<corvane_test::SinkCapture::Message> Messages() const { return sinks_->Messages(); }

  std::unique_ptr<corvane_test::SinkCapture> sinks_;
  std::unique_ptr<corvane_test::TempDir> dir_;
};

}  // namespace uart_test
