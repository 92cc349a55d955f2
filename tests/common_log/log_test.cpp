/*
 * Tests Zemora's logging on top of glog: the file-name, header and record formats, the
 * Zemora::glog object that starts and stops glog with a log folder, and Zemora::LogFileSink driven
 * directly with chosen times and size limits. The helpers read back what was written: Count counts
 * matches, Names lists a folder, Shape checks text against a digit mask, and RecordText pulls the
 * text out of a well-formed record line. ZemoraGlog tests each work in their own temporary folder.
 * They create the glog object inside a scope, so logging stops before the files are read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zemora/glog.h"
#include "zemora/log_file_sink.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

namespace fs = std::filesystem;

// The search restarts one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A set, so comparisons do not depend on the order the directory is listed in.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// `shape` with '#' standing for one digit.
bool Shape(const std::string& text, const std::string& shape) {
  // Unequal lengths fail at once, so the loop can index both strings.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The text of a glog line "E0611 09:30:05.123456  4242 log_test.cpp:42] text" of this file.
std::optional<std::string> RecordText(const std::string& line, char severity) {
  // Severity letter, mmdd, then hh:mm:ss.uuuuuu and a space, as in the header's format line.
  const std::string stamp = std::string(1, severity) + "#### ##:##:##.###### ";
  if (line.size() < stamp.size() || !Shape(line.substr(0, stamp.size()), stamp)) return {};
  size_t i = stamp.size();
  while (i < line.size() && line[i] == ' ') ++i;
  const size_t tid = i;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  const std::string file = " log_test.cpp:";
  // At least one digit, then this file's name, so records from other source files do not match.
  if (i == tid || line.compare(i, file.size(), file) != 0) return {};
  i += file.size();
  const size_t number = i;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  // The line number needs one digit or more and must end with "] " before the text.
  if (i == number || line.compare(i, 2, "] ") != 0) return {};
  return line.substr(i + 2);
}

// getline drops each '\n', and a last line without one is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// std::tm counts years from 1900 and months from 0: Local(2024, 3, 7) gives tm_year 124 and tm_mon
// 2; unset fields stay zero.
std::tm Local(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// The local date as YYYYMMDD, the part per-day file names carry; eight characters and a NUL fit
// the buffer.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &t);
  return buf;
}

class ZemoraGlog : public ::testing::Test {
 protected:
  // Backdates both access and modification time; 7.5 days is 648000 seconds before now.
  void Age(const fs::path& p, double days) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - static_cast<time_t>(days * 86400);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }

  corvane_test::TempDir tmp_{"log_test"};
  fs::path dir_ = tmp_.path();
};

// In per-day mode a name ends in YYYYMMDD.log; otherwise the time and the pid follow, as
// -HHMMSS.pid.log.
TEST(ZemoraLogLayout, FileNamesFollowTheMode) {
  const std::tm t = Local(2024, 3, 7, 9, 5, 2);
  EXPECT_EQ(Zemora::LogFileName("/l/INFO_", "Zemora-TarvikDebug-", t, true, 42),
            "/l/INFO_Zemora-TarvikDebug-20240307.log");
  EXPECT_EQ(Zemora::LogFileName("/l/ERROR_", "x", t, false, 4242),
            "/l/ERROR_x20240307-090502.4242.log");
  EXPECT_EQ(Zemora::LogFileName("/l/FATAL_", "", Local(1999, 12, 31), true, 1),
            "/l/FATAL_19991231.log");
}

TEST(ZemoraLogLayout, HeaderAndRecordLookLikeGlogs) {
  const std::tm t = Local(2024, 3, 7, 9, 5, 2);
  EXPECT_EQ(Zemora::LogFileHeader(t, 77, "bench-3"),
            "Log file created at: 2024/03/07 09:05:02  PID: 77\n"
            "Running on machine: bench-3\n"
            "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n");
  // The microseconds are padded to six digits and the thread id to five, so 4242 has two spaces
  // before it.
  EXPECT_EQ(
      Zemora::LogRecordLine(google::GLOG_ERROR, t, 42, 4242, "uart.cpp", 17, "in function[x], y"),
      "E0307 09:05:02.000042  4242 uart.cpp:17] in function[x], y\n");
  // 123456 is wider than five characters, so only the one separating space comes before it.
  EXPECT_EQ(Zemora::LogRecordLine(google::GLOG_WARNING, t, 0, 123456, "a.cpp", 1, ""),
            "W0307 09:05:02.000000 123456 a.cpp:1] \n");
}

TEST_F(ZemoraGlog, PerDayFilesBySeverityAppendedByEveryRun) {
  // Three folder levels are missing before the first run.
  const fs::path folder = dir_ / "a" / "b" / "Logs";  // missing parents are created
  const std::string day = Today();
  {
    Zemora::glog logging("T-", folder.c_str(), true, 7);
    LOG(INFO) << "first info";
    LOG(WARNING) << "a warning";
    LOG(ERROR) << "an error";
  }
  {
    // The second run opens the same per-day names and appends to them.
    Zemora::glog logging("T-", folder.c_str(), true, 7);
    LOG(INFO) << "second run";
  }
  // Both runs must fall on the same date, or the names would not match.
  if (Today() != day) GTEST_SKIP() << "the day changed during the test";
  const std::string info = "INFO_T-" + day + ".log";
  const std::string error = "ERROR_T-" + day + ".log";
  // Warnings go to the INFO file only; no WARNING file is created.
  EXPECT_EQ(Names(folder), (std::set<std::string>{info, error}));

  const std::string infoText = ReadWholeFile(folder / info);
  EXPECT_EQ(Count(infoText, "Log file created at: "), 2u);  // one header per run
  EXPECT_EQ(Count(infoText, "Running on machine: "), 2u);
  EXPECT_EQ(
      Count(infoText, "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n"), 2u);
  const size_t first = infoText.find("first info"), warn = infoText.find("a warning"),
               err = infoText.find("an error"), second = infoText.find("second run");
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, warn);
  EXPECT_LT(warn, err);
  EXPECT_LT(err, second);
  size_t wellFormed = 0;
  // Comparing the optional with the text yields false for lines that are not well formed, so only
  // a complete ERROR record counts.
  for (const std::string& l : Lines(infoText)) wellFormed += RecordText(l, 'E') == "an error";
  EXPECT_EQ(wellFormed, 1u) << infoText;

  const std::string errorText = ReadWholeFile(folder / error);
  // The ERROR file was opened by the first run only, since the second logged no error.
  EXPECT_EQ(Count(errorText, "Log file created at: "), 1u);
  EXPECT_NE(errorText.find("] an error\n"), std::string::npos);
  EXPECT_EQ(errorText.find("first info"), std::string::npos);
  EXPECT_EQ(errorText.find("a warning"), std::string::npos);
}

TEST_F(ZemoraGlog, WithoutPerDayEveryRunHasItsOwnFile) {
  {
    // A negative day count switches cleanup off.
    Zemora::glog logging("T-", dir_.c_str(), false, -1);
    LOG(INFO) << "one";
  }
  const auto names = Names(dir_);
  ASSERT_EQ(names.size(), 1u);
  // Date, time and pid of this process, as LogFileName builds them when not per day.
  EXPECT_TRUE(Shape(*names.begin(), "INFO_T-########-######." + std::to_string(getpid()) + ".log"))
      << *names.begin();
}

TEST_F(ZemoraGlog, OldLogsAreDeletedByRoundedAge) {
  struct Entry {
    const char* name;
    double days;
    bool kept;
  } entries[] = {{"nine.log", 9, false},
                 {"seven_and_half.log", 7.5, false},
                 {"seven_and_little.log", 7.4, true},
                 {"fresh.log", 0, true},
                 {"ancient.txt", 30, true},
                 {"ancient.LOG", 30, true}};
  for (const Entry& e : entries) {
    std::ofstream(dir_ / e.name) << "x";
    Age(dir_ / e.name, e.days);
  }
  fs::create_directory(dir_ / "sub");  // only files directly in the folder are looked at
  std::ofstream(dir_ / "sub" / "inner.log") << "x";
  Age(dir_ / "sub" / "inner.log", 30);

  { Zemora::glog keepAll("T-", dir_.c_str(), true, -1); }
  for (const Entry& e : entries) EXPECT_TRUE(fs::exists(dir_ / e.name)) << e.name;

  { Zemora::glog keepWeek("T-", dir_.c_str(), true, 7); }
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir_ / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "inner.log"));
}

TEST_F(ZemoraGlog, AFileInPlaceOfTheFolderFailsAndTheProgramGoesOn) {
  const fs::path blocker = dir_ / "Logs";
  std::ofstream(blocker) << "not a folder";
  for (const fs::path& bad : {blocker, blocker / "deeper"}) {
    // The folder cannot be created both where a file stands and beneath that file, and the
    // constructor throws.
    EXPECT_THROW(Zemora::glog("T-", bad.c_str(), true, 7), fs::filesystem_error) << bad;
  }
  LOG(INFO) << "to stderr only";
  // The failed start left the file in place of the folder untouched.
  EXPECT_EQ(ReadWholeFile(blocker), "not a folder");

  // glog was left stopped, so logging can be started again with a usable folder.
  {
    Zemora::glog logging("T-", (dir_ / "good").c_str(), true, 7);
    LOG(INFO) << "after the failure";
  }
  EXPECT_EQ(Names(dir_ / "good").size(), 1u);
}

TEST_F(ZemoraGlog, StartingTwiceOrStoppingUnstartedIsFatal) {
  // Death tests run the block in a child process, so glog's state in the test process stays
  // untouched.
  EXPECT_DEATH(
      {
        Zemora::glog first("T-", dir_.c_str(), true, -1);
        Zemora::glog second("T-", dir_.c_str(), true, -1);
      },
      "You called InitGoogleLogging\\(\\) twice!");
  EXPECT_DEATH(
      {
        Zemora::glog logging("T-", dir_.c_str(), true, -1);
        google::ShutdownGoogleLogging();
      },
      "You called ShutdownGoogleLogging\\(\\) without calling InitGoogleLogging\\(\\) first!");
}

TEST_F(ZemoraGlog, AFatalRecordReachesAllThreeFilesBeforeTheEnd) {
  const std::string day = Today();
  // The record must be in the files before glog aborts the child; they are read afterwards.
  EXPECT_DEATH(
      {
        Zemora::glog logging("T-", dir_.c_str(), true, -1);
        LOG(FATAL) << "the end";
      },
      "the end");
  if (Today() != day) GTEST_SKIP() << "the day changed during the test";
  // A FATAL record goes to the INFO, ERROR and FATAL files, each once.
  for (const char* severity : {"INFO_", "ERROR_", "FATAL_"}) {
    const std::string text = ReadWholeFile(dir_ / (severity + std::string("T-") + day + ".log"));
    EXPECT_EQ(Count(text, "] the end\n"), 1u) << severity;
  }
}

TEST_F(ZemoraGlog, RecordsFromManyThreadsStayWhole) {
  constexpr int kThreads = 4, kRecords = 200;
  // Without TZ, glibc's mktime (called for every glog record) re-reads the zone under a lock
  // ThreadSanitizer cannot see; a fixed TZ keeps that false report out of the threaded run.
  setenv("TZ", ":/etc/localtime", 0);
  {
    Zemora::glog logging("T-", dir_.c_str(), true, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i) LOG(INFO) << "thread " << t << " record " << i;
      });
    }
    for (auto& th : threads) th.join();
  }
  const auto names = Names(dir_);
  ASSERT_EQ(names.size(), 1u);
  const std::string text = ReadWholeFile(dir_ / *names.begin());
  std::set<std::string> seen;
  for (const std::string& l : Lines(text)) {
    // Header lines and other records are skipped; every line of a thread record must parse whole.
    if (l.find("] thread") == std::string::npos) continue;
    const auto record = RecordText(l, 'I');
    ASSERT_TRUE(record) << l;
    seen.insert(*record);
  }
  // Every one of the 800 distinct texts turning up means no record was split or merged.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

// The sink driven directly: the time of each record and the size limit are inputs.
class ZemoraLogSink : public ZemoraGlog {
 protected:
  static std::string Host() {
    // The buffer starts zeroed and the call may use one byte less, so the name stays
    // NUL-terminated even if cut.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
  }
  // The size of the header the sink writes for this time, this pid and this host.
  static uint64_t HeaderSize(const std::tm& t) {
    return Zemora::LogFileHeader(t, getpid(), Host()).size();
  }
  static uint64_t RecordSize(const std::tm& t, int line, const std::string& text) {
    // The sink writes the calling thread's id, so the size is computed with gettid() and zero
    // microseconds.
    return Zemora::LogRecordLine(google::GLOG_INFO, t, 0, gettid(), "f.cpp", line, text).size();
  }
};

TEST_F(ZemoraLogSink, PerDayFilesReopenAtTheSizeLimitAndMoveToANewDay) {
  const std::tm day1 = Local(2024, 5, 1, 23, 59, 59), day2 = Local(2024, 5, 2, 0, 0, 1);
  const std::string text(60, 'e');
  // Room for the header and three records: the fourth record closes and reopens the file.
  Zemora::LogFileSink sink(
      {dir_.string(), "T-", true, HeaderSize(day1) + 3 * RecordSize(day1, 1, text)});
  // Records 4 to 6 go to a reopened file with a fresh header.
  for (int i = 1; i <= 6; ++i) sink.Write(google::GLOG_ERROR, day1, 0, "f.cpp", i, text);
  sink.Write(google::GLOG_INFO, day2, 0, "f.cpp", 7, "next day");
  sink.Write(google::GLOG_ERROR, day2, 0, "f.cpp", 8, "next day error");

  const std::string info1 = ReadWholeFile(dir_ / "INFO_T-20240501.log");
  // Per-day names do not change on reopening, so both headers land in one file.
  EXPECT_EQ(Count(info1, "Log file created at: 2024/05/01 23:59:59"), 2u);  // same name, appended
  EXPECT_EQ(Count(info1, "] eeee"), 6u);
  // Every record is an ERROR, and records also reach the lower-severity file, so both files hold
  // the same bytes.
  EXPECT_EQ(ReadWholeFile(dir_ / "ERROR_T-20240501.log"), info1);
  // Every severity's file moves to the new day.
  EXPECT_EQ(Count(ReadWholeFile(dir_ / "INFO_T-20240502.log"), "next day"), 2u);
  EXPECT_EQ(Count(ReadWholeFile(dir_ / "ERROR_T-20240502.log"), "next day"), 1u);
}

TEST_F(ZemoraLogSink, WithoutPerDayTheSizeLimitStartsANewFile) {
  const std::tm t0 = Local(2024, 5, 1, 8, 0, 0), t1 = Local(2024, 5, 1, 8, 0, 1),
                t2 = Local(2024, 5, 1, 8, 0, 2);
  const std::string text(100, 'a');
  // The limit leaves room for the header and the single 100-character record.
  Zemora::LogFileSink sink({dir_.string(), "T-", false, HeaderSize(t0) + RecordSize(t0, 1, text)});
  sink.Write(google::GLOG_INFO, t0, 0, "f.cpp", 1, text);  // fills the first file
  // The full file is closed, and the new one is named after this record's time.
  sink.Write(google::GLOG_INFO, t1, 0, "f.cpp", 2, "b");
  // FATAL opens ERROR and FATAL files named at t2, but goes into the INFO file already open from
  // t1.
  sink.Write(google::GLOG_FATAL, t2, 0, "f.cpp", 3, "c");
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"INFO_T-20240501-080000." + pid + ".log",
                                                "INFO_T-20240501-080001." + pid + ".log",
                                                "ERROR_T-20240501-080002." + pid + ".log",
                                                "FATAL_T-20240501-080002." + pid + ".log"}));
  const std::string second = ReadWholeFile(dir_ / ("INFO_T-20240501-080001." + pid + ".log"));
  EXPECT_NE(second.find("] b\n"), std::string::npos);
  EXPECT_NE(second.find("] c\n"), std::string::npos);  // FATAL records reach the INFO file too
}

TEST_F(ZemoraLogSink, AFileThatCannotBeOpenedIsRetriedEvery32Records) {
  const fs::path missing = dir_ / "later";
  Zemora::LogFileSink sink({missing.string(), "T-", true});
  const std::tm t = Local(2024, 5, 1);
  // The folder is missing, so opening the file fails.
  sink.Write(google::GLOG_INFO, t, 0, "f.cpp", 1, "lost");  // fails, reported on stderr
  fs::create_directory(missing);
  // Records 2 to 32 are dropped without another try; record 33 is the 32nd after the failure and
  // opens the file.
  for (int i = 2; i <= 33; ++i)
    sink.Write(google::GLOG_INFO, t, 0, "f.cpp", i, "r" + std::to_string(i));
  const std::string text = ReadWholeFile(missing / "INFO_T-20240501.log");
  EXPECT_EQ(text.find("] r32\n"), std::string::npos);
  EXPECT_NE(text.find("] r33\n"), std::string::npos);
  EXPECT_EQ(Count(text, "] r"), 1u);
}

}  // namespace
