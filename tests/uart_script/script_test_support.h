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

#include "log_capture.h"
#include "temp_dir.h"
#include "zemora/sinks.h"

namespace uart_script_test {

using corvane_test::TempDir;

// The callback has no context argument, so the catch is process-wide; tests run one at a time.
inline std::vector<std::string> g_writes;

inline void RecordWrite(int, const char* data, int len, int, int) {
  g_writes.emplace_back(data, static_cast<size_t>(len));
}

struct Message {
  std::wstring text;
  std::wstring title;
  Zemora::MessageIcon icon;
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
