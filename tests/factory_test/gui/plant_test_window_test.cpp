// The factory test window over the runner and boards on pseudo-terminals: its table, the start
// button, clicks, closing, and the main window's host that opens it. Set CORVANE_SCREENSHOT to a
// file name to save the window with its finished run.
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "Cplanttest.h"
#include "PlantTestHost.h"
#include "PlantTestModel.h"
#include "factory_test/PlantTestTexts.h"
#include "factory_test_support.h"
#include "package/StationRoot.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

using namespace Corvane;
using factorytest::ScriptedBoard;
using std::chrono::milliseconds;

namespace {

// Column indexes of the four test outcomes, matching the runner's titles: "uart test" is column 5
// through "gpio test" at column 8.
constexpr int kUart = 5;
constexpr int kAdc = 6;
constexpr int kMic = 7;
constexpr int kGpio = 8;

// Each reply is keyed on the command whose answer the default test list waits for. The
// microphone's pass text answers its recording command, while its start and stop commands go
// unanswered.
void AnswerAll(ScriptedBoard& board) {
  board.SetReply("uart_test", "FACTORY_UART_OK\r\n");
  board.SetReply("adc_test", "FACTORY_ADC_OK\r\n");
  board.SetReply("record_test_start labs", "FACTORY_SSP_OK\r\n");
  board.SetReply("gpio_test", "FACTORY_GPIO_OK\r\n");
}

// Boards on COM3 onwards, their slots' controls, and a runner with short limits.
struct Bench {
  // Board i sits behind COM(3 + i); a bench of three covers COM3, COM4 and COM5. The pumps resolve
  // every other number to a missing device.
  explicit Bench(int count) {
    std::map<int, std::string> devices;
    for (int i = 0; i < count; ++i) {
      boards.push_back(std::make_unique<ScriptedBoard>());
      AnswerAll(*boards.back());
      devices[3 + i] = boards.back()->Device();
    }
    pumps = std::make_unique<factorytest::SlotPumps>(devices);
  }
  // Each call creates a fresh runner with 400 ms limits and a 40 ms microphone pause, gives it the
  // pumps' controls, and points the pumps at it, replacing any earlier runner. The pumps keep only
  // the raw pointer, not a share of ownership.
  std::shared_ptr<PlantTestRunner> MakeRunner() const {
    PlantTestOptions options;
    options.micPause = milliseconds(40);
    auto runner = std::make_shared<PlantTestRunner>(
        MakeFactoryTestList(factorytest::CasesWithLimits({400, 400, 400, 400})), options);
    runner->SetComms(pumps->Comms());
    pumps->SetRunner(runner.get());
    return runner;
  }
  // Stopping the workers here ends their use of the runner pointer. The members are then destroyed
  // in reverse order, the pumps before the boards.
  ~Bench() { pumps->Stop(); }

  std::vector<std::unique_ptr<ScriptedBoard>> boards;
  std::unique_ptr<factorytest::SlotPumps> pumps;
};

// Turns the wide literals the runner uses into QStrings for comparison with widget text.
QString Q(const wchar_t* text) { return QString::fromWCharArray(text); }

}  // namespace

// Each private slot is one Qt Test case. initTestCase and cleanupTestCase wrap the whole suite,
// and init runs before each case.
class PlantTestWindowTest : public QObject {
  Q_OBJECT

 private:
  corvane_test::TempDir m_dir{"corvane_factory"};
  std::mutex m_lock;
  // Texts that reached the message sink, guarded by m_lock because the sink and the test both
  // touch them.
  std::vector<std::wstring> m_messages;

  std::vector<std::wstring> Messages() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
  }

 private slots:
  void initTestCase() {
    QVERIFY(!m_dir.Path().empty());
    SetStationRoot(Zemora::ANSI_to_Unicode(m_dir.Path()));
    // Only each message's text is kept; the caption and icon are ignored.
    Zemora::SetMessageSink([this](const std::wstring& text, const std::wstring&,
                                  Zemora::MessageIcon) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_messages.push_back(text);
    });
  }
  void cleanupTestCase() {
    Zemora::SetMessageSink(nullptr);
    SetStationRoot(L"");
  }
  // Clears the captured messages so each case counts only its own.
  void init() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.clear();
  }

  void windowLayout() {
    Bench bench(1);
    auto runner = bench.MakeRunner();
    runner->SetSlotComNumber(0, 3);
    Cplanttest window(runner);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), Q(L"tarvikCorvane工厂测试"));
    QCOMPARE(window.StartButton()->text(), Q(L"开始测试"));
    // QTRY_COMPARE polls while the event loop runs, so the model has time to receive the runner's
    // table.
    QTRY_COMPARE(window.Model().rowCount(), 48);  // one row per slot of the station
    QCOMPARE(window.Model().columnCount(), 9);
    QCOMPARE(window.Model().headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(),
             Q(L"设备状态"));
    QCOMPARE(window.Model().headerData(7, Qt::Horizontal, Qt::DisplayRole).toString(),
             QString("mic test"));
    // Row numbers are shown 1-based: row index 11 shows "12".
    QCOMPARE(window.Model().data(window.Model().index(11, 0), Qt::DisplayRole).toString(),
             QString("12"));
    QCOMPARE(window.Model().data(window.Model().index(0, 1), Qt::DisplayRole).toString(),
             QString("COM3"));
    QCOMPARE(window.Table()->rowHeight(0), kPlantTestRowHeight);
    // The expected widths come from the table's width minus one vertical scroll bar's extent, with
    // four test columns. Each of the nine columns must match exactly.
    const int usable =
        window.Table()->width() - window.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const std::vector<int> widths = PlantTestColumnWidths(usable, 4);
    for (int column = 0; column < 9; ++column) {
      QCOMPARE(window.Table()->columnWidth(column), widths[static_cast<size_t>(column)]);
    }
  }

  // Three boards: one passes everything, one fails two tests, one never answers its microphone
  // and GPIO tests.
  void runShowsEveryOutcome() {
    Bench bench(3);
    bench.boards[1]->SetReply("adc_test", "FACTORY_ADC_FAILED\r\n");
    bench.boards[1]->SetReply("gpio_test", "FACTORY_GPIO_FAILED\r\n");
    // An empty Reply makes board 2 record the command but send nothing, so its microphone and GPIO
    // tests run out their 400 ms limits.
    bench.boards[2]->SetReply("record_test_start labs", ScriptedBoard::Reply{});
    bench.boards[2]->SetReply("gpio_test", ScriptedBoard::Reply{});
    auto runner = bench.MakeRunner();
    Cplanttest window(runner);
    // Slots 0 to 2 get COM3 to COM5 and are reported burnt before the click, so all three are
    // ready when the run starts.
    for (int slot = 0; slot < 3; ++slot) {
      runner->SetSlotComNumber(slot, 3 + slot);
      runner->OnSlotBurned(slot);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The spy is created before the click so that a quickly emitted runFinished is not missed.
    QSignalSpy finished(&window, &Cplanttest::runFinished);
    QTest::mouseClick(window.StartButton(), Qt::LeftButton);
    QTRY_COMPARE(window.StartButton()->text(), Q(L"测试中.."));
    QVERIFY(!window.StartButton()->isEnabled());
    // QSignalSpy::wait runs the event loop for up to 15 s while the boards answer.
    QVERIFY(finished.wait(15000));
    QCOMPARE(window.StartButton()->text(), Q(L"开始测试"));
    QVERIFY(window.StartButton()->isEnabled());
    QCOMPARE(Messages(), std::vector<std::wstring>{L"测试完成！"});

    const PlantTestModel& model = window.Model();
    const std::vector<std::vector<TableCell>> expected = {
        {{L"pass", kCellGreen}, {L"pass", kCellGreen}, {L"pass", kCellGreen}, {L"pass", kCellGreen}},
        {{L"pass", kCellGreen}, {L"fail", kCellRed}, {L"pass", kCellGreen}, {L"fail", kCellRed}},
        {{L"pass", kCellGreen}, {L"pass", kCellGreen}, {L"timeout", kCellYellow},
         {L"timeout", kCellYellow}},
    };
    for (int slot = 0; slot < 3; ++slot) {
      QCOMPARE(model.Cell(slot, 2).text, std::wstring(L"测试完成"));
      for (int test = 0; test < 4; ++test) {
        const TableCell& want = expected[static_cast<size_t>(slot)][static_cast<size_t>(test)];
        QVERIFY(model.Cell(slot, kUart + test) == want);
        // Besides the cell's value, the model must report the same colour as the cell's background
        // for Qt::BackgroundRole.
        const QColor colour = model.data(model.index(slot, kUart + test), Qt::BackgroundRole)
                                  .value<QColor>();
        QCOMPARE(colour, QColor(want.background.red, want.background.green, want.background.blue));
      }
    }
    if (const char* path = std::getenv("CORVANE_SCREENSHOT")) {
      // The selection is cleared so that its highlight does not cover the cell colours in the
      // saved image.
      window.Table()->clearSelection();
      QVERIFY(window.grab().save(QString::fromLocal8Bit(path)));
    }

    // Clicking a finished test's cell repeats it alone.
    bench.boards[1]->SetReply("adc_test", "FACTORY_ADC_OK\r\n");
    // After slot 1's ADC reply is switched to pass, clicking that cell must send exactly one more
    // command, adc_test. Its cell turns green while GPIO keeps its fail, and the repeat brings a
    // second message.
    const size_t before = bench.boards[1]->Commands().size();
    const QRect cell = window.Table()->visualRect(model.index(1, kAdc));
    QTest::mouseClick(window.Table()->viewport(), Qt::LeftButton, {}, cell.center());
    QVERIFY(finished.wait(15000));
    QCOMPARE(bench.boards[1]->Commands().size(), before + 1);
    QCOMPARE(bench.boards[1]->Commands().back(), std::string("adc_test"));
    QVERIFY(model.Cell(1, kAdc) == (TableCell{L"pass", kCellGreen}));
    QVERIFY(model.Cell(1, kGpio) == (TableCell{L"fail", kCellRed}));
    QCOMPARE(Messages().size(), size_t(2));
  }

  void closingDuringARunEndsTheRunningSlots() {
    Bench bench(1);
    // The microphone never answers, so after four commands (uart, adc, the microphone start and
    // its recording command) the board is left recording.
    bench.boards[0]->SetReply("record_test_start labs", ScriptedBoard::Reply{});
    auto runner = bench.MakeRunner();
    auto window = std::make_unique<Cplanttest>(runner);
    runner->SetSlotComNumber(0, 3);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->StartButton(), Qt::LeftButton);
    QVERIFY(bench.boards[0]->WaitCommands(4, milliseconds(10000)));
    window->close();
    // These are checked right after close() returns, so closing has already returned the slot to
    // idle and ended the run.
    QCOMPARE(runner->SlotTestState(0), int(TEST_IDLE));
    QVERIFY(!runner->IsRunning());
    QTRY_COMPARE(window->Model().rowCount(), 0);
    // Even though the run was cut short, the stop command still arrives as the fifth line, and no
    // completion message is shown.
    QVERIFY(bench.boards[0]->WaitCommands(5, milliseconds(10000)));
    QCOMPARE(bench.boards[0]->Commands().back(), std::string(kMicStopCommand));
    QVERIFY(Messages().empty());
  }

  // The host receives burn reports from other threads. It must open one window for the first burnt
  // board and add later boards to that same window.
  void hostOpensOneWindowPerFactoryBurn() {
    Bench bench(2);
    QWidget mainWindow;
    mainWindow.show();
    PlantTestHost host(&mainWindow, [&bench] { return bench.MakeRunner(); });
    QSignalSpy shown(&host, &PlantTestHost::windowShown);
    // The burn controller's worker threads report the boards.
    std::thread([&host] { host.OnFactorySlotBurned(0, 3); }).join();
    // wait() runs the event loop, giving the host a chance to act on a report made from another
    // thread.
    QVERIFY(shown.wait(5000));
    QVERIFY(host.Window() != nullptr);
    QVERIFY(host.Window()->isVisible());
    QCOMPARE(host.Window()->parentWidget(), &mainWindow);
    std::thread([&host] { host.OnFactorySlotBurned(1, 4); }).join();
    QTRY_COMPARE(host.Window()->Model().data(host.Window()->Model().index(1, 1), Qt::DisplayRole).toString(),
                 QString("COM4"));
    // A short extra wait shows that the second report did not open another window.
    QTest::qWait(50);
    QCOMPARE(shown.count(), 1);
    // A data wake-up of a slot not under test stays with the burn.
    QVERIFY(!host.DivertSlotInput(0));

    // The pumps are detached before the reset so no worker calls into the runner that the reset
    // drops.
    bench.pumps->SetRunner(nullptr);
    host.OnFactoryTestReset();
    QVERIFY(host.Window() == nullptr);
    QVERIFY(!host.HandOver().Runner());
  }
};

// The moc output is included because the Q_OBJECT class is declared in this .cpp file. QTEST_MAIN
// builds the application and runs every private slot.
QTEST_MAIN(PlantTestWindowTest)
#include "plant_test_window_test.moc"
