#pragma once
// Looks for a secret in every file a test left behind: a password must never reach a settings
// file, a log or a record in the clear.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane_test {

// The regular files below `root` whose bytes contain `secret`.
inline std::vector<std::string> FilesContaining(const std::filesystem::path& root,
                                                const std::string& secret) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(secret) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace corvane_test
