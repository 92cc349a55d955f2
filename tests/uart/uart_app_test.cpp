// The per-port engine driven as a host drives it: a scripted boot loader on the other side of
// the write callback, the pattern-driven boot-menu download, and the receive buffer.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "log_capture.h"
#include "uart/UartApp.h"
#include "uart_test_support.h"

namespace {

using uart_test::g_writes;
using uart_test::RecordWrite;

// XMODEM control bytes that the scripted board sends or expects back; kPort is an arbitrary port
// number that every write must carry.
constexpr char kEOT = 0x04;
constexpr char kACK = 0x06;
constexpr char kNAK = 0x15;
constexpr int kPort = 3;

static_assert(!std::is_copy_constructible_v<UartApp>);
static_assert(!std::is_copy_assignable_v<UartApp>);

// Gives the tests a look at the state a derived session can see.
class UartAppProbe : public UartApp {
 public:
  using UartApp::UartApp;
  // Read-only views of protected state, so tests can check what ResetBusinessControlVariable keeps
  // or clears.
  const std::string& RecvData() const { return m_strRecvData; }
  const std::wstring& DdrStartAddr() const { return m_strDdrStartAddr; }
  const std::wstring& FlashItemSize() const { return m_strFlashItemSize; }
  const std::wstring& OperFile() const { return m_strXmodermOperFile; }
  int CurrentStep() const { return m_iCurrentStep; }
};

class UartAppTest : public uart_test::CaptureFixture {
 protected:
  // Every test starts from a reset engine on kPort whose writes go to RecordWrite, so g_writes
  // lists each write with its port and its sent/total counters.
  void SetUp() override {
    CaptureFixture::SetUp();
    app_.ResetBusinessControlVariable();
    app_.SetPort(kPort);
    app_.SetWriteDataCallFunc(RecordWrite);
  }

  // Feeds bytes one at a time to the pattern-driven path and stops at the first byte that ends it,
  // so bytes after the end are never fed. Returns whether it ended.
  bool Download(const std::string& bytes, bool& done) {
    bool ended = false;
    for (char b : bytes) {
      ended = app_.DownloadFileByXmodermEnd(static_cast<unsigned char>(b), done);
      if (ended) break;
    }
    return ended;
  }

  UartAppProbe app_;
};

struct BoardResult {
  std::vector<std::string> received;  // the payloads of each finished file, in order
  int finishedCount = 0;
  int failures = 0;
};

// A boot loader's XMODEM receiver: repeats "C" until a packet comes, ACKs every packet, and
// after the EOT asks again with "C" for the next file. The host names the next file after each 2.
BoardResult RunBoard(UartApp& app, const std::vector<std::wstring>& files,
                     std::vector<std::vector<std::pair<int, int>>>* progress = nullptr) {
  BoardResult out;
  std::deque<char> pending;
  std::string current;
  std::size_t index = 0;
  app.SetXmodermOperFile(files[0]);
  if (progress) progress->assign(files.size(), {});
  // The step cap bounds a run that never finishes; otherwise the loop stops once every file has
  // finished.
  for (int step = 0; step < 200000 && index < files.size(); ++step) {
    char b = 'C';
    if (!pending.empty()) {
      b = pending.front();
      pending.pop_front();
    }
    // Remembers where this byte's writes start, so only the writes it caused are inspected.
    const std::size_t before = g_writes.size();
    const int r = app.UartDeal(static_cast<unsigned char>(b));
    if (r == 0) ++out.failures;
    for (std::size_t i = before; i < g_writes.size(); ++i) {
      const auto& w = g_writes[i];
      // Writes longer than one byte are data frames; the single-byte write is the EOT. Stripping
      // the three header bytes and the two CRC bytes leaves the payload, so a 1029-byte frame
      // yields 1024.
      if (w.bytes.size() > 1) {
        current += w.bytes.substr(3, w.bytes.size() - 5);
        // Each frame gets one queued ACK, fed back as the next byte.
        pending.push_back(kACK);
        if (progress) (*progress)[index].push_back({w.sent, w.total});
      }
    }
    // A result of 2 marks a finished file. It must come on the ACK that answers the EOT, and only
    // then is the next file named.
    if (r == 2) {
      EXPECT_EQ(b, kACK);
      EXPECT_EQ(g_writes.back().bytes, std::string(1, kEOT));
      ++out.finishedCount;
      out.received.push_back(current);
      current.clear();
      if (++index < files.size()) app.SetXmodermOperFile(files[index]);
    }
  }
  return out;
}

TEST_F(UartAppTest, UartDealFinishesEachFileExactlyOnce) {
  const std::string a = MakeFile("a.bin", 3000);
  const std::string b = MakeFile("b.bin", 1024);
  const std::string c = MakeFile("c.bin", 1);
  std::vector<std::vector<std::pair<int, int>>> progress;
  const BoardResult run =
      RunBoard(app_, {WPath("a.bin"), WPath("b.bin"), WPath("c.bin")}, &progress);

  EXPECT_EQ(run.failures, 0);
  ASSERT_EQ(run.finishedCount, 3);
  // A 3000-byte file fills three 1024-byte frames, 3072 bytes, so 72 padding bytes of 0x1A follow
  // it. 1024 bytes need no padding, and a single byte is padded to a full frame.
  EXPECT_EQ(run.received[0], a + std::string(72, '\x1A'));
  EXPECT_EQ(run.received[1], b);
  EXPECT_EQ(run.received[2], c + std::string(1023, '\x1A'));
  // Each frame reports its index and the file's frame count, so the first file reports 0, 1 and 2
  // of 3.
  const std::vector<std::vector<std::pair<int, int>>> want = {
      {{0, 3}, {1, 3}, {2, 3}}, {{0, 1}}, {{0, 1}}};
  EXPECT_EQ(progress, want);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(app_.RecvData().empty());  // the plain mode keeps no receive buffer
  for (const auto& w : g_writes) EXPECT_EQ(w.port, kPort);
}

TEST_F(UartAppTest, ResetKeepsTheFileToSend) {
  const std::string a = MakeFile("a.bin", 100);
  app_.SetXmodermOperFile(WPath("a.bin"));
  app_.SetDddrStartAddr(L"0x80000000");
  app_.SetFlashItemSize(L"0x64");
  app_.CommDataTransmission('z');
  // Reset clears the addresses and the size and returns the step to 1, but keeps the file, the
  // receive buffer and the port.
  app_.ResetBusinessControlVariable();

  EXPECT_EQ(app_.OperFile(), WPath("a.bin"));
  EXPECT_TRUE(app_.DdrStartAddr().empty());
  EXPECT_TRUE(app_.FlashItemSize().empty());
  EXPECT_EQ(app_.CurrentStep(), 1);
  EXPECT_EQ(app_.RecvData(), "z");
  EXPECT_EQ(app_.GetPort(), kPort);
  // Three 'C's start a transfer, and the first frame carries the file's 100 bytes right after its
  // header.
  for (char ch : std::string("CCC")) app_.UartDeal(static_cast<unsigned char>(ch));
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].bytes.substr(3, 100), a);
}

TEST_F(UartAppTest, MissingItemFileFailsTheItem) {
  app_.SetXmodermOperFile(WPath("missing.bin"));
  std::vector<int> results;
  // The file is read on the third 'C', so only that call fails, with one message to the operator.
  for (char ch : std::string("CCC")) results.push_back(app_.UartDeal(static_cast<unsigned char>(ch)));
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].text, L"下载错误：" + WPath("missing.bin") + L" 文件读取失败！");
}

struct SizeCase {
  int setting;
  std::size_t frame;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.setting; }

class UartAppPackageSize : public UartAppTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UartAppPackageSize, SelectsThePacket) {
  MakeFile("a.bin", 2000);
  app_.SetXmodermPackageSize(static_cast<XMODERMPACKAGE>(GetParam().setting));
  app_.SetXmodermOperFile(WPath("a.bin"));
  for (char ch : std::string("CCC")) app_.UartDeal(static_cast<unsigned char>(ch));
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].bytes.size(), GetParam().frame);
}

// Setting 1 gives a 1029-byte frame (1024 payload bytes); 0, 2 and the out-of-range -1 all give
// 133 (128 payload bytes). Each frame is 3 header bytes and 2 CRC bytes around the payload.
INSTANTIATE_TEST_SUITE_P(UartApp, UartAppPackageSize,
                         ::testing::Values(SizeCase{0, 133}, SizeCase{1, 1029}, SizeCase{2, 133},
                                           SizeCase{-1, 133}));

TEST_F(UartAppTest, ReceiverRoleStoresFrames) {
  app_.SetCommProtocal(UartApp::XMODERM_RECV);
  app_.SetXmodermPackageSize(UartApp::XMODERM_PACKAGE_128);
  app_.SetXmodermOperFile(WPath("recv.bin"));
  std::string payload(128, 'q');
  const int crc = calcrc16_second(payload.data(), 128);
  // A 128-byte frame is SOH, block 1, its complement 0xFE, the payload, and then the CRC, high
  // byte first.
  const std::string good = std::string("\x01\x01\xFE") + payload +
                           static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
  std::string bad = good;
  // Flipping one payload bit breaks the CRC. That frame is NAKed, UartDeal returns 0 on its last
  // byte, and only the good payload reaches the file.
  bad[10] ^= 0x01;
  std::vector<int> results;
  for (char ch : good + bad) results.push_back(app_.UartDeal(static_cast<unsigned char>(ch)));
  std::vector<int> want(2 * good.size(), 1);
  want.back() = 0;
  EXPECT_EQ(results, want);
  ASSERT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(g_writes[0].bytes, std::string(1, kACK));
  EXPECT_EQ(g_writes[1].bytes, std::string(1, kNAK));
  EXPECT_EQ(ReadFile("recv.bin"), payload);
}

TEST_F(UartAppTest, RoleGivenToTheConstructor) {
  MakeFile("a.bin", 10);
  // A receiver takes 'C' as frame bytes rather than a start request, so nothing is written. An
  // array element built by the default constructor acts as a sender.
  UartApp receiver(UartApp::XMODERM_RECV);
  receiver.SetWriteDataCallFunc(RecordWrite);
  receiver.SetXmodermOperFile(WPath("a.bin"));
  for (char ch : std::string("CCC")) EXPECT_EQ(receiver.UartDeal(static_cast<unsigned char>(ch)), 1);
  EXPECT_TRUE(g_writes.empty());  // frame bytes to a receiver, not a start request

  UartApp arrayOfDefaults[2];
  arrayOfDefaults[1].SetWriteDataCallFunc(RecordWrite);
  arrayOfDefaults[1].SetXmodermOperFile(WPath("a.bin"));
  for (char ch : std::string("CCC")) arrayOfDefaults[1].UartDeal(static_cast<unsigned char>(ch));
  EXPECT_EQ(g_writes.size(), 1u);
}

// ---- receive buffer and the reserved entry points ----

TEST_F(UartAppTest, CommDataTransmissionOnlyBuffers) {
  MakeFile("a.bin", 10);
  app_.SetXmodermOperFile(WPath("a.bin"));
  // Only the low eight bits are kept, so 0x143 and 0x243 are buffered as 'C'.
  for (unsigned int b : {0x43u, 0x143u, 0x243u}) app_.CommDataTransmission(b);  // low eight bits
  EXPECT_EQ(app_.RecvData(), "CCC");
  EXPECT_TRUE(g_writes.empty());  // neither the engine nor the callback saw the bytes
  // ...and the engine's start detector did not see them either.
  EXPECT_EQ(app_.UartDeal('C'), 1);
  EXPECT_EQ(app_.UartDeal('C'), 1);
  EXPECT_TRUE(g_writes.empty());
}

TEST_F(UartAppTest, ReservedEntryPointsDoNothing) {
  app_.CommDataTransmission('a');
  for (bool start : {false, true}) {
    // done comes in as both false and true, to show that the reserved entry points leave it
    // untouched.
    bool done = start;
    EXPECT_FALSE(app_.DownloadFileByNandEnd('x', done));
    EXPECT_EQ(done, start);
    EXPECT_FALSE(app_.DownloadFileByUbiEnd('x', done));
    EXPECT_EQ(done, start);
  }
  EXPECT_EQ(app_.RecvData(), "a");
  EXPECT_TRUE(g_writes.empty());
}

// ---- pattern-driven download ----

TEST_F(UartAppTest, MenuKeyGoesOutOnceAtTheFirstSpaceAfterBothTexts) {
  corvane_test::LogCapture logs;
  MakeFile("a.bin", 1500);
  app_.SetXmodermParam(WPath("a.bin"), L"] Download", L"Select:", L"Done");

  bool done = false;
  EXPECT_FALSE(Download("[1] Run\r\n[2] Download\r\nSelect:", done));
  EXPECT_TRUE(g_writes.empty());  // spaces before the prompt send nothing
  // The key is the character right before the menu text, '2' in "[2] Download", and it goes out
  // with a carriage return at the first space after both texts.
  EXPECT_FALSE(Download(" ", done));
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].bytes, "2\r");
  EXPECT_EQ(g_writes[0].port, kPort);
  // The menu key is not a frame, so its progress counters are 0.
  EXPECT_EQ(g_writes[0].sent, 0);
  EXPECT_EQ(g_writes[0].total, 0);
  // Later spaces send nothing more, because the key goes out only once.
  EXPECT_FALSE(Download("  x  ", done));
  EXPECT_EQ(g_writes.size(), 1u);

  // The bytes also reach the XMODEM sender; 36 bytes so far left its start detector empty.
  EXPECT_FALSE(Download("CCC", done));
  ASSERT_EQ(g_writes.size(), 2u);
  // 1500 bytes need two 1024-byte frames.
  EXPECT_EQ(g_writes[1].bytes.size(), 1029u);
  EXPECT_EQ(g_writes[1].total, 2);
  // The first ACK releases frame two, and the second releases the EOT.
  EXPECT_FALSE(Download(std::string(2, kACK), done));
  EXPECT_EQ(g_writes.back().bytes, std::string(1, kEOT));
  // Sending the EOT does not end the download; only the end text does.
  EXPECT_FALSE(done);

  done = true;  // untouched while the end text has not come
  EXPECT_FALSE(Download("\r\nDon", done));
  EXPECT_TRUE(done);
  done = false;
  EXPECT_TRUE(Download("e", done));
  EXPECT_TRUE(done);
  EXPECT_TRUE(app_.RecvData().empty());
  const auto records = logs.StartingWith("[uart recv]::");
  // A single log record holds everything received, in order, from the menu through to the end
  // text.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("[uart recv]::[1] Run\r\n[2] Download\r\nSelect:   x  CCC", 0), 0u);
  EXPECT_EQ(records[0].substr(records[0].size() - 6), "\r\nDone");

  // The end reset the patterns: an empty end text ends at the next byte.
  done = false;
  EXPECT_TRUE(app_.DownloadFileByXmodermEnd('z', done));
  EXPECT_TRUE(done);
}

struct PatternCase {
  const char* name;
  std::wstring menu;
  std::wstring prompt;
  std::string input;
  std::string key;  // bytes written, "" for none
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class UartAppMenuKey : public UartAppTest, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(UartAppMenuKey, SentOnlyWhenACharacterPrecedesTheMenuText) {
  const PatternCase& c = GetParam();
  app_.SetXmodermParam(WPath("a.bin"), c.menu, c.prompt, L"never");
  bool done = false;
  EXPECT_FALSE(Download(c.input, done));
  std::string written;
  for (const auto& w : g_writes) written += w.bytes;
  EXPECT_EQ(written, c.key);
}

// The key is sent only when a character precedes the menu text and a space follows once both texts
// were seen. The prompt may come before the menu, an empty prompt is not waited for, and an
// incomplete menu text ("Bur") sends nothing.
INSTANTIATE_TEST_SUITE_P(
    UartApp, UartAppMenuKey,
    ::testing::Values(PatternCase{"MenuAtStart", L"Download", L"", "Download now ", ""},
                      PatternCase{"EmptyPatterns", L"", L"", "a b c ", ""},
                      PatternCase{"KeyBeforeText", L"Download", L"", "3Download now ", "3\r"},
                      PatternCase{"NoSpaceNoKey", L"Download", L">", "3Download>", ""},
                      PatternCase{"PromptBeforeMenu", L"Burn", L">", "> 7Burn x ", "7\r"},
                      PatternCase{"MenuMissing", L"Burn", L">", "> 7Bur x ", ""}),
    [](const auto& test) { return std::string(test.param.name); });

struct EndCase {
  const char* name;
  std::string viaDownload1;
  std::string viaBuffer;
  std::string viaDownload2;
  bool ends;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class UartAppEndText : public UartAppTest, public ::testing::WithParamInterface<EndCase> {};

// The end text is looked for in the whole receive buffer, bytes added by CommDataTransmission
// included.
TEST_P(UartAppEndText, FoundAnywhereInTheBuffer) {
  const EndCase& c = GetParam();
  app_.SetXmodermParam(WPath("a.bin"), L"", L"", L"Done");
  bool done = false;
  EXPECT_FALSE(Download(c.viaDownload1, done));
  for (char b : c.viaBuffer) app_.CommDataTransmission(static_cast<unsigned char>(b));
  EXPECT_EQ(Download(c.viaDownload2, done), c.ends);
  EXPECT_EQ(done, c.ends);
}

// Bytes buffered by CommDataTransmission join those fed to the download, so "Do", then "n", then
// "e" ends it. An extra byte in between breaks the text, and 300 earlier bytes do not hide it.
INSTANTIATE_TEST_SUITE_P(
    UartApp, UartAppEndText,
    ::testing::Values(EndCase{"AllByDownload", "xxDon", "", "e", true},
                      EndCase{"WholeInBuffer", "xx", "Done", "z", true},
                      EndCase{"SpansBoth", "Do", "n", "e", true},
                      EndCase{"SplitByOtherByte", "Do", "n", "xe", false},
                      EndCase{"LongBufferFirst", std::string(300, 'y') + "D", "on", "e", true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(UartAppTest, EmptyEndTextEndsOnTheFirstByte) {
  // An empty end text matches at once, whatever the menu text is.
  app_.SetXmodermParam(WPath("a.bin"), L"] Download", L"", L"");
  bool done = false;
  EXPECT_TRUE(app_.DownloadFileByXmodermEnd('a', done));
  EXPECT_TRUE(done);
}

TEST_F(UartAppTest, ResetEmptiesThePatterns) {
  app_.SetXmodermParam(WPath("a.bin"), L"] Download", L">", L"Done");
  bool done = false;
  EXPECT_FALSE(app_.DownloadFileByXmodermEnd('a', done));
  // Reset empties all three texts, so the next byte ends the download while the file name stays.
  app_.ResetBusinessControlVariable();
  EXPECT_TRUE(app_.DownloadFileByXmodermEnd('b', done));
  EXPECT_EQ(app_.OperFile(), WPath("a.bin"));
}

TEST_F(UartAppTest, RecvLogStopsAtTheFirstZeroByte) {
  corvane_test::LogCapture logs;
  app_.SetXmodermParam(WPath("a.bin"), L"", L"", L"END");
  bool done = false;
  // The explicit length keeps the zero byte inside the string. The download still ends on END, but
  // the log line stops before the zero.
  EXPECT_TRUE(Download(std::string("ab\0cdEND", 8), done));
  EXPECT_EQ(logs.StartingWith("[uart recv]::"), std::vector<std::string>{"[uart recv]::ab"});
}

}  // namespace
