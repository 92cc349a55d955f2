// The identity ledger of a line in a real PostgreSQL server started by the test: the schema made
// and versioned by init, stations of twelve slots each (threads and processes) that never get
// one value twice, and a database that goes away and comes back under running stations.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ledger/IdentityLedger.h"
#include "ledger/PostgresLedger.h"
#include "postgres_server.h"
#include "test_environment.h"

namespace {

using namespace Corvane;
using corvane_test::PostgresServer;

PoolSpec Range(const std::string& name, const std::string& first, const std::string& last) {
  PoolSpec newPool;
  newPool.name = name;
  newPool.first = first;
  newPool.last = last;
  return newPool;
}

PoolSpec Counter(const std::string& name, const std::string& format, std::uint64_t start) {
  PoolSpec newPool;
  newPool.name = name;
  newPool.kind = PoolKind::Counter;
  newPool.format = format;
  newPool.start = start;
  return newPool;
}

const std::vector<std::string> kBoardPools = {"wifimac", "btsn", "sn"};

// One server for the suite; every test works in a database of its own.
class PostgresLedgerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PostgresServer::Missing().empty()) return;
    server_ = new PostgresServer();
    std::string error;
    if (!server_->Start(&error)) {
      startError_ = error;
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    const std::string missing = PostgresServer::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_NE(server_, nullptr) << startError_;
    static std::atomic<int> counter{0};
    database_ = "ledger_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::string error;
    ASSERT_TRUE(server_->CreateDatabase(database_, &error)) << error;
    url_ = server_->Url(database_);
  }

  std::unique_ptr<IdentityLedger> Open(const std::string& url = "") {
    LedgerError error;
    auto ledger = OpenIdentityLedger(url.empty() ? url_ : url, LedgerOpenOptions{}, &error);
    EXPECT_TRUE(ledger) << error.message;
    return ledger;
  }

  // An initialised ledger with the three pools of a board.
  std::unique_ptr<IdentityLedger> Create(const std::string& lastMac = "0A1B2C00FFFF") {
    auto ledger = Open();
    if (!ledger) return ledger;
    EXPECT_FALSE(ledger->Init());
    EXPECT_FALSE(ledger->AddPool(Range("wifimac", "0A1B2C000000", lastMac)));
    EXPECT_FALSE(ledger->AddPool(Range("btsn", "0A1B2D000000", "0A1B2D00FFFF")));
    EXPECT_FALSE(ledger->AddPool(Counter("sn", "CV2612{seq:06}", 1)));
    return ledger;
  }

  static SessionStart Start(IdentityLedger& ledger, const std::string& station) {
    SessionOptions options;
    options.station = station;
    SessionStart started;
    const LedgerError error = ledger.StartSession(options, &started);
    EXPECT_FALSE(error) << error.message;
    return started;
  }

  static PostgresServer* server_;
  static std::string startError_;
  std::string database_;
  std::string url_;
};
PostgresServer* PostgresLedgerTest::server_ = nullptr;
std::string PostgresLedgerTest::startError_;

TEST_F(PostgresLedgerTest, InitMakesAVersionedSchemaAndANewerOneIsRefused) {
  auto ledger = Open();
  ASSERT_TRUE(ledger);
  int version = -1;
  EXPECT_FALSE(ledger->SchemaVersion(&version));
  EXPECT_EQ(version, 0);
  std::vector<PoolStatus> pools;
  const LedgerError before = ledger->ListPools(&pools);
  EXPECT_EQ(before.code, LedgerErrc::NotInitialised) << before.message;
  EXPECT_NE(before.message.find("corvane-ledger init"), std::string::npos) << before.message;

  ASSERT_FALSE(ledger->Init());
  EXPECT_FALSE(ledger->Init()) << "a second init changes nothing";
  EXPECT_FALSE(ledger->SchemaVersion(&version));
  EXPECT_EQ(version, kPostgresLedgerSchema);
  EXPECT_FALSE(ledger->AddPool(Range("wifimac", "0A1B2C000000", "0A1B2C0000FF")));
  // Another station opening the database sees the same ledger.
  auto other = Open();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ListPools(&pools));
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].free, 256u);

  std::string error;
  ASSERT_TRUE(server_->Sql(database_, "UPDATE corvane_ledger.schema_version SET version = 7",
                           nullptr, &error))
      << error;
  LedgerError refused;
  EXPECT_FALSE(OpenIdentityLedger(url_, LedgerOpenOptions{}, &refused));
  EXPECT_EQ(refused.code, LedgerErrc::NewerSchema) << refused.message;
  EXPECT_NE(refused.message.find("schema 7"), std::string::npos) << refused.message;
  EXPECT_EQ(ledger->Init().code, LedgerErrc::NewerSchema);
}

// Three stations of twelve slots in this process (a connection each) and two more stations as
// processes take boards at once: every value once, and the pools' counts agree.
TEST_F(PostgresLedgerTest, StationsOfTwelveSlotsNeverShareAValue) {
  auto setup = Create();
  ASSERT_TRUE(setup);
  constexpr int kStations = 3;
  constexpr int kSlots = 12;
  constexpr int kBoardsPerSlot = 4;
  std::vector<std::unique_ptr<IdentityLedger>> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.push_back(Open());
    ASSERT_TRUE(stations.back());
    Start(*stations.back(), "station-" + std::to_string(s));
  }
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> handedOut;
  std::vector<std::string> failures;
  const auto record = [&](const std::string& pool, const std::string& value) {
    std::lock_guard<std::mutex> guard(lock);
    handedOut[pool].push_back(value);
  };
  std::vector<std::unique_ptr<corvane_test::ChildProcess>> drivers;
  for (int d = 0; d < 2; ++d) {
    corvane_test::ChildProcess::Setup child;
    child.argv = {corvane_test::SiblingProgram("ledger-driver"), "burn", url_,
                  "driver-" + std::to_string(d), "20", "wifimac", "btsn", "sn"};
    child.captureStdout = true;
    drivers.push_back(std::make_unique<corvane_test::ChildProcess>(child));
    ASSERT_TRUE(drivers.back()->Started());
  }
  std::vector<std::thread> slots;
  for (int s = 0; s < kStations; ++s) {
    for (int slot = 1; slot <= kSlots; ++slot) {
      slots.emplace_back([&, s, slot] {
        for (int board = 0; board < kBoardsPerSlot; ++board) {
          Claim claim;
          ClaimRequest request;
          request.socket = slot;
          request.package = "line.bin";
          LedgerError error = stations[static_cast<size_t>(s)]->Reserve(kBoardPools, request, &claim);
          if (!error) {
            error = stations[static_cast<size_t>(s)]->MarkBurned(
                claim.id, {"rec-" + std::to_string(claim.id), "ok"});
          }
          if (error) {
            std::lock_guard<std::mutex> guard(lock);
            failures.push_back(error.message);
            return;
          }
          for (const auto& v : claim.values) record(v.pool, v.value);
        }
      });
    }
  }
  for (auto& t : slots) t.join();
  for (auto& driver : drivers) {
    while (const auto line = driver->ReadLine(std::chrono::seconds(60))) {
      std::istringstream words(*line);
      std::string pool, value;
      if (words >> pool >> value && pool != "voided") record(pool, value);
    }
    EXPECT_EQ(driver->Finish(std::chrono::seconds(60)), 0);
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  const size_t boards = kStations * kSlots * kBoardsPerSlot + 2 * 20;
  for (const std::string& pool : kBoardPools) {
    const auto& values = handedOut[pool];
    EXPECT_EQ(values.size(), boards) << pool;
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), values.size())
        << pool << ": a value was handed out twice";
    PoolStatus status;
    ASSERT_FALSE(setup->PoolStatusOf(pool, &status));
    EXPECT_EQ(status.burned, boards) << pool;
    EXPECT_EQ(status.reserved, 0u) << pool;
  }
}

// A pool runs dry under 36 slots at once: exactly its values are handed out, once each, and
// every later board is told the pool is dry.
TEST_F(PostgresLedgerTest, APoolRunsDryWithoutHandingOutAValueTwice) {
  auto setup = Create("0A1B2C00002F");  // 48 addresses
  ASSERT_TRUE(setup);
  auto station = Open();
  ASSERT_TRUE(station);
  Start(*station, "dry");
  std::mutex lock;
  std::vector<std::string> values;
  std::atomic<int> dry{0};
  std::vector<std::thread> slots;
  for (int slot = 1; slot <= 36; ++slot) {
    slots.emplace_back([&, slot] {
      for (int board = 0; board < 3; ++board) {
        Claim claim;
        ClaimRequest request;
        request.socket = slot;
        const LedgerError error = station->Reserve({"wifimac", "sn"}, request, &claim);
        if (error.code == LedgerErrc::PoolDry) {
          ++dry;
          continue;
        }
        ASSERT_FALSE(error) << error.message;
        std::lock_guard<std::mutex> guard(lock);
        values.push_back(claim.ValueOf("wifimac"));
      }
    });
  }
  for (auto& t : slots) t.join();
  EXPECT_EQ(values.size(), 48u);
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 48u);
  EXPECT_EQ(dry.load(), 36 * 3 - 48);
  PoolStatus sn;
  ASSERT_FALSE(setup->PoolStatusOf("sn", &sn));
  EXPECT_EQ(sn.reserved, 48u) << "a dry pool takes nothing from the board's other pools";
}

// The database goes away under a running station: its calls fail at once with a clear text that
// names the database but not its password, nothing is handed out, and the station carries on
// with the same session once the database is back.
TEST_F(PostgresLedgerTest, StationCarriesOnAfterTheDatabaseCameBack) {
  PostgresServer own;
  std::string error;
  ASSERT_TRUE(own.Start(&error)) << error;
  ASSERT_TRUE(own.CreateDatabase("line", &error)) << error;
  // Trust authentication ignores the password; the station must still never show it.
  const std::string url = "postgresql://corvane:s3cret-word@127.0.0.1:" +
                          std::to_string(own.Port()) + "/line";
  LedgerError openError;
  auto station = OpenIdentityLedger(url, LedgerOpenOptions{}, &openError);
  ASSERT_TRUE(station) << openError.message;
  EXPECT_EQ(station->Location().find("s3cret"), std::string::npos) << station->Location();
  ASSERT_FALSE(station->Init());
  ASSERT_FALSE(station->AddPool(Range("wifimac", "0A1B2C000000", "0A1B2C00FFFF")));
  Start(*station, "east");
  Claim before;
  ASSERT_FALSE(station->Reserve({"wifimac"}, {1, "p", ""}, &before));

  ASSERT_TRUE(own.Stop(&error)) << error;
  Claim lost;
  const LedgerError gone = station->Reserve({"wifimac"}, {2, "p", ""}, &lost);
  EXPECT_EQ(gone.code, LedgerErrc::Io) << gone.message;
  EXPECT_NE(gone.message.find("127.0.0.1:" + std::to_string(own.Port())), std::string::npos)
      << gone.message;
  EXPECT_EQ(gone.message.find("s3cret"), std::string::npos) << gone.message;
  EXPECT_EQ(lost.id, 0);
  EXPECT_TRUE(lost.values.empty());
  EXPECT_EQ(station->MarkBurned(before.id, {"r1", "ok"}).code, LedgerErrc::Io);

  ASSERT_TRUE(own.Start(&error)) << error;
  // The board whose burn ended while the database was away is marked once it is back.
  EXPECT_FALSE(station->MarkBurned(before.id, {"r1", "ok"}));
  Claim after;
  ASSERT_FALSE(station->Reserve({"wifimac"}, {2, "p", ""}, &after));
  EXPECT_NE(after.ValueOf("wifimac"), before.ValueOf("wifimac"));
  PoolStatus status;
  ASSERT_FALSE(station->PoolStatusOf("wifimac", &status));
  EXPECT_EQ(status.burned, 1u);
  EXPECT_EQ(status.reserved, 1u);
}

// Every operation of the ledger on the database, as the station's file does them: lists, labels,
// values given back, voided by claim and by hand, found and exported, and the leftovers of a
// station that died voided by its next session.
TEST_F(PostgresLedgerTest, EveryOperationKeepsTheLedgersRules) {
  auto ledger = Create();
  ASSERT_TRUE(ledger);
  PoolSpec list;
  list.name = "imei";
  list.kind = PoolKind::List;
  list.values = {"356938035643809", "356938035643817", "356938035643825"};
  ASSERT_FALSE(ledger->AddPool(list));
  EXPECT_EQ(ledger->AddPool(Range("other", "0A1B2C000010", "0A1B2C000020")).code,
            LedgerErrc::Exists);
  Start(*ledger, "west");

  Claim first;
  ASSERT_FALSE(ledger->Reserve({"wifimac", "imei"}, {1, "a.bin", "LBL-1"}, &first));
  EXPECT_EQ(first.ValueOf("wifimac"), "0A1B2C000000");
  EXPECT_EQ(first.ValueOf("imei"), "356938035643809");
  Claim same;
  EXPECT_EQ(ledger->Reserve({"wifimac"}, {2, "a.bin", "LBL-1"}, &same).code,
            LedgerErrc::DuplicateLabel);
  ASSERT_FALSE(ledger->MarkBurned(first.id, {"rec-1", "ok"}));
  EXPECT_EQ(ledger->MarkBurned(first.id, {"rec-1", "ok"}).code, LedgerErrc::WrongState);

  // Given back: the next board gets the same values; voided: never again.
  Claim second, third, fourth;
  ASSERT_FALSE(ledger->Reserve({"wifimac", "imei"}, {2, "a.bin", ""}, &second));
  ASSERT_FALSE(ledger->Release(second.id));
  ASSERT_FALSE(ledger->Reserve({"wifimac", "imei"}, {2, "a.bin", ""}, &third));
  EXPECT_EQ(third.ValueOf("wifimac"), second.ValueOf("wifimac")) << "released values return";
  EXPECT_EQ(third.ValueOf("imei"), second.ValueOf("imei"));
  ASSERT_FALSE(ledger->VoidClaim(third.id, "board failed after its identity item"));
  ASSERT_FALSE(ledger->Reserve({"wifimac"}, {2, "a.bin", ""}, &fourth));
  EXPECT_EQ(fourth.ValueOf("wifimac"), "0A1B2C000002");

  // By hand: a value never handed out, in another spelling; a burned one is refused.
  ValueRecord voided;
  ASSERT_FALSE(ledger->VoidValue("0a:1b:2c:00:00:03", "label misprinted", &voided));
  EXPECT_EQ(voided.value, "0A1B2C000003");
  EXPECT_EQ(voided.state, ValueState::Void);
  EXPECT_EQ(ledger->VoidValue("0A1B2C000000", "x", &voided).code, LedgerErrc::WrongState);
  Claim fifth;
  ASSERT_FALSE(ledger->Reserve({"wifimac"}, {3, "a.bin", ""}, &fifth));
  EXPECT_EQ(fifth.ValueOf("wifimac"), "0A1B2C000004") << "the voided value is skipped";

  std::vector<ValueRecord> found;
  ASSERT_FALSE(ledger->Find("LBL-1", &found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].recordId, "rec-1");
  EXPECT_EQ(found[0].station, "west");
  EXPECT_EQ(found[0].state, ValueState::Burned);
  ASSERT_FALSE(ledger->Find("0A1B2C00FFFF", &found));
  EXPECT_EQ(found.at(0).state, ValueState::Free);
  EXPECT_EQ(ledger->Find("nothing-like-it", &found).code, LedgerErrc::NotFound);
  size_t rows = 0;
  ASSERT_FALSE(ledger->ForEachValue([&](const ValueRecord&) { ++rows; }));
  EXPECT_GE(rows, 8u);

  PoolStatus mac;
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &mac));
  EXPECT_EQ(mac.burned, 1u);
  EXPECT_EQ(mac.reserved, 2u);
  EXPECT_EQ(mac.voided, 2u);
  EXPECT_EQ(mac.free, 0x10000u - 5);

  // The station dies holding two claims (its connection goes without a word); its next session
  // voids what it left reserved.
  ledger.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  SessionOptions options;
  options.station = "west";
  SessionStart restarted;
  // The dead session ran in this very process, which still lives: another host's session is
  // judged by its heartbeat, so this one is made to look like another host's, long silent.
  std::string error;
  ASSERT_TRUE(server_->Sql(database_,
                           "UPDATE corvane_ledger.sessions SET host = 'gone', heartbeat_ms = 0",
                           nullptr, &error))
      << error;
  ASSERT_FALSE(again->StartSession(options, &restarted));
  EXPECT_EQ(restarted.voided.size(), 2u);
  ASSERT_FALSE(again->PoolStatusOf("wifimac", &mac));
  EXPECT_EQ(mac.reserved, 0u);
  EXPECT_EQ(mac.voided, 4u);
  ASSERT_FALSE(again->EndSession());
}

// corvane-ledger creates and fills a line's ledger in the database as it does a file.
TEST_F(PostgresLedgerTest, CorvaneLedgerWorksOnTheDatabase) {
  const std::string program = corvane_test::SiblingProgram("corvane-ledger");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--ledger", url_});
    return corvane_test::RunChild(program, args, {});
  };
  auto result = run({"status"});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("corvane-ledger init"), std::string::npos) << result.err;
  result = run({"init"});
  ASSERT_EQ(result.status, 0) << result.err;
  result = run({"pool", "add", "wifimac", "--range", "0A1B2C000000-0A1B2C0000FF"});
  ASSERT_EQ(result.status, 0) << result.err;
  result = run({"status"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("wifimac"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("256"), std::string::npos) << result.out;
  auto ledger = Open();
  ASSERT_TRUE(ledger);
  PoolStatus status;
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &status));
  EXPECT_EQ(status.free, 256u);
}

TEST(PostgresLedgerUrl, PasswordsAreMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://line:pw@db:5432/ledger", "postgresql://line:***@db:5432/ledger"},
      {"postgresql://line@db/ledger", "postgresql://line@db/ledger"},
      {"postgres://db/ledger?user=x&password=pw&sslmode=require",
       "postgres://db/ledger?user=x&password=***&sslmode=require"},
      {"postgresql://a:b@db/l?password=c", "postgresql://a:***@db/l?password=***"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(MaskPassword(url), masked) << url;
}

}  // namespace
