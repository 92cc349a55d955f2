#pragma once
// A child program for the tests, reaped (and killed if still running) when it goes away.
#include <optional>
#include <string>
#include <vector>

namespace boardsim_test {

struct ChildOptions {
  std::string terminal;         // when set: standard input and output both on this device
  bool captureStdout = false;   // read it with ReadLine
  std::string stderrPath;       // empty: /dev/null
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  // One line of standard output without its line feed; nothing on time-out or end of output.
  std::optional<std::string> ReadLine(int timeoutMs);
  // Exit status, or nothing when the child is still running after the time limit.
  std::optional<int> Wait(int timeoutMs);

 private:
  int pid_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace boardsim_test
