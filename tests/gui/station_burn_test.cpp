// The station window against simulated boards: the board simulator runs as a child process on
// pseudo-terminals, the window burns through the real controller and serial controls with
// millisecond waits, and the tests look at the port table, the buttons, the INI file and each
// board's own verdict.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QTableView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "BoardMessageList.h"
#include "CUartSetDialog.h"
#include "Cplanttest.h"
#include "PlantTestHost.h"
#include "StationWindow.h"
#include "burn_support.h"
#include "core/RecordWriter.h"
#include "package/StationIdentity.h"
#include "gui_test_support.h"
#include "package/BurnItems.h"
#include "package/ImagePackage.h"
#include "package/PackageSignature.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "test_environment.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"

namespace {

using Corvane::RowColour;
using std::chrono::milliseconds;

// Upper bound in milliseconds for every wait on a burn's progress or end: WaitBurnEnded polls
// until it runs out, and the QTRY waits use it as their timeout.
constexpr int kBurnLimitMs = 30000;

// Reads a [UARTOPTION] key from the station INI. The value starts as "<missing>", so if getString
// leaves it unchanged, a failed comparison shows that text.
std::wstring IniValue(const std::wstring& key) {
  std::wstring value = L"<missing>";
  Zemora::ini(StationIniPath().c_str()).getString(L"UARTOPTION", key.c_str(), value);
  return value;
}

// "start_line_rate": 115200 -> 115200; 0 when absent.
long JsonNumber(const std::string& text, const std::string& name) {
  // Only the exact form with one space after the colon matches; other spacing returns 0, as an
  // absent name does.
  const size_t at = text.find("\"" + name + "\": ");
  if (at == std::string::npos) return 0;
  // The offset skips the two quotes, the colon and the space. For "start_line_rate" (15
  // characters) the digits begin 19 characters after the match, and strtol reads until the first
  // non-digit.
  return std::strtol(text.c_str() + at + name.size() + 4, nullptr, 10);
}

// Joins colour names with arrows, for example "white -> yellow -> green", so a failed history
// comparison prints readably.
QString ColourList(const std::vector<RowColour>& colours) {
  QStringList names;
  for (RowColour colour : colours) names << guitest::ColourName(colour);
  return names.join(" -> ");
}

}  // namespace

// Qt runs init before each test slot and cleanup after it, so every test gets a new temporary
// folder. StartStation builds the station, the simulator, the catalogue options and the window, in
// that order, into the fields below. Tests then press the burn button and judge three things: the
// rows, the recorded histories and the simulator's per-board verdicts.
class StationBurnTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void threeBoardsTurnYellowThenGreen();
  void boardThatNeverAnswersTurnsRed();
  void stopReturnsBurningRowsToWhite();
  void transferFailureTurnsTheRowRedAndListsItWithoutABox();
  void stopKeepsFailedRowsRedAndMarksTheStoppedOnes();
  void stopWhilePortsOpenEndsTheBurnOnceOpen();
  void controlsThatChangeTheBurnWaitForItsEnd();
  void closeDuringABurnAsksFirst_data();
  void closeDuringABurnAsksFirst();
  void endOfSessionStopsWithoutAsking();
  void developerSwitchesLeaveItemsOutOfTheNextBurn();
  void rateBoxAndSerialOptionsChangeTheNextBurn();
  void portTableFollowsThePortsFileDuringABurn();
  void factoryMenuItemBurnsTheTestFirmware();
  void continuousModeCountsEachSlotsBoardsWithoutBoxes();
  void trustedKeysLetOnlyASignedPackageBurn();
  void continuousModeKeepsTheRowOfASocketWhoseDeviceIsOut();
  void continuousStopKeepsTheResultsOfBoardsStillInTheirSockets();
  void twelveBoardsLeaveTwelveRecordsLikeCorvaneBurns();
  void recordsThatCannotBeWrittenAreToldOnceAndTheBurnGoesOn();
  void todaysCountsAndLineReportComeFromTheRecords();

 private:
  // A station folder, `boards` simulated boards from COM3 on and the window on them.
  // `configure` changes the window's options before it is made.
  void StartStation(int boards, std::vector<std::string> simArgs = {},
                    size_t packageBytes = 24 * 1024,
                    burntest::Layout layout = burntest::Layout::PartitionDigest,
                    const std::function<void(StationWindowOptions&)>& configure = {});
  // The same button starts a burn when idle and stops it while burning; tests press it a second
  // time to stop.
  void PressBurn() { QTest::mouseClick(m_window->BurnButton(), Qt::LeftButton); }
  // Waits for the buttons to return to idle after burning.
  bool WaitBurnEnded();
  int RowOf(int com) const;
  // The model's row `row` (checked).
  const PortRow& RowAt(int row) const {
    return m_window->Model().Rows().at(static_cast<size_t>(row));
  }
  // Rewrites the simulator's ports file at once (as an adapter's change would): `edit` gets its
  // lines.
  void EditPortsFile(const std::function<void(QStringList&)>& edit);
  // Presses the burn button and waits until every board is in the middle of its transfer.
  void BurnUntilAllInProgress();

  // Passed to MakeStation, so each test's station package is built from a fresh seed.
  uint32_t m_seed = 0;
  std::unique_ptr<burntest::TempDir> m_dir;
  burntest::Station m_station;
  std::unique_ptr<burntest::BoardSim> m_sim;
  std::unique_ptr<CTarvikDebugToolDlg> m_window;
  std::unique_ptr<guitest::TableRecorder> m_table;
  std::unique_ptr<guitest::BoxAnswerer> m_boxes;
  // Every state the window signalled, in order. WaitBurnEnded looks here for UI_BURNING, so an
  // idle state from before the burn started does not count as its end.
  std::vector<Corvane::BurnUiState> m_states;
};

// Resets per-test state. The item map is reached through a function rather than through the
// window, so switches a test turned off would carry over; every entry is set back on.
void StationBurnTest::init() {
  m_seed = corvane_test::Seed();
  m_dir = std::make_unique<burntest::TempDir>("corvane_gui");
  QVERIFY(!m_dir->Path().empty());
  for (auto& [key, on] : ItemEnableMap()) on = true;
  m_states.clear();
}

// Teardown follows dependency order. The recorder holds a reference to the window's model, so it
// goes before the window. The window goes before the box answerer and the simulator. The global
// catalogue options and station root are reset next, and the folder goes last.
void StationBurnTest::cleanup() {
  m_table.reset();
  m_window.reset();
  m_boxes.reset();
  if (m_sim) m_sim->Finish(milliseconds(0));
  m_sim.reset();
  PortCatalogue::SetDefaultOptions(PortCatalogueOptions{});
  SetStationRoot(L"");
  m_dir.reset();
}

void StationBurnTest::StartStation(int boards, std::vector<std::string> simArgs,
                                   size_t packageBytes, burntest::Layout layout,
                                   const std::function<void(StationWindowOptions&)>& configure) {
  // The station root is set and the settings are loaded before the simulator and the window exist,
  // so both see this station.
  m_station = burntest::MakeStation(m_dir->Path(), layout, m_seed, packageBytes);
  SetStationRoot(Zemora::ANSI_to_Unicode(m_station.root));
  LoadStationSettings();
  // The station's reference and fixed timeouts always come after the test's own arguments, for
  // example --fault COM4:start=never --reference … --timeout 60 --packet-timeout 2000.
  simArgs.insert(simArgs.end(), {"--reference", m_station.reference, "--timeout", "60",
                                 "--packet-timeout", "2000"});
  m_sim = std::make_unique<burntest::BoardSim>();
  std::string error;
  // The second argument numbers the simulated boards from COM3. A start failure fails the test and
  // prints the simulator's message.
  QVERIFY2(m_sim->Start(boards, 3, m_dir->Path(), simArgs, &error), error.c_str());

  // The window finds the boards as the station finds ports: through the port catalogue.
  PortCatalogueOptions catalogue;
  catalogue.portsFile = m_sim->PortsFile();
  catalogue.useEnvironment = false;
  catalogue.discover = false;
  // The catalogue also reads the station INI as its settings file.
  catalogue.settingsFile = StationIniPath();
  PortCatalogue::SetDefaultOptions(catalogue);

  StationWindowOptions options;
  // Millisecond timings let a whole burn finish in test time. The configure callback runs after
  // them, so it can override any of them.
  options.timings.handshakeWait = milliseconds(250);
  options.timings.reopenWait = milliseconds(5);
  options.timings.openSettle = milliseconds(2);
  options.timings.rateChangePause = milliseconds(1);
  options.refreshSettle = milliseconds(20);
  options.continuous.requestInterval = milliseconds(40);
  options.rateRefresh = milliseconds(20);
  if (configure) configure(options);
  m_boxes = std::make_unique<guitest::BoxAnswerer>();
  m_window = std::make_unique<CTarvikDebugToolDlg>(options);
  m_window->SetPackagePath(Zemora::ANSI_to_Unicode(m_station.package));
  // States are collected from the window's first change on, so m_states holds that window's whole
  // history.
  connect(m_window.get(), &CTarvikDebugToolDlg::uiStateChanged, this,
          [this](Corvane::BurnUiState state) { m_states.push_back(state); });
  // The recorder takes the rows the window has right now; rows added later reach it through the
  // model's reset and change signals.
  m_table = std::make_unique<guitest::TableRecorder>(m_window->Model());
  m_window->show();
  // The window picks up the ports file asynchronously, so the test waits until every simulated
  // board has a row.
  QTRY_COMPARE(m_window->Model().rowCount(), boards);
}

// Polls every 10 ms. It returns true once a UI_BURNING state has been seen and the window is back
// at UI_IDLE, and false when kBurnLimitMs runs out. A burn that never started, such as a refused
// one, therefore returns false instead of passing at once.
bool StationBurnTest::WaitBurnEnded() {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < kBurnLimitMs) {
    const bool burned =
        std::find(m_states.begin(), m_states.end(), Corvane::UI_BURNING) != m_states.end();
    if (burned && m_window->UiState() == Corvane::UI_IDLE) return true;
    QTest::qWait(10);
  }
  return false;
}

// Finds a row by COM number. It returns -1 when the port has no row, for example after its line
// leaves the ports file.
int StationBurnTest::RowOf(int com) const {
  const auto& rows = m_window->Model().Rows();
  for (size_t row = 0; row < rows.size(); ++row) {
    if (rows[row].comNumber == com) return static_cast<int>(row);
  }
  return -1;
}

// A '%' in a row's state text, as in a progress text like "… 42%", is taken to mean that board is
// mid-transfer; every row must show one.
void StationBurnTest::BurnUntilAllInProgress() {
  PressBurn();
  QTRY_VERIFY_WITH_TIMEOUT(
      std::all_of(m_window->Model().Rows().begin(), m_window->Model().Rows().end(),
                  [](const PortRow& row) { return row.stateText.contains('%'); }),
      kBurnLimitMs);
}

// Three healthy boards. Each row must go exactly white, yellow, green and show a progress text
// along the way. No box may appear, and each board's own verdict must be good.
void StationBurnTest::threeBoardsTurnYellowThenGreen() {
  StartStation(3);
  PressBurn();
  QVERIFY(WaitBurnEnded());

  // A progress text is one word with no spaces, a space, then a whole percentage.
  const QRegularExpression progress("^\\S+ \\d+%$");
  for (int com : {3, 4, 5}) {
    const int row = RowOf(com);
    QCOMPARE(RowAt(row).stateText, QString("下载完成"));
    QCOMPARE(RowAt(row).colour, RowColour::Green);
    const auto colours = m_table->Colours(com);
    QVERIFY2((colours == std::vector<RowColour>{RowColour::White, RowColour::Yellow,
                                                RowColour::Green}),
             qPrintable(QString("COM%1: %2").arg(com).arg(ColourList(colours))));
    const auto texts = m_table->Texts(com);
    QVERIFY2(std::any_of(texts.begin(), texts.end(),
                         [&](const QString& text) { return progress.match(text).hasMatch(); }),
             qPrintable(QStringList(texts.begin(), texts.end()).join(" | ")));
  }
  QCOMPARE(m_window->BurnButton()->text(), QString("烧录"));
  QVERIFY(m_window->BurnButton()->isEnabled());
  QCOMPARE(m_window->FactoryAction()->text(), QString("工厂测试"));
  QVERIFY(m_boxes->Seen().empty());
  // The simulator must exit with 0 before its per-board verdicts are read from the results folder.
  QCOMPARE(m_sim->Finish(milliseconds(5000)), 0);
  for (int com : {3, 4, 5}) {
    const auto verdict = burntest::ReadVerdict(m_sim->ResultsDir(), com);
    QVERIFY2(verdict.good, verdict.failure.c_str());
  }
}

// COM4 never answers the start request. Its row must turn red, with the reason in both the display
// text and the tooltip, and COM3 must still finish green.
void StationBurnTest::boardThatNeverAnswersTurnsRed() {
  StartStation(2, {"--fault", "COM4:start=never"});
  PressBurn();
  // The button shows its stop label as soon as the burn is pressed, before any board answers.
  QCOMPARE(m_window->BurnButton()->text(), QString("停止"));
  QVERIFY(WaitBurnEnded());

  const PortRow silent = RowAt(RowOf(4));
  QCOMPARE(silent.stateText, QString("通信失败"));
  QCOMPARE(silent.colour, RowColour::Red);
  // The row says why in words, without any box.
  const QModelIndex cell = m_window->Model().index(RowOf(4), kColumnState);
  QCOMPARE(m_window->Model().data(cell, Qt::DisplayRole).toString(), QString("通信失败"));
  QCOMPARE(m_window->Model().data(cell, Qt::ToolTipRole).toString(), QString("通信失败"));
  QVERIFY(m_boxes->Seen().empty());
  QCOMPARE(m_table->Colours(4),
           (std::vector<RowColour>{RowColour::White, RowColour::Yellow, RowColour::Red}));
  const PortRow good = RowAt(RowOf(3));
  QCOMPARE(good.stateText, QString("下载完成"));
  QCOMPARE(good.colour, RowColour::Green);
  QCOMPARE(m_window->BurnButton()->text(), QString("烧录"));
  m_sim->Finish(milliseconds(3000));
  // The silent board received three start requests before the window gave up on it.
  QCOMPARE(burntest::ReadVerdict(m_sim->ResultsDir(), 4).startRequests, 3);
}

void StationBurnTest::stopReturnsBurningRowsToWhite() {
  // Late answers keep the boards in the middle of their transfer for a while.
  StartStation(2, {"--fault", "all:slow=25"}, 64 * 1024);
  PressBurn();
  // Both rows must be mid-transfer before the stop, so the stop meets slots that are still
  // burning.
  QTRY_VERIFY_WITH_TIMEOUT(RowAt(0).stateText.contains('%') &&
                               RowAt(1).stateText.contains('%'),
                           kBurnLimitMs);
  QCOMPARE(RowAt(0).colour, RowColour::Yellow);
  PressBurn();  // 停止

  // A stop completes asynchronously, so the buttons are checked only after the window is back at
  // UI_IDLE.
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
  QCOMPARE(m_window->BurnButton()->text(), QString("烧录"));
  QVERIFY(m_window->BurnButton()->isEnabled());
  QVERIFY(m_window->SerialOptionsAction()->isEnabled());
  for (int row = 0; row < 2; ++row) {
    QCOMPARE(RowAt(row).colour, RowColour::White);
    // The rows say the burn was stopped.
    QTRY_COMPARE(RowAt(row).stateText, QString("已停止"));
    QCOMPARE(m_window->Controller().GetSlotState(row), Corvane::SlotState::Stopped);
  }
  // Nothing of the stopped burn comes back later.
  QTest::qWait(150);
  for (int row = 0; row < 2; ++row) {
    QCOMPARE(RowAt(row).colour, RowColour::White);
  }
  // The last signalled state must be idle: nothing went back to burning after the stop.
  QCOMPARE(m_states.back(), Corvane::UI_IDLE);
  QVERIFY(m_boxes->Seen().empty());
}

// COM4's transfer aborts. The full message must appear in its state cell and tooltip, long texts
// are elided on the right, COM3 and COM5 still turn green, and the message list holds one entry
// for COM4.
void StationBurnTest::transferFailureTurnsTheRowRedAndListsItWithoutABox() {
  StartStation(3, {"--fault", "COM4:can=2.1"});
  PressBurn();
  QVERIFY(WaitBurnEnded());

  const QString message = "发送异常，COM4终止了本次传输活动!";
  const int row = RowOf(4);
  QCOMPARE(RowAt(row).colour, RowColour::Red);
  const QModelIndex cell = m_window->Model().index(row, kColumnState);
  QCOMPARE(m_window->Model().data(cell, Qt::DisplayRole).toString(), message);
  QCOMPARE(m_window->Model().data(cell, Qt::ToolTipRole).toString(), message);
  QCOMPARE(m_window->Table()->textElideMode(), Qt::ElideRight);
  for (int com : {3, 5}) {
    QCOMPARE(RowAt(RowOf(com)).colour, RowColour::Green);
  }
  // The engine's report is listed once with its port; no box covers the table.
  const BoardMessageList* messages = m_window->Messages();
  // The message list fills asynchronously. Column 1 holds the port and column 2 the engine's text.
  QTRY_COMPARE(messages->topLevelItemCount(), 1);
  QCOMPARE(messages->topLevelItem(0)->text(1), QString("COM4"));
  QCOMPARE(messages->topLevelItem(0)->text(2), message);
  // On failure, the texts of any boxes seen are printed.
  QVERIFY2(m_boxes->Seen().empty(), qPrintable(m_boxes->Texts().join(" | ")));
  QVERIFY(m_window->BurnButton()->isEnabled());
  QCOMPARE(m_window->BurnButton()->text(), QString("烧录"));
}

void StationBurnTest::stopKeepsFailedRowsRedAndMarksTheStoppedOnes() {
  // COM4 fails at once; COM3 answers late and is still burning at the stop.
  StartStation(2, {"--fault", "COM4:can=2.1", "--fault", "COM3:slow=25"}, 64 * 1024);
  PressBurn();
  // The wait ends only once COM4 is already red and COM3 is mid-transfer, so the stop meets one
  // finished slot and one burning slot.
  QTRY_VERIFY_WITH_TIMEOUT(RowAt(RowOf(4)).colour == RowColour::Red &&
                               RowAt(RowOf(3)).stateText.contains('%'),
                           kBurnLimitMs);
  PressBurn();  // 停止
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);

  const PortTableModel& model = m_window->Model();
  const QModelIndex failed = model.index(RowOf(4), kColumnState);
  const QModelIndex stopped = model.index(RowOf(3), kColumnState);
  QTRY_COMPARE(model.data(stopped, Qt::DisplayRole).toString(), QString("已停止"));
  QCOMPARE(RowAt(RowOf(3)).colour, RowColour::White);
  // The failed board still says it failed, and why: it is not a stopped one.
  QCOMPARE(RowAt(RowOf(4)).colour, RowColour::Red);
  QCOMPARE(model.data(failed, Qt::DisplayRole).toString(),
           QString("发送异常，COM4终止了本次传输活动!"));
  // A pause after the stop checks that no late event repaints either row.
  QTest::qWait(100);
  QCOMPARE(RowAt(RowOf(4)).colour, RowColour::Red);
  QCOMPARE(RowAt(RowOf(3)).colour, RowColour::White);
}

// The controller's prepare step is replaced by one that blocks on a condition variable. This holds
// the burn in its start phase while the test presses stop; the step is then released, and the burn
// must still end as stopped.
void StationBurnTest::stopWhilePortsOpenEndsTheBurnOnceOpen() {
  StartStation(2);
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  // The package path is read on the test's thread before the prepare step needs it.
  const std::wstring package = m_window->PackagePath();
  // This step must run off the GUI thread. If it ran on the GUI thread, PressBurn would never
  // return and the QTRY below could not see entered. It reports entry, waits for open, then runs
  // the real PrepareImages.
  m_window->Controller().SetPrepare([&](bool factoryMode) {
    std::unique_lock<std::mutex> hold(lock);
    entered = true;
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
    return PrepareImages(factoryMode, package, false, false);
  });
  PressBurn();
  QTRY_VERIFY([&] {
    std::lock_guard<std::mutex> hold(lock);
    return entered;
  }());
  QVERIFY(m_window->BurnActive());
  QCOMPARE(m_window->BurnButton()->text(), QString("停止"));
  PressBurn();  // 停止, while the start is still under way
  // A stop pressed during the start disables the button until the start has returned.
  QVERIFY(!m_window->BurnButton()->isEnabled());
  {
    std::lock_guard<std::mutex> hold(lock);
    // open is set under the lock and the waiter is notified afterwards, so the wait predicate sees
    // the new value.
    open = true;
  }
  changed.notify_all();
  QTRY_VERIFY_WITH_TIMEOUT(!m_window->BurnActive(), kBurnLimitMs);
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
  for (int row = 0; row < 2; ++row) {
    QTRY_COMPARE(RowAt(row).colour, RowColour::White);
    QTRY_COMPARE(RowAt(row).stateText, QString("已停止"));
  }
  QCOMPARE(m_window->BurnButton()->text(), QString("烧录"));
  QVERIFY(m_window->BurnButton()->isEnabled());
}

// One slow board keeps the burn going long enough to check that six controls are disabled during
// it and enabled again after it.
void StationBurnTest::controlsThatChangeTheBurnWaitForItsEnd() {
  StartStation(1, {"--fault", "all:slow=10"}, 32 * 1024);
  const auto controls = [this] {
    return std::vector<bool>{m_window->PathEdit()->isEnabled(),
                             m_window->SelectButton()->isEnabled(),
                             m_window->RateBox()->isEnabled(),
                             m_window->FullEraseBox()->isEnabled(),
                             m_window->FactoryAction()->isEnabled(),
                             m_window->SerialOptionsAction()->isEnabled()};
  };
  QCOMPARE(controls(), std::vector<bool>(6, true));
  BurnUntilAllInProgress();
  QCOMPARE(controls(), std::vector<bool>(6, false));
  // Asked for anyway, nothing changes.
  const int rate = GetStationSettings().m_iHighBaudRate;
  // Calling the handler directly gets past the disabled box, yet the stored high rate must stay as
  // it was.
  m_window->OnCbnSelchangeRate(0);
  QCOMPARE(GetStationSettings().m_iHighBaudRate, rate);
  QVERIFY(WaitBurnEnded());
  QCOMPARE(controls(), std::vector<bool>(6, true));
}

// Two runs: the operator declines the close question, or confirms it.
void StationBurnTest::closeDuringABurnAsksFirst_data() {
  QTest::addColumn<bool>("confirm");
  QTest::newRow("kept open") << false;
  QTest::newRow("stopped and closed") << true;
}

void StationBurnTest::closeDuringABurnAsksFirst() {
  QFETCH(bool, confirm);
  StartStation(2, {"--fault", "all:slow=25"}, 64 * 1024);
  BurnUntilAllInProgress();
  // This answerer clicks Yes or No on the close question. The default answerer is dropped, so only
  // this one handles the box and records exactly one.
  guitest::BoxAnswerer answerer([confirm](QMessageBox* box) {
    box->button(confirm ? QMessageBox::Yes : QMessageBox::No)->click();
  });
  m_boxes.reset();
  // close() returns whether the window actually closed, which must match the answer given.
  QCOMPARE(m_window->close(), confirm);
  QCOMPARE(answerer.Seen().size(), size_t(1));
  // When the close is declined, the window stays open and the burn goes on to its normal end.
  if (!confirm) {
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_window->UiState(), Corvane::UI_BURNING);
    QVERIFY(WaitBurnEnded());
    QCOMPARE(RowAt(0).stateText, QString("下载完成"));
    return;
  }
  // Stopped before the window went: ports closed, slots idle, rows say so.
  QVERIFY(!m_window->isVisible());
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
  for (int row = 0; row < 2; ++row) {
    QCOMPARE(m_window->Controller().GetSlotState(row), Corvane::SlotState::Stopped);
    QVERIFY(!m_window->Controller().GetSlotComm(row)->IsOpen());
    QTRY_COMPARE(RowAt(row).stateText, QString("已停止"));
  }
}

void StationBurnTest::endOfSessionStopsWithoutAsking() {
  StartStation(2, {"--fault", "all:slow=25"}, 64 * 1024);
  BurnUntilAllInProgress();
  // Earlier boxes are cleared so that only boxes from the end-of-session close are counted.
  m_boxes->Clear();
  // After EndSession, close must stop the burn without asking: no box appears and every slot's
  // port ends up closed.
  m_window->EndSession();
  QVERIFY(m_window->close());
  QVERIFY(m_boxes->Seen().empty());
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
  for (int row = 0; row < 2; ++row) {
    QVERIFY(!m_window->Controller().GetSlotComm(row)->IsOpen());
  }
}

// Developer actions 0 and 3 are App and PCM. Triggering them leaves those items out of the next
// burn, while dsp_md5.bin is still burned.
void StationBurnTest::developerSwitchesLeaveItemsOutOfTheNextBurn() {
  StartStation(1);
  QAction* app = m_window->DeveloperActions()[0];
  QAction* pcm = m_window->DeveloperActions()[3];
  QCOMPARE(app->text(), QString("App"));
  QCOMPARE(pcm->text(), QString("PCM"));
  app->trigger();
  pcm->trigger();
  PressBurn();
  QVERIFY(WaitBurnEnded());
  QCOMPARE(RowAt(0).stateText, QString("下载完成"));
  QCOMPARE(m_sim->Finish(milliseconds(5000)), 0);

  const auto verdict = burntest::ReadVerdict(m_sim->ResultsDir(), 3);
  QVERIFY2(verdict.good, verdict.failure.c_str());
  // The board must receive the full partition item list minus the two items switched off.
  QCOMPARE(verdict.items, static_cast<int>(PartitionMd5Items().size()) - 2);
  QVERIFY2(verdict.text.find("app_md5.bin") == std::string::npos, verdict.text.c_str());
  QVERIFY2(verdict.text.find("pcm_md5.bin") == std::string::npos, verdict.text.c_str());
  QVERIFY(verdict.text.find("dsp_md5.bin") != std::string::npos);
}

// The rate box and the serial options dialog act separately. The dialog's baud and parity go to
// the INI and to the burn's start. The box's rate goes only into the burn header and never into
// HBAUDRATE in the file.
void StationBurnTest::rateBoxAndSerialOptionsChangeTheNextBurn() {
  StartStation(1);
  QCOMPARE(m_window->RateBox()->currentText(), QString("921600"));
  // Key Down moves the box from 921600 to the next entry, 1500000.
  QTest::keyClick(m_window->RateBox(), Qt::Key_Down);
  QCOMPARE(m_window->RateBox()->currentText(), QString("1500000"));

  bool dialogSeen = false;
  // The dialog runs modally inside trigger(), so the edits are queued to run inside its loop.
  // Parity index 2 must be stored as Even.
  QTimer::singleShot(0, m_window.get(), [&] {
    auto* dialog = qobject_cast<CUartSetDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog != nullptr);
    dialogSeen = true;
    dialog->BaudRateBox()->setCurrentText("57600");
    dialog->ParityBox()->setCurrentIndex(2);  // Even
    QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
  });
  m_window->SerialOptionsAction()->trigger();
  QVERIFY(dialogSeen);
  QCOMPARE(IniValue(L"BAUDRATE"), std::wstring(L"57600"));
  QCOMPARE(IniValue(L"CHECK"), std::wstring(L"Even"));

  PressBurn();
  QVERIFY(WaitBurnEnded());
  QCOMPARE(RowAt(0).stateText, QString("下载完成"));
  QCOMPARE(m_sim->Finish(milliseconds(5000)), 0);
  const auto verdict = burntest::ReadVerdict(m_sim->ResultsDir(), 3);
  QVERIFY2(verdict.good, verdict.failure.c_str());
  // The start line rate comes from the dialog's 57600 and the header rate from the box's 1500000,
  // and the board must have seen the switch between them.
  QCOMPARE(JsonNumber(verdict.text, "start_line_rate"), 57600L);
  QCOMPARE(verdict.headerRate, 1500000u);
  QVERIFY(verdict.rateSwitchSeen);
  // The rate box changes what is burned, never the file.
  QCOMPARE(IniValue(L"HBAUDRATE"), std::wstring(L"921600"));
}

void StationBurnTest::EditPortsFile(const std::function<void(QStringList&)>& edit) {
  const std::string portsFile = m_sim->PortsFile();
  QFile file(QString::fromStdString(portsFile));
  // A failed QVERIFY returns only from this helper, not from the calling test.
  QVERIFY(file.open(QIODevice::ReadOnly));
  QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  file.close();
  edit(lines);
  QFile rewrite(QString::fromStdString(portsFile + ".new"));
  QVERIFY(rewrite.open(QIODevice::WriteOnly));
  rewrite.write((lines.join('\n') + '\n').toUtf8());
  rewrite.close();
  QVERIFY(std::rename((portsFile + ".new").c_str(), portsFile.c_str()) == 0);
}

// A line removed mid-burn takes its row away. The remaining rows keep their slots' colours, and
// the burn still ends with both remaining boards green.
void StationBurnTest::portTableFollowsThePortsFileDuringABurn() {
  StartStation(3, {"--fault", "all:slow=25"}, 64 * 1024);
  PressBurn();
  // Row 2 must be mid-transfer before the edit, so the removal hits a burning slot.
  QTRY_VERIFY_WITH_TIMEOUT(RowAt(2).stateText.contains('%'), kBurnLimitMs);

  // COM5's adapter goes away: its line leaves the ports file.
  EditPortsFile([](QStringList& lines) {
    lines.removeIf([](const QString& line) { return line.startsWith("COM5="); });
  });

  QTRY_COMPARE(m_window->Model().rowCount(), 2);
  // The rows left keep the colours of their slots.
  QCOMPARE(RowOf(5), -1);
  for (int row = 0; row < 2; ++row) {
    QVERIFY(RowAt(row).colour != RowColour::White);
  }

  // The burn still ends: the two boards left finish, the gone one counts as ended.
  QVERIFY(WaitBurnEnded());
  for (int row = 0; row < 2; ++row) {
    QCOMPARE(RowAt(row).stateText, QString("下载完成"));
    QCOMPARE(RowAt(row).colour, RowColour::Green);
  }
}

// Factory layout. Triggering the factory action asks first, then burns. While it burns, the action
// shows its busy label and a second trigger is ignored. Each board finishes green, and the plant
// test window is shown once.
void StationBurnTest::factoryMenuItemBurnsTheTestFirmware() {
  StartStation(2, {}, 24 * 1024, burntest::Layout::Factory);
  QSignalSpy shown(&m_window->PlantTest(), &PlantTestHost::windowShown);
  QCOMPARE(m_window->FactoryAction()->text(), QString("工厂测试"));
  // It asks first; the operator confirms.
  m_boxes.reset();
  {
    guitest::BoxAnswerer confirm([](QMessageBox* box) {
      if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
    });
    m_window->FactoryAction()->trigger();
    QCOMPARE(confirm.Seen().size(), size_t(1));
  }
  m_boxes = std::make_unique<guitest::BoxAnswerer>();
  QCOMPARE(m_window->FactoryAction()->text(), QString("烧录测试固件中"));
  QCOMPARE(m_window->BurnButton()->text(), QString("停止"));
  // Ignored while burning.
  m_window->FactoryAction()->trigger();
  QVERIFY(WaitBurnEnded());

  for (int row = 0; row < 2; ++row) {
    QCOMPARE(RowAt(row).stateText, QString("下载完成"));
    QCOMPARE(RowAt(row).colour, RowColour::Green);
  }
  QCOMPARE(m_window->FactoryAction()->text(), QString("工厂测试"));
  // The first board of the factory burn opened the factory test window, once.
  QTRY_COMPARE(shown.count(), 1);
  QVERIFY(m_window->PlantTest().Window() != nullptr);
  QVERIFY(m_window->PlantTest().Window()->isVisible());
  // Only one UI_BURNING was signalled: the ignored trigger started no second burn.
  QCOMPARE(std::count(m_states.begin(), m_states.end(), Corvane::UI_BURNING), 1L);
  QVERIFY2(m_boxes->Seen().empty(), qPrintable(m_boxes->Texts().join(" | ")));
}

// Continuous mode with COM4 faulted. Each slot burns one board and counts it once the board has
// gone quiet; no box appears; the mode keeps running until stopped.
void StationBurnTest::continuousModeCountsEachSlotsBoardsWithoutBoxes() {
  StartStation(3, {"--fault", "COM4:can=2.1"});
  m_window->ContinuousBox()->setChecked(true);
  PressBurn();
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_BURNING);
  QVERIFY(!m_window->ContinuousBox()->isEnabled());
  QVERIFY(!m_window->BoardRateLabel()->isHidden());

  // Each slot burns its board, shows the result and, once the board has gone quiet, counts it.
  const auto& rows = m_window->Model().Rows();
  // A slot counts once its board has exactly one result, burned or failed, and its phase has moved
  // past Burning.
  const auto counted = [&rows] {
    return std::all_of(rows.begin(), rows.end(), [](const PortRow& row) {
      return row.cycle && row.cycle->burned + row.cycle->failed == 1 &&
             row.cycle->phase != Corvane::CyclePhase::Burning;
    });
  };
  QTRY_VERIFY_WITH_TIMEOUT(counted(), kBurnLimitMs);
  // Expected tallies: COM3 and COM5 one success each, COM4 one failure.
  for (const auto& [com, burned, failed] : {std::tuple{3, 1, 0}, {4, 0, 1}, {5, 1, 0}}) {
    const PortRow& row = rows[static_cast<size_t>(RowOf(com))];
    QCOMPARE(row.cycle->burned, burned);
    QCOMPARE(row.cycle->failed, failed);
    const QString shown =
        m_window->Model().data(m_window->Model().index(RowOf(com), kColumnState),
                               Qt::DisplayRole).toString();
    // The state cell must end with the slot's tally, for example "(成功 1 / 失败 0)".
    QVERIFY2(shown.endsWith(QString("(成功 %1 / 失败 %2)").arg(burned).arg(failed)),
             qPrintable(shown));
    const auto texts = m_table->Texts(com);
    // Each slot must have shown its "等待插入设备" text at least once.
    QVERIFY2(std::count(texts.begin(), texts.end(), QString("等待插入设备")) >= 1,
             qPrintable(QStringList(texts.begin(), texts.end()).join(" | ")));
  }
  // The board rate label sums all slots: 1 + 0 + 1 successes and 0 + 1 + 0 failures gives 2 and 1.
  QTRY_VERIFY(m_window->BoardRateLabel()->text().endsWith("（成功 2，失败 1）"));
  // The mode runs on, and the failing board opened no box.
  QCOMPARE(m_window->UiState(), Corvane::UI_BURNING);
  QCOMPARE(m_window->BurnButton()->text(), QString("停止"));
  QVERIFY(m_boxes->Seen().empty());

  PressBurn();  // 停止
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
  // After the stop, the continuous box is enabled again, still checked, and the totals remain.
  QVERIFY(m_window->ContinuousBox()->isEnabled() && m_window->ContinuousBox()->isChecked());
  QVERIFY(m_window->BoardRateLabel()->text().endsWith("（成功 2，失败 1）"));
  QVERIFY(m_boxes->Seen().empty());
  m_sim->Finish(milliseconds(3000));
  for (int com : {3, 5}) {
    const auto verdict = burntest::ReadVerdict(m_sim->ResultsDir(), com);
    QVERIFY2(verdict.good, verdict.failure.c_str());
  }
  // COM4's own verdict must not be good.
  QVERIFY(!burntest::ReadVerdict(m_sim->ResultsDir(), 4).good);
}

// With TRUSTED_KEYS the window's burn button refuses an unsigned package with a box naming it,
// before any port opens; once the package is signed by a trusted key it burns.
void StationBurnTest::trustedKeysLetOnlyASignedPackageBurn() {
  StartStation(1);
  const std::string keys = m_dir->Path() + "/keys";
  QVERIFY(std::filesystem::create_directories(keys));
  std::string keyId;
  std::string error;
  QVERIFY2(GenerateSigningKey(m_dir->Path() + "/line.pem", keys + "/line.pub.pem", &keyId, &error),
           error.c_str());
  // Appending a [SECURITY] section with TRUSTED_KEYS and then reloading the settings makes the
  // next press require a signed package.
  std::ofstream(m_station.root + "/tarvikdebug.ini", std::ios::app)
      << "\n[SECURITY]\nTRUSTED_KEYS=" << keys << "\n";
  LoadStationSettings();

  PressBurn();
  // The refusal box appears asynchronously. Its text must name the package path and the reason.
  QTRY_VERIFY_WITH_TIMEOUT(!m_boxes->Seen().empty(), kBurnLimitMs);
  const QString text = m_boxes->Seen().front().text;
  QVERIFY2(text.contains(QString::fromStdString(m_station.package)) &&
               text.contains("is refused: it is not signed"),
           qPrintable(text));
  QCOMPARE(m_window->UiState(), Corvane::UI_IDLE);
  // No burning state was ever signalled for the refused press.
  QVERIFY(std::find(m_states.begin(), m_states.end(), Corvane::UI_BURNING) == m_states.end());

  QVERIFY2(SignPackage(m_station.package, m_dir->Path() + "/line.pem", &keyId, &error),
           error.c_str());
  // The refusal box is cleared so that later checks see only boxes from the signed burn.
  m_boxes->Clear();
  PressBurn();
  QVERIFY(WaitBurnEnded());
  QTRY_COMPARE(m_window->Model().Rows().at(0).colour, Corvane::RowColour::Green);
  m_sim->Finish(milliseconds(3000));
  const auto verdict = burntest::ReadVerdict(m_sim->ResultsDir(), 3);
  QVERIFY2(verdict.good, verdict.failure.c_str());
  // The refused press sent nothing: the board heard only the signed burn's start requests.
  QCOMPARE(verdict.startRequests, 1);
}

// Continuous mode with three sockets, each of which has burned one board. The middle socket's
// device path then vanishes and a fourth socket is added; every row must keep its place and its
// number.
void StationBurnTest::continuousModeKeepsTheRowOfASocketWhoseDeviceIsOut() {
  StartStation(3);
  m_window->ContinuousBox()->setChecked(true);
  PressBurn();
  const auto& rows = m_window->Model().Rows();
  QTRY_VERIFY_WITH_TIMEOUT(std::all_of(rows.begin(), rows.end(),
                                       [](const PortRow& row) {
                                         return row.cycle && row.cycle->burned == 1;
                                       }),
                           kBurnLimitMs);
  const std::vector<int> before = {rows[0].comNumber, rows[1].comNumber, rows[2].comNumber};

  // The board of the middle socket is taken out and its device goes with it; a socket is added
  // at the end, which tells when the window has read the file again.
  const QString gone = QString::fromStdString(m_dir->Path()) + "/gone-tty";
  const QString added = QString::fromStdString(m_dir->Path()) + "/added-socket";
  // An empty file, so the added socket's path exists; the middle socket's new path is never
  // created.
  QFile(added).open(QIODevice::WriteOnly);
  const int middle = before[1];
  EditPortsFile([&](QStringList& lines) {
    for (QString& line : lines) {
      if (line.startsWith(QString("COM%1=").arg(middle))) {
        line = QString("COM%1=%2").arg(middle).arg(gone);
      }
    }
    lines << QString("COM20=%1").arg(added);
  });
  // A fourth row shows that the window has read the file again.
  QTRY_COMPARE_WITH_TIMEOUT(m_window->Model().rowCount(), 4, kBurnLimitMs);

  // Each socket keeps its row and its number.
  for (size_t row = 0; row < before.size(); ++row) {
    QCOMPARE(rows[row].comNumber, before[row]);
    // kColumnIndex shows positions counting from 1: row 0 reads "1".
    QCOMPARE(m_window->Model().data(m_window->Model().index(static_cast<int>(row), kColumnIndex),
                                    Qt::DisplayRole).toString(),
             QString::number(row + 1));
  }
  QCOMPARE(rows[3].comNumber, 20);
  PressBurn();  // 停止
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
}

void StationBurnTest::continuousStopKeepsTheResultsOfBoardsStillInTheirSockets() {
  // Finished boards stay in their sockets, answering, until the stop.
  StartStation(2, {"--fault", "COM4:can=2.1", "--after-burn", "loader", "--stay-ms", "60000"});
  m_window->ContinuousBox()->setChecked(true);
  PressBurn();
  const auto& rows = m_window->Model().Rows();
  // The wait ends once every slot has reached the RemoveBoard phase.
  QTRY_VERIFY_WITH_TIMEOUT(std::all_of(rows.begin(), rows.end(),
                                       [](const PortRow& row) {
                                         return row.cycle &&
                                                row.cycle->phase ==
                                                    Corvane::CyclePhase::RemoveBoard;
                                       }),
                           kBurnLimitMs);
  PressBurn();  // 停止
  QTRY_COMPARE(m_window->UiState(), Corvane::UI_IDLE);
  QTest::qWait(50);
  // Colours are compared by name so that a failure prints readable text; both rows must keep their
  // results after the stop.
  QCOMPARE(guitest::ColourName(RowAt(RowOf(3)).colour), guitest::ColourName(RowColour::Green));
  QCOMPARE(guitest::ColourName(RowAt(RowOf(4)).colour), guitest::ColourName(RowColour::Red));
}

namespace {

// One JSON object per line. With exceptions off, an unparsable line becomes a discarded value
// rather than throwing, and callers check is_discarded().
std::vector<nlohmann::ordered_json> ReadRecords(const std::string& path) {
  std::vector<nlohmann::ordered_json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    records.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
  return records;
}

// Names come out in stored order, which ordered_json keeps, so comparing the lists also compares
// field order.
QStringList FieldNames(const nlohmann::ordered_json& record) {
  QStringList names;
  for (const auto& [name, value] : record.items()) names << QString::fromStdString(name);
  return names;
}

}  // namespace

// A shift burned from the window leaves the same trace as one burned with corvane-burn: twelve
// boards, twelve records in the station's day file, field for field those of corvane-burn; and the
// line report reads the folder both wrote.
void StationBurnTest::twelveBoardsLeaveTwelveRecordsLikeCorvaneBurns() {
  StartStation(12);
  // Before any burn the label shows zero counts and a dash for yield.
  QCOMPARE(m_window->TodayLabel()->text(), QString("今日：成功 0，失败 0，良率 —"));
  PressBurn();
  QVERIFY(WaitBurnEnded());
  const std::string day = m_window->Records().TodaysFile().toStdString();
  // The day file sits in results/ under the station root, named by DayFileName for the current
  // local date.
  QCOMPARE(QString::fromStdString(day),
           QString::fromStdString(m_station.root + "/results/") +
               QString::fromStdString(Corvane::DayFileName([] {
                 const std::time_t now = std::time(nullptr);
                 std::tm local{};
                 localtime_r(&now, &local);
                 return local;
               }())));
  const auto window = ReadRecords(day);
  QCOMPARE(window.size(), size_t{12});
  std::set<int> coms;
  for (const auto& record : window) {
    QVERIFY(!record.is_discarded());
    QCOMPARE(QString::fromStdString(record["result"].get<std::string>()), QString("ok"));
    QCOMPARE(QString::fromStdString(record["program"].get<std::string>()),
             QString("CorvaneBurnTool"));
    coms.insert(record["com"].get<int>());
  }
  // The twelve records must cover twelve distinct COM numbers.
  QCOMPARE(coms.size(), size_t{12});
  QTRY_COMPARE(m_window->TodayLabel()->text(), QString("今日：成功 12，失败 0，良率 100.0%"));
  QCOMPARE(m_sim->Finish(milliseconds(5000)), 0);

  // The same station burns twelve more with corvane-burn, into the same day's file.
  burntest::BoardSim sim;
  std::string error;
  // A second simulator in its own cli folder, also numbered from COM3, feeds corvane-burn on the
  // same station root, so its records go to the same day file.
  QVERIFY2(sim.Start(12, 3, m_dir->Path() + "/cli",
                     {"--reference", m_station.reference, "--timeout", "60"}, &error),
           error.c_str());
  std::string output;
  QCOMPARE(burntest::RunProgram({burntest::SiblingProgram("corvane-burn"), "--root",
                                 m_station.root, "--ports-file", sim.PortsFile(), "--package",
                                 m_station.package, "--wait-open", "2", "--wait-reopen", "5",
                                 "--wait-handshake", "250", "--quiet"},
                                &output),
           0);
  QCOMPARE(sim.Finish(milliseconds(5000)), 0);
  const auto all = ReadRecords(day);
  // The CLI's records are appended after the window's: 12 + 12 = 24. CLI record i pairs with
  // window record i - 12.
  QCOMPARE(all.size(), size_t{24});
  for (size_t i = 12; i < all.size(); ++i) {
    const auto& cli = all[i];
    const auto& ours = window[i - 12];
    QCOMPARE(QString::fromStdString(cli["program"].get<std::string>()), QString("corvane-burn"));
    // Both sets must have the same field names in the same order, and the listed fields must be
    // equal; fields not listed, such as com, may differ.
    QCOMPARE(FieldNames(ours), FieldNames(cli));
    for (const char* same : {"version", "station", "package", "package_md5", "package_key_id",
                             "settings_digest", "factory", "items", "result", "failure",
                             "failure_class", "attempt", "attempts", "board"}) {
      QVERIFY2(ours[same] == cli[same],
               qPrintable(QString("%1: %2 | %3")
                              .arg(same, QString::fromStdString(ours[same].dump()),
                                   QString::fromStdString(cli[same].dump()))));
    }
  }

  // The line report over the folder: both programs' boards, one station.
  const std::string csv = m_dir->Path() + "/line.csv";
  QCOMPARE(burntest::RunProgram({burntest::SiblingProgram("corvane-report"), "--quiet", "--csv",
                                 csv, m_station.root + "/results/"},
                                &output),
           0);
  std::ifstream in(csv);
  std::string header, total;
  std::getline(in, header);
  std::getline(in, total);
  // rfind at position 0 is a prefix test: the total row must start with this host followed by
  // all,24,24,0.
  QVERIFY2(total.rfind(HostName() + ",all,24,24,0,", 0) == 0, total.c_str());
}

// A results folder that cannot take records (RESULTS_DIR below a file: root ignores permissions,
// not that): the window says so once, in the message list and the status bar, and every board
// still burns.
void StationBurnTest::recordsThatCannotBeWrittenAreToldOnceAndTheBurnGoesOn() {
  StartStation(3);
  const std::string blocker = m_dir->Path() + "/blocker";
  // A plain file, so no results folder can be created below it.
  std::ofstream(blocker) << "a file where the line's folder should be";
  // The folder setting is appended to the INI after the window exists, yet the next burn must
  // still try to write there.
  std::ofstream(m_station.root + "/tarvikdebug.ini", std::ios::app)
      << "[STATION]\nRESULTS_DIR=" << blocker << "/results\n";
  PressBurn();
  QVERIFY(WaitBurnEnded());
  for (int com : {3, 4, 5}) QCOMPARE(RowAt(RowOf(com)).colour, RowColour::Green);
  QTRY_VERIFY(m_window->TodayLabel()->text().startsWith("记录无法写入："));
  QVERIFY2(m_window->TodayLabel()->text().contains(QString::fromStdString(blocker)),
           qPrintable(m_window->TodayLabel()->text()));
  QTest::qWait(50);  // every board's failed record has come to the window by now
  int told = 0;
  // All three boards fail to write a record, but the failure must be told only once.
  for (const auto& entry : m_window->Messages()->Entries()) {
    if (entry.message.id == Zemora::MessageId::RecordWriteFailed) ++told;
  }
  QCOMPARE(told, 1);
  QVERIFY2(m_boxes->Seen().empty(), qPrintable(m_boxes->Texts().join(" | ")));
  m_sim->Finish(milliseconds(0));
}

// The status bar counts this station's boards of the day from the records (those written before
// the window started too), and the tools menu opens today's line report in the browser.
void StationBurnTest::todaysCountsAndLineReportComeFromTheRecords() {
  // Earlier today: one board of this station, one of another station of the line.
  const std::string root = m_dir->Path() + "/station";
  // These records are written before the window starts. The label must count this host's success
  // and ignore the other station's failure.
  std::filesystem::create_directories(root + "/results");
  // DayFilePath for the current time gives the same file the window will write today.
  const std::string day = Corvane::DayFilePath(root + "/results", std::time(nullptr));
  {
    std::ofstream out(day);
    out << R"({"time":"2026-01-01T00:00:00Z","station":")" << HostName()
        << R"(","com":3,"result":"ok","duration_s":1.0})" << "\n";
    out << R"({"time":"2026-01-01T00:00:00Z","station":"another","com":3,"result":"failed"})"
        << "\n";
  }
  std::vector<QUrl> opened;
  // COM4 never answers, so this burn adds two successes and one failure. Together with the earlier
  // record that gives 3 successes, 1 failure and 3 / 4 = 75.0%.
  StartStation(3, {"--fault", "COM4:start=never"}, 24 * 1024, burntest::Layout::PartitionDigest,
               [&](StationWindowOptions& options) {
                 options.records.reportProgram =
                     QString::fromStdString(burntest::SiblingProgram("corvane-report"));
                 // URLs are collected instead of opened in a browser; returning true reports the
                 // open as done.
                 options.records.openUrl = [&](const QUrl& url) {
                   opened.push_back(url);
                   return true;
                 };
               });
  QCOMPARE(m_window->TodayLabel()->text(), QString("今日：成功 1，失败 0，良率 100.0%"));
  PressBurn();
  QVERIFY(WaitBurnEnded());
  QTRY_COMPARE(m_window->TodayLabel()->text(), QString("今日：成功 3，失败 1，良率 75.0%"));

  QVERIFY(m_window->ReportAction()->isEnabled());
  m_window->ReportAction()->trigger();
  // The report program runs asynchronously, so the test allows it up to 30 s to hand over its
  // page.
  QTRY_COMPARE_WITH_TIMEOUT(opened.size(), size_t{1}, 30000);
  QVERIFY(opened[0].isLocalFile());
  QFile page(opened[0].toLocalFile());
  QVERIFY(page.open(QIODevice::ReadOnly));
  const QString html = QString::fromUtf8(page.readAll());
  QVERIFY(html.contains("<html", Qt::CaseInsensitive));
  // The page is built from the whole results folder, so the other station's record must appear in
  // it.
  QVERIFY2(html.contains("another"), "the line report holds the line's other stations");
  QVERIFY2(m_boxes->Seen().empty(), qPrintable(m_boxes->Texts().join(" | ")));
  m_sim->Finish(milliseconds(0));
}

QTEST_MAIN(StationBurnTest)
#include "station_burn_test.moc"
