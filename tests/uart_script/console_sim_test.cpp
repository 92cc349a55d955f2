// The console simulator checked on its own: its partition tables, and its XMODEM receiver
// against an independent sender (lrzsz's sx), so that the script tests stand on firm ground.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <random>

#include "child_process.h"
#include "console.h"
#include "flash.h"
#include "script_test_support.h"

namespace {

using namespace uart_script_test;
using corvane_test::ChildProcess;
using corvane_test::ReadWholeFile;
using namespace std::chrono_literals;

TEST(ConsoleSimPartitions, ParsesTheTable) {
  struct Case {
    std::string text;
    std::vector<console_sim::Partition> parts;  // empty: refused
  };
  const uint64_t device = 64ull << 20;
  const Case cases[] = {
      {"mtdparts=nand0:1m(boot),4m(kernel),-(rootfs)",
       {{"boot", 0, 1 << 20}, {"kernel", 1 << 20, 4 << 20}, {"rootfs", 5 << 20, device - (5 << 20)}}},
      {"nand0:0x20000@0x40000(env)ro,128k(data)", {{"env", 0x40000, 0x20000}, {"data", 0x60000, 0x20000}}},
      {"nand0:-(all)", {{"all", 0, device}}},
      {"nand0:-(a),1m(b)", {}},        // the rest must be last
      {"nand0:65m(big)", {}},          // past the device
      {"1m(boot)", {}},                // no device id
      {"nand0:1m(boot", {}},           // name not closed
      {"nand0:", {}},
      {"nand0:1m(a);nand1:1m(b)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto parts = console_sim::ParseMtdparts(c.text, device, &error);
    if (c.parts.empty()) {
      EXPECT_FALSE(parts.has_value());
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << error;
    ASSERT_EQ(parts->size(), c.parts.size());
    for (size_t i = 0; i < parts->size(); ++i) {
      EXPECT_EQ((*parts)[i].name, c.parts[i].name);
      EXPECT_EQ((*parts)[i].offset, c.parts[i].offset);
      EXPECT_EQ((*parts)[i].size, c.parts[i].size);
    }
  }
}

TEST(ConsoleSimFlash, ProgrammingOnlyClearsBits) {
  console_sim::Nand nand(1 << 20, 0x20000);
  std::string error;
  const uint8_t first[2] = {0x0F, 0xF0};
  const uint8_t second[2] = {0x3C, 0x3C};
  ASSERT_TRUE(nand.Write(0x20010, first, 2, &error));
  ASSERT_TRUE(nand.Write(0x20010, second, 2, &error));
  uint8_t read[3] = {};
  ASSERT_TRUE(nand.Read(0x20010, read, 3, &error));
  EXPECT_EQ(read[0], 0x0C);
  EXPECT_EQ(read[1], 0x30);
  EXPECT_EQ(read[2], 0xFF);
  EXPECT_FALSE(nand.Erase(0x20010, 0x20000, &error));  // not block-aligned
  ASSERT_TRUE(nand.Erase(0x20000, 0x20000, &error));
  ASSERT_TRUE(nand.Read(0x20010, read, 2, &error));
  EXPECT_EQ(read[0], 0xFF);
  EXPECT_FALSE(nand.Write((1 << 20) - 1, first, 2, &error));  // past the end
}

class Terminal {
 public:
  explicit Terminal(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  // Reads until the text has arrived; returns everything read, or "" at the time limit.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return "";
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// loadx receives from sx (1 KiB packets, CRC), and md5sum over the file's size shows the bytes.
TEST(ConsoleSimLoadx, ReceivesFromAnIndependentSender) {
  TempDir dir;
  const uint32_t seed = 99;
  std::cout << "[ seed     ] " << seed << std::endl;
  std::mt19937 gen(seed);
  std::string item;
  for (int i = 0; i < 3000; ++i) item += static_cast<char>(gen() & 0xFF);
  item.back() = 0x42;
  const std::string file = dir.Write("item.bin", item);

  ChildProcess::Setup setup;
  setup.argv = {CONSOLE_SIM_PROGRAM, "--c-interval-ms", "100", "--busy-ms", "5", "--exit-on-eof",
                "--verbose"};
  setup.stdinPipe = true;
  setup.captureStdout = true;
  setup.stderrFile = dir.File("console.log");
  ChildProcess console(setup);
  const auto device = console.ReadLine(10s);
  ASSERT_TRUE(device.has_value());
  Terminal line(*device);
  ASSERT_GE(line.fd(), 0);

  line.Send("\r");
  ASSERT_NE(line.ReadUntil("=> ", 5s), "");
  line.Send("loadx 0x40200000\r");
  ASSERT_NE(line.ReadUntil("bps...\r\n", 5s), "");

  ChildProcess::Setup sender;
  sender.argv = {"/usr/bin/sx", "-X", "-k", "-q", file};
  sender.stdinFd = line.fd();
  sender.stderrFile = dir.File("sx.log");
  ChildProcess sx(sender);
  ASSERT_TRUE(sx.Started());
  EXPECT_EQ(sx.Wait(60s), 0) << ReadWholeFile(dir.File("sx.log"));

  // The sender may have read the console's closing lines, prompt included, itself: then Ctrl-C
  // asks the console for a fresh prompt (an empty line would run loadx again).
  if (line.ReadUntil("=> ", 2s).empty()) {
    line.Send("\x03");
    ASSERT_NE(line.ReadUntil("=> ", 5s), "");
  }
  EXPECT_NE(ReadWholeFile(dir.File("console.log")).find("loadx: 3000 bytes in 3 packets"),
            std::string::npos);
  line.Send("md5sum 0x40200000 0xbb8\r");
  const std::string reply = line.ReadUntil("\r\n=> ", 5s);
  EXPECT_NE(reply.find("md5 for 40200000 ... 40200bb7 ==> " + Md5Hex(item)), std::string::npos)
      << reply;
}

}  // namespace
