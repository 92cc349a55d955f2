// The line's record store in a real PostgreSQL server: records go to their file first and then to
// the database; a database that is away holds up nothing, and what it missed is sent from the
// files once it is back, without duplicates; corvane-report reads the store as it reads files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "burn_support.h"
#include "core/RecordWriter.h"
#include "postgres_server.h"
#include "recordstore/RecordDatabase.h"
#include "temp_dir.h"

namespace {

using namespace Corvane;
using corvane_test::PostgresServer;
using std::chrono::milliseconds;

const milliseconds kLimit(60000);

JsonRecord BoardRecord(int n, const std::string& station) {
  JsonRecord record;
  record["id"] = station + "-" + std::to_string(n);
  record["time"] = "2026-12-14T10:" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
                   ":00.000Z";
  record["station"] = station;
  record["com"] = 3 + n % 4;
  record["board"] = n;
  record["result"] = n % 5 == 4 ? "failed" : "ok";
  if (n % 5 == 4) record["failure_class"] = "transfer";
  record["duration_s"] = 10.5 + n;
  record["note"] = "ünïcode \"quoted\"";
  return record;
}

std::vector<std::string> FileLines(const std::string& folder) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}

std::multiset<std::string> StoredLines(const std::string& url) {
  std::multiset<std::string> lines;
  std::string error;
  EXPECT_TRUE(ReadStoredRecords(url, [&](const std::string& line) { lines.insert(line); }, &error))
      << error;
  return lines;
}

class RecordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = PostgresServer::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    ASSERT_TRUE(server_.CreateDatabase("line", &error)) << error;
    // A short connect limit: the outage below is seen at once.
    url_ = server_.Url("line") + "?connect_timeout=2";
  }

  RecordDatabaseOptions Options(const std::string& catchUp = "") const {
    RecordDatabaseOptions options;
    options.url = url_;
    options.retry = milliseconds(50);
    options.catchUpFile = catchUp;
    return options;
  }

  PostgresServer server_;
  TempDir dir_;
  std::string url_;
};

TEST_F(RecordStore, RecordsMissedWhileTheDatabaseWasAwayAreSentOnceItIsBack) {
  const std::string folder = dir_.File("results");
  RecordWriter writer("test");
  writer.UseFolder(folder);
  auto sink = std::make_shared<RecordDatabaseSink>(Options());
  writer.AddSink(sink);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(writer.Append(BoardRecord(n, "east")));
  ASSERT_TRUE(sink->Flush(kLimit));
  EXPECT_EQ(StoredLines(url_).size(), 5u);

  std::string error;
  ASSERT_TRUE(server_.Stop(&error)) << error;
  // The burn goes on: every record reaches its file at once.
  for (int n = 5; n < 12; ++n) ASSERT_TRUE(writer.Append(BoardRecord(n, "east")));
  EXPECT_FALSE(sink->Flush(milliseconds(300)));
  EXPECT_TRUE(sink->Behind());
  ASSERT_TRUE(server_.Start(&error)) << error;
  ASSERT_TRUE(sink->Flush(kLimit));
  EXPECT_FALSE(sink->Behind());

  // A record handed in again (a station resending its day) is still one row.
  ASSERT_TRUE(writer.Append(BoardRecord(3, "east")));
  ASSERT_TRUE(sink->Flush(kLimit));
  const auto lines = FileLines(folder);
  EXPECT_EQ(lines.size(), 13u);
  const std::set<std::string> distinct(lines.begin(), lines.end());
  const auto stored = StoredLines(url_);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), distinct);
  EXPECT_EQ(stored.size(), 12u) << "no duplicates";

  // The columns a query filters by are filled from the record.
  std::string output;
  ASSERT_TRUE(server_.Sql("line",
                          "SELECT count(*) FROM corvane_records.board_records WHERE "
                          "station = 'east' AND result = 'failed' AND failure_class = 'transfer' "
                          "AND com IS NOT NULL AND duration_s > 10",
                          &output, &error))
      << error;
  EXPECT_EQ(output, "2\n");
}

// Records written while no station could reach the store (a run that ended first) are sent by
// the next sink that starts on that file.
TEST_F(RecordStore, ANewRunSendsWhatAnEarlierRunLeftInTheDaysFile) {
  const std::string folder = dir_.File("results");
  {
    RecordWriter writer("test");
    writer.UseFolder(folder);
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(writer.Append(BoardRecord(n, "west")));
  }
  RecordWriter writer("test");
  writer.UseFolder(folder);
  std::string error;
  ASSERT_TRUE(writer.Open(&error)) << error;
  auto sink = std::make_shared<RecordDatabaseSink>(Options(writer.CurrentFile()));
  writer.AddSink(sink);
  ASSERT_TRUE(writer.Append(BoardRecord(4, "west")));
  ASSERT_TRUE(sink->Flush(kLimit));
  EXPECT_EQ(StoredLines(url_).size(), 5u);
}

// corvane-report from the store prints what it prints from the files, filters included.
TEST_F(RecordStore, ReportFromTheStoreEqualsTheReportFromTheFiles) {
  const std::string folder = dir_.File("results");
  {
    RecordWriter writer("test");
    writer.UseFolder(folder);
    auto sink = std::make_shared<RecordDatabaseSink>(Options());
    writer.AddSink(sink);
    for (int n = 0; n < 30; ++n) {
      ASSERT_TRUE(writer.Append(BoardRecord(n, n % 3 == 0 ? "north" : "south")));
    }
    ASSERT_TRUE(sink->Flush(kLimit));
  }
  const std::string report = burntest::SiblingProgram("corvane-report");
  const std::vector<std::vector<std::string>> filters = {
      {}, {"--station", "north"}, {"--since", "2026-12-14T10:10", "--until", "2026-12-14T10:20"}};
  for (const auto& filter : filters) {
    std::vector<std::string> fromFiles = {report, "--csv", dir_.File("files.csv")};
    fromFiles.insert(fromFiles.end(), filter.begin(), filter.end());
    fromFiles.push_back(folder);
    std::vector<std::string> fromStore = {report, "--csv", dir_.File("store.csv"), "--db", url_};
    fromStore.insert(fromStore.end(), filter.begin(), filter.end());
    std::string files, store;
    EXPECT_EQ(burntest::RunProgram(fromFiles, &files), 0) << files;
    EXPECT_EQ(burntest::RunProgram(fromStore, &store), 0) << store;
    EXPECT_EQ(store, files);
    EXPECT_EQ(dir_.Read("store.csv"), dir_.Read("files.csv"));
    EXPECT_FALSE(dir_.Read("files.csv").empty());
  }
  // A store that cannot be reached is an incomplete report, not an empty one that passes.
  std::string output;
  ASSERT_TRUE(server_.Stop(&output)) << output;
  EXPECT_EQ(burntest::RunProgram({report, "--db", url_}, &output), 1) << output;
  EXPECT_NE(output.find("cannot read the record store"), std::string::npos) << output;
}

}  // namespace
