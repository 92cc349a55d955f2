// The factory test runner against boards on pseudo-terminals that answer from a script: outcomes,
// reply recognition, the microphone test's commands, slots joining a run, repeats, receive logs,
// and closing the window. Time limits and pauses are milliseconds.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>

#include "factory_test/PlantTestRunner.h"
#include "factory_test/PlantTestTexts.h"
#include "factory_test_support.h"
#include "package/StationRoot.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"
#include "whole_file.h"
#include "sink_capture.h"

using corvane_test::ReadWholeFile;

namespace {

using namespace Corvane;
using factorytest::RecordingView;
using factorytest::ScriptedBoard;
using std::chrono::milliseconds;

// Column indexes of the four test outcomes in the runner's table, after the five fixed columns.
constexpr int kUart = 5;
constexpr int kAdc = 6;
constexpr int kMic = 7;
constexpr int kGpio = 8;
// Upper bound for waits on the boards and the view; most tests end long before it.
constexpr auto kWait = milliseconds(10000);

// Six command lines for four tests: the microphone test sends its start before its recording
// command and its stop after it.
const std::vector<std::string> kFullSequence = {"uart_test", "adc_test", "audio_test_start ram",
                                                "record_test_start labs", "audio_test_stop",
                                                "gpio_test"};

// Only these four commands get a pass text. Make scripts no replies, so a board that has not had
// AnswerAll is silent.
void AnswerAll(ScriptedBoard& board) {
  board.SetReply("uart_test", "FACTORY_UART_OK\r\n");
  board.SetReply("adc_test", "FACTORY_ADC_OK\r\n");
  board.SetReply("record_test_start labs", "FACTORY_SSP_OK\r\n");
  board.SetReply("gpio_test", "FACTORY_GPIO_OK\r\n");
}

class PlantTestRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    SetStationRoot(Zemora::ANSI_to_Unicode(dir_.Path()));
    sinks_.emplace();
  }

  // The teardown order matters. The workers stop first so none calls into the runner; then the
  // runner goes, then the pumps and their ports, then the boards, and last the captured sinks.
  void TearDown() override {
    if (pumps_) pumps_->Stop();
    runner_.reset();
    pumps_.reset();
    boards_.clear();
    sinks_.reset();
    SetStationRoot(L"");
  }

  // `boards` scripted boards on COM3, COM4, ...; the runner with the station's test cases at the
  // given time limits, its window initialised.
  void Make(int boards, std::vector<int> limits = {800, 800, 800, 800},
            milliseconds micPause = milliseconds(60)) {
    // Builds the list from the station's cases with the given limits; the default is 800 ms for
    // each test.
    Make(boards, MakeFactoryTestList(factorytest::CasesWithLimits(limits)), micPause);
  }
  // Boards sit on COM3 onwards. Receive logs go under the temporary folder, and the view is
  // attached and initialised so the table exists before any slot is readied.
  void Make(int boards, FactoryTestList list, milliseconds micPause = milliseconds(60)) {
    std::map<int, std::string> devices;
    for (int i = 0; i < boards; ++i) {
      boards_.push_back(std::make_unique<ScriptedBoard>());
      devices[3 + i] = boards_.back()->Device();
    }
    pumps_ = std::make_unique<factorytest::SlotPumps>(devices);
    PlantTestOptions options;
    options.micPause = micPause;
    options.logFolder = Zemora::ANSI_to_Unicode(LogFolder());
    runner_ = std::make_unique<PlantTestRunner>(std::move(list), options);
    pumps_->SetRunner(runner_.get());
    runner_->SetComms(pumps_->Comms());
    runner_->AttachView(&view_);
    runner_->OnInitDialog();
  }

  // Assigning the COM number and then reporting the burn is what makes a slot ready to test.
  void Ready(int slot, int comNumber) {
    runner_->SetSlotComNumber(slot, comNumber);
    runner_->OnSlotBurned(slot);
  }

  std::string LogFolder() const { return dir_.Path() + "/Logs"; }

  std::vector<std::string> Traces() { return sinks_->traces(); }

  corvane_test::TempDir dir_{"corvane_factory"};
  // at() throws for a slot with no board instead of reading past the end.
  ScriptedBoard& BoardAt(int slot) { return *boards_.at(static_cast<size_t>(slot)); }

  std::vector<std::unique_ptr<ScriptedBoard>> boards_;
  std::unique_ptr<factorytest::SlotPumps> pumps_;
  std::unique_ptr<PlantTestRunner> runner_;
  RecordingView view_;
  std::optional<corvane_test::SinkCapture> sinks_;
};

TEST_F(PlantTestRunnerTest, WindowStartsWithARowPerSlotNumberedAndTheTestColumns) {
  Make(1);
  Ready(0, 3);
  EXPECT_EQ(runner_->ColumnTitles(),
            (std::vector<std::wstring>{L"序号", L"COM号", L"设备状态", L"WIFI MAC", L"SN号",
                                       L"uart test", L"adc test", L"mic test", L"gpio test"}));
  // There is one row for every slot, but only slot 0 has a COM number.
  EXPECT_EQ(runner_->RowCount(), kSlotCount);
  EXPECT_EQ(view_.Cell(0, 0).text, L"1");
  EXPECT_EQ(view_.Cell(kSlotCount - 1, 0).text, std::to_wstring(kSlotCount));
  EXPECT_EQ(view_.Cell(0, 1).text, L"COM3");
  EXPECT_EQ(view_.Cell(1, 1).text, L"");
  EXPECT_EQ(view_.ButtonLabel(), L"开始测试");
  EXPECT_TRUE(view_.ButtonEnabled());
  EXPECT_EQ(runner_->SlotTestState(0), TEST_IDLE);
}

TEST(PlantTestColumnWidths, FollowThePercentagesAndShareTheRest) {
  // 50+50+120*3 = 460, and (1000-460)/4 = 135 for each test column.
  EXPECT_EQ(PlantTestColumnWidths(1000, 4),
            (std::vector<int>{50, 50, 120, 120, 120, 135, 135, 135, 135}));
  // Integer arithmetic throughout: 49+49+119*3 = 455, (999-455)/4 = 136.
  EXPECT_EQ(PlantTestColumnWidths(999, 4),
            (std::vector<int>{49, 49, 119, 119, 119, 136, 136, 136, 136}));
}

TEST_F(PlantTestRunnerTest, PassFailAndTimeoutLandInTheirColumns) {
  // The microphone gets only 300 ms, so its missing answer times out quickly; the other tests have
  // 1500 ms.
  Make(1, {1500, 1500, 300, 1500});
  ScriptedBoard& board = *boards_[0];
  board.SetReply("uart_test", "FACTORY_UART_OK\r\n");
  board.SetReply("adc_test", "FACTORY_ADC_FAILED\r\n");
  board.SetReply("gpio_test", "FACTORY_GPIO_OK\r\n");  // the microphone never answers
  Ready(0, 3);
  runner_->OnBnClickedStart();
  // The button is busy right after the call, so the view is updated before OnBnClickedStart
  // returns.
  EXPECT_EQ(view_.ButtonLabel(), L"测试中..");
  EXPECT_FALSE(view_.ButtonEnabled());

  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(view_.Cell(0, kUart), (TableCell{L"pass", kCellGreen}));
  EXPECT_EQ(view_.Cell(0, kAdc), (TableCell{L"fail", kCellRed}));
  EXPECT_EQ(view_.Cell(0, kMic), (TableCell{L"timeout", kCellYellow}));
  EXPECT_EQ(view_.Cell(0, kGpio), (TableCell{L"pass", kCellGreen}));
  // Every test showed "测试中" before its outcome; the row went through "正在测试".
  for (int column : {kUart, kAdc, kMic, kGpio}) {
    const auto history = view_.CellHistory(0, column);
    ASSERT_GE(history.size(), 2u) << column;
    EXPECT_EQ(history[history.size() - 2], L"测试中") << column;
  }
  EXPECT_EQ(view_.CellHistory(0, 2), (std::vector<std::wstring>{L"", L"正在测试", L"测试完成"}));
  // The full sequence still goes out: the microphone's timeout is followed by its stop command and
  // then the GPIO test.
  EXPECT_EQ(board.Commands(), kFullSequence);

  EXPECT_EQ(view_.Messages(), std::vector<std::wstring>{L"测试完成！"});
  EXPECT_EQ(view_.ButtonLabel(), L"开始测试");
  EXPECT_TRUE(view_.ButtonEnabled());
  EXPECT_EQ(runner_->SlotTestState(0), TEST_DONE);
  // The slot's port is closed once its tests are over.
  EXPECT_FALSE(pumps_->Comms()[0]->IsOpen());
  const auto reports = view_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].comNumber, 3);
  EXPECT_EQ(reports[0].results,
            (std::vector<int>{RESULT_PASS, RESULT_FAIL, RESULT_TIMEOUT, RESULT_PASS}));
}

// No replies are scripted. Each test waits out its whole limit before the next starts, so the run
// takes at least 4 × 150 = 600 ms.
TEST_F(PlantTestRunnerTest, ABoardThatNeverAnswersTimesOutInEveryTestInTurn) {
  Make(1, {150, 150, 150, 150});
  Ready(0, 3);
  const auto started = std::chrono::steady_clock::now();
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(4 * 150));
  for (int column : {kUart, kAdc, kMic, kGpio}) {
    EXPECT_EQ(view_.Cell(0, column), (TableCell{L"timeout", kCellYellow})) << column;
  }
  EXPECT_EQ(boards_[0]->Commands(), kFullSequence);
}

// How the uart test takes its reply; the other tests always pass.
struct ReplyCase {
  // `name` also names the generated test. The chunks are sent with a 60 ms gap, and `expected` is
  // the result the uart column must show.
  const char* name;
  std::vector<std::string> chunks;
  int expected;
};

class ReplyRecognition : public PlantTestRunnerTest,
                         public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyRecognition, OfTheUartTest) {
  const ReplyCase& c = GetParam();
  // The uart test gets only 400 ms, so an unrecognised reply ends as a timeout while the other
  // tests keep ample time.
  Make(1, {400, 1500, 1500, 1500});
  AnswerAll(*boards_[0]);
  // This replaces the uart reply that AnswerAll just set.
  boards_[0]->SetReply("uart_test", ScriptedBoard::Reply{c.chunks, milliseconds(60)});
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(view_.Cell(0, kUart).text, ResultText(c.expected));
  // Whatever the uart line held, the next test judged only its own reply.
  EXPECT_EQ(view_.Cell(0, kAdc).text, L"pass");
}

// Split reads and chatter before the pass text do not matter. A CR, LF or NUL inside the text
// keeps it from being recognised, and the test times out.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyRecognition,
    ::testing::Values(
        ReplyCase{"SplitOverReads", {"FACTORY_UA", "RT_O", "K\r\n"}, RESULT_PASS},
        // Recognised on its last character: no line end needed.
        ReplyCase{"WithoutLineEnd", {"FACTORY_UART_OK"}, RESULT_PASS},
        ReplyCase{"AfterBootChatter", {"boot 1.0\r\nready> FACTORY_UART_OK\r\n"}, RESULT_PASS},
        ReplyCase{"LineEndInside", {"FACTORY_UA\r\nRT_OK\r\n"}, RESULT_TIMEOUT},
        ReplyCase{"LineFeedInsideSplit", {"FACTORY_UART\n", "_OK\r\n"}, RESULT_TIMEOUT},
        ReplyCase{"NulInside", {std::string("FACTORY_UART_", 13) + '\0' + "OK\r\n"},
                  RESULT_TIMEOUT},
        ReplyCase{"FailText", {"FACTORY_UART_FAILED\r\n"}, RESULT_FAIL},
        ReplyCase{"BothTextsPassFirst", {"FACTORY_UART_OK FACTORY_UART_FAILED\r\n"}, RESULT_PASS},
        // The first text to be complete decides.
        ReplyCase{"BothTextsFailFirst", {"FACTORY_UART_FAILED FACTORY_UART_OK\r\n"},
                  RESULT_FAIL}),
    [](const ::testing::TestParamInfo<ReplyCase>& test) { return std::string(test.param.name); });

// The microphone test alone, whatever its outcome: start command, the pause, the recording
// command, and the stop command at its end.
class MicCommands : public PlantTestRunnerTest, public ::testing::WithParamInterface<int> {};

TEST_P(MicCommands, InOrderWithThePause) {
  const int outcome = GetParam();
  FactoryTestList list;
  // The microphone test is the only test here, so its outcome lands in the first test column.
  list.emplace_back(L"mic test", std::make_unique<CtestMic>("audio_test_start ram",
                                                            "FACTORY_SSP_OK",
                                                            "FACTORY_SSP_FAILED", 400));
  const milliseconds pause(150);
  Make(1, std::move(list), pause);
  // For RESULT_TIMEOUT no reply is set, so the board stays silent through the 400 ms limit.
  if (outcome == RESULT_PASS) boards_[0]->SetReply("record_test_start labs", "FACTORY_SSP_OK\r\n");
  if (outcome == RESULT_FAIL) {
    boards_[0]->SetReply("record_test_start labs", "FACTORY_SSP_FAILED\r\n");
  }
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(view_.Cell(0, kUart).text, ResultText(outcome));  // the only test column

  ASSERT_TRUE(boards_[0]->WaitCommands(3, kWait));
  const auto lines = boards_[0]->Lines();
  // Exactly three lines: the start, the recording command and the stop, and nothing else.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "audio_test_start ram");
  EXPECT_EQ(lines[1].text, "record_test_start labs");
  EXPECT_EQ(lines[2].text, "audio_test_stop");
  // The board notes a line when it reads it; allow for its own scheduling.
  EXPECT_GE(lines[1].at - lines[0].at, pause - milliseconds(30));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MicCommands,
                         ::testing::Values(RESULT_PASS, RESULT_FAIL, RESULT_TIMEOUT),
                         [](const ::testing::TestParamInfo<int>& test) {
                           return std::string(ResultName(test.param));
                         });

TEST_F(PlantTestRunnerTest, ABoardReadyDuringARunStartsAtOnce) {
  Make(2, {600, 600, 600, 600});
  AnswerAll(*boards_[1]);
  // Slot 0's board is slow to answer its first test, so the run lasts.
  AnswerAll(*boards_[0]);
  // The first chunk is empty, so the real answer follows 400 ms later, within the 600 ms limit,
  // and the uart test still passes.
  boards_[0]->SetReply("uart_test", ScriptedBoard::Reply{{"", "FACTORY_UART_OK\r\n"},
                                                         milliseconds(400)});
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(boards_[0]->WaitCommands(1, kWait));

  // Slot 1 is readied only after slot 0 has sent its first command, that is, during the run.
  Ready(1, 4);
  EXPECT_EQ(view_.Cell(1, 1).text, L"COM4");
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  // Slot 1 ran its whole sequence while slot 0 was still waiting for its first answer.
  const auto slot0 = boards_[0]->Lines();
  const auto slot1 = boards_[1]->Lines();
  ASSERT_EQ(slot0.size(), kFullSequence.size());
  ASSERT_EQ(slot1.size(), kFullSequence.size());
  // Slot 1's first command came before slot 0's second, so slot 1 did not wait for slot 0's slow
  // uart test.
  EXPECT_LT(slot1.front().at, slot0[1].at);
  EXPECT_EQ(view_.Cell(1, 2).text, L"测试完成");
  EXPECT_EQ(view_.Cell(0, 2).text, L"测试完成");
  // One message, when the last slot ended.
  std::this_thread::sleep_for(milliseconds(100));
  // After a further 100 ms there is still one message, so the two slots ending did not each
  // produce one.
  EXPECT_EQ(view_.Messages().size(), 1u);
}

TEST_F(PlantTestRunnerTest, ClickingAFinishedTestRepeatsItAlone) {
  Make(1);
  AnswerAll(*boards_[0]);
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  ASSERT_EQ(boards_[0]->Commands().size(), kFullSequence.size());
  // The number of logs before the repeats, to compare with afterwards.
  const size_t logs = factorytest::FilesStartingWith(LogFolder(), "COM3_").size();

  // The fixed columns only trace the click; a click below the rows does nothing at all.
  runner_->OnListClick(0, 1);
  // Row kSlotCount + 28 is beyond the table; no trace may mention that row.
  runner_->OnListClick(kSlotCount + 28, kAdc);
  const auto traces = Traces();
  const std::string below = "row = " + std::to_string(kSlotCount + 28);
  // The trace text must match exactly, including the space and newline at its end.
  EXPECT_EQ(std::count(traces.begin(), traces.end(), "OnListClick: row = 0, column = 1 \n"), 1);
  EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                          [&](const std::string& t) { return t.find(below) != t.npos; }),
            0);

  boards_[0]->SetReply("adc_test", "FACTORY_ADC_FAILED\r\n");
  runner_->OnListClick(0, kAdc);
  // Each repeat ends with its own message, so this one is the second.
  ASSERT_TRUE(view_.WaitMessages(2, kWait));
  auto commands = boards_[0]->Commands();
  ASSERT_EQ(commands.size(), kFullSequence.size() + 1);
  EXPECT_EQ(commands.back(), "adc_test");
  EXPECT_EQ(view_.Cell(0, kAdc), (TableCell{L"fail", kCellRed}));
  EXPECT_EQ(view_.Cell(0, kUart).text, L"pass");
  EXPECT_EQ(view_.Cell(0, kGpio).text, L"pass");
  EXPECT_EQ(view_.Cell(0, 2).text, L"测试完成");
  EXPECT_EQ(runner_->SlotTestState(0), TEST_DONE);
  // The repeat replaces only the ADC result in the slot's report; the other three keep their
  // earlier passes.
  EXPECT_EQ(runner_->SlotReport(0).results,
            (std::vector<int>{RESULT_PASS, RESULT_FAIL, RESULT_PASS, RESULT_PASS}));
  EXPECT_TRUE(view_.ButtonEnabled());
  // A repeat opens no receive log.
  EXPECT_EQ(factorytest::FilesStartingWith(LogFolder(), "COM3_").size(), logs);

  // The microphone test repeats with all three of its commands.
  runner_->OnListClick(0, kMic);
  ASSERT_TRUE(view_.WaitMessages(3, kWait));
  // Four more lines than a full run: the ADC repeat plus the microphone test's three commands.
  ASSERT_TRUE(boards_[0]->WaitCommands(kFullSequence.size() + 4, kWait));
  commands = boards_[0]->Commands();
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"audio_test_start ram", "record_test_start labs",
                                      "audio_test_stop"}));
}

TEST_F(PlantTestRunnerTest, ARepeatDuringARunDoesNotCutOtherSlotsShort) {
  Make(2, {700, 700, 700, 700});
  AnswerAll(*boards_[0]);
  AnswerAll(*boards_[1]);
  // Slot 1's uart answer comes after 500 ms (the limit is 700 ms), so slot 1 is still running when
  // slot 0 reports first and is repeated. The repeat must not end slot 1's run early, and only one
  // message may follow.
  boards_[1]->SetReply("uart_test", ScriptedBoard::Reply{{"", "FACTORY_UART_OK\r\n"},
                                                         milliseconds(500)});
  Ready(0, 3);
  Ready(1, 4);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitReports(1, kWait));
  ASSERT_EQ(view_.Reports()[0].slot, 0);
  runner_->OnListClick(0, kUart);
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(boards_[1]->Commands(), kFullSequence);
  EXPECT_EQ(boards_[0]->Commands().back(), "uart_test");
  EXPECT_EQ(view_.Cell(1, kGpio).text, L"pass");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(view_.Messages().size(), 1u);
}

TEST_F(PlantTestRunnerTest, ReceiveLogHoldsEveryByteWithLineFeedsAsCrLf) {
  Make(1);
  AnswerAll(*boards_[0]);
  // "hello\n" shows how a bare LF is logged; the pass text follows it.
  boards_[0]->SetReply("uart_test", "hello\nFACTORY_UART_OK\r\n");
  Ready(0, 3);
  // The log name uses the second the run started, which lies somewhere between these two readings.
  // Every second in between is tried below.
  const std::time_t before = std::time(nullptr);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  const std::time_t after = std::time(nullptr);

  const auto files = factorytest::FilesStartingWith(LogFolder(), "COM3_");
  ASSERT_EQ(files.size(), 1u);
  // The slot ends, and its log closes, on the last character of its last reply.
  EXPECT_EQ(ReadWholeFile(files[0]),
            "hello\r\nFACTORY_UART_OK\r\r\nFACTORY_ADC_OK\r\r\nFACTORY_SSP_OK\r\r\n"
            "FACTORY_GPIO_OK");
  // COM%d_%d%d%d_%d%d%d.log of the moment the run started.
  std::vector<std::string> names;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    // localtime_r is the POSIX thread-safe form, which matters because the runner's threads may
    // also be converting times.
    localtime_r(&t, &local);
    names.push_back(ReceiveLogName(3, local));
  }
  const std::string name = files[0].substr(files[0].rfind('/') + 1);
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // No leading zeros: the date part has 5 to 8 digits starting with a non-zero, and the time part
  // has 3 to 6 digits.
  EXPECT_TRUE(std::regex_match(name, std::regex("COM3_[1-9][0-9]{4,7}_[0-9]{3,6}\\.log"))) << name;
}

TEST(ReceiveLogName, HasNoLeadingZeros) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 0;
  t.tm_sec = 7;
  // The month is tm_mon + 1 = 3, and no field is padded: 2024, 3, 5 gives "202435" and 9, 0, 7
  // gives "907".
  EXPECT_EQ(ReceiveLogName(12, t), "COM12_202435_907.log");
}

// The bench is built by hand instead of with Make, so the log folder can point at a regular file.
// The log cannot be created there, yet all four tests must still pass.
TEST_F(PlantTestRunnerTest, ASlotWhoseLogCannotBeCreatedIsTestedWithoutIt) {
  std::map<int, std::string> devices;
  boards_.push_back(std::make_unique<ScriptedBoard>());
  devices[3] = boards_[0]->Device();
  AnswerAll(*boards_[0]);
  pumps_ = std::make_unique<factorytest::SlotPumps>(devices);
  PlantTestOptions options;
  options.micPause = milliseconds(10);
  // A regular file where the folder should be.
  const std::string blocker = dir_.Path() + "/not-a-folder";
  { std::ofstream(blocker) << "x"; }
  options.logFolder = Zemora::ANSI_to_Unicode(blocker);
  runner_ = std::make_unique<PlantTestRunner>(
      MakeFactoryTestList(factorytest::CasesWithLimits({800, 800, 800, 800})), options);
  pumps_->SetRunner(runner_.get());
  runner_->SetComms(pumps_->Comms());
  runner_->AttachView(&view_);
  runner_->OnInitDialog();
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(runner_->SlotReport(0).results,
            (std::vector<int>{RESULT_PASS, RESULT_PASS, RESULT_PASS, RESULT_PASS}));
}

TEST_F(PlantTestRunnerTest, ClosingDuringARunReturnsRunningSlotsToIdle) {
  // The microphone gets 5000 ms and no answer, so the slot is still recording when the window
  // closes.
  Make(1, {800, 800, 5000, 800});
  AnswerAll(*boards_[0]);
  boards_[0]->SetReply("record_test_start labs", ScriptedBoard::Reply{});  // no answer
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(boards_[0]->WaitCommands(4, kWait));  // the microphone is recording
  ASSERT_TRUE(runner_->IsSlotUnderTest(0));

  runner_->OnClose();
  EXPECT_EQ(runner_->SlotTestState(0), TEST_IDLE);
  EXPECT_FALSE(runner_->IsSlotUnderTest(0));
  // After closing, the slot's input is no longer claimed, so the pump drains it as the burn would.
  EXPECT_FALSE(runner_->DivertSlotInput(0));
  EXPECT_FALSE(runner_->IsRunning());
  EXPECT_FALSE(pumps_->Comms()[0]->IsOpen());
  EXPECT_EQ(runner_->RowCount(), 0);
  EXPECT_TRUE(view_.ButtonEnabled());
  // The interrupted microphone test still stopped the board's recording; nothing else started.
  ASSERT_TRUE(boards_[0]->WaitCommands(5, kWait));
  // The extra 100 ms shows that the GPIO test does not start after the stop command.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(boards_[0]->Commands(),
            (std::vector<std::string>{"uart_test", "adc_test", "audio_test_start ram",
                                      "record_test_start labs", "audio_test_stop"}));
  EXPECT_TRUE(view_.Messages().empty());
}

TEST_F(PlantTestRunnerTest, ARunInWhichNoPortOpensEnds) {
  Make(1);
  // COM9 resolves to a missing device, so the port fails to open. The run still ends, with no
  // message and the slot back at idle.
  Ready(0, 9);  // no device behind COM9
  runner_->OnBnClickedStart();
  // WaitRunOver is used because no message arrives when no port opens.
  ASSERT_TRUE(runner_->WaitRunOver(kWait));
  EXPECT_EQ(view_.Cell(0, 2).text, L"打开串口失败");
  EXPECT_EQ(view_.ButtonLabel(), L"开始测试");
  EXPECT_TRUE(view_.ButtonEnabled());
  EXPECT_EQ(runner_->SlotTestState(0), TEST_IDLE);
  EXPECT_TRUE(view_.Messages().empty());
}

TEST_F(PlantTestRunnerTest, ARunWithoutReadyBoardsEndsAtOnce) {
  Make(1);
  // No slot is ready, so the run never starts and the button stays as it was.
  runner_->OnBnClickedStart();
  EXPECT_FALSE(runner_->IsRunning());
  EXPECT_TRUE(view_.ButtonEnabled());
  EXPECT_EQ(view_.ButtonLabel(), L"开始测试");
}

TEST_F(PlantTestRunnerTest, AFailedPortDoesNotKeepTheOthersFromTheirMessage) {
  Make(1);
  AnswerAll(*boards_[0]);
  Ready(0, 3);
  // Only one board exists, so slot 1 on COM9 fails to open. Slot 0 still finishes and gets its
  // message.
  Ready(1, 9);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(view_.Cell(1, 2).text, L"打开串口失败");
  EXPECT_EQ(view_.Cell(0, 2).text, L"测试完成");
}

TEST_F(PlantTestRunnerTest, TwelveBoardsAtOnce) {
  // All twelve slots on COM3 to COM14 run at once, with a longer 30 s wait. Each board must get
  // the full sequence and leave exactly one log.
  Make(12);
  for (int slot = 0; slot < 12; ++slot) {
    AnswerAll(BoardAt(slot));
    Ready(slot, 3 + slot);
  }
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, milliseconds(30000)));
  for (int slot = 0; slot < 12; ++slot) {
    EXPECT_EQ(runner_->SlotReport(slot).results,
              (std::vector<int>{RESULT_PASS, RESULT_PASS, RESULT_PASS, RESULT_PASS}))
        << slot;
    EXPECT_EQ(BoardAt(slot).Commands(), kFullSequence) << slot;
  }
  EXPECT_EQ(factorytest::FilesStartingWith(LogFolder(), "COM").size(), 12u);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(view_.Messages().size(), 1u);
}

// A board's answer may end at a CR alone, at CR LF or at LF: each is the same answer.
TEST_F(PlantTestRunnerTest, AnswerEndingAtACarriageReturnCounts) {
  // Slot 0 answers with CR alone, slot 1 with CR LF and slot 2 with LF. The ADC reply is a fail
  // text in every slot, so recognising the fail is checked as well as the passes.
  const char* kEnds[] = {"\r", "\r\n", "\n"};
  Make(3);
  for (int slot = 0; slot < 3; ++slot) {
    const std::string end = kEnds[slot];
    ScriptedBoard& board = BoardAt(slot);
    board.SetReply("uart_test", "FACTORY_UART_OK" + end);
    board.SetReply("adc_test", "FACTORY_ADC_FAILED" + end);
    board.SetReply("record_test_start labs", "FACTORY_SSP_OK" + end);
    board.SetReply("gpio_test", "FACTORY_GPIO_OK" + end);
    Ready(slot, 3 + slot);
  }
  runner_->OnBnClickedStart();
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(runner_->SlotReport(slot).results,
              (std::vector<int>{RESULT_PASS, RESULT_FAIL, RESULT_PASS, RESULT_PASS}))
        << "answers ending at " << (slot == 0 ? "CR" : slot == 1 ? "CR LF" : "LF");
  }
}

TEST_F(PlantTestRunnerTest, ConfirmingAManualTestPassesIt) {
  FactoryTestList list;
  list.emplace_back(L"led test",
                    std::make_unique<CtestManualBase>("led_on", "", "LED_FAILED", 5000));
  Make(1, std::move(list));
  Ready(0, 3);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(boards_[0]->WaitCommands(1, kWait));
  runner_->OnListClick(0, kUart);  // the manual test's column
  ASSERT_TRUE(view_.WaitMessages(1, kWait));
  EXPECT_EQ(view_.Cell(0, kUart), (TableCell{L"pass", kCellGreen}));
}

TEST_F(PlantTestRunnerTest, DestroyingTheRunnerDuringARunStopsEverything) {
  // With the microphones silent, both slots are still recording when the pumps are stopped and the
  // runner is destroyed. Destruction alone must close both ports.
  Make(2, {800, 800, 5000, 800});
  for (auto& board : boards_) {
    AnswerAll(*board);
    board->SetReply("record_test_start labs", ScriptedBoard::Reply{});
  }
  Ready(0, 3);
  Ready(1, 4);
  runner_->OnBnClickedStart();
  ASSERT_TRUE(boards_[0]->WaitCommands(4, kWait));
  pumps_->Stop();
  runner_.reset();
  EXPECT_FALSE(pumps_->Comms()[0]->IsOpen());
  EXPECT_FALSE(pumps_->Comms()[1]->IsOpen());
}

}  // namespace
