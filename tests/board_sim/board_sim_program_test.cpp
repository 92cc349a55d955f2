// corvane-board-sim as the station meets it: a separate program with boards on real
// pseudo-terminals, a ports file, results on disk and an exit status.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "host_line.h"
#include "sim_run.h"
#include "station_double.h"

namespace boardsim_test {
namespace {

using ::testing::HasSubstr;

// Runs the real program: once with --help, where stdout is read until no line comes and the exit
// must be 0, and then once for each wrong command line, where the exit must be 2 and the message
// must appear on stderr.
TEST(BoardSimProgramTest, HelpAndCommandLineErrors) {
  TempDir dir;
  {
    ChildProcess::Setup setup;
    setup.argv = {BOARD_SIM_PROGRAM, "--help"};
    setup.captureStdout = true;
    setup.stderrFile = "/dev/null";
    ChildProcess help(setup);
    std::string text;
    while (auto line = help.ReadLine(kReadyMs)) text += *line + "\n";
    EXPECT_EQ(help.Wait(kExitMs), 0);
    EXPECT_THAT(text, HasSubstr("Usage: corvane-board-sim --boards N --ports-file FILE --results DIR"));
    EXPECT_THAT(text, HasSubstr("--fault TARGET:FAULT[,FAULT...]"));
    EXPECT_THAT(text, HasSubstr("turnaround_us"));
  }
  const std::string ports = dir.Path() + "/p", results = dir.Path() + "/r";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Apart from the first two cases, each case gives both required options, so the error under test
  // is the only one present. For example, "--boards 0" fails on its value and not on a missing
  // --results.
  const Case cases[] = {
      {{}, "--ports-file is required"},
      {{"--ports-file", ports}, "--results is required"},
      {{"--ports-file", ports, "--results", results, "--boards", "0"}, "bad value \"0\" for --boards"},
      {{"--ports-file", ports, "--results", results, "--fault", "COM9:nak=1"}, "COM9, which is not simulated"},
      {{"--ports-file", ports, "--results", results, "--fault", "COM3:nak=x"}, "bad fault \"nak=x\""},
      {{"--ports-file", ports, "--results", results, "--layout", "odd"}, "bad layout \"odd\""},
      {{"--ports-file", ports, "--results", results, "--timeout", "-1"}, "bad value \"-1\" for --timeout"},
      {{"--ports-file", ports, "--results", results, "--reference", dir.Path() + "/none"}, "does not exist"},
      {{"--ports-file", ports, "--results", results, "--bogus"}, "unknown option --bogus"},
      {{"--ports-file", ports, "--results", results, "--pace"}, "option --pace needs a value"},
      {{"--ports-file", ports, "--results", results, "--rounds", "0"}, "bad value \"0\" for --rounds"},
      {{"--ports-file", ports, "--results", results, "--never-sleep"}, "--never-sleep needs --pace"},
      {{"--ports-file", ports, "--results", results, "--after-burn", "sleep"}, "bad value \"sleep\" for --after-burn"},
      {{"--ports-file", ports, "--results", results, "--write-ms", "9-2"}, "bad value \"9-2\" for --write-ms"},
      {{"--ports-file", ports, "--results", results, "--random-faults", "1.5"}, "bad value \"1.5\" for --random-faults"},
      {{"--ports-file", ports, "--results", results, "--rounds", "2", "--fault", "COM3@3:nak=1"},
       "names board 3 of a socket, but there are 2 rounds"},
      {{"--ports-file", ports, "--results", results, "--fault", "COM3@x:nak=1"}, "expected COMn:FAULTS"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {BOARD_SIM_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess::Setup setup;
    setup.argv = args;
    // Each case's stderr file is read only after Wait, once the child has ended.
    setup.stderrFile = dir.Path() + "/err";
    ChildProcess child(setup);
    EXPECT_EQ(child.Wait(kExitMs), 2) << c.message;
    EXPECT_THAT(dir.Read("err"), HasSubstr(c.message));
  }
}

TEST(BoardSimProgramTest, BoardsJudgeTheBurnsTheyReceive) {
  const std::uint32_t seed = 4242;
  // The seed is printed so that a failing burn can be made again.
  std::printf("seed %u\n", seed);
  const Burn burn = LegacyBurn(1500000, seed);  // a rate only termios2 can carry
  SimRun sim;
  for (const Item& item : burn.items) sim.dir.Write(item.file, item.data);
  // Three boards named from COM5 up, as the COM5 to COM7 look-ups below show. COM7 carries the
  // drop=3 fault, and the reference folder holds the burn's own files.
  ASSERT_TRUE(sim.Start(3, 5, {"--reference", sim.dir.Path(), "--fault", "COM7:drop=3", "--timeout", "20"}));
  ASSERT_EQ(sim.ports.size(), 3u);
  EXPECT_EQ(sim.dir.Read("ports.txt"), sim.lines[0] + "\n" + sim.lines[1] + "\n" + sim.lines[2] + "\n");
  EXPECT_THAT(sim.lines[0], ::testing::MatchesRegex("COM5=/dev/pts/[0-9]+"));

  // One line plays the burn in full, one plays it without switching the rate (false), and one is
  // on the faulted port.
  HostLine good(sim.ports[5]), unswitched(sim.ports[6]), dropped(sim.ports[7]);
  EXPECT_EQ(PlayBurnOverLine(good, burn), "");
  EXPECT_EQ(PlayBurnOverLine(unswitched, burn, false), "spl.bin: answer 24");  // CAN
  EXPECT_THAT(PlayBurnOverLine(dropped, burn), HasSubstr("boot.bin:"));
  // Exit 1 because two of the three boards were judged bad.
  EXPECT_EQ(sim.child->Wait(kExitMs), 1);

  const std::string com5 = sim.Result(5), com6 = sim.Result(6), com7 = sim.Result(7);
  EXPECT_EQ(Field(com5, "verdict"), "\"good\"") << com5;
  EXPECT_EQ(Field(com5, "port"), "\"" + sim.ports[5] + "\"");
  EXPECT_THAT(Field(com5, "rate_switch"),
              HasSubstr("\"requested\": 1500000, \"seen\": true, \"line_rate_at_next_item\": 1500000"));
  EXPECT_EQ(Field(com5, "start_line_rate"), "115200");
  EXPECT_THAT(com5, HasSubstr("\"file\": \"app.bin\", \"key\": \"app\", \"index\": 1, \"packets\": 5, "
                              "\"received\": 5120, \"size\": 5120, \"size_source\": \"header\", \"md5\": \"" +
                              Md5(burn.items[3].data) + "\""));
  EXPECT_THAT(Field(com5, "turnaround_us"), HasSubstr("\"count\": 7,"));  // between packets of one item

  EXPECT_EQ(Field(com6, "verdict"), "\"bad\"");
  EXPECT_THAT(Field(com6, "failure"), HasSubstr("rate switch missing: the header asks for 1500000 baud "
                                                "but the line is at 115200"));
  EXPECT_EQ(Field(com7, "verdict"), "\"bad\"");
  EXPECT_EQ(Field(com7, "failure"), "\"fault: line dropped at item 1 (boot.bin) packet 3\"");
  EXPECT_EQ(Field(com7, "faults"), "[\"drop=3\"]");

  const std::string err = sim.Stderr();
  EXPECT_THAT(err, HasSubstr("COM5 " + sim.ports[5] + ": good, 5 items"));
  EXPECT_THAT(err, HasSubstr("1 of 3 boards good; host turnaround over"));
}

// sx sends boot.bin on the pseudo-terminal after the start request. PlayBurnOverLine then goes on
// from item 1, and the result records boot.bin with index -1.
TEST(BoardSimProgramTest, LrzszSendsTheFirstItem) {
  if (access("/usr/bin/sx", X_OK) != 0) GTEST_SKIP() << "lrzsz's sx is not installed";
  const Burn burn = LegacyBurn(921600, 99);
  SimRun sim;
  sim.dir.Write("boot.bin", burn.items[0].data);
  ASSERT_TRUE(sim.Start(1, 3, {"--timeout", "30", "--c-cadence", "200"}));
  HostLine line(sim.ports[3]);
  const std::uint8_t start[] = {'2', '\r', '\n'};
  ASSERT_TRUE(line.Write(start));
  ChildProcess::Setup sender;
  sender.argv = {"sx", "-k", "-q", "-b", sim.dir.Path() + "/boot.bin"};
  sender.terminal = sim.ports[3];
  sender.stderrFile = "/dev/null";
  ChildProcess sx(sender);
  ASSERT_EQ(sx.Wait(kExitMs), 0);
  EXPECT_EQ(PlayBurnOverLine(line, burn, true, 1), "");
  EXPECT_EQ(sim.child->Wait(kExitMs), 0) << sim.Stderr();
  const std::string result = sim.Result(3);
  EXPECT_THAT(result, HasSubstr("\"file\": \"boot.bin\", \"key\": \"boot\", \"index\": -1"));
  EXPECT_THAT(result, HasSubstr("\"md5\": \"" + Md5(burn.items[0].data) + "\""));
}

TEST(BoardSimProgramTest, TimeLimitAndInterruptionStillWriteResults) {
  {
    SimRun sim;
    // No station connects, so each board only waits until the 0.3 s limit; the result is still
    // written, with finished false.
    ASSERT_TRUE(sim.Start(2, 3, {"--timeout", "0.3", "--fault", "all:slow=1"}));
    EXPECT_EQ(sim.child->Wait(kExitMs), 1);
    EXPECT_EQ(Field(sim.Result(4), "failure"), "\"time limit of 0.3 s reached: 0 start requests received\"");
    EXPECT_EQ(Field(sim.Result(4), "finished"), "false");
  }
  {
    SimRun sim;
    ASSERT_TRUE(sim.Start(1, 3, {}));
    // SIGTERM comes before any start request, and the results must still name the interruption.
    kill(sim.child->Pid(), SIGTERM);
    EXPECT_EQ(sim.child->Wait(kExitMs), 1);
    EXPECT_EQ(Field(sim.Result(3), "failure"), "\"interrupted: 0 start requests received\"");
  }
}

TEST(BoardSimProgramTest, PacedLineTakesTheTimeOfARealOne) {
  const Burn burn = LegacyBurn(2000000, 7);
  // Sleeping until each due time, or never sleeping (the benchmarks' way): never early either way.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--never-sleep"}}) {
    SCOPED_TRACE(extra.empty() ? "sleeping" : "never sleeping");
    SimRun sim;
    std::vector<std::string> args = {"--pace", "230400", "--timeout", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim.Start(1, 3, args));
    HostLine line(sim.ports[3]);
    EXPECT_EQ(PlayBurnOverLine(line, burn), "");
    EXPECT_EQ(sim.child->Wait(kExitMs), 0) << sim.Stderr();
    // Four 1029-byte packets before the switch (boot and header) cross a 230400 baud line in at
    // least 178 ms; the rest goes at 2 Mbaud.
    const double elapsed = std::stod(Field(sim.Result(3), "elapsed_ms"));
    // Ten bits a byte: 4 × 1029 × 10 × 1000 / 230400 ≈ 178.6 ms is the least time those packets
    // can take.
    EXPECT_GE(elapsed, 4 * 1029 * 10 * 1000.0 / 230400);
    // What the simulator itself added to the line time, for the benchmarks.
    EXPECT_NE(sim.Stderr().find("paced lines: host turnaround mean"), std::string::npos)
        << sim.Stderr();
    std::printf("paced burn took %.1f ms\n", elapsed);
  }
}

// A simulator that never sleeps ends when the program that started it dies, rather than spinning
// until its time limit.
TEST(BoardSimProgramTest, NeverSleepingSimulatorEndsWithItsStarter) {
  TempDir dir;
  const std::string out = dir.Path() + "/out.txt";
  // The shell starts the simulator, waits until it is ready and leaves it behind.
  const std::string script = "\"$0\" \"$@\" >" + out + " 2>&1 & "
                             "until grep -q ready " + out + "; do sleep 0.02; done";
  ChildProcess::Setup setup;
  setup.argv = {"/bin/sh", "-c", script, BOARD_SIM_PROGRAM, "--ports-file",
                dir.Path() + "/ports.txt", "--results", dir.Path() + "/results", "--pace",
                "115200", "--never-sleep", "--timeout", "600"};
  ChildProcess starter(setup);
  // Exit 0 means the shell saw "ready" and has ended, leaving the simulator without its starter.
  ASSERT_EQ(starter.Wait(kExitMs), 0);
  std::string result;
  // Polls every 20 ms for up to 1000 tries (20 s) for the result written when the simulator gives
  // up, far short of its 600 s limit.
  for (int i = 0; i < 1000 && result.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result = dir.Read("results/COM3.json");
  }
  EXPECT_THAT(Field(result, "failure"), HasSubstr("the program that started the simulator is gone"));
}

}  // namespace
}  // namespace boardsim_test
