// Whole runs of corvane-uart-script against corvane-console-sim on a pseudo-terminal: flashing
// an item with the full command sequence, and the ways such a run fails.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "child_process.h"
#include "pty_device.h"
#include "script_test_support.h"

namespace {

using namespace uart_script_test;
using corvane_test::ChildProcess;
using corvane_test::ReadWholeFile;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

// Each step waits for the prompt, fails on the console's error text, logs and clears what came.
std::string Step(const std::string& command) {
  return "1|+|||==||=>|+|#20|+|||==||ERROR|+|||==||" + command + "|+|#13#10|+|||==||\n";
}

const std::string kFill1A = "mw.b|+|#20|+|#ddrstartaddr|+|#20|+|0x1a|+|#20|+|#filesize";
const std::string kFill00 = "mw.b|+|#20|+|#ddrstartaddr|+|#20|+|0x0|+|#20|+|#filesize";

// Partition table, erase, load, write, then read the flash back into cleared RAM and compare its
// digest with the file's.
const std::string kFlashScript = "# flash the item and check it in flash\n" + Step("#seporder") +
                                 Step("#itemerase") + Step(kFill1A) + Step("#loadx") +
                                 Step("#nandwrite") + Step(kFill00) + Step("#nandread") +
                                 Step("#checkorder");

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class UartScriptProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 gen(kSeed);
    std::cout << "[ seed     ] " << kSeed << std::endl;
    for (int i = 0; i < 5000; ++i) item_ += static_cast<char>(gen() & 0xFF);
    item_.back() = 0x55;  // the console would drop a trailing fill byte
    dir_.Write("item.bin", item_);
  }

  // Starts the console; its fixed waits are cut to milliseconds.
  void StartConsole(std::vector<std::string> extra = {}) {
    ChildProcess::Setup setup;
    setup.argv = {CONSOLE_SIM_PROGRAM, "--c-interval-ms", "20", "--busy-ms", "5",
                  "--packet-timeout-ms", "200", "--exit-on-eof", "--verbose"};
    setup.argv.insert(setup.argv.end(), extra.begin(), extra.end());
    setup.stderrFile = dir_.File("console.log");
    setup.stdinPipe = true;
    setup.captureStdout = true;
    console_ = std::make_unique<ChildProcess>(setup);
    ASSERT_TRUE(console_->Started());
    const auto device = console_->ReadLine(10s);
    ASSERT_TRUE(device.has_value());
    device_ = *device;
  }

  ToolRun RunScript(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--ddr-addr", "0x40200000", "--part-name", "kernel",
                                     "--flash-addr", "kernel", "--partitions",
                                     "nand0:1m(boot),4m(kernel),-(rootfs)",
                                     "--file", dir_.File("item.bin")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_.Write("script.txt", script));
    return RunTool(args);
  }

  ToolRun RunTool(std::vector<std::string> args) {
    ChildProcess::Setup setup;
    setup.argv = {UART_SCRIPT_PROGRAM, "--port", device_, "--timeout", "5", "--show-dialogue"};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.stdoutFile = dir_.File("out.txt");
    setup.stderrFile = dir_.File("err.txt");
    ChildProcess tool(setup);
    const int status = tool.Finish(kRunLimit);
    ToolRun run{status, ReadWholeFile(dir_.File("out.txt")), ReadWholeFile(dir_.File("err.txt"))};
    std::cout << "---- corvane-uart-script exit " << status << "\n" << run.err << "----" << std::endl;
    return run;
  }

  std::string ConsoleLog() { return ReadWholeFile(dir_.File("console.log")); }

  static constexpr uint32_t kSeed = 7411;
  TempDir dir_;
  std::string item_;
  std::unique_ptr<ChildProcess> console_;
  std::string device_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(UartScriptProgram, FlashesTheItemAndChecksItsDigest) {
  struct Case {
    const char* name;
    std::vector<std::string> console;
    int status;
    std::vector<std::string> lines;  // expected in the tool's standard error
  };
  const Case cases[] = {
      {"clean line", {}, 0, {"the script succeeded", "xmodem: 100% (5 of 5 packets)"}},
      {"no extra ACK", {"--no-extra-ack"}, 0, {"the script succeeded"}},
      {"noisy line, packets repeated", {"--garble-every", "2"}, 0, {"the script succeeded"}},
      {"transfer corrupted unnoticed",
       {"--corrupt-load", "100"},
       1,
       {"MD5 check error, get from Tarvik is [", "], cal file is[", "TestCheck error !",
        "the script failed"}},
      {"transfer cancelled by the console",
       {"--cancel-after", "2"},
       1,
       {"终止了本次传输活动!", "XmodermDeal error !", "the script failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConsole(c.console);
    const ToolRun run = RunScript(kFlashScript);
    EXPECT_EQ(run.status, c.status);
    for (const auto& line : c.lines) EXPECT_TRUE(Has(run.err, line)) << line;
    const std::string log = ConsoleLog();
    EXPECT_TRUE(Has(log, "run: setenv mtdparts 'mtdparts=nand0:1m(boot),4m(kernel),-(rootfs)'"));
    EXPECT_TRUE(Has(log, "run: loadx 0x40200000"));
    if (c.status == 0) {
      EXPECT_TRUE(Has(log, "loadx: 5000 bytes"));
      EXPECT_TRUE(Has(log, "run: md5sum 0x40200000 0x1388"));
      EXPECT_FALSE(Has(log, "lost ")) << "a command was typed before the prompt";
    }
    console_.reset();
  }
}

TEST_F(UartScriptProgram, ErrorTextOfTheConsoleFailsTheScript) {
  StartConsole();
  const ToolRun run = RunScript(kFlashScript, {"--part-name", "nosuch"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Has(run.err, "find error pattern [ERROR]!"));
  const std::string log = ConsoleLog();
  EXPECT_TRUE(Has(log, "run: nand erase.part nosuch"));
  EXPECT_FALSE(Has(log, "run: loadx"));
}

// The console keeps a file's trailing fill bytes out of RAM, so a digest over the true size only
// matches when the area was filled with them first.
TEST_F(UartScriptProgram, FileEndingInFillBytesNeedsTheAreaFilled) {
  std::string item = item_.substr(0, 4000) + std::string(10, '\x1a');
  dir_.Write("item.bin", item);
  struct Case {
    const char* name;
    std::string script;
    int status;
  };
  const Case cases[] = {
      {"filled first", Step(kFill1A) + Step("#loadx") + Step("#checkorder"), 0},
      {"not filled", Step("#loadx") + Step("#checkorder"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConsole();
    const ToolRun run = RunScript(c.script);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(Has(run.err, "## Total Size      = 0x00000fa0 = 4000 Bytes"));
    EXPECT_EQ(Has(run.err, "MD5 check error"), c.status != 0);
    console_.reset();
  }
}

TEST_F(UartScriptProgram, GetStepTextIsPrinted) {
  StartConsole();
  const ToolRun run = RunScript(Step("version") + "0|+|||==||simulator|+|||==||||==||#get|+|40|+|||==||\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "version\r\nCorvane console simulator 1.0\r\n\n");
}

// Input typed while the console still prints is lost: "=> " also matches inside the digest
// line's "==> ", so a step that waits for it sends too early; waiting for the prompt at the start
// of a line works.
TEST_F(UartScriptProgram, CommandsAreSentOnlyAfterThePrompt) {
  const std::string md5 = Step("md5sum|+|#20|+|#ddrstartaddr|+|#20|+|0x10");
  struct Case {
    const char* name;
    std::string awaited;
    int status;
  };
  const Case cases[] = {
      {"prompt at a line start", "#13#10|+|=>|+|#20", 0},
      {"prompt anywhere", "=>|+|#20", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConsole({"--busy-ms", "300"});
    const ToolRun run = RunScript(md5 + "0|+|||==||" + c.awaited + "|+|||==||||==||version|+|#13#10|+|||==||\n" +
                                  "0|+|||==||simulator|+|||==||||==||||==||\n",
                              {"--timeout", "1"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Has(ConsoleLog(), "typed while busy"), c.status != 0);
    console_.reset();
  }
}

TEST_F(UartScriptProgram, SilentConsoleTimesOut) {
  StartConsole();
  const ToolRun run = RunScript("0|+|||==||NEVER|+|||==||||==||x|+|||==||\n", {"--timeout", "0.3"});
  EXPECT_EQ(run.status, 4);
  EXPECT_TRUE(Has(run.err, "stayed silent"));
}

TEST_F(UartScriptProgram, BootMenuDownload) {
  StartConsole({"--boot-menu"});
  const ToolRun run = RunTool({"--file", dir_.File("item.bin"), "--menu", ".Download image by xmodem",
                           "--prompt", "Select:", "--end", "Total Size"});
  EXPECT_EQ(run.status, 0);
  const std::string log = ConsoleLog();
  EXPECT_TRUE(Has(log, "menu: download"));
  EXPECT_TRUE(Has(log, "loadx: 5000 bytes"));
}

// A boot loader console runs its last command again on an empty line. The default wake-up,
// Ctrl-C, gets a fresh prompt and runs nothing; an empty line would run the previous script's
// last command again, and here its output is the next script's error text.
TEST_F(UartScriptProgram, WakeUpNeverRepeatsTheConsolesLastCommand) {
  const std::string second =
      "1|+|||==||=>|+|#20|+|||==||simulator|+|#20|+|1.0|+|||==||printenv|+|#13#10|+|||==||\n";
  struct Case {
    const char* name;
    std::vector<std::string> wake;
    int status;
    bool repeated;
  };
  const Case cases[] = {
      {"default wake-up", {}, 0, false},
      {"empty line", {"--wake", "\\r"}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConsole();
    ASSERT_EQ(RunScript(Step("version")).status, 0);
    const ToolRun run = RunScript(second, c.wake);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Has(ConsoleLog(), "repeat: version"), c.repeated) << ConsoleLog();
    EXPECT_EQ(Has(run.err, "find error pattern [simulator 1.0]"), c.repeated) << run.err;
    console_.reset();
  }
}

// Every line the engine would drop or misread is refused before a byte reaches the port: exit 2,
// naming the line and what is wrong with it.
TEST_F(UartScriptProgram, MalformedLinesAreRefusedBeforeAnyByteIsSent) {
  const corvane_test::PtyDevice board;
  device_ = board.Device();
  const std::string good = Step("version");
  struct Case {
    const char* name;
    std::string line;
    const char* says;
  };
  const Case cases[] = {
      {"digest step without its last separator",
       "1|+|||==||=>|+|#20|+|||==||ERROR|+|||==||#checkorder|+|#13#10|+|", "has 3 fields"},
      {"two fields", "=>|+|||==||version|+|||==||", "has 2 fields"},
      {"get count too large", "0|+|||==||=>|+|||==||||==||#get|+|100000|+|||==||",
       "#get needs one byte count from 0 to 128"},
      {"negative get count", "0|+|||==||=>|+|||==||||==||#get|+|-1|+|||==||", "#get needs"},
      {"get without count", "0|+|||==||=>|+|||==||||==||#get|+|||==||", "#get needs"},
      {"unknown word", "0|+|||==||=>|+|||==||||==||#md5check|+|||==||",
       "unknown word \"#md5check\" in the command"},
      {"word not ended", "0|+|||==||=>|+|||==||||==||version|+|#13#10||==||",
       "the command has text not ended by |+|"},
      {"digest word not first", "0|+|||==||=>|+|||==||||==||#20|+|#checkorder|+|||==||",
       "\"#checkorder\" must be the first word of the command"},
      {"log flag not a number", "yes|+|||==||=>|+|||==||||==||version|+|||==||", "the log flag"},
      {"text after the last field", "0|+|||==||=>|+|||==||||==||version|+|||==||more",
       "text after the last ||==||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad line is the third: the line number counts comments and blank lines too.
    const ToolRun run = RunScript("# header\n" + good + c.line + "\n" + good);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Has(run.err, "script.txt:3: the step " + std::string(c.says))) << run.err;
    // The tool has ended: whatever it wrote would be waiting on the line now.
    pollfd p{board.Master(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes reached the port";
  }
}

TEST_F(UartScriptProgram, BadInputIsRefusedBeforeThePortIsOpened) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string script = dir_.Write("s.txt", Step("#nandwrite"));
  const Case cases[] = {
      {"missing text", {"--ddr-addr", "0x1", "--size", "0x10", script}, "#nandwrite needs --flash-addr"},
      {"missing script", {dir_.File("none.txt")}, "cannot read the script"},
      {"missing file", {"--file", dir_.File("none.bin"), "--flash-addr", "0", "--ddr-addr", "0", script},
       "cannot read the file"},
      {"unknown option", {"--bogus", script}, "unknown option --bogus"},
  };
  device_ = dir_.File("no-such-port");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
  }
  const ToolRun run = RunTool({script, "--ddr-addr", "0", "--flash-addr", "0", "--size", "1"});
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(Has(run.err, "cannot open")) << run.err;
}

// Careless script arguments end before any port is opened, with exit 2 and a message naming the
// script; good scripts go on to the port (here one that does not exist: exit 3). Never a signal.
TEST(UartScriptArguments, BadScriptsAreRefusedWithAMessageAndACode) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = "1|+|||==||=>|+|||==||||==||version|+|#13#10|+|||==||\n";
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"a folder", dir.Path(), 2, "the script " + dir.Path() + " is a folder"},
      {"a pipe", fifo, 2, "the script " + fifo + " is not a regular file"},
      {"missing", dir.File("missing.txt"), 2, "cannot read the script " + dir.File("missing.txt")},
      {"no step", dir.Write("empty.txt", "# nothing\n"), 2, "has no step"},
      {"bad step after a byte-order mark", dir.Write("bom-bad.txt", "\xEF\xBB\xBF" "nonsense\n"),
       2, dir.File("bom-bad.txt") + ":1:"},
      {"good", dir.Write("good.txt", good), 3, "cannot open /nonexistent/tty"},
      {"good after a byte-order mark", dir.Write("bom.txt", "\xEF\xBB\xBF" + good), 3,
       "cannot open /nonexistent/tty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = corvane_test::RunChild(
        UART_SCRIPT_PROGRAM, {"--port", "/nonexistent/tty", "--timeout", "1", c.script}, {});
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.err;
    EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    EXPECT_FALSE(Has(run.err, "\xEF\xBB\xBF")) << "the mark reached a message";
  }
}

}  // namespace
