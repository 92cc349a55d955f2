/*
 * Starts a test program with posix_spawnp and lets the test read its output and reap it. Standard
 * output goes to a pipe when capture is asked, or standard input and output go to a terminal
 * device; standard error goes to a file or /dev/null. ReadLine keeps pipe output in pending_ and
 * hands it out one line at a time under a deadline. Wait polls without blocking and keeps the exit
 * status in status_, which the destructor checks before it kills and reaps.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace boardsim_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  // With O_CLOEXEC both pipe ends close in the child at exec; only the dup2 copy on descriptor 1
  // stays open there. If pipe2 fails, stdout_ stays -1 and ReadLine returns nothing.
  if (options.captureStdout && pipe2(pipeFds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  }
  // File actions run in order, so when both options are set the terminal replaces the pipe on
  // descriptor 1.
  if (!options.terminal.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, options.terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
  }
  const std::string err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // On failure pid_ stays -1: Started() is false and the destructor leaves the process alone.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of output and ReadLine would
  // wait out its full time.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  stdout_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

std::optional<std::string> ChildProcess::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered lines are handed out before any new read. A last line without a line feed is never
    // returned.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // The remaining time is worked out again each round, so reads together never pass timeoutMs:
    // with 100 ms and 30 ms spent, poll gets 70.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (stdout_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    // On time-out any partial line stays in pending_ for the next call.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::Wait(int timeoutMs) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by signal 9 gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace boardsim_test
