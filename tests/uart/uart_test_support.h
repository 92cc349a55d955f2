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
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zemora/sinks.h"

namespace uart_test {

struct Write {
  int port;
  std::string bytes;
  int sent;
  int total;
};

struct Message {
  std::wstring text;
  std::wstring title;
  Zemora::MessageIcon icon;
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
    Zemora::SetMessageSink([this](const std::wstring& text, const std::wstring& title,
                                  Zemora::MessageIcon icon) {
      messages_.push_back({text, title, icon});
    });
    Zemora::SetTraceSink([this](const std::string& text) { traces_.push_back(text); });
    char pattern[] = "/tmp/uart_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    Zemora::SetMessageSink({});
    Zemora::SetTraceSink({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A file of seeded random bytes; the seed is printed so that a failure can be replayed.
  std::string MakeFile(const std::string& name, std::size_t size, uint32_t seed = 0) {
    if (seed == 0) seed = std::random_device{}();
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
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::wstring WPath(const std::string& name) const {
    const std::string p = Path(name);
    return std::wstring(p.begin(), p.end());  // the folder and the test names are ASCII
  }

  bool TraceSeen(const std::string& text) const {
    for (const auto& t : traces_) {
      if (t == text) return true;
    }
    return false;
  }

  std::vector<Message> messages_;
  std::vector<std::string> traces_;
  std::string dir_;
};

}  // namespace uart_test
