// The port session on its own: a hand-driven board (start runs, ACKs) against real item files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/UartCommon.h"
#include "package/StationRoot.h"
#include "pty_device.h"
#include "temp_dir.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

constexpr unsigned char kAck = 0x06;
constexpr unsigned char kEot = 0x04;
constexpr unsigned char kNak = 0x15;
constexpr int kHighRate = 921600;
constexpr int kPort = 7;

struct Write {
  std::vector<unsigned char> bytes;
  int sent;
  int total;
};
std::vector<Write> g_writes;
std::vector<std::pair<int, int>> g_rateCalls;
bool g_rateAnswer = true;

void RecordWrite(int port, const char* data, int count, int sent, int total) {
  EXPECT_EQ(port, kPort);
  g_writes.push_back(Write{std::vector<unsigned char>(data, data + count), sent, total});
}

bool RecordRate(int port, int rate) {
  g_rateCalls.emplace_back(port, rate);
  return g_rateAnswer;
}

// Exposes the size text handed to the engine.
class ProbeSession : public UartCommon {
 public:
  using UartCommon::UartCommon;
  std::wstring SizeText() const { return m_strFlashItemSize; }
};

class UartCommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStationRoot(Zemora::ANSI_to_Unicode(root_));
    std::filesystem::create_directories(root_ + "/img");
    g_writes.clear();
    g_rateCalls.clear();
    g_rateAnswer = true;
    Zemora::SetMessageSink([this](const std::wstring& text, const std::wstring&, Zemora::MessageIcon) {
      messages_.push_back(text);
    });
  }
  void TearDown() override {
    Zemora::SetMessageSink(nullptr);
    SetStationRoot(L"");
  }

  BurnItem Item(const std::string& name, const std::wstring& key, size_t size) {
    const std::string path = "img/" + name;
    std::ofstream(root_ + "/" + path, std::ios::binary) << std::string(size, 'x');
    return BurnItem{path, key, -1};
  }

  std::unique_ptr<ProbeSession> Session(std::vector<BurnItem> items) {
    auto session = std::make_unique<ProbeSession>(
        std::make_shared<const std::vector<BurnItem>>(std::move(items)), kHighRate);
    session->ResetBusinessControlVariable();
    session->SetPort(kPort);
    session->SetWriteDataCallFunc(&RecordWrite);
    session->SetChangeRateCallback(&RecordRate);
    session->SetRateChangePause(std::chrono::milliseconds(0));
    return session;
  }

  // Sends "C" until the first packet of the next file goes out; returns the last result.
  int StartFile(ProbeSession& session) {
    const size_t before = g_writes.size();
    int result = 1;
    for (int i = 0; i < 8 && g_writes.size() == before; ++i) result = session.DealByte('C');
    EXPECT_GT(g_writes.size(), before) << "no packet after the start run";
    return result;
  }

  // Acknowledges packets until the session reports something other than 1.
  int AckFile(ProbeSession& session) {
    for (int i = 0; i < 100; ++i) {
      const int result = session.DealByte(kAck);
      if (result != 1) return result;
    }
    return 1;
  }

  corvane_test::TempDir tmp_{"uart_common"};
  std::string root_ = tmp_.Path();
  std::vector<std::wstring> messages_;
};

TEST_F(UartCommonTest, WalksTheListAndChangesRateOnlyAfterTheHeader) {
  auto session = Session({Item("boot.bin", L"boot", 1000), Item("head.bin", L"head_s", 1024),
                          Item("spl.bin", L"spl", 3000)});
  EXPECT_EQ(session->GetCurrentItem().key, L"boot");

  EXPECT_EQ(StartFile(*session), 1);
  EXPECT_EQ(session->SizeText(), L"0x3e8");
  EXPECT_EQ(AckFile(*session), 2);
  EXPECT_EQ(g_writes.back().bytes, std::vector<unsigned char>{kEot});
  EXPECT_TRUE(g_rateCalls.empty()) << "no rate change after boot";
  EXPECT_EQ(session->GetCurrentItem().key, L"head_s");

  StartFile(*session);
  EXPECT_EQ(session->SizeText(), L"0x400");
  EXPECT_EQ(AckFile(*session), 2);
  ASSERT_EQ(g_rateCalls.size(), 1u);
  EXPECT_EQ(g_rateCalls[0], std::make_pair(kPort, kHighRate));

  StartFile(*session);
  const Write& first = g_writes.back();
  EXPECT_EQ(first.sent, 0);
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(AckFile(*session), 2);
  EXPECT_TRUE(session->AwaitingEnd());
  EXPECT_EQ(session->DealByte(kAck), 3);
  EXPECT_FALSE(session->AwaitingEnd());
  EXPECT_EQ(g_rateCalls.size(), 1u);
  EXPECT_TRUE(messages_.empty());

  // After the last item every byte is ignored.
  const size_t writes = g_writes.size();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(session->DealByte('C'), 1);
  EXPECT_EQ(g_writes.size(), writes);
}

// The burn is complete only when the board takes the end of the last item: until then a start
// request sends nothing again, a NAK brings the EOT again, and only an ACK completes it.
TEST_F(UartCommonTest, LastItemEndsOnlyWhenTheBoardTakesItsEnd) {
  auto session = Session({Item("boot.bin", L"boot", 10), Item("app.bin", L"app", 2000)});
  StartFile(*session);
  EXPECT_EQ(AckFile(*session), 2);
  EXPECT_FALSE(session->AwaitingEnd()) << "the next item's request confirms a middle end";
  StartFile(*session);
  EXPECT_EQ(AckFile(*session), 2);
  ASSERT_TRUE(session->AwaitingEnd());
  EXPECT_EQ(g_writes.back().bytes, std::vector<unsigned char>{kEot});
  size_t writes = g_writes.size();
  for (const char b : std::string("CCCCCC2\r\nxyz")) EXPECT_EQ(session->DealByte(static_cast<unsigned char>(b)), 1);
  EXPECT_EQ(g_writes.size(), writes) << "nothing is sent again for a start request";
  EXPECT_EQ(session->DealByte(kNak), 1);
  ASSERT_EQ(g_writes.size(), writes + 1);
  EXPECT_EQ(g_writes.back().bytes, std::vector<unsigned char>{kEot});
  EXPECT_TRUE(session->AwaitingEnd());
  EXPECT_EQ(session->DealByte(kAck), 3);
  EXPECT_FALSE(session->AwaitingEnd());
}

TEST_F(UartCommonTest, RefusedRateFailsAndKeepsTheCursorOnTheHeader) {
  auto session = Session({Item("head.bin", L"head_s", 1024), Item("spl.bin", L"spl", 10)});
  g_rateAnswer = false;
  StartFile(*session);
  EXPECT_EQ(AckFile(*session), 0);
  EXPECT_EQ(g_rateCalls.size(), 1u);
  EXPECT_EQ(session->GetCurrentItem().key, L"head_s");
}

TEST_F(UartCommonTest, BootStageKeyAlsoChangesRate) {
  auto session = Session({Item("b.bin", L"boot_s", 10), Item("c.bin", L"config", 10)});
  StartFile(*session);
  EXPECT_EQ(AckFile(*session), 2);
  EXPECT_EQ(g_rateCalls.size(), 1u);
}

TEST_F(UartCommonTest, SingleItemEndsWithThree) {
  auto session = Session({Item("app.bin", L"app", 4096)});
  StartFile(*session);
  EXPECT_EQ(session->SizeText(), L"0x1000");
  EXPECT_EQ(AckFile(*session), 2);
  EXPECT_EQ(session->DealByte(kAck), 3);
  EXPECT_EQ(session->GetCurrentItem().key, L"");
}

TEST_F(UartCommonTest, MissingItemFileFailsTheSession) {
  auto session = Session({BurnItem{"img/absent.bin", L"app", 4}});
  int result = 1;
  for (int i = 0; i < 8 && result == 1; ++i) result = session->DealByte('C');
  EXPECT_EQ(result, 0);
  // The engine's text is the session's to report: it travels with the port, not the sink.
  EXPECT_NE(session->FailureText().find(L"文件读取失败"), std::wstring::npos);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(UartCommonTest, EmptyListIgnoresEveryByte) {
  auto session = Session({});
  EXPECT_EQ(session->DealByte('C'), 1);
  EXPECT_TRUE(g_writes.empty());
}

// Two sessions with the same port number, each bound to its own line and owner: every write and
// rate change of a session reaches the line and owner it was bound to, whichever one is driven,
// so an owner never needs the port number to find where a session's bytes belong.
TEST_F(UartCommonTest, SessionsBoundToTheirOwnLinesGetOnlyTheirOwnCallbacks) {
  struct Line {
    corvane_test::PtyDevice pty;
    int writes = 0;
    std::vector<int> rates;
  };
  Line lines[2];
  std::unique_ptr<UartCommon> sessions[2];
  for (size_t i = 0; i < 2; ++i) {
    const char fill = i == 0 ? 'a' : 'b';
    const std::string head = "img/head" + std::to_string(i) + ".bin";
    const std::string app = "img/app" + std::to_string(i) + ".bin";
    std::ofstream(root_ + "/" + head, std::ios::binary) << std::string(200, fill);
    std::ofstream(root_ + "/" + app, std::ios::binary) << std::string(300, fill);
    sessions[i] = std::make_unique<UartCommon>(
        std::make_shared<const std::vector<BurnItem>>(
            std::vector<BurnItem>{BurnItem{head, L"head_s", -1}, BurnItem{app, L"app", -1}}),
        kHighRate);
    sessions[i]->ResetBusinessControlVariable();
    sessions[i]->SetPort(kPort);  // the same number for both
    Line& line = lines[i];
    sessions[i]->SetWriteDataCallFunc([&line](int, const char* data, int count, int, int) {
      ++line.writes;
      ASSERT_EQ(::write(line.pty.Slave(), data, static_cast<size_t>(count)), count);
    });
    sessions[i]->SetChangeRateCallback([&line](int, int rate) {
      line.rates.push_back(rate);
      return true;
    });
    sessions[i]->SetRateChangePause(std::chrono::milliseconds(0));
  }

  // The first packet of each session arrives on its own line only, with its own file's bytes.
  const auto firstPacket = [&](size_t i) {
    const int before = lines[i].writes;
    for (int n = 0; n < 8 && lines[i].writes == before; ++n) sessions[i]->DealByte('C');
    ASSERT_GT(lines[i].writes, before);
    // Header, block number and its complement, the data, the CRC: 128 or 1024 data bytes.
    const corvane_test::Bytes packet = lines[i].pty.Read(1029, 500);
    ASSERT_TRUE(packet.size() == 133u || packet.size() == 1029u) << packet.size();
    EXPECT_EQ(packet[3], static_cast<unsigned char>(i == 0 ? 'a' : 'b'));
    EXPECT_TRUE(lines[1 - i].pty.Read(1, 0).empty()) << "session " << i << " wrote elsewhere";
  };
  firstPacket(0);
  firstPacket(1);
  const int otherWrites = lines[1].writes;

  // Session 0 ends its header item: the rate change reaches its own owner only.
  int result = UartCommon::kGoingOn;
  for (int n = 0; n < 20 && result == UartCommon::kGoingOn; ++n) result = sessions[0]->DealByte(kAck);
  EXPECT_EQ(result, UartCommon::kItemDone);
  EXPECT_EQ(lines[0].rates, std::vector<int>{kHighRate});
  EXPECT_TRUE(lines[1].rates.empty());
  EXPECT_EQ(lines[1].writes, otherWrites);
  EXPECT_FALSE(lines[0].pty.Read(1, 1000).empty());
  EXPECT_TRUE(lines[1].pty.Read(1, 0).empty());
}

}  // namespace
