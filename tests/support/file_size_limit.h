#pragma once
// A real write failure for tests: the function runs in a child process whose files may not grow
// past `limit` bytes (RLIMIT_FSIZE). A write past it fails with EFBIG, as on a full disk, after
// the bytes below the limit went to the file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// The function's result (0..255) as the child's exit status, or -1 when the child did not end
// normally. The child ends with _exit: nothing of the parent's is flushed or torn down twice.
template <typename Function>
int RunWithFileSizeLimit(rlim_t limit, Function function) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write reports EFBIG instead of the process being killed
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(126);
    ::_exit(function());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
