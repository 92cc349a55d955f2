// Three corvane-burn stations of twelve sockets each in continuous mode hand out identities from
// one PostgreSQL ledger and store their records in the same database; the database is stopped
// and started again mid-run. No value goes to two boards; every burned board carries the values
// its record names and the ledger marks burned; a board that could not get its values while the
// database was away fails with the ledger's text and is sent nothing; the stations take boards
// again once the database is back, and the store ends up with every record of the files.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "burn_support.h"
#include "ledger/IdentityLedger.h"
#include "line_station.h"
#include "postgres_server.h"
#include "recordstore/RecordDatabase.h"

namespace {

using corvane_test::PostgresServer;
using linetest::BurnRecords;
using linetest::LineStation;
using linetest::WaitUntil;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// Only guards against a hang: three stations of twelve sockets take their time on a loaded machine.
const milliseconds kLimit(120000);
const std::vector<std::string> kPools = {"wifimac", "btsn", "sn"};
// What a board refused its identity because the ledger failed shows in its row and record.
const char* const kLedgerFailed = "身份库错误，未烧录";

std::vector<Json> Records(const std::string& path) {
  std::vector<Json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json record = Json::parse(line, nullptr, false);
    if (!record.is_discarded() && !record.contains("kind")) records.push_back(std::move(record));
  }
  return records;
}

// A text field of a record, "" when it is missing or null.
std::string Text(const Json& record, const char* key) {
  return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

size_t Refused(const std::string& path) {
  size_t n = 0;
  for (const Json& record : Records(path)) n += Text(record, "failure_class") == "identity";
  return n;
}

std::set<std::string> Lines(const std::string& path) {
  std::set<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

void MakeLedger(const std::string& url) {
  Corvane::LedgerError error;
  Corvane::LedgerOpenOptions options;
  options.create = true;
  auto ledger = Corvane::OpenIdentityLedger(url, options, &error);
  ASSERT_TRUE(ledger) << error.message;
  ASSERT_FALSE(ledger->Init()) << "init";
  Corvane::PoolSpec mac;
  mac.name = "wifimac";
  mac.first = "0A1B2C000001";
  mac.last = "0A1B2C00FFFF";
  ASSERT_FALSE(ledger->AddPool(mac));
  Corvane::PoolSpec bt;
  bt.name = "btsn";
  bt.first = "C0FFEE000000";
  bt.last = "C0FFEE01FFFF";
  bt.step = 2;
  ASSERT_FALSE(ledger->AddPool(bt));
  Corvane::PoolSpec sn;
  sn.name = "sn";
  sn.kind = Corvane::PoolKind::Counter;
  sn.format = "CV2612{seq:06}";
  sn.start = 1;
  ASSERT_FALSE(ledger->AddPool(sn));
}

TEST(LineIdentity, ThreeStationsShareOneLedgerThroughADatabaseRestart) {
  const std::string missing = PostgresServer::Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  PostgresServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(server.CreateDatabase("line", &error)) << error;
  const std::string url = server.Url("line") + "?connect_timeout=2";
  ASSERT_NO_FATAL_FAILURE(MakeLedger(url));

  burntest::TempDir dir;
  const uint32_t seed = corvane_test::Seed();
  constexpr int kSockets = 12;
  constexpr int kRounds = 3;
  LineStation stations[3];
  for (int i = 0; i < 3; ++i) {
    LineStation& s = stations[i];
    s.id = "line-" + std::to_string(i + 1);
    s.dir = dir.Path() + "/" + s.id;
    s.station = burntest::MakeStation(s.dir, burntest::Layout::PartitionDigest,
                                      seed + static_cast<uint32_t>(i), 8 * 1024);
    std::ofstream(s.station.root + "/tarvikdebug.ini", std::ios::app)
        << "\n[IDENTITY]\nITEM=config.bin\nwifimac=0x10\nbtsn=0x16\nsn=0x20:32\n";
    // A refused board gives up soon and the next one comes, as an operator swaps it.
    ASSERT_TRUE(s.Start({"--rounds", std::to_string(kRounds), "--write-ms", "1-4", "--seed",
                         std::to_string((seed + static_cast<uint32_t>(i)) % 100000),
                         "--give-up-ms", "2000", "--timeout", "600", "--identity-item", "config.bin", "--identity",
                         "wifimac@0x10,btsn@0x16,sn@0x20:32"},
                        &error, kSockets, {"--ledger", url, "--results-db", url}))
        << error;
  }
  const auto total = [&] {
    size_t n = 0;
    for (const LineStation& s : stations) n += BurnRecords(s.results);
    return n;
  };
  const auto refused = [&] {
    size_t n = 0;
    for (const LineStation& s : stations) n += Refused(s.results);
    return n;
  };
  constexpr size_t kBoards = 3 * kSockets * kRounds;
  ASSERT_TRUE(WaitUntil(kLimit, [&] { return total() >= 12; })) << stations[0].Log();
  // The free values are served while the ledger is there.
  EXPECT_NE(stations[1].Metrics().find("corvane_ledger_free_values{station=\"line-2\",pool=\"sn\"}"),
            std::string::npos)
      << stations[1].Metrics();
  ASSERT_TRUE(server.Stop(&error)) << error;
  // Boards that come while the database is away are refused, one after another.
  ASSERT_TRUE(WaitUntil(kLimit, [&] { return refused() >= 3 || total() == kBoards; }));
  const size_t refusedWhileDown = refused();
  ASSERT_GE(refusedWhileDown, 3u) << "every board was burned before the database went away";
  EXPECT_NE(stations[0].Metrics().find("corvane_ledger_up{station=\"line-1\"} 0"),
            std::string::npos);
  ASSERT_TRUE(server.Start(&error)) << error;
  for (const LineStation& s : stations) {
    ASSERT_TRUE(WaitUntil(kLimit, [&] { return BurnRecords(s.results) == kSockets * kRounds; }))
        << s.Log();
  }
  for (LineStation& s : stations) {
    kill(s.burn->Pid(), SIGTERM);
    EXPECT_NE(s.burn->Finish(kLimit), -1) << s.Log();
    s.sim.Finish(milliseconds(2000));
  }

  Corvane::LedgerError ledgerError;
  auto ledger = Corvane::OpenIdentityLedger(url, {}, &ledgerError);
  ASSERT_TRUE(ledger) << ledgerError.message;
  std::map<std::string, std::set<std::string>> seen;
  size_t burned = 0;
  size_t okAfterRestart = 0;
  std::set<std::string> failedButReissued;
  for (const LineStation& s : stations) {
    SCOPED_TRACE(s.id);
    // What each board received, by its Wi-Fi address; boards sent nothing have no identity.
    std::map<std::string, Json> verdicts;
    size_t boardsSentBytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(s.sim.ResultsDir())) {
      std::ifstream in(entry.path());
      const Json verdict = Json::parse(in, nullptr, false);
      if (verdict.is_discarded()) continue;
      if (verdict.value("packets", 0) > 0) ++boardsSentBytes;
      if (verdict.contains("identity")) verdicts[verdict["identity"]["wifimac"]] = verdict;
    }
    size_t withIdentity = 0;
    bool refusalSeen = false;
    for (const Json& record : Records(s.results)) {
      SCOPED_TRACE(record.dump());
      if (!record.contains("identity")) {
        // Refused: the row's text names the ledger, and not a byte went out.
        EXPECT_EQ(Text(record, "failure_class"), "identity");
        EXPECT_NE(Text(record, "failure").find(kLedgerFailed), std::string::npos);
        EXPECT_EQ(Text(record, "failure").find('\n'), std::string::npos) << "one line for a row";
        EXPECT_EQ(record["bytes"], 0);
        if (!refusalSeen) std::printf("%s refused a board: %s\n", s.id.c_str(),
                                      Text(record, "failure").c_str());
        refusalSeen = true;
        continue;
      }
      ++withIdentity;
      const std::string mac = record["identity"]["wifimac"];
      if (record["result"] != "ok") {
        // A board that failed for a reason of its own (a loaded machine): its values are void
        // or back in their pools, never left reserved or marked burned for it.
        for (const std::string& pool : kPools) {
          std::vector<Corvane::ValueRecord> found;
          ASSERT_FALSE(ledger->Find(record["identity"][pool], &found));
          EXPECT_NE(found.back().state, Corvane::ValueState::Reserved);
          if (found.back().state == Corvane::ValueState::Burned) {
            failedButReissued.insert(record["identity"][pool].get<std::string>());
          }
        }
        continue;
      }
      ASSERT_TRUE(verdicts.count(mac)) << "no board received " << mac;
      EXPECT_EQ(verdicts[mac]["verdict"], "good");
      EXPECT_EQ(verdicts[mac]["identity"], record["identity"]);
      for (const std::string& pool : kPools) {
        const std::string value = record["identity"][pool];
        EXPECT_TRUE(seen[pool].insert(value).second) << pool << " " << value << " twice";
        std::vector<Corvane::ValueRecord> found;
        ASSERT_FALSE(ledger->Find(value, &found)) << value;
        EXPECT_EQ(found.back().pool, pool);
        EXPECT_EQ(found.back().state, Corvane::ValueState::Burned) << value;
        EXPECT_EQ(found.back().station, s.id);
        EXPECT_EQ(found.back().result, "ok");
      }
      ++burned;
      if (refusalSeen) ++okAfterRestart;
    }
    // Only boards that got their values were sent anything.
    EXPECT_LE(boardsSentBytes, withIdentity);
    EXPECT_LE(verdicts.size(), withIdentity);
  }
  // A value back in its pool may go to a later board; then that board is burned ok with it.
  for (const std::string& value : failedButReissued) {
    bool onABoard = false;
    for (const auto& [pool, values] : seen) onABoard = onABoard || values.count(value) > 0;
    EXPECT_TRUE(onABoard) << value << " is marked burned for a board that failed";
  }
  EXPECT_GT(okAfterRestart, 0u) << "no station took boards again after the database came back";
  std::printf("%zu boards burned, %zu refused while the database was away\n", burned,
              refused());
  for (const std::string& pool : kPools) {
    Corvane::PoolStatus status;
    ASSERT_FALSE(ledger->PoolStatusOf(pool, &status));
    EXPECT_EQ(status.burned, burned) << pool;
    EXPECT_EQ(status.reserved, 0u) << pool;
  }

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
}

}  // namespace
