#pragma once
// A program run by a test: started with posix_spawn, its standard output read line by line from
// a pipe or sent to a file, its standard error sent to a file; ended and reaped by the destructor.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace uart_script_test {

class ChildProcess {
 public:
  struct Setup {
    std::vector<std::string> argv;
    std::string stdoutFile;  // empty: a pipe, read with ReadLine
    std::string stderrFile;  // empty: inherited
    bool stdinPipe = false;  // keep a pipe to its standard input open (empty otherwise)
    int stdinFd = -1;        // or hand it this descriptor as standard input and output
  };

  explicit ChildProcess(const Setup& setup);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of standard output (pipe form), without its end; nullopt at the time limit or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Exit status, or -1 when the program had to be killed at the time limit (or by a signal).
  int Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdoutRead_ = -1;
  int stdinWrite_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

std::string ReadWholeFile(const std::string& path);

}  // namespace uart_script_test
