// The crash handler, seen from outside: a copy of a child program in a temporary folder calls
// InitMinDump and crashes; its report must land beside it and the message must be on stderr.
#include "zemora/crash_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "zemora/path.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

namespace fs = std::filesystem;

// The UTF-8 head and tail that frame the report path in the handler's stderr message. Start cuts
// the path out from between them.
const std::string kMessageHead = "程序崩溃, 相关信息记录在文件[";
const std::string kMessageTail = "]中\n";
const std::string kChildName = "crash_dump_child";

// Used to predict the report's name; localtime_r fills a local std::tm owned by the caller.
std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// Everything one child run leaves behind: the raw wait status for WIFSIGNALED/WTERMSIG, the pid
// the report must name, and the captured stderr.
struct ChildRun {
  int pid = 0;
  int status = 0;
  std::string err;
  // File named by the message, empty when there was none.
  std::string reportFile;
  // Names the handler could have chosen: the minute before and after the run.
  std::vector<std::string> expectedFiles;
};

class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test crashes its own copy, so a report written beside the program lands in this test's
    // folder. owner_all gives the copy its execute permission.
    fs::copy_file(CRASH_DUMP_CHILD, folder_ / kChildName);
    fs::permissions(folder_ / kChildName, fs::perms::owner_all);
  }

  std::string ExpectedFile(const std::tm& when) const {
    // The predicted path is turned into the native narrow form so it can be compared directly with
    // the path parsed from stderr.
    return Zemora::path::to_native(
        Zemora::crash::DumpFilePath(folder_.wstring(), L"crash_dump_child", when));
  }

  ChildRun Start(const std::string& mode, const std::string& codePage = "UTF-8") {
    ChildRun run;
    // Read before the child starts and again after it ends. The handler's minute lies between
    // these two readings, so for any run shorter than a minute the report name matches one of the
    // two.
    run.expectedFiles.push_back(ExpectedFile(LocalNow()));
    const std::string errFile = (folder_ / "stderr.txt").string();

    const std::string program = (folder_ / kChildName).string();
    corvane_test::ChildProcess::Setup setup;
    setup.argv = {program, mode};
    setup.stderrFile = errFile;
    // MessageIsInTheAnsiCodePage passes GBK here to see the stderr message change its encoding.
    setup.environment = {"ZEMORA_ANSI_CODEPAGE=" + codePage};
    corvane_test::ChildProcess child(setup);
    EXPECT_TRUE(child.Started()) << "cannot start " << program;
    if (child.Started()) {
      EXPECT_TRUE(child.Wait(std::chrono::minutes(5))) << program << " did not end";
      // The status is read only after a finished wait. If the child never started, it stays 0, and
      // the WIFSIGNALED asserts then fail.
      run.status = child.RawStatus();
    }
    run.pid = child.Pid();
    run.expectedFiles.push_back(ExpectedFile(LocalNow()));
    run.err = ReadWholeFile(errFile);

    // Only the first message is parsed. A head with no tail leaves reportFile empty, which the
    // tests treat as no report at all.
    const size_t head = run.err.find(kMessageHead);
    if (head != std::string::npos) {
      const size_t start = head + kMessageHead.size();
      const size_t tail = run.err.find(kMessageTail, start);
      if (tail != std::string::npos) run.reportFile = run.err.substr(start, tail - start);
    }
    return run;
  }

  corvane_test::TempDir tmp_{"corvane-crash"};
  fs::path folder_ = tmp_.path();
};

TEST(CrashDumpFilePath, FolderNameAndMinuteWithoutLeadingZeros) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* name;
    int year, month, day, hour, minute;
    const wchar_t* expected;
  };
  // Month, day, hour and minute are not padded, so 2020-06-10 03:05 becomes 202061035. A trailing
  // slash on the folder is not doubled, and the root folder gives /burn_20241100.dmp.
  const Case cases[] = {
      {L"/opt/tools", L"tool", 2020, 6, 10, 3, 5, L"/opt/tools/tool_202061035.dmp"},
      {L"/opt/tools/", L"tool", 1999, 12, 31, 23, 59, L"/opt/tools/tool_199912312359.dmp"},
      {L"/", L"burn", 2024, 1, 1, 0, 0, L"/burn_20241100.dmp"},
  };
  for (const Case& c : cases) {
    std::tm when{};
    // std::tm counts years from 1900 and months from 0.
    when.tm_year = c.year - 1900;
    when.tm_mon = c.month - 1;
    when.tm_mday = c.day;
    when.tm_hour = c.hour;
    when.tm_min = c.minute;
    EXPECT_EQ(Zemora::crash::DumpFilePath(c.folder, c.name, when), c.expected);
  }
}

TEST_F(CrashDumpTest, CrashesAreReportedBesideTheProgram) {
  struct Case {
    const char* mode;
    int signal;
    const char* function;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "CrashOnNullPointer"},
      {"fpe", SIGFPE, "DivideByZero"},
      {"abort", SIGABRT, "AbortHere"},
      {"overflow", SIGSEGV, "OverflowTheStack"},  // on the alternate stack
      {"thread", SIGSEGV, "CrashInWorkerThread"},
      {"reinstalled", SIGSEGV, "CrashOnNullPointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildRun run = Start(c.mode);
    SCOPED_TRACE(run.err);
    // Ended by the signal's own default action.
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), c.signal);

    ASSERT_FALSE(run.reportFile.empty());
    // Either minute is accepted, since the clock may have turned during the run.
    EXPECT_TRUE(run.reportFile == run.expectedFiles[0] || run.reportFile == run.expectedFiles[1])
        << run.reportFile;
    const std::string report = ReadWholeFile(run.reportFile);
    EXPECT_NE(report.find("process " + std::to_string(run.pid)), std::string::npos) << report;
    EXPECT_NE(report.find("signal: "), std::string::npos) << report;
    EXPECT_NE(report.find("(" + std::to_string(c.signal) + ")"), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace of the crashing thread:"), std::string::npos) << report;
    EXPECT_NE(report.find("symbolized by glog:"), std::string::npos) << report;
    EXPECT_NE(report.find(c.function), std::string::npos) << report;
    // Removed so that each case reads only what its own crash wrote.
    fs::remove(run.reportFile);
  }
}

TEST_F(CrashDumpTest, NullPointerReportNamesSignalAndFaultAddress) {
  const ChildRun run = Start("segv");
  ASSERT_FALSE(run.reportFile.empty()) << run.err;
  const std::string report = ReadWholeFile(run.reportFile);
  EXPECT_NE(report.find("signal: SIGSEGV (11)"), std::string::npos) << report;
  // The child writes through a null pointer, so the fault address is exactly 0x0. The next check
  // is the glog-style header for the same signal and pid.
  EXPECT_NE(report.find("fault address: 0x0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("*** SIGSEGV (@0x0) received by PID " + std::to_string(run.pid)),
            std::string::npos)
      << report;
}

TEST_F(CrashDumpTest, MessageIsInTheAnsiCodePage) {
  const ChildRun run = Start("segv", "GBK");
  // These bytes are the message as encoded in the GBK code page. Because they differ from the
  // UTF-8 head, that head must be absent.
  EXPECT_NE(run.err.find("\xb3\xcc\xd0\xf2\xb1\xc0\xc0\xa3"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(kMessageHead), std::string::npos);
}

TEST_F(CrashDumpTest, SignalsThatAreNotTakenEndWithoutReport) {
  struct Case {
    const char* mode;
    int signal;
  };
  // SIGTERM is a stop request; a handler replaced by other code is gone until InitMinDump again.
  const Case cases[] = {{"term", SIGTERM}, {"replaced", SIGSEGV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ChildRun run = Start(c.mode);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    EXPECT_EQ(run.err.find(kMessageHead), std::string::npos) << run.err;
    // Both minute names are checked, because the handler would have picked one of them.
    for (const auto& file : run.expectedFiles) EXPECT_FALSE(fs::exists(file)) << file;
  }
}

TEST_F(CrashDumpTest, LaterCrashOfTheSameMinuteReplacesTheReport) {
  // Two runs share a file only within one minute: try again if a minute ended between them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ChildRun first = Start("segv");
    const ChildRun second = Start("abort");
    ASSERT_FALSE(first.reportFile.empty()) << first.err;
    ASSERT_FALSE(second.reportFile.empty()) << second.err;
    // The runs fell in different minutes and wrote different files, so this attempt proves nothing
    // and the test tries again.
    if (first.reportFile != second.reportFile) continue;
    const std::string report = ReadWholeFile(second.reportFile);
    EXPECT_NE(report.find("process " + std::to_string(second.pid)), std::string::npos);
    // Neither the first run's pid nor its crash function may remain, so the file was truncated and
    // not appended to.
    EXPECT_EQ(report.find("process " + std::to_string(first.pid)), std::string::npos);
    EXPECT_EQ(report.find("CrashOnNullPointer"), std::string::npos);
    return;
  }
  FAIL() << "no two runs within one minute";
}

TEST_F(CrashDumpTest, ReportGoesToStderrWhenTheFileCannotBeCreated) {
  // A folder in the place of the file, for this minute and the next.
  std::tm when = LocalNow();
  for (int i = 0; i < 2; ++i, ++when.tm_min) {
    std::tm normal = when;
    // mktime normalizes the copy. At 12:59, adding one gives tm_min 60, which becomes 13:00 and
    // that minute's name.
    std::mktime(&normal);
    fs::create_directory(ExpectedFile(normal));
  }
  const ChildRun run = Start("segv");
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_FALSE(run.reportFile.empty()) << run.err;
  // The message still names the path the handler tried, which is the blocking folder; the report
  // text itself went to stderr.
  EXPECT_TRUE(fs::is_directory(run.reportFile));
  EXPECT_NE(run.err.find("signal: SIGSEGV (11)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("CrashOnNullPointer"), std::string::npos) << run.err;
}

}  // namespace
