#pragma once
// One child program whose standard output and standard error run into one pipe that the parent
// reads. The operating system's process interface stays in child_process_posix.cpp.
//
// A child stays unreaped until Reap(), so while a caller keeps its process id recorded the id
// cannot be reused and Terminate(pid) always hits the right process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace child_process {

// Exit code reported when the child's end cannot be learned.
constexpr uint32_t kUnknownExitCode = 4294967295u;

class Child {
 public:
  Child() = default;
  // Kills and reaps a child that was started and not reaped; closes the pipe.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Creates the output pipe. On failure returns false with errno in *error.
  bool OpenPipe(int* error);
  // Starts argv[0] (looked up on PATH unless it holds a '/') with standard output and standard
  // error on the pipe and standard input inherited; never through a shell. A name ending in ".exe"
  // that is not found is tried again without that ending. On failure returns false with errno.
  bool Start(const std::vector<std::string>& argv, int* error);
  int Pid() const { return pid_; }

  // Number of bytes waiting in the pipe, without taking them.
  bool Available(size_t* count, int* error);
  // Waits up to ms for output. True as soon as bytes are waiting; false once ms have passed
  // without any (the whole ms also when the output has already ended).
  bool WaitForOutput(int ms);
  // Reads up to n waiting bytes; returns the count, 0 at the end of the output, -1 on failure.
  long Read(char* buffer, size_t n);
  // Blocks until the child has ended, passing everything it still writes to onOutput, so that a
  // child never stalls on a full pipe. The child is left unreaped.
  void WaitExited(const std::function<void(const char* data, size_t size)>& onOutput);
  // Collects the ended child: its exit status, 128 + the signal number when a signal ended it, or
  // kUnknownExitCode. Call after WaitExited.
  uint32_t Reap();
  // Kills the child if it is still running (for abandoned runs); it still has to be reaped.
  void Kill();
  void ClosePipe();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  int pid_ = 0;
  bool reaped_ = false;
};

// Ends the child with this process id at once. Valid only while that child is unreaped.
void Terminate(int pid);

}  // namespace child_process
