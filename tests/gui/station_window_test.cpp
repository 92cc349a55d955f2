// The station window without boards: the port table model, the layout and menus, the rate box,
// the serial options dialog, the message sink, the single-instance guard and the command line.
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <QStatusBar>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <memory>
#include <thread>

#include "BoardMessageList.h"
#include "CUartSetDialog.h"
#include "EngineerLock.h"
#include "SingleInstance.h"
#include "StationLanguage.h"
#include "StationOptions.h"
#include "StationWindow.h"
#include "UiMessageSink.h"
#include "core/StationTexts.h"
#include "gui_test_support.h"
#include "package/BurnItems.h"
#include "package/SettingsLock.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/ini.h"
#include "zemora/sinks.h"
#include "secret_scan.h"

Q_DECLARE_METATYPE(Corvane::RowColour)
Q_DECLARE_METATYPE(Zemora::Message)

namespace {

using Corvane::RowColour;

// Reads one key of the station's ini straight from disk, so a test can tell what reached the file
// from what only changed in memory. The value is preset to "<missing>", which is what comes back
// unless getString writes over it.
std::wstring IniValue(const std::wstring& key, const std::wstring& section = L"UARTOPTION") {
  std::wstring value = L"<missing>";
  Zemora::ini(StationIniPath().c_str()).getString(section.c_str(), key.c_str(), value);
  return value;
}

// Truncate makes each call replace the whole file. If the open fails, QVERIFY leaves only this
// helper, not the calling test, which then fails on its later checks.
void WriteFile(const QString& path, const QByteArray& text) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

// Holds a thread until the test lets it go.
class Gate {
 public:
  // Called on the thread being held. It records that it arrived, wakes anyone watching, then
  // sleeps until Open. The predicate form of wait keeps a spurious wake-up from letting it through
  // early.
  void Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  // Polled by the test, through QTRY, to know the held thread has reached the gate before it
  // checks the window's state mid-run.
  bool Entered() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entered;
  }
  // The flag is set under the lock before notifying, so a waiter cannot miss it. Once open, the
  // gate stays open and a later Wait passes at once. The gate must outlive any thread still
  // waiting in it.
  void Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  // Both flags only ever go from false to true.
  bool m_entered = false;
  bool m_open = false;
};

// "context/source" -> translation of every message of a .ts file; "" for an unfinished one.
std::map<QString, QString> ReadTranslations(const QString& path) {
  // Keys are built as context, a slash, then source, so the same source text in two contexts gives
  // two entries. A file that cannot be opened yields an empty map, which callers then reject.
  std::map<QString, QString> messages;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return messages;
  QXmlStreamReader xml(&file);
  QString context;
  QString source;
  while (!xml.atEnd()) {
    // readNextStartElement visits each element in document order. A context's name is met before
    // its messages, and each message's source before its translation, so context and source hold
    // the right values when the translation is read.
    if (!xml.readNextStartElement()) continue;
    if (xml.name() == QLatin1String("name")) {
      context = xml.readElementText();
    } else if (xml.name() == QLatin1String("source")) {
      source = xml.readElementText();
    } else if (xml.name() == QLatin1String("translation")) {
      // A translation with any type attribute, such as unfinished, is stored as empty.
      // everySourceTextHasAnEnglishTranslation counts an empty entry as untranslated.
      const bool finished = xml.attributes().value("type").isEmpty();
      const QString text = xml.readElementText();
      messages[context + "/" + source] = finished ? text : QString();
    }
  }
  return messages;
}

bool HasChinese(const QString& text) {
  // \p{Han} matches any Han ideograph, so one such character anywhere marks the text as Chinese.
  // The expression is built once and reused across calls.
  static const QRegularExpression han("\\p{Han}");
  return han.match(text).hasMatch();
}

// Every text the window shows of itself: title, labels, buttons, menus, headers, status bar.
QStringList WindowTexts(CTarvikDebugToolDlg& window) {
  // Only widgets and menus that are children of the window are gathered; dialogs it opens later
  // are not part of this list.
  QStringList texts = {window.windowTitle()};
  for (QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
  for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) texts << button->text();
  for (QMenu* menu : window.menuBar()->findChildren<QMenu*>()) {
    texts << menu->title();
    for (QAction* action : menu->actions()) {
      // The language choices are named in their own languages.
      if (action != window.ChineseAction() && action != window.EnglishAction()) {
        texts << action->text();
      }
    }
  }
  // Header texts come from the model, not the view, so they count even when the table is not
  // shown.
  for (int column = 0; column < window.Model().columnCount(); ++column) {
    texts << window.Model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
  }
  return texts;
}

}  // namespace

class StationWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void lockedStationRefusesChangesUntilTheEngineerUnlocks();

  void columnWidthsShareTheListWidth_data();
  void columnWidthsShareTheListWidth();
  void modelShowsRowsCentredBlackOnTheirColour();
  void modelShowsEachBoardsIdentityUntilTheNextBurn();
  void windowHasTheStationsControlsAndMenus();
  void rateBoxStartsFromTheHighRate_data();
  void rateBoxStartsFromTheHighRate();
  void rateBoxChoiceHoldsInMemoryOnly();
  void developerMenuFlipsTheSwitches();
  void aboutShowsCaptionAndVersion();
  void escapeAndEnterAreSwallowed();
  void packageFromWorkingFolderAndFileDialog();
  void fileDialogSpeaksTheWindowsLanguage();
  void serialOptionsDialogStartsFromTheSettings();
  void serialOptionsOkSavesAndCancelDoesNot();
  void serialOptionsShowParityInTheWindowsLanguage();
  void serialOptionsRefusesWhatTheLineCannotTake();
  void burnStartsOffTheUiThreadWithOpeningRows();
  void rowsFillTheTableReadableAndKeepTheirColourWhenSelected();
  void fortyEightSocketsAreListedReadableAndReachable();
  void tabLeavesTheTableAndMenusHaveAltKeys();
  void portThatCannotOpenIsRedWithItsReason_data();
  void portThatCannotOpenIsRedWithItsReason();
  void pressClearsTheLastRunAtOnce();
  void factoryTestAsksFirstAndNamesMissingFirmware();
  void messageFromWorkerDoesNotWait();
  void messageOnUiThreadIsShownDirectly();
  void messagesAfterShutdownAreDropped();
  void emptyPathBoxNamesTheImageFolder();
  void closeWhenIdleAsksNothing();
  void englishTranslatesEveryWindowText();
  void languageMenuSwitchesBackToChinese();
  void everySourceTextHasAnEnglishTranslation();
  void stationTextsMatchTheController();
  void everyMessageIdIsTranslatedWithItsArguments();
  void messagesAreTranslatedByIdNotByText();
  void scannedLabelRefusalsAreTranslated();
  void secondInstanceRaisesTheFirst();
  void continuousBoxSitsBesideTheBurnButton();
  void continuousRowsShowPhaseAndCounts_data();
  void continuousRowsShowPhaseAndCounts();
  void batchStartDropsTheCounts();
  void boardsPerHourOverTheLastHourAndSinceTheStart();
  void commandLine_data();
  void commandLine();

 private:
  std::unique_ptr<CTarvikDebugToolDlg> MakeWindow(const std::vector<int>& ports = {},
                                                  StationWindowOptions options = {});
  // Ticks the continuous box (or not) and presses burn; the start then waits at `gate`.
  void StartHeldRun(CTarvikDebugToolDlg& window, Gate& gate, bool continuous);
  void WriteIni(int highRate = 921600, const char* check = "None", int baudRate = 115200,
                int port = 1, int dataBits = 8, int stopBits = 1);

  // Recreated in init for every test, so each test runs against an empty station folder of its
  // own.
  std::unique_ptr<QTemporaryDir> m_dir;
};

// The station root, its ini, the item switches and the version are process-wide state shared by
// all tests. init puts each back to the same start before every test, so no test sees what an
// earlier one changed.
void StationWindowTest::init() {
  m_dir = std::make_unique<QTemporaryDir>();
  QVERIFY(m_dir->isValid());
  SetStationRoot(m_dir->path().toStdWString());
  WriteIni();
  // Every developer item switch is turned back on, since tests such as
  // developerMenuFlipsTheSwitches turn some off.
  for (auto& [key, on] : ItemEnableMap()) on = true;
  GetStationSettings().m_strVersion.clear();
}

void StationWindowTest::cleanup() {
  // The root is cleared before the temporary folder is removed, so nothing keeps pointing at a
  // deleted folder between tests.
  SetStationRoot(L"");
  m_dir.reset();
}

void StationWindowTest::WriteIni(int highRate, const char* check, int baudRate, int port,
                                 int dataBits, int stopBits) {
  // The defaults give COM1 at 115200 baud, 8 data bits, no parity, 1 stop bit and a high rate of
  // 921600, with the MD5 check left on.
  WriteFile(m_dir->filePath("tarvikdebug.ini"),
            QStringLiteral("[UARTOPTION]\nPORT=%1\nBAUDRATE=%2\nHBAUDRATE=%3\nDATABIT=%4\n"
                           "CHECK=%5\nSTOPBIT=%6\n[DOWNLOAD_OPTION]\nDONOT_CHECK_MD5=0\n")
                .arg(port)
                .arg(baudRate)
                .arg(highRate)
                .arg(dataBits)
                .arg(QString::fromLatin1(check))
                .arg(stopBits)
                .toUtf8());
  // Reloading after each write keeps the in-memory settings equal to the file that the dialogs and
  // IniValue read.
  LoadStationSettings();
}

std::unique_ptr<CTarvikDebugToolDlg> StationWindowTest::MakeWindow(const std::vector<int>& ports,
                                                                   StationWindowOptions options) {
  // The window sees exactly these COM numbers, in this order, as its scan.
  options.scanPorts = [ports] { return ports; };
  // Every port resolves to a device that does not exist, so any burn that reaches its ports fails
  // at the open. Tests rely on this to get red rows without hardware.
  options.resolveDevice = [](int) { return std::string("/nonexistent/tty"); };
  // Without watching, the rows change only through the scan given here.
  options.watchPorts = false;
  // Short settle and reopen waits keep the failing opens from slowing the tests.
  options.timings.openSettle = std::chrono::milliseconds(1);
  options.timings.reopenWait = std::chrono::milliseconds(1);
  auto window = std::make_unique<CTarvikDebugToolDlg>(options);
  // No images here: the preparation would stop every burn before its ports.
  window->Controller().SetPrepare([](bool) { return true; });
  return window;
}

void StationWindowTest::columnWidthsShareTheListWidth_data() {
  QTest::addColumn<int>("listWidth");
  QTest::addColumn<int>("scrollBar");
  QTest::addColumn<QList<int>>("widths");
  // 1000 less the 17-pixel bar leaves 983, split 6/10/60/12/12 percent with truncation: 58, 98,
  // 589 and 117. The last column takes the 121 left over, so the widths fill the list exactly.
  QTest::newRow("1000 less 17") << 1000 << 17 << QList<int>{58, 98, 589, 117, 121};
  // 117 less 17 is exactly 100, so each column gets its percentage with nothing left over.
  QTest::newRow("exact hundred") << 117 << 17 << QList<int>{6, 10, 60, 12, 12};
  // When the bar is wider than the list there is no room, and every column is zero rather than
  // negative.
  QTest::newRow("narrower than the bar") << 10 << 17 << QList<int>{0, 0, 0, 0, 0};
}

void StationWindowTest::columnWidthsShareTheListWidth() {
  QFETCH(int, listWidth);
  QFETCH(int, scrollBar);
  QFETCH(QList<int>, widths);
  const auto got = PortColumnWidths(listWidth, scrollBar);
  QCOMPARE(QList<int>(got.begin(), got.end()), widths);
}

void StationWindowTest::modelShowsEachBoardsIdentityUntilTheNextBurn() {
  PortTableModel model;
  // Two rows, for COM3 and COM4, with no colours given.
  model.Rebuild({3, 4}, {});
  // The identity's wifimac fills the MAC column and its sn the serial column. Every key, plus the
  // label, goes into the MAC cell's tooltip.
  model.SetRowIdentity(1, {{"wifimac", "0A1B2C000007"}, {"btsn", "C0FFEE000102"}, {"sn", "CV2612000007"}},
                       QStringLiteral("LBL-7"));
  QCOMPARE(model.data(model.index(1, kColumnMac), Qt::DisplayRole).toString(),
           QString("0A1B2C000007"));
  QCOMPARE(model.data(model.index(1, kColumnSerial), Qt::DisplayRole).toString(),
           QString("CV2612000007"));
  const QString tip = model.data(model.index(1, kColumnMac), Qt::ToolTipRole).toString();
  QVERIFY2(tip.contains("btsn: C0FFEE000102") && tip.contains("wifimac: 0A1B2C000007") &&
               tip.contains("sn: CV2612000007") && tip.contains("label: LBL-7"),
           qPrintable(tip));
  // Row 0 has no identity yet, so its MAC cell is empty.
  QCOMPARE(model.data(model.index(0, kColumnMac), Qt::DisplayRole).toString(), QString());
  // A label scanned for a row shows in its serial number column until the board has its own.
  model.SetRowIdentity(0, {}, QStringLiteral("LBL-3"));
  QCOMPARE(model.data(model.index(0, kColumnSerial), Qt::DisplayRole).toString(), QString("LBL-3"));
  // The next board's burn begins: the last board's identity is gone.
  model.SetRowColour(1, RowColour::Yellow);
  QCOMPARE(model.data(model.index(1, kColumnMac), Qt::DisplayRole).toString(), QString());
  // No tooltip at all comes back, not an empty string: the variant for the tooltip role is
  // invalid.
  QVERIFY(!model.data(model.index(1, kColumnMac), Qt::ToolTipRole).isValid());
}

void StationWindowTest::modelShowsRowsCentredBlackOnTheirColour() {
  PortTableModel model;
  // The colour list is shorter than the port list, so the third row, COM5, gets no colour from it;
  // it turns red below.
  model.Rebuild({7, 3, 5}, {RowColour::Yellow, RowColour::Green});
  QCOMPARE(model.rowCount(), 3);
  QCOMPARE(model.columnCount(), 5);
  // The default headers are Chinese, the language the window starts in.
  const QStringList headers = {"序号", "COM号", "设备状态", "WIFI MAC", "SN号"};
  for (int column = 0; column < 5; ++column) {
    QCOMPARE(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
             headers[column]);
  }
  // Rows keep the scan's order, not the COM numbers' order.
  QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QString("1"));
  // Column 0 numbers rows from 1 in table order; column 1 names the port as COM plus its number.
  QCOMPARE(model.data(model.index(0, 1), Qt::DisplayRole).toString(), QString("COM7"));
  QCOMPARE(model.data(model.index(2, 1), Qt::DisplayRole).toString(), QString("COM5"));
  QCOMPARE(model.data(model.index(2, 0), Qt::DisplayRole).toString(), QString("3"));

  model.SetRowText(1, QStringLiteral("app 37%"));
  model.SetRowColour(2, RowColour::Red);
  // Rows 0 and 1 keep the colours given to Rebuild, yellow and green; row 2 was made red just
  // above. Every cell of a row, whatever its column, has the row's background, black text and
  // centred alignment.
  const QColor expected[] = {QColor(255, 255, 0), QColor(0, 255, 0), QColor(255, 0, 0)};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 5; ++column) {
      const QModelIndex cell = model.index(row, column);
      QCOMPARE(model.data(cell, Qt::BackgroundRole).value<QBrush>().color(), expected[row]);
      QCOMPARE(model.data(cell, Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::black));
      QCOMPARE(model.data(cell, Qt::TextAlignmentRole).value<Qt::Alignment>(),
               Qt::Alignment(Qt::AlignCenter));
    }
  }
  // The free text goes to the state column, index 2, and is also its tooltip. The other columns of
  // that row stay empty.
  QCOMPARE(model.data(model.index(1, 2), Qt::DisplayRole).toString(), QString("app 37%"));
  QCOMPARE(model.data(model.index(1, 2), Qt::ToolTipRole).toString(), QString("app 37%"));
  QCOMPARE(model.data(model.index(1, 3), Qt::DisplayRole).toString(), QString());

  // White is set like any other colour and shows as a plain white background.
  model.SetRowColour(0, RowColour::White);
  QCOMPARE(model.data(model.index(0, 4), Qt::BackgroundRole).value<QBrush>().color(),
           QColor(Qt::white));
  // Out-of-range rows (a late update of a rebuilt table) change nothing.
  model.SetRowText(3, QStringLiteral("x"));
  // -1 is ignored just as 3 is, and the row count is unchanged.
  model.SetRowColour(-1, RowColour::Red);
  QCOMPARE(model.rowCount(), 3);
}

void StationWindowTest::windowHasTheStationsControlsAndMenus() {
  // Two ports, COM3 and COM5.
  auto window = MakeWindow({3, 5});
  QCOMPARE(window->windowTitle(), QString("ZemoraTarvikCorvane烧录工具"));
  QCOMPARE(window->BurnButton()->text(), QString("烧录"));
  QVERIFY(window->BurnButton()->isEnabled());
  QCOMPARE(window->SelectButton()->text(), QString("选择"));
  QCOMPARE(window->FullEraseBox()->text(), QString("全擦下载："));
  // Right-to-left puts the check mark after the caption.
  QCOMPARE(window->FullEraseBox()->layoutDirection(), Qt::RightToLeft);
  QVERIFY(!window->FullEraseBox()->isChecked());
  QStringList rates;
  for (int i = 0; i < window->RateBox()->count(); ++i) rates << window->RateBox()->itemText(i);
  // Sorted by value, in both languages alike.
  QCOMPARE(rates, QStringList({"115200", "921600", "1500000"}));
  QCOMPARE(window->FactoryAction()->text(), QString("工厂测试"));
  QCOMPARE(window->Model().rowCount(), 0);  // filled through the UI thread's queue
  QTRY_COMPARE(window->Model().rowCount(), 2);
  // Rows()[1] is the second scanned port, COM5.
  QCOMPARE(window->Model().Rows()[1].comNumber, 5);

  QStringList menus;
  for (QAction* action : window->menuBar()->actions()) menus << action->text();
  QVERIFY2(menus.contains("开发者选项(&D)") && menus.contains("关于(&A)"),
           qPrintable(menus.join(',')));
  QStringList switches;
  for (QAction* action : window->DeveloperActions()) {
    switches << action->text();
    // Every developer switch starts checked because init turned every item on.
    QVERIFY(action->isCheckable() && action->isChecked());
  }
  QCOMPARE(switches, QStringList({"App", "DSP", "Module", "PCM"}));

  // A concrete size is set and the window shown, so the table has a real width before its column
  // widths are measured.
  window->resize(900, 500);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  const QTableView* table = window->Table();
  int total = 0;
  for (int column = 0; column < 5; ++column) total += table->columnWidth(column);
  // The columns fill exactly the table width less the scroll bar's extent, the same split
  // PortColumnWidths gives. The state column gets 60 percent of that total, truncated.
  QCOMPARE(total, table->width() - table->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  QCOMPARE(table->columnWidth(2), (total * 60) / 100);
}

void StationWindowTest::rateBoxStartsFromTheHighRate_data() {
  QTest::addColumn<int>("highRate");
  QTest::addColumn<int>("index");
  // The index is the rate's position in the sorted list 115200, 921600, 1500000.
  QTest::newRow("115200") << 115200 << 0;
  QTest::newRow("1500000") << 1500000 << 2;
  QTest::newRow("921600") << 921600 << 1;
  // A high rate that is not offered leaves the box with no selection (index -1), yet the setting
  // keeps the ini's 460800.
  QTest::newRow("460800 is not offered") << 460800 << -1;
}

void StationWindowTest::rateBoxStartsFromTheHighRate() {
  QFETCH(int, highRate);
  QFETCH(int, index);
  WriteIni(highRate);
  auto window = MakeWindow();
  QCOMPARE(window->RateBox()->currentIndex(), index);
  QCOMPARE(GetStationSettings().m_iHighBaudRate, highRate);
}

void StationWindowTest::rateBoxChoiceHoldsInMemoryOnly() {
  auto window = MakeWindow();
  // The key press changes the global setting at once, as a user's change of the box would.
  QTest::keyClick(window->RateBox(), Qt::Key_Down);  // 921600 -> 1500000
  QCOMPARE(window->RateBox()->currentText(), QString("1500000"));
  QCOMPARE(GetStationSettings().m_iHighBaudRate, 1500000);
  // The file keeps the value WriteIni wrote.
  QCOMPARE(IniValue(L"HBAUDRATE"), std::wstring(L"921600"));
}

void StationWindowTest::developerMenuFlipsTheSwitches() {
  auto window = MakeWindow();
  // The actions run App, DSP, Module, PCM, so index 0 is App and index 3 is PCM. Each maps to its
  // lower-case key in ItemEnableMap.
  QAction* app = window->DeveloperActions()[0];
  QAction* pcm = window->DeveloperActions()[3];
  app->trigger();
  pcm->trigger();
  QVERIFY(!app->isChecked() && !pcm->isChecked());
  QCOMPARE(ItemEnableMap()[L"app"], false);
  QCOMPARE(ItemEnableMap()[L"pcm"], false);
  // DSP was not touched and stays on.
  QCOMPARE(ItemEnableMap()[L"dsp"], true);
  app->trigger();
  QVERIFY(app->isChecked());
  QCOMPARE(ItemEnableMap()[L"app"], true);
}

void StationWindowTest::aboutShowsCaptionAndVersion() {
  // Set before the window is built, so the about box reads this version.
  GetStationSettings().m_strVersion = L"V2.3.4";
  auto window = MakeWindow();
  // The answerer records each message box shown while it exists and closes it, so the test can
  // read titles and texts without a person.
  guitest::BoxAnswerer answerer;
  window->AboutAction()->trigger();
  QCOMPARE(answerer.Seen().size(), size_t(1));
  QCOMPARE(answerer.Seen()[0].title, QString("关于"));
  QCOMPARE(answerer.Seen()[0].text, QString("ZemoraTarvikCorvane烧录工具 V2.3.4"));
}

void StationWindowTest::escapeAndEnterAreSwallowed() {
  auto window = MakeWindow();  // no ports: a burn would say "未发现设备"
  guitest::BoxAnswerer answerer;
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  // Any change of the window's busy state would be counted here; the keys must cause none.
  QSignalSpy states(window.get(), &CTarvikDebugToolDlg::uiStateChanged);
  window->BurnButton()->setFocus();
  // Each key goes both to the focused button and to the window itself.
  for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(window->BurnButton(), static_cast<Qt::Key>(key));
    QTest::keyClick(window.get(), static_cast<Qt::Key>(key));
  }
  // Gives any queued reaction to the keys time to show before the checks.
  QTest::qWait(30);
  QVERIFY(window->isVisible());
  QCOMPARE(states.count(), 0);
  QVERIFY(answerer.Seen().empty());
  // The button itself still works: the click reaches the burn, which finds no device.
  QTest::mouseClick(window->BurnButton(), Qt::LeftButton);
  // With no ports the burn ends at once with a single box. The window then returns to idle with
  // the button usable again.
  QTRY_COMPARE(answerer.Texts(), QStringList({"未发现设备"}));
  QTRY_COMPARE(window->UiState(), Corvane::UI_IDLE);
  QVERIFY(window->BurnButton()->isEnabled());
}

void StationWindowTest::packageFromWorkingFolderAndFileDialog() {
  const QString previous = QDir::currentPath();
  // The window looks for its package in the current folder when it is built. The folder is
  // switched first and restored right after.
  QVERIFY(QDir::setCurrent(m_dir->path()));
  // Two .bin files are present, yet only flash_all.bin is taken: the pick is by that name, not the
  // first file found.
  WriteFile(m_dir->filePath("flash_all.bin"), "x");
  WriteFile(m_dir->filePath("other.bin"), "y");
  auto window = MakeWindow();
  QDir::setCurrent(previous);
  QCOMPARE(window->PackagePath(), std::wstring(L"flash_all.bin"));
  QCOMPARE(window->PathEdit()->text(), QString("flash_all.bin"));

  QStringList filters;
  QString startFolder;
  // The select button runs the file dialog modally and returns only when it closes. A zero-time
  // timer queued beforehand fires inside the dialog's own event loop, where it can read and answer
  // the dialog. A QVERIFY in this lambda leaves only the lambda.
  QTimer::singleShot(0, window.get(), [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog != nullptr);
    filters = dialog->nameFilters();
    startFolder = dialog->directory().absolutePath();
    dialog->selectFile(m_dir->filePath("other.bin"));
    static_cast<QDialog*>(dialog)->accept();
  });
  window->OnBnClickedButtonSelect();
  QCOMPARE(filters, QStringList({"二进制文件(*.bin)", "所有文件 (*.*)"}));
  // The dialog opens in the folder of the current package.
  QCOMPARE(startFolder, QDir(m_dir->path()).absolutePath());
  // The chosen file is kept with its full path, unlike the bare name found in the working folder.
  QCOMPARE(window->PackagePath(), m_dir->filePath("other.bin").toStdWString());

  // Cancelled: nothing changes.
  QTimer::singleShot(0, window.get(), [] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      dialog->reject();
    }
  });
  window->OnBnClickedButtonSelect();
  QCOMPARE(window->PackagePath(), m_dir->filePath("other.bin").toStdWString());

  // A path typed into the box is the next burn's package.
  window->PathEdit()->clear();
  // The package follows the box's text as it is typed, with no dialog involved.
  QTest::keyClicks(window->PathEdit(), "typed.bin");
  QCOMPARE(window->PackagePath(), std::wstring(L"typed.bin"));
}

void StationWindowTest::fileDialogSpeaksTheWindowsLanguage() {
  // One pass per language. The switch is applied before the window is built, so the window starts
  // in that language.
  for (const bool english : {false, true}) {
    LanguageSwitch languages;
    QVERIFY(languages.Apply(english ? StationLanguage::English : StationLanguage::Chinese));
    auto window = MakeWindow();
    // The window is handed the switch it is to follow.
    window->SetLanguageSwitch(&languages);
    QStringList texts;
    QTimer::singleShot(0, window.get(), [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      texts << dialog->windowTitle();
      for (QLabel* label : dialog->findChildren<QLabel*>()) {
        // Only visible, non-empty texts are collected, so hidden parts of the dialog do not count.
        if (label->isVisible() && !label->text().isEmpty()) texts << label->text();
      }
      for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && !button->text().isEmpty()) texts << button->text();
      }
      // The file list's headers ("Name", "Size", ...).
      for (QTreeView* list : dialog->findChildren<QTreeView*>()) {
        for (int column = 0; column < list->model()->columnCount(); ++column) {
          texts << list->model()->headerData(column, Qt::Horizontal).toString();
        }
      }
      dialog->reject();
    });
    window->OnBnClickedButtonSelect();
    QVERIFY(!texts.isEmpty());
    for (const QString& text : texts) {
      // Each text must hold Han characters exactly when the language is Chinese.
      QVERIFY2(HasChinese(text) != english, qPrintable(texts.join(" | ")));
    }
  }
}

void StationWindowTest::serialOptionsDialogStartsFromTheSettings() {
  struct Case {
    int port, baud, data, stop;
    const char* check;
    int portIndex, baudIndex, dataIndex, parityIndex, stopIndex;
  };
  // Each case gives port, baud, data bits and stop bits as written to the ini, then the index each
  // box should show. In the first case, COM3 is index 2, since the list starts at COM1. 115200 is
  // index 11 of the rates, 8 is index 3 of the data bits counted from 5, Even is index 2, and one
  // stop bit is index 0.
  const Case cases[] = {
      {3, 115200, 8, 1, "Even", 2, 11, 3, 2, 0},
      {256, 380400, 5, 2, "space", 255, 13, 0, 0, 1},  // 's' is not 'S': first entry
      {0, 1000000, 9, 3, "Mark", -1, 0, -1, 3, -1},    // outside the lists
  };
  // Each pass rewrites and reloads the ini, then builds a fresh dialog from it.
  for (const Case& c : cases) {
    WriteIni(921600, c.check, c.baud, c.port, c.data, c.stop);
    CUartSetDialog dialog(GetStationSettings(), StationIniPath());
    QCOMPARE(dialog.windowTitle(), QString("串行选项"));
    // There are 256 ports, COM1 to COM256, so COM256 is the last entry at index 255.
    QCOMPARE(dialog.PortBox()->count(), 256);
    QCOMPARE(dialog.PortBox()->itemText(255), QString("COM256"));
    QCOMPARE(dialog.BaudRateBox()->count(), 16);
    QCOMPARE(dialog.BaudRateBox()->itemText(13), QString("380400"));
    for (QComboBox* box : {dialog.PortBox(), dialog.BaudRateBox(), dialog.DataBitsBox(),
                           dialog.ParityBox(), dialog.StopBitsBox()}) {
      // Every box is editable, so a value outside its list can be typed in.
      QVERIFY(box->isEditable());
    }
    QCOMPARE(dialog.PortBox()->currentIndex(), c.portIndex);
    QCOMPARE(dialog.BaudRateBox()->currentIndex(), c.baudIndex);
    QCOMPARE(dialog.DataBitsBox()->currentIndex(), c.dataIndex);
    QCOMPARE(dialog.ParityBox()->currentIndex(), c.parityIndex);
    QCOMPARE(dialog.StopBitsBox()->currentIndex(), c.stopIndex);
    QVERIFY(dialog.OkButton()->isDefault());
    QCOMPARE(dialog.OkButton()->text(), QString("确定"));
    QCOMPARE(dialog.CancelButton()->text(), QString("取消"));
  }
}

void StationWindowTest::serialOptionsOkSavesAndCancelDoesNot() {
  {
    // This first dialog, in its own scope, is cancelled after edits, so neither the file nor the
    // settings may change.
    CUartSetDialog dialog(GetStationSettings(), StationIniPath());
    dialog.show();
    dialog.BaudRateBox()->setEditText("57600");
    dialog.ParityBox()->setCurrentIndex(1);
    QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
    QCOMPARE(IniValue(L"BAUDRATE"), std::wstring(L"115200"));
    QCOMPARE(GetStationSettings().m_iBaudRate, 115200);
  }
  CUartSetDialog dialog(GetStationSettings(), StationIniPath());
  dialog.show();
  // Index 6 is COM7, since the list starts at COM1.
  dialog.PortBox()->setCurrentIndex(6);
  dialog.BaudRateBox()->lineEdit()->clear();
  // Cleared and typed through the line edit, so the box holds exactly this text.
  QTest::keyClicks(dialog.BaudRateBox()->lineEdit(), "1000000");  // not in the list: as typed
  // Index 2 of data bits 5, 6, 7, 8 is 7. Parity index 4 is Space, stored as 'S' in the settings
  // and as the word in the file. Stop-bit index 1 is 2.
  dialog.DataBitsBox()->setCurrentIndex(2);
  dialog.ParityBox()->setCurrentIndex(4);
  dialog.StopBitsBox()->setCurrentIndex(1);
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  const StationSettings& settings = GetStationSettings();
  QCOMPARE(settings.m_iPort, 7);
  QCOMPARE(settings.m_iBaudRate, 1000000);
  QCOMPARE(settings.m_iDataBits, 7);
  QCOMPARE(settings.m_chParity, 'S');
  QCOMPARE(settings.m_iStopBits, 2);
  QCOMPARE(IniValue(L"PORT"), std::wstring(L"7"));
  QCOMPARE(IniValue(L"BAUDRATE"), std::wstring(L"1000000"));
  QCOMPARE(IniValue(L"DATABIT"), std::wstring(L"7"));
  QCOMPARE(IniValue(L"CHECK"), std::wstring(L"Space"));
  QCOMPARE(IniValue(L"STOPBIT"), std::wstring(L"2"));
  // The high rate is not on this dialog and stays as it was.
  QCOMPARE(IniValue(L"HBAUDRATE"), std::wstring(L"921600"));
}

void StationWindowTest::serialOptionsShowParityInTheWindowsLanguage() {
  for (const bool english : {false, true}) {
    LanguageSwitch languages;
    // Only the English pass switches; the Chinese pass relies on the default.
    if (english) QVERIFY(languages.Apply(StationLanguage::English));
    CUartSetDialog dialog(GetStationSettings(), StationIniPath());
    QStringList shown;
    for (int index = 0; index < dialog.ParityBox()->count(); ++index) {
      shown << dialog.ParityBox()->itemText(index);
    }
    QCOMPARE(shown, english ? QStringList({"None", "Odd", "Even", "Mark", "Space"})
                            : QStringList({"无校验", "奇校验", "偶校验", "标记校验", "空格校验"}));
    // The file keeps its own word whatever is shown.
    dialog.show();
    // Index 2 is Even in both languages, so the saved word and letter are the same either way.
    dialog.ParityBox()->setCurrentIndex(2);
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(IniValue(L"CHECK"), std::wstring(L"Even"));
    QCOMPARE(GetStationSettings().m_chParity, 'E');
    // Puts the ini back and returns to Chinese, so the next pass and the next test start from the
    // defaults.
    WriteIni();
    languages.Apply(StationLanguage::Chinese);
  }
}

void StationWindowTest::serialOptionsRefusesWhatTheLineCannotTake() {
  // Text, zero and empty are each refused as a baud rate.
  const char* const badRates[] = {"abc", "0", ""};
  for (const char* rate : badRates) {
    guitest::BoxAnswerer answerer;
    CUartSetDialog dialog(GetStationSettings(), StationIniPath());
    dialog.BaudRateBox()->setEditText(QString::fromLatin1(rate));
    dialog.show();
    // OK on an invalid value shows one box, keeps the dialog open and leaves the file as it was.
    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    QCOMPARE(answerer.Seen().size(), size_t(1));
    QVERIFY(answerer.Seen()[0].text.startsWith("串口参数无效"));
    QVERIFY2(dialog.isVisible(), rate);  // stays open for a correction
    QCOMPARE(IniValue(L"BAUDRATE"), std::wstring(L"115200"));
  }
  guitest::BoxAnswerer answerer;
  CUartSetDialog dialog(GetStationSettings(), StationIniPath());
  dialog.show();
  // A parity that is not one of the five choices is refused the same way.
  dialog.ParityBox()->setEditText("Q");
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  QCOMPARE(answerer.Seen().size(), size_t(1));
  QCOMPARE(IniValue(L"CHECK"), std::wstring(L"None"));
}

void StationWindowTest::burnStartsOffTheUiThreadWithOpeningRows() {
  auto window = MakeWindow({3, 4, 5});  // their devices do not exist: every open fails
  guitest::BoxAnswerer answerer;
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QTRY_COMPARE(window->Model().rowCount(), 3);
  // The recorder keeps every text each row showed, in order, so the test checks the whole sequence
  // and not only the last state.
  guitest::TableRecorder table(window->Model());
  Gate gate;
  // The preparation now blocks on the gate, holding the run at its start while the window is
  // checked.
  window->Controller().SetPrepare([&](bool) {
    gate.Wait();
    return true;
  });
  QSignalSpy states(window.get(), &CTarvikDebugToolDlg::uiStateChanged);
  QTest::mouseClick(window->BurnButton(), Qt::LeftButton);
  QTRY_VERIFY(gate.Entered());

  // The preparation runs elsewhere: the window answers, its menus work...
  bool timerRan = false;
  // A timer queued on the UI thread runs, so the held preparation is not blocking the UI thread.
  QTimer::singleShot(0, window.get(), [&] { timerRan = true; });
  QTRY_VERIFY(timerRan);
  // The about box still opens mid-run and is recorded by the answerer.
  window->AboutAction()->trigger();
  QCOMPARE(answerer.Seen().size(), size_t(1));
  // ...stop is offered, and nothing that would change the burn can be touched.
  QVERIFY(window->BurnButton()->isEnabled());
  QCOMPARE(window->BurnButton()->text(), QString("停止"));
  for (QWidget* control : {static_cast<QWidget*>(window->PathEdit()),
                           static_cast<QWidget*>(window->SelectButton()),
                           static_cast<QWidget*>(window->RateBox()),
                           static_cast<QWidget*>(window->FullEraseBox()),
                           static_cast<QWidget*>(window->ContinuousBox())}) {
    QVERIFY2(!control->isEnabled(), control->metaObject()->className());
  }
  QVERIFY(!window->FactoryAction()->isEnabled());
  QVERIFY(!window->SerialOptionsAction()->isEnabled());
  // The developer switches choose the items: they wait for the end of the run too.
  for (QAction* action : window->DeveloperActions()) {
    QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
    // Triggering a disabled action has no effect, so each switch stays checked and every item
    // stays enabled.
    action->trigger();
    QVERIFY(action->isChecked());
  }
  QVERIFY(std::all_of(ItemEnableMap().begin(), ItemEnableMap().end(),
                      [](const auto& entry) { return entry.second; }));

  // Released, the preparation returns true and the run goes on to its ports, where each open
  // fails.
  gate.Open();
  QTRY_VERIFY(!window->BurnActive());
  // Each row said its port was being opened, then what came of it.
  for (int com : {3, 4, 5}) {
    QCOMPARE(table.Texts(com), (std::vector<QString>{"", "打开串口...", "打开串口失败"}));
  }
  QTRY_COMPARE(window->UiState(), Corvane::UI_IDLE);
  QCOMPARE(window->BurnButton()->text(), QString("烧录"));
  QVERIFY(window->BurnButton()->isEnabled());
  QVERIFY(window->PathEdit()->isEnabled() && window->SelectButton()->isEnabled() &&
          window->RateBox()->isEnabled() && window->FullEraseBox()->isEnabled() &&
          window->FactoryAction()->isEnabled() && window->SerialOptionsAction()->isEnabled());
  QCOMPARE(states.count(), 2);  // busy, idle
  for (QAction* action : window->DeveloperActions()) QVERIFY(action->isEnabled());
}

void StationWindowTest::rowsFillTheTableReadableAndKeepTheirColourWhenSelected() {
  std::vector<int> ports;
  // Twelve ports, COM3 to COM14.
  for (int com = 3; com < 15; ++com) ports.push_back(com);
  auto window = MakeWindow(ports);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QTRY_COMPARE(window->Model().rowCount(), 12);
  // Made larger once the rows are there, as an operator maximising the window does.
  window->resize(1920, 1000);
  QTableView* table = window->Table();
  // Twelve rows use the table's height, not its top quarter.
  const auto rowsHeight = [table] {
    int total = 0;
    for (int row = 0; row < 12; ++row) total += table->rowHeight(row);
    return total;
  };
  // The rows must grow to fill at least nine tenths of the viewport but never more than all of it.
  // With a 900-pixel viewport, for example, the twelve rows must add up to between 810 and 900
  // pixels.
  QTRY_VERIFY2(rowsHeight() >= table->viewport()->height() * 9 / 10,
               qPrintable(QString("%1 of %2").arg(rowsHeight()).arg(table->viewport()->height())));
  QVERIFY(rowsHeight() <= table->viewport()->height());
  // The state is in larger, bold type than the rest, and larger than the table's own.
  PortTableModel& model = window->Model();
  // The state cell's font is compared with the COM cell's and with the table's, each measured by
  // line height.
  const QFont state = model.data(model.index(0, kColumnState), Qt::FontRole).value<QFont>();
  const QFont cell = model.data(model.index(0, kColumnCom), Qt::FontRole).value<QFont>();
  QVERIFY(state.bold());
  QVERIFY2(QFontMetrics(state).height() > QFontMetrics(cell).height() &&
               QFontMetrics(cell).height() > QFontMetrics(table->font()).height(),
           qPrintable(QString("%1 %2 %3").arg(QFontMetrics(state).height())
                          .arg(QFontMetrics(cell).height())
                          .arg(QFontMetrics(table->font()).height())));

  // A selected red row is still red.
  model.SetRowColour(1, RowColour::Red);
  // Selection would normally paint its own colour. The grabbed viewport's pixel at the MAC cell's
  // centre must still be pure red.
  table->selectRow(1);
  QVERIFY(table->selectionModel()->isRowSelected(1, {}));
  const QRect cellRect = table->visualRect(model.index(1, kColumnMac));
  const QImage picture = table->viewport()->grab().toImage();
  QCOMPARE(picture.pixelColor(cellRect.center()), QColor(255, 0, 0));
}

// Four hubs of twelve: every socket has its row, no row shrinks below a readable line, and the
// table scrolls to the last one.
void StationWindowTest::fortyEightSocketsAreListedReadableAndReachable() {
  std::vector<int> ports;
  // kSlotCount ports from COM3 on, so the last one is COM(2 + kSlotCount).
  for (int com = 3; com < 3 + Corvane::kSlotCount; ++com) ports.push_back(com);
  auto window = MakeWindow(ports);
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QTRY_COMPARE(window->Model().rowCount(), Corvane::kSlotCount);
  window->resize(1280, 800);
  QTableView* table = window->Table();
  // One line of the table's font is the least height a row may have.
  const int readable = QFontMetrics(table->font()).height();
  for (int row = 0; row < Corvane::kSlotCount; ++row) {
    QVERIFY2(table->rowHeight(row) >= readable, qPrintable(QString::number(row)));
  }
  PortTableModel& model = window->Model();
  const QModelIndex last = model.index(Corvane::kSlotCount - 1, kColumnCom);
  QCOMPARE(model.data(last, Qt::DisplayRole).toString(),
           QString("COM%1").arg(2 + Corvane::kSlotCount));
  table->scrollTo(last);
  // After scrolling, the last row's rectangle lies wholly inside the viewport.
  QTRY_VERIFY(table->viewport()->rect().contains(table->visualRect(last)));
}

void StationWindowTest::tabLeavesTheTableAndMenusHaveAltKeys() {
  for (const bool english : {false, true}) {
    LanguageSwitch languages;
    if (english) QVERIFY(languages.Apply(StationLanguage::English));
    auto window = MakeWindow({3, 4, 5});
    window->SetLanguageSwitch(&languages);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_COMPARE(window->Model().rowCount(), 3);
    // Focus moves only within an active window, so the window is made active before the table
    // takes focus.
    QApplication::setActiveWindow(window.get());
    window->Table()->setFocus();
    window->Table()->setCurrentIndex(window->Model().index(0, 0));
    QTRY_VERIFY(window->Table()->hasFocus());
    // Tab must move focus out of the table rather than from cell to cell; the current cell stays
    // on row 0.
    QTest::keyClick(window->Table(), Qt::Key_Tab);
    QTRY_VERIFY(!window->Table()->hasFocus());
    QCOMPARE(window->Table()->currentIndex().row(), 0);

    // Every menu of the bar opens with its own Alt key.
    QSet<QChar> keys;
    for (QAction* menu : window->menuBar()->actions()) {
      const QString title = menu->text();
      // The Alt key is the character after the first '&', so the title must have one with a
      // character after it.
      const qsizetype at = title.indexOf('&');
      QVERIFY2(at >= 0 && at + 1 < title.size(), qPrintable(title));
      // Upper-cased so a letter counts once whatever its case. No two menus may share a key, and
      // the bar holds four menus.
      const QChar key = title.at(at + 1).toUpper();
      QVERIFY2(!keys.contains(key), qPrintable(title));
      keys.insert(key);
    }
    QCOMPARE(keys.size(), 4);
    // Back to Chinese, so later passes and tests start in the default language.
    languages.Apply(StationLanguage::Chinese);
  }
}

void StationWindowTest::portThatCannotOpenIsRedWithItsReason_data() {
  QTest::addColumn<bool>("english");
  QTest::addColumn<QString>("failed");
  QTest::newRow("chinese") << false << QString("打开串口失败");
  QTest::newRow("english") << true << QString("Cannot open port");
}

void StationWindowTest::portThatCannotOpenIsRedWithItsReason() {
  QFETCH(bool, english);
  QFETCH(QString, failed);
  LanguageSwitch languages;
  // The switch is applied before the window is built, then handed to it.
  if (english) QVERIFY(languages.Apply(StationLanguage::English));
  auto window = MakeWindow({3, 5});  // their devices do not exist
  window->SetLanguageSwitch(&languages);
  guitest::BoxAnswerer answerer;
  QTRY_COMPARE(window->Model().rowCount(), 2);
  // Both opens fail on the missing devices, so the run ends on its own, with no stop.
  QTest::mouseClick(window->BurnButton(), Qt::LeftButton);
  QTRY_VERIFY(!window->BurnActive());
  QTRY_COMPARE(window->UiState(), Corvane::UI_IDLE);

  const PortTableModel& model = window->Model();
  for (int row = 0; row < 2; ++row) {
    // ColourName turns each colour into text, so a mismatch prints readably.
    QCOMPARE(guitest::ColourName(model.Rows()[static_cast<size_t>(row)].colour),
             guitest::ColourName(RowColour::Red));
    const QModelIndex cell = model.index(row, kColumnState);
    QCOMPARE(model.data(cell, Qt::DisplayRole).toString(), failed);
    // The tooltip says why, in the serial layer's words.
    const QString tip = model.data(cell, Qt::ToolTipRole).toString();
    QVERIFY2(tip.startsWith(failed) && tip.contains("/nonexistent/tty"), qPrintable(tip));
  }
  // One line per port in the message list, newest first, and no box for either.
  const BoardMessageList* messages = window->Messages();
  // COM5 sits at the top and COM3 below it. Column 1 holds the port, column 2 the text.
  QCOMPARE(messages->topLevelItemCount(), 2);
  QCOMPARE(messages->topLevelItem(0)->text(1), QString("COM5"));
  QCOMPARE(messages->topLevelItem(1)->text(1), QString("COM3"));
  QVERIFY2(messages->topLevelItem(0)->text(2).startsWith(failed),
           qPrintable(messages->topLevelItem(0)->text(2)));
  // No message box may be shown for a port failure.
  QVERIFY2(answerer.Seen().empty(), qPrintable(answerer.Texts().join(" | ")));
  languages.Apply(StationLanguage::Chinese);
}

void StationWindowTest::pressClearsTheLastRunAtOnce() {
  // Three failing ports give three red rows and three message list entries.
  auto window = MakeWindow({3, 4, 5});  // every open fails
  QTRY_COMPARE(window->Model().rowCount(), 3);
  QTest::mouseClick(window->BurnButton(), Qt::LeftButton);
  QTRY_VERIFY(!window->BurnActive());
  QTRY_COMPARE(window->Messages()->topLevelItemCount(), 3);
  QTRY_VERIFY(window->Model().Rows()[0].colour == RowColour::Red);
  // A box of the last run still open (a message of the start thread).
  std::thread([] { Zemora::ShowMessage(L"上一批的消息", L"", Zemora::MessageIcon::Warning); })
      .join();
  // Counts the visible message boxes among the top-level widgets. The box sent from the other
  // thread does not block, so it is still open when the next press comes.
  const auto openBoxes = [] {
    int open = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible()) ++open;
    }
    return open;
  };
  QTRY_COMPARE(openBoxes(), 1);

  // The next press: while it still prepares, nothing of the last run is left.
  Gate gate;
  // The run is held in preparation, so what the checks see is what the press itself cleared, not
  // anything the run did.
  StartHeldRun(*window, gate, false);
  const PortTableModel& model = window->Model();
  // Every row is back to white with no state text or tooltip. The message list is empty and the
  // open box has been closed.
  QTRY_VERIFY(std::all_of(model.Rows().begin(), model.Rows().end(), [](const PortRow& row) {
    return row.colour == RowColour::White;
  }));
  for (int row = 0; row < 3; ++row) {
    QCOMPARE(model.data(model.index(row, kColumnState), Qt::DisplayRole).toString(), QString());
    QCOMPARE(model.data(model.index(row, kColumnState), Qt::ToolTipRole).toString(), QString());
  }
  QCOMPARE(window->Messages()->topLevelItemCount(), 0);
  QCOMPARE(openBoxes(), 0);
  // Released, the held preparation returns false and the run ends without touching its ports.
  gate.Open();
  QTRY_VERIFY(!window->BurnActive());
}

void StationWindowTest::factoryTestAsksFirstAndNamesMissingFirmware() {
  auto window = MakeWindow({3});
  QTRY_COMPARE(window->Model().rowCount(), 1);
  QSignalSpy states(window.get(), &CTarvikDebugToolDlg::uiStateChanged);
  // No firmware: the box names each missing file, and nothing starts.
  {
    guitest::BoxAnswerer answerer;
    window->FactoryAction()->trigger();
    QCOMPARE(answerer.Seen().size(), size_t(1));
    const QString text = answerer.Seen()[0].text;
    // The box names each missing firmware file by its full path under the station folder.
    for (const char* name : {"factorytest/boot_spl.bin", "factorytest/rtthread.bin"}) {
      QVERIFY2(text.contains(QDir(m_dir->path()).filePath(name)), qPrintable(text));
    }
    // Only the missing files are named; no generic file-operation failure text comes with them.
    QVERIFY2(!text.contains("文件操作失败"), qPrintable(text));
  }
  QVERIFY(!window->BurnActive());
  QCOMPARE(states.count(), 0);

  // Both firmware files are created with dummy contents; they only need to exist.
  QVERIFY(QDir(m_dir->path()).mkpath("factorytest"));
  WriteFile(m_dir->filePath("factorytest/boot_spl.bin"), "boot");
  WriteFile(m_dir->filePath("factorytest/rtthread.bin"), "app");
  // With the firmware there it asks first; No starts nothing.
  for (const bool confirm : {false, true}) {
    // This answerer clicks Yes or No on the question box instead of just closing it.
    guitest::BoxAnswerer answerer([confirm](QMessageBox* box) {
      box->button(confirm ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    window->FactoryAction()->trigger();
    QCOMPARE(answerer.Seen().size(), size_t(1));
    // On No, nothing starts and no state change is counted.
    if (!confirm) {
      QVERIFY(!window->BurnActive());
      QCOMPARE(states.count(), 0);
    }
  }
  // Yes: the factory burn runs (its port cannot be opened here).
  QTRY_VERIFY(states.count() > 0);
  // The factory burn fails at the open of COM3's missing device and ends by itself.
  QTRY_VERIFY(!window->BurnActive());
  QTRY_COMPARE(window->UiState(), Corvane::UI_IDLE);
}

void StationWindowTest::messageFromWorkerDoesNotWait() {
  auto window = MakeWindow();
  // The worker returns before anything runs the UI thread's queue: nothing waits for the box.
  std::thread worker([] {
    // The worker returns from ShowMessage and is joined before any box exists.
    Zemora::ShowMessage(L"uart port 3 set rate 1500000 failed!", L"",
                        Zemora::MessageIcon::Warning);
  });
  worker.join();
  bool modal = true;
  // The answerer is created after the message was sent. Its callback records whether the box was
  // modal when it appeared.
  guitest::BoxAnswerer answerer([&](QMessageBox* box) { modal = box->isModal(); });
  // The box appears once QTRY runs the UI thread's queue.
  QTRY_COMPARE(answerer.Texts(), QStringList({"uart port 3 set rate 1500000 failed!"}));
  // An empty title is replaced by the window's title.
  QCOMPARE(answerer.Seen()[0].title, QString("ZemoraTarvikCorvane烧录工具"));
  QVERIFY(!modal);
}

void StationWindowTest::messageOnUiThreadIsShownDirectly() {
  auto window = MakeWindow();
  guitest::BoxAnswerer answerer;
  Zemora::ShowMessage(L"未发现设备", L"提示");
  // The box is seen at once, with no event processing in between: on the UI thread it is shown
  // within the call itself.
  QCOMPARE(answerer.Seen().size(), size_t(1));
  QCOMPARE(answerer.Seen()[0].title, QString("提示"));
  QCOMPARE(answerer.Seen()[0].text, QString("未发现设备"));
}

void StationWindowTest::messagesAfterShutdownAreDropped() {
  guitest::BoxAnswerer answerer;
  QWidget parent;
  // A sink installed on a bare widget, with no station window, is enough to route ShowMessage.
  UiMessageSink sink(&parent, "t");
  sink.Install();
  // The worker's message is queued to the UI thread and waits there.
  std::thread worker([] { Zemora::ShowMessage(L"late message", L""); });
  worker.join();
  // Queued before the shutdown, shown after it: dropped.
  sink.Shutdown();
  // After Shutdown the sink drops calls from the UI thread as well.
  Zemora::ShowMessage(L"after shutdown", L"");  // returns at once, no box
  // Runs the queue, where the earlier message would otherwise have been shown.
  QTest::qWait(30);
  QVERIFY(answerer.Seen().empty());
}

void StationWindowTest::emptyPathBoxNamesTheImageFolder() {
  auto window = MakeWindow();
  // The folder used for images when no package is given, under the station folder, written with
  // the platform's separators.
  const QString folder =
      QDir::toNativeSeparators(QDir(m_dir->path()).absoluteFilePath("addtion/Image/ImageBin"));
  QLabel* note = window->ImageSourceLabel();
  QVERIFY2(note->text().contains(folder), qPrintable(note->text()));
  // Setting a package makes the note name the station folder itself.
  window->SetPackagePath(L"flash_all.bin");
  // With a package, the station folder it is unpacked into.
  QVERIFY2(note->text().contains(QDir::toNativeSeparators(QDir(m_dir->path()).absolutePath())) &&
               !note->text().contains(folder),
           qPrintable(note->text()));
  // Clearing the box returns the note to the image folder.
  window->PathEdit()->clear();
  QVERIFY2(note->text().contains(folder), qPrintable(note->text()));
  // The note sits in the status bar, not in a box.
  QVERIFY(window->statusBar()->isAncestorOf(note));
}

void StationWindowTest::closeWhenIdleAsksNothing() {
  auto window = MakeWindow({3});
  guitest::BoxAnswerer answerer;
  window->show();
  // close() returns true when the window accepted the close; while idle it asks nothing.
  QVERIFY(window->close());
  QVERIFY(answerer.Seen().empty());
}

void StationWindowTest::englishTranslatesEveryWindowText() {
  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  auto window = MakeWindow({3});
  window->SetLanguageSwitch(&languages);
  QTRY_COMPARE(window->Model().rowCount(), 1);
  QVERIFY(window->EnglishAction()->isChecked());
  QCOMPARE(window->windowTitle(), QString("ZemoraTarvikCorvane Burn Tool"));
  QCOMPARE(window->BurnButton()->text(), QString("Burn"));
  QStringList texts = WindowTexts(*window);
  // Every translated message id is rendered with two placeholder arguments and added to the texts
  // that must hold no Han.
  for (const Zemora::MessageId id : TranslatedMessageIds()) {
    texts << StationText(Zemora::MakeMessage(id, {L"x", L"y"}));
  }
  // The serial options dialog is built after the switch, so it starts in English too.
  CUartSetDialog dialog(GetStationSettings(), StationIniPath());
  texts << dialog.windowTitle();
  for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
  for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) texts << button->text();
  for (const QString& text : texts) {
    QVERIFY2(!HasChinese(text), qPrintable("untranslated: " + text));
  }
  // Row texts from the controller are shown translated, progress as it came.
  window->Model().SetRowMessage(0, Corvane::StationMessage(Zemora::MessageId::Opening));
  QCOMPARE(window->Model().data(window->Model().index(0, kColumnState), Qt::DisplayRole)
               .toString(),
           QString("Opening port..."));
  using Zemora::MakeMessage;
  using Zemora::MessageId;
  // Erasing's source puts the item name first, so dsp leads the English text. Progress shows as
  // name and percentage in either language.
  QCOMPARE(StationText(MakeMessage(MessageId::Erasing, {L"dsp"})), QString("dsp writing..."));
  QCOMPARE(StationText(MakeMessage(MessageId::Progress, {L"dsp", L"81"})), QString("dsp 81%"));
  // The engines' messages keep what they name.
  QCOMPARE(StationText(MakeMessage(MessageId::XmodemCancelled, {L"4"})),
           QString("Transfer error: COM4 ended the transfer!"));
  QCOMPARE(StationText(MakeMessage(MessageId::PackageReadFailed, {L"/a b/x.bin"})),
           QString("Cannot read /a b/x.bin"));
  QCOMPARE(StationText(MakeMessage(MessageId::RateFailed, {L"3", L"1500000"})),
           QString("uart port 3 set rate 1500000 failed!"));
  languages.Apply(StationLanguage::Chinese);
}

void StationWindowTest::languageMenuSwitchesBackToChinese() {
  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  auto window = MakeWindow();
  window->SetLanguageSwitch(&languages);
  // The window starts in the switch's English.
  QCOMPARE(window->SelectButton()->text(), QString("Choose"));
  // The menu's Chinese action changes the switch itself, not only the window.
  window->ChineseAction()->trigger();
  QCOMPARE(languages.Current(), StationLanguage::Chinese);
  // The source texts stand exactly as written.
  QCOMPARE(window->windowTitle(), QString("ZemoraTarvikCorvane烧录工具"));
  QCOMPARE(window->SelectButton()->text(), QString("选择"));
  QCOMPARE(window->BurnButton()->text(), QString("烧录"));
  QCOMPARE(window->Model().headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(),
           QString("设备状态"));
  // Qt's own buttons follow: no English "OK" in a Chinese window.
  QMessageBox box(QMessageBox::NoIcon, "t", "x", QMessageBox::Ok | QMessageBox::Cancel);
  // A box built after the switch takes the base translation of the active language.
  const QString ok = box.button(QMessageBox::Ok)->text();
  const QString cancel = box.button(QMessageBox::Cancel)->text();
  QVERIFY2(HasChinese(ok) && HasChinese(cancel), qPrintable(ok + " " + cancel));
  // The English action switches back the same way.
  window->EnglishAction()->trigger();
  QCOMPARE(window->SelectButton()->text(), QString("Choose"));
  QCOMPARE(languages.Current(), StationLanguage::English);
  languages.Apply(StationLanguage::Chinese);
}

void StationWindowTest::everySourceTextHasAnEnglishTranslation() {
  // The translation file answers every text of the code as it stands now: lupdate reads the
  // sources into a fresh file, and each of its texts must be translated in the shipped one.
  const QString shipped = QStringLiteral(CORVANE_TS_EN);
  // The shipped file must exist and hold entries; an empty map here would make the loop below pass
  // for nothing.
  const auto translations = ReadTranslations(shipped);
  QVERIFY(!translations.empty());
  QTemporaryDir out;
  const QString fresh = out.filePath("fresh.ts");
  QProcess lupdate;
  lupdate.setProcessChannelMode(QProcess::MergedChannels);
  // With -locations none, file positions stay out of the fresh file, so only context and source
  // form the keys.
  lupdate.start(QStringLiteral(CORVANE_LUPDATE),
                {"-silent", "-locations", "none", QStringLiteral(CORVANE_GUI_SOURCES), "-ts",
                 fresh});
  QVERIFY(lupdate.waitForFinished(60000));
  // On failure, the tool's merged output is the message.
  QVERIFY2(lupdate.exitCode() == 0, lupdate.readAll().constData());
  const auto found = ReadTranslations(fresh);
  // The fresh file must hold at least one text per translated id, a check that lupdate found the
  // catalogue texts at all.
  QVERIFY(found.size() >= TranslatedMessageIds().size());
  // The fresh file's own translations are unused; only its keys matter.
  for (const auto& [key, unused] : found) {
    const auto it = translations.find(key);
    QVERIFY2(it != translations.end() && !it->second.isEmpty(),
             qPrintable("no English translation for " + key));
  }
}

void StationWindowTest::stationTextsMatchTheController() {
  // Every fixed text of the controller is known to the translation, spelled as the controller
  // spells it.
  const auto translations = ReadTranslations(QStringLiteral(CORVANE_TS_EN));
  const std::vector<Zemora::MessageId> ids = TranslatedMessageIds();
  // Stopped must be among the translated ids.
  QVERIFY(std::find(ids.begin(), ids.end(), Zemora::MessageId::Stopped) != ids.end());
  for (const Zemora::MessageId id : ids) {
    // The window's source of an id is the catalogue's text of it.
    const QString source = TranslationSource(id);
    QCOMPARE(source, QString::fromWCharArray(Zemora::MessageSource(id)));
    // Each id's source must appear exactly once under the StationTexts context of the shipped
    // file.
    QVERIFY2(translations.count("StationTexts/" + source) == 1, qPrintable(source));
  }
  // The controller's texts are the catalogue's.
  struct Fixed {
    const wchar_t* text;
    Zemora::MessageId id;
  };
  // Each controller constant is paired with the id whose catalogue source it must equal.
  const Fixed fixed[] = {
      {Corvane::kTextOpenFailed, Zemora::MessageId::OpenFailed},
      {Corvane::kTextNoAnswer, Zemora::MessageId::NoAnswer},
      {Corvane::kTextDone, Zemora::MessageId::Done},
      {Corvane::kTextNoDevice, Zemora::MessageId::NoDevice},
      {Corvane::kTextNoSlot, Zemora::MessageId::NoSlot},
      {Corvane::kTextLineLost, Zemora::MessageId::LineLost},
      {Corvane::kTextPortRemoved, Zemora::MessageId::PortRemoved},
      {Corvane::kTextForeignDevice, Zemora::MessageId::ForeignDevice},
      {Corvane::kTextSilence, Zemora::MessageId::Silence},
      {Corvane::kTextEndUnconfirmed, Zemora::MessageId::EndUnconfirmed},
      {Corvane::kTextMessageTitle, Zemora::MessageId::TitleNotice},
      {Corvane::kTextOpening, Zemora::MessageId::Opening},
      {Corvane::kTextStopped, Zemora::MessageId::Stopped},
      {Corvane::kTextWaitingForBoard, Zemora::MessageId::WaitingForBoard},
      {Corvane::kTextRemoveBoard, Zemora::MessageId::RemoveBoard},
      {Corvane::kTextContinuous, Zemora::MessageId::Continuous},
      {Corvane::kTextBurn, Zemora::MessageId::Burn},
      {Corvane::kTextStop, Zemora::MessageId::Stop},
      {Corvane::kTextFactory, Zemora::MessageId::Factory},
      {Corvane::kTextFactoryBurning, Zemora::MessageId::FactoryBurning},
  };
  for (const Fixed& entry : fixed) {
    QCOMPARE(QString::fromWCharArray(Zemora::MessageSource(entry.id)),
             QString::fromWCharArray(entry.text));
  }
  // Two ids differ from their constants by a placeholder: Erasing puts %1 before the controller's
  // text, and KernelNames puts it after.
  QCOMPARE(QString::fromWCharArray(Zemora::MessageSource(Zemora::MessageId::Erasing)),
           "%1" + QString::fromWCharArray(Corvane::kTextErasing));
  QCOMPARE(QString::fromWCharArray(Zemora::MessageSource(Zemora::MessageId::KernelNames)),
           QString::fromWCharArray(Corvane::kTextKernelNames) + "%1");
}

void StationWindowTest::everyMessageIdIsTranslatedWithItsArguments() {
  // Every id of the catalogue: Chinese shows the system's own words exactly; English translates
  // it and keeps each argument it was given. Only progress (an item's name and a number) is not
  // translated, and shows as it came.
  std::vector<Zemora::MessageId> ids;
  // All ids strictly between None and Count_, the enum's bounds, are tested.
  for (auto n = static_cast<int>(Zemora::MessageId::None) + 1;
       n < static_cast<int>(Zemora::MessageId::Count_); ++n) {
    ids.push_back(static_cast<Zemora::MessageId>(n));
  }
  const std::vector<Zemora::MessageId> translated = TranslatedMessageIds();
  for (const Zemora::MessageId id : ids) {
    const bool known = std::find(translated.begin(), translated.end(), id) != translated.end();
    // An id is translated exactly when it is not Progress.
    QVERIFY2(known == (id != Zemora::MessageId::Progress),
             qPrintable(QString::fromWCharArray(Zemora::MessageSource(id))));
  }
  const std::vector<std::wstring> args = {L"ARGONE", L"ARGTWO"};
  // In the default Chinese, each rendered text is the message's own text, character for character.
  for (const Zemora::MessageId id : ids) {
    const Zemora::Message message = Zemora::MakeMessage(id, args);
    QCOMPARE(StationText(message), QString::fromStdWString(message.text));
  }
  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  for (const Zemora::MessageId id : ids) {
    const QString source = QString::fromWCharArray(Zemora::MessageSource(id));
    const QString english = StationText(Zemora::MakeMessage(id, args));
    QVERIFY2(!HasChinese(english), qPrintable(source + " -> " + english));
    for (size_t n = 0; n < args.size(); ++n) {
      // QStringLiteral("%%1").arg(n + 1) builds the placeholder: %1 for n = 0 and %2 for n = 1. An
      // argument must appear in the English only where its placeholder appears in the source.
      if (!source.contains(QStringLiteral("%%1").arg(n + 1))) continue;
      QVERIFY2(english.contains(QString::fromStdWString(args[n])),
               qPrintable(source + " -> " + english));
    }
  }
  languages.Apply(StationLanguage::Chinese);
}

void StationWindowTest::messagesAreTranslatedByIdNotByText() {
  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  // A text without an id is shown as it came, even where it spells a translated text.
  QCOMPARE(StationText(Zemora::TextMessage(Corvane::kTextDone)), QString("下载完成"));
  // With the id, the same done message is translated.
  QCOMPARE(StationText(Corvane::StationMessage(Zemora::MessageId::Done)), QString("Done"));
  // An argument that looks like a placeholder is not filled in again.
  QCOMPARE(StationText(Zemora::MakeMessage(Zemora::MessageId::PackageReadFailed, {L"%2 %1.bin"})),
           QString("Cannot read %2 %1.bin"));
  // A nested message is translated as a whole.
  QCOMPARE(StationText(Corvane::RemoveBoardMessage(
               Zemora::MakeMessage(Zemora::MessageId::XmodemRetriesExhausted, {L"7"}))),
           StationText(Zemora::MakeMessage(Zemora::MessageId::XmodemRetriesExhausted, {L"7"})) +
               ", remove the board");
  // The port table and the message list keep the ids they were given.
  auto window = MakeWindow({3});
  QTRY_COMPARE(window->Model().rowCount(), 1);
  // Given through the view, as the controller reports, not on the model directly.
  window->View().OnRowMessage(0, Corvane::StationMessage(Zemora::MessageId::LineLost));
  const QModelIndex state = window->Model().index(0, kColumnState);
  // The row stores the source text while its cell shows the English one.
  QTRY_COMPARE(window->Model().Rows()[0].stateText, QString("串口连接中断"));
  QCOMPARE(window->Model().data(state, Qt::DisplayRole).toString(),
           StationText(Zemora::MessageId::LineLost));
  QVERIFY(!HasChinese(window->Model().data(state, Qt::DisplayRole).toString()));
  // A port message goes to the message list, which keeps both the rendered text and its id.
  window->View().OnPortMessage(3, Corvane::StationMessage(Zemora::MessageId::RateFailed,
                                                          {L"3", L"921600"}));
  QTRY_COMPARE(window->Messages()->topLevelItemCount(), 1);
  QCOMPARE(window->Messages()->Entries().back().text, QString("uart port 3 set rate 921600 failed!"));
  QCOMPARE(window->Messages()->Entries().back().message.id, Zemora::MessageId::RateFailed);
  languages.Apply(StationLanguage::Chinese);
}

// A scanned label the station cannot take is refused in the window's language: on its row when
// one is chosen, else in the message list with the label; both keep their ids.
void StationWindowTest::scannedLabelRefusalsAreTranslated() {
  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  auto window = MakeWindow({3});
  QTRY_COMPARE(window->Model().rowCount(), 1);
  // No [IDENTITY] in this station: nothing to bind a label to.
  window->Table()->setCurrentIndex(window->Model().index(0, kColumnState));
  // With a row current, the scanned label is meant for that row.
  QTest::keyClicks(window->LabelEdit(), "LBL-7");
  // Return submits the label.
  QTest::keyClick(window->LabelEdit(), Qt::Key_Return);
  const PortRow& row = window->Model().Rows()[0];
  // The row keeps the failure's id and its Chinese source, while its cell shows the English.
  QCOMPARE(row.failureMessage.id, Zemora::MessageId::IdentityNotConfigured);
  QCOMPARE(row.failure, QString("未配置身份 [IDENTITY]，条码未绑定"));
  const QString shown =
      window->Model().data(window->Model().index(0, kColumnState), Qt::DisplayRole).toString();
  QVERIFY2(!HasChinese(shown) && !shown.isEmpty(), qPrintable(shown));

  // With continuous ticked, the label goes to no row. The refusal then lands in the message list
  // with the label appended.
  window->ContinuousBox()->setChecked(true);
  QTest::keyClicks(window->LabelEdit(), "LBL-8");
  QTest::keyClick(window->LabelEdit(), Qt::Key_Return);
  QCOMPARE(window->Messages()->topLevelItemCount(), 1);
  const auto& entry = window->Messages()->Entries().back();
  QCOMPARE(entry.message.id, Zemora::MessageId::LabelRefused);
  QCOMPARE(entry.text, QString("未配置身份 [IDENTITY]，条码未绑定: LBL-8"));
  const QString listed = window->Messages()->topLevelItem(0)->text(2);
  QVERIFY2(!HasChinese(listed) && listed.endsWith(": LBL-8"), qPrintable(listed));
  languages.Apply(StationLanguage::Chinese);
  // Switching the language re-renders the existing entry; in Chinese it reads as the stored source
  // text again.
  QTRY_COMPARE(window->Messages()->topLevelItem(0)->text(2), entry.text);
}

void StationWindowTest::secondInstanceRaisesTheFirst() {
  auto window = MakeWindow();
  // Minimised first, so that raising it can be seen.
  window->showMinimized();
  QTRY_VERIFY(window->isMinimized());
  auto first = std::make_unique<SingleInstance>(m_dir->path());
  QVERIFY(first->Claim());
  // The first instance's raise request is what brings the window back.
  QObject::connect(first.get(), &SingleInstance::raiseRequested, window.get(),
                   &CTarvikDebugToolDlg::RaiseWindow);
  SingleInstance second(m_dir->path());
  QVERIFY(!second.Claim());
  // The second start waits for the first's answer; the first answers on its UI thread.
  std::atomic<int> asked{-1};
  // AskFirstToRaise blocks until the first answers or 5000 ms pass, so it runs on its own thread.
  // Meanwhile QTRY keeps the UI thread turning events, where the first answers. asked stays -1
  // until the call returns, then holds 1 for answered and 0 for not.
  std::thread ask([&] { asked = second.AskFirstToRaise(5000) ? 1 : 0; });
  QTRY_VERIFY(asked.load() != -1);
  ask.join();
  QCOMPARE(asked.load(), 1);
  QTRY_VERIFY(!window->isMinimized());
  QVERIFY(window->isVisible());

  // The lock goes with its holder; a socket file left behind does not block the next start.
  first.reset();
  SingleInstance third(m_dir->path());
  QVERIFY(third.Claim());
}

void StationWindowTest::StartHeldRun(CTarvikDebugToolDlg& window, Gate& gate, bool continuous) {
  // The gate is captured by reference, so it must stay alive until the run has passed it. Each
  // caller opens it and waits for the run to end before the gate goes out of scope.
  window.Controller().SetPrepare([&gate](bool) {
    gate.Wait();
    return false;  // the run never reaches its ports
  });
  // The box's state at the press chooses the kind of run.
  window.ContinuousBox()->setChecked(continuous);
  QTest::mouseClick(window.BurnButton(), Qt::LeftButton);
  // Returns only once the run's start is held at the gate.
  QTRY_VERIFY(gate.Entered());
}

void StationWindowTest::continuousBoxSitsBesideTheBurnButton() {
  auto window = MakeWindow({3});
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  QCheckBox* box = window->ContinuousBox();
  QCOMPARE(box->text(), QString("连续烧录"));
  QVERIFY(!box->isChecked() && box->isEnabled());
  // Left of the button, on its line.
  const QRect boxRect = box->geometry();
  const QRect button = window->BurnButton()->geometry();
  // The box ends left of the button, and its centre lies within the button's height.
  QVERIFY(boxRect.right() < button.left());
  QVERIFY(boxRect.center().y() >= button.top() && boxRect.center().y() <= button.bottom());

  // What the button starts follows the box at the press; during the run the box is fixed.
  for (const bool continuous : {true, false}) {
    Gate gate;
    StartHeldRun(*window, gate, continuous);
    // The controller took the box's state at the press.
    QCOMPARE(window->Controller().IsContinuous(), continuous);
    QVERIFY(!box->isEnabled());
    // The box is disabled during the run, so the click does not change it.
    QTest::mouseClick(box, Qt::LeftButton);
    QCOMPARE(box->isChecked(), continuous);
    // The boards-per-hour label shows only for a continuous run.
    QCOMPARE(window->BoardRateLabel()->isHidden(), !continuous);
    gate.Open();
    QTRY_VERIFY(!window->BurnActive());
    QTRY_VERIFY(box->isEnabled());
    // The run never reached its ports: no figures.
    QVERIFY(window->BoardRateLabel()->isHidden());
  }
}

void StationWindowTest::continuousRowsShowPhaseAndCounts_data() {
  QTest::addColumn<int>("phase");
  QTest::addColumn<Zemora::Message>("text");
  QTest::addColumn<int>("colour");
  QTest::addColumn<int>("burned");
  QTest::addColumn<int>("failed");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("english");
  const auto add = [](const char* name, Corvane::CyclePhase phase, const Zemora::Message& text,
                      RowColour colour, int burned, int failed, const char* shown,
                      const char* english) {
    // Phase and colour go in as ints; the Message goes in as is, which its registered metatype
    // allows.
    QTest::newRow(name) << static_cast<int>(phase) << text << static_cast<int>(colour)
                        << burned << failed << QString(shown) << QString(english);
  };
  using Corvane::CyclePhase;
  using Zemora::MessageId;
  using Corvane::StationMessage;
  // Each case gives the phase, the row's message, its colour and the slot's burned and failed
  // counts. The last two are the state text expected in Chinese and in English, where the counts
  // follow the text after two spaces.
  add("waiting", CyclePhase::WaitingForBoard, StationMessage(MessageId::WaitingForBoard),
      RowColour::White, 0, 0,
      "等待插入设备  (成功 0 / 失败 0)", "Waiting for a board  (burned 0 / failed 0)");
  add("burning", CyclePhase::Burning, StationMessage(MessageId::Progress, {L"app", L"45"}),
      RowColour::Yellow, 2, 1,
      "app 45%  (成功 2 / 失败 1)", "app 45%  (burned 2 / failed 1)");
  add("done", CyclePhase::Done, StationMessage(MessageId::Done), RowColour::Green, 3, 1,
      "下载完成  (成功 3 / 失败 1)",
      "Done  (burned 3 / failed 1)");
  add("failed", CyclePhase::Failed, StationMessage(MessageId::Silence), RowColour::Red, 3, 2,
      "通信超时  (成功 3 / 失败 2)",
      "Communication timeout  (burned 3 / failed 2)");
  // RemoveBoardMessage appends the remove-the-board request to the result it wraps, whether that
  // result is a success or a failure.
  add("remove a burned board", CyclePhase::RemoveBoard,
      Corvane::RemoveBoardMessage(StationMessage(MessageId::Done)), RowColour::Green, 4, 0, "下载完成，请取下设备  (成功 4 / 失败 0)", "Done, remove the board  (burned 4 / failed 0)");
  add("remove a failed board", CyclePhase::RemoveBoard,
      Corvane::RemoveBoardMessage(StationMessage(MessageId::Silence)), RowColour::Red, 0, 7, "通信超时，请取下设备  (成功 0 / 失败 7)",
      "Communication timeout, remove the board  (burned 0 / failed 7)");
}

void StationWindowTest::continuousRowsShowPhaseAndCounts() {
  QFETCH(int, phase);
  QFETCH(Zemora::Message, text);
  QFETCH(int, colour);
  QFETCH(int, burned);
  QFETCH(int, failed);
  QFETCH(QString, shown);
  QFETCH(QString, english);
  auto window = MakeWindow({3, 5});
  QTRY_COMPARE(window->Model().rowCount(), 2);
  // As the controller reports: from a slot's thread, text and colour first, then the cycle.
  Corvane::SlotCycle cycle;
  // Slot 1 owns row 1, which is COM5.
  cycle.slot = 1;
  cycle.row = 1;
  cycle.comNumber = 5;
  cycle.phase = static_cast<Corvane::CyclePhase>(phase);
  cycle.burned = burned;
  cycle.failed = failed;
  // The view is called from another thread, as a slot's thread would call it. Its updates reach
  // the model through the UI thread's queue, so the check below waits with QTRY.
  std::thread slot([&] {
    Corvane::BurnView& view = window->View();
    view.OnRowMessage(1, text);
    view.OnRowColour(1, static_cast<RowColour>(colour));
    view.OnSlotCycle(cycle);
  });
  slot.join();
  const PortTableModel& model = window->Model();
  const QModelIndex state = model.index(1, kColumnState);
  QTRY_COMPARE(model.data(state, Qt::DisplayRole).toString(), shown);
  QCOMPARE(model.data(state, Qt::ToolTipRole).toString(), shown);
  QCOMPARE(model.Rows()[1].colour, static_cast<RowColour>(colour));
  // The row keeps the cycle it was given, including its phase.
  QCOMPARE(static_cast<int>(model.Rows()[1].cycle->phase), phase);
  // The other slot has told nothing: its row counts nothing.
  QCOMPARE(model.data(model.index(0, kColumnState), Qt::DisplayRole).toString(), QString());

  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  // No waiting here: the language is applied when the cell is read.
  QCOMPARE(model.data(state, Qt::DisplayRole).toString(), english);
  languages.Apply(StationLanguage::Chinese);
}

void StationWindowTest::batchStartDropsTheCounts() {
  auto window = MakeWindow({3});
  QTRY_COMPARE(window->Model().rowCount(), 1);
  Corvane::SlotCycle cycle;
  cycle.slot = 0;
  cycle.comNumber = 3;
  cycle.burned = 5;
  // Text and counts are given to the view directly on the UI thread.
  window->View().OnRowText(0, Corvane::kTextWaitingForBoard);
  window->View().OnSlotCycle(cycle);
  const QModelIndex state = window->Model().index(0, kColumnState);
  QTRY_COMPARE(window->Model().data(state, Qt::DisplayRole).toString(),
               QString("等待插入设备  (成功 5 / 失败 0)"));
  Gate gate;
  StartHeldRun(*window, gate, false);
  // The batch press drops the stored cycle at once, before any queued update runs.
  QVERIFY(!window->Model().Rows()[0].cycle.has_value());
  // The press clears the rows as well: nothing of the continuous run is left.
  QTRY_COMPARE(window->Model().data(state, Qt::DisplayRole).toString(), QString());
  QVERIFY(window->BoardRateLabel()->isHidden());
  gate.Open();
  QTRY_VERIFY(!window->BurnActive());
}

void StationWindowTest::boardsPerHourOverTheLastHourAndSinceTheStart() {
  using namespace std::chrono_literals;
  // The clock is injected: the window reads `now`, and the test moves it by hand.
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  auto now = start;  // read on the UI thread only
  StationWindowOptions options;
  options.clock = [&now] { return now; };
  // A 5 ms refresh lets the label catch up quickly with each move of the clock.
  options.rateRefresh = 5ms;
  // Their devices do not exist: the slots wait for them until stop.
  auto window = MakeWindow({3, 5}, options);
  QTRY_COMPARE(window->Model().rowCount(), 2);
  QLabel* label = window->BoardRateLabel();
  QVERIFY(label->isHidden());

  // Continuous with two missing devices: the run stays busy, waiting for boards, until it is
  // stopped.
  window->ContinuousBox()->setChecked(true);
  QTest::mouseClick(window->BurnButton(), Qt::LeftButton);
  QTRY_COMPARE(window->UiState(), Corvane::UI_BURNING);
  QVERIFY(window->Controller().IsContinuousRunning());
  QVERIFY(!label->isHidden());
  // Starting continuous shows the label with every figure at zero.
  QCOMPARE(label->text(), QString("每小时：近一小时 0 块，开始以来 0 块（成功 0，失败 0）"));

  // Boards end on the slots' threads; failed ones count apart.
  const auto finish = [&](int com, std::chrono::minutes at, bool success) {
    Corvane::PortOutcome outcome;
    outcome.comNumber = com;
    outcome.success = success;
    outcome.failure = success ? Corvane::FailureClass::None : Corvane::FailureClass::Timeout;
    outcome.failureText = success ? L"" : Corvane::kTextSilence;
    outcome.finished = start + at;
    // The outcome is reported from another thread. sendPostedEvents then delivers it on the UI
    // thread before the clock moves.
    std::thread slot([&] { window->View().OnPortFinished(outcome); });
    slot.join();
    QCoreApplication::sendPostedEvents(window.get());
  };
  finish(3, 10min, true);
  finish(5, 12min, true);
  finish(5, 20min, false);
  now = start + 30min;
  // Only successes count toward the rates. At 30 minutes, 2 boards in half an hour make 4 per
  // hour, both over the last hour and since the start; the failure is counted apart.
  QTRY_COMPARE(label->text(), QString("每小时：近一小时 4 块，开始以来 4 块（成功 2，失败 1）"));
  // Two hours in, the first hour's boards have left the last hour.
  for (const auto at : {70min, 80min, 90min, 100min}) finish(3, at, true);
  now = start + 120min;
  // At 120 minutes, the last hour's boards are the four from 70 to 100, giving 4 per hour. Since
  // the start, 6 successes over 2 hours give 3 per hour.
  QTRY_COMPARE(label->text(), QString("每小时：近一小时 4 块，开始以来 3 块（成功 6，失败 1）"));

  // Stop: the figures stay as they were when the mode ended.
  QTest::mouseClick(window->BurnButton(), Qt::LeftButton);
  QTRY_COMPARE(window->UiState(), Corvane::UI_IDLE);
  // Flushes the stop's queued updates before the late report.
  QCoreApplication::sendPostedEvents(window.get());
  now = start + 240min;
  // Neither the clock's move nor a report after the end changes the figures from what they were at
  // the stop.
  finish(3, 230min, true);  // a report after the end
  QVERIFY(!label->isHidden());
  QCOMPARE(label->text(), QString("每小时：近一小时 4 块，开始以来 3 块（成功 6，失败 1）"));
  LanguageSwitch languages;
  QVERIFY(languages.Apply(StationLanguage::English));
  // Only the language changes the text now; the figures stay the same.
  QTRY_COMPARE(label->text(),
               QString("Boards per hour: 4 over the last hour, 3 since the start (burned 6, "
                       "failed 1)"));
  languages.Apply(StationLanguage::Chinese);
}

void StationWindowTest::commandLine_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QStringList>("rest");
  QTest::addColumn<int>("handshakeMs");
  QTest::addColumn<bool>("continuous");
  // Columns: the arguments, whether parsing succeeds, what is left for Qt, the handshake wait in
  // ms (1000 unless given) and continuous mode.
  QTest::newRow("nothing") << QStringList() << true << QStringList() << 1000 << false;
  // Both forms are accepted: option and value as two arguments, or joined with '='.
  QTest::newRow("waits and files")
      << QStringList({"--wait-handshake", "50", "--ports-file=p.txt", "--screenshot", "a.png"})
      << true << QStringList() << 50 << false;
  // Single-dash arguments are Qt's own and are handed back in order, while --package and its value
  // are taken out.
  QTest::newRow("Qt options stay for Qt")
      << QStringList({"-platform", "offscreen", "--package", "f.bin", "-reverse"}) << true
      << QStringList({"-platform", "offscreen", "-reverse"}) << 1000 << false;
  QTest::newRow("missing value") << QStringList({"--ports-file"}) << false << QStringList()
                                 << 1000 << false;
  // An empty value after '=' is refused like a missing one.
  QTest::newRow("empty value") << QStringList({"--package="}) << false << QStringList() << 1000
                               << false;
  QTest::newRow("bad wait") << QStringList({"--wait-handshake", "-5"}) << false << QStringList()
                            << 1000 << false;
  QTest::newRow("language") << QStringList({"--lang", "en"}) << true << QStringList() << 1000
                            << false;
  QTest::newRow("unknown language") << QStringList({"--lang=fr"}) << false << QStringList()
                                    << 1000 << false;
  QTest::newRow("continuous") << QStringList({"--continuous", "--request-interval=40"}) << true
                              << QStringList() << 1000 << true;
  QTest::newRow("continuous takes no value") << QStringList({"--continuous=no"}) << false
                                             << QStringList() << 1000 << false;
  QTest::newRow("no request interval of 0 ms")
      << QStringList({"--continuous", "--request-interval", "0"}) << false << QStringList() << 1000
      << false;
  QTest::newRow("open stagger 0") << QStringList({"--open-stagger", "0"}) << true << QStringList()
                                  << 1000 << false;
  // Ten minutes is 600000 ms, so 600001 is just over the limit.
  QTest::newRow("open stagger beyond ten minutes")
      << QStringList({"--open-stagger=600001"}) << false << QStringList() << 1000 << false;
  QTest::newRow("open stagger not a number")
      << QStringList({"--open-stagger", "soon"}) << false << QStringList() << 1000 << false;
}

void StationWindowTest::commandLine() {
  QFETCH(QStringList, args);
  QFETCH(bool, ok);
  QFETCH(QStringList, rest);
  QFETCH(int, handshakeMs);
  QFETCH(bool, continuous);
  std::vector<std::string> argv;
  for (const QString& arg : args) argv.push_back(arg.toStdString());
  StationOptions options;
  std::vector<std::string> left;
  std::string error;
  // The parser returns whether it accepted the arguments, fills options, and leaves Qt's arguments
  // in left.
  QCOMPARE(ParseStationOptions(argv, options, &left, &error), ok);
  if (!ok) {
    // A refusal always comes with an error text.
    QVERIFY(!error.empty());
    return;
  }
  QStringList leftList;
  for (const auto& arg : left) leftList << QString::fromStdString(arg);
  QCOMPARE(leftList, rest);
  QCOMPARE(int(options.timings.handshakeWait.count()), handshakeMs);
  QCOMPARE(options.continuous, continuous);
  // The request interval is 1000 ms unless the continuous case sets it to 40.
  QCOMPARE(int(options.requestInterval.count()), continuous ? 40 : 1000);
  // openStaggerMs is -1 when not given. Only the two-argument form reaches this check with a
  // stagger, since the joined form failed above.
  QCOMPARE(options.openStaggerMs, args.contains("--open-stagger") ? 0 : -1);
}

namespace {

// Types `password` into the next password dialog and confirms it; the warning a wrong one brings
// is answered by the test's box answerer.
void AnswerPasswordDialog(const QString& password) {
  // The timer has no parent and deletes itself only once it has answered a dialog; until then it
  // polls every 10 ms.
  auto* timer = new QTimer;
  // Polling is needed because the dialog opens inside the unlock action, which blocks in the
  // dialog's event loop; the timer fires inside that loop.
  QObject::connect(timer, &QTimer::timeout, [timer, password] {
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    // Before a dialog is shown, the timer simply waits for the next tick.
    if (dialog == nullptr || !dialog->isVisible()) return;
    dialog->setTextValue(password);
    dialog->accept();
    timer->deleteLater();
  });
  timer->start(10);
}

// The audit lines of the station folder as "event key old->new".
QStringList AuditLines(const QString& root) {
  QStringList lines;
  // Matching files are read in the order entryList gives, and each file's lines in file order.
  for (const QString& name : QDir(root + "/Logs").entryList({"audit-*.jsonl"}, QDir::Files)) {
    QFile file(root + "/Logs/" + name);
    if (!file.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      // A field a line lacks comes out empty, so an unlock with no key or values reads "unlock
      // window ->".
      const QJsonObject json = QJsonDocument::fromJson(line).object();
      lines << json["event"].toString() + " " + json["key"].toString() + " " +
                   json["old"].toString() + "->" + json["new"].toString();
    }
  }
  return lines;
}

}  // namespace

// A locked station: the window's settings controls stay disabled, and a rate chosen anyway is
// refused, until the engineer's password is given in the dialog; a wrong one is refused and
// audited, start and stop stay the operator's, and the password is in no file.
void StationWindowTest::lockedStationRefusesChangesUntilTheEngineerUnlocks() {
  const QString password = QStringLiteral("Window-Engineer-Pw-8842");
  QFile ini(m_dir->filePath("tarvikdebug.ini"));
  QVERIFY(ini.open(QIODevice::Append));
  // Locks the station and stores the engineer password only as the hash HashEngineerPassword
  // gives.
  ini.write("[SECURITY]\nLOCKED=1\nENGINEER_PASSWORD=" +
            QByteArray::fromStdString(HashEngineerPassword(password.toStdString(), 2000)) + "\n");
  ini.close();
  LoadStationSettings();
  guitest::BoxAnswerer boxes;
  auto window = MakeWindow({3});
  window->show();

  // The enabled state of every settings control, developer switches included: all false while
  // locked, all true once unlocked.
  const auto settingsControls = [&] {
    QList<bool> enabled = {window->PathEdit()->isEnabled(), window->SelectButton()->isEnabled(),
                           window->RateBox()->isEnabled(), window->FullEraseBox()->isEnabled(),
                           window->SerialOptionsAction()->isEnabled(),
                           window->SocketMapAction()->isEnabled(),
                           window->ChineseAction()->isEnabled(),
                           window->EnglishAction()->isEnabled()};
    for (QAction* action : window->DeveloperActions()) enabled << action->isEnabled();
    return enabled;
  };
  QVERIFY(!settingsControls().contains(true));
  // Start, stop and the continuous choice stay usable while locked.
  QVERIFY(window->BurnButton()->isEnabled());
  QVERIFY(window->ContinuousBox()->isEnabled());
  QAction* unlock = window->Engineer().Action();
  QVERIFY(unlock->isVisible());

  // A rate chosen anyway (the box's signal) changes nothing.
  const int rate = GetStationSettings().m_iHighBaudRate;
  const int other = window->RateBox()->findText(QStringLiteral("115200"));
  QVERIFY(other >= 0);
  // The rate slot is called directly, as the box's signal would call it, since the box itself is
  // disabled.
  window->OnCbnSelchangeRate(other);
  QCOMPARE(GetStationSettings().m_iHighBaudRate, rate);

  // Armed before the trigger, because the trigger does not return until the dialog is closed.
  AnswerPasswordDialog(QStringLiteral("not-the-password"));
  unlock->trigger();
  // The wrong password brings a warning, which the answerer records and closes; the station stays
  // locked.
  QTRY_VERIFY(!boxes.Seen().empty());
  QVERIFY(!settingsControls().contains(true));

  AnswerPasswordDialog(password);
  unlock->trigger();
  // Checked without waiting: by the time trigger returns, the dialog has been accepted and the
  // window unlocked.
  QVERIFY(!settingsControls().contains(false));
  window->OnCbnSelchangeRate(other);
  // Unlocked, the same call now changes the in-memory rate, and the audit marks that change as for
  // this session only.
  QCOMPARE(GetStationSettings().m_iHighBaudRate, 115200);
  // The serial options dialog writes the settings file: each key it changed is audited.
  QTimer::singleShot(0, window.get(), [] {
    auto* dialog = qobject_cast<CUartSetDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog != nullptr);
    dialog->BaudRateBox()->setCurrentText(QStringLiteral("9600"));
    dialog->accept();
  });
  window->SerialOptionsAction()->trigger();

  unlock->trigger();  // locks again
  QVERIFY(!settingsControls().contains(true));

  const QStringList audit = AuditLines(m_dir->path());
  // In order: the refused unlock, the unlock, the session rate change from the old value to
  // 115200, the baud rate change written to the file, and the lock.
  QCOMPARE(audit, (QStringList{"refused window unlock ->", "unlock window ->",
                               "change download rate (this session) " + QString::number(rate) +
                                   "->115200",
                               "change UARTOPTION/BAUDRATE 115200->9600", "lock window ->"}));
  // No file anywhere under the station folder may hold the plain password.
  QCOMPARE(corvane_test::FilesContaining(m_dir->path().toStdString(), password.toStdString()),
           std::vector<std::string>{});
  // Puts back the global high rate this test changed in memory.
  GetStationSettings().m_iHighBaudRate = rate;
}

QTEST_MAIN(StationWindowTest)
#include "station_window_test.moc"
