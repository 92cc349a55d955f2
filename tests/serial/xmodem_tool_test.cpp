// corvane-xmodem against lrzsz's rx and sx over a null-modem cable of two pseudo-terminals
// (socat), and its command-line behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "pty_device.h"
#include "temp_dir.h"
#include "test_environment.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

using namespace std::chrono_literals;

namespace {

const std::string kTool = CORVANE_XMODEM_PATH;

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

// Waits until a file holds the text (a child's progress line).
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (ReadWholeFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A child process with its standard streams on files (or input and output both on one terminal);
// killed and reaped if still running.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& in, const std::string& out,
        const std::string& err, std::vector<std::string> extraEnv = {},
        const std::string& folder = "")
      : process_(Setup(std::move(args), in, out, err, std::move(extraEnv), folder)) {}
  ~Child() { Kill(); }
  bool Started() const { return process_.Started(); }
  // Exit status, or -1 when it did not end within the limit.
  int Wait(std::chrono::milliseconds limit) { return process_.Wait(limit).value_or(-1); }
  void Kill() { process_.Finish(0ms); }

 private:
  static corvane_test::ChildProcess::Setup Setup(std::vector<std::string> args,
                                                 const std::string& in, const std::string& out,
                                                 const std::string& err,
                                                 std::vector<std::string> extraEnv,
                                                 const std::string& folder) {
    corvane_test::ChildProcess::Setup setup;
    setup.argv = std::move(args);
    if (in == out) {
      setup.terminal = in;
    } else {
      setup.stdoutFile = out;  // and standard input from /dev/null, the only other input used
    }
    setup.stderrFile = err;
    setup.environment = std::move(extraEnv);
    setup.folder = folder;
    return setup;
  }

  corvane_test::ChildProcess process_;
};

// Two pseudo-terminals joined by socat: whatever is written to one end comes out of the other.
class NullModem {
 public:
  explicit NullModem(const TempDir& dir)
      : a_(dir.File("line-a")),
        b_(dir.File("line-b")),
        socat_({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_}, "/dev/null",
               "/dev/null", dir.File("socat.err")) {
    for (int i = 0; i < 500 && !(std::filesystem::exists(a_) && std::filesystem::exists(b_)); ++i)
      std::this_thread::sleep_for(10ms);
  }
  bool Ready() const { return std::filesystem::exists(a_) && std::filesystem::exists(b_); }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  std::string a_, b_;
  Child socat_;
};

int RunTool(const TempDir& dir, std::vector<std::string> args, std::string* err = nullptr,
            std::chrono::milliseconds limit = 10s) {
  args.insert(args.begin(), kTool);
  const std::string errPath = dir.File("tool.err"), outPath = dir.File("tool.out");
  std::filesystem::remove(outPath);
  Child tool(args, "/dev/null", outPath, errPath);
  const int status = tool.Wait(limit);
  if (err) *err = ReadWholeFile(errPath) + ReadWholeFile(outPath);
  return status;
}

}  // namespace

TEST(XmodemTool, CommandLine) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(RunTool(dir, {"--help"}, &out), 0);
  EXPECT_NE(out.find("Usage: corvane-xmodem send|recv --port DEVICE|COMn"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{}, 2, "expected send|recv"},
      {{"send", "--port", "/dev/null"}, 2, "expected send|recv and one FILE"},
      {{"push", "--port", "/dev/null", "f"}, 2, "must be send or recv"},
      {{"send", "f"}, 2, "--port is required"},
      {{"send", "--port"}, 2, "--port needs"},
      {{"send", "--port", "x", "--baud", "fast", "f"}, 2, "--baud needs"},
      {{"send", "--port", "x", "--baud", "0", "f"}, 2, "--baud needs"},
      {{"send", "--port", "x", "--timeout", "-1", "f"}, 2, "--timeout needs"},
      {{"send", "--port", "x", "--fast", "f"}, 2, "unknown option --fast"},
      {{"send", "--port", "COM250", "f"}, 1, "COM250 is not a known serial port"},
      {{"recv", "--port", dir.File("nothing"), "f"}, 1, "cannot open"},
      {{"recv", "--port", "/dev/null", "f"}, 1, "cannot open /dev/null"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(RunTool(dir, c.args, &out), c.status);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST(XmodemTool, SilentPeerTimesOutAndFileIsLeftAlone) {
  TempDir dir;
  corvane_test::PtyDevice pty;  // nobody answers on the master side
  const std::string target = dir.Write("keep.bin", "old contents");
  std::string err;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTool(dir, {"recv", "--port", pty.Device(), "--timeout", "0.3", target}, &err), 1);
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_EQ(ReadWholeFile(target), "old contents");
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
  // The receiver asked for the transfer.
  const auto asked = pty.Read(1, 100);
  EXPECT_EQ(std::string(asked.begin(), asked.end()), "C");

  const std::string file = dir.Write("send.bin", "payload");
  EXPECT_EQ(RunTool(dir, {"send", "--port", pty.Device(), "--timeout", "0.3", file}, &err), 1);
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_EQ(RunTool(dir, {"send", "--port", pty.Device(), dir.File("missing.bin")}, &err), 1);
  EXPECT_NE(err.find("is not a readable file"), std::string::npos) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(XmodemTool, ReceivesFromSx) {
  const uint32_t seed = corvane_test::Seed();
  struct Case {
    const char* name;
    std::vector<std::string> sxOptions;
    std::vector<std::string> toolOptions;
    std::size_t size;
    std::size_t padded;
  } cases[] = {
      // sx -k sends only 1024-byte packets when the size is a multiple of 1024.
      {"1K", {"-k"}, {}, 64 * 1024, 64 * 1024},
      {"128", {}, {"--128"}, 1000, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NullModem cable(dir);
    ASSERT_TRUE(cable.Ready());
    const auto data = corvane_test::RandomBytes(c.size, seed);
    WriteBytes(dir.File("source.bin"), data);
    std::vector<std::string> sxArgs = {"sx"};
    sxArgs.insert(sxArgs.end(), c.sxOptions.begin(), c.sxOptions.end());
    sxArgs.push_back(dir.File("source.bin"));
    Child sx(sxArgs, cable.A(), cable.A(), dir.File("sx.err"));
    ASSERT_TRUE(sx.Started());
    // The port is named as COM7 through a ports file, as the station's tools name boards.
    const std::string ports = dir.Write("ports.txt", "COM7=" + cable.B() + "\n");
    std::vector<std::string> args = {kTool, "recv", "--port", "COM7", "--timeout", "20"};
    args.insert(args.end(), c.toolOptions.begin(), c.toolOptions.end());
    args.push_back(dir.File("received.bin"));
    Child tool(args, "/dev/null", dir.File("tool.out"), dir.File("tool.err"),
               {"CORVANE_PORTS_FILE=" + ports, "CORVANE_PORTS_DISCOVERY=0"});
    EXPECT_EQ(tool.Wait(60s), 0) << ReadWholeFile(dir.File("tool.err"));
    auto expected = data;
    expected.resize(c.padded, 0x1A);
    EXPECT_TRUE(ReadBytes(dir.File("received.bin")) == expected);
    EXPECT_NE(ReadWholeFile(dir.File("tool.err")).find("received"), std::string::npos);
    // Once the data is in, sx has nothing left to say.
    sx.Kill();
  }
}

// lrzsz's sx -k sends 1024-byte blocks while more than 896 bytes remain and 128-byte blocks for
// the rest: the receiver takes each block's size from its header, in either mode, so the file
// arrives whole, padded with 0x1A to the last block's end (a multiple of 128).
TEST(XmodemTool, ReceivesEverySizeFromSx1K) {
  const uint32_t seed = corvane_test::Seed();
  const std::size_t sizes[] = {0,    1,    127,  128,  129,  895,       896,
                               897,  1023, 1024, 1025, 2047, 300 * 1024};
  for (const bool small : {false, true}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (small ? " bytes, --128" : " bytes"));
      TempDir dir;
      NullModem cable(dir);
      ASSERT_TRUE(cable.Ready());
      const auto data = corvane_test::RandomBytes(size, seed + uint32_t(size));
      WriteBytes(dir.File("source.bin"), data);
      Child sx({"sx", "-k", dir.File("source.bin")}, cable.A(), cable.A(), dir.File("sx.err"));
      ASSERT_TRUE(sx.Started());
      std::vector<std::string> args = {"recv", "--port", cable.B(), "--timeout", "20"};
      if (small) args.push_back("--128");
      args.push_back(dir.File("received.bin"));
      std::string err;
      EXPECT_EQ(RunTool(dir, args, &err, 60s), 0) << err << ReadWholeFile(dir.File("sx.err"));
      auto expected = data;
      expected.resize((size + 127) / 128 * 128, 0x1A);
      EXPECT_TRUE(ReadBytes(dir.File("received.bin")) == expected)
          << ReadBytes(dir.File("received.bin")).size() << " bytes received";
      EXPECT_NE(err.find("received " + dir.File("received.bin") + " (" +
                         std::to_string(expected.size()) + " bytes)"),
                std::string::npos)
          << err;
      // sx ends once its EOT is acknowledged.
      EXPECT_EQ(sx.Wait(10s), 0) << ReadWholeFile(dir.File("sx.err"));
    }
  }
}

// A sender on the other end of the line that follows a script of block numbers.
namespace {

unsigned short Crc16(const std::string& data) {
  unsigned crc = 0;
  for (const char c : data) {
    crc ^= unsigned(static_cast<unsigned char>(c)) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return static_cast<unsigned short>(crc & 0xFFFF);
}

std::string Block(unsigned char number, const std::string& payload) {
  std::string frame(1, payload.size() == 1024 ? '\x02' : '\x01');
  frame += static_cast<char>(number);
  frame += static_cast<char>(255 - number);
  frame += payload;
  const unsigned short crc = Crc16(payload);
  frame += static_cast<char>(crc >> 8);
  frame += static_cast<char>(crc & 0xFF);
  return frame;
}

}  // namespace

// A repeated block (the sender missed an ACK) is kept once; a skipped block cancels the transfer
// and nothing is reported as received.
TEST(XmodemTool, ScriptedSenderRepeatsOrSkipsABlock) {
  struct Case {
    const char* name;
    std::vector<int> blocks;
    int status;
  } cases[] = {
      {"repeat", {1, 1, 2}, 0},
      {"skip", {1, 3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    corvane_test::PtyDevice pty;
    const std::string target = dir.File("received.bin");
    Child tool({kTool, "recv", "--port", pty.Device(), "--timeout", "5", target}, "/dev/null",
               dir.File("tool.out"), dir.File("tool.err"));
    const auto request = pty.Read(1);
    ASSERT_EQ(std::string(request.begin(), request.end()), "C");
    std::string answers;
    for (int number : c.blocks) {
      const std::string payload(number == 2 ? 128 : 1024, char('0' + number));
      ASSERT_TRUE(pty.Write(Block(static_cast<unsigned char>(number), payload)));
      const auto answer = pty.Read(1);
      ASSERT_EQ(answer.size(), 1u);
      answers += char(answer[0]);
      if (answer[0] != 0x06) break;
    }
    if (c.status == 0) {
      EXPECT_EQ(answers, "\x06\x06\x06");
      ASSERT_TRUE(pty.Write("\x04"));
      EXPECT_EQ(pty.Read(1), std::vector<unsigned char>{0x06});
      EXPECT_EQ(tool.Wait(10s), 0) << ReadWholeFile(dir.File("tool.err"));
      EXPECT_EQ(ReadWholeFile(target), std::string(1024, '1') + std::string(128, '2'));
      EXPECT_NE(ReadWholeFile(dir.File("tool.err")).find("(1152 bytes)"), std::string::npos);
    } else {
      EXPECT_EQ(answers, "\x06\x18");
      EXPECT_EQ(pty.Read(2, 500), (std::vector<unsigned char>{0x18, 0x18}));
      EXPECT_EQ(tool.Wait(10s), 1) << ReadWholeFile(dir.File("tool.err"));
      const std::string err = ReadWholeFile(dir.File("tool.err"));
      EXPECT_NE(err.find("skipped or reordered a block"), std::string::npos) << err;
      EXPECT_EQ(err.find("received "), std::string::npos) << err;
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    }
  }
}

TEST(XmodemTool, SendsToRx) {
  // rx asks three times, 14 s apart: about 30 s.
  const uint32_t seed = corvane_test::Seed();
  TempDir dir;
  NullModem cable(dir);
  ASSERT_TRUE(cable.Ready());
  const auto data = corvane_test::RandomBytes(5000, seed);
  WriteBytes(dir.File("source.bin"), data);
  Child tool({kTool, "send", "--port", cable.B(), "--baud", "1500000", "--timeout", "40",
              dir.File("source.bin")},
             "/dev/null", dir.File("tool.out"), dir.File("tool.err"));
  // rx asks only every 14 s: it starts once the tool listens, so no request is missed.
  ASSERT_TRUE(WaitForText(dir.File("tool.err"), "waiting for the receiver"));
  // rx takes only names without a folder.
  Child rx({"rx", "-c", "received.bin"}, cable.A(), cable.A(), dir.File("rx.err"), {}, dir.Path());
  ASSERT_TRUE(rx.Started());
  const int status = tool.Wait(120s);
  const std::string toolErr = ReadWholeFile(dir.File("tool.err"));
  EXPECT_EQ(status, 0) << toolErr;
  EXPECT_NE(toolErr.find("sent 5/5 packets (100%)"), std::string::npos) << toolErr;
  EXPECT_EQ(rx.Wait(10s), 0) << ReadWholeFile(dir.File("rx.err"));
  auto expected = data;
  expected.resize(5 * 1024, 0x1A);
  EXPECT_TRUE(ReadBytes(dir.File("received.bin")) == expected);
}

TEST(XmodemTool, SendCompletesOnlyWhenTheEndIsAcknowledged) {
  struct Case {
    const char* name;
    std::string answersToEot;  // what the receiver says to each EOT, in turn
    int status;
    const char* says;
  } cases[] = {
      {"ack", "\x06", 0, "sent "},
      {"nak then ack", "\x15\x06", 0, "sent "},
      // Every packet was acknowledged; only the note tells the EOT went unanswered.
      {"silence", "", 0, "did not acknowledge the end"},
      {"cancel", "\x18", 1, "cancelled at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    corvane_test::PtyDevice pty;
    const std::string file = dir.Write("one.bin", std::string(100, 'd'));
    Child tool({kTool, "send", "--port", pty.Device(), "--timeout", "0.5", file}, "/dev/null",
               dir.File("tool.out"), dir.File("tool.err"));
    ASSERT_TRUE(WaitForText(dir.File("tool.err"), "waiting for the receiver"));
    ASSERT_TRUE(pty.Write("CCC"));
    const auto packet = pty.Read(1029);
    ASSERT_EQ(packet.size(), 1029u);
    EXPECT_EQ(packet[0], 0x02);
    ASSERT_TRUE(pty.Write("\x06"));
    for (char answer : c.answersToEot) {
      const auto eot = pty.Read(1);
      ASSERT_EQ(eot.size(), 1u);
      EXPECT_EQ(eot[0], 0x04);
      ASSERT_TRUE(pty.Write(&answer, 1));
    }
    EXPECT_EQ(tool.Wait(10s), c.status) << ReadWholeFile(dir.File("tool.err"));
    EXPECT_NE(ReadWholeFile(dir.File("tool.err")).find(c.says), std::string::npos);
  }
}
