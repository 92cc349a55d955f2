// The script mode of UartApp driven byte by byte: word table, line rules, digest and get steps,
// failures and their log records, the bounded receive buffer.
#include <cstdio>
#include <random>
#include <thread>

#include "script_test_support.h"
#include "uart/UartApp.h"

namespace {

using namespace uart_script_test;

// Gives the tests a look at the receive buffer.
class ProbedApp : public UartApp {
 public:
  using UartApp::m_iCurrentStep;
  using UartApp::m_strRecvData;
};

const char kRam[] = "0x40200000";
const char kSize[] = "0x1388";

class UartScriptEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    g_writes.clear();
    Zemora::SetMessageSink([this](const std::wstring& text, const std::wstring& title,
                                  Zemora::MessageIcon icon) {
      messages_.push_back({text, title, icon});
    });
    app_.ResetBusinessControlVariable();
    app_.SetWriteDataCallFunc(&RecordWrite);
    app_.SetPort(7);
    UseTexts();
  }
  void TearDown() override { Zemora::SetMessageSink({}); }

  void UseTexts() {
    app_.SetDddrStartAddr(Wide(kRam));
    app_.SetSubregionOrder(L"nand0:1m(boot),-(rootfs)");
    app_.SetFlashItemName(L"rootfs");
    app_.SetFlashItemStartAddr(L"0x100000");
    app_.SetFlashItemSize(Wide(kSize));
  }

  void Script(const std::vector<std::string>& lines) {
    std::list<std::wstring> wide;
    for (const auto& line : lines) wide.push_back(Wide(line));
    app_.SetMultistepProtocolParam(wide);
  }

  // Feeds the bytes until the script ends; returns the number of bytes fed, 0 if it did not end.
  size_t Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (app_.SetSubregionEnd(static_cast<unsigned char>(bytes[i]), reply_, ok_)) return i + 1;
    }
    return 0;
  }

  std::string DigestLine(const std::string& digest) const {
    return std::string("md5 for 40200000 ... 40201387 ==> ") + digest;
  }

  ProbedApp app_;
  corvane_test::LogCapture log_;
  TempDir dir_;
  std::vector<Message> messages_;
  std::string reply_;
  bool ok_ = false;
};

// One step that sends the word at once: the command the word expands to.
TEST_F(UartScriptEngine, WordsExpandToTheirTexts) {
  struct Case {
    const char* word;
    std::string sent;
  };
  const Case cases[] = {
      {"md5sum", "md5sum"},
      {"#13#10", "\r\n"},
      {"#3", "\x03"},
      {"#20", " "},
      {"#13", "\r"},
      {"#checkorder", "md5sum 0x40200000 0x1388"},
      {"#seporder", "setenv mtdparts 'mtdparts=nand0:1m(boot),-(rootfs)'"},
      {"#itemerase", "nand erase.part rootfs"},
      {"#loadx", "loadx 0x40200000"},
      {"#nandwrite", "nand write 0x40200000 0x100000 0x1388"},
      {"#clearswap", "mw.b 0x40200000 0x1388"},
      {"#nandread", "nand read 0x40200000 0x100000 0x1388"},
      {"#ddrstartaddr", "0x40200000"},
      {"#filesize", "0x1388"},
      {"#flasherase", "nand erase.chip"},
      {"#ddrstartaddrnoprefix", "40200000"},
      {"#readaddr", "0x100000"},
      {"#readsize", "0x1388"},
      {"#unknown", ""},
      {"#CHECKORDER", ""},  // placeholders are case-sensitive
      {"#13#10#13", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    g_writes.clear();
    app_.ResetBusinessControlVariable();
    UseTexts();
    Script({std::string("0|+|||==||||==||||==||") + c.word + "|+|||==||"});
    Feed("x");
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0], c.sent);
  }
}

TEST_F(UartScriptEngine, WordsAreExpandedWhenTheScriptIsHandedIn) {
  app_.SetDddrStartAddr(L"5");  // shorter than a prefix
  app_.SetMultistepProtocolParam({L"0|+|||==||||==||||==||#ddrstartaddrnoprefix|+|#loadx|+|下载|+|||==||"});
  app_.SetDddrStartAddr(L"0x1");  // too late: the step is already built
  Feed("x");
  ASSERT_EQ(g_writes.size(), 1u);
  // Under the C locale the ANSI code page is UTF-8.
  EXPECT_EQ(g_writes[0], "loadx 5下载");
}

// The awaited text, the error text, the log flag and the four-field rule of one line.
TEST_F(UartScriptEngine, LineRules) {
  struct Case {
    const char* name;
    std::string line;
    std::string input;
    std::vector<std::string> writes;
    bool malformed;
  };
  const Case cases[] = {
      {"four fields", "0|+|||==||x|+|||==||E|+|||==||#loadx|+|#13#10|+|||==||", "abx",
       {"loadx 0x40200000\r\n"}, false},
      {"last word not ended", "0|+|||==||x|+|||==||E|+|||==||#loadx|+|#13#10||==||", "x",
       {"loadx 0x40200000"}, false},
      {"last field not ended", "0|+|||==||x|+|||==||E|+|||==||#loadx|+|#13#10|+|", "a",
       {""}, true},
      {"five fields", "0|+|||==||x|+|||==||E|+|||==||a|+|||==||b|+|||==||", "a", {""}, true},
      {"empty awaited text", "0|+|||==||||==||||==||go|+|||==||", "\x01", {"go"}, false},
      {"awaited text of several words", "0|+|||==||=>|+|#20|+|||==||||==||go|+|||==||", "=>=> ",
       {"go"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_writes.clear();
    app_.ResetBusinessControlVariable();
    UseTexts();
    corvane_test::LogCapture log;
    Script({c.line});
    const auto errors = log.Errors();
    if (c.malformed) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "input " + c.line + " error!");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(Feed(c.input), 0u);
    EXPECT_EQ(g_writes, c.writes);
    // The step is passed: the next byte completes the script.
    EXPECT_EQ(Feed("z"), 1u);
    EXPECT_TRUE(ok_);
  }
}

TEST_F(UartScriptEngine, ErrorTextEndsTheScriptAndLogsTheDialogue) {
  Script({"1|+|||==||=>|+|#20|+|||==||ERROR|+|||==||go|+|#13#10|+|||==||",
          "1|+|||==||=>|+|#20|+|||==||ERROR|+|||==||next|+|#13#10|+|||==||"});
  EXPECT_EQ(Feed("=> "), 0u);
  const size_t ended = Feed("go\r\nERROR: no such partition\r\n=> ");
  EXPECT_EQ(ended, std::string("go\r\nERROR").size());
  EXPECT_FALSE(ok_);
  EXPECT_EQ(g_writes, std::vector<std::string>{"go\r\n"});
  const auto errors = log_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "find error pattern [ERROR]!");
  const auto logged = log_.StartingWith("[uart recv]::", google::GLOG_INFO);
  ASSERT_EQ(logged.size(), 2u);  // at the first prompt (log flag), then at the failure
  EXPECT_EQ(logged[0], "[uart recv]::=> ");
  EXPECT_EQ(logged[1], "[uart recv]::go\r\nERROR");
}

TEST_F(UartScriptEngine, MalformedLineSendsNothingAndAdvances) {
  Script({"0|+|||==||x|+|||==||E|+|||==||",  // three fields
          "0|+|||==||y|+|||==||||==||B|+|||==||"});
  ASSERT_EQ(log_.Errors().size(), 1u);
  EXPECT_EQ(Feed("a"), 0u);
  EXPECT_EQ(g_writes, std::vector<std::string>{""});
  EXPECT_EQ(Feed("y"), 0u);
  EXPECT_EQ(g_writes, (std::vector<std::string>{"", "B"}));
}

class UartScriptDigest : public UartScriptEngine {
 protected:
  void SetUp() override {
    UartScriptEngine::SetUp();
    std::mt19937 gen(20261214);
    std::cout << "[ seed     ] 20261214" << std::endl;
    for (int i = 0; i < 5000; ++i) content_ += static_cast<char>(gen() & 0xFF);
    app_.SetXmodermOperFile(Wide(dir_.Write("item.bin", content_)));
    Script({"0|+|||==||||==||||==||#checkorder|+|#13#10|+|||==||"});
    EXPECT_EQ(Feed("\r"), 0u);
    EXPECT_EQ(g_writes, std::vector<std::string>{"md5sum 0x40200000 0x1388\r\n"});
    g_writes.clear();
  }
  std::string content_;
};

// The reply is handled at the byte after the 32 digits; the next byte passes an added empty
// step, the one after that ends the script.
TEST_F(UartScriptDigest, LowerCaseDigestMatchesAndTheScriptEndsTwoBytesLater) {
  const std::string line = DigestLine(Md5Hex(content_, false));
  EXPECT_EQ(Feed(line + "\r\n"), 0u);
  EXPECT_EQ(g_writes, std::vector<std::string>{""});
  EXPECT_EQ(Feed("=> "), 1u);
  EXPECT_TRUE(ok_);
  EXPECT_EQ(reply_, "");
  EXPECT_TRUE(log_.Errors().empty());
  // After the end, every byte reports the end again with an empty reply.
  ok_ = false;
  reply_ = "stale";
  EXPECT_EQ(Feed("x"), 1u);
  EXPECT_TRUE(ok_);
  EXPECT_EQ(reply_, "");
}

// One differing character anywhere fails the check: at the start, in the first half, and in the
// second half (a compare of half the digest would pass the latter).
class UartScriptWrongDigest : public UartScriptDigest, public ::testing::WithParamInterface<int> {};

TEST_P(UartScriptWrongDigest, FailsWithTheCheckRecords) {
  std::string digest = Md5Hex(content_, false);
  const auto at = static_cast<size_t>(GetParam());
  digest[at] = digest[at] == '0' ? '1' : '0';
  const std::string line = DigestLine(digest);
  EXPECT_EQ(Feed(line + "\r\n"), line.size() + 1);
  EXPECT_FALSE(ok_);
  const auto errors = log_.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "MD5 check error, get from Tarvik is [" + digest + "], cal file is[" +
                           Md5Hex(content_, true) + "]");
  EXPECT_EQ(errors[1], "TestCheck error !");
  EXPECT_EQ(log_.StartingWith("[uart recv]::", google::GLOG_INFO).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Position, UartScriptWrongDigest, ::testing::Values(0, 5, 15, 16, 24, 31));

// A reply mark left in the buffer from before the digest command, more than a reply's length
// back, keeps the real reply from ever being taken: the script waits (its host times out).
TEST_F(UartScriptEngine, OnlyTheFirstMarkCounts) {
  const std::string content = "0123456789";
  app_.SetXmodermOperFile(Wide(dir_.Write("item.bin", content)));
  Script({"0|+|||==||go|+|||==||||==||#checkorder|+|#13#10|+|||==||"});
  EXPECT_EQ(Feed("==> " + std::string(40, 'x') + "go"), 0u);
  EXPECT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(Feed(DigestLine(Md5Hex(content, false)) + "\r\n=> " + std::string(100, 'x')), 0u);
  EXPECT_TRUE(log_.Errors().empty());
}

TEST_F(UartScriptDigest, MissingOrUnreadableFileFailsTheCheck) {
  struct Case {
    std::string path;
    std::wstring message;
  };
  const std::string gone = dir_.File("gone.bin");
  const std::string folder = dir_.path();
  const Case cases[] = {
      {gone, L"文件" + Wide(gone) + L"不存在！"},
      {folder, L"打开文件" + Wide(folder) + L"失败！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    messages_.clear();
    corvane_test::LogCapture log;
    app_.ResetBusinessControlVariable();
    UseTexts();
    app_.SetXmodermOperFile(Wide(c.path));
    Script({"0|+|||==||||==||||==||#checkorder|+|#13#10|+|||==||"});
    Feed("\r");
    const std::string line = DigestLine(Md5Hex(content_, false));
    EXPECT_EQ(Feed(line + "\r"), line.size() + 1);
    EXPECT_FALSE(ok_);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, c.message);
    EXPECT_EQ(messages_[0].title, L"错误");
    EXPECT_EQ(messages_[0].icon, Zemora::MessageIcon::Error);
    EXPECT_EQ(log.Errors(), (std::vector<std::string>{"ReadFileContext error !", "TestCheck error !"}));
  }
}

TEST_F(UartScriptEngine, GetStepTakesTheFirstBytesOfTheBuffer) {
  Script({"0|+|||==||READY|+|||==||||==||#get|+|16|+|||==||"});
  const std::string input = "xxREADY0123456789abcdef";
  // 16 bytes are in the buffer at the 16th byte; the next byte ends the script.
  EXPECT_EQ(Feed(input), 17u);
  EXPECT_TRUE(ok_);
  EXPECT_EQ(reply_, "xxREADY012345678");
  EXPECT_TRUE(g_writes.empty());  // a get step sends nothing
}

TEST_F(UartScriptEngine, OnlyTheFirstGetStepCollects) {
  Script({"1|+|||==||A|+|||==||||==||#get|+|4|+|||==||",
          "1|+|||==||B|+|||==||||==||#get|+|2|+|||==||",
          "0|+|||==||C|+|||==||||==||done|+|||==||"});
  EXPECT_EQ(Feed("A1234"), 0u);  // data taken at the 4th byte after the logged "A"
  EXPECT_EQ(Feed("A"), 0u);      // the first get step's text again: passed
  EXPECT_EQ(Feed("xB"), 0u);     // the second advances at its text without collecting
  EXPECT_EQ(Feed("yyC"), 0u);
  EXPECT_EQ(g_writes, std::vector<std::string>{"done"});
  EXPECT_EQ(Feed("z"), 1u);
  EXPECT_EQ(reply_, "1234");
}

TEST_F(UartScriptEngine, GetStepBeforeTheLastAdvancesAtItsTextAgain) {
  // With the log flag the buffer was cleared at the text, so the data comes after it and the
  // text must come again; without it the text is still in the buffer and the step passes on the
  // byte after the data.
  Script({"1|+|||==||K|+|||==||||==||#get|+|3|+|||==||", "0|+|||==||||==||||==||next|+|||==||"});
  EXPECT_EQ(Feed("Kabcd"), 0u);
  EXPECT_TRUE(g_writes.empty());
  EXPECT_EQ(Feed("Ke"), 0u);
  EXPECT_EQ(g_writes, std::vector<std::string>{"next"});
  EXPECT_EQ(Feed("z"), 1u);
  EXPECT_EQ(reply_, "abc");
}

TEST_F(UartScriptEngine, GetStepBeforeTheLastWithoutLogFlagPassesAfterItsData) {
  Script({"0|+|||==||K|+|||==||||==||#get|+|3|+|||==||", "0|+|||==||||==||||==||next|+|||==||"});
  EXPECT_EQ(Feed("Kabcd"), 0u);
  EXPECT_EQ(g_writes, std::vector<std::string>{"next"});
  EXPECT_EQ(Feed("z"), 1u);
  EXPECT_EQ(reply_, "Kab");
}

TEST_F(UartScriptEngine, GetLengthBeyondTheBufferIsRefused) {
  struct Case {
    const char* length;
    bool refused;
  };
  const Case cases[] = {{"128", false}, {"129", true}, {"100000", true}, {"-1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    g_writes.clear();
    app_.ResetBusinessControlVariable();
    corvane_test::LogCapture log;
    const std::string line = std::string("0|+|||==||K|+|||==||||==||#get|+|") + c.length + "|+|||==||";
    Script({line});
    if (c.refused) {
      EXPECT_EQ(log.Errors(), std::vector<std::string>{"input " + line + " error!"});
      // An empty step: it passes at once and the script ends, collecting nothing.
      EXPECT_EQ(Feed("ab"), 2u);
      EXPECT_EQ(reply_, "");
    } else {
      EXPECT_TRUE(log.Errors().empty());
      const std::string data(200, 'd');
      EXPECT_EQ(Feed("K" + data), 129u);
      EXPECT_EQ(reply_, "K" + data.substr(0, 127));
    }
  }
}

TEST_F(UartScriptEngine, TransferFailureEndsTheScript) {
  Script({"0|+|||==||READY|+|||==||||==||go|+|||==||"});
  EXPECT_EQ(Feed("loading"), 0u);
  EXPECT_EQ(Feed("\x18"), 1u);  // CAN from the console
  EXPECT_FALSE(ok_);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, L"发送异常，COM7终止了本次传输活动!");
  EXPECT_EQ(log_.Errors(), std::vector<std::string>{"XmodermDeal error !"});
  EXPECT_EQ(log_.StartingWith("[uart recv]::", google::GLOG_INFO),
            std::vector<std::string>{"[uart recv]::loading\x18"});
}

// A script that waits for ever keeps at most the cap; the oldest bytes go to the log, and a text
// that arrives after them is still found.
TEST_F(UartScriptEngine, ReceiveBufferIsBounded) {
  Script({"0|+|||==||END|+|||==||||==||found|+|||==||"});
  // NAK bytes pass the idle transfer engine without a trace record each.
  const unsigned char kQuiet = 0x15;
  EXPECT_EQ(Feed("abc"), 0u);
  const size_t total = UartApp::kRecvDataCap + UartApp::kRecvDataCap / 4;
  for (size_t i = 0; i < total; ++i) {
    ASSERT_FALSE(app_.SetSubregionEnd(kQuiet, reply_, ok_));
    ASSERT_LE(app_.m_strRecvData.size(), UartApp::kRecvDataCap);
  }
  // Every dropped byte is in the log, in records small enough for the logging library.
  std::string dropped;
  for (const auto& record : log_.StartingWith("[uart recv]::", google::GLOG_INFO))
    dropped += record.substr(std::string("[uart recv]::").size());
  EXPECT_EQ(dropped, "abc" + std::string(UartApp::kRecvDataCap / 2 - 2, '\x15'));
  EXPECT_TRUE(g_writes.empty());
  EXPECT_EQ(Feed("END"), 0u);
  EXPECT_EQ(g_writes, std::vector<std::string>{"found"});
}

// The get text is shared by all engines of the process; two engines collecting at once must not
// tear it (this suite also runs under ThreadSanitizer).
TEST(UartScriptGetText, TwoEnginesCollectAtOnce) {
  // ACK and NAK bytes pass the idle transfer engine without trace records.
  auto run = [](char fill, std::vector<std::string>* replies) {
    for (int round = 0; round < 200; ++round) {
      UartApp app;
      app.ResetBusinessControlVariable();
      app.SetMultistepProtocolParam({L"0|+|||==||||==||||==||#get|+|8|+|||==||"});
      std::string reply;
      bool ok = false;
      const std::string input(12, fill);
      for (char c : input)
        if (app.SetSubregionEnd(static_cast<unsigned char>(c), reply, ok)) break;
      replies->push_back(reply);
    }
  };
  std::vector<std::string> a, b;
  std::thread ta(run, '\x06', &a);
  std::thread tb(run, '\x15', &b);
  ta.join();
  tb.join();
  for (const auto* replies : {&a, &b}) {
    for (const std::string& reply : *replies) {
      EXPECT_TRUE(reply.empty() || reply == std::string(8, '\x06') || reply == std::string(8, '\x15'))
          << reply;
    }
  }
}

}  // namespace
