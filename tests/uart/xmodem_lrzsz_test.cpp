// The XMODEM engine against an independent implementation, lrzsz, over a real pseudo-terminal
// pair: the test is the host that reads the line and feeds the engine byte by byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "uart/TarvikXmoderm.h"
#include "uart/UartApp.h"
#include "child_process.h"
#include "pty_device.h"
#include "uart_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The line the engine's write callback writes to (the pty's master side).
int g_lineFd = -1;

void WriteToLine(int, const char* data, int len, int, int) {
  int done = 0;
  while (done < len) {
    const ssize_t w = ::write(g_lineFd, data + done, static_cast<std::size_t>(len - done));
    if (w > 0) {
      done += static_cast<int>(w);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      return;  // the peer is gone; the test sees it in what arrives
    }
  }
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class LrzszInterop : public uart_test::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    for (const char* program : {"rx", "sx"}) {
      if (!OnPath(program)) GTEST_SKIP() << program << " (lrzsz) is not installed";
    }
    line_ = std::make_unique<corvane_test::PtyDevice>();
    g_lineFd = line_->Master();
  }

  void TearDown() override {
    if (peer_) peer_->Finish(0ms);
    peer_.reset();
    line_.reset();
    g_lineFd = -1;
    CaptureFixture::TearDown();
  }

  // Starts the peer in the temporary folder with the slave side as its standard input and
  // output, and its diagnostics in a file there.
  void StartPeer(const std::vector<std::string>& args) {
    corvane_test::ChildProcess::Setup setup;
    setup.argv = args;
    setup.stdinFd = line_->Slave();
    setup.stderrFile = Path("peer.err");
    setup.folder = dir_->Path();
    peer_ = std::make_unique<corvane_test::ChildProcess>(setup);
    ASSERT_TRUE(peer_->Started()) << "cannot start " << args[0];
    line_->CloseSlave();  // the peer holds the line now; its exit shows as the end of the line
  }

  // Bytes that arrived within the wait, empty when none did or the line is closed.
  std::string ReadLine(std::chrono::milliseconds wait) {
    pollfd p{line_->Master(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::read(line_->Master(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // Exit status of the peer, or -1 when it did not end within the wait.
  int WaitPeer(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      if (const auto status = peer_->Wait(0ms)) return *status;
      ReadLine(20ms);  // keep the line drained meanwhile
    }
    return -1;
  }

  void StopPeer() {
    ::kill(peer_->Pid(), SIGTERM);
    peer_->Wait(std::chrono::minutes(1));
  }

  std::unique_ptr<corvane_test::PtyDevice> line_;  // the peer on the slave side
  std::unique_ptr<corvane_test::ChildProcess> peer_;  // ended (if still running) with the test
};

// lrzsz's receiver asks with one "C" at once and one every 14 s, so the engine's three-"C" start
// comes about 28 s after rx starts.
TEST_F(LrzszInterop, EngineSendsFileToRx) {
  const std::string content = MakeFile("send.bin", 10 * 1024 + 300);
  StartPeer({"rx", "-c", "recv.bin"});

  UartApp app;
  app.SetWriteDataCallFunc(WriteToLine);
  app.SetPort(1);
  app.SetXmodermOperFile(WPath("send.bin"));
  int finished = 0;
  int failed = 0;
  std::string firstBytes;  // what rx said before and at the start, for a failure report
  // rx asks once every 14 s and the start detector takes its requests three at a time, so one
  // stray byte on a fresh line puts the start three requests later: allow for that (rx itself
  // gives up after 140 s).
  const auto deadline = Clock::now() + 110s;
  while (finished == 0 && failed == 0 && Clock::now() < deadline) {
    for (char b : ReadLine(100ms)) {
      if (firstBytes.size() < 16) firstBytes += b;
      const int r = app.UartDeal(static_cast<unsigned char>(b));
      if (r == 2) ++finished;
      if (r == 0) ++failed;
    }
  }
  ASSERT_EQ(failed, 0);
  ASSERT_EQ(finished, 1) << "no end of file in time; first bytes from rx: "
                         << ::testing::PrintToString(firstBytes);
  EXPECT_EQ(WaitPeer(10s), 0) << ReadFile("peer.err");

  const std::string received = ReadFile("recv.bin");
  ASSERT_GE(received.size(), content.size());
  EXPECT_EQ(received.substr(0, content.size()), content);
  EXPECT_EQ(received.substr(content.size()),
            std::string(received.size() - content.size(), '\x1A'));
  EXPECT_TRUE(Messages().empty());
}

// sx sends 128-byte blocks for a tail of 896 bytes or less: the engine takes each block's size
// from its header, so the file arrives whole, padded with 0x1A to the last 128-byte block. The
// engine leaves the EOT to its host: the peer is ended once the data is in.
TEST_F(LrzszInterop, SxSendsFileToEngine) {
  const std::string content = MakeFile("send.bin", 12 * 1024 + 300);
  const std::string padded = content + std::string(128 - 300 % 128, '\x1A');
  StartPeer({"sx", "-k", "send.bin"});

  // Ask only once sx is ready: a "C" it takes while it still starts could bring a block twice.
  const auto ready = Clock::now() + 10s;
  while (ReadFile("peer.err").find("receive command now") == std::string::npos &&
         Clock::now() < ready) {
    ReadLine(20ms);
  }

  TarvikXmoderm engine;
  engine.SetXmodermRole(TarvikXmoderm::XMODERM_RECV);
  engine.SetXmodermPackageSize(TarvikXmoderm::XMODERM_PACKAGE_1K);
  engine.SetWriteDataCallFunc(WriteToLine);
  engine.SetPort(1);
  engine.SetTransferFile(WPath("recv.bin"));
  engine.SendCheckStyle();

  auto lastAsk = Clock::now();
  bool heard = false;
  int refused = 0;
  const auto deadline = Clock::now() + 30s;
  while (ReadFile("recv.bin").size() < content.size() && Clock::now() < deadline) {
    const std::string bytes = ReadLine(100ms);
    if (!bytes.empty()) heard = true;
    for (char b : bytes) {
      if (engine.XmodermDeal(static_cast<unsigned char>(b)) == 0) ++refused;
    }
    if (!heard && Clock::now() - lastAsk > 5s) {  // the host's own retry of the start request
      engine.SendCheckStyle();
      lastAsk = Clock::now();
    }
  }
  StopPeer();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ReadFile("recv.bin"), padded) << ReadFile("peer.err");
  EXPECT_EQ(engine.ReceivedBytes(), padded.size());
}

}  // namespace
