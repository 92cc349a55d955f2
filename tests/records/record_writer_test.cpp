// The record writer: a record is a whole line or nothing, whatever the disk does; a failure is
// told once and the writer goes on; the day's file and the results folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/BoardRecords.h"
#include "core/RecordWriter.h"
#include "file_size_limit.h"
#include "package/StationIdentity.h"
#include "temp_dir.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

using Corvane::JsonRecord;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A board's record as both front ends write it, about 600 bytes.
JsonRecord BoardRecordJson(int com, const std::string& result) {
  Corvane::BoardResult board;
  board.id = Corvane::NewRecordId();
  board.time = "2026-12-14T08:00:00.000Z";
  board.program = "record_writer_test";
  board.station = "line-1-station-4";
  board.com = com;
  board.device = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0";
  board.result = result;
  board.items.push_back({"app", "addtion/Image/ImageBin/app_md5.bin", 1234567});
  board.items.push_back({"dsp", "addtion/Image/ImageBin/dsp.bin", 65536});
  return Corvane::ResultToJson(board);
}

// Standard error of this process goes to a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    m_saved = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
  }

 private:
  int m_saved = -1;
};

}  // namespace

// A disk that fills in the middle of a record: the record is taken back whole, the failure is told
// once on stderr and to the handler, and the records before it stay intact. Without taking the
// short write back, the file would end in half a record that the next one runs into.
TEST(RecordWriterTest, FullDiskLeavesOnlyWholeRecordsAndIsToldOnce) {
  corvane_test::TempDir dir("record_writer");
  const std::string folder = dir.Path() + "/results";
  const std::string errors = dir.Path() + "/stderr.txt";
  const std::time_t day = 1797235200;  // 2026-12-14, mid-day in every zone that is not far off
  constexpr rlim_t kLimit = 5000;       // not on a record's end
  const int written = test_support::RunWithFileSizeLimit(kLimit, [&] {
    StderrToFile capture(errors);
    Corvane::RecordWriter writer("record_writer_test");
    writer.UseFolder(folder);
    writer.SetClock([day] { return day; });
    int told = 0;
    writer.SetFailureHandler([&](const std::string& reason) {
      ++told;
      std::fprintf(stderr, "handler: %s\n", reason.c_str());
    });
    std::string error;
    if (!writer.Open(&error)) return 201;
    int good = 0;
    bool failed = false;
    for (int i = 0; i < 40; ++i) {
      const bool ok = writer.Append(BoardRecordJson(3 + i % 12, i % 5 == 4 ? "failed" : "ok"));
      if (ok && failed) return 202;  // the file cannot take more once full
      if (ok) ++good;
      failed = failed || !ok;
    }
    if (!failed || told != 1 || !writer.WriteFailed()) return 203;
    return good;
  });
  ASSERT_GT(written, 0);
  ASSERT_LT(written, 200) << "the child failed with " << written;

  const std::string file = Corvane::DayFilePath(folder, day);
  const std::string text = ReadWholeFile(file);
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), kLimit);
  EXPECT_EQ(text.back(), '\n') << "the file ends in half a record";
  const auto lines = Lines(text);
  EXPECT_EQ(lines.size(), static_cast<size_t>(written));
  for (const std::string& line : lines) {
    EXPECT_FALSE(JsonRecord::parse(line, nullptr, false).is_discarded()) << line;
  }
  const std::string told = ReadWholeFile(errors);
  EXPECT_EQ(Count(told, "record_writer_test: cannot write the records: "), 1u) << told;
  EXPECT_EQ(Count(told, "handler: "), 1u) << told;
  EXPECT_NE(told.find(file), std::string::npos) << told;
}

// A results folder that cannot be made (its parent is a file: root ignores permissions, not
// this): Open says why, every record fails, and the failure is told once.
TEST(RecordWriterTest, FolderThatCannotBeWrittenIsToldOnceAndTheWriterGoesOn) {
  corvane_test::TempDir dir("record_writer");
  const std::string blocker = dir.Path() + "/shared";
  std::ofstream(blocker) << "a file where the line's folder should be\n";
  const struct {
    const char* name;
    bool folder;
    std::string path;
  } cases[] = {{"folder under a file", true, blocker + "/results"},
               {"file under a file", false, blocker + "/results.jsonl"},
               {"file that is a folder", false, dir.Path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Corvane::RecordWriter writer("record_writer_test");
    if (c.folder) {
      writer.UseFolder(c.path);
    } else {
      writer.UseFile(c.path);
    }
    std::vector<std::string> told;
    writer.SetFailureHandler([&](const std::string& reason) { told.push_back(reason); });
    std::string error;
    EXPECT_FALSE(writer.Open(&error));
    EXPECT_NE(error.find(c.folder ? blocker : c.path), std::string::npos) << error;
    ::testing::internal::CaptureStderr();
    int sinkCalls = 0;
    struct CountingSink : Corvane::RecordSink {
      int* calls;
      explicit CountingSink(int* c) : calls(c) {}
      void Append(const JsonRecord&, const std::string&, bool written) override {
        if (!written) ++*calls;
      }
    };
    writer.AddSink(std::make_shared<CountingSink>(&sinkCalls));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.Append(BoardRecordJson(3, "ok")));
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(Count(stderrText, "cannot write the records"), 1u) << stderrText;
    EXPECT_TRUE(writer.WriteFailed());
    // The further sinks (a line's database) still get every record, told it is not in the file.
    EXPECT_EQ(sinkCalls, 3);
  }
}

// A failure is told again after records went in in between: a disk freed and filled again.
TEST(RecordWriterTest, FailureIsToldAgainOnlyAfterARecordWentIn) {
  corvane_test::TempDir dir("record_writer");
  const std::string blocker = dir.Path() + "/blocker";
  std::ofstream(blocker) << "x";
  Corvane::RecordWriter writer("record_writer_test");
  int told = 0;
  writer.SetFailureHandler([&](const std::string&) { ++told; });
  ::testing::internal::CaptureStderr();
  writer.UseFile(blocker + "/a.jsonl");
  EXPECT_FALSE(writer.Append(BoardRecordJson(3, "ok")));
  EXPECT_FALSE(writer.Append(BoardRecordJson(3, "ok")));
  writer.UseFile(dir.Path() + "/good.jsonl");
  EXPECT_TRUE(writer.Append(BoardRecordJson(3, "ok")));
  writer.UseFile(blocker + "/b.jsonl");
  EXPECT_FALSE(writer.Append(BoardRecordJson(3, "ok")));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, 2);
}

// Records go to the file of their local day; a new day starts a new file.
TEST(RecordWriterTest, FolderTakesOneFilePerLocalDay) {
  corvane_test::TempDir dir("record_writer");
  const std::string folder = dir.Path() + "/a/b/results/";  // made with its parents
  std::time_t now = 1797235200;
  Corvane::RecordWriter writer("record_writer_test");
  writer.UseFolder(folder);
  writer.SetClock([&now] { return now; });
  std::string error;
  ASSERT_TRUE(writer.Open(&error)) << error;
  ASSERT_TRUE(writer.Append(BoardRecordJson(3, "ok")));
  const std::string first = writer.CurrentFile();
  now += 24 * 3600;
  ASSERT_TRUE(writer.Append(BoardRecordJson(4, "ok")));
  ASSERT_TRUE(writer.Append(BoardRecordJson(5, "failed")));
  const std::string second = writer.CurrentFile();
  EXPECT_NE(first, second);
  EXPECT_EQ(Lines(ReadWholeFile(first)).size(), 1u);
  EXPECT_EQ(Lines(ReadWholeFile(second)).size(), 2u);

  std::tm date{};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 0;
  date.tm_mday = 5;
  EXPECT_EQ(Corvane::DayFileName(date), "2026-01-05.jsonl");
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(second, dir.Path() + "/a/b/results/" + Corvane::DayFileName(local));
}

TEST(RecordWriterTest, ResultsFolderFollowsTheStationsSetting) {
  corvane_test::TempDir dir("record_writer");
  const std::string root = dir.Path() + "/station";
  const std::string ini = dir.Path() + "/tarvikdebug.ini";
  const std::wstring wroot(root.begin(), root.end());
  const std::wstring wini(ini.begin(), ini.end());
  const struct {
    const char* settings;
    std::string folder;
  } cases[] = {
      {"", root + "/results"},
      {"[STATION]\nSTATIONID=line-1\n", root + "/results"},
      {"[STATION]\nRESULTS_DIR=   \n", root + "/results"},
      {"[STATION]\nRESULTS_DIR=records\n", root + "/records"},
      {"[station]\nresults_dir = shared\\line-1 \n", root + "/shared/line-1"},
      {"[STATION]\nRESULTS_DIR=/mnt/line/results\n", "/mnt/line/results"},
  };
  for (const auto& c : cases) {
    std::ofstream(ini, std::ios::trunc) << c.settings;
    EXPECT_EQ(Corvane::StationResultsFolder(wroot, wini), c.folder) << c.settings;
  }
}

// Today's counts, as the window shows them: this station's burns only, every other kind of record
// and every other station's boards left out.
TEST(RecordCountsTest, CountsThisStationsBurnedAndFailedBoards) {
  corvane_test::TempDir dir("record_writer");
  const std::string path = dir.Path() + "/day.jsonl";
  {
    std::ofstream out(path);
    const auto line = [&](JsonRecord record) { out << Corvane::JsonLine(record) << "\n"; };
    line(BoardRecordJson(3, "ok"));
    line(BoardRecordJson(4, "ok"));
    line(BoardRecordJson(5, "failed"));
    line(BoardRecordJson(6, "stopped"));
    line(BoardRecordJson(7, "not-burned"));
    JsonRecord other = BoardRecordJson(3, "failed");
    other["station"] = "line-1-station-5";
    line(other);
    line({{"kind", "board-removed"}, {"station", "line-1-station-4"}, {"result", "ok"}});
    line({{"kind", "factory-test"}, {"station", "line-1-station-4"}, {"result", "failed"}});
    out << "{\"time\":\"cut";  // a line a crash left unfinished
  }
  const Corvane::RecordCounts counts = Corvane::CountRecordFile(path, "line-1-station-4");
  EXPECT_EQ(counts.burned, 2);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_NEAR(counts.Yield(), 2.0 / 3.0, 1e-9);
  const Corvane::RecordCounts all = Corvane::CountRecordFile(path, "");
  EXPECT_EQ(all.failed, 2);
  EXPECT_LT(Corvane::RecordCounts{}.Yield(), 0);
}

// A board's record: the attempts that failed before it (and its own failure), its identity and
// label when the station handed them out, and an id of its own.
TEST(BoardRecordsTest, RecordNamesEveryFailedAttemptAndTheBoardsIdentity) {
  corvane_test::TempDir dir("record_writer");
  const std::string path = dir.Path() + "/records.jsonl";
  Corvane::RecordWriter writer("record_writer_test");
  writer.UseFile(path);
  Corvane::BoardRecords boards(&writer);
  boards.BeginRun({"record_writer_test", "line-1", "flash_all.bin", "0123abcd", "", "", false},
                  false);
  boards.SetDevices({{3, dir.Path()}, {4, "/dev/absent-socket"}});

  Corvane::PortOutcome retried;
  retried.comNumber = 3;
  retried.slot = 0;
  retried.success = true;
  retried.attempt = 3;
  retried.earlierAttempts = {{Corvane::FailureClass::Timeout, L"超时"},
                             {Corvane::FailureClass::Transfer, L"发送异常"}};
  retried.identity = {{"sn", "ZC2612140001"}, {"wifimac", "00:11:22:33:44:55"}};
  retried.label = "LBL-0001";
  boards.PortFinished(retried);

  Corvane::PortOutcome failed;
  failed.comNumber = 4;
  failed.slot = 1;
  failed.failure = Corvane::FailureClass::Handshake;
  failed.failureText = L"通信失败";
  boards.PortFinished(failed);

  const auto lines = Lines(ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first["result"], "ok");
  EXPECT_EQ(first["attempt"], 3);
  ASSERT_EQ(first["attempts"].size(), 2u) << lines[0];
  EXPECT_EQ(first["attempts"][0]["failure_class"], "timeout");
  EXPECT_EQ(first["attempts"][0]["failure"], "超时");
  EXPECT_EQ(first["attempts"][1]["attempt"], 2);
  EXPECT_EQ(first["attempts"][1]["failure_class"], "transfer");
  EXPECT_EQ(first["identity"]["sn"], "ZC2612140001");
  EXPECT_EQ(first["label"], "LBL-0001");
  EXPECT_EQ(first["tty"], dir.Path());
  EXPECT_EQ(first["package_md5"], "0123abcd");
  EXPECT_EQ(first["station"], "line-1");
  EXPECT_EQ(first["board"], 1);
  // The failed board's own attempt is its last failure; a board without identity has none.
  EXPECT_EQ(second["result"], "failed");
  ASSERT_EQ(second["attempts"].size(), 1u);
  EXPECT_EQ(second["attempts"][0]["failure_class"], "handshake");
  EXPECT_EQ(second["attempts"][0]["failure"], "通信失败");
  EXPECT_FALSE(second.contains("identity"));
  EXPECT_FALSE(second.contains("label"));
  EXPECT_TRUE(second["tty"].is_null());
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  // The same instant in UTC and in local time.
  EXPECT_EQ(first["time"].get<std::string>().back(), 'Z');
  EXPECT_EQ(first["local_time"].get<std::string>().size(),
            std::string("2026-12-14T08:00:00.000+08:00").size());
}
