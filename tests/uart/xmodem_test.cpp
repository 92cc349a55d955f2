// The XMODEM engine driven byte by byte as a boot loader would, with every byte it writes caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "uart/Crc16.h"
#include "uart/TarvikXmoderm.h"
#include "uart_test_support.h"

namespace {

using uart_test::g_writes;
using uart_test::RecordWrite;

constexpr char kSOH = 0x01;
constexpr char kSTX = 0x02;
constexpr char kEOT = 0x04;
constexpr char kACK = 0x06;
constexpr char kNAK = 0x15;
constexpr char kCAN = 0x18;
constexpr int kPort = 7;

static_assert(!std::is_copy_constructible_v<TarvikXmoderm>);
static_assert(!std::is_copy_assignable_v<TarvikXmoderm>);

struct Packet {
  unsigned char head;
  unsigned char number;
  unsigned char complement;
  std::string payload;
  int crc;
};

Packet Decode(const std::string& frame) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(frame.at(i)); };
  Packet p{at(0), at(1), at(2), frame.substr(3, frame.size() - 5), 0};
  p.crc = (at(frame.size() - 2) << 8) | at(frame.size() - 1);
  return p;
}

// Checks one data packet; the CRC is checked with the bitwise routine, independent of the
// table the engine uses.
void ExpectPacket(const std::string& frame, std::size_t n, int number, const std::string& payload) {
  ASSERT_EQ(frame.size(), n + 5);
  const Packet p = Decode(frame);
  EXPECT_EQ(p.head, n == 1024 ? kSTX : kSOH);
  EXPECT_EQ(p.number, number & 0xFF);
  EXPECT_EQ(p.complement, 255 - (number & 0xFF));
  EXPECT_EQ(p.payload, payload);
  EXPECT_EQ(p.crc, calcrc16_second(p.payload.data(), static_cast<int>(n)));
}

class XmodemSender : public uart_test::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    engine_.SetWriteDataCallFunc(RecordWrite);
    engine_.SetPort(kPort);
  }

  std::vector<int> Feed(const std::string& bytes) {
    std::vector<int> results;
    for (char b : bytes) results.push_back(engine_.XmodermDeal(static_cast<unsigned char>(b)));
    return results;
  }
  int Feed(char b) { return engine_.XmodermDeal(static_cast<unsigned char>(b)); }

  // Names a file of the size and starts it with "CCC".
  std::string Start(std::size_t size) {
    const std::string content = MakeFile("send.bin", size);
    engine_.SetTransferFile(WPath("send.bin"));
    EXPECT_EQ(Feed("CCC"), (std::vector<int>{1, 1, 1}));
    return content;
  }

  void ExpectMessage(const std::wstring& text) {
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].text, text);
    EXPECT_EQ(Messages()[0].title, L"提示");
    EXPECT_EQ(Messages()[0].icon, Zemora::MessageIcon::None);
  }

  TarvikXmoderm engine_;
};

struct FileCase {
  const char* name;
  int packageSetting;  // -1: left at the default
  std::size_t fileSize;
  std::size_t n;
  int packets;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class XmodemSendsFile : public XmodemSender, public ::testing::WithParamInterface<FileCase> {};

// The whole file goes out in numbered packets, one per ACK, the last one filled with 0x1A; the
// ACK of the last packet brings the EOT and the one result 2; progress counters as the host
// reads them.
TEST_P(XmodemSendsFile, PacketByPacket) {
  const FileCase& c = GetParam();
  if (c.packageSetting >= 0) {
    engine_.SetXmodermPackageSize(static_cast<TarvikXmoderm::XMODERMPACKAGE>(c.packageSetting));
  }
  const std::string content = Start(c.fileSize);
  std::string padded = content;
  padded.resize(c.n * static_cast<std::size_t>(c.packets), '\x1A');

  for (int k = 1; k <= c.packets; ++k) {
    ASSERT_EQ(g_writes.size(), static_cast<std::size_t>(k)) << "packet " << k;
    const auto& w = g_writes.back();
    ExpectPacket(w.bytes, c.n, k, padded.substr(static_cast<std::size_t>(k - 1) * c.n, c.n));
    EXPECT_EQ(w.port, kPort);
    EXPECT_EQ(w.sent, k - 1);
    EXPECT_EQ(w.total, c.packets);
    EXPECT_EQ(Feed(kACK), k < c.packets ? 1 : 2) << "ACK of packet " << k;
  }
  ASSERT_EQ(g_writes.size(), static_cast<std::size_t>(c.packets) + 1);
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kEOT));
  EXPECT_EQ(g_writes.back().sent, c.packets);
  EXPECT_EQ(g_writes.back().total, c.packets);

  // The EOT is not awaited: its ACK or NAK finds the engine idle.
  EXPECT_EQ(Feed(std::string{kACK, kNAK}), (std::vector<int>{1, 1}));
  EXPECT_EQ(g_writes.size(), static_cast<std::size_t>(c.packets) + 1);
  EXPECT_TRUE(Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Xmodem, XmodemSendsFile,
    ::testing::Values(FileCase{"OneKPartial", 1, 1000, 1024, 1},
                      FileCase{"OneKExact", 1, 2048, 1024, 2},
                      FileCase{"OneKDefault", -1, 3000, 1024, 3},
                      FileCase{"Small", 0, 3000, 128, 24},
                      FileCase{"AnyOtherValueIsSmall", 2, 300, 128, 3},
                      FileCase{"SmallExact", 0, 256, 128, 2}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(XmodemSender, BlockNumberWrapsAfter255) {
  engine_.SetXmodermPackageSize(TarvikXmoderm::XMODERM_PACKAGE_128);
  const std::string content = Start(257 * 128 + 5);
  for (int k = 1; k < 258; ++k) ASSERT_EQ(Feed(kACK), 1);
  ASSERT_EQ(g_writes.size(), 258u);
  const int expected[][2] = {{255, 255}, {256, 0}, {257, 1}, {258, 2}};
  for (const auto& [packet, number] : expected) {
    const auto& write = g_writes.at(static_cast<std::size_t>(packet - 1));
    const Packet p = Decode(write.bytes);
    EXPECT_EQ(p.number, number) << "packet " << packet;
    EXPECT_EQ(p.complement, 255 - number) << "packet " << packet;
    EXPECT_EQ(write.sent, packet - 1);
    EXPECT_EQ(write.total, 258);
  }
  EXPECT_EQ(Decode(g_writes[257].bytes).payload,
            content.substr(257 * 128) + std::string(123, '\x1A'));
}

struct DetectorCase {
  const char* name;
  std::string input;
  int firstWriteAt;  // index of the byte that brings the first write, -1 for none
  char firstWrite;   // kSTX for a packet, kEOT for a skip
};

void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.name; }

class XmodemStartDetector : public XmodemSender,
                            public ::testing::WithParamInterface<DetectorCase> {};

// The detector takes bytes in groups of three counted from its last emptying, and every fourth
// byte empties it.
TEST_P(XmodemStartDetector, GroupsOfThree) {
  const DetectorCase& c = GetParam();
  MakeFile("send.bin", 100);
  engine_.SetTransferFile(WPath("send.bin"));
  for (std::size_t i = 0; i < c.input.size(); ++i) {
    const int r = Feed(c.input[i]);
    const bool writes = static_cast<int>(i) >= c.firstWriteAt && c.firstWriteAt >= 0;
    ASSERT_EQ(g_writes.empty(), !writes) << "after byte " << i;
    const bool skipped = c.firstWrite == kEOT && static_cast<int>(i) == c.firstWriteAt;
    EXPECT_EQ(r, skipped ? 2 : 1) << "byte " << i;
  }
  if (c.firstWriteAt >= 0) {
    EXPECT_EQ(g_writes[0].bytes[0], c.firstWrite);
    EXPECT_EQ(g_writes.size(), 1u);
  }
  EXPECT_TRUE(Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Xmodem, XmodemStartDetector,
    ::testing::Values(DetectorCase{"CCC", "CCC", 2, kSTX},
                      DetectorCase{"SpaceThenCCC", " CCC", -1, 0},
                      DetectorCase{"SpaceThenSixC", " CCCCCC", 6, kSTX},
                      DetectorCase{"SixthCOfARun", "xCCCCCC", 6, kSTX},
                      DetectorCase{"AckBreaksGroup", std::string("CC") + kACK + "CCC", -1, 0},
                      DetectorCase{"AckThenFourC", std::string("CC") + kACK + "CCCC", 6, kSTX},
                      DetectorCase{"RunAfterStartDoesNotRestart", "CCCCCC", 2, kSTX},
                      DetectorCase{"NNNWhileIdleSkips", "NNN", 2, kEOT},
                      DetectorCase{"MisalignedN", "N NN", -1, 0},
                      DetectorCase{"MixedGroup", "CCNCCN", -1, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(XmodemSender, NakRepeatsThirtyTimesAndTheThirtyFirstAbandons) {
  Start(3000);
  // An ACK resets the count: thirty NAKs on packet 1, then packet 2 takes thirty more.
  for (int packet = 1; packet <= 2; ++packet) {
    const std::string sent = g_writes.back().bytes;
    const std::size_t before = g_writes.size();
    for (int i = 1; i <= 30; ++i) ASSERT_EQ(Feed(kNAK), 1) << "NAK " << i;
    ASSERT_EQ(g_writes.size(), before + 30);
    for (std::size_t i = before; i < g_writes.size(); ++i) {
      EXPECT_EQ(g_writes[i].bytes, sent);
      EXPECT_EQ(g_writes[i].sent, packet);
      EXPECT_EQ(g_writes[i].total, 3);
    }
    if (packet == 1) {
      ASSERT_EQ(Feed(kACK), 1);
    }
  }
  EXPECT_TRUE(TraceSeen("xmoderm recv NAK \n"));
  EXPECT_TRUE(TraceSeen("retry send data, retrytimes = 30 \n"));

  const std::size_t before = g_writes.size();
  EXPECT_EQ(Feed(kNAK), 0);
  ASSERT_EQ(g_writes.size(), before + 1);
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kEOT));
  ExpectMessage(L"COM7重试30次，下载失败");

  // Abandoned means idle: further NAKs and ACKs write nothing.
  EXPECT_EQ(Feed(std::string{kNAK, kACK}), (std::vector<int>{1, 1}));
  EXPECT_EQ(g_writes.size(), before + 1);
}

TEST_F(XmodemSender, CanFailsIdleOrRunning) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "idle");
    g_writes.clear();
    sinks_->Clear();
    if (running) {
      Start(3000);
      Feed(kACK);
    }
    const std::size_t before = g_writes.size();
    EXPECT_EQ(Feed(kCAN), 0);
    EXPECT_EQ(g_writes.size(), before);
    ExpectMessage(L"发送异常，COM7终止了本次传输活动!");
    EXPECT_TRUE(TraceSeen("xmoderm recv CAN \n"));
    // Back to idle: a NAK repeats nothing.
    EXPECT_EQ(Feed(kNAK), 1);
    EXPECT_EQ(g_writes.size(), before);
    Feed("xy");  // four bytes since the detector was empty: empty again for the next round
  }
}

TEST_F(XmodemSender, OtherBytesPassWhileIdleAndFailARunningTransfer) {
  EXPECT_EQ(Feed("boot> \r\n"), std::vector<int>(8, 1));
  EXPECT_TRUE(TraceSeen("xmoderm recv unknown 0x62 \n"));
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(g_writes.empty());

  Start(3000);  // eight bytes so far: the detector was emptied by the eighth
  EXPECT_EQ(Feed('?'), 0);
  ExpectMessage(L"下载异常，接收端出现了额外的状态, 请尝试降低波特率下载");
  EXPECT_EQ(Feed(kACK), 1);
  EXPECT_EQ(g_writes.size(), 1u);  // idle: the ACK sends no next packet
}

// Runs of "C" that arrive once the first packet is out crossed it on the line: they never start
// the file again, so the packets and the receiver's answers stay in step, and a NAK brings the
// block it answers.
TEST_F(XmodemSender, LateRunsOfCNeverRestartARunningFile) {
  const std::string content = Start(3000);
  engine_.EndOfInput();
  EXPECT_EQ(Feed("CCCCCCCCC"), std::vector<int>(9, 1));
  engine_.EndOfInput();
  ASSERT_EQ(g_writes.size(), 1u);
  ASSERT_EQ(Feed(kACK), 1);  // packet 2
  EXPECT_EQ(Feed("CCCCCC"), std::vector<int>(6, 1));
  engine_.EndOfInput();
  ASSERT_EQ(g_writes.size(), 2u);
  ASSERT_EQ(Feed(kNAK), 1);
  ASSERT_EQ(g_writes.size(), 3u);
  ExpectPacket(g_writes[2].bytes, 1024, 2, content.substr(1024, 1024));
  ASSERT_EQ(Feed(kACK), 1);
  ExpectPacket(g_writes[3].bytes, 1024, 3, content.substr(2048) + std::string(72, '\x1A'));
}

// A receiver that goes on asking well after the first packet, without answering it, never got
// it: it goes out once more, but only when every byte that had arrived was handed in, since an
// answer behind the request in the same read means the packet did arrive.
TEST_F(XmodemSender, FirstPacketGoesAgainOnlyToAReceiverThatGoesOnAsking) {
  using namespace std::chrono_literals;
  const TarvikXmoderm::Clock::time_point t0{1h};
  engine_.SetRestartWait(100ms);
  engine_.SetNow(t0);
  const std::string content = Start(3000);
  ASSERT_EQ(g_writes.size(), 1u);
  engine_.SetNow(t0 + 50ms);
  Feed("CCCCCC");
  engine_.EndOfInput();
  EXPECT_EQ(g_writes.size(), 1u) << "within the wait a run is a late one";
  engine_.SetNow(t0 + 150ms);
  Feed("CCC");
  engine_.EndOfInput();
  ASSERT_EQ(g_writes.size(), 2u);
  ExpectPacket(g_writes[1].bytes, 1024, 1, content.substr(0, 1024));
  // The wait counts again from the repeat; a request followed by the answer in one read is
  // not repeated.
  engine_.SetNow(t0 + 300ms);
  Feed("CCC");
  ASSERT_EQ(Feed(kACK), 1);
  engine_.EndOfInput();
  ASSERT_EQ(g_writes.size(), 3u);
  ExpectPacket(g_writes[2].bytes, 1024, 2, content.substr(1024, 1024));
}

// The EOT that ends a file awaits its ACK: a NAK brings it again (a few times at most), the ACK
// confirms the end, and the next start forgets it.
TEST_F(XmodemSender, EndOfFileAwaitsItsAcknowledgement) {
  Start(10);
  ASSERT_EQ(Feed(kACK), 2);
  EXPECT_FALSE(engine_.EndConfirmed());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Feed(kNAK), 1);
  ASSERT_EQ(g_writes.size(), 12u) << "the packet, its EOT and ten repeats";
  for (size_t i = 1; i < g_writes.size(); ++i) EXPECT_EQ(g_writes[i].bytes, std::string(1, kEOT));
  EXPECT_FALSE(engine_.EndConfirmed());
  EXPECT_EQ(Feed(kACK), 1);
  EXPECT_TRUE(engine_.EndConfirmed());
  Feed("xCCC");  // four bytes: the detector starts afresh
  EXPECT_EQ(Feed("CCC"), (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(engine_.EndConfirmed());
}

// The EOT count: after an end and a skip (two EOTs) an ACK brings one more EOT.
TEST_F(XmodemSender, EotAfterEndAndSkip) {
  Start(10);
  ASSERT_EQ(Feed(kACK), 2);  // one packet: EOT, file done
  ASSERT_EQ(Feed("NNN"), (std::vector<int>{1, 1, 2}));
  ASSERT_EQ(g_writes.size(), 3u);
  EXPECT_EQ(g_writes[2].bytes, std::string(1, kEOT));
  EXPECT_EQ(g_writes[2].sent, 0);
  EXPECT_EQ(g_writes[2].total, 0);
  EXPECT_EQ(Feed(kACK), 1);
  ASSERT_EQ(g_writes.size(), 4u);
  EXPECT_EQ(g_writes[3].bytes, std::string(1, kEOT));
  EXPECT_EQ(Feed(kACK), 1);
  EXPECT_EQ(g_writes.size(), 4u);
}

TEST_F(XmodemSender, NnnDuringATransferSkipsTheFile) {
  Start(5000);
  ASSERT_EQ(Feed(kACK), 1);
  EXPECT_EQ(Feed("NNN"), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kEOT));
  EXPECT_EQ(g_writes.back().sent, 2);  // the EOT goes out with the counters it found
  EXPECT_EQ(g_writes.back().total, 5);
  // A NAK to the EOT asks for it again.
  EXPECT_EQ(Feed(kNAK), 1);
  ASSERT_EQ(g_writes.size(), 4u);
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kEOT));
}

TEST_F(XmodemSender, EmptyFileEndsAtOnceWithEot) {
  WriteFile("empty.bin", "");
  engine_.SetTransferFile(WPath("empty.bin"));
  EXPECT_EQ(Feed("CCC"), (std::vector<int>{1, 1, 2}));
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].bytes, std::string(1, kEOT));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(XmodemSender, MissingFileFailsAtTheStart) {
  engine_.SetTransferFile(WPath("missing.bin"));
  EXPECT_EQ(Feed("CCC"), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(g_writes.empty());
  ExpectMessage(L"下载错误：" + WPath("missing.bin") + L" 文件读取失败！");
  EXPECT_TRUE(TraceSeen("ReadSendFile " + Path("missing.bin") +
                        " m_iTransferTimes file not exist 0 \n"));
  // Idle again: a NAK is ignored.
  EXPECT_EQ(Feed(kNAK), 1);
  EXPECT_TRUE(g_writes.empty());
}

TEST_F(XmodemSender, DirectoryIsNotAFileToSend) {
  engine_.SetTransferFile(WPath(""));
  EXPECT_EQ(Feed("CCC"), (std::vector<int>{1, 1, 0}));
  EXPECT_TRUE(g_writes.empty());
  EXPECT_EQ(Messages().size(), 1u);
}

// A message longer than its 256-character buffer is cut to fit, never overrun.
TEST_F(XmodemSender, LongMessageIsCutToTheBuffer) {
  const std::wstring path = WPath("") + std::wstring(400, L'长');
  engine_.SetTransferFile(path);
  EXPECT_EQ(Feed("CCC"), (std::vector<int>{1, 1, 0}));
  ASSERT_EQ(Messages().size(), 1u);
  const std::wstring full = L"下载错误：" + path + L" 文件读取失败！";
  EXPECT_EQ(Messages()[0].text, full.substr(0, 255));
}

TEST_F(XmodemSender, OpenTransferFileLoadsAtOnce) {
  MakeFile("send.bin", 10);
  EXPECT_TRUE(engine_.OpenTransferFile(WPath("send.bin")));
  EXPECT_TRUE(TraceSeen("OpenTransferFile " + Path("send.bin") + "\n"));
  EXPECT_FALSE(engine_.OpenTransferFile(WPath("missing.bin")));
  EXPECT_TRUE(g_writes.empty());
}

// Without a callback the bytes are dropped with a trace, and the transfer goes on as if sent.
TEST_F(XmodemSender, NoCallbackTracesAndGoesOn) {
  engine_.SetWriteDataCallFunc(nullptr);
  Start(10);
  EXPECT_TRUE(TraceSeen("OpenTransferFile m_pFunWriteDatae==null\n"));
  EXPECT_EQ(Feed(kACK), 2);
  EXPECT_TRUE(g_writes.empty());
}

TEST_F(XmodemSender, StartXmodermTransferLeavesTheSenderWaiting) {
  Start(3000);
  engine_.StartXmodermTransfer();
  EXPECT_EQ(Feed(kNAK), 1);  // not running any more: nothing is repeated
  EXPECT_EQ(g_writes.size(), 1u);
}

// ---- receiver ----

std::string Frame(std::size_t n, unsigned char number, const std::string& payload,
                  bool swapCrc = false) {
  std::string f;
  f += n == 1024 ? kSTX : kSOH;
  f += static_cast<char>(number);
  f += static_cast<char>(255 - number);
  f += payload;
  const int crc = calcrc16_second(payload.data(), static_cast<int>(payload.size()));
  char hi = static_cast<char>(crc >> 8);
  char lo = static_cast<char>(crc & 0xFF);
  if (swapCrc) std::swap(hi, lo);
  f += hi;
  f += lo;
  return f;
}

class XmodemReceiver : public XmodemSender,
                       public ::testing::WithParamInterface<TarvikXmoderm::XMODERMPACKAGE> {
 protected:
  void SetUp() override {
    XmodemSender::SetUp();
    engine_.SetXmodermRole(TarvikXmoderm::XMODERM_RECV);
  }
  std::size_t N() const { return GetParam() == TarvikXmoderm::XMODERM_PACKAGE_1K ? 1024 : 128; }
  std::string Payload(char first) const {
    std::string p(N(), '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(static_cast<std::size_t>(first) + i * 7);
    return p;
  }
};

TEST_P(XmodemReceiver, AcksGoodFramesAndNaksBadOnes) {
  engine_.SetXmodermPackageSize(GetParam());
  engine_.SetTransferFile(WPath("recv.bin"));
  engine_.SendCheckStyle();
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].bytes, "C");
  EXPECT_EQ(g_writes[0].port, kPort);

  const std::string p1 = Payload('\x80');
  const std::string p2 = Payload('\x01');
  std::vector<int> results = Feed(Frame(N(), 1, p1));
  EXPECT_EQ(results, std::vector<int>(N() + 5, 1));
  ASSERT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(g_writes[1].bytes, std::string(1, kACK));
  EXPECT_EQ(g_writes[1].sent, 0);
  EXPECT_EQ(g_writes[1].total, 0);
  EXPECT_EQ(ReadFile("recv.bin"), p1);

  // The same frame with its CRC bytes swapped: refused, nothing written.
  results = Feed(Frame(N(), 2, p2, true));
  EXPECT_EQ(results.back(), 0);
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kNAK));
  EXPECT_EQ(ReadFile("recv.bin"), p1);

  results = Feed(Frame(N(), 2, p2));
  EXPECT_EQ(results.back(), 1);
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kACK));
  EXPECT_EQ(ReadFile("recv.bin"), p1 + p2);
}

// Data that cannot be stored is refused (the sender repeats it), never acknowledged, and the
// engine does not keep trying.
TEST_P(XmodemReceiver, FrameWhoseDataCannotBeStoredIsRefused) {
  engine_.SetXmodermPackageSize(GetParam());
  for (const std::wstring& target : {std::wstring(L"/dev/full"), WPath("no/such/dir/recv.bin")}) {
    engine_.SetTransferFile(target);
    const std::size_t before = g_writes.size();
    const std::vector<int> results = Feed(Frame(N(), 1, Payload('a')));
    EXPECT_EQ(results.back(), 0);
    ASSERT_EQ(g_writes.size(), before + 1);
    EXPECT_EQ(g_writes.back().bytes, std::string(1, kNAK));
  }
}

// A sender that missed our ACK sends the block again: it is acknowledged and kept once.
TEST_P(XmodemReceiver, RepeatOfTheLastBlockIsAckedAndNotWrittenAgain) {
  engine_.SetTransferFile(WPath("recv.bin"));
  engine_.SendCheckStyle();
  const std::string p1 = Payload('a');
  const std::string p2 = Payload('b');
  for (const auto& [number, payload] : {std::pair{1, p1}, {1, p1}, {2, p2}, {2, p2}}) {
    EXPECT_EQ(Feed(Frame(N(), static_cast<unsigned char>(number), payload)).back(), 1);
    EXPECT_EQ(g_writes.back().bytes, std::string(1, kACK));
  }
  EXPECT_EQ(ReadFile("recv.bin"), p1 + p2);
  EXPECT_EQ(engine_.ReceivedBytes(), 2 * N());
}

struct UnexpectedBlock {
  const char* name;
  std::vector<int> good;  // blocks taken before
  int next;
};

// Any other block number means data was lost or reordered: the transfer is cancelled, nothing
// more is written, and the engine refuses every further byte until a new start.
TEST_P(XmodemReceiver, UnexpectedBlockNumberCancels) {
  const UnexpectedBlock cases[] = {
      {"first block is 2", {}, 2},
      {"first block is 0", {}, 0},
      {"skips block 2", {1}, 3},
      {"goes back two", {1, 2}, 1},
      {"far ahead", {1, 2}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("recv.bin"));
    engine_.SetTransferFile(WPath("recv.bin"));
    engine_.SendCheckStyle();
    std::string kept;
    for (int number : c.good) {
      const std::string payload = Payload(static_cast<char>('A' + number));
      EXPECT_EQ(Feed(Frame(N(), static_cast<unsigned char>(number), payload)).back(), 1);
      kept += payload;
    }
    const std::vector<int> results =
        Feed(Frame(N(), static_cast<unsigned char>(c.next), Payload('z')));
    EXPECT_EQ(results.back(), TarvikXmoderm::kRecvCancelled);
    EXPECT_EQ(g_writes.back().bytes, std::string(3, kCAN));
    EXPECT_EQ(ReadFile("recv.bin"), kept);
    // Nothing more is taken, not even the block that was expected.
    const std::size_t before = g_writes.size();
    const int expected = c.good.empty() ? 1 : c.good.back() + 1;
    EXPECT_EQ(Feed(Frame(N(), static_cast<unsigned char>(expected), Payload('y'))).back(),
              TarvikXmoderm::kRecvCancelled);
    EXPECT_EQ(g_writes.size(), before);
    EXPECT_EQ(ReadFile("recv.bin"), kept);
  }
}

// A frame whose block number and complement disagree is damaged, not a skip: refused, not
// cancelled.
TEST_P(XmodemReceiver, BlockNumberWithAWrongComplementIsRefused) {
  engine_.SetTransferFile(WPath("recv.bin"));
  std::string frame = Frame(N(), 1, Payload('c'));
  frame[2] = static_cast<char>(frame[2] ^ 0x10);
  EXPECT_EQ(Feed(frame).back(), 0);
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kNAK));
  EXPECT_EQ(Feed(Frame(N(), 1, Payload('c'))).back(), 1);
  EXPECT_EQ(ReadFile("recv.bin"), Payload('c'));
}

INSTANTIATE_TEST_SUITE_P(Xmodem, XmodemReceiver,
                         ::testing::Values(TarvikXmoderm::XMODERM_PACKAGE_1K,
                                           TarvikXmoderm::XMODERM_PACKAGE_128),
                         [](const auto& test) {
                           return std::string(test.param == TarvikXmoderm::XMODERM_PACKAGE_1K
                                                  ? "OneK"
                                                  : "Small");
                         });

// XMODEM-1K senders end a file with 128-byte blocks: each frame's header gives its size, whatever
// size the receiver was set to, and bytes between frames are ignored.
TEST_F(XmodemSender, ReceiverTakesEachBlockSizeFromItsHeader) {
  engine_.SetXmodermRole(TarvikXmoderm::XMODERM_RECV);
  for (auto setting : {TarvikXmoderm::XMODERM_PACKAGE_1K, TarvikXmoderm::XMODERM_PACKAGE_128}) {
    std::filesystem::remove(Path("recv.bin"));
    engine_.SetXmodermPackageSize(setting);
    engine_.SetTransferFile(WPath("recv.bin"));
    engine_.SendCheckStyle();
    const std::string big(1024, 'B'), small(128, 's'), big2(1024, 'b');
    std::string damaged = Frame(128, 4, small);
    damaged[5] = static_cast<char>(damaged[5] ^ 0x01);
    const std::string line = "\x7f" + Frame(1024, 1, big) + "\x00" + Frame(128, 2, small) +
                             Frame(1024, 3, big2) + damaged;
    const std::vector<int> results = Feed(line);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);  // the last: refused, CRC bad
    EXPECT_EQ(ReadFile("recv.bin"), big + small + big2);
    EXPECT_EQ(engine_.ReceivedBytes(), 2 * 1024 + 128u);
    EXPECT_FALSE(engine_.ReceivingFrame());
  }
}

// Engines that send one file share the owner's single copy: each sends it whole from its own
// packet buffer, the copy is never written, and naming a file forgets it.
TEST_F(XmodemSender, EnginesShareOneReadOnlyCopyOfTheFile) {
  std::vector<char> bytes(2500);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto shared = std::make_shared<const std::vector<char>>(bytes);
  const std::string content(bytes.begin(), bytes.end());
  TarvikXmoderm other;
  other.SetWriteDataCallFunc(RecordWrite);
  other.SetPort(kPort + 1);
  for (TarvikXmoderm* engine : {&engine_, &other}) {
    engine->SetTransferFile(WPath("absent.bin"));  // never read: the copy is sent
    engine->SetTransferBytes(shared);
  }
  for (TarvikXmoderm* engine : {&engine_, &other}) {
    g_writes.clear();
    for (char b : std::string("CCC")) engine->XmodermDeal(static_cast<unsigned char>(b));
    ASSERT_EQ(engine->XmodermDeal(kACK), 1);
    ASSERT_EQ(engine->XmodermDeal(kACK), 1);
    ASSERT_EQ(engine->XmodermDeal(kACK), 2);
    ASSERT_EQ(g_writes.size(), 4u);
    ExpectPacket(g_writes[0].bytes, 1024, 1, content.substr(0, 1024));
    ExpectPacket(g_writes[2].bytes, 1024, 3, content.substr(2048) + std::string(572, '\x1A'));
  }
  EXPECT_EQ(*shared, bytes);
  EXPECT_EQ(shared.use_count(), 3);
  other.SetTransferFile(WPath("absent.bin"));
  EXPECT_EQ(shared.use_count(), 2);
}

}  // namespace
