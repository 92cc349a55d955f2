/*
 * Writes and reads whole files as raw bytes, lists a folder tree as a set of relative names, and
 * stores 32-bit little-endian values into byte buffers when building package inputs. The check in
 * WriteFile is a gtest fatal assertion, so a failed write returns only from WriteFile and the
 * calling test keeps running.
 */
#pragma once
// Temporary folders, file helpers and recorders of operator messages, traces and ERROR log
// records for the package tests.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sink_capture.h"
#include "temp_dir.h"
#include "zemora/sinks.h"
#include "whole_file.h"

namespace package_test {

namespace fs = std::filesystem;

using corvane_test::TempDir;

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  // The parent folders are made first, so a path deep inside a fresh temporary folder can be
  // written in one call.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = corvane_test::ReadWholeFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every entry below `root`, relative, folders with a trailing '/'.
inline std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A folder root/a that holds b.bin gives the entries "a/" and "a/b.bin".
    std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      name += "/";
    }
    entries.insert(name);
  }
  return entries;
}

inline void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  // Writing past the end grows the buffer with zero bytes: offset 10 in a 4-byte buffer leaves
  // bytes 4 to 9 at zero.
  if (bytes.size() < offset + 4) {
    bytes.resize(offset + 4);
  }
  for (size_t i = 0; i < 4; ++i) {
    // The low byte comes first: 0x12345678 is stored as 78 56 34 12.
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace package_test
