/*
 * RunChild builds argv from the program path and args, and gives the child only the listed
 * environment strings. It redirects the child's standard output and error into two pipes, reads
 * each to its end, then waits for the exit status. If a pipe or the spawn fails, status stays -1
 * and both outputs stay empty.
 */
#pragma once
// Runs a program with a given environment and collects its standard output and error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  // read returns 0 at end of file, once every write end is closed, and a negative value on error;
  // both end the loop.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment) {
  ChildResult result;
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies on 1 and 2 are new descriptors
  // without that flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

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
  // posix_spawn does not search PATH, so program must be a path to the file.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    // The outputs are small; reading one after the other cannot fill the other pipe.
    result.out = ReadAll(outPipe[0]);
    result.err = ReadAll(errPipe[0]);
    waitpid(pid, &result.status, 0);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}
