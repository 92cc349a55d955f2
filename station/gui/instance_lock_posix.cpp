#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "InstanceLock.h"

InstanceLock::InstanceLock(std::string path) : m_path(std::move(path)) {}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) close(m_fd);
}

bool InstanceLock::TryLock() {
  if (m_fd >= 0) return true;
  m_heldElsewhere = false;
  // Read-only is enough for flock, so a lock file left by another user still serves everybody.
  const int fd = open(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    m_error = m_path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    m_heldElsewhere = error == EWOULDBLOCK;
    m_error = m_path + ": " + std::strerror(error);
    return false;
  }
  m_fd = fd;
  return true;
}
