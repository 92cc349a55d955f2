#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/StationLock.h"
#include "platform/lock_file.h"
#include "zemora/path.h"

namespace Corvane {
namespace {

// The lock files this process holds: path -> descriptor and number of holders. flock belongs to
// an open file, so a second open of the same file in this process would lock itself out.
struct HeldFile {
  int fd = -1;
  int holders = 0;
};
std::mutex g_heldLock;
std::map<std::string, HeldFile>& HeldFiles() {
  static std::map<std::string, HeldFile> files;
  return files;
}

std::string ReadHolder(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line) || line.empty()) return "another program (not named yet)";
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return "pid " + line;
  return "pid " + line.substr(0, blank) + " (" + line.substr(blank + 1) + ")";
}

}  // namespace

StationLock::StationLock(const std::wstring& root) {
  std::error_code ec;
  std::filesystem::path folder(Zemora::path::to_native(root));
  const auto canonical = std::filesystem::weakly_canonical(folder, ec);
  if (!ec) folder = canonical;
  m_path = (folder / Zemora::path::to_native(kStationLockName)).string();
}

StationLock::~StationLock() { Unlock(); }

bool StationLock::TryLock() {
  if (m_held) return true;
  m_holder.clear();
  m_error.clear();
  std::lock_guard<std::mutex> lock(g_heldLock);
  HeldFile& held = HeldFiles()[m_path];
  if (held.holders > 0) {
    ++held.holders;
    m_held = true;
    return true;
  }
  int error = 0;
  const int fd = lock_file::TryExclusive(m_path, lock_file::Access::ReadWrite, &error);
  if (fd < 0) {
    if (error == EWOULDBLOCK) {
      m_holder = ReadHolder(m_path);
      m_error = m_path + " is held by " + m_holder;
    } else {
      m_error = m_path + ": " + std::strerror(error);
    }
    HeldFiles().erase(m_path);
    return false;
  }
  // Who holds the station, for the program that is turned away.
  const std::string text =
      std::to_string(getpid()) + " " + program_invocation_short_name + "\n";
  // Should the name not be written, the lock holds all the same.
  if (ftruncate(fd, 0) == 0) (void)pwrite(fd, text.data(), text.size(), 0);
  held.fd = fd;
  held.holders = 1;
  m_held = true;
  return true;
}

void StationLock::Unlock() {
  if (!m_held) return;
  m_held = false;
  std::lock_guard<std::mutex> lock(g_heldLock);
  auto it = HeldFiles().find(m_path);
  if (it == HeldFiles().end() || --it->second.holders > 0) return;
  (void)ftruncate(it->second.fd, 0);
  close(it->second.fd);
  HeldFiles().erase(it);
}

}  // namespace Corvane
