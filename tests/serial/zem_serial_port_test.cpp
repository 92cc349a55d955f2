// The library's serial port over pseudo-terminals named in a ports file: opening by number,
// settings and their error box, per-port delivery, full-duplex streams, unplugging, probing.
#include <gtest/gtest.h>
#include <termios.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "byte_inbox.h"
#include "line_probe.h"
#include "pty_device.h"
#include "test_environment.h"
#include "temp_dir.h"
#include "uart/PortCatalogue.h"
#include "uart/ZemSerialPort.h"
#include "zemora/sinks.h"

using namespace std::chrono_literals;
using corvane_test::PtyDevice;

namespace {

// Bytes delivered to one receive function; the function takes no context, so each collector is
// its own type.
template <int Tag>
struct RecvSink {
  // Static inline, so each Tag has its own inbox that outlives a single test; SetUp clears
  // RecvSink<1> and RecvSink<2> so bytes left from an earlier test cannot satisfy a later Take.
  static inline corvane_test::ByteInbox inbox;
  static void Recv(unsigned int byte) {
    // The receive function is handed an unsigned int; only its low byte is kept, one byte per
    // call.
    const auto value = static_cast<unsigned char>(byte);
    inbox.Add(&value, 1);
  }
  // The address of Recv, passed as the owner, is how a callback-mode port finds this collector;
  // RecvSink<1> and RecvSink<2> give two distinct owners.
  static void* Owner() { return reinterpret_cast<void*>(&Recv); }
  static void Clear() { inbox.Clear(); }
  static std::vector<unsigned char> Take(std::size_t size,
                                         std::chrono::milliseconds limit = 5000ms) {
    return inbox.Take(size, limit);
  }
};

class MessageOwner : public ZemSerialPortOwner {
 public:
  // Runs on the port's monitoring thread while the test polls Messages, hence the lock.
  void OnSerialMessage(unsigned int message, unsigned int byte, unsigned int port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({message, byte, port});
  }
  struct Message {
    unsigned int message, byte, port;
  };
  // Returns a copy taken under the lock, so a caller can check its size while new messages keep
  // arriving.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

class MessageBoxes {
 public:
  // Records every box as text, title and icon in three parallel vectors; the destructor clears the
  // sink so the lambda holding this is not called after the object is gone.
  MessageBoxes() {
    Zemora::SetMessageSink(
        [this](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon) {
          std::lock_guard<std::mutex> lock(mutex_);
          texts_.push_back(text);
          titles_.push_back(title);
          icons_.push_back(icon);
        });
  }
  ~MessageBoxes() { Zemora::SetMessageSink(nullptr); }
  std::vector<std::wstring> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  // True when no box was shown; titles_[i] and icons_[i] belong to the same box because the sink
  // pushes them together.
  bool AllAreErrors() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < titles_.size(); ++i)
      if (titles_[i] != L"Application Error" || icons_[i] != Zemora::MessageIcon::Error)
        return false;
    return true;
  }
  // Polls every 2 ms, re-copying Texts each time, until some box contains part or the limit (5 s
  // by default) runs out.
  bool WaitFor(const std::wstring& part, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& text : Texts())
        if (text.find(part) != std::wstring::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> texts_, titles_;
  std::vector<Zemora::MessageIcon> icons_;
};

// Ports COM1, COM2, COM10 on pseudo-terminals, COM3 naming a missing device.
class ZemSerialPortTest : public ::testing::Test {
 protected:
  // Keeps the previous catalogue options, then lists only the ports file, with discovery and
  // environment off, so port numbers map exactly to COM1, COM2, COM10 and COM3.
  void SetUp() override {
    saved_ = PortCatalogue::DefaultOptions();
    PortCatalogueOptions options;
    options.discover = false;
    options.useEnvironment = false;
    options.portsFile = dir_.Write("ports.txt", "COM1=" + a_.Device() + "\nCOM2=" + b_.Device() +
                                                    "\nCOM10=" + c_.Device() +
                                                    "\nCOM3=" + dir_.File("gone") + "\n");
    PortCatalogue::SetDefaultOptions(options);
    RecvSink<1>::Clear();
    RecvSink<2>::Clear();
  }
  // Puts back the options saved in SetUp so later tests see the catalogue as before.
  void TearDown() override { PortCatalogue::SetDefaultOptions(saved_); }

  // Fills in 115200 8N1, a 4096-byte buffer and callback delivery, always with EV_RXCHAR; the
  // tests read 1 as opened and 0 as not.
  static int Open(ZemSerialPort& port, void* owner, unsigned number, unsigned baud = 115200,
                  char parity = 'N', unsigned data = 8, unsigned stop = 1,
                  unsigned bufferSize = 4096, RESULT_GET_TYPE type = RESULT_GET_CALLBACK) {
    return port.OpenSerialPort(type, owner, number, baud, parity, data, stop,
                               ZemSerialPort::EV_RXCHAR, bufferSize);
  }

  TempDir dir_;
  PtyDevice a_, b_, c_;
  PortCatalogueOptions saved_;
};

}  // namespace

TEST_F(ZemSerialPortTest, OpensByNumberWithTheSettings) {
  MessageBoxes boxes;
  struct Case {
    unsigned baud;
    char parity;
    unsigned data, stop;
    std::uint8_t dcbParity, dcbStop;
  } cases[] = {
      {115200, 'N', 8, 1, ZemSerialDCB::NOPARITY, ZemSerialDCB::ONESTOPBIT},
      {380400, 'e', 7, 2, ZemSerialDCB::EVENPARITY, ZemSerialDCB::TWOSTOPBITS},
      {1500000, 'O', 8, 1, ZemSerialDCB::ODDPARITY, ZemSerialDCB::ONESTOPBIT},
      {9600, 's', 6, 2, ZemSerialDCB::SPACEPARITY, ZemSerialDCB::TWOSTOPBITS},
  };
  ZemSerialPort port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    // Number 10 is COM10, the device of c_; the same port object is reopened for each case without
    // a close in between.
    ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 10, c.baud, c.parity, c.data, c.stop), 1);
    EXPECT_EQ(port.GetPortNO(), 10);
    const ZemSerialDCB dcb = port.GetDCB();
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.ByteSize, c.data);
    EXPECT_EQ(dcb.Parity, c.dcbParity);
    EXPECT_EQ(dcb.StopBits, c.dcbStop);
    // The master side of the pseudo-terminal must see the rate set, and the flags below must show
    // CSTOPB only for two stop bits, no RTS/CTS or XON/XOFF flow control, and non-canonical input.
    EXPECT_EQ(ProbeLine(c_.Master()).rate, c.baud);
    termios tio{};
    ASSERT_EQ(::tcgetattr(c_.Master(), &tio), 0);
    EXPECT_EQ(bool(tio.c_cflag & CSTOPB), c.stop == 2);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);
  }
  EXPECT_TRUE(boxes.Texts().empty());
  EXPECT_EQ(port.GetWriteBufferSize(), 4096u);
  // Closing an already closed port also returns 1.
  EXPECT_EQ(port.CloseSerivalPort(), 1);
  EXPECT_EQ(port.CloseSerivalPort(), 1);
}

// Three ways to fail: number 4 is absent from the ports file, COM3 names a missing device, and
// COM1 is already held by first; none shows a box.
TEST_F(ZemSerialPortTest, PortsThatCannotBeOpenedGiveZeroWithoutABox) {
  MessageBoxes boxes;
  ZemSerialPort first, second;
  EXPECT_EQ(Open(second, RecvSink<1>::Owner(), 4), 0);  // not in the catalogue
  EXPECT_EQ(Open(second, RecvSink<1>::Owner(), 3), 0);  // device missing
  ASSERT_EQ(Open(first, RecvSink<1>::Owner(), 1), 1);
  EXPECT_EQ(Open(second, RecvSink<1>::Owner(), 1), 0);  // in use
  EXPECT_TRUE(boxes.Texts().empty());
}

// Bad parity letters, data sizes 9 or 4 and stop bits 3 each give exactly one error box carrying
// the errno text and the port number, yet Open still returns 1.
TEST_F(ZemSerialPortTest, InvalidSettingsShowTheBoxAndStillOpen) {
  struct Case {
    char parity;
    unsigned data, stop;
  } cases[] = {{'X', 8, 1}, {'\0', 8, 1}, {'N', 9, 1}, {'N', 4, 1}, {'N', 8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.parity) << " " << c.data << " " << c.stop);
    MessageBoxes boxes;
    ZemSerialPort port;
    EXPECT_EQ(Open(port, RecvSink<1>::Owner(), 2, 115200, c.parity, c.data, c.stop), 1);
    ASSERT_EQ(boxes.Texts().size(), 1u);
    EXPECT_EQ(
        boxes.Texts()[0],
        L"WARNING:  BuildCommDCB() Failed with the following error: \nInvalid argument\nPort: 2\n");
    EXPECT_TRUE(boxes.AllAreErrors());
    // The port works all the same.
    ASSERT_EQ(port.StartMonitoring(), 1);
    // b_ is COM2, the device just opened as port 2.
    ASSERT_TRUE(b_.Write("ok"));
    EXPECT_EQ(RecvSink<1>::Take(2).size(), 2u);
    // RecvSink<1> is shared by every case of the loop, so it is emptied before the next one.
    RecvSink<1>::Clear();
  }
}

// Two callback ports with separate collectors run beside a message-mode port; 50000 and 30000
// bytes from different seeds are written concurrently, and each collector must get exactly its own
// stream.
TEST_F(ZemSerialPortTest, EachPortDeliversToItsOwnReceiver) {
  ZemSerialPort portA, portB, portC;
  MessageOwner owner;
  ASSERT_EQ(Open(portA, RecvSink<1>::Owner(), 1), 1);
  ASSERT_EQ(Open(portB, RecvSink<2>::Owner(), 2), 1);
  ASSERT_EQ(Open(portC, &owner, 10, 115200, 'N', 8, 1, 4096, RESULT_GET_MESSAGE), 1);
  for (auto* port : {&portA, &portB, &portC}) ASSERT_EQ(port->StartMonitoring(), 1);
  const uint32_t seed = corvane_test::Seed();
  const auto bytesA = corvane_test::RandomBytes(50000, seed), bytesB = corvane_test::RandomBytes(30000, seed + 1);
  std::thread wa([&] { a_.Write(bytesA.data(), bytesA.size()); });
  std::thread wb([&] { b_.Write(bytesB.data(), bytesB.size()); });
  ASSERT_TRUE(c_.Write("hi"));
  wa.join();
  wb.join();
  EXPECT_TRUE(RecvSink<1>::Take(bytesA.size()) == bytesA);
  EXPECT_TRUE(RecvSink<2>::Take(bytesB.size()) == bytesB);
  // Waits up to about one second (500 × 2 ms) for both bytes of "hi" to arrive as messages.
  for (int i = 0; i < 500 && owner.Messages().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  const auto messages = owner.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, WM_SERIAL_RECV);
  EXPECT_EQ(messages[0].byte, unsigned('h'));
  EXPECT_EQ(messages[1].byte, unsigned('i'));
  EXPECT_EQ(messages[1].port, 10u);
}

// Writes 1 MiB toward the port and 1 MiB from it at 1.5 Mbaud at the same time; the board thread's
// Exchange writes toPort while reading fromPort.size() bytes back.
TEST_F(ZemSerialPortTest, MebibyteBothWaysAtOnce) {
  const uint32_t seed = corvane_test::Seed();
  const auto toPort = corvane_test::RandomBytes(1 << 20, seed);
  const auto fromPort = corvane_test::RandomBytes(1 << 20, seed + 1);
  ZemSerialPort port;
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1, 1500000, 'N', 8, 1, 4096), 1);
  ASSERT_EQ(port.StartMonitoring(), 1);
  std::vector<unsigned char> boardGot;
  std::thread board([&] { boardGot = a_.Exchange(toPort, fromPort.size()); });
  // Chunks match the 4096-byte write buffer; 1 << 20 is 256 full chunks, and the min only matters
  // for a size that is not a multiple.
  for (std::size_t at = 0; at < fromPort.size(); at += 4096)
    ASSERT_TRUE(port.WriteToPort(reinterpret_cast<const char*>(fromPort.data() + at),
                                 int(std::min<std::size_t>(4096, fromPort.size() - at))));
  const auto got = RecvSink<1>::Take(toPort.size());
  board.join();
  EXPECT_TRUE(got == toPort) << "port received " << got.size() << " bytes";
  EXPECT_TRUE(boardGot == fromPort) << "board received " << boardGot.size() << " bytes";
  EXPECT_EQ(port.StopMonitoring(), 1);
}

// Before Open any write fails; with a 16-byte buffer, 17 bytes or a negative length are refused.
TEST_F(ZemSerialPortTest, WritesAreBoundedByTheBufferAndQueuedUntilMonitoring) {
  ZemSerialPort port;
  EXPECT_FALSE(port.WriteToPort("x", 1));  // no port
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1, 115200, 'N', 8, 1, 16), 1);
  const std::string big(17, 'z');
  EXPECT_FALSE(port.WriteToPort(big.data(), int(big.size())));
  EXPECT_FALSE(port.WriteToPort("x", -1));
  // Before monitoring the data waits; a second write cannot take the buffer meanwhile.
  EXPECT_TRUE(port.WriteToPort("queued", 6));
  // The 6 queued bytes still occupy the buffer until monitoring starts, so this write is refused
  // and never sent.
  EXPECT_FALSE(port.WriteToPort("lost?", 5));
  ASSERT_EQ(port.StartMonitoring(), 1);
  EXPECT_TRUE(port.WriteToPort(" text"));  // the text form sends the text without its zero
  EXPECT_TRUE(port.WriteToPort(std::string(16, 'y').c_str(), 16));
  // 6 + 5 + 16 = 27 bytes, in order: the queued text first, then " text", then the 16 bytes that
  // exactly fill the buffer.
  const auto got = a_.Read(6 + 5 + 16);
  EXPECT_EQ(std::string(got.begin(), got.end()), "queued text" + std::string(16, 'y'));
  // Reopened with a larger size, the buffer grows with it.
  port.StopMonitoring();
  // Reopened while monitoring is stopped, without a close.
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1, 115200, 'N', 8, 1, 64), 1);
  EXPECT_EQ(port.GetWriteBufferSize(), 64u);
  port.StartMonitoring();
  EXPECT_TRUE(port.WriteToPort(std::string(64, 'w').c_str(), 64));
  EXPECT_EQ(a_.Read(64).size(), 64u);
}

// The buffer is exactly one 1029-byte packet; the board reads each packet and answers with one
// byte, so the replies arrive while writes are still going on.
TEST_F(ZemSerialPortTest, ReceivedBytesDuringAWriteAreKept) {
  ZemSerialPort port;
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1, 115200, 'N', 8, 1, 1029), 1);
  ASSERT_EQ(port.StartMonitoring(), 1);
  // The peer answers every packet at once, as a boot loader acknowledges.
  std::thread board([&] {
    for (int i = 0; i < 200; ++i) {
      // A short read ends the board thread early, so the join cannot hang.
      if (a_.Read(1029).size() != 1029) return;
      a_.Write("\x06", 1);
    }
  });
  const std::string packet(1029, 'p');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(port.WriteToPort(packet.data(), int(packet.size())));
  board.join();
  EXPECT_EQ(RecvSink<1>::Take(200).size(), 200u);
}

// StopMonitoring with no thread and a second StartMonitoring both return 1.
TEST_F(ZemSerialPortTest, SuspendHoldsDeliveryUntilRestart) {
  ZemSerialPort port;
  EXPECT_EQ(port.StopMonitoring(), 1);  // no thread yet
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1), 1);
  ASSERT_EQ(port.StartMonitoring(), 1);
  EXPECT_EQ(port.StartMonitoring(), 1);  // already running
  EXPECT_EQ(port.SuspendMonitoring(), 1);
  ASSERT_TRUE(a_.Write("held"));
  // While suspended, nothing written reaches the collector within 50 ms; after RestartMonitoring
  // the same four bytes arrive.
  EXPECT_TRUE(RecvSink<1>::Take(4, 50ms).empty());
  EXPECT_EQ(port.RestartMonitoring(), 1);
  const auto got = RecvSink<1>::Take(4);
  EXPECT_EQ(std::string(got.begin(), got.end()), "held");
}

// After the pseudo-terminal is unplugged, the failed read and the later failed write must each
// show one error box naming port 1.
TEST_F(ZemSerialPortTest, UnpluggedLineShowsBoxesWithoutCrashing) {
  MessageBoxes boxes;
  ZemSerialPort port;
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1), 1);
  ASSERT_EQ(port.StartMonitoring(), 1);
  a_.Unplug();
  EXPECT_TRUE(boxes.WaitFor(L"WARNING:  read() Failed with the following error: \n"));
  EXPECT_TRUE(port.WriteToPort("x", 1));
  EXPECT_TRUE(boxes.WaitFor(L"WARNING:  write() Failed"));
  EXPECT_TRUE(boxes.WaitFor(L"\nPort: 1\n"));
  EXPECT_TRUE(boxes.AllAreErrors());
  // One box per failure, not a stream of them.
  std::this_thread::sleep_for(20ms);
  // After 20 ms there must still be just the two boxes: the read box and the write box.
  EXPECT_EQ(boxes.Texts().size(), 2u);
  EXPECT_EQ(port.StopMonitoring(), 1);
  EXPECT_EQ(port.CloseSerivalPort(), 1);
}

// Once the line has failed, the monitoring thread must rest: poll reports the hang-up at once,
// every time, so a loop that kept polling would burn a core until the port is closed.
TEST_F(ZemSerialPortTest, HungUpLineIsNotPolledAgain) {
  MessageBoxes boxes;
  ZemSerialPort port;
  ASSERT_EQ(Open(port, RecvSink<1>::Owner(), 1), 1);
  ASSERT_EQ(port.StartMonitoring(), 1);
  a_.Unplug();
  ASSERT_TRUE(boxes.WaitFor(L"Failed"));
  // Process CPU time, as seconds plus nanoseconds, so idle sleeping by the thread adds nothing.
  const auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  // Truncated to whole milliseconds; under 50 ms over one second means the monitoring thread is
  // not looping.
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
  std::printf("CPU time over one second after the hang-up: %lld ms\n",
              static_cast<long long>(used.count()));
  EXPECT_LT(used, 50ms) << "the monitoring loop spins on the failed line";
  // A write still wakes the resting thread and fails at once.
  EXPECT_TRUE(port.WriteToPort("x", 1));
  EXPECT_TRUE(boxes.WaitFor(L"WARNING:  write() Failed"));
  EXPECT_EQ(port.CloseSerivalPort(), 1);
}

TEST_F(ZemSerialPortTest, GetSerialportSortsPortsIntoAvailableAndBusy) {
  ZemSerialPort holder;
  ASSERT_EQ(Open(holder, RecvSink<1>::Owner(), 2), 1);
  // Pre-filled with 99 and 98 to show that GetSerialport appends to both lists rather than
  // clearing them.
  std::vector<std::uint16_t> available{99}, busy{98};
  ZemSerialPort::GetSerialport(available, busy);
  // Free ports come in the order 1 then 10; COM2 is busy because holder owns it.
  EXPECT_EQ(available, (std::vector<std::uint16_t>{99, 1, 10}));
  EXPECT_EQ(busy, (std::vector<std::uint16_t>{98, 2}));  // COM3's device is missing: in neither
}

TEST_F(ZemSerialPortTest, ModuleRegistrationIsRefused) {
  // Registration is refused both for a path and for nullptr.
  EXPECT_FALSE(ZemSerialPort::RegisterSerialportOcx(L"./control.ocx"));
  EXPECT_FALSE(ZemSerialPort::UnRegisterSerialportOcx(nullptr));
}
