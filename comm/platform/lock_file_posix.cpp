/*
 * Opens the file, creating it with mode 0644 when missing, and takes a non-blocking exclusive
 * flock; returns the descriptor, whose close releases the lock, or -1 with errno in *error.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lock_file.h"

namespace lock_file {

int TryExclusive(const std::string& path, Access access, int* error) {
  const int mode = access == Access::ReadWrite ? O_RDWR : O_RDONLY;
  const int fd = ::open(path.c_str(), mode | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace lock_file
