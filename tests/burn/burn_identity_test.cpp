// Every board gets its own identity from a real ledger file: corvane-burn against simulated
// boards that check what their flash would hold and write the identity they received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "burn_support.h"
#include "child_process.h"
#include "ledger/IdentityLedger.h"
#include "test_environment.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

using burntest::Layout;
using Json = nlohmann::json;

// The simulator's identity spec. It names the same item and offsets as the [IDENTITY] section that
// MakeIdentityStation appends, so the station and the simulated boards agree on where each pool's
// value sits inside config.bin.
const std::vector<std::string> kIdentityArgs = {"--identity-item", "config.bin", "--identity",
                                                "wifimac@0x10,btsn@0x16,sn@0x20:32"};
// Pool names as the ledger knows them and as keys of each record's "identity" object; every
// per-pool check below loops over these three.
const std::vector<std::string> kPools = {"wifimac", "btsn", "sn"};

// Reads a JSON Lines results file, one object per line, and skips blank lines. A line that is not
// valid JSON makes Json::parse throw, which fails the test. A missing file reads nothing and
// yields an empty vector.
std::vector<Json> Records(const std::string& path) {
  std::vector<Json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json record = Json::parse(line);
    if (!record.contains("kind")) records.push_back(std::move(record));  // boards, not removals
  }
  return records;
}

// Parses one whole simulator verdict file, such as COM3.json, as a single JSON document.
Json Verdict(const std::string& file) {
  std::ifstream in(file);
  return Json::parse(in);
}

// Each test gets a fresh temporary directory, a station built from the environment's seed, and
// ledger and results paths inside that directory, so no two tests share a ledger file.
class BurnIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = corvane_test::Seed();
    station_ = MakeIdentityStation("station", seed_);
  }

  // Builds a station of about 8 KiB of images (8 * 1024) in the PartitionDigest layout. It then
  // opens tarvikdebug.ini in append mode, so the [IDENTITY] section lands after the sections
  // MakeStation already wrote.
  burntest::Station MakeIdentityStation(const std::string& name, uint32_t seed) {
    burntest::Station station =
        burntest::MakeStation(dir_.Path() + "/" + name, Layout::PartitionDigest, seed, 8 * 1024);
    std::ofstream ini(station.root + "/tarvikdebug.ini", std::ios::app);
    ini << "\n[IDENTITY]\nITEM=config.bin\nwifimac=0x10\nbtsn=0x16\nsn=0x20:32\n";
    return station;
  }

  // A ledger file with the three pools; wifimac holds `macs` values.
  void MakeLedger(std::uint64_t macs) {
    // Creates and initialises the ledger file. An ASSERT inside this void helper returns only from
    // the helper, which is why every caller wraps it in ASSERT_NO_FATAL_FAILURE.
    Corvane::LedgerError error;
    Corvane::LedgerOpenOptions options;
    options.create = true;
    auto ledger = Corvane::OpenIdentityLedger(ledger_, options, &error);
    ASSERT_TRUE(ledger) << error.message;
    ASSERT_FALSE(ledger->Init()) << "init";
    Corvane::PoolSpec mac;
    mac.name = "wifimac";
    mac.first = "0A1B2C000001";
    char last[16];
    // The pool's last MAC is the prefix plus six upper-case hex digits. MakeLedger(2) gives
    // 0A1B2C000002, so the pool holds only 0A1B2C000001 and 0A1B2C000002; 0xFFFF gives
    // 0A1B2C00FFFF.
    std::snprintf(last, sizeof last, "0A1B2C%06llX", static_cast<unsigned long long>(macs));
    mac.last = last;
    ASSERT_FALSE(ledger->AddPool(mac));
    Corvane::PoolSpec bt;
    bt.name = "btsn";
    bt.first = "C0FFEE000000";
    bt.last = "C0FFEE00FFFF";
    bt.step = 2;
    ASSERT_FALSE(ledger->AddPool(bt));
    Corvane::PoolSpec sn;
    sn.name = "sn";
    // sn is a counter pool, described by a format string and a start value instead of first/last
    // bounds.
    sn.kind = Corvane::PoolKind::Counter;
    sn.format = "CV2612{seq:06}";
    sn.start = 1;
    ASSERT_FALSE(ledger->AddPool(sn));
  }

  std::unique_ptr<Corvane::IdentityLedger> Ledger() {
    Corvane::LedgerError error;
    // Opens the existing file with default options, so nothing is created. On failure the error
    // text is reported and the returned pointer is empty.
    auto ledger = Corvane::OpenIdentityLedger(ledger_, {}, &error);
    EXPECT_TRUE(ledger) << error.message;
    return ledger;
  }

  // What the ledger knows of one value (the newest record).
  Corvane::ValueRecord Find(Corvane::IdentityLedger& ledger, const std::string& value) {
    std::vector<Corvane::ValueRecord> found;
    EXPECT_FALSE(ledger.Find(value, &found)) << value;
    // On a failed lookup or no match, a default ValueRecord comes back, so the caller's field
    // checks fail with a message instead of stopping the test.
    return found.empty() ? Corvane::ValueRecord{} : found.back();
  }

  std::vector<std::string> Command(const burntest::Station& station, const std::string& portsFile,
                                   const std::string& results, std::vector<std::string> extra) {
    // Every corvane-burn run uses the station's paths, this fixture's one ledger file and short
    // waits; `extra` goes after all of them.
    std::vector<std::string> argv = {burntest::SiblingProgram("corvane-burn"),
                                     "--root", station.root, "--ports-file", portsFile,
                                     "--results", results, "--package", station.package,
                                     "--ledger", ledger_, "--wait-open", "2", "--wait-reopen",
                                     "5", "--wait-handshake", "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::vector<std::string> SimArgs(const burntest::Station& station,
                                   std::vector<std::string> extra = {}) {
    // These are the simulator arguments common to every test. The identity spec follows them, and
    // a caller's extra arguments come last.
    std::vector<std::string> args = {"--reference", station.reference, "--timeout", "120",
                                     "--give-up-ms", "3000"};
    args.insert(args.end(), kIdentityArgs.begin(), kIdentityArgs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // dir_ is declared before ledger_ and results_, so it is already constructed when their
  // initialisers call dir_.Path().
  burntest::TempDir dir_;
  uint32_t seed_ = 0;
  burntest::Station station_;
  std::string ledger_ = dir_.Path() + "/line-ledger.sqlite";
  std::string results_ = dir_.Path() + "/results.jsonl";
};

TEST_F(BurnIdentity, TwelveBoardsGetTwelveValuesOfEachPoolEqualInRecordVerdictAndLedger) {
  ASSERT_NO_FATAL_FAILURE(MakeLedger(0xFFFF));
  const std::string configPath = station_.root + "/addtion/Image/ImageBin/config.bin";
  burntest::BoardSim sim;
  std::string error;
  // There are twelve boards numbered from COM3, so their verdict files are COM3.json through
  // COM14.json.
  ASSERT_TRUE(sim.Start(12, 3, dir_.Path(), SimArgs(station_), &error)) << error;
  std::string output;
  // Exit status 0 is expected only when every board burned.
  EXPECT_EQ(burntest::RunProgram(Command(station_, sim.PortsFile(), results_, {}), &output), 0)
      << output;
  ASSERT_EQ(sim.Finish(std::chrono::milliseconds(5000)), 0) << sim.Output();

  const auto records = Records(results_);
  ASSERT_EQ(records.size(), 12u) << output;
  auto ledger = Ledger();
  // seen gathers values per pool. insert().second is false for a value already present, so a value
  // found on two boards fails the check.
  std::map<std::string, std::set<std::string>> seen;
  for (const Json& record : records) {
    const int com = record["com"];
    SCOPED_TRACE("COM" + std::to_string(com));
    EXPECT_EQ(record["result"], "ok");
    ASSERT_TRUE(record.contains("identity")) << record.dump();
    const Json verdict = Verdict(sim.ResultsDir() + "/COM" + std::to_string(com) + ".json");
    EXPECT_EQ(verdict["verdict"], "good") << verdict.dump();
    // The identity the simulated board says it received must equal what the station recorded for
    // that board.
    EXPECT_EQ(verdict["identity"], record["identity"]);
    for (const std::string& pool : kPools) {
      const std::string value = record["identity"][pool];
      EXPECT_TRUE(seen[pool].insert(value).second) << pool << " " << value << " twice";
      // Each value must be found in the ledger under its own pool, marked Burned, with result
      // "ok".
      const Corvane::ValueRecord found = Find(*ledger, value);
      EXPECT_EQ(found.pool, pool);
      EXPECT_EQ(found.state, Corvane::ValueState::Burned) << value;
      EXPECT_EQ(found.result, "ok");
    }
  }
  // Twelve distinct values per pool means no board repeated another's value.
  for (const std::string& pool : kPools) EXPECT_EQ(seen[pool].size(), 12u) << pool;
  // The item on disk is the package's, untouched.
  EXPECT_EQ(ReadWholeFile(configPath),
            ReadWholeFile(station_.reference + "/config.bin"));
}

// COM3 cancels during the header, before its identity item; COM4 cancels at the identity item's
// first packet. COM3's values go back to their pools, COM4's are void for good.
TEST_F(BurnIdentity, BoardFailingBeforeItsIdentityReturnsTheValuesAfterItVoidsThem) {
  ASSERT_NO_FATAL_FAILURE(MakeLedger(0xFFFF));
  burntest::BoardSim sim;
  std::string error;
  // Two boards, COM3 and COM4, each run with the fault described above.
  ASSERT_TRUE(sim.Start(2, 3, dir_.Path(),
                        SimArgs(station_, {"--fault", "COM3:can=2.1", "--fault", "COM4:can=4.1"}),
                        &error))
      << error;
  std::string output;
  // Exit status 1 marks a run in which a board failed.
  EXPECT_EQ(burntest::RunProgram(Command(station_, sim.PortsFile(), results_, {}), &output), 1)
      << output;
  sim.Finish(std::chrono::milliseconds(2000));
  const auto records = Records(results_);
  ASSERT_EQ(records.size(), 2u) << output;
  auto ledger = Ledger();
  for (const Json& record : records) {
    const int com = record["com"];
    SCOPED_TRACE("COM" + std::to_string(com));
    EXPECT_EQ(record["result"], "failed");
    ASSERT_TRUE(record.contains("identity")) << record.dump();
    for (const std::string& pool : kPools) {
      const Corvane::ValueRecord found = Find(*ledger, record["identity"][pool]);
      if (com == 3) {
        EXPECT_EQ(found.state, Corvane::ValueState::Free) << pool;
      } else {
        EXPECT_EQ(found.state, Corvane::ValueState::Void) << pool;
        EXPECT_NE(found.reason.find("identity was sent"), std::string::npos) << found.reason;
      }
    }
  }
  // Only COM4's wifimac value is void. COM3's went back to Free, so nothing in the pool stays
  // burned or reserved.
  Corvane::PoolStatus status;
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &status));
  EXPECT_EQ(status.voided, 1u);
  EXPECT_EQ(status.burned + status.reserved, 0u);
}

// Two MAC addresses for three boards: two are burned, the third is refused before a byte is
// sent, with the row's text, and no value is handed out twice or empty.
TEST_F(BurnIdentity, APoolRunningDryStopsTheNextBoard) {
  // Only two wifimac values exist for three boards.
  ASSERT_NO_FATAL_FAILURE(MakeLedger(2));
  burntest::BoardSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(3, 3, dir_.Path(), SimArgs(station_), &error)) << error;
  std::string output;
  EXPECT_EQ(burntest::RunProgram(Command(station_, sim.PortsFile(), results_, {}), &output), 1)
      << output;
  sim.Finish(std::chrono::milliseconds(200));
  // The refusal text must appear in the program's output, and it is checked again below in the
  // refused record's failure field.
  EXPECT_NE(output.find("号池已空"), std::string::npos) << output;
  const auto records = Records(results_);
  ASSERT_EQ(records.size(), 3u) << output;
  std::set<std::string> macs;
  int refused = 0;
  for (const Json& record : records) {
    if (record["result"] == "ok") {
      EXPECT_TRUE(macs.insert(record["identity"]["wifimac"].get<std::string>()).second);
      continue;
    }
    ++refused;
    EXPECT_EQ(record["failure_class"], "identity") << record.dump();
    EXPECT_NE(record["failure"].get<std::string>().find("号池已空"), std::string::npos);
    // The refused board has no identity, no items and zero bytes, showing that it was stopped
    // before anything was sent.
    EXPECT_FALSE(record.contains("identity"));
    EXPECT_EQ(record["items"].size(), 0u);
    EXPECT_EQ(record["bytes"], 0);
  }
  EXPECT_EQ(refused, 1);
  // The two burned boards used the pool's two values, each exactly once.
  EXPECT_EQ(macs, (std::set<std::string>{"0A1B2C000001", "0A1B2C000002"}));
}

TEST_F(BurnIdentity, LabelsBindInSocketOrderAndABurnedLabelIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeLedger(0xFFFF));
  const std::string labels = dir_.Path() + "/labels.txt";
  // The file holds a comment line, an empty line and a label padded with spaces. Since COM n must
  // get LBL-000n, these lines are skipped or trimmed, and labels bind in socket order: COM3 gets
  // LBL-0003, COM4 LBL-0004, COM5 LBL-0005.
  std::ofstream(labels) << "# line 7\nLBL-0003\n\n  LBL-0004  \nLBL-0005\n";
  burntest::BoardSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(3, 3, dir_.Path(), SimArgs(station_), &error)) << error;
  std::string output;
  EXPECT_EQ(burntest::RunProgram(
                Command(station_, sim.PortsFile(), results_, {"--labels", labels}), &output),
            0)
      << output;
  sim.Finish(std::chrono::milliseconds(5000));
  const auto records = Records(results_);
  ASSERT_EQ(records.size(), 3u) << output;
  auto ledger = Ledger();
  for (const Json& record : records) {
    const int com = record["com"];
    const std::string label = "LBL-000" + std::to_string(com);
    EXPECT_EQ(record["label"], label);
    // A lookup by label must find the record bound to that label. Its value must equal the board's
    // identity value for that record's pool.
    const Corvane::ValueRecord found = Find(*ledger, label);
    EXPECT_EQ(found.label, label);
    EXPECT_EQ(found.value, record["identity"][found.pool]);
  }
  // The same label again: refused before any board is touched.
  std::ofstream(labels) << "LBL-0009\nLBL-0004\n";
  // Exit status 2 sets this up-front refusal apart from a board failure, which gives 1.
  EXPECT_EQ(burntest::RunProgram(
                Command(station_, sim.PortsFile(), results_, {"--labels", labels}), &output),
            2);
  EXPECT_NE(output.find("LBL-0004"), std::string::npos) << output;
  EXPECT_NE(output.find("条码重复"), std::string::npos) << output;
  // The refused run appended no record to the results file.
  EXPECT_EQ(Records(results_).size(), 3u);
}

// A board that erases for a long time before it asks for the identity item holds its values
// reserved. Stop (SIGTERM) returns them to the pools: they were never sent. A station killed
// mid-burn leaves them reserved; its next run voids them, says so, and hands out others.
TEST_F(BurnIdentity, StopReturnsUnsentValuesAndARestartVoidsWhatAKilledRunHeld) {
  ASSERT_NO_FATAL_FAILURE(MakeLedger(0xFFFF));
  // Reads the wifimac pool's reserved count through a fresh ledger handle on each call. It yields
  // 0 when the ledger cannot be opened or PoolStatusOf reports an error.
  const auto reserved = [&] {
    Corvane::PoolStatus status;
    auto ledger = Ledger();
    return ledger && !ledger->PoolStatusOf("wifimac", &status) ? status.reserved : 0u;
  };
  const auto waitReserved = [&] {
    // Polls every 10 ms for up to 6000 tries, about 60 s. It returns true only if exactly one
    // value is then reserved.
    for (int tries = 0; tries < 6000 && reserved() == 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return reserved() == 1;
  };
  // The SIGTERM run comes first, then the SIGKILL run. Each has its own work directory but shares
  // this fixture's ledger and results file.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "stop" : "kill");
    const std::string work = dir_.Path() + "/held" + std::to_string(signal);
    std::filesystem::create_directories(work);
    burntest::BoardSim sim;
    std::string error;
    ASSERT_TRUE(sim.Start(1, 3, work, SimArgs(station_, {"--fault", "COM3:erase=4/60000",
                                                          "--give-up-ms", "0"}),
                          &error))
        << error;
    // corvane-burn runs as a child process here, not through RunProgram, so the test can signal it
    // while it is still burning.
    corvane_test::ChildProcess::Setup setup;
    setup.argv = Command(station_, sim.PortsFile(), results_, {});
    setup.stdoutFile = work + "/burn.log";
    setup.stderrFile = work + "/burn.err";
    corvane_test::ChildProcess burn(setup);
    ASSERT_TRUE(burn.Started());
    // The signal is sent only once the ledger shows a value reserved, so it always lands while the
    // board holds its values.
    ASSERT_TRUE(waitReserved());
    ::kill(burn.Pid(), signal);
    burn.Finish(std::chrono::milliseconds(30000));
    sim.Finish(std::chrono::milliseconds(200));
  }
  auto ledger = Ledger();
  Corvane::PoolStatus status;
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &status));
  // The stopped run gave its value back; the killed one still holds its own.
  EXPECT_EQ(status.reserved, 1u);
  EXPECT_EQ(status.voided, 0u);
  // Closes this test's ledger handle before the restart run opens the same file.
  ledger.reset();

  burntest::BoardSim sim;
  std::string error;
  const std::string work = dir_.Path() + "/restart";
  std::filesystem::create_directories(work);
  // The restart uses one board and no faults.
  ASSERT_TRUE(sim.Start(1, 3, work, SimArgs(station_), &error)) << error;
  std::string output;
  EXPECT_EQ(burntest::RunProgram(Command(station_, sim.PortsFile(), results_, {}), &output), 0)
      << output;
  sim.Finish(std::chrono::milliseconds(5000));
  EXPECT_NE(output.find("left reserved by an earlier run"), std::string::npos) << output;
  ledger = Ledger();
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &status));
  EXPECT_EQ(status.reserved, 0u);
  // The killed run's reserved value is now void, and the restart's board burned a different one.
  EXPECT_EQ(status.voided, 1u);
  EXPECT_EQ(status.burned, 1u);
  // The board of the restart never got a value of the killed run.
  const auto records = Records(results_);
  ASSERT_FALSE(records.empty());
  const Json& last = records.back();
  EXPECT_EQ(last["result"], "ok");
  EXPECT_EQ(Find(*ledger, last["identity"]["wifimac"]).state, Corvane::ValueState::Burned);
  std::vector<Corvane::ValueRecord> voided;
  // Walks every value in the ledger and keeps the void ones.
  ASSERT_FALSE(ledger->ForEachValue([&](const Corvane::ValueRecord& record) {
    if (record.state == Corvane::ValueState::Void) voided.push_back(record);
  }));
  for (const Corvane::ValueRecord& record : voided) {
    EXPECT_NE(record.value, last["identity"][record.pool].get<std::string>());
  }
  EXPECT_EQ(voided.size(), 3u);  // one of each pool
}

// Two stations' corvane-burn in the continuous mode, one ledger file between them, boards as fast
// as the simulator swaps them: no value of any pool is burned on two boards.
TEST_F(BurnIdentity, TwoStationsSharingOneLedgerNeverHandOutAValueTwice) {
  ASSERT_NO_FATAL_FAILURE(MakeLedger(0xFFFF));
  constexpr int kSockets = 4;
  // 4 sockets times 30 rounds gives 120 boards per station, 240 in all.
  constexpr int kRounds = 30;
  // One station's inputs and outcome. status stays -1 unless that station's thread sets it.
  struct Line {
    burntest::Station station;
    burntest::BoardSim sim;
    std::string results;
    std::string output;
    int status = -1;
  };
  Line lines[2];
  for (int n = 0; n < 2; ++n) {
    Line& line = lines[n];
    // The second station uses seed_ + 1, so its images differ from the first station's.
    line.station = n == 0 ? station_ : MakeIdentityStation("second", seed_ + 1);
    line.results = dir_.Path() + "/results" + std::to_string(n) + ".jsonl";
    const std::string work = dir_.Path() + "/sim" + std::to_string(n);
    std::filesystem::create_directories(work);
    std::string error;
    ASSERT_TRUE(line.sim.Start(kSockets, 3, work,
                               SimArgs(line.station, {"--rounds", std::to_string(kRounds),
                                                      "--swap-ms", "60"}),
                               &error))
        << error;
  }
  std::vector<std::thread> runs;
  for (Line& line : lines) {
    // Both runs start together and draw from the one ledger at the same time. Each thread writes
    // only its own Line.
    runs.emplace_back([&] {
      line.status = burntest::RunProgram(
          Command(line.station, line.sim.PortsFile(), line.results,
                  {"--continuous", "--boards", std::to_string(kSockets * kRounds),
                   "--request-interval", "20", "--removal-interval", "10", "--presence-gap",
                   "40", "--quiet"}),
          &line.output);
    });
  }
  // Joining first ensures both status and output are final before they are read.
  for (std::thread& run : runs) run.join();
  std::map<std::string, std::set<std::string>> seen;
  int burned = 0;
  for (Line& line : lines) {
    EXPECT_EQ(line.status, 0) << line.output;
    line.sim.Finish(std::chrono::milliseconds(5000));
    for (const Json& record : Records(line.results)) {
      if (record["result"] != "ok") continue;
      ++burned;
      for (const std::string& pool : kPools) {
        const std::string value = record["identity"][pool];
        // seen spans both stations, so a value burned at both fails the check.
        EXPECT_TRUE(seen[pool].insert(value).second) << pool << " " << value << " twice";
      }
    }
  }
  std::printf("%d boards burned on two stations\n", burned);
  // All 240 boards must burn, 2 * 4 * 30.
  EXPECT_EQ(burned, 2 * kSockets * kRounds);
  Corvane::PoolStatus status;
  auto ledger = Ledger();
  ASSERT_FALSE(ledger->PoolStatusOf("wifimac", &status));
  // The ledger's burned count must match the boards reported ok across both stations, with nothing
  // left reserved.
  EXPECT_EQ(status.burned, static_cast<std::uint64_t>(burned));
  EXPECT_EQ(status.reserved, 0u);
}

}  // namespace
