/*
 * Starts a program with posix_spawn and manages its end. The ChildProcess constructor picks the
 * child's standard streams from Setup: a terminal, a given descriptor, a pipe or a file. It also
 * merges the environment, spawns the program, and keeps only the parent's ends of any pipes.
 * ReadLine buffers output in pending_, and ReadRest drains that buffer first before reading to the
 * end. Wait caches the exit status, Finish falls back to SIGKILL, and the destructor sends SIGTERM
 * to a child that was never reaped. RunChild is a separate one-shot run that captures standard
 * output and standard error apart, with exactly the environment it is given.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace corvane_test {

ChildProcess::ChildProcess(const Setup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (!setup.terminal.empty()) {
    // The terminal is opened read-write without becoming the controlling terminal, then also
    // serves as stdout. In this branch and the stdinFd branch, the stdout settings are ignored.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, setup.terminal.c_str(),
                                     O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  } else if (setup.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, setup.stdinFd, STDOUT_FILENO);
  } else {
    if (setup.stdinPipe) {
      // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 copy on STDIN_FILENO
      // does not carry the flag.
      if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    } else {
      // Without a file, the child reads /dev/null and sees end of input at once.
      const std::string input = setup.stdinFile.empty() ? "/dev/null" : setup.stdinFile;
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    }
    if (!setup.stdoutFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.stdoutFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (setup.captureStdout) {
      if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    }
  }
  if (!setup.stderrFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (setup.stderrToStdout) {
    // File actions run in order, so stderr follows whatever stdout became just above.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (!setup.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.folder.c_str());
  std::vector<char*> argv;
  // The strings stay in setup until posix_spawnp returns.
  for (const auto& arg : setup.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // This process's environment less what the setup names, then the setup's NAME=value entries.
  const auto named = [&setup](const std::string& entry) {
    // "PATH=/bin" becomes "PATH=". A given "PATH=x" matches by prefix, and a given bare "PATH"
    // matches because "PATH" + "=" equals it.
    const std::string name = entry.substr(0, entry.find('=')) + "=";
    for (const auto& given : setup.environment) {
      if (given.rfind(name, 0) == 0 || given + "=" == name) return true;
    }
    return false;
  };
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!named(*e)) environment.emplace_back(*e);
  }
  for (const auto& given : setup.environment) {
    // Bare names only remove variables, while NAME=value entries are added.
    if (given.find('=') != std::string::npos) environment.push_back(given);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawnp looks up argv[0] on PATH. pid_ = -1 makes Wait, Finish and Release treat the
  // child as absent.
  if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the child's ends lets the stdout pipe reach end-of-file when
  // the child exits. It also lets CloseStdin give the child end of input.
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  stdoutRead_ = outPipe[0];
  stdinWrite_ = inPipe[1];
}

ChildProcess::~ChildProcess() {
  // status_ is set once the child has been reaped, so a reaped child is never signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    Finish(std::chrono::milliseconds(2000));
  }
  if (stdoutRead_ >= 0) ::close(stdoutRead_);
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // A complete line is returned without its newline. Partial data stays in pending_.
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
    // A timeout or an interrupted poll loops back, which rechecks the deadline and pending_.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(stdoutRead_, buffer, sizeof buffer);
    // End of file returns nullopt and leaves any partial line in pending_ for ReadRest.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  // A cached status is returned again. With no child, status_ is empty, so the result is nullopt.
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      rawStatus_ = status;
      // A signal death maps to 128 plus the signal number, so SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Polls every 2 ms until the deadline, or gives up at once if waitpid fails.
    if (done < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ChildProcess::ReadRest() {
  std::string text = std::move(pending_);
  // Gives the moved-from string a known empty state.
  pending_.clear();
  // After TakeStdout, only the buffered text is returned.
  if (stdoutRead_ < 0) return text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(stdoutRead_, buffer, sizeof buffer);
    // Reads until end of file, blocking until the child closes its stdout.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

int ChildProcess::TakeStdout() {
  // The caller now owns the descriptor, and this object no longer reads or closes it.
  const int fd = stdoutRead_;
  stdoutRead_ = -1;
  return fd;
}

void ChildProcess::CloseStdin() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  stdinWrite_ = -1;
}

int ChildProcess::Finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (const auto status = Wait(limit)) return *status;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &rawStatus_, 0);
  // -1 marks the child as reaped after SIGKILL, so the destructor does not signal it again.
  status_ = -1;
  return -1;
}

pid_t ChildProcess::Release() {
  // Afterwards neither the destructor nor Finish touches the child. The result is -1 if the child
  // was already reaped.
  const pid_t pid = status_ ? -1 : pid_;
  pid_ = -1;
  return pid;
}

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  ChildResult result;
  int outPipe[2];
  int errPipe[2];
  // On failure, the result is returned as default-built, with nothing run.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc == 0) {
    // The outputs are small; reading one after the other cannot fill the other pipe.
    result.out = ReadAll(outPipe[0]);
    result.err = ReadAll(errPipe[0]);
    ::waitpid(pid, &result.status, 0);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return result;
}

}  // namespace corvane_test
