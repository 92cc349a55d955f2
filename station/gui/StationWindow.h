#pragma once
// The station's main window "ZemoraTarvikCorvane烧录工具": the port table, the burn/stop button,
// the image package box, the download rate box, the full-erase check box, the developer menu and
// the menu items for the serial options and the factory test firmware. It is a view of the burn
// controller: the buttons press the controller's buttons, and what the controller reports (rows,
// colours, buttons, messages) is carried to the UI thread and shown. What one board reports goes
// to its row and to the message list under the table; boxes are left for what concerns the whole
// station. A press of the burn button starts with a clean table, list and screen.
//
// A burn starts on a thread of its own (the preparation and the port opens take seconds), so the
// window answers all the while: the rows show their ports being opened, and a stop pressed
// meanwhile ends the burn as soon as its ports are open. Closing the window during a burn asks
// first; the end of the session stops the burn without asking.
//
// With the check box "连续烧录" ticked, the burn button starts and stops the continuous mode: every
// slot takes the next board as soon as its last one is gone. Each row then counts its slot's
// boards, and the status bar shows the boards burned per hour over the last hour and since the
// start. The box changes only between runs.
#include <QFont>
#include <QMainWindow>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PortTableModel.h"
#include "StationRecords.h"
#include "core/BoardRate.h"
#include "core/BurnController.h"
#include "identity/LedgerIdentitySource.h"

class BoardMessageList;
class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
class QTimer;
class PlantTestHost;
class PortWatcher;
class UiMessageSink;
class WindowBurnView;
namespace Corvane::metrics {
struct StationMetrics;
}

struct StationWindowOptions {
  Corvane::BurnTimings timings;
  // COM number -> device for the serial controls; empty: the port catalogue's default options.
  std::function<std::string(int comNumber)> resolveDevice;
  // The port scan; empty: the COM numbers of the port catalogue with its default options.
  std::function<std::vector<int>()> scanPorts;
  // Calm period after a device or ports-file change before the port table is rebuilt.
  std::chrono::milliseconds refreshSettle{300};
  // Watch /dev and the ports files for changes.
  bool watchPorts = true;
  // What the continuous mode runs with when the check box is ticked.
  Corvane::ContinuousSettings continuous;
  // The time the boards per hour are measured against; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // How often the boards per hour are shown again while the continuous mode runs.
  std::chrono::milliseconds rateRefresh{5000};
  // Where the records go and how today's report is shown (resolveDevice is taken from above).
  StationRecordsOptions records;
};

inline constexpr const char* kStationCaption =
    QT_TRANSLATE_NOOP("CTarvikDebugToolDlg", "ZemoraTarvikCorvane烧录工具");
// The caption in the current language.
QString StationCaption();

class EngineerLock;
class LanguageSwitch;

class CTarvikDebugToolDlg : public QMainWindow {
  Q_OBJECT

 public:
  explicit CTarvikDebugToolDlg(StationWindowOptions options = {}, QWidget* parent = nullptr);
  ~CTarvikDebugToolDlg() override;

  // Burn button (1030): burn when idle, stop when burning.
  void OnBnClickedButtonBurn();
  // Factory test firmware (button 1014 of the layout, offered as a menu item).
  void OnBnClickedButtonFactory();
  // "选择": the package file dialog.
  void OnBnClickedButtonSelect();
  void OnCbnSelchangeRate(int index);
  void OnSerialOptions();
  void OnAbout();
  // Rescans the serial ports; rebuilds the table when the list changed.
  void RefreshPortList();
  // Brings the window to the front (a second start of the station asked for it).
  void RaiseWindow();
  // The session ends (logout, shutdown): a running burn is stopped, and closing asks nothing.
  void EndSession();
  // The language menu switches through this (none: the menu only shows the language).
  void SetLanguageSwitch(LanguageSwitch* languages);
  // A board's port failed: its row says why (the reason given, else what its engine reported,
  // else the kind of failure), and so does the message list.
  void ShowPortFailure(int comNumber, Corvane::FailureClass failure,
                       const Zemora::Message& reason);
  // A port of the burn could not be opened: its row and the message list say so and why.
  void ShowPortOpenFailure(int comNumber, const QString& reason);
  // A message of one board's burn (UI thread): to the message list; its row shows it when the
  // board fails.
  void AddBoardMessage(int comNumber, const Zemora::Message& message);
  // A burn is starting (preparation, port opens) or running.
  bool BurnActive() const;
  // Stops a starting or running burn and returns once it has stopped.
  void StopBurnAndWait();
  // The buttons as the controller set them: enabled, labels, the burning state.
  void SetBurnUiState(const Corvane::ButtonsState& buttons);
  // A board's burn ended (UI thread): a burned one of the continuous mode counts in the boards per
  // hour.
  void CountFinishedBoard(const Corvane::PortOutcome& outcome);
  // The run ended (UI thread): the boards per hour stay as they were at its end.
  void OnRunEnded(uint64_t runId);
  // A board's burn ended (UI thread): its row shows its identity and label.
  void ShowBoardIdentity(const Corvane::PortOutcome& outcome);
  // A label scanned into the label box (a scanner types it and Enter): it binds to the next
  // board that starts in any socket (continuous mode) or to the selected row's next board; a
  // label already on a board burned ok is refused with "条码重复" on the row.
  void OnLabelScanned();
  QLineEdit* LabelEdit() const { return m_labelEdit; }

  // The package path a burn unpacks (shown in the image path box).
  std::wstring PackagePath() const { return m_strPackagePath; }
  void SetPackagePath(const std::wstring& path);
  Corvane::BurnUiState UiState() const { return m_uiState; }

  // For tests and the screenshot tool.
  Corvane::BurnController& Controller() { return *m_controller; }
  // The controller's view of this window (what the controller's threads call).
  Corvane::BurnView& View();
  PortTableModel& Model() { return m_model; }
  QTableView* Table() const { return m_table; }
  QPushButton* BurnButton() const { return m_burnButton; }
  QPushButton* SelectButton() const { return m_selectButton; }
  QLineEdit* PathEdit() const { return m_pathEdit; }
  QComboBox* RateBox() const { return m_rateBox; }
  QCheckBox* FullEraseBox() const { return m_fullErase; }
  QCheckBox* ContinuousBox() const { return m_continuousBox; }
  // The status bar's boards per hour of the continuous mode (hidden in a batch).
  QLabel* BoardRateLabel() const { return m_boardRateLabel; }
  QAction* FactoryAction() const { return m_factoryAction; }
  QAction* SerialOptionsAction() const { return m_serialOptionsAction; }
  QAction* AboutAction() const { return m_aboutAction; }
  QAction* ChineseAction() const { return m_chineseAction; }
  QAction* EnglishAction() const { return m_englishAction; }
  // The status bar's counts of today's boards from the station's records.
  QLabel* TodayLabel() const { return m_todayLabel; }
  // "今日报告": today's line report in the desktop's browser.
  QAction* ReportAction() const { return m_reportAction; }
  // The records of the boards this window burns.
  StationRecords& Records() const { return *m_records; }
  // The status bar's note on where the images of the next burn come from.
  QLabel* ImageSourceLabel() const { return m_imageSource; }
  const std::vector<QAction*>& DeveloperActions() const { return m_developerActions; }
  QAction* SocketMapAction() const { return m_socketMapAction; }
  // The engineer's unlocking of a locked station.
  EngineerLock& Engineer() const { return *m_engineerLock; }
  UiMessageSink& MessageSink() const { return *m_sink; }
  // What the boards of the current run reported.
  BoardMessageList* Messages() const { return m_messages; }
  // The factory test of the last factory burn and its window.
  PlantTestHost& PlantTest() const { return *m_plantTest; }

 signals:
  // The buttons changed state (UI thread).
  void uiStateChanged(Corvane::BurnUiState state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildWidgets();
  void BuildMenu();
  void InitPortTable();
  void UpdateColumnWidths();
  // Rows share the table's height; their type grows with them.
  void UpdateRowHeights();
  // Drops the clicks the operator made on this window while it was busy.
  void DiscardQueuedClicks();
  void RetranslateUi();
  // Enables what may change between burns only when no burn starts or runs.
  void ApplyControls();
  void UpdateImageSource();
  // Writes a changed package path to the audit.
  void AuditPackagePath();
  // Shows the boards per hour up to now (or to the end of the run).
  void UpdateBoardRate();
  void UpdateTodayCounts();
  std::chrono::steady_clock::time_point Now() const;
  // Runs the burn or factory button of the controller on the start thread.
  void StartInBackground(bool factoryMode);
  // UI thread, once the start thread is done: joins it and carries out a stop pressed meanwhile.
  void OnStartFinished(bool started);
  // A stop pressed (or a close confirmed) while the start thread runs.
  void AskStartToStop();
  void JoinStarter();
  // The identity source of [IDENTITY], opened on the station's ledger when first needed (again
  // after the section changed, between runs). False with *problem when the ledger cannot be
  // used; true with no source when the station hands out no identity.
  bool EnsureIdentity(Zemora::Message* problem);

  StationWindowOptions m_options;
  PortTableModel m_model;
  QTableView* m_table = nullptr;
  QFont m_tableFont;  // the table's type at its smallest
  BoardMessageList* m_messages = nullptr;
  QPushButton* m_burnButton = nullptr;
  QLineEdit* m_pathEdit = nullptr;
  QPushButton* m_selectButton = nullptr;
  QComboBox* m_rateBox = nullptr;
  QCheckBox* m_fullErase = nullptr;
  QCheckBox* m_continuousBox = nullptr;
  QLineEdit* m_labelEdit = nullptr;
  QLabel* m_boardRateLabel = nullptr;
  QTimer* m_boardRateTimer = nullptr;
  QLabel* m_todayLabel = nullptr;
  QAction* m_reportAction = nullptr;
  StationRecords* m_records = nullptr;  // child object: outlives the controller
  QAction* m_factoryAction = nullptr;
  QAction* m_serialOptionsAction = nullptr;
  QAction* m_socketMapAction = nullptr;
  QAction* m_aboutAction = nullptr;
  QAction* m_chineseAction = nullptr;
  QAction* m_englishAction = nullptr;
  std::vector<QAction*> m_developerActions;
  QLabel* m_packageLabel = nullptr;
  QLabel* m_rateLabel = nullptr;
  QLabel* m_imageSource = nullptr;
  QMenu* m_developerMenu = nullptr;
  QMenu* m_toolsMenu = nullptr;
  QMenu* m_languageMenu = nullptr;
  QMenu* m_aboutMenu = nullptr;
  LanguageSwitch* m_languages = nullptr;
  EngineerLock* m_engineerLock = nullptr;
  std::wstring m_auditedPackagePath;  // the package path as last written to the audit

  std::wstring m_strPackagePath;
  Corvane::BurnUiState m_uiState = Corvane::UI_IDLE;
  Corvane::ButtonsState m_buttons;
  bool m_discardingClicks = false;
  bool m_portsScanned = false;
  bool m_sessionEnding = false;

  // The start thread and what the UI thread asked of it; both only touched on the UI thread.
  std::thread m_starter;
  bool m_starting = false;
  bool m_startingFactory = false;
  bool m_stopWhenStarted = false;
  bool m_refreshWhenStarted = false;
  // The package choice of the starting burn, read once on the UI thread.
  std::wstring m_startPackage;
  bool m_startPathBoxEmpty = false;
  bool m_startFullErase = false;
  // The boards per hour of the last continuous run, and when it ended (UI thread).
  std::optional<Corvane::BoardRate> m_boardRate;
  std::optional<std::chrono::steady_clock::time_point> m_runEnded;
  int m_boardsFailed = 0;

  std::unique_ptr<UiMessageSink> m_sink;
  PlantTestHost* m_plantTest = nullptr;  // child object: outlives the controller
  std::unique_ptr<WindowBurnView> m_view;
  std::unique_ptr<Corvane::metrics::StationMetrics> m_metrics;  // with METRICS= only
  // Outlives the controller, which hands its boards' identities through it (changed on the UI
  // thread only; the metrics' scrape reads it under m_identityLock).
  std::unique_ptr<Corvane::LedgerIdentitySource> m_identity;
  // Held while m_identity changes and while the metrics' scrape reads the ledger's free values.
  std::mutex m_identityLock;
  bool m_ledgerMetrics = false;  // the scrape asks the ledger (once a ledger was opened)
  IdentityLayout m_identityLayout;  // the section the source was opened for
  std::unique_ptr<Corvane::BurnController> m_controller;
  PortWatcher* m_watcher = nullptr;
};
