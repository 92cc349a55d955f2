/*
 * Starts a program with posix_spawn and wires its standard streams according to a Setup: a pipe or
 * a file for standard output, an optional file for standard error, and a pipe, a given descriptor
 * or /dev/null for standard input. The parent keeps only the read end of the output pipe and the
 * write end of the input pipe. ReadLine splits the output into lines through the pending_ buffer,
 * which persists between calls. Wait reaps the child once and caches its status, and the
 * destructor relies on it to end a child that is still running.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace uart_script_test {

ChildProcess::ChildProcess(const Setup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  // Pipes are made with O_CLOEXEC so the parent's ends do not stay open in the child; dup2 onto
  // descriptors 0 to 2 clears that flag, so the child's standard streams survive exec.
  if (setup.stdoutFile.empty()) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!setup.stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so this dup2 onto STDOUT_FILENO replaces the pipe or file set for
  // standard output above.
  if (setup.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, setup.stdinFd, STDOUT_FILENO);
  } else if (setup.stdinPipe) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  } else {
    // With no input source, the child reads /dev/null and sees end of input at once.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char*> argv;
  for (const auto& arg : setup.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] must be a path; on failure pid_ is -1 and
  // started() is false.
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end, so once the child exits, read returns 0 and
  // ReadLine ends instead of waiting out its limit.
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  // The child's input stays open until stdinWrite_ is closed in the destructor.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  stdoutRead_ = outPipe[0];
  stdinWrite_ = inPipe[1];
}

// A running child first gets SIGTERM; Wait then allows it 2 s and kills it with SIGKILL itself
// after that.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    if (Wait(std::chrono::milliseconds(2000)) == -1 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (stdoutRead_ >= 0) ::close(stdoutRead_);
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (stdoutRead_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd fd{stdoutRead_, POLLIN, 0};
    // A poll with no data, whether timed out or failed, loops back so the remaining time is
    // checked again.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(stdoutRead_, buffer, sizeof buffer);
    // At end of output, text after the last newline stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  // Later calls return the cached status without calling waitpid again.
  if (reaped_) return status_;
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    // For example, with a 2000 ms limit, about 1000 polls 2 ms apart take place before the kill.
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A missing or unreadable file yields an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace uart_script_test
