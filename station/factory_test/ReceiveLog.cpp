/*
 * Keeps one slot's receive log file. Open closes any earlier file, creates the folder and
 * truncates; Append writes each byte, a carriage return ahead of every line feed; Flush and Close
 * end a batch or the file.
 */
#include "factory_test/ReceiveLog.h"

#include <filesystem>
#include <system_error>

namespace Corvane {

std::string ReceiveLogName(int comNumber, const std::tm& localTime) {
  char name[96];
  // Fields are unpadded: a time of 9:05:07 gives "957".
  std::snprintf(name, sizeof name, "COM%d_%d%d%d_%d%d%d.log", comNumber, localTime.tm_year + 1900,
                localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                localTime.tm_sec);
  return name;
}

bool ReceiveLog::Open(const std::string& path) {
  Close();
  std::error_code ignored;
  // Folder errors are ignored here; a failing fopen then reports them.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  m_file.reset(std::fopen(path.c_str(), "w+b"));
  if (m_file) m_path = path;
  return IsOpen();
}

void ReceiveLog::Append(unsigned char byte) {
  if (!m_file) return;
  if (byte == '\n') std::fputc('\r', m_file.get());
  std::fputc(byte, m_file.get());
}

void ReceiveLog::Flush() {
  if (m_file) std::fflush(m_file.get());
}

void ReceiveLog::Close() {
  m_file.reset();
  m_path.clear();
}

}  // namespace Corvane
