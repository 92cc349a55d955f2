#pragma once
// The whole of a file as bytes, the one way tests read back what a program wrote.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane_test {

// The whole file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corvane_test
