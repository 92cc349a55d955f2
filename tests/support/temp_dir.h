#pragma once
// A temporary folder (mkdtemp) removed with everything in it. When none can be made it throws, so
// no test ever writes beside the folder it meant.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>

namespace corvane_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
    fsPath_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(fsPath_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder as text, and as a path for code that takes one (wpath for the wide-text APIs).
  const std::string& Path() const { return path_; }
  const std::filesystem::path& path() const { return fsPath_; }
  std::wstring wpath() const { return fsPath_.wstring(); }

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes name (folders made as needed) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string file = File(name);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string Write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    return Write(name, std::string(bytes.begin(), bytes.end()));
  }
  // The whole file; empty when it cannot be read.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
  std::filesystem::path fsPath_;
};

}  // namespace corvane_test

using corvane_test::TempDir;
