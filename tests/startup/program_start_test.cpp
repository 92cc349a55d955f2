// A program's end on an exception that nobody caught: a message and exit 70, in main or in
// another thread, never an abort signal. Each case runs in a child process of its own, since the
// second one ends its process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "package/StationRoot.h"
#include "startup/CommandLine.h"
#include "startup/ProgramStart.h"
#include "temp_dir.h"
#include "zemora/path.h"

namespace {

struct Ended {
  int status = -1;  // as waitpid gives it
  std::string err;
};

// Runs `body` in a child whose standard error goes to a file.
Ended RunInChild(const std::function<int()>& body) {
  corvane_test::TempDir dir;
  const std::string errPath = dir.File("err.txt");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) ::_exit(99);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  Ended ended;
  if (pid < 0) return ended;
  ::waitpid(pid, &ended.status, 0);
  ended.err = dir.Read("err.txt");
  return ended;
}

TEST(ProgramStartGuard, AnExceptionEndsWithAMessageAndExit70) {
  struct Case {
    const char* what;
    std::function<int()> body;
    const char* says;
  };
  const Case cases[] = {
      {"exception in main",
       [] {
         const Corvane::ProgramStart start("corvane-test");
         return start.Guarded([]() -> int { throw std::runtime_error("the disk is gone"); });
       },
       "corvane-test: internal error: the disk is gone\n"},
      {"something that is no std::exception",
       [] {
         const Corvane::ProgramStart start("corvane-test");
         return start.Guarded([]() -> int { throw 42; });
       },
       "corvane-test: internal error: an exception of unknown type\n"},
      {"exception in another thread",
       [] {
         const Corvane::ProgramStart start("corvane-test");
         return start.Guarded([] {
           std::thread worker([] { throw std::logic_error("worker lost its port"); });
           worker.join();
           return 0;
         });
       },
       "corvane-test: internal error: worker lost its port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = RunInChild(c.body);
    ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
    EXPECT_EQ(WEXITSTATUS(ended.status), Corvane::kExitInternalError);
    EXPECT_EQ(ended.err, c.says);
  }
  // A main that returns keeps its own code.
  const Ended fine = RunInChild([] {
    const Corvane::ProgramStart start("corvane-test");
    return start.Guarded([] { return 3; });
  });
  ASSERT_TRUE(WIFEXITED(fine.status));
  EXPECT_EQ(WEXITSTATUS(fine.status), 3);
  EXPECT_EQ(fine.err, "");
}

// --root DIR sets the station folder wherever it stands before "--"; without a folder it is a
// usage error that names it, and the folder stays as it was.
TEST(ProgramStartRoot, TheRootOptionSetsTheStationFolder) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> rest;
    std::wstring root;
  };
  const Case cases[] = {
      {{"--root", "/a", "x"}, true, {"x"}, L"/a"},
      {{"x", "--root=/b/"}, true, {"x"}, L"/b"},
      {{"--", "--root", "/c"}, true, {"--root", "/c"}, L"<default>"},
      {{"--root"}, false, {}, L"<default>"},
      {{"--root="}, false, {}, L"<default>"},
      {{"--root=", "/d"}, false, {}, L"<default>"},
      {{"--root", ""}, false, {}, L"<default>"},
  };
  const Corvane::ProgramStart start("corvane-test");
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    SetStationRoot(L"");
    Corvane::CommandLine parser("corvane-test", {"[--root DIR] [ARG]..."}, "");
    start.AddRootOption(parser);
    std::vector<std::string> rest;
    parser.Options().add_option("ARG", rest, "the arguments");
    std::string error;
    EXPECT_EQ(parser.Parse(c.args, &error), c.ok);
    EXPECT_EQ(StationRoot(), c.root == L"<default>" ? Zemora::path::appdir() : c.root);
    if (!c.ok) {
      EXPECT_NE(error.find("option --root needs a"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(rest, c.rest);
  }
  SetStationRoot(L"");
}

}  // namespace
