// posix_spawnp and a pipe: the only place where the library starts, watches and ends programs.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace child_process {
namespace {

// Fallback poll period while waiting for a child when the kernel offers no process descriptor.
constexpr int kExitPollMs = 20;

bool EndsWithExe(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
}

int SpawnOnce(const std::vector<std::string>& argv, int writeFd, int* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
  // The child starts with default signal handling whatever the host did to SIGPIPE or its mask.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) *pid = child;
  return rc;
}

int OpenProcessDescriptor(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool HasExited(int pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // nothing left to wait for
  }
  return info.si_pid != 0;
}

}  // namespace

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    Reap();
  }
  ClosePipe();
}

bool Child::OpenPipe(int* error) {
  int fds[2];
  // Close-on-exec, so children of other runners never inherit this pipe and its end is seen.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = errno;
    return false;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  return true;
}

bool Child::Start(const std::vector<std::string>& argv, int* error) {
  if (argv.empty() || argv[0].empty() || writeFd_ < 0) {
    *error = argv.empty() || argv[0].empty() ? ENOENT : EBADF;
    return false;
  }
  int pid = 0;
  int rc = SpawnOnce(argv, writeFd_, &pid);
  if (rc == ENOENT && EndsWithExe(argv[0]) && argv[0].find('/') == std::string::npos) {
    std::vector<std::string> plain = argv;
    plain[0].resize(plain[0].size() - 4);
    rc = SpawnOnce(plain, writeFd_, &pid);
  }
  // The parent's copy of the write end goes now, so the pipe ends when the child's copies do.
  close(writeFd_);
  writeFd_ = -1;
  if (rc != 0) {
    *error = rc;
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

bool Child::Available(size_t* count, int* error) {
  int n = 0;
  if (readFd_ < 0 || ioctl(readFd_, FIONREAD, &n) != 0) {
    *error = readFd_ < 0 ? EBADF : errno;
    return false;
  }
  *count = n > 0 ? static_cast<size_t>(n) : 0;
  return true;
}

bool Child::WaitForOutput(int ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || readFd_ < 0) return false;
    pollfd fd = {readFd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_until(deadline);
      return false;
    }
    if (ready == 0) return false;
    size_t count = 0;
    int error = 0;
    if (Available(&count, &error) && count > 0) return true;
    // The output has ended: nothing can arrive any more, but the caller's pace is kept.
    std::this_thread::sleep_until(deadline);
    return false;
  }
}

long Child::Read(char* buffer, size_t n) {
  for (;;) {
    const ssize_t got = read(readFd_, buffer, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

void Child::WaitExited(const std::function<void(const char*, size_t)>& onOutput) {
  if (pid_ <= 0 || reaped_) return;
  const int pidfd = OpenProcessDescriptor(pid_);
  bool pipeOpen = readFd_ >= 0;
  char chunk[4096];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (pipeOpen) fds[count++] = {readFd_, POLLIN, 0};
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    if (count == 0) {
      // Neither output nor a process descriptor to watch: block until the child has ended.
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      break;
    }
    const int ready = poll(fds, count, pidfd >= 0 ? -1 : kExitPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (pipeOpen && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const long got = Read(chunk, sizeof chunk);
      if (got > 0) {
        if (onOutput) onOutput(chunk, static_cast<size_t>(got));
      } else {
        pipeOpen = false;
      }
    }
    const bool ended = pidfd >= 0 ? (ready > 0 && (fds[count - 1].revents & POLLIN) != 0)
                                  : HasExited(pid_);
    if (ended) break;
  }
  if (pidfd >= 0) close(pidfd);
  // What the child wrote just before it ended is still in the pipe; take what is there now.
  size_t left = 0;
  int error = 0;
  if (pipeOpen && Available(&left, &error)) {
    while (left > 0) {
      const long got = Read(chunk, left < sizeof chunk ? left : sizeof chunk);
      if (got <= 0) break;
      if (onOutput) onOutput(chunk, static_cast<size_t>(got));
      left -= static_cast<size_t>(got);
    }
  }
}

uint32_t Child::Reap() {
  if (pid_ <= 0 || reaped_) return kUnknownExitCode;
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  if (rc != pid_) return kUnknownExitCode;
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return kUnknownExitCode;
}

void Child::Kill() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

void Child::ClosePipe() {
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
  readFd_ = -1;
  writeFd_ = -1;
}

void Terminate(int pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

}  // namespace child_process
