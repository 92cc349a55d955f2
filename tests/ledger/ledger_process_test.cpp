// The ledger shared by processes: two stations allocating at once, a station killed in the middle
// of a burn and started again, and a file another program holds locked.
#include <signal.h>

#include <chrono>
#include <map>
#include <set>

#include "child_process.h"
#include "ledger_fixture.h"
#include "test_environment.h"

namespace {

using namespace Corvane;
using namespace std::chrono_literals;
using corvane_test::ChildProcess;
using ledger_test::kIdentityPools;
using ledger_test::LedgerFile;

using LedgerProcesses = LedgerFile;

std::vector<std::string> DriverArgs(std::vector<std::string> args) {
  args.insert(args.begin(), corvane_test::SiblingProgram("ledger-driver"));
  return args;
}

// "POOL VALUE" lines up to the given end line (or the end of output).
std::vector<std::pair<std::string, std::string>> ReadValues(ChildProcess& child,
                                                            const std::string& until = "") {
  std::vector<std::pair<std::string, std::string>> values;
  while (auto line = child.ReadLine(120s)) {
    if (*line == until) break;
    const auto blank = line->find(' ');
    if (blank == std::string::npos) continue;
    values.emplace_back(line->substr(0, blank), line->substr(blank + 1));
  }
  return values;
}

TEST_F(LedgerProcesses, TwoStationsSharingTheFileNeverGetOneValueTwice) {
  { Create(); }
  constexpr int kBoards = 300;
  ChildProcess::Setup a;
  a.argv = DriverArgs({"burn", Path(), "st-a", std::to_string(kBoards), "wifimac", "btsn", "sn"});
  a.captureStdout = true;
  a.stderrFile = dir_.File("a.err");
  ChildProcess::Setup b = a;
  b.argv[3] = "st-b";
  b.stderrFile = dir_.File("b.err");
  ChildProcess first(a);
  ChildProcess second(b);
  ASSERT_TRUE(first.Started() && second.Started());
  // Twelve slots of a third station in this process join in.
  auto ledger = Open(20000);
  Start(*ledger, "st-c");
  std::vector<Claim> mine;
  for (int i = 0; i < 60; ++i) {
    Claim claim;
    ClaimRequest request;
    request.socket = i % 12 + 1;
    ASSERT_FALSE(ledger->Reserve(kIdentityPools, request, &claim));
    ASSERT_FALSE(ledger->MarkBurned(claim.id, {"c", "ok"}));
    mine.push_back(claim);
  }
  auto fromA = ReadValues(first);
  auto fromB = ReadValues(second);
  EXPECT_EQ(first.Finish(120s), 0) << corvane_test::ReadWholeFile(dir_.File("a.err"));
  EXPECT_EQ(second.Finish(120s), 0) << corvane_test::ReadWholeFile(dir_.File("b.err"));
  ASSERT_EQ(fromA.size(), 3u * kBoards);
  ASSERT_EQ(fromB.size(), 3u * kBoards);

  std::map<std::string, std::set<std::string>> seen;
  for (const auto* values : {&fromA, &fromB}) {
    for (const auto& [pool, value] : *values) {
      EXPECT_TRUE(seen[pool].insert(value).second) << pool << " " << value << " twice";
    }
  }
  for (const auto& claim : mine) {
    for (const auto& v : claim.values) {
      EXPECT_TRUE(seen[v.pool].insert(v.value).second) << v.pool << " " << v.value << " twice";
    }
  }
  PoolStatus status;
  ASSERT_FALSE(ledger->PoolStatusOf("sn", &status));
  EXPECT_EQ(status.burned, 2u * kBoards + 60);
  EXPECT_EQ(seen["sn"].size(), status.burned);
}

TEST_F(LedgerProcesses, AStationKilledMidBurnVoidsItsValuesWhenItStartsAgain) {
  { Create(); }
  // Station st1 is burning a board; station st2 is burning one too and stays alive.
  ChildProcess::Setup dying;
  dying.argv = DriverArgs({"hold", Path(), "st1", "wifimac", "btsn", "sn"});
  dying.captureStdout = true;
  dying.stdinPipe = true;
  ChildProcess::Setup living = dying;
  living.argv[3] = "st2";
  ChildProcess st1(dying);
  ChildProcess st2(living);
  const auto held = ReadValues(st1, "holding");
  const auto alive = ReadValues(st2, "holding");
  ASSERT_EQ(held.size(), 3u);
  ASSERT_EQ(alive.size(), 3u);
  ASSERT_EQ(::kill(st1.Pid(), SIGKILL), 0);
  ASSERT_EQ(st1.Wait(30s), 128 + SIGKILL);

  // st1 starts again (here, in this process): what it left reserved is voided and reported.
  auto ledger = Open();
  const SessionStart restart = Start(*ledger, "st1");
  std::set<std::string> voided;
  for (const auto& v : restart.voided) {
    EXPECT_EQ(v.state, ValueState::Void);
    EXPECT_EQ(v.station, "st1");
    voided.insert(v.pool + " " + v.value);
  }
  std::set<std::string> expected;
  for (const auto& [pool, value] : held) expected.insert(pool + " " + value);
  EXPECT_EQ(voided, expected);

  // st2's board is untouched, and nothing st1 held comes back.
  PoolStatus status;
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &status));
  EXPECT_EQ(status.reserved, 1u);
  EXPECT_EQ(status.voided, 1u);
  for (int i = 0; i < 20; ++i) {
    Claim claim;
    ASSERT_FALSE(ledger->Reserve(kIdentityPools, {}, &claim));
    for (const auto& v : claim.values) EXPECT_EQ(expected.count(v.pool + " " + v.value), 0u);
  }
  // A second restart finds nothing more to void.
  auto again = Open();
  EXPECT_FALSE(ledger->EndSession());
  EXPECT_TRUE(Start(*again, "st1").voided.empty());
  st2.CloseStdin();
  EXPECT_EQ(st2.Finish(30s), 0);
}

TEST_F(LedgerProcesses, AFileHeldByAnotherProgramGivesALockedError) {
  { Create(); }
  ChildProcess::Setup setup;
  setup.argv = DriverArgs({"lock", Path()});
  setup.captureStdout = true;
  setup.stdinPipe = true;
  setup.stderrFile = dir_.File("lock.err");
  ChildProcess holder(setup);
  ASSERT_EQ(holder.ReadLine(60s), std::optional<std::string>("locked"))
      << corvane_test::ReadWholeFile(dir_.File("lock.err"));
  LedgerError error;
  LedgerOpenOptions options;
  options.busyTimeoutMs = 50;
  auto ledger = OpenIdentityLedger(Path(), options, &error);
  if (ledger) {
    // Opened before the lock bit: the first change must then fail, not pass.
    SessionOptions session;
    session.station = "st1";
    SessionStart started;
    error = ledger->StartSession(session, &started);
  }
  EXPECT_EQ(error.code, LedgerErrc::Locked) << error.message;
  EXPECT_NE(error.message.find("locked by another process"), std::string::npos) << error.message;
  holder.CloseStdin();
  EXPECT_EQ(holder.Finish(30s), 0);
}

}  // namespace
