#pragma once
// The receive log of a slot under test: every byte the board sends, in arrival order, each line
// feed stored as carriage return and line feed (the text-mode file of the station's logs).
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace Corvane {

// "COM%d_%d%d%d_%d%d%d.log": COM number, year, month, day, hour, minute, second, without
// leading zeros.
std::string ReceiveLogName(int comNumber, const std::tm& localTime);

class ReceiveLog {
 public:
  // Creates or truncates the file (creating its folder). False when it cannot be opened; the log
  // then stays closed.
  bool Open(const std::string& path);
  bool IsOpen() const { return m_file != nullptr; }
  void Append(unsigned char byte);
  // Hands what was appended to the file system (after each batch of received bytes).
  void Flush();
  void Close();
  const std::string& Path() const { return m_path; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> m_file;
  std::string m_path;
};

}  // namespace Corvane
