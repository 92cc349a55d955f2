#pragma once
// A program run by a test (posix_spawnp, so a bare name is looked up on PATH): its standard
// output read line by line from a pipe or sent to a file, its standard error to a file; ended
// (SIGTERM, then SIGKILL) and reaped when it goes away.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "whole_file.h"

namespace corvane_test {

class ChildProcess {
 public:
  struct Setup {
    std::vector<std::string> argv;
    std::string terminal;        // set: standard input and output both on this device
    int stdinFd = -1;            // or: this descriptor as standard input and output
    bool stdinPipe = false;      // keep a pipe to its standard input open
    std::string stdinFile;       // or: standard input from this file (/dev/null otherwise)
    bool captureStdout = false;  // a pipe, read with ReadLine (inherited otherwise)
    std::string stdoutFile;      // or: standard output to this file
    std::string stderrFile;      // empty: inherited
    bool stderrToStdout = false; // or: standard error where standard output goes
    std::string folder;          // its working folder (empty: this process's)
    // Changes to this process's environment for it: NAME=value sets a variable, NAME unsets it.
    std::vector<std::string> environment;
  };

  explicit ChildProcess(const Setup& setup);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The status as waitpid gave it, once Wait or Finish saw the end; -1 before.
  int RawStatus() const { return rawStatus_; }
  // Leaves the process to the caller, who then reaps it; its pid (-1 when it did not start).
  pid_t Release();
  // One line of standard output without its line feed; nothing at the time limit or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Exit status (128 + signal number when a signal ended it), or nothing while it still runs
  // after the time limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // The rest of its standard output (captureStdout), read until the output ends.
  std::string ReadRest();
  // Hands the read end of its standard output pipe to the caller, who then closes it.
  int TakeStdout();
  // Ends its standard input (the pipe of stdinPipe), which tells such a child to finish.
  void CloseStdin();
  // Like Wait, but a program still running at the time limit is killed and -1 returned.
  int Finish(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdoutRead_ = -1;
  int stdinWrite_ = -1;
  std::string pending_;
  std::optional<int> status_;
  int rawStatus_ = -1;
};

// Runs a program to its end with the given environment and collects what it writes.
struct ChildResult {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
};
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment);

}  // namespace corvane_test
