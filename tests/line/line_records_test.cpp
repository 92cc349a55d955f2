// Three corvane-burn stations of twelve sockets each in continuous mode store their records in
// one PostgreSQL record store; the database is stopped and started again mid-run. Afterwards the
// store holds every line of every station's file once, and the report from the store equals the
// report from the files.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "burn_support.h"
#include "line_station.h"
#include "postgres_server.h"
#include "recordstore/RecordDatabase.h"

namespace {

using corvane_test::PostgresServer;
using linetest::BurnRecords;
using linetest::LineStation;
using linetest::WaitUntil;
using std::chrono::milliseconds;

const milliseconds kLimit(60000);

std::set<std::string> Lines(const std::string& path) {
  std::set<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

TEST(LineRecords, ThreeStationsKeepTheirRecordsThroughADatabaseRestart) {
  const std::string missing = PostgresServer::Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  PostgresServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(server.CreateDatabase("line", &error)) << error;
  const std::string url = server.Url("line") + "?connect_timeout=2";

  burntest::TempDir dir;
  const uint32_t seed = corvane_test::Seed();
  constexpr int kSockets = 12;
  constexpr int kRounds = 2;
  LineStation stations[3];
  for (int i = 0; i < 3; ++i) {
    LineStation& s = stations[i];
    s.id = "line-" + std::to_string(i + 1);
    s.dir = dir.Path() + "/" + s.id;
    s.station = burntest::MakeStation(s.dir, burntest::Layout::Partition,
                                      seed + static_cast<uint32_t>(i), 8 * 1024);
    // Boards take a while to write, so that records are written while the database is away.
    ASSERT_TRUE(s.Start({"--rounds", std::to_string(kRounds), "--write-ms", "2-8", "--seed",
                         std::to_string((seed + static_cast<uint32_t>(i)) % 100000)},
                        &error, kSockets, {"--results-db", url}))
        << error;
  }
  const auto total = [&] {
    size_t n = 0;
    for (const LineStation& s : stations) n += BurnRecords(s.results);
    return n;
  };
  constexpr size_t kBoards = 3 * kSockets * kRounds;
  ASSERT_TRUE(WaitUntil(kLimit, [&] { return total() >= 6; })) << stations[0].Log();
  ASSERT_TRUE(server.Stop(&error)) << error;
  const size_t atStop = total();
  ASSERT_TRUE(WaitUntil(kLimit, [&] { return total() >= atStop + 6 || total() == kBoards; }));
  const size_t atRestart = total();
  ASSERT_TRUE(server.Start(&error)) << error;
  for (const LineStation& s : stations) {
    ASSERT_TRUE(WaitUntil(kLimit, [&] { return BurnRecords(s.results) == kSockets * kRounds; }))
        << s.Log();
  }
  for (LineStation& s : stations) {
    kill(s.burn->Pid(), SIGTERM);
    EXPECT_NE(s.burn->Finish(kLimit), -1) << s.Log();
    s.sim.Finish(milliseconds(0));
  }
  EXPECT_GT(atRestart, atStop) << "no record was written while the database was away";

  std::set<std::string> files;
  for (const LineStation& s : stations) {
    const auto lines = Lines(s.results);
    files.insert(lines.begin(), lines.end());
  }
  std::multiset<std::string> stored;
  ASSERT_TRUE(Corvane::ReadStoredRecords(
      url, [&](const std::string& line) { stored.insert(line); }, &error))
      << error;
  EXPECT_EQ(stored.size(), files.size()) << "a record is missing or stored twice";
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), files);

  // The line report from the store equals the one from the three stations' files.
  const std::string report = burntest::SiblingProgram("corvane-report");
  std::string fromFiles, fromStore;
  EXPECT_EQ(burntest::RunProgram({report, stations[0].results, stations[1].results,
                                  stations[2].results},
                                 &fromFiles),
            0)
      << fromFiles;
  EXPECT_EQ(burntest::RunProgram({report, "--db", url}, &fromStore), 0) << fromStore;
  EXPECT_EQ(fromStore, fromFiles);
  EXPECT_NE(fromFiles.find("line-3"), std::string::npos) << fromFiles;
}

}  // namespace
