// corvane-ledger as the line engineer runs it: every command, its output, its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "child_process.h"
#include "temp_dir.h"
#include "test_environment.h"

namespace {

// Holds one finished run of corvane-ledger; exit stays -1 unless the child ended through exit.
struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

class LedgerCli : public ::testing::Test {
 protected:
  // Runs the program that sits next to the test binary, with CORVANE_ROOT set to this test's own
  // folder, so its default ledger and settings file are looked up there.
  ToolRun Ledger(const std::vector<std::string>& args) {
    const auto result = corvane_test::RunChild(corvane_test::SiblingProgram("corvane-ledger"), args,
                                               {"CORVANE_ROOT=" + dir_.Path()});
    ToolRun run;
    // A child ended by a signal has no exit status, so it is reported as -1, which no step
    // expects.
    run.exit = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    run.out = result.out;
    run.err = result.err;
    return run;
  }

  // Each test gets a fresh folder: steps inside one test share a ledger, separate tests do not.
  corvane_test::TempDir dir_{"ledger_cli"};
};

struct Step {
  std::vector<std::string> args;
  int exit;
  const char* out;  // a piece of standard output ("" for none expected)
  const char* err;  // a piece of standard error ("" for none expected)
};

// Runs the steps strictly in order through the given callable. Each failure message starts with
// the command line and the output, so a broken step can be found among many.
void RunSteps(const std::vector<Step>& steps,
              const std::function<ToolRun(std::vector<std::string>)>& ledger) {
  for (const auto& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    const ToolRun run = ledger(step.args);
    EXPECT_EQ(run.exit, step.exit) << line << "\n" << run.out << run.err;
    // An empty piece is found at position 0, so it places no check on that stream.
    EXPECT_NE(run.out.find(step.out), std::string::npos) << line << "\nout: " << run.out;
    EXPECT_NE(run.err.find(step.err), std::string::npos) << line << "\nerr: " << run.err;
    // A successful command must also write nothing at all to standard error.
    if (step.exit == 0) {
      EXPECT_EQ(run.err, "") << line;
    }
  }
}

TEST_F(LedgerCli, TheCommandsOfALinesDay) {
  // The list file has a header, a quoted value holding a comma, a comment line and a blank line,
  // which leaves exactly three values. bad.csv has an unclosed quote on its second line.
  dir_.Write("serials.csv", "value,comment\n\"KEY,0001\",first\nKEY-0002\n# spare\n\nKEY-0003\n");
  dir_.Write("bad.csv", "value\n\"KEY-9\n");
  const std::string csv = dir_.File("serials.csv");
  // Each step relies on the ones before it. Usage mistakes exit 2, refused work exits 1. The
  // counts: 0A1B2C000000 to 0A1B2C00FFFF is 0x10000 = 65536 values. 00 to FF in steps of 2 gives
  // 128 values, ending at FE. A six-digit sequence from 1 gives 999999 values, and 999998 after
  // one is voided. The three-value key list caps the boards left at 3.
  const std::vector<Step> steps = {
      {{"status"}, 1, "", "no ledger at"},
      {{"init"}, 0, "is ready", ""},
      {{"init"}, 0, "is ready", ""},
      {{"status"}, 0, "no pools", ""},
      {{"pool", "add", "wifimac", "--range", "0A1B2C000000-0A1B2C00FFFF"}, 0, "65536 values", ""},
      {{"pool", "add", "btsn", "--range", "0a:1b:2c:01:00:00-0a:1b:2c:01:00:ff", "--step", "2"},
       0,
       "0A1B2C010000-0A1B2C0100FE step 2 (128 values",
       ""},
      {{"pool", "add", "sn", "--format", "CV2612{seq:06}", "--start", "1"}, 0, "999999 values", ""},
      {{"pool", "add", "keys", "--list", csv}, 0, "3 values", ""},
      {{"pool", "add", "keys", "--list", csv}, 1, "", "KEY,0001 is already in pool keys"},
      {{"pool", "add", "keys", "--list", dir_.File("bad.csv")}, 1, "", "bad.csv:2"},
      {{"pool", "add", "keys", "--list", dir_.File("none.csv")}, 1, "", "cannot read"},
      {{"pool", "add", "mac2", "--range", "0A1B2C00FF00-0A1B2C010000"},
       1,
       "",
       "overlaps pool wifimac"},
      {{"pool", "add", "wifimac", "--range", "0A1B2C0000-0A1B2C00FF"}, 1, "", "12 hexadecimal"},
      {{"pool", "add", "sn2", "--format", "SN{x}", "--start", "1"}, 1, "", "neither {seq}"},
      {{"pool", "add", "x", "--range", "00-FF", "--list", csv}, 2, "", "one of --range"},
      {{"pool", "add", "x"}, 2, "", "one of --range"},
      {{"pool", "add", "x", "--format", "A{seq}"}, 2, "", "--start N"},
      {{"pool", "add", "x", "--range", "00-FF", "--start", "3"}, 2, "", "go with --format"},
      {{"pool", "add", "x", "--range", "0A1B"}, 2, "", "FIRST-LAST"},
      {{"pool", "add", "x", "--range", "00-FF", "--step", "two"}, 2, "", "--step"},
      {{"pool", "list"}, 0, "keys         list                3  list of 3", ""},
      {{"status"}, 0, "boards left (one value of every pool each): 3", ""},
      {{"find", "0a:1b:2c:00:00:10"}, 0, "wifimac 0A1B2C000010: free\n  never handed out", ""},
      {{"find", "KEY,0001"}, 0, "keys KEY,0001: free", ""},
      {{"find", "NOPE"}, 1, "", "NOPE is in no pool"},
      {{"void", "CV2612000001", "--reason", "label misprinted"},
       0,
       "sn CV2612000001 is void: label misprinted",
       ""},
      {{"void", "CV2612000001", "--reason", "again"}, 1, "", "already void"},
      {{"void", "CV2612000002"}, 2, "", "--reason"},
      {{"void", "CV2612000002", "--reason", ""}, 2, "", "--reason"},
      {{"void", "XYZ", "--reason", "r"}, 1, "", "in no pool"},
      {{"find", "CV2612000001"}, 0, "reason    label misprinted", ""},
      {{"status"}, 0, "sn                 999998          0          0          1", ""},
      {{"export", dir_.File("out.csv")}, 0, "written to", ""},
      {{"export", dir_.File("no/dir/out.csv")}, 1, "", "cannot write"},
      {{"frobnicate"}, 2, "", "frobnicate"},
      {{}, 2, "", "no command"},
      {{"--help"}, 0, "Usage: corvane-ledger", ""},
      {{"--version"}, 0, "corvane-ledger ", ""},
      {{"--ledger", dir_.File("other.sqlite"), "status"}, 1, "", "other.sqlite"},
  };
  // The lambda adapts the fixture's Ledger to the callable RunSteps takes.
  RunSteps(steps, [this](const std::vector<std::string>& args) { return Ledger(args); });
  // out.csv was written by the export step; the voided serial and the comma-holding key, now
  // quoted, must both appear in it.
  const std::string exported = corvane_test::ReadWholeFile(dir_.File("out.csv"));
  EXPECT_NE(exported.find("sn,CV2612000001,void,"), std::string::npos) << exported;
  EXPECT_NE(exported.find("keys,\"KEY,0001\",free,"), std::string::npos) << exported;
}

TEST_F(LedgerCli, TheLedgerSettingAndOptionChooseTheFile) {
  // The setting's relative path ends up under the root folder, as the checks below show; its
  // folder is created first.
  dir_.Write("tarvikdebug.ini", "[STATION]\nLEDGER=line/shared.sqlite\n");
  std::filesystem::create_directories(dir_.path() / "line");
  EXPECT_EQ(Ledger({"init"}).exit, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "line" / "shared.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ledger.sqlite"));
  // The --ledger option overrides the setting for this one run.
  const ToolRun other = Ledger({"--ledger", dir_.File("mine.sqlite"), "init"});
  EXPECT_EQ(other.exit, 0) << other.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mine.sqlite"));
}

TEST_F(LedgerCli, ADamagedFileIsNamedAndNothingIsWritten) {
  // 8192 bytes of a single letter, which is not a SQLite file.
  dir_.Write("ledger.sqlite", std::string(8192, 'Z'));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"}, {"init"}, {"pool", "add", "x", "--range", "00-FF"}}) {
    const ToolRun run = Ledger(args);
    EXPECT_EQ(run.exit, 1) << args[0];
    EXPECT_NE(run.err.find("ledger.sqlite is damaged"), std::string::npos) << run.err;
  }
  // Even init leaves the damaged file byte for byte as it was.
  EXPECT_EQ(corvane_test::ReadWholeFile(dir_.File("ledger.sqlite")), std::string(8192, 'Z'));
}

}  // namespace
