/*
 * Takes a lock on one file for the process and keeps it while the descriptor stays open, which
 * lasts until the object is destroyed.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "InstanceLock.h"
#include "platform/lock_file.h"

InstanceLock::InstanceLock(std::string path) : m_path(std::move(path)) {}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) close(m_fd);
}

bool InstanceLock::TryLock() {
  if (m_fd >= 0) return true;
  int error = 0;
  m_fd = lock_file::TryExclusive(m_path, lock_file::Access::ReadOnly, &error);
  // EWOULDBLOCK means the lock is held by someone else rather than failing.
  m_heldElsewhere = m_fd < 0 && error == EWOULDBLOCK;
  if (m_fd < 0) m_error = m_path + ": " + std::strerror(error);
  return m_fd >= 0;
}
