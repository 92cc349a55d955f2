// The station's serial control over pseudo-terminals: settings read back from the kernel, rate
// changes, full-duplex streams, two ports, unplugging, and reading on the slot's own thread.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "byte_inbox.h"
#include "line_probe.h"
#include "pty_device.h"
#include "test_environment.h"
#include "serial/SerialControl.h"
#include "zemora/sinks.h"
#include "sink_capture.h"

using namespace std::chrono_literals;
using corvane_test::PtyDevice;

namespace {

// Whether this kernel's pseudo-terminals keep a character format other than 8 bits without parity
// (recent kernels force CS8 and no parity on them).
bool PtyKeepsCharacterFormat() {
  PtyDevice pty;
  termios tio{};
  ::tcgetattr(pty.Master(), &tio);
  tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
  ::tcsetattr(pty.Master(), TCSANOW, &tio);
  ::tcgetattr(pty.Master(), &tio);
  return (tio.c_cflag & CSIZE) == CS7 && (tio.c_cflag & PARENB);
}

// The station's reader: the slot's own thread waits for input on the line and takes it (the
// serial control runs no reader thread of its own).
class Collector {
 public:
  explicit Collector(SerialControl& control) : control_(control) {
    worker_ = std::thread([this] { Run(); });
  }
  ~Collector() {
    stop_ = true;
    control_.WakeWaiter();
    worker_.join();
  }
  // Waits until `size` bytes have come or nothing arrives for the limit.
  std::vector<unsigned char> Take(std::size_t size, std::chrono::milliseconds limit = 5000ms) {
    return inbox_.Take(size, limit);
  }
  int LineLostEvents() const { return lineLost_; }

 private:
  void Run() {
    while (!stop_) {
      const auto woken = control_.WaitForInput(std::chrono::steady_clock::now() + 100ms);
      if (woken != SerialControl::InputWait::Arrived) continue;
      const short event = control_.GetCommEvent();
      if (event == kCommEventLineLost) ++lineLost_;
      if (event != kCommEventReceive) continue;
      std::vector<unsigned char> got;
      control_.ReadComm(got);
      inbox_.Add(got.data(), got.size());
    }
  }

  SerialControl& control_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lineLost_{0};
  std::thread worker_;
  corvane_test::ByteInbox inbox_;
};

SerialControlOptions QuickOptions(const std::map<int, std::string>& devices) {
  SerialControlOptions options;
  options.reopenWait = 30ms;
  options.settleWait = 1ms;
  options.writeStallLimit = 2000ms;
  options.resolveDevice = [devices](int com) {
    auto it = devices.find(com);
    return it == devices.end() ? std::string() : it->second;
  };
  return options;
}

struct Expected {
  const char* text;
  unsigned rate;
  speed_t code;  // the classic code tcgetattr reports, B0 for a rate set as a number
  tcflag_t size;
  tcflag_t parity;  // PARENB | PARODD | CMSPAR bits
  bool twoStop;
};

void ExpectLine(int master, const Expected& e, bool formatKept) {
  termios tio{};
  ASSERT_EQ(::tcgetattr(master, &tio), 0);
  const ProbedLine probed = ProbeLine(master);
  EXPECT_EQ(probed.rate, e.rate);
  EXPECT_EQ(probed.numericRate, e.code == B0);
  if (e.code != B0) {
    EXPECT_EQ(cfgetospeed(&tio), e.code);
  }
  EXPECT_EQ(bool(tio.c_cflag & CSTOPB), e.twoStop);
  if (formatKept) {
    EXPECT_EQ(tio.c_cflag & CSIZE, e.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), e.parity);
  } else {
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  }
  // Raw: no line editing, echo, signals, output processing, translation or flow control.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
}

}  // namespace

TEST(CommSettingsText, FormatAndParse) {
  EXPECT_EQ(MakeCommSettings(921600, 'N', 8, 1), "921600, N, 8, 1");
  EXPECT_EQ(MakeCommSettings(115200, 'e', 7, 2), "115200, e, 7, 2");
  CommSettings s;
  std::string error;
  ASSERT_TRUE(ParseCommSettings(" 380400 ,e,7, 1.5 ", &s, &error)) << error;
  EXPECT_EQ(s.baudRate, 380400u);
  EXPECT_EQ(s.parity, 'E');
  EXPECT_EQ(s.dataBits, 7u);
  EXPECT_EQ(s.stopHalves, 3u);
  for (const std::string& bad :
       {std::string("115200, X, 8, 1"), std::string("115200, N, 9, 1"),
        std::string("115200, N, 4, 1"), std::string("115200, N, 8, 3"),
        std::string("fast, N, 8, 1"), std::string("0, N, 8, 1"), std::string("115200 N 8 1"),
        std::string(""), std::string("115200, N, 8, 1, 1"), std::string("-9600, N, 8, 1"),
        MakeCommSettings(115200, '\0', 8, 1)}) {
    EXPECT_FALSE(ParseCommSettings(bad, &s, &error)) << bad;
    EXPECT_NE(error.find("invalid settings"), std::string::npos);
  }
}

TEST(SerialControl, OpenAppliesSettingsTextAndReopens) {
  const bool formatKept = PtyKeepsCharacterFormat();
  if (!formatKept)
    std::printf(
        "note: this kernel's pseudo-terminals force 8 bits without parity; "
        "only rate, stop bits and raw mode can be read back\n");
  PtyDevice pty;
  corvane_test::SinkCapture traces;
  SerialControl control(QuickOptions({{5, pty.Device()}}));
  const Expected cases[] = {
      {"115200, N, 8, 1", 115200, B115200, CS8, 0, false},
      {"380400, E, 7, 1", 380400, B0, CS7, PARENB, false},
      {"1500000, o, 8, 2", 1500000, B1500000, CS8, PARENB | PARODD, true},
      {"921600,N,8,1", 921600, B921600, CS8, 0, false},
      {"9600, S, 7, 2", 9600, B9600, CS7, PARENB | CMSPAR, true},
      {"57600, M, 5, 1.5", 57600, B57600, CS5, PARENB | PARODD | CMSPAR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto started = std::chrono::steady_clock::now();
    const bool wasOpen = control.IsOpen();
    ASSERT_TRUE(control.OpenPort(5, c.text)) << control.LastError();
    // A port left open is closed and the reopen wait passes first.
    if (wasOpen) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    }
    EXPECT_TRUE(control.IsOpen());
    EXPECT_EQ(control.GetCommPort(), 5);
    EXPECT_EQ(control.GetSettings(), c.text);
    EXPECT_FALSE(control.LowLatency());  // pseudo-terminals have no low-latency mode
    ExpectLine(pty.Master(), c, formatKept);
    EXPECT_TRUE(traces.TraceContains(std::string("COM put_setting ") + c.text + " port:5 \n"));
  }
  EXPECT_TRUE(traces.TraceContains("COM5 low latency not in effect"));
  EXPECT_TRUE(control.ClosePort());
  EXPECT_FALSE(control.IsOpen());
  EXPECT_FALSE(control.ClosePort());
  EXPECT_TRUE(control.OpenPort(5, "115200, N, 8, 1")) << control.LastError();
}

TEST(SerialControl, RateChangeOnAnOpenPort) {
  PtyDevice pty;
  SerialControl control(QuickOptions({{3, pty.Device()}}));
  ASSERT_TRUE(control.OpenPort(3, "115200, N, 8, 1"));
  Collector collector(control);
  ASSERT_TRUE(control.PutSettings("1500000, N, 8, 1")) << control.LastError();
  EXPECT_EQ(ProbeLine(pty.Master()).rate, 1500000u);
  ASSERT_TRUE(control.PutSettings("380400, N, 8, 1")) << control.LastError();
  EXPECT_EQ(ProbeLine(pty.Master()).rate, 380400u);
  EXPECT_TRUE(ProbeLine(pty.Master()).numericRate);
  // A refused text leaves the line as it was.
  EXPECT_FALSE(control.PutSettings("380400, Q, 8, 1"));
  EXPECT_NE(control.LastError().find("invalid settings"), std::string::npos);
  EXPECT_EQ(control.GetSettings(), "380400, N, 8, 1");
  EXPECT_EQ(ProbeLine(pty.Master()).rate, 380400u);
  // The line still carries data after the changes.
  ASSERT_TRUE(pty.Write("after"));
  const auto got = collector.Take(5);
  EXPECT_EQ(std::string(got.begin(), got.end()), "after");
  control.ClosePort();
  EXPECT_FALSE(control.PutSettings("115200, N, 8, 1"));
}

TEST(SerialControl, OpenFailuresAreReported) {
  PtyDevice pty;
  SerialControl control(
      QuickOptions({{1, pty.Device()}, {2, "/nonexistent/ttyUSB7"}, {3, "/dev/null"}}));
  struct Case {
    int com;
    const char* settings;
    const char* reason;
  } cases[] = {
      {1, "115200, X, 8, 1", "invalid settings"},
      {1, "115200, N, 8", "invalid settings"},
      {1, "", "invalid settings"},
      {9, "115200, N, 8, 1", "not a known serial port"},
      {2, "115200, N, 8, 1", "No such file"},
      {3, "115200, N, 8, 1", "TCGETS2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.com) + " " + c.settings);
    EXPECT_FALSE(control.OpenPort(c.com, c.settings));
    EXPECT_FALSE(control.IsOpen());
    EXPECT_NE(control.LastError().find(c.reason), std::string::npos) << control.LastError();
  }
  // A port in use elsewhere cannot be opened a second time.
  SerialControl first(QuickOptions({{1, pty.Device()}}));
  ASSERT_TRUE(first.OpenPort(1, "115200, N, 8, 1"));
  EXPECT_FALSE(control.OpenPort(1, "115200, N, 8, 1"));
  EXPECT_NE(control.LastError().find("busy"), std::string::npos) << control.LastError();
}

TEST(SerialControl, InputWaitingBeforeOpenIsDiscarded) {
  PtyDevice pty;
  ASSERT_TRUE(pty.Write("stale bytes"));
  SerialControl control(QuickOptions({{4, pty.Device()}}));
  ASSERT_TRUE(control.OpenPort(4, "115200, N, 8, 1"));
  Collector collector(control);
  ASSERT_TRUE(pty.Write("fresh"));
  const auto got = collector.Take(5);
  EXPECT_EQ(std::string(got.begin(), got.end()), "fresh");
}

TEST(SerialControl, MebibyteBothWaysAtOnce) {
  const uint32_t seed = corvane_test::Seed();
  const auto toPort = corvane_test::RandomBytes(1 << 20, seed);
  const auto fromPort = corvane_test::RandomBytes(1 << 20, seed + 1);
  PtyDevice pty;
  SerialControl control(QuickOptions({{6, pty.Device()}}));
  ASSERT_TRUE(control.OpenPort(6, "1500000, N, 8, 1"));
  Collector collector(control);

  std::vector<unsigned char> boardGot;
  std::thread board([&] { boardGot = pty.Exchange(toPort, fromPort.size()); });
  // Written in the station's packet size.
  for (std::size_t at = 0; at < fromPort.size(); at += 1029) {
    const std::size_t n = std::min<std::size_t>(1029, fromPort.size() - at);
    ASSERT_TRUE(control.WriteComm(fromPort.data() + at, n)) << control.LastError();
  }
  const auto got = collector.Take(toPort.size());
  board.join();
  EXPECT_TRUE(got == toPort) << "port received " << got.size() << " bytes";
  EXPECT_TRUE(boardGot == fromPort) << "board received " << boardGot.size() << " bytes";
}

TEST(SerialControl, TwoPortsEachGetOnlyTheirOwnBytes) {
  PtyDevice ptyA, ptyB;
  const auto options = QuickOptions({{1, ptyA.Device()}, {2, ptyB.Device()}});
  SerialControl a(options), b(options);
  ASSERT_TRUE(a.OpenPort(1, "115200, N, 8, 1"));
  ASSERT_TRUE(b.OpenPort(2, "921600, N, 8, 1"));
  Collector ca(a), cb(b);
  const uint32_t seed = corvane_test::Seed();
  const auto bytesA = corvane_test::RandomBytes(100000, seed), bytesB = corvane_test::RandomBytes(70000, seed + 7);
  std::thread wa([&] { ptyA.Write(bytesA.data(), bytesA.size()); });
  std::thread wb([&] { ptyB.Write(bytesB.data(), bytesB.size()); });
  ASSERT_TRUE(a.WriteComm(reinterpret_cast<const unsigned char*>("to A"), 4));
  ASSERT_TRUE(b.WriteComm(reinterpret_cast<const unsigned char*>("to B"), 4));
  wa.join();
  wb.join();
  EXPECT_TRUE(ca.Take(bytesA.size()) == bytesA);
  EXPECT_TRUE(cb.Take(bytesB.size()) == bytesB);
  const auto outA = ptyA.Read(4), outB = ptyB.Read(4);
  EXPECT_EQ(std::string(outA.begin(), outA.end()), "to A");
  EXPECT_EQ(std::string(outB.begin(), outB.end()), "to B");
}

TEST(SerialControl, WritesFromSeveralThreadsStayWhole) {
  PtyDevice pty;
  SerialControl control(QuickOptions({{1, pty.Device()}}));
  ASSERT_TRUE(control.OpenPort(1, "115200, N, 8, 1"));
  constexpr int kThreads = 4, kBlocks = 50, kBlock = 1029;
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::vector<unsigned char> block(kBlock, static_cast<unsigned char>('a' + t));
      for (int i = 0; i < kBlocks; ++i)
        if (!control.WriteComm(block)) ++failures;
    });
  }
  const auto got = pty.Read(std::size_t(kThreads) * kBlocks * kBlock);
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(got.size(), std::size_t(kThreads) * kBlocks * kBlock);
  for (std::size_t at = 0; at < got.size(); at += kBlock)
    for (std::size_t i = 1; i < kBlock; ++i) ASSERT_EQ(got[at + i], got[at]) << "block at " << at;
}

TEST(SerialControl, UnpluggedLineFailsCleanly) {
  auto pty = std::make_unique<PtyDevice>();
  SerialControl control(QuickOptions({{8, pty->Device()}}));
  ASSERT_TRUE(control.OpenPort(8, "115200, N, 8, 1"));
  Collector collector(control);
  ASSERT_TRUE(pty->Write("last words"));
  ASSERT_EQ(collector.Take(10).size(), 10u);
  pty->Unplug();
  for (int i = 0; i < 500 && collector.LineLostEvents() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(collector.LineLostEvents(), 1);
  EXPECT_EQ(control.GetCommEvent(), kCommEventLineLost);
  std::vector<unsigned char> bytes;
  EXPECT_FALSE(control.ReadComm(bytes));
  EXPECT_FALSE(control.WriteComm(reinterpret_cast<const unsigned char*>("x"), 1));
  EXPECT_NE(control.LastError().find("lost"), std::string::npos) << control.LastError();
  EXPECT_FALSE(control.PutSettings("9600, N, 8, 1"));
  EXPECT_TRUE(control.IsOpen());
  EXPECT_TRUE(control.ClosePort());
  // The device is gone for good: opening it again fails, without a crash.
  pty.reset();
  EXPECT_FALSE(control.OpenPort(8, "115200, N, 8, 1"));
}

// The thread that reads may also write, and close or destroy the control, without waiting on
// itself.
TEST(SerialControl, ReadingThreadMayReadWriteAndClose) {
  PtyDevice pty;
  SerialControl control(QuickOptions({{2, pty.Device()}}));
  ASSERT_TRUE(control.OpenPort(2, "115200, N, 8, 1"));
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    std::string echoed;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (echoed.size() < 4 &&
           control.WaitForInput(deadline) != SerialControl::InputWait::TimedOut) {
      auto got = control.ReadComm();
      for (auto& b : got) b = static_cast<unsigned char>(std::toupper(b));
      if (!got.empty() && control.WriteComm(got)) echoed.append(got.begin(), got.end());
    }
    closed = control.ClosePort();
  });
  ASSERT_TRUE(pty.Write("echo"));
  const auto back = pty.Read(4);
  reader.join();
  EXPECT_EQ(std::string(back.begin(), back.end()), "ECHO");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(control.IsOpen());
}

TEST(SerialControl, DestroyedOnItsReadingThread) {
  PtyDevice pty;
  auto control = std::make_unique<SerialControl>(QuickOptions({{2, pty.Device()}}));
  ASSERT_TRUE(control->OpenPort(2, "115200, N, 8, 1"));
  std::atomic<bool> arrived{false};
  std::thread reader([&] {
    arrived = control->WaitForInput(std::chrono::steady_clock::now() + 5s) ==
              SerialControl::InputWait::Arrived;
    control.reset();
  });
  ASSERT_TRUE(pty.Write("x"));
  reader.join();
  EXPECT_TRUE(arrived);
  // The device is released with the control.
  SerialControl probe(QuickOptions({{2, pty.Device()}}));
  EXPECT_TRUE(probe.OpenPort(2, "115200, N, 8, 1")) << probe.LastError();
}

TEST(SerialControl, RegisterCommControlOnlyTraces) {
  corvane_test::SinkCapture sinks;
  RegisterCommControl();
  EXPECT_TRUE(sinks.TraceContains("nothing to register"));
}

// The owner's thread reads: it waits for bytes, a wake-up or a deadline, and every way a wait
// can end leaves the next one sound.
TEST(SerialControl, OwnerThreadReadsTheLine) {
  using Wait = SerialControl::InputWait;
  const auto in = [](std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; };
  const auto never = std::chrono::steady_clock::time_point::max();
  auto pty = std::make_unique<PtyDevice>();
  SerialControlOptions options = QuickOptions({{5, pty->Device()}});
  SerialControl control(options);
  // Bytes received until `size` have come, as the owner's loop would take them.
  const auto take = [&](std::size_t size) {
    std::string got;
    while (got.size() < size) {
      const Wait woken = control.WaitForInput(in(5000ms));
      if (woken == Wait::TimedOut) break;
      const auto bytes = control.ReadComm();
      got.append(bytes.begin(), bytes.end());
    }
    return got;
  };

  // No port: a wake-up, the deadline, or a port opened by another thread end the wait.
  EXPECT_EQ(control.WaitForInput(in(20ms)), Wait::TimedOut);
  control.WakeWaiter();
  EXPECT_EQ(control.WaitForInput(never), Wait::Woken);
  // Whether the open comes while the owner waits without a line or (on a slow machine) before
  // its wait, the owner then waits on the new line and gets its bytes well before the deadline.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(control.OpenPort(5, "115200, N, 8, 1")) << control.LastError();
    EXPECT_TRUE(pty->Write("first"));
  });
  EXPECT_EQ(take(5), "first");
  opener.join();
  EXPECT_EQ(control.WaitForInput(in(20ms)), Wait::TimedOut);
  EXPECT_FALSE(control.PollInput());
  ASSERT_TRUE(pty->Write("polled"));
  for (int i = 0; i < 500 && !control.PollInput(); ++i) std::this_thread::sleep_for(2ms);
  std::string polled;
  for (int i = 0; i < 500 && polled.size() < 6; ++i) {
    const auto bytes = control.ReadComm();
    polled.append(bytes.begin(), bytes.end());
    if (polled.size() < 6) control.PollInput();
  }
  EXPECT_EQ(polled, "polled");

  // A wake-up from another thread ends a wait on the open line.
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    control.WakeWaiter();
  });
  EXPECT_EQ(control.WaitForInput(never), Wait::Woken);
  waker.join();

  // A close from another thread ends the wait and does not wait for it.
  // Should the close come before the wait (a slow machine), a later wake-up ends the wait
  // instead; a close that left the owner waiting would itself wait for the deadline.
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(control.ClosePort());
    for (int i = 0; i < 400 && !returned; ++i) std::this_thread::sleep_for(5ms);
    if (!returned) control.WakeWaiter();
  });
  EXPECT_EQ(control.WaitForInput(in(10000ms)), Wait::Woken);
  returned = true;
  closer.join();
  EXPECT_FALSE(control.IsOpen());

  // The line lost: reported once; later waits sleep to their deadline instead of spinning.
  ASSERT_TRUE(control.OpenPort(5, "115200, N, 8, 1")) << control.LastError();
  ASSERT_TRUE(pty->Write("bye"));
  EXPECT_EQ(take(3), "bye");
  pty->Unplug();
  EXPECT_EQ(control.WaitForInput(in(5000ms)), Wait::Arrived);
  EXPECT_EQ(control.GetCommEvent(), kCommEventLineLost);
  EXPECT_EQ(control.WaitForInput(in(20ms)), Wait::TimedOut);
  EXPECT_FALSE(control.WriteComm(reinterpret_cast<const unsigned char*>("x"), 1));
  EXPECT_TRUE(control.ClosePort());
}
