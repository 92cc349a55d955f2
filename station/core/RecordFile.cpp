#include "core/RecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Corvane {

namespace {

std::string Reason(const std::string& path, int error) { return path + ": " + std::strerror(error); }

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file's name lives in its folder: without this a power cut can lose the whole file even
// though its records were synced.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Holds the file's advisory lock while one line goes in.
class FileLock {
 public:
  explicit FileLock(int fd) : m_fd(fd) {
    while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(m_fd, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd;
};

}  // namespace

RecordFile::~RecordFile() { Close(); }

bool RecordFile::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fsync(fd);
      SyncFolder(ParentFolder(path));
    }
  }
  if (fd < 0) {
    if (error != nullptr) *error = Reason(path, errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (error != nullptr) *error = path + ": not a regular file";
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_path = path;
  return true;
}

void RecordFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool RecordFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fd >= 0;
}

bool RecordFile::AppendLine(const std::string& line, std::string* error) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd < 0) {
    if (error != nullptr) *error = m_path + ": not open";
    return false;
  }
  const FileLock fileLock(m_fd);
  struct stat info {};
  if (::fstat(m_fd, &info) != 0) {
    if (error != nullptr) *error = Reason(m_path, errno);
    return false;
  }
  std::string text;
  text.reserve(line.size() + 2);
  // Whatever ends the file now (a line a killed writer left open, the zeros a power cut left where
  // an unsynced line was) is not the start of this record.
  char last = '\n';
  if (info.st_size > 0 && ::pread(m_fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
    text += '\n';
  }
  text += line;
  text += '\n';
  ssize_t written = -1;
  do {
    written = ::write(m_fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size()) && ::fsync(m_fd) == 0) return true;
  // A short write is a full disk (or a file size limit); its reason comes from a second try.
  int saved = errno;
  if (written >= 0 && written < static_cast<ssize_t>(text.size())) {
    const ssize_t again = ::write(m_fd, text.data() + written, text.size() - static_cast<size_t>(written));
    saved = again < 0 ? errno : ENOSPC;
  }
  if (written > 0) {
    // Under the lock nobody appended after us: the file ends where it ended before.
    while (::ftruncate(m_fd, info.st_size) != 0 && errno == EINTR) {
    }
  }
  if (error != nullptr) *error = Reason(m_path, saved);
  return false;
}

}  // namespace Corvane
