#include "StationWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "BoardMessageList.h"
#include "CUartSetDialog.h"
#include "EngineerLock.h"
#include "SocketMapDialog.h"
#include "PlantTestHost.h"
#include "PortRowDelegate.h"
#include "PortWatcher.h"
#include "StationLanguage.h"
#include "UiMessageSink.h"
#include "WindowBurnView.h"
#include "metrics/StationMetrics.h"
#include "package/StationIdentity.h"
#include "core/StationTexts.h"
#include "ledger/LedgerLocation.h"
#include "package/BurnItems.h"
#include "package/ImagePackage.h"
#include "package/StationIdentity.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

// The download rates, slowest first: in order of value, not as text.
QStringList DownloadRateChoices() {
  return {QStringLiteral("115200"), QStringLiteral("921600"), QStringLiteral("1500000")};
}

constexpr const char* kDefaultPackageName = "flash_all.bin";

// A menu text with its Alt key: the key's letter marked where the text starts with it ("&Tools"),
// else after the text as Chinese menus do ("工具(&T)").
QString WithMnemonic(const QString& text, QChar key) {
  if (text.startsWith(key, Qt::CaseInsensitive)) return QLatin1Char('&') + text;
  return text + QStringLiteral("(&") + key.toUpper() + QLatin1Char(')');
}

// What a failed row says when neither the controller nor the board's engine gave a reason (port
// and handshake failures always come with theirs).
struct FailureWords {
  Corvane::FailureClass failure;
  Zemora::MessageId id;
};

constexpr FailureWords kFailureWords[] = {
    {Corvane::FailureClass::Transfer, Zemora::MessageId::TransferFailed},
    {Corvane::FailureClass::RateChange, Zemora::MessageId::RateChangeFailed},
};

}  // namespace

QString StationCaption() {
  return QCoreApplication::translate("CTarvikDebugToolDlg", kStationCaption);
}

CTarvikDebugToolDlg::CTarvikDebugToolDlg(StationWindowOptions options, QWidget* parent)
    : QMainWindow(parent), m_options(std::move(options)) {
  m_sink = std::make_unique<UiMessageSink>(this, StationCaption());
  m_sink->Install();
  StationRecordsOptions records = m_options.records;
  if (!records.resolveDevice) records.resolveDevice = m_options.resolveDevice;
  m_records = new StationRecords(std::move(records), this);

  BuildWidgets();
  BuildMenu();

  m_plantTest = new PlantTestHost(this);
  m_view = std::make_unique<WindowBurnView>(*this, *m_plantTest);
  // METRICS of [STATION]: the station's live figures for Prometheus, counted in front of the table.
  Corvane::BurnView* controllerView = m_view.get();
  if (const std::string address = Corvane::metrics::ReadMetricsAddress(StationIniPath());
      !address.empty()) {
    std::string error;
    m_metrics = Corvane::metrics::StartStationMetrics(*m_view, address,
                                                      ReadStationId(StationIniPath()), &error);
    if (m_metrics) {
      controllerView = m_metrics->view.get();
    } else {
      const QString text = tr("无法提供监控数据 (METRICS=%1): %2")
                               .arg(QString::fromStdString(address), QString::fromStdString(error));
      QTimer::singleShot(0, this, [this, text] {
        QMessageBox::warning(this, StationCaption(), text);
      });
    }
  }
  m_controller = std::make_unique<Corvane::BurnController>(*controllerView, m_options.timings,
                                                           m_options.resolveDevice);
  m_plantTest->Attach(*m_controller);
  // Runs on the start thread: the window's choices were read when the button was pressed.
  m_controller->SetPrepare([this](bool factoryMode) {
    return PrepareImages(factoryMode, m_startPackage, m_startPathBoxEmpty, m_startFullErase);
  });

  if (QFileInfo::exists(QString::fromLatin1(kDefaultPackageName))) {
    SetPackagePath(QString::fromLatin1(kDefaultPackageName).toStdWString());
  }
  m_auditedPackagePath = m_strPackagePath;
  InitPortTable();
  RetranslateUi();

  const int rateIndex =
      m_rateBox->findText(QString::number(GetStationSettings().m_iHighBaudRate));
  m_rateBox->setCurrentIndex(rateIndex);

  if (m_options.watchPorts) {
    const PortCatalogueOptions catalogue = PortCatalogue::DefaultOptions();
    QStringList files = {QString::fromStdString(catalogue.portsFile),
                         QString::fromStdWString(catalogue.settingsFile)};
    if (catalogue.useEnvironment) files << qEnvironmentVariable("CORVANE_PORTS_FILE");
    m_watcher = new PortWatcher({QString::fromStdString(catalogue.devDir)}, files,
                                m_options.refreshSettle, this);
    connect(m_watcher, &PortWatcher::portsMayHaveChanged, this,
            &CTarvikDebugToolDlg::RefreshPortList);
  }
  qApp->installEventFilter(this);
  // A session that ends closes the window without asking: the burn is stopped first.
  connect(qApp, &QGuiApplication::commitDataRequest, this, &CTarvikDebugToolDlg::EndSession);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &CTarvikDebugToolDlg::EndSession);
}

CTarvikDebugToolDlg::~CTarvikDebugToolDlg() {
  qApp->removeEventFilter(this);
  JoinStarter();
  // Boxes still queued by the workers are not shown any more.
  m_sink->Shutdown();
  m_controller.reset();
  m_metrics.reset();
  m_view.reset();
  m_sink.reset();
}

void CTarvikDebugToolDlg::BuildWidgets() {
  auto* central = new QWidget(this);
  setCentralWidget(central);

  m_table = new QTableView(central);
  m_table->setModel(&m_model);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->setShowGrid(true);
  m_table->verticalHeader()->hide();
  m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  m_table->horizontalHeader()->setStretchLastSection(false);
  m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_table->setWordWrap(false);
  // Tab moves on to the next control; the rows are looked at, not edited.
  m_table->setTabKeyNavigation(false);
  // A long failure is cut to the column; its tooltip holds all of it.
  m_table->setTextElideMode(Qt::ElideRight);

  auto* packageLabel = new QLabel(central);
  m_packageLabel = packageLabel;
  m_pathEdit = new QLineEdit(central);
  packageLabel->setBuddy(m_pathEdit);
  m_selectButton = new QPushButton(central);
  connect(m_selectButton, &QPushButton::clicked, this,
          &CTarvikDebugToolDlg::OnBnClickedButtonSelect);
  // A path typed by the operator is the package of the next burn, as a chosen one is.
  connect(m_pathEdit, &QLineEdit::textEdited, this,
          [this](const QString& text) {
            m_strPackagePath = text.toStdWString();
            UpdateImageSource();
          });
  connect(m_pathEdit, &QLineEdit::textChanged, this, &CTarvikDebugToolDlg::UpdateImageSource);
  connect(m_pathEdit, &QLineEdit::editingFinished, this, [this] { AuditPackagePath(); });

  auto* rateLabel = new QLabel(central);
  m_rateLabel = rateLabel;
  m_rateBox = new QComboBox(central);
  m_rateBox->addItems(DownloadRateChoices());
  rateLabel->setBuddy(m_rateBox);
  connect(m_rateBox, &QComboBox::activated, this, &CTarvikDebugToolDlg::OnCbnSelchangeRate);

  m_fullErase = new QCheckBox(central);
  // Text on the left of the box.
  m_fullErase->setLayoutDirection(Qt::RightToLeft);
  connect(m_fullErase, &QCheckBox::toggled, this, [this](bool on) {
    m_engineerLock->AuditChange("full erase", on ? "off" : "on", on ? "on" : "off");
  });

  // Beside the burn button it starts and stops: what that button does next.
  m_continuousBox = new QCheckBox(central);
  // The continuous mode lists the configured sockets whose device is out as well.
  connect(m_continuousBox, &QCheckBox::toggled, this, [this] {
    if (m_portsScanned) RefreshPortList();
  });

  // A barcode scanner types each board's label and Enter here.
  m_labelEdit = new QLineEdit(central);
  m_labelEdit->setPlaceholderText(tr("扫描条码"));
  m_labelEdit->setMaximumWidth(220);
  connect(m_labelEdit, &QLineEdit::returnPressed, this, &CTarvikDebugToolDlg::OnLabelScanned);

  m_burnButton = new QPushButton(central);
  m_burnButton->setMinimumSize(120, 44);
  QFont burnFont = m_burnButton->font();
  burnFont.setPointSizeF(burnFont.pointSizeF() * 1.3);
  burnFont.setBold(true);
  m_burnButton->setFont(burnFont);
  connect(m_burnButton, &QPushButton::clicked, this, &CTarvikDebugToolDlg::OnBnClickedButtonBurn);

  auto* packageRow = new QHBoxLayout;
  packageRow->addWidget(packageLabel);
  packageRow->addWidget(m_pathEdit, 1);
  packageRow->addWidget(m_selectButton);

  auto* optionsRow = new QHBoxLayout;
  optionsRow->addWidget(rateLabel);
  optionsRow->addWidget(m_rateBox);
  optionsRow->addSpacing(24);
  optionsRow->addWidget(m_fullErase);
  optionsRow->addStretch(1);

  auto* controls = new QVBoxLayout;
  controls->addLayout(packageRow);
  controls->addLayout(optionsRow);
  auto* bottom = new QHBoxLayout;
  bottom->addLayout(controls, 1);
  bottom->addSpacing(12);
  bottom->addWidget(m_labelEdit);
  bottom->addWidget(m_continuousBox);
  bottom->addWidget(m_burnButton);

  // What the boards said, under their rows: a few lines, the rows keep the room.
  m_messages = new BoardMessageList(central);
  m_messages->setMaximumHeight(m_messages->fontMetrics().height() * 6);

  auto* layout = new QVBoxLayout(central);
  layout->addWidget(m_table, 1);
  layout->addWidget(m_messages);
  layout->addLayout(bottom);
  m_imageSource = new QLabel(this);
  statusBar()->addWidget(m_imageSource, 1);
  m_boardRateLabel = new QLabel(this);
  m_boardRateLabel->hide();
  statusBar()->addPermanentWidget(m_boardRateLabel);
  m_todayLabel = new QLabel(this);
  statusBar()->addPermanentWidget(m_todayLabel);
  connect(m_records, &StationRecords::countsChanged, this,
          &CTarvikDebugToolDlg::UpdateTodayCounts);
  // Told once: the burn goes on, the status bar keeps saying it until a record is written again.
  connect(m_records, &StationRecords::writeFailed, this, [this](const QString& reason) {
    m_messages->Add(QDateTime::currentDateTime(), 0,
                    Zemora::MakeMessage(Zemora::MessageId::RecordWriteFailed,
                                        {reason.toStdWString()}));
  });
  m_boardRateTimer = new QTimer(this);
  m_boardRateTimer->setInterval(m_options.rateRefresh);
  connect(m_boardRateTimer, &QTimer::timeout, this, &CTarvikDebugToolDlg::UpdateBoardRate);
  resize(700, 500);
}

void CTarvikDebugToolDlg::BuildMenu() {
  QMenu* developer = menuBar()->addMenu(QString());
  m_developerMenu = developer;
  for (const DeveloperSwitch& entry : DeveloperSwitches()) {
    QAction* action = developer->addAction(QString::fromWCharArray(entry.menuText));
    action->setCheckable(true);
    const std::wstring key = entry.key;
    action->setChecked(ItemEnableMap()[key]);
    connect(action, &QAction::triggered, this, [this, action, key] {
      const bool was = ItemEnableMap()[key];
      action->setChecked(ToggleItemSwitch(ItemEnableMap(), key));
      m_engineerLock->AuditChange("developer switch " + Zemora::Unicode_to_UTF8(key),
                                  was ? "on" : "off", ItemEnableMap()[key] ? "on" : "off");
    });
    m_developerActions.push_back(action);
  }

  // The serial options and the factory test firmware have no control of their own in the
  // window; the operator finds them here.
  m_toolsMenu = menuBar()->addMenu(QString());
  m_serialOptionsAction = m_toolsMenu->addAction(QString());
  connect(m_serialOptionsAction, &QAction::triggered, this, &CTarvikDebugToolDlg::OnSerialOptions);
  m_factoryAction = m_toolsMenu->addAction(QString());
  connect(m_factoryAction, &QAction::triggered, this,
          &CTarvikDebugToolDlg::OnBnClickedButtonFactory);
  m_reportAction = m_toolsMenu->addAction(QString());
  connect(m_reportAction, &QAction::triggered, m_records, &StationRecords::OpenTodaysReport);
  connect(m_records, &StationRecords::reportFailed, this, [this](const QString& reason) {
    QMessageBox::warning(this, StationCaption(), reason);
  });
  m_socketMapAction = SocketMapDialog::AddTo(m_toolsMenu, this);
  // The socket map writes the settings file: the window opens it so that its changes are audited.
  disconnect(m_socketMapAction, nullptr, this, nullptr);
  connect(m_socketMapAction, &QAction::triggered, this, [this] {
    m_engineerLock->AuditFileChange([this] {
      SocketMapDialog dialog(StationIniPath(), {}, 250, this);
      dialog.exec();
    });
  });
  m_engineerLock = new EngineerLock(this, m_toolsMenu);
  connect(m_engineerLock, &EngineerLock::lockChanged, this, &CTarvikDebugToolDlg::ApplyControls);

  // Each language is named in itself, so an operator finds his own whatever is shown.
  m_languageMenu = menuBar()->addMenu(QString());
  auto* languages = new QActionGroup(this);
  m_chineseAction = m_languageMenu->addAction(QStringLiteral("中文"));
  m_englishAction = m_languageMenu->addAction(QStringLiteral("English"));
  for (auto [action, language] : {std::pair{m_chineseAction, StationLanguage::Chinese},
                                  std::pair{m_englishAction, StationLanguage::English}}) {
    action->setCheckable(true);
    action->setActionGroup(languages);
    connect(action, &QAction::triggered, this, [this, language = language] {
      if (m_languages == nullptr) return;
      const bool english = m_languages->Current() == StationLanguage::English;
      m_engineerLock->AuditChange("language", english ? "English" : "Chinese",
                                  language == StationLanguage::English ? "English" : "Chinese");
      m_languages->Apply(language);
      // Qt delivers the change to the widgets later; the window shows it now.
      RetranslateUi();
    });
  }
  m_chineseAction->setChecked(true);

  m_aboutMenu = menuBar()->addMenu(QString());
  m_aboutAction = m_aboutMenu->addAction(QString());
  connect(m_aboutAction, &QAction::triggered, this, &CTarvikDebugToolDlg::OnAbout);
}

void CTarvikDebugToolDlg::SetLanguageSwitch(LanguageSwitch* languages) {
  m_languages = languages;
  RetranslateUi();
}

void CTarvikDebugToolDlg::RetranslateUi() {
  setWindowTitle(StationCaption());
  m_packageLabel->setText(tr("镜像文件："));
  m_selectButton->setText(tr("选择"));
  m_rateLabel->setText(tr("下载速率："));
  m_fullErase->setText(tr("全擦下载："));
  m_continuousBox->setText(StationText(Zemora::MessageId::Continuous));
  m_developerMenu->setTitle(WithMnemonic(tr("开发者选项"), QLatin1Char('D')));
  m_toolsMenu->setTitle(WithMnemonic(tr("工具"), QLatin1Char('T')));
  m_serialOptionsAction->setText(WithMnemonic(tr("串行选项..."), QLatin1Char('S')));
  m_reportAction->setText(WithMnemonic(tr("今日产线报告"), QLatin1Char('R')));
  m_socketMapAction->setText(
      WithMnemonic(SocketMapDialog::tr("串口插座映射..."), QLatin1Char('M')));
  m_languageMenu->setTitle(WithMnemonic(tr("语言"), QLatin1Char('L')));
  m_aboutMenu->setTitle(WithMnemonic(tr("关于"), QLatin1Char('A')));
  m_aboutAction->setText(WithMnemonic(tr("关于"), QLatin1Char('A')));
  const bool english = m_languages != nullptr && m_languages->Current() == StationLanguage::English;
  (english ? m_englishAction : m_chineseAction)->setChecked(true);
  m_model.Retranslate();
  m_messages->Retranslate();
  UpdateImageSource();
  UpdateBoardRate();
  UpdateTodayCounts();
  ApplyControls();
}

void CTarvikDebugToolDlg::UpdateImageSource() {
  // An empty path box burns the images already unpacked: say which folder that is. Otherwise the
  // station folder is named, where the package is unpacked and the records go.
  if (!m_pathEdit->text().isEmpty() && !m_strPackagePath.empty()) {
    m_imageSource->setText(tr("工位目录：%1").arg(QDir::toNativeSeparators(
        QDir(QString::fromStdWString(StationRoot())).absolutePath())));
    return;
  }
  const QString folder = QDir::toNativeSeparators(
      QDir(QString::fromStdWString(StationRoot())).absoluteFilePath(
          QString::fromLatin1(kImageBinFolder)));
  m_imageSource->setText(tr("未选择镜像文件：烧录 %1 中已有的镜像").arg(folder));
}

void CTarvikDebugToolDlg::InitPortTable() {
  QFont font;
  font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  m_table->setFont(font);
  m_tableFont = font;
  m_table->setItemDelegate(new PortRowDelegate(m_table));
  // Twelve boards fit without scrolling; fewer take the room there is.
  m_table->verticalHeader()->setMinimumSectionSize(1);
  m_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(font).height() + 8);
  connect(&m_model, &QAbstractItemModel::modelReset, this, &CTarvikDebugToolDlg::UpdateRowHeights);
  UpdateColumnWidths();
  RefreshPortList();
}

void CTarvikDebugToolDlg::UpdateRowHeights() {
  // The rows share the table's height, up to four times their smallest: at 1920x1080 twelve
  // rows and their states are read from across the bench, and a few rows do not turn into bars.
  const int smallest = QFontMetrics(m_tableFont).height() + 8;
  const int rows = m_model.rowCount();
  // From the table's own size: this runs before the table has laid out its viewport anew.
  const int available =
      m_table->contentsRect().height() - m_table->horizontalHeader()->sizeHint().height();
  const int height = rows == 0 ? smallest : std::clamp(available / rows, smallest, smallest * 4);
  QHeaderView* header = m_table->verticalHeader();
  if (header->defaultSectionSize() != height) header->setDefaultSectionSize(height);
  // The type grows with the row: the state column most, in bold.
  QFont cells = m_tableFont;
  cells.setPixelSize(std::max(QFontMetrics(m_tableFont).ascent(), height * 3 / 10));
  QFont state = m_tableFont;
  state.setBold(true);
  state.setPixelSize(std::max(QFontMetrics(m_tableFont).ascent(), height * 9 / 20));
  m_model.SetFonts(cells, state);
}

void CTarvikDebugToolDlg::UpdateColumnWidths() {
  const auto widths =
      PortColumnWidths(m_table->width(), style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  for (size_t column = 0; column < widths.size(); ++column) {
    m_table->setColumnWidth(static_cast<int>(column), widths[column]);
  }
}

void CTarvikDebugToolDlg::RefreshPortList() {
  // The port list is the start thread's while it opens the ports.
  if (m_starting) {
    m_refreshWhenStarted = true;
    return;
  }
  // The continuous mode keeps a socket's row while its board, and with it its device, is out:
  // rows neither vanish nor move as boards come and go.
  std::vector<int> ports = m_options.scanPorts            ? m_options.scanPorts()
                           : m_continuousBox->isChecked() ? PortCatalogue().KnownComNumbers()
                                                          : PortCatalogue().ComNumbers();
  // An unrelated device change keeps the table as it stands, state texts included.
  if (m_portsScanned && ports == m_controller->ComPorts()) return;
  m_portsScanned = true;
  m_controller->SetComPorts(ports);
}

void CTarvikDebugToolDlg::SetPackagePath(const std::wstring& path) {
  m_strPackagePath = path;
  m_pathEdit->setText(QString::fromStdWString(path));
  UpdateImageSource();
}

void CTarvikDebugToolDlg::OnBnClickedButtonBurn() {
  if (m_starting) {
    AskStartToStop();
    return;
  }
  if (m_controller->IsBurning()) {
    m_controller->PressBurn();
    DiscardQueuedClicks();
    return;
  }
  StartInBackground(false);
}

void CTarvikDebugToolDlg::OnBnClickedButtonFactory() {
  if (BurnActive()) return;
  // The preparation writes only the header: the firmware itself must be there already, and a
  // missing file is named before anything starts.
  QStringList missing;
  for (const BurnItem& item : FactoryItems()) {
    if (QFileInfo(QString::fromStdString(item.path)).fileName() == QLatin1String("head.bin")) {
      continue;
    }
    const QString path = QString::fromStdString(StationPath(item.path));
    if (!QFileInfo(path).isFile()) missing << QDir::toNativeSeparators(path);
  }
  if (!missing.isEmpty()) {
    QMessageBox::warning(this, StationCaption(),
                         tr("缺少工厂测试固件：\n%1").arg(missing.join(QLatin1Char('\n'))));
    return;
  }
  // It overwrites the firmware of every board on the station: never on a slip of the mouse.
  QMessageBox box(QMessageBox::Question, StationCaption(),
                  tr("将工厂测试固件烧录到所有端口上的设备并开始工厂测试，确定吗？"),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes || BurnActive()) return;
  StartInBackground(true);
}

Corvane::BurnView& CTarvikDebugToolDlg::View() { return *m_view; }

bool CTarvikDebugToolDlg::BurnActive() const { return m_starting || m_controller->IsBurning(); }

void CTarvikDebugToolDlg::StartInBackground(bool factoryMode) {
  JoinStarter();
  m_startPackage = m_strPackagePath;
  m_startPathBoxEmpty = m_pathEdit->text().isEmpty();
  m_startFullErase = m_fullErase->isChecked();
  // What the last run said goes with its rows, which the controller clears at the press.
  m_messages->Clear();
  m_sink->CloseOpenBoxes();
  // The factory firmware carries no identity; a ledger that cannot be used starts no burn.
  Zemora::Message identityProblem;
  if (!factoryMode && !EnsureIdentity(&identityProblem)) {
    m_controller->SetIdentitySource(nullptr);
    Zemora::ShowMessage(identityProblem, Corvane::StationMessage(Zemora::MessageId::TitleNotice));
    return;
  }
  m_controller->SetIdentitySource(factoryMode ? nullptr : m_identity.get());
  // After the list was cleared: a results folder that cannot take records is told there.
  std::vector<int> comPorts;
  for (const PortRow& row : m_model.Rows()) comPorts.push_back(row.comNumber);
  m_records->BeginRun(m_startPathBoxEmpty ? std::wstring() : m_startPackage, factoryMode,
                      !factoryMode && m_continuousBox->isChecked(), comPorts);
  if (!factoryMode) {
    const bool continuous = m_continuousBox->isChecked();
    m_controller->SetContinuous(continuous, m_options.continuous);
    m_model.ClearCycles();
    m_runEnded.reset();
    m_boardsFailed = 0;
    if (continuous) {
      m_boardRate.emplace(Now());
      m_boardRateTimer->start();
    } else {
      m_boardRate.reset();
    }
    UpdateBoardRate();
  }
  m_starting = true;
  m_startingFactory = factoryMode;
  m_stopWhenStarted = false;
  ApplyControls();
  m_starter = std::thread([this, factoryMode] {
    const bool started = factoryMode ? m_controller->PressFactory() : m_controller->PressBurn();
    QMetaObject::invokeMethod(
        this, [this, started] { OnStartFinished(started); }, Qt::QueuedConnection);
  });
}

void CTarvikDebugToolDlg::OnStartFinished(bool started) {
  if (!m_starting) return;  // already carried out by StopBurnAndWait
  JoinStarter();
  m_starting = false;
  if (!started && !m_startingFactory && m_boardRate) {
    // Nothing ran: no figures to show.
    m_boardRate.reset();
    m_boardRateTimer->stop();
    UpdateBoardRate();
  }
  if (started && m_stopWhenStarted && m_controller->IsBurning()) m_controller->StopBurn();
  m_stopWhenStarted = false;
  ApplyControls();
  if (m_refreshWhenStarted) {
    m_refreshWhenStarted = false;
    RefreshPortList();
  }
}

void CTarvikDebugToolDlg::AskStartToStop() {
  // Stop while the ports open: no further port opens, and the burn is stopped once the start
  // thread is done.
  m_stopWhenStarted = true;
  m_controller->RequestStop();
  ApplyControls();
}

void CTarvikDebugToolDlg::JoinStarter() {
  if (m_starter.joinable()) m_starter.join();
}

void CTarvikDebugToolDlg::StopBurnAndWait() {
  if (m_starting) {
    AskStartToStop();
    JoinStarter();
    // What the start thread queued (its rows, its buttons) is shown before the stop.
    QCoreApplication::sendPostedEvents(this);
    OnStartFinished(m_controller->IsBurning());
  }
  if (m_controller->IsBurning()) m_controller->StopBurn();
}

void CTarvikDebugToolDlg::EndSession() {
  m_sessionEnding = true;
  StopBurnAndWait();
}

void CTarvikDebugToolDlg::closeEvent(QCloseEvent* event) {
  if (BurnActive() && !m_sessionEnding) {
    QMessageBox box(QMessageBox::Warning, StationCaption(),
                    tr("烧录尚未结束，确定停止烧录并退出吗？"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
      event->ignore();
      return;
    }
  }
  StopBurnAndWait();
  event->accept();
}

void CTarvikDebugToolDlg::ShowPortFailure(int comNumber, Corvane::FailureClass failure,
                                          const Zemora::Message& reason) {
  const Zemora::Message reported = m_messages->LastOf(comNumber);
  Zemora::Message text = reason.empty() ? reported : reason;
  if (text.empty()) {
    // Words of the window itself, translated where they are shown as the others are.
    for (const auto& entry : kFailureWords) {
      if (entry.failure == failure) text = Corvane::StationMessage(entry.id);
    }
  }
  m_model.SetRowFailure(m_model.FindRow(comNumber), text);
  // The engine's report of this failure is listed already.
  if (!text.empty() && !(text == reported)) {
    m_messages->Add(QDateTime::currentDateTime(), comNumber, text);
  }
}

void CTarvikDebugToolDlg::ShowPortOpenFailure(int comNumber, const QString& reason) {
  const Zemora::Message text = Corvane::StationMessage(Zemora::MessageId::OpenFailed);
  m_model.SetRowFailure(m_model.FindRow(comNumber), text, reason);
  m_messages->Add(QDateTime::currentDateTime(), comNumber, text, reason);
}

void CTarvikDebugToolDlg::AddBoardMessage(int comNumber, const Zemora::Message& message) {
  m_messages->Add(QDateTime::currentDateTime(), comNumber, message);
}

void CTarvikDebugToolDlg::AuditPackagePath() {
  if (m_strPackagePath == m_auditedPackagePath) return;
  m_engineerLock->AuditChange("package path", Zemora::Unicode_to_UTF8(m_auditedPackagePath),
                              Zemora::Unicode_to_UTF8(m_strPackagePath));
  m_auditedPackagePath = m_strPackagePath;
}

void CTarvikDebugToolDlg::OnBnClickedButtonSelect() {
  if (BurnActive() || !m_engineerLock->AllowsChanges()) return;
  QFileDialog dialog(this, tr("打开"), QString::fromStdWString(StationRoot()));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters({tr("二进制文件(*.bin)"), tr("所有文件 (*.*)")});
  dialog.setDefaultSuffix(QStringLiteral("bin"));
  dialog.selectFile(QString::fromLatin1(kDefaultPackageName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  SetPackagePath(QDir::toNativeSeparators(dialog.selectedFiles().first()).toStdWString());
  AuditPackagePath();
}

void CTarvikDebugToolDlg::OnCbnSelchangeRate(int index) {
  if (index < 0 || BurnActive() || !m_engineerLock->AllowsChanges()) return;
  // Held until the program ends; the INI file keeps its own rate.
  const int before = GetStationSettings().m_iHighBaudRate;
  GetStationSettings().m_iHighBaudRate = m_rateBox->itemText(index).toInt();
  m_engineerLock->AuditChange("download rate (this session)", std::to_string(before),
                              std::to_string(GetStationSettings().m_iHighBaudRate));
}

void CTarvikDebugToolDlg::OnSerialOptions() {
  // The settings are read by the burn's threads: they change only between burns.
  if (m_uiState != Corvane::UI_IDLE || BurnActive() || !m_engineerLock->AllowsChanges()) return;
  m_engineerLock->AuditFileChange([this] {
    CUartSetDialog dialog(GetStationSettings(), StationIniPath(), this);
    dialog.exec();
  });
}

void CTarvikDebugToolDlg::OnAbout() {
  // The version apart from the name: "…Burn Tool V1.0.0".
  QMessageBox::information(this, tr("关于"),
                           StationCaption() + QLatin1Char(' ') +
                               QString::fromStdWString(GetStationSettings().m_strVersion));
}

void CTarvikDebugToolDlg::RaiseWindow() {
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void CTarvikDebugToolDlg::SetBurnUiState(const Corvane::ButtonsState& buttons) {
  m_buttons = buttons;
  m_uiState = buttons.state;
  ApplyControls();
  emit uiStateChanged(buttons.state);
}

void CTarvikDebugToolDlg::ApplyControls() {
  const bool idle = m_buttons.state == Corvane::UI_IDLE && !m_starting;
  if (m_starting) {
    // Stop works while the ports open; pressed once, it waits for them.
    m_burnButton->setEnabled(!m_stopWhenStarted);
    m_burnButton->setText(StationText(Zemora::MessageId::Stop));
  } else {
    m_burnButton->setEnabled(m_buttons.enabled);
    m_burnButton->setText(StationText(m_buttons.burnLabelId));
  }
  Zemora::MessageId factoryLabel = m_buttons.factoryLabelId;
  if (m_starting && m_startingFactory) factoryLabel = Zemora::MessageId::FactoryBurning;
  m_factoryAction->setText(StationText(factoryLabel));
  // Everything that would change the burn waits until it has ended; on a locked station the
  // settings wait for the engineer's password too.
  // The settings file may have been locked meanwhile.
  const bool changeable = m_engineerLock->Refresh();
  for (QWidget* control : {static_cast<QWidget*>(m_pathEdit), static_cast<QWidget*>(m_selectButton),
                           static_cast<QWidget*>(m_rateBox), static_cast<QWidget*>(m_fullErase)}) {
    control->setEnabled(idle && changeable);
  }
  m_continuousBox->setEnabled(idle);
  m_factoryAction->setEnabled(idle);
  m_serialOptionsAction->setEnabled(idle && changeable);
  m_socketMapAction->setEnabled(idle && changeable);
  // The switches choose the items of the next burn; the running one has read them.
  for (QAction* action : m_developerActions) action->setEnabled(idle && changeable);
  m_chineseAction->setEnabled(changeable);
  m_englishAction->setEnabled(changeable);
}

std::chrono::steady_clock::time_point CTarvikDebugToolDlg::Now() const {
  return m_options.clock ? m_options.clock() : std::chrono::steady_clock::now();
}

void CTarvikDebugToolDlg::CountFinishedBoard(const Corvane::PortOutcome& outcome) {
  if (!m_boardRate || m_runEnded) return;
  if (outcome.success) {
    m_boardRate->Add(outcome.finished);
  } else {
    ++m_boardsFailed;
  }
  UpdateBoardRate();
}

void CTarvikDebugToolDlg::OnRunEnded(uint64_t runId) {
  // Only the end of the run the board rate counts for (a late end of an earlier one is not).
  if (!m_boardRate || m_runEnded || BurnActive() || runId != m_controller->RunId()) return;
  m_runEnded = Now();
  m_boardRateTimer->stop();
  UpdateBoardRate();
}

void CTarvikDebugToolDlg::UpdateBoardRate() {
  m_boardRateLabel->setVisible(m_boardRate.has_value());
  if (!m_boardRate) return;
  const auto now = m_runEnded.value_or(Now());
  m_boardRateLabel->setText(tr("每小时：近一小时 %1 块，开始以来 %2 块（成功 %3，失败 %4）")
                                .arg(qRound(m_boardRate->LastHour(now)))
                                .arg(qRound(m_boardRate->SinceStart(now)))
                                .arg(m_boardRate->Boards())
                                .arg(m_boardsFailed));
}

void CTarvikDebugToolDlg::UpdateTodayCounts() {
  m_todayLabel->setText(m_records->CountsText());
  m_todayLabel->setStyleSheet(m_records->Failure().isEmpty() ? QString()
                                                              : QStringLiteral("color: red"));
}

void CTarvikDebugToolDlg::DiscardQueuedClicks() {
  m_discardingClicks = true;
  QCoreApplication::processEvents();
  m_discardingClicks = false;
}

bool CTarvikDebugToolDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_table && event->type() == QEvent::Resize) {
    UpdateColumnWidths();
    UpdateRowHeights();
    return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return false;
  switch (event->type()) {
    case QEvent::KeyPress: {
      // Neither Escape nor Enter closes or triggers anything in the window, but for the Enter
      // that ends a scanned label.
      const auto* press = static_cast<QKeyEvent*>(event);
      const int key = press->key();
      if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !m_labelEdit->text().isEmpty()) {
        OnLabelScanned();
        return true;
      }
      if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) return true;
      // A scanner types into the window whatever has the focus: outside a text box, its
      // characters go to the label box.
      const bool plain = (press->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier;
      if (plain && watched != m_labelEdit && qobject_cast<QLineEdit*>(watched) == nullptr &&
          !press->text().isEmpty() && press->text().at(0).isPrint()) {
        m_labelEdit->insert(press->text());
        return true;
      }
      return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return m_discardingClicks;
    default:
      return false;
  }
}

void CTarvikDebugToolDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) RetranslateUi();
  QMainWindow::changeEvent(event);
}

void CTarvikDebugToolDlg::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  UpdateColumnWidths();
}

void CTarvikDebugToolDlg::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateColumnWidths();
}

bool CTarvikDebugToolDlg::EnsureIdentity(Zemora::Message* problem) {
  const IdentityLayout& layout = GetStationSettings().m_identity;
  if (m_identity && (m_identityLayout == layout || BurnActive())) return true;
  if (!layout.On()) {
    if (!BurnActive()) {
      m_controller->SetIdentitySource(nullptr);
      std::lock_guard<std::mutex> lock(m_identityLock);
      m_identity.reset();
    }
    return true;
  }
  const std::string location = Corvane::LedgerLocation(std::string());
  std::wstring why;
  std::vector<Corvane::ValueRecord> voided;
  m_controller->SetIdentitySource(nullptr);
  {
    std::lock_guard<std::mutex> lock(m_identityLock);
    m_identity.reset();
  }
  auto opened = Corvane::LedgerIdentitySource::Open(location, layout,
                                                    ReadStationId(StationIniPath()), &why, &voided);
  {
    std::lock_guard<std::mutex> lock(m_identityLock);
    m_identity = std::move(opened);
  }
  if (m_identity && m_metrics && !m_ledgerMetrics) {
    // The ledger's free values at each scrape (on the server's thread); the server stops before
    // the ledger goes.
    m_ledgerMetrics = true;
    m_metrics->view->SetLedgerFreeValues(
        [this]() -> std::optional<std::map<std::string, long long>> {
          std::lock_guard<std::mutex> lock(m_identityLock);
          if (!m_identity) return std::nullopt;
          return m_identity->FreeValues();
        });
  }
  if (!m_identity) {
    *problem = Zemora::MakeMessage(Zemora::MessageId::IdentityUnusable,
                                   {Zemora::UTF8_to_Unicode(location), why});
    return false;
  }
  m_identityLayout = layout;
  for (const Corvane::ValueRecord& record : voided) {
    AddBoardMessage(0, Zemora::MakeMessage(Zemora::MessageId::IdentityVoided,
                                           {Zemora::UTF8_to_Unicode(record.pool),
                                            Zemora::UTF8_to_Unicode(record.value)}));
  }
  return true;
}

void CTarvikDebugToolDlg::OnLabelScanned() {
  const QString label = m_labelEdit->text().trimmed();
  m_labelEdit->clear();
  if (label.isEmpty()) return;
  const int row = m_continuousBox->isChecked() ? -1 : m_table->currentIndex().row();
  const auto refuse = [&](const Zemora::Message& why) {
    if (row >= 0) {
      m_model.SetRowFailure(row, why, label);
    } else {
      AddBoardMessage(0, Zemora::MakeMessage(Zemora::MessageId::LabelRefused,
                                             {label.toStdWString()}, {why}));
    }
  };
  Zemora::Message problem;
  if (!EnsureIdentity(&problem)) {
    refuse(problem);
    return;
  }
  if (!m_identity) {
    refuse(Zemora::MakeMessage(Zemora::MessageId::IdentityNotConfigured));
    return;
  }
  if (!m_continuousBox->isChecked() && (row < 0 || row >= static_cast<int>(m_model.Rows().size()))) {
    AddBoardMessage(0, Zemora::MakeMessage(Zemora::MessageId::LabelNeedsRow,
                                           {label.toStdWString()}));
    return;
  }
  const int com = row >= 0 ? m_model.Rows()[static_cast<size_t>(row)].comNumber : 0;
  const Zemora::Message refused = m_identity->BindLabel(label.toStdString(), com);
  if (!refused.empty()) {
    refuse(refused);
    return;
  }
  if (row >= 0) m_model.SetRowIdentity(row, {}, label);
}

void CTarvikDebugToolDlg::ShowBoardIdentity(const Corvane::PortOutcome& outcome) {
  if (outcome.identity.empty() && outcome.label.empty()) return;
  m_model.SetRowIdentity(m_model.FindRow(outcome.comNumber), outcome.identity,
                         QString::fromStdString(outcome.label));
}
