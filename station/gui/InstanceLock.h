#pragma once
// The station's one-per-machine guard: an exclusive lock on a file that the operating system
// drops when the process ends, however it ends, so a crashed station never blocks the next start.
#include <string>

class InstanceLock {
 public:
  explicit InstanceLock(std::string path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock without waiting. False when another holder has it or the file cannot be
  // opened (LastError says which).
  bool TryLock();
  bool Held() const { return m_fd >= 0; }
  // True when the last TryLock failed because another process (or object) holds the lock.
  bool HeldElsewhere() const { return m_heldElsewhere; }
  const std::string& LastError() const { return m_error; }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_heldElsewhere = false;
  std::string m_error;
};
