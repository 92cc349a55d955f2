// The SQLite ledger in one process: a board's values through reserve, burn, release and void;
// twelve slots at once; dry pools; labels; find, void and export; damaged files.
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.h"
#include "ledger/SqliteLedger.h"
#include "ledger_fixture.h"

namespace {

using namespace Corvane;
using ledger_test::CounterPool;
using ledger_test::kIdentityPools;
using ledger_test::LedgerFile;
using ledger_test::RangePool;

using LedgerStore = LedgerFile;

// Pool counts, with a failed lookup recorded as a test failure.
PoolStatus StatusOf(IdentityLedger& ledger, const std::string& pool) {
  PoolStatus status;
  EXPECT_FALSE(ledger.PoolStatusOf(pool, &status));
  return status;
}

// Reserves one value from each identity pool for a board. The package fw-1.2.bin is checked later
// by Find.
Claim Reserve(IdentityLedger& ledger, int socket = 1, const std::string& label = "") {
  Claim claim;
  ClaimRequest request;
  request.socket = socket;
  request.package = "fw-1.2.bin";
  request.label = label;
  const auto error = ledger.Reserve(kIdentityPools, request, &claim);
  EXPECT_FALSE(error) << error.message;
  return claim;
}

// Values are handed out lowest first, so the first board gets the first address of each range and
// sequence 1.
TEST_F(LedgerStore, ABoardsValuesAreBurnedReleasedOrVoidedAsAWhole) {
  auto ledger = Create();
  Start(*ledger, "st1");
  const Claim first = Reserve(*ledger, 1);
  EXPECT_EQ(first.ValueOf("wifimac"), "0A1B2C000000");
  EXPECT_EQ(first.ValueOf("btsn"), "0A1B2D000000");
  EXPECT_EQ(first.ValueOf("sn"), "CV2612000001");
  EXPECT_EQ(StatusOf(*ledger, "wifimac").reserved, 1u);

  // Never sent: back to the pools, and the next board gets them.
  ASSERT_FALSE(ledger->Release(first.id));
  EXPECT_EQ(StatusOf(*ledger, "sn").reserved, 0u);
  const Claim second = Reserve(*ledger, 2);
  // values[0] is wifimac and values[2] is sn, by the order of kIdentityPools.
  EXPECT_EQ(second.values[0].value, first.values[0].value);
  EXPECT_EQ(second.values[2].value, first.values[2].value);

  // Maybe in flash: never again.
  ASSERT_FALSE(ledger->VoidClaim(second.id, "board failed after the identity item"));
  const Claim third = Reserve(*ledger, 3);
  EXPECT_EQ(third.ValueOf("wifimac"), "0A1B2C000001");
  EXPECT_EQ(third.ValueOf("sn"), "CV2612000002");
  ASSERT_FALSE(ledger->MarkBurned(third.id, {"2026-12-14T10:00:00.000Z#3", "ok"}));

  // Free is the size minus everything burned, voided or reserved: 0x10000 - 1 - 1 - 0.
  const PoolStatus mac = StatusOf(*ledger, "wifimac");
  EXPECT_EQ(mac.size, 0x10000u);
  EXPECT_EQ(mac.burned, 1u);
  EXPECT_EQ(mac.voided, 1u);
  EXPECT_EQ(mac.reserved, 0u);
  EXPECT_EQ(mac.free, 0x10000u - 2);

  // A finished claim takes no second verdict: each path must fail, not report success.
  EXPECT_EQ(ledger->MarkBurned(second.id, {"r", "ok"}).code, LedgerErrc::WrongState);
  EXPECT_EQ(ledger->Release(third.id).code, LedgerErrc::WrongState);
  EXPECT_EQ(ledger->VoidClaim(first.id, "x").code, LedgerErrc::WrongState);
  // An id never handed out is NotFound rather than WrongState.
  EXPECT_EQ(ledger->MarkBurned(999, {"r", "ok"}).code, LedgerErrc::NotFound);
  // Voiding needs a reason; an empty one is Invalid.
  EXPECT_EQ(ledger->VoidClaim(third.id, "").code, LedgerErrc::Invalid);
}

// Twelve threads share one ledger handle and one session, as the slots of a station would.
TEST_F(LedgerStore, TwelveSlotsAtOnceNeverShareAValue) {
  auto ledger = Create();
  Start(*ledger, "st1");
  constexpr int kSlots = 12;
  constexpr int kBoardsPerSlot = 40;
  std::vector<std::vector<Claim>> claims(kSlots);
  std::vector<std::thread> slots;
  for (int s = 0; s < kSlots; ++s) {
    // Each thread writes only its own claims[s], so the vector needs no lock.
    slots.emplace_back([&, s] {
      for (int b = 0; b < kBoardsPerSlot; ++b) {
        Claim claim;
        ClaimRequest request;
        request.socket = s + 1;
        // A failed reservation ends the slot early. The count check below would then catch it.
        if (ledger->Reserve(kIdentityPools, request, &claim)) return;
        // Some boards fail before their identity is sent, some after, most pass.
        if (b % 7 == 3) {
          ledger->Release(claim.id);
        } else if (b % 7 == 5) {
          ledger->VoidClaim(claim.id, "failed");
          claims[static_cast<std::size_t>(s)].push_back(claim);
        } else {
          ledger->MarkBurned(claim.id, {"rec", "ok"});
          claims[static_cast<std::size_t>(s)].push_back(claim);
        }
      }
    });
  }
  // Values are compared only after every thread has joined.
  for (auto& t : slots) t.join();
  std::map<std::string, std::set<std::string>> seen;
  std::size_t kept = 0;
  for (const auto& slot : claims) {
    for (const auto& claim : slot) {
      ++kept;
      ASSERT_EQ(claim.values.size(), 3u);
      for (const auto& v : claim.values) {
        EXPECT_FALSE(v.value.empty());
        EXPECT_TRUE(seen[v.pool].insert(v.value).second) << v.pool << " " << v.value << " twice";
      }
    }
  }
  // Released boards gave their values back; every other board holds its own.
  const std::size_t released = kSlots * ((kBoardsPerSlot + 3) / 7);
  EXPECT_EQ(kept, kSlots * kBoardsPerSlot - released);
  const PoolStatus sn = StatusOf(*ledger, "sn");
  EXPECT_EQ(sn.burned + sn.voided, kept);
  EXPECT_EQ(sn.reserved, 0u);
}

// The key pool has 30 values, K001 to K030, and 12 slots try 5 boards each, so 60 attempts race
// for them.
TEST_F(LedgerStore, SlotsRacingForTheLastValuesGetEachAtMostOnce) {
  auto ledger = Create();
  ASSERT_FALSE(ledger->AddPool(CounterPool("key", "K{seq:03}", 1, 30)));
  Start(*ledger, "st1");
  std::vector<std::thread> slots;
  std::mutex lock;
  std::set<std::string> keys, macs;
  int dry = 0, other = 0;
  for (int s = 0; s < 12; ++s) {
    slots.emplace_back([&, s] {
      for (int b = 0; b < 5; ++b) {
        Claim claim;
        ClaimRequest request;
        request.socket = s + 1;
        // The ledger call runs outside the mutex. The mutex only guards the sets and counters, so
        // reservations really run at the same time.
        const LedgerError error = ledger->Reserve({"wifimac", "key"}, request, &claim);
        std::lock_guard guard(lock);
        // A dry pool leaves the claim with no values at all.
        if (error.code == LedgerErrc::PoolDry) {
          ++dry;
          EXPECT_TRUE(claim.values.empty());
          continue;
        }
        if (error) {
          ++other;
          continue;
        }
        EXPECT_TRUE(keys.insert(claim.ValueOf("key")).second) << claim.ValueOf("key");
        EXPECT_TRUE(macs.insert(claim.ValueOf("wifimac")).second) << claim.ValueOf("wifimac");
        ledger->MarkBurned(claim.id, {"r", "ok"});
      }
    });
  }
  for (auto& t : slots) t.join();
  // Exactly 30 attempts get a key and the other 30 find the pool dry.
  EXPECT_EQ(keys.size(), 30u);
  EXPECT_EQ(dry, 30);
  EXPECT_EQ(other, 0);
  // A dry board gave back its MAC too: only the boards that got a key hold one.
  EXPECT_EQ(StatusOf(*ledger, "wifimac").burned, 30u);
  EXPECT_EQ(StatusOf(*ledger, "wifimac").reserved, 0u);
  EXPECT_EQ(StatusOf(*ledger, "key").free, 0u);
}

// The key pool holds three values, K1 to K3, with no padding since the format has no width.
TEST_F(LedgerStore, ADryPoolStopsTheBoardAndTakesNothingFromTheOtherPools) {
  auto ledger = Create();
  ASSERT_FALSE(ledger->AddPool(CounterPool("key", "K{seq}", 1, 3)));
  Start(*ledger, "st1");
  const std::vector<std::string> pools = {"wifimac", "key"};
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    Claim claim;
    ASSERT_FALSE(ledger->Reserve(pools, {}, &claim));
    keys.insert(claim.ValueOf("key"));
    ASSERT_FALSE(ledger->MarkBurned(claim.id, {"r", "ok"}));
  }
  EXPECT_EQ(keys, (std::set<std::string>{"K1", "K2", "K3"}));
  Claim claim;
  // The fourth board meets a dry pool.
  const LedgerError dry = ledger->Reserve(pools, {}, &claim);
  EXPECT_EQ(dry.code, LedgerErrc::PoolDry);
  EXPECT_NE(dry.message.find("pool key has no value left"), std::string::npos) << dry.message;
  // On PoolDry the claim keeps id 0 and no values, so nothing has to be released.
  EXPECT_EQ(claim.id, 0);
  EXPECT_TRUE(claim.values.empty());
  EXPECT_EQ(StatusOf(*ledger, "wifimac").burned, 3u);
  EXPECT_EQ(StatusOf(*ledger, "wifimac").reserved, 0u);  // rolled back with the board

  // More values for the pool, and the line goes on where it stopped.
  ASSERT_FALSE(ledger->AddPool(CounterPool("key", "K{seq}", 4, 4)));
  ASSERT_FALSE(ledger->Reserve(pools, {}, &claim));
  EXPECT_EQ(claim.ValueOf("key"), "K4");
  // Address 0A1B2C000003 is next because the dry attempt took none.
  EXPECT_EQ(claim.ValueOf("wifimac"), "0A1B2C000003");
  // An unknown pool name is NotFound.
  EXPECT_EQ(ledger->Reserve({"nosuch"}, {}, &claim).code, LedgerErrc::NotFound);
}

// With 0x100 addresses, wifimac spans 0A1B2C000000 to 0A1B2C0000FF and btsn spans 0A1B2D000000 to
// 0A1B2D0000FF.
TEST_F(LedgerStore, NoValueCanComeFromTwoPools) {
  auto ledger = Create(0x100);
  struct Case {
    const char* name;
    PoolSpec newPool;
    LedgerErrc code;
  };
  // Lowercase 0a1b2c0000ff is the last wifimac address once normalised, so the list clashes.
  PoolSpec list;
  list.name = "spare";
  list.kind = PoolKind::List;
  list.values = {"0a1b2c0000ff"};
  PoolSpec twice;
  twice.name = "spare";
  twice.kind = PoolKind::List;
  twice.values = {"A1", "B2", "A1"};
  // The name wifimac is already a range pool, so a list under it is refused even though its value
  // lies outside every range.
  PoolSpec kindClash;
  kindClash.name = "wifimac";
  kindClash.kind = PoolKind::List;
  kindClash.values = {"0A1B2C999999"};
  const Case cases[] = {
      {"range inside wifimac", RangePool("other", "0A1B2C000080", "0A1B2C000180"),
       LedgerErrc::Exists},
      {"btsn over wifimac", RangePool("btsn", "0A1B2C0000F0", "0A1B2C0000FF"), LedgerErrc::Exists},
      {"listed address in wifimac", list, LedgerErrc::Exists},
      {"counter like sn", CounterPool("sn2", "CV2612{seq:06}", 500, 600), LedgerErrc::Exists},
      {"list with a value twice", twice, LedgerErrc::Invalid},
      {"list into a range pool", kindClash, LedgerErrc::Exists},
  };
  // All cases go to one ledger in turn. The checks rely on refused adds leaving nothing behind,
  // for example the name spare stays free for the second list.
  for (const auto& c : cases) {
    const LedgerError error = ledger->AddPool(c.newPool);
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.message;
  }
  // Extending wifimac right after its end is fine.
  EXPECT_FALSE(ledger->AddPool(RangePool("wifimac", "0A1B2C000100", "0A1B2C0001FF")));
  EXPECT_EQ(StatusOf(*ledger, "wifimac").size, 0x200u);
}

TEST_F(LedgerStore, ALabelBindsToOneBoardOnly) {
  auto ledger = Create();
  Start(*ledger, "st1");
  const Claim a = Reserve(*ledger, 1, "LBL-0001");
  Claim b;
  ClaimRequest request;
  request.socket = 2;
  request.label = "LBL-0001";
  // A label already on a reserved board is refused.
  EXPECT_EQ(ledger->Reserve(kIdentityPools, request, &b).code, LedgerErrc::DuplicateLabel);
  ASSERT_FALSE(ledger->MarkBurned(a.id, {"rec-a", "ok"}));
  // It stays refused once that board is burned, with a message saying so.
  const LedgerError burned = ledger->Reserve(kIdentityPools, request, &b);
  EXPECT_EQ(burned.code, LedgerErrc::DuplicateLabel);
  EXPECT_NE(burned.message.find("already on a burned board"), std::string::npos);
  // A label whose board was given up may be used again.
  const Claim c = Reserve(*ledger, 3, "LBL-0002");
  ASSERT_FALSE(ledger->Release(c.id));
  // A released board's label becomes free again.
  EXPECT_FALSE(ledger->Reserve(kIdentityPools, {4, "", "LBL-0002"}, &b));
}

TEST_F(LedgerStore, FindVoidAndExportTellWhichBoardHadAValue) {
  auto ledger = Create();
  Start(*ledger, "line2-st7");
  const Claim burned = Reserve(*ledger, 5, "LBL-77");
  ASSERT_FALSE(ledger->MarkBurned(burned.id, {"rec-77", "ok"}));

  std::vector<ValueRecord> found;
  // Find accepts the colon-separated lowercase form of an address.
  ASSERT_FALSE(ledger->Find("0a:1b:2c:00:00:00", &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pool, "wifimac");
  EXPECT_EQ(found[0].state, ValueState::Burned);
  EXPECT_EQ(found[0].station, "line2-st7");
  EXPECT_EQ(found[0].socket, 5);
  EXPECT_EQ(found[0].package, "fw-1.2.bin");
  EXPECT_EQ(found[0].label, "LBL-77");
  EXPECT_EQ(found[0].recordId, "rec-77");
  EXPECT_EQ(found[0].result, "ok");
  EXPECT_FALSE(found[0].reservedAt.empty());
  // Looking up a label returns every value of its board.
  ASSERT_FALSE(ledger->Find("LBL-77", &found));
  EXPECT_EQ(found.size(), 3u);  // the board's three values
  // A value never handed out is still found, as Free.
  ASSERT_FALSE(ledger->Find("CV2612000009", &found));
  EXPECT_EQ(found[0].state, ValueState::Free);
  EXPECT_EQ(ledger->Find("CV9999", &found).code, LedgerErrc::NotFound);

  ValueRecord voided;
  // A burned value cannot be voided.
  EXPECT_EQ(ledger->VoidValue("0A1B2C000000", "scrapped", &voided).code, LedgerErrc::WrongState);
  // 0A1B2CFFFFFF lies outside the 0x10000 range, so it is in no pool.
  EXPECT_EQ(ledger->VoidValue("0A1B2CFFFFFF", "x", &voided).code, LedgerErrc::NotFound);
  // A value voided before it was handed out is skipped by the pool.
  ASSERT_FALSE(ledger->VoidValue("0a1b2c000001", "label printer jam", &voided));
  EXPECT_EQ(voided.value, "0A1B2C000001");
  EXPECT_EQ(voided.state, ValueState::Void);
  EXPECT_EQ(ledger->VoidValue("0A1B2C000001", "again", &voided).code, LedgerErrc::WrongState);
  const Claim next = Reserve(*ledger, 6);
  // Reservation skips the voided 000001 and takes 000002.
  EXPECT_EQ(next.ValueOf("wifimac"), "0A1B2C000002");

  ASSERT_FALSE(ExportLedgerCsv(*ledger, dir_.File("out.csv")));
  const std::string csv = corvane_test::ReadWholeFile(dir_.File("out.csv"));
  EXPECT_EQ(csv.rfind("pool,value,state,claim,station,session,socket,package,label,", 0), 0u);
  EXPECT_NE(csv.find("wifimac,0A1B2C000000,burned,1,line2-st7,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("wifimac,0A1B2C000001,void,,,,,,,,,,,label printer jam,"), std::string::npos);
  EXPECT_NE(csv.find("wifimac,0A1B2C000002,reserved,"), std::string::npos);
  // One header line, the burned board's 3 values, the 1 voided value and the reserved board's 3
  // values; free values get no row.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3 + 1 + 3);
  // A missing folder is an Io error; no folders are created.
  EXPECT_EQ(ExportLedgerCsv(*ledger, dir_.File("no/such/dir/out.csv")).code, LedgerErrc::Io);
}

TEST_F(LedgerStore, SessionsOfOtherStationsAndOfLiveProcessesAreLeftAlone) {
  auto ledger = Create();
  Start(*ledger, "st1");
  const Claim held = Reserve(*ledger, 1);

  // Another station on the same file, and a second run of st1 by a process that still runs.
  auto other = Open();
  EXPECT_TRUE(Start(*other, "st2").voided.empty());
  // A second st1 session opened while this process's st1 session still runs leaves the held claim
  // reserved.
  auto again = Open();
  EXPECT_TRUE(Start(*again, "st1").voided.empty());
  EXPECT_EQ(StatusOf(*ledger, "wifimac").reserved, 1u);
  ASSERT_FALSE(ledger->MarkBurned(held.id, {"r", "ok"}));
  // Each session's claims are its own.
  const Claim mine = Reserve(*ledger, 2);
  // A claim can only be settled by the session that reserved it.
  EXPECT_EQ(other->MarkBurned(mine.id, {"r", "ok"}).code, LedgerErrc::WrongState);
}

TEST_F(LedgerStore, AStationOnAnotherHostIsDeadWhenItsHeartbeatIsStale) {
  auto ledger = Create();
  Start(*ledger, "st1", "hostA");
  const Claim held = Reserve(*ledger, 4);

  auto restarted = Open();
  SessionOptions options;
  options.station = "st1";
  options.host = "hostB";
  // A session from another host counts as dead only once its heartbeat is older than staleAfterMs;
  // here it is fresh.
  options.staleAfterMs = 60'000;
  SessionStart started;
  ASSERT_FALSE(restarted->StartSession(options, &started));
  EXPECT_TRUE(started.voided.empty());  // its heartbeat is fresh
  auto third = Open();
  // With -1, the session on hostA is treated as stale at once, and its three reserved values are
  // voided.
  options.staleAfterMs = -1;
  ASSERT_FALSE(third->StartSession(options, &started));
  ASSERT_EQ(started.voided.size(), 3u);
  EXPECT_EQ(started.voided[0].value, held.values[0].value);
  EXPECT_EQ(started.voided[0].state, ValueState::Void);
  EXPECT_NE(started.voided[0].reason.find("may be on a board"), std::string::npos);
  // The dead session's late verdict is refused, and the values never come back.
  EXPECT_EQ(ledger->MarkBurned(held.id, {"r", "ok"}).code, LedgerErrc::WrongState);
  Claim next;
  ASSERT_FALSE(third->Reserve(kIdentityPools, {}, &next));
  // Address 000000 stays void, so the next board gets 000001.
  EXPECT_EQ(next.ValueOf("wifimac"), "0A1B2C000001");
}

TEST_F(LedgerStore, ACleanEndVoidsWhatIsStillReserved) {
  auto ledger = Create();
  Start(*ledger, "st1");
  const Claim open = Reserve(*ledger, 1);
  // A clean end voids the board still reserved.
  ASSERT_FALSE(ledger->EndSession());
  EXPECT_EQ(StatusOf(*ledger, "btsn").voided, 1u);
  Claim claim;
  // After the end, the session takes no more work: reserving and ending again both give
  // WrongState.
  EXPECT_EQ(ledger->Reserve(kIdentityPools, {}, &claim).code, LedgerErrc::WrongState);
  EXPECT_EQ(ledger->EndSession().code, LedgerErrc::WrongState);
}

TEST_F(LedgerStore, BadFilesGiveAClearErrorAndNoLedger) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool create;
    LedgerErrc code;
    const char* says;
  };
  const auto write = [](const std::string& path, const std::string& text) {
    // Writes raw bytes, which is not a SQLite file.
    std::ofstream(path, std::ios::binary) << text;
  };
  const auto otherDatabase = [](const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  };
  // Sets SQLite's application_id and a user_version of 99, so the file is refused as NewerSchema.
  const auto newer = [&](const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA application_id=1129729095; PRAGMA user_version=99", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  };
  // Only the folder case asks for creation, and even then a folder is refused as Io.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, false, LedgerErrc::Io, "corvane-ledger init"},
      {"text", [&](const std::string& p) { write(p, std::string(5000, 'x')); }, false,
       LedgerErrc::Damaged, "damaged"},
      {"another program's database", otherDatabase, false, LedgerErrc::Damaged, "not a ledger"},
      {"a newer ledger", newer, false, LedgerErrc::NewerSchema, "newer program"},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, true,
       LedgerErrc::Io, "ledger"},
  };
  // Each case gets its own file, bad0.sqlite to bad4.sqlite.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir_.File("bad" + std::to_string(n++) + ".sqlite");
    c.make(path);
    LedgerError error;
    LedgerOpenOptions options;
    options.create = c.create;
    // Every bad file gives a null ledger, and the code and message say why.
    EXPECT_EQ(OpenIdentityLedger(path, options, &error), nullptr) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.message;
    EXPECT_NE(error.message.find(c.says), std::string::npos) << c.name << ": " << error.message;
  }
}

TEST_F(LedgerStore, APageOverwrittenInTheMiddleIsFoundAtOpen) {
  {
    auto ledger = Create();
    Start(*ledger, "st1");
    // 300 burned boards make the file large enough that the overwritten pages hold real table
    // data.
    for (int i = 0; i < 300; ++i) {
      const Claim claim = Reserve(*ledger, 1, "L" + std::to_string(i));
      ASSERT_FALSE(ledger->MarkBurned(claim.id, {"r" + std::to_string(i), "ok"}));
    }
    ASSERT_FALSE(ledger->EndSession());
  }
  // Fold the write-ahead log into the file, then scribble over pages 2 to 4 (tables' roots).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  // A truncating checkpoint and leaving WAL mode put every page into the main file. Otherwise the
  // overwrite could miss data still held in the log.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    // Opened for both reading and writing, so the stream overwrites bytes in place instead of
    // truncating the file. The inner block closes it before the ledger opens the file.
    std::fstream file(Path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    file << std::string(3 * 4096, '\x5A');
  }
  LedgerError error;
  // The damage has to be caught when the file is opened, not at a later query.
  EXPECT_EQ(OpenIdentityLedger(Path(), {}, &error), nullptr);
  EXPECT_EQ(error.code, LedgerErrc::Damaged) << error.message;
}

TEST_F(LedgerStore, AnUninitialisedFileAsksForInit) {
  // An empty file opens, but it holds no ledger yet.
  std::ofstream(Path()).close();
  auto ledger = Open();
  ASSERT_TRUE(ledger);
  std::vector<PoolStatus> pools;
  const LedgerError error = ledger->ListPools(&pools);
  // The first real query reports NotInitialised and names the init command.
  EXPECT_EQ(error.code, LedgerErrc::NotInitialised);
  EXPECT_NE(error.message.find("corvane-ledger init"), std::string::npos);
  ASSERT_FALSE(ledger->Init());
  ASSERT_FALSE(ledger->Init());  // twice is fine
  EXPECT_FALSE(ledger->ListPools(&pools));
  int version = 0;
  // After Init, the stored schema version matches the program's own.
  ASSERT_FALSE(ledger->SchemaVersion(&version));
  EXPECT_EQ(version, kSqliteLedgerSchema);
}

}  // namespace
