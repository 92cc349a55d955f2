#pragma once
// Writing a whole buffer to a descriptor, for the library's own files (internal).
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Zemora::detail {

// Writes every byte, going on after interrupted and partial writes; false at the first failure.
inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace Zemora::detail
