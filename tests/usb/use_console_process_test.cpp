// The console runner against real children: small shell scripts and the DFU utility simulator.
#include "usb/UseConsoleProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "usb/DevicePath.h"
#include "usb_test_support.h"
#include "zemora/code_page.h"

namespace {

using usb_test::AddDevice;
using usb_test::LogCapture;
using usb_test::SetFaults;
using usb_test::TempDir;
using usb_test::WriteScript;

// Shared by CollectReport and TakeReports, so a report added while the test is reading the list
// cannot race that read.
std::mutex g_reportLock;
std::vector<std::pair<std::string, bool>> g_reports;

// Callback for SetOperStatusCallbackFunc: it keeps each report text in arrival order, together
// with whether the runner flagged it as progress.
void CollectReport(const std::string& text, bool isProgress) {
  std::lock_guard<std::mutex> lock(g_reportLock);
  g_reports.emplace_back(text, isProgress);
}

// Returns every report collected so far and leaves the list empty. SetUp calls it so that each
// test starts with no reports left over from earlier tests.
std::vector<std::pair<std::string, bool>> TakeReports() {
  std::lock_guard<std::mutex> lock(g_reportLock);
  return std::exchange(g_reports, {});
}

// Builds the exact text a progress report must carry: the fixed prefix converted with
// Zemora::Unicode_to_ANSI, then the figure as the runner cut it, leading spaces included (e.g. "
// 36%").
std::string Progress(const std::string& figure) {
  return Zemora::Unicode_to_ANSI(L"当前进度::") + figure;
}

class RunnerTest : public testing::Test {
 protected:
  // Each test gets its own simulator state inside its own temporary directory.
  void SetUp() override {
    state_ = usb_test::UseSimulatorState(dir_.path());
    // Wide enough that a slow start of a child on a loaded machine never ends capture early.
    runner_.SetPipeSpyUponTimes(3);
    runner_.SetPipeSpyUponBetweenTime(100);
    runner_.SetGetDevInfoBetweenTime(100);
    TakeReports();
  }

  // Writes an executable script into the test's directory and returns its path as the wide command
  // string the runner takes.
  std::wstring Script(const std::string& name, const std::string& body) {
    return WriteScript(dir_.path(), name, body).wstring();
  }

  // Declared first so it is destroyed last, after runner_ and log_.
  TempDir dir_;
  std::filesystem::path state_;
  UseConsoleProcess runner_;
  LogCapture log_;
};

// One row of the verdict table: script name and body, the ok and error patterns handed to the
// runner, the expected result, and the error record that must be logged.
struct VerdictCase {
  const char* name;
  const char* body;
  const wchar_t* ok;
  const wchar_t* error;
  bool result;
  const char* logged;  // a record that must appear, or empty
};

// The rows trace the order of the checks. A non-zero exit fails even though "done" was printed
// (exit 3). An error pattern fails the run even when "done" follows it. Only then must the ok
// pattern appear, matched case-sensitively ("DONE" fails). An empty ok pattern fails both with and
// without output. Output sent to stderr is judged too.
TEST_F(RunnerTest, VerdictFollowsExitCodeThenErrorThenOkPattern) {
  const VerdictCase cases[] = {
      {"ok", "echo 'Download done.'\n", L"done", L"Error", true, ""},
      {"stderr-counts", "echo 'Download done.' >&2\n", L"done", L"", true, ""},
      {"exit-code-wins", "echo 'Download done.'\nexit 3\n", L"done", L"", false,
       "process dfu-util.exe execute error, exit code is 3"},
      {"error-before-ok", "echo 'Error: bad alt'\necho 'Download done.'\n", L"done", L"Error",
       false, "find strErrorPattern::[Error]"},
      {"ok-missing", "exit 0\n", L"done", L"", false, "] not find strOkPattern::[done]"},
      {"case-sensitive", "echo 'Download DONE.'\n", L"done", L"", false, "not find strOkPattern"},
      {"no-ok-pattern-with-output", "echo 'Download done.'\n", L"", L"", false,
       "not found OkPattern !"},
      {"no-ok-pattern-silent", "exit 0\n", L"", L"", false, "not found OkPattern !"},
      {"wide-pattern", "echo '下载完成'\n", L"完成", L"失败", true, ""},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(runner_.ExexcuteProcessNoNamePipeSync(Script(c.name, c.body), c.ok, c.error),
              c.result);
    // An empty logged field means the run must log no error at all. Otherwise both the function
    // prefix and the row's own record must appear at error level.
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.Has("in function[UseConsoleProcess::ExexcuteProcessNoNamePipeSync], ",
                          google::GLOG_ERROR));
      EXPECT_TRUE(log.Has(c.logged, google::GLOG_ERROR));
    } else {
      EXPECT_EQ(log.Count("", google::GLOG_ERROR), 0);
    }
    // Every run, passing or failing, must leave no child registered with the runner.
    EXPECT_FALSE(runner_.HasProcess());
  }
}

// A non-zero exit logs the captured output verbatim, trailing newline included, before the exit
// code.
TEST_F(RunnerTest, NonZeroExitLogsOutputAndCode) {
  EXPECT_FALSE(runner_.ExexcuteProcessNoNamePipeSync(Script("x", "echo partial\nexit 2\n"),
                                                     L"never", L""));
  EXPECT_TRUE(log_.Has("in function[UseConsoleProcess::ExexcuteProcessNoNamePipeSync], "
                       "get dfu-util.exe output is [partial\n]"));
  EXPECT_TRUE(log_.Has("process dfu-util.exe execute error, exit code is 2"));
}

// The script prints each argument it receives in angle brackets. Double quotes group "two words",
// and a\"b arrives as a"b. The shell characters ; $( ) ` | arrive as plain words, and the marker
// file must not exist afterwards, which shows touch never ran.
TEST_F(RunnerTest, CommandLineIsSplitWithQuotesAndNeverGivenToAShell) {
  const std::wstring script = Script("args", "for a in \"$@\"; do printf '<%s>' \"$a\"; done\necho\n");
  const std::filesystem::path marker = dir_.path() / "injected";
  const std::wstring order = script + L" \"two words\" plain a\\\"b ; touch " + marker.wstring() +
                             L" $(id) `id` |";
  const std::wstring expected = L"<two words><plain><a\"b><;><touch><" + marker.wstring() +
                                L"><$(id)><`id`><|>";
  // The expected argument list doubles as the ok pattern, so the run passes only if the script
  // printed exactly those arguments.
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(order, expected, L""));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// When only the name without ".exe" exists on PATH, the runner runs that. When both exist, the
// ".exe" file wins, as the second call shows.
TEST_F(RunnerTest, ExeNameFallsBackToThePlainName) {
  // Only "dfu-util" would exist on a Debian machine: a folder that has only the plain name.
  TempDir plain;
  WriteScript(plain.path(), "probe-tool", "echo plain-name\n");
  WriteScript(plain.path(), "both-tool", "echo plain-name\n");
  WriteScript(plain.path(), "both-tool.exe", "echo exe-name\n");
  const std::string oldPath = std::getenv("PATH");
  // Puts the temporary folder first on PATH; the old value is restored after both calls.
  setenv("PATH", (plain.path().string() + ":" + oldPath).c_str(), 1);
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(L"probe-tool.exe", L"plain-name", L""));
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(L"both-tool.exe", L"exe-name", L""));
  setenv("PATH", oldPath.c_str(), 1);
}

// A program that cannot be started makes the run return false, GetDeviceInfo return 0 items and
// GetDevStatus return -1. An empty command also fails, and no child is left behind.
TEST_F(RunnerTest, MissingProgramFailsEveryOperation) {
  const std::wstring order = L"corvane-no-such-program.exe -l";
  EXPECT_FALSE(runner_.ExexcuteProcessNoNamePipeSync(order, L"x", L""));
  EXPECT_TRUE(log_.Has("in function[UseConsoleProcess::ExexcuteProcessNoNamePipeSync], "
                       "CreateProcess corvane-no-such-program.exe -l error!"));
  std::vector<std::wstring> items;
  EXPECT_EQ(runner_.GetDeviceInfo(order, L"path=\"", L"Found", items), 0);
  EXPECT_EQ(runner_.GetDevStatus(order, L"a", L"b", L"c"), -1);
  EXPECT_FALSE(runner_.ExexcuteProcessNoNamePipeSync(L"", L"x", L""));
  EXPECT_FALSE(runner_.HasProcess());
}

// Only the line shaped like the utility's progress bar yields a report, and it carries "  36%".
// The line "short ] 36" yields none, so exactly one report arrives, flagged as progress.
TEST_F(RunnerTest, ProgressFiguresAreReported) {
  runner_.SetOperStatusCallbackFunc(CollectReport);
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(
      Script("bar", "printf 'Download\\t[=====    ]  36%%      4096 bytes\\n'\n"
                    "printf 'short ] 36'\necho\necho Done\n"),
      L"Done", L""));
  const auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, Progress("  36%"));
  EXPECT_TRUE(reports[0].second);
}

// With a 5 ms delay per block in the simulator, a 10000-byte download must yield exactly four
// progress reports, 0, 40, 81 and 100 percent, in that order.
TEST_F(RunnerTest, SimulatorDownloadReportsEveryProgressStep) {
  AddDevice(state_, "1-1");
  SetFaults(state_, {{"BLOCK_DELAY_MS", "5"}});
  const std::filesystem::path image = dir_.path() / "boot1.bin";
  usb_test::WriteFile(image, std::string(10000, 'b'));
  runner_.SetOperStatusCallbackFunc(CollectReport);
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(
      L"dfu-util.exe -p 1-1 -a 0 -D " + image.wstring(), L"Done!", L"Error"));
  std::vector<std::string> figures;
  for (const auto& [text, isProgress] : TakeReports()) {
    EXPECT_TRUE(isProgress);
    figures.push_back(text);
  }
  EXPECT_EQ(figures, (std::vector<std::string>{Progress("   0%"), Progress("  40%"),
                                               Progress("  81%"), Progress(" 100%")}));
}

// With two checks 10 ms apart, the child's 0.8 s sleep counts as silence, so capture ends after
// "started". That text alone is judged, and it fails. The call still waits for the child to exit,
// hence at least 800 ms pass.
TEST_F(RunnerTest, SilenceEndsCaptureAndTheRunWaitsForTheChild) {
  runner_.SetPipeSpyUponTimes(2);
  runner_.SetPipeSpyUponBetweenTime(10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runner_.ExexcuteProcessNoNamePipeSync(
      Script("late", "echo started\nsleep 0.8\necho Done\n"), L"Done", L""));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_TRUE(log_.Has("strOperResult::[started\n] not find strOkPattern::[Done]"));
}

// Capture ends once "Done" is seen, so the "Error" printed 0.3 s later is never matched and the
// run passes.
TEST_F(RunnerTest, OkPatternEndsCaptureSoLaterOutputIsNotJudged) {
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(
      Script("early", "echo Done\nsleep 0.3\necho Error\n"), L"Done", L"Error"));
}

// Passing also shows that the runner keeps reading output after capture ends. Otherwise the child
// would block on a full pipe and the call would never return.
TEST_F(RunnerTest, ChattyChildAfterCaptureIsDrainedNotBlocked) {
  // 3 MB after the ok pattern: the pipe would fill up long before the child ends.
  EXPECT_TRUE(runner_.ExexcuteProcessNoNamePipeSync(
      Script("chatty", "echo Done\nhead -c 3000000 /dev/zero | tr '\\000' x\n"), L"Done", L""));
}

// 3 MB of "x" overflows the capture buffer. The overflow is logged once, with actual size 2072576,
// and the run fails because "Done" came after the cut.
TEST_F(RunnerTest, OutputBeyondTheBufferIsDropped) {
  EXPECT_FALSE(runner_.ExexcuteProcessNoNamePipeSync(
      Script("flood", "head -c 3000000 /dev/zero | tr '\\000' x\necho\necho Done\n"), L"Done",
      L""));
  EXPECT_EQ(log_.Count("m_pContent memery is too short, actual size is [2072576], expect size is ["),
            1);
  // The output is judged as far as it was kept (the record itself is cut by the log).
  EXPECT_TRUE(log_.Has("ExexcuteProcessNoNamePipeSync], strOperResult::[xxxxxxxx", google::GLOG_ERROR));
}

// The simulator's flood before its listing pushes the listing past the buffer. GetDeviceInfo then
// returns 0 and logs the overflow instead of hanging.
TEST_F(RunnerTest, SimulatorFloodBeforeItsListingIsSurvived) {
  AddDevice(state_, "1-1");
  SetFaults(state_, {{"SPAM_BYTES", "3000000"}});
  std::vector<std::wstring> items;
  EXPECT_EQ(runner_.GetDeviceInfo(L"dfu-util.exe -l", L"path=\"", L"Found DFU: [", items), 0);
  EXPECT_TRUE(log_.Has("m_pContent memery is too short"));
}

// The hanging simulator never ends by itself. The second thread waits until HasProcess reports a
// child, kills it 50 ms later, and the run must return false in under 3 s with exit code 137
// logged.
TEST_F(RunnerTest, ChildKilledFromAnotherThreadFailsTheRun) {
  AddDevice(state_, "1-1");
  SetFaults(state_, {{"HANG", "1"}});
  runner_.SetPipeSpyUponBetweenTime(1000);  // a 4 s silence window that the kill must cut short
  std::atomic<bool> done{false};
  const auto killDelay = std::chrono::milliseconds(50);
  std::thread killer([&] {
    while (!done && !runner_.HasProcess()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(killDelay);
    runner_.TerminateProcess();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runner_.ExexcuteProcessNoNamePipeSync(L"dfu-util.exe -l", L"never shown", L""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  done = true;
  killer.join();
  EXPECT_TRUE(log_.Has("process dfu-util.exe execute error, exit code is 137"));
  EXPECT_FALSE(runner_.HasProcess());
  runner_.TerminateProcess();  // nothing running: no effect
}

// TerminateProcess is called nonstop from a second thread during 20 quick runs. The results of the
// runs are ignored; only that every run returns and no child remains is checked.
TEST_F(RunnerTest, TerminateRacingManyRunsIsSafe) {
  const std::wstring quick = Script("quick", "echo Done\n");
  std::atomic<bool> stop{false};
  std::thread killer([&] {
    while (!stop) runner_.TerminateProcess();
  });
  int finished = 0;
  for (int i = 0; i < 20; ++i) {
    runner_.ExexcuteProcessNoNamePipeSync(quick, L"Done", L"");
    ++finished;
  }
  stop = true;
  killer.join();
  EXPECT_EQ(finished, 20);
  EXPECT_FALSE(runner_.HasProcess());
}

// Device 1-1 is a partitioned boot2 device, which the partition tests list as one line per
// alternate setting. Its path must still be counted and named once, so the result is 2, in listing
// order.
TEST_F(RunnerTest, DeviceListingNamesEachPathOnce) {
  AddDevice(state_, "1-1", {{"stage", "boot2"}, {"partitioned", "1"}});
  AddDevice(state_, "1-2");
  std::vector<std::wstring> items;
  EXPECT_EQ(runner_.GetDeviceInfo(L"dfu-util.exe -l", L"path=\"", L"Found DFU: [", items), 2);
  EXPECT_EQ(items, (std::vector<std::wstring>{L"1-1", L"1-2"}));
}

// With no device listed, the error record quotes the command and the start of the utility's
// output.
TEST_F(RunnerTest, EmptyDeviceListingIsLogged) {
  std::vector<std::wstring> items;
  EXPECT_EQ(runner_.GetDeviceInfo(L"dfu-util.exe -l", L"path=\"", L"Found DFU: [", items), 0);
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(log_.Has("in function[UseConsoleProcess::GetDeviceInfo], not found dfu device, "
                       "order is [dfu-util.exe -l], excution result is [dfu-sim"));
}

// kernel@3 and rootfs@5 give their alternate settings; wifibt, given without one, appears as 6,
// and PARTITION is 0. That makes 4 entries. Device 1-2's lines are left out because their path
// differs.
TEST_F(RunnerTest, PartitionListingMapsNamesToAlternateSettings) {
  AddDevice(state_, "1-1",
            {{"stage", "boot2"}, {"partitioned", "1"}, {"partitions", "kernel@3,rootfs@5,wifibt"}});
  AddDevice(state_, "1-2", {{"stage", "boot2"}, {"partitioned", "1"}});
  std::map<std::wstring, std::wstring> subinfo;
  EXPECT_EQ(runner_.GetFlashItemSubinfo(L"1-1", L"Found DFU: [", subinfo), 4);
  EXPECT_EQ(subinfo, (std::map<std::wstring, std::wstring>{
                         {L"PARTITION", L"0"}, {L"kernel", L"3"}, {L"rootfs", L"5"}, {L"wifibt", L"6"}}));
}

// 14 named partitions plus PARTITION make 15 entries. The listing is longer than one read of the
// pipe, so the count is right only if every read is joined.
TEST_F(RunnerTest, PartitionListingLongerThanOneReadIsComplete) {
  std::string table;
  for (int i = 1; i <= 14; ++i) table += (i > 1 ? "," : "") + std::string("partition_") + std::to_string(i);
  AddDevice(state_, "1-1", {{"stage", "boot2"}, {"partitioned", "1"}, {"partitions", table}});
  std::map<std::wstring, std::wstring> subinfo;
  EXPECT_EQ(runner_.GetFlashItemSubinfo(L"1-1", L"Found DFU: [", subinfo), 15);
  EXPECT_EQ(subinfo[L"partition_14"], L"14");
}

// The first line has no alt or name and is skipped. Both "app" lines are counted (2), but the map
// keeps only the later alt, 4. The 9-8 line is ignored for its path. So the count (2) can exceed
// the map's size (1).
TEST_F(RunnerTest, PartitionListingSkipsIncompleteLinesAndKeepsTheLaterNumber) {
  const std::filesystem::path fake = dir_.path() / "fake";
  std::filesystem::create_directories(fake);
  // Named without ".exe", so it is found through the runner's fallback to the plain name.
  usb_test::WriteScript(fake, "dfu-util",
                        "echo 'Found DFU: [ffff:df00] path=\"9-9\", cfg=1'\n"
                        "echo 'Found DFU: [ffff:df00] path=\"9-9\", alt=1, name=\"app\", serial=\"s\"'\n"
                        "echo 'Found DFU: [ffff:df00] path=\"9-9\", alt=4, name=\"app\", serial=\"s\"'\n"
                        "echo 'Found DFU: [ffff:df00] path=\"9-8\", alt=2, name=\"other\", serial=\"s\"'\n");
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", (fake.string() + ":" + oldPath).c_str(), 1);
  std::map<std::wstring, std::wstring> subinfo;
  const int count = runner_.GetFlashItemSubinfo(L"9-9", L"", subinfo);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(subinfo, (std::map<std::wstring, std::wstring>{{L"app", L"4"}}));
}

// A path of exactly kPathMax characters is run. One character more is refused before any process
// starts, which the absent "calls" file shows.
TEST_F(RunnerTest, DevicePathTooLongForTheListingCommandIsRefused) {
  AddDevice(state_, "1-1");
  std::map<std::wstring, std::wstring> subinfo;
  // The device path's own limit keeps the command well within its buffer.
  static_assert(dfu_device::kPathMax + 19 < UseConsoleProcess::kSubinfoOrderSize);
  const std::wstring longest(dfu_device::kPathMax, L'7');
  EXPECT_EQ(runner_.GetFlashItemSubinfo(longest + L"7", L"Found DFU: [", subinfo), 0);
  EXPECT_TRUE(log_.Has("in function[UseConsoleProcess::GetFlashItemSubinfo], the device path is "
                       "longer than 100 characters"));
  EXPECT_FALSE(std::filesystem::exists(state_ / "calls"));  // nothing was started
  // One character less fits: the utility runs (and lists nothing for that path).
  EXPECT_EQ(runner_.GetFlashItemSubinfo(longest, L"Found DFU: [", subinfo), 0);
  EXPECT_TRUE(std::filesystem::exists(state_ / "calls"));
}

// The boot stage maps to a status: rom 1, boot1 2, boot2 3. A path with no device gives 0, which
// differs from the -1 returned for a program that cannot be started.
TEST_F(RunnerTest, StatusQueryNamesTheBootStage) {
  const struct {
    const char* stage;
    int status;
  } cases[] = {{"rom", 1}, {"boot1", 2}, {"boot2", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    AddDevice(state_, "2-1", {{"stage", c.stage}});
    EXPECT_EQ(runner_.GetDevStatus(L"dfu-util.exe -l -p 2-1", L"Found DFU!", L"boot1 status!",
                                   L"boot2 status!"),
              c.status);
  }
  EXPECT_EQ(runner_.GetDevStatus(L"dfu-util.exe -l -p 3-3", L"Found DFU!", L"boot1 status!",
                                 L"boot2 status!"),
            0);
}

}  // namespace
