// corvane-dfu run as a child process against the DFU utility simulator, with the sample
// operation script: commands, what it prints, exit codes, and Ctrl-C.
#include <signal.h>

#include <chrono>

#include "dfu_burn_fixture.h"
#include "ledger/IdentityLedger.h"
#include "platform/child_process.h"
#include "zemora/ini.h"

namespace {

using dfu_test::BurnFixture;
using dfu_test::kHostItems;
using dfu_test::kImageNames;

struct Outcome {
  uint32_t exitCode = 0;
  std::string output;  // standard output and standard error together
};

// Starts corvane-dfu; onRunning sees the output so far and may act on the child.
Outcome RunTool(const std::vector<std::string>& args,
                const std::function<bool(const std::string&, int pid)>& onRunning = {}) {
  // The pipe is opened before Start so the child's output flows into it. argv[0] is the built
  // tool, followed by the test's arguments.
  child_process::Child child;
  int error = 0;
  EXPECT_TRUE(child.OpenPipe(&error));
  std::vector<std::string> argv{CORVANE_DFU_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_TRUE(child.Start(argv, &error)) << error;
  Outcome outcome;
  if (onRunning) {
    // onRunning is polled in 50 ms waits for up to 30 seconds. A wait with no output just loops, a
    // failed or empty read ends the loop, and the first true return stops polling, so onRunning
    // acts at most once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool acted = false;
    while (!acted && std::chrono::steady_clock::now() < deadline) {
      if (!child.WaitForOutput(50)) continue;
      char buffer[1024];
      const long got = child.Read(buffer, sizeof buffer);
      if (got <= 0) break;
      outcome.output.append(buffer, static_cast<size_t>(got));
      acted = onRunning(outcome.output, child.Pid());
    }
    // Without an action the test fails, but the child is still waited for and reaped below.
    EXPECT_TRUE(acted) << outcome.output;
  }
  // Drains the remaining output until the child exits; Reap then gives its exit code.
  child.WaitExited([&](const char* data, size_t size) { outcome.output.append(data, size); });
  outcome.exitCode = child.Reap();
  child.ClosePipe();
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ToolTest : public BurnFixture {
 protected:
  void SetUp() override {
    BurnFixture::SetUp();
    // The sample's own relative partition table, found beside the script.
    Zemora::ini(script_.wstring().c_str())
        .setString(L"ITEMIMGMAPINGOPTION", L"IMGMAPPINGITEM3", L"partition.bin|+|0|+|");
    items_ = dir_.path() / "items.txt";
    std::string lines;
    // Each line reads number=image file name,display name, for example 1=boot1.bin,boot1, taken
    // from the images the fixture wrote.
    for (const auto& item : kHostItems) {
      lines += std::to_string(item.number) + "=" + images_[item.name].filename().string() + "," +
               item.name + "\n";
    }
    usb_test::WriteFile(items_, lines);
  }

  std::vector<std::string> With(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--script", script_.string(), "--items", items_.string()});
    return args;
  }

  std::filesystem::path items_;
};

TEST_F(ToolTest, HelpAndBadCommandLines) {
  Outcome help = RunTool({"--help"});
  EXPECT_EQ(help.exitCode, 0u);
  EXPECT_TRUE(Contains(help.output, "Usage: corvane-dfu"));
  Outcome bad = RunTool({"burn"});
  // Usage errors exit with 2; that holds for all three command lines here.
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_TRUE(Contains(bad.output, "corvane-dfu: burn needs --script FILE (see --help)"));
  EXPECT_EQ(RunTool(With({"write-wifimac", "0A1B2C"})).exitCode, 2u);
  // The simulator counted no call, so each of these was rejected before any device work.
  EXPECT_EQ(Calls(), 0);
}

TEST_F(ToolTest, ListStatusAndDeviceChoice) {
  // A second device beside the fixture's 1-1, which makes status without --device ambiguous.
  usb_test::AddDevice(state_, "1-2", {{"stage", "boot1"}});
  Outcome list = RunTool({"list"});
  EXPECT_EQ(list.exitCode, 0u);
  EXPECT_TRUE(Contains(list.output, "1-1\n1-2\n")) << list.output;

  Outcome ambiguous = RunTool({"status"});
  EXPECT_EQ(ambiguous.exitCode, 2u);
  EXPECT_TRUE(Contains(ambiguous.output, "more than one DFU device (1-1, 1-2)"));
  Outcome status = RunTool({"status", "--device", "1-2"});
  EXPECT_EQ(status.exitCode, 0u);
  EXPECT_TRUE(Contains(status.output, "1-2 boot1\n")) << status.output;

  // With both device folders gone the simulator has no device. list, and status for a named
  // device, then exit with 1, not the usage code 2.
  std::filesystem::remove_all(state_ / "1-1");
  std::filesystem::remove_all(state_ / "1-2");
  Outcome none = RunTool({"list"});
  EXPECT_EQ(none.exitCode, 1u);
  EXPECT_TRUE(Contains(none.output, "no DFU device found"));
  EXPECT_EQ(RunTool({"status", "--device", "1-1"}).exitCode, 1u);
}

TEST_F(ToolTest, BurnPrintsStatusAndProgress) {
  Outcome burn = RunTool(With({"burn"}));
  EXPECT_EQ(burn.exitCode, 0u) << burn.output;
  for (const char* text : {"corvane-dfu: device 1-1", "boot1开始下载", "执行分区成功",
                           "kernel下载成功", "data下载成功", "设备烧录成功", "当前进度:: 100%"}) {
    EXPECT_TRUE(Contains(burn.output, text)) << text;
  }
  // Every flash image must arrive byte for byte, even though the device's partition numbers differ
  // from the script's.
  for (const char* name : kImageNames) EXPECT_EQ(Flash(name), Image(name)) << name;

  // --quiet drops the progress lines but keeps the status text. After the low format, the kernel
  // partition reads empty.
  Outcome erase = RunTool(With({"erase", "--quiet"}));
  EXPECT_EQ(erase.exitCode, 0u) << erase.output;
  EXPECT_TRUE(Contains(erase.output, "低格成功"));
  EXPECT_FALSE(Contains(erase.output, "当前进度::"));
  EXPECT_EQ(Flash("kernel"), "");
}

TEST_F(ToolTest, FailedBurnExitsWithOne) {
  // Corrupted uploads make the kernel's MD5 comparison fail, which ends the burn with exit code 1.
  usb_test::SetFaults(state_, {{"CORRUPT_UPLOAD", "1"}});
  Outcome burn = RunTool(With({"burn", "--device", "1-1"}));
  EXPECT_EQ(burn.exitCode, 1u);
  EXPECT_TRUE(Contains(burn.output, "kernel下载失败"));
  EXPECT_TRUE(Contains(burn.output, "compare two MD5 error, downloadfile ["));
  EXPECT_TRUE(Contains(burn.output, "corvane-dfu: burn failed"));
}

TEST_F(ToolTest, IdentityValuesAndDump) {
  // The MAC is given in lowercase and read back in uppercase. A later write-btsn leaves the Wi-Fi
  // MAC as it was.
  Outcome full = RunTool(With({"full-burn", "--wifimac", "0a1b2c3d4e5f", "--btsn",
                               "112233445566", "--quiet"}));
  EXPECT_EQ(full.exitCode, 0u) << full.output;
  Outcome mac = RunTool(With({"read-wifimac", "--quiet"}));
  EXPECT_EQ(mac.exitCode, 0u) << mac.output;
  EXPECT_TRUE(Contains(mac.output, "\n0A1B2C3D4E5F\n")) << mac.output;

  EXPECT_EQ(RunTool(With({"write-btsn", "ABCDEF012345", "--quiet"})).exitCode, 0u);
  Outcome bt = RunTool(With({"read-btsn", "--quiet"}));
  EXPECT_TRUE(Contains(bt.output, "\nABCDEF012345\n")) << bt.output;
  EXPECT_TRUE(Contains(RunTool(With({"read-wifimac", "--quiet"})).output, "\n0A1B2C3D4E5F\n"));

  const std::filesystem::path dump = dir_.path() / "dump.bin";
  // The address is decimal and the length hex. 32 and 0x40 select bytes 32 to 95, which must equal
  // that slice of the kernel image.
  Outcome dumped = RunTool(With({"dump", "--address", "32", "--length", "0x40", "--out",
                                 dump.string(), "--quiet"}));
  EXPECT_EQ(dumped.exitCode, 0u) << dumped.output;
  EXPECT_EQ(corvane_test::ReadWholeFile(dump), Image("kernel").substr(32, 64));
}

TEST_F(ToolTest, CtrlCStopsTheBurn) {
  // Delaying each block by 20 ms keeps the burn running long enough to be interrupted.
  usb_test::SetFaults(state_, {{"BLOCK_DELAY_MS", "20"}});
  Outcome burn = RunTool(With({"burn"}), [](const std::string& output, int pid) {
    if (!Contains(output, "kernel开始下载")) return false;
    // Sent once, as soon as the kernel download has started.
    kill(pid, SIGINT);
    return true;
  });
  // 130 is the shell convention of 128 plus SIGINT's number 2. Nothing after the kernel may start,
  // and the rootfs partition must stay empty.
  EXPECT_EQ(burn.exitCode, 130u) << burn.output;
  EXPECT_TRUE(Contains(burn.output, "corvane-dfu: burn stopped"));
  EXPECT_FALSE(Contains(burn.output, "rootfs开始下载"));
  EXPECT_FALSE(Contains(burn.output, "设备烧录成功"));
  EXPECT_EQ(Flash("rootfs"), "");
}

}  // namespace

// full-burn --ledger: the identity values come from the station's ledger, are read back, and are
// burned in the ledger only when they match.
class LedgerToolTest : public ToolTest {
 protected:
  // A fresh ledger per test, with two pools of 256 values each: the last byte runs from 00 to FF.
  // Init and AddPool return an error object that is false on success.
  void SetUp() override {
    ToolTest::SetUp();
    ledgerPath_ = (dir_.path() / "ledger.sqlite").string();
    Corvane::LedgerError error;
    Corvane::LedgerOpenOptions options;
    options.create = true;
    ledger_ = Corvane::OpenIdentityLedger(ledgerPath_, options, &error);
    ASSERT_TRUE(ledger_) << error.message;
    ASSERT_FALSE(ledger_->Init());
    AddRange("wifimac", "0A1B2C000000", "0A1B2C0000FF");
    AddRange("btsn", "0A1B2D000000", "0A1B2D0000FF");
  }

  void AddRange(const std::string& pool, const std::string& first, const std::string& last) {
    Corvane::PoolSpec newPool;
    newPool.name = pool;
    newPool.first = first;
    newPool.last = last;
    const Corvane::LedgerError error = ledger_->AddPool(newPool);
    ASSERT_FALSE(error) << error.message;
  }

  Outcome FullBurn() {
    // Always device 1-1, with its values taken from the ledger and never from the command line.
    return RunTool(With({"full-burn", "--ledger", ledgerPath_, "--device", "1-1", "--quiet"}));
  }
  // How many utility runs a full burn with its two read-backs takes, and one read-back alone.
  void CountCalls(long* fullBurn, long* readBack) {
    long before = Calls();
    // This burn uses one board's values, 0A1B2C000000 and 0A1B2D000000, so tests that call
    // CountCalls get 000001 next.
    ASSERT_EQ(FullBurn().exitCode, 0u);
    *fullBurn = Calls() - before;
    before = Calls();
    ASSERT_EQ(RunTool(With({"read-wifimac", "--device", "1-1", "--quiet"})).exitCode, 0u);
    *readBack = Calls() - before;
    // The burn makes more calls than both read-backs together, so in the callers fullBurn minus 2
    // times readBack points at the burn's own calls.
    ASSERT_GT(*fullBurn, 2 * *readBack);
  }

  Corvane::ValueRecord Find(const std::string& value) {
    std::vector<Corvane::ValueRecord> found;
    const Corvane::LedgerError error = ledger_->Find(value, &found);
    EXPECT_FALSE(error) << error.message;
    // Returns the first match, or an empty record for an unknown value, so a state check on a
    // missing value fails instead of crashing.
    return found.empty() ? Corvane::ValueRecord{} : found.front();
  }

  std::string ledgerPath_;
  std::unique_ptr<Corvane::IdentityLedger> ledger_;
};

TEST_F(LedgerToolTest, EachBoardGetsTheNextValuesAndTheLedgerRecordsThem) {
  // Successive boards take values in order from the start of each pool.
  for (const char* mac : {"0A1B2C000000", "0A1B2C000001"}) {
    Outcome full = FullBurn();
    EXPECT_EQ(full.exitCode, 0u) << full.output;
    EXPECT_TRUE(Contains(full.output, std::string("ledger: wifimac ") + mac)) << full.output;
    const Corvane::ValueRecord burned = Find(mac);
    EXPECT_EQ(burned.state, Corvane::ValueState::Burned);
    EXPECT_EQ(burned.recordId, "corvane-dfu 1-1");
    EXPECT_EQ(burned.result, "ok");
  }
  EXPECT_EQ(Find("0A1B2D000001").state, Corvane::ValueState::Burned);
  // The device keeps the second board's values.
  Outcome mac = RunTool(With({"read-wifimac", "--quiet"}));
  EXPECT_TRUE(Contains(mac.output, "\n0A1B2C000001\n")) << mac.output;
  Outcome bt = RunTool(With({"read-btsn", "--quiet"}));
  EXPECT_TRUE(Contains(bt.output, "\n0A1B2D000001\n")) << bt.output;
}

TEST_F(LedgerToolTest, AReadBackThatDiffersVoidsBothValues) {
  long fullBurn = 0, readBack = 0;
  CountCalls(&fullBurn, &readBack);
  // The next full burn's Wi-Fi MAC read-back comes back with a flipped byte.
  const long before = Calls();
  std::string calls;
  // The range assumes the read-backs are the last 2*readBack calls, Wi-Fi MAC first. With before
  // 20, fullBurn 20 and readBack 3, calls 35 to 37 are corrupted, which is the first read-back's
  // run.
  for (long c = before + fullBurn - 2 * readBack + 1; c <= before + fullBurn - readBack; ++c) {
    calls += (calls.empty() ? "" : ",") + std::to_string(c);
  }
  usb_test::SetFaults(state_, {{"CORRUPT_UPLOAD_CALLS", calls}});
  Outcome full = FullBurn();
  EXPECT_EQ(full.exitCode, 1u) << full.output;
  EXPECT_TRUE(Contains(full.output, "read-back of wifimac gave")) << full.output;
  EXPECT_TRUE(Contains(full.output, "both values are void")) << full.output;
  // The values are 000001 because CountCalls used 000000. Both are voided, though only the Wi-Fi
  // MAC read-back differed.
  for (const char* value : {"0A1B2C000001", "0A1B2D000001"}) {
    const Corvane::ValueRecord voided = Find(value);
    EXPECT_EQ(voided.state, Corvane::ValueState::Void) << value;
    EXPECT_TRUE(Contains(voided.reason, "read-back of wifimac gave")) << voided.reason;
  }
  // Never handed out again.
  usb_test::SetFaults(state_, {});
  Outcome next = FullBurn();
  EXPECT_EQ(next.exitCode, 0u) << next.output;
  // Voided values are skipped, so the next board gets 000002 from both pools.
  EXPECT_TRUE(Contains(next.output, "ledger: wifimac 0A1B2C000002, btsn 0A1B2D000002"));
}

TEST_F(LedgerToolTest, AFailureBeforeTheIdentityStepReturnsTheValuesOneAfterVoidsThem) {
  long fullBurn = 0, readBack = 0;
  CountCalls(&fullBurn, &readBack);  // board 0: 0A1B2C000000

  // Runs of the utility fail, each retry too (a step is tried a few times).
  const auto failCalls = [&](long first, long last) {
    std::string calls;
    for (long c = first; c <= last; ++c) calls += (calls.empty() ? "" : ",") + std::to_string(c);
    usb_test::SetFaults(state_, {{"FAIL_CALLS", calls}});
  };
  // The first boot stage fails: nothing of the identity reached the device.
  failCalls(Calls() + 1, Calls() + 6);
  Outcome early = FullBurn();
  EXPECT_EQ(early.exitCode, 1u) << early.output;
  EXPECT_TRUE(Contains(early.output, "back to the pools")) << early.output;
  // Values freed before the identity step are handed out again, so the late run below gets 000001
  // once more.
  EXPECT_EQ(Find("0A1B2C000001").state, Corvane::ValueState::Free);

  // The last step of the flash fails: the values may be in flash.
  const long lastFlashCall = Calls() + fullBurn - 2 * readBack;
  failCalls(lastFlashCall - 5, lastFlashCall);
  Outcome late = FullBurn();
  EXPECT_EQ(late.exitCode, 1u);
  EXPECT_TRUE(Contains(late.output, "ledger: wifimac 0A1B2C000001")) << late.output;
  EXPECT_TRUE(Contains(late.output, "both values are void")) << late.output;
  EXPECT_EQ(Find("0A1B2C000001").state, Corvane::ValueState::Void);
  EXPECT_EQ(Find("0A1B2D000001").state, Corvane::ValueState::Void);
}

TEST_F(LedgerToolTest, NoBurnWithoutAUsableLedgerOrAValueLeft) {
  // The pools hold one board more.
  Corvane::PoolStatus status;
  // The query only has to succeed. The fixture's ledger is then released, so only the ledgers
  // below are used.
  ASSERT_FALSE(ledger_->PoolStatusOf("wifimac", &status));
  ledger_.reset();
  const std::string small = (dir_.path() / "small.sqlite").string();
  {
    Corvane::LedgerError error;
    Corvane::LedgerOpenOptions options;
    options.create = true;
    auto ledger = Corvane::OpenIdentityLedger(small, options, &error);
    ASSERT_TRUE(ledger && !ledger->Init());
    Corvane::PoolSpec newPool;
    newPool.name = "wifimac";
    newPool.first = newPool.last = "0A1B2C000000";
    ASSERT_FALSE(ledger->AddPool(newPool));
    newPool.name = "btsn";
    newPool.first = newPool.last = "0A1B2D000000";
    ASSERT_FALSE(ledger->AddPool(newPool));
  }
  // This burn uses the single pair of values, so the second run finds the pools empty. The
  // --ledger=FILE form is accepted as well.
  EXPECT_EQ(RunTool(With({"full-burn", "--ledger=" + small, "--quiet"})).exitCode, 0u);
  long before = Calls();
  Outcome dry = RunTool(With({"full-burn", "--ledger=" + small, "--quiet"}));
  EXPECT_EQ(dry.exitCode, 1u);
  EXPECT_TRUE(Contains(dry.output, "pool wifimac has no value left")) << dry.output;
  EXPECT_TRUE(Contains(dry.output, "nothing is burned")) << dry.output;
  EXPECT_EQ(Calls(), before + 1);  // the device was listed, nothing was run on it

  const std::filesystem::path damaged = dir_.path() / "damaged.sqlite";
  // 4096 bytes of one letter are not a database, and the tool exits with 1 before any simulator
  // call.
  usb_test::WriteFile(damaged, std::string(4096, 'Z'));
  before = Calls();
  Outcome bad = RunTool(With({"full-burn", "--ledger", damaged.string(), "--quiet"}));
  EXPECT_EQ(bad.exitCode, 1u);
  EXPECT_TRUE(Contains(bad.output, "is damaged")) << bad.output;
  EXPECT_EQ(Calls(), before);

  // Without create the tool does not make a ledger; it exits with 1 and names corvane-ledger init.
  Outcome missing = RunTool(With({"full-burn", "--ledger", (dir_.path() / "none.sqlite").string()}));
  EXPECT_EQ(missing.exitCode, 1u);
  EXPECT_TRUE(Contains(missing.output, "corvane-ledger init")) << missing.output;

  // A ledger together with --wifimac, or a ledger on a plain burn, is a usage error. before was
  // taken ahead of the damaged run, so none of these runs may have called the simulator.
  EXPECT_EQ(RunTool(With({"full-burn", "--ledger", small, "--wifimac", "0A1B2C000009"})).exitCode, 2u);
  EXPECT_EQ(RunTool(With({"burn", "--ledger", small})).exitCode, 2u);
  EXPECT_EQ(Calls(), before);
}
