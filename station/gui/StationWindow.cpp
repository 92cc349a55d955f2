#include "StationWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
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
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include "CUartSetDialog.h"
#include "SocketMapDialog.h"
#include "PlantTestHost.h"
#include "PortWatcher.h"
#include "UiMessageSink.h"
#include "WindowBurnView.h"
#include "core/StationTexts.h"
#include "package/BurnItems.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "uart/PortCatalogue.h"

namespace {

// The download rate box is a sorted list: "115200", "1500000", "921600".
QStringList DownloadRateChoices() {
  QStringList rates = {QStringLiteral("1500000"), QStringLiteral("115200"),
                       QStringLiteral("921600")};
  rates.sort();
  return rates;
}

constexpr const char* kDefaultPackageName = "flash_all.bin";

}  // namespace

CTarvikDebugToolDlg::CTarvikDebugToolDlg(StationWindowOptions options, QWidget* parent)
    : QMainWindow(parent), m_options(std::move(options)) {
  setWindowTitle(QString::fromUtf8(kStationCaption));
  m_sink = std::make_unique<UiMessageSink>(this, QString::fromUtf8(kStationCaption));
  m_sink->Install();

  BuildWidgets();
  BuildMenu();

  m_plantTest = new PlantTestHost(this);
  m_view = std::make_unique<WindowBurnView>(*this, *m_plantTest);
  m_controller = std::make_unique<Corvane::BurnController>(*m_view, m_options.timings,
                                                           m_options.resolveDevice);
  m_plantTest->Attach(*m_controller);
  m_controller->SetPrepare([this](bool factoryMode) {
    return PrepareImages(factoryMode, m_strPackagePath, m_pathEdit->text().isEmpty(),
                         m_fullErase->isChecked());
  });

  if (QFileInfo::exists(QString::fromLatin1(kDefaultPackageName))) {
    SetPackagePath(QString::fromLatin1(kDefaultPackageName).toStdWString());
  }
  InitPortTable();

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
}

CTarvikDebugToolDlg::~CTarvikDebugToolDlg() {
  qApp->removeEventFilter(this);
  // Workers waiting for a message box are let go before they are ended.
  m_sink->Shutdown();
  m_controller.reset();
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

  auto* packageLabel = new QLabel(QStringLiteral("镜像文件："), central);
  m_pathEdit = new QLineEdit(central);
  packageLabel->setBuddy(m_pathEdit);
  m_selectButton = new QPushButton(QStringLiteral("选择"), central);
  connect(m_selectButton, &QPushButton::clicked, this,
          &CTarvikDebugToolDlg::OnBnClickedButtonSelect);
  // A path typed by the operator is the package of the next burn, as a chosen one is.
  connect(m_pathEdit, &QLineEdit::textEdited, this,
          [this](const QString& text) { m_strPackagePath = text.toStdWString(); });

  auto* rateLabel = new QLabel(QStringLiteral("下载速率："), central);
  m_rateBox = new QComboBox(central);
  m_rateBox->addItems(DownloadRateChoices());
  rateLabel->setBuddy(m_rateBox);
  connect(m_rateBox, &QComboBox::activated, this, &CTarvikDebugToolDlg::OnCbnSelchangeRate);

  m_fullErase = new QCheckBox(QStringLiteral("全擦下载："), central);
  // Text on the left of the box.
  m_fullErase->setLayoutDirection(Qt::RightToLeft);

  m_burnButton = new QPushButton(QString::fromWCharArray(Corvane::kTextBurn), central);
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
  bottom->addWidget(m_burnButton);

  auto* layout = new QVBoxLayout(central);
  layout->addWidget(m_table, 1);
  layout->addLayout(bottom);
  resize(700, 500);
}

void CTarvikDebugToolDlg::BuildMenu() {
  QMenu* developer = menuBar()->addMenu(QStringLiteral("开发者选项"));
  for (const DeveloperSwitch& entry : DeveloperSwitches()) {
    QAction* action = developer->addAction(QString::fromWCharArray(entry.menuText));
    action->setCheckable(true);
    const std::wstring key = entry.key;
    action->setChecked(ItemEnableMap()[key]);
    connect(action, &QAction::triggered, this, [action, key] {
      action->setChecked(ToggleItemSwitch(ItemEnableMap(), key));
    });
    m_developerActions.push_back(action);
  }

  // The serial options and the factory test firmware have no control of their own in the
  // window; the operator finds them here.
  QMenu* tools = menuBar()->addMenu(QStringLiteral("工具"));
  m_serialOptionsAction = tools->addAction(QStringLiteral("串行选项..."));
  connect(m_serialOptionsAction, &QAction::triggered, this, &CTarvikDebugToolDlg::OnSerialOptions);
  m_factoryAction = tools->addAction(QString::fromWCharArray(Corvane::kTextFactory));
  connect(m_factoryAction, &QAction::triggered, this,
          &CTarvikDebugToolDlg::OnBnClickedButtonFactory);
  SocketMapDialog::AddTo(tools, this);

  QMenu* about = menuBar()->addMenu(QStringLiteral("关于"));
  m_aboutAction = about->addAction(QStringLiteral("关于"));
  connect(m_aboutAction, &QAction::triggered, this, &CTarvikDebugToolDlg::OnAbout);
}

void CTarvikDebugToolDlg::InitPortTable() {
  QFont font;
  font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(9);
  m_table->setFont(font);
  // Twelve boards fit without scrolling.
  m_table->verticalHeader()->setMinimumSectionSize(1);
  m_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(font).height() + 8);
  UpdateColumnWidths();
  RefreshPortList();
}

void CTarvikDebugToolDlg::UpdateColumnWidths() {
  const auto widths =
      PortColumnWidths(m_table->width(), style()->pixelMetric(QStyle::PM_ScrollBarExtent));
  for (int column = 0; column < kPortColumnCount; ++column) {
    m_table->setColumnWidth(column, widths[column]);
  }
}

void CTarvikDebugToolDlg::RefreshPortList() {
  std::vector<int> ports =
      m_options.scanPorts ? m_options.scanPorts() : PortCatalogue().ComNumbers();
  // An unrelated device change keeps the table as it stands, state texts included.
  if (m_portsScanned && ports == m_controller->ComPorts()) return;
  m_portsScanned = true;
  m_controller->SetComPorts(std::move(ports));
}

void CTarvikDebugToolDlg::SetPackagePath(const std::wstring& path) {
  m_strPackagePath = path;
  m_pathEdit->setText(QString::fromStdWString(path));
}

void CTarvikDebugToolDlg::OnBnClickedButtonBurn() {
  m_controller->PressBurn();
  DiscardQueuedClicks();
}

void CTarvikDebugToolDlg::OnBnClickedButtonFactory() {
  m_controller->PressFactory();
  DiscardQueuedClicks();
}

void CTarvikDebugToolDlg::OnBnClickedButtonSelect() {
  QFileDialog dialog(this, QStringLiteral("打开"), QString::fromStdWString(StationRoot()));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters({QStringLiteral("二进制文件(*.bin)"), QStringLiteral("所有文件 (*.*)")});
  dialog.setDefaultSuffix(QStringLiteral("bin"));
  dialog.selectFile(QString::fromLatin1(kDefaultPackageName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  SetPackagePath(QDir::toNativeSeparators(dialog.selectedFiles().first()).toStdWString());
}

void CTarvikDebugToolDlg::OnCbnSelchangeRate(int index) {
  if (index < 0) return;
  // Held until the program ends; the INI file keeps its own rate.
  GetStationSettings().m_iHighBaudRate = m_rateBox->itemText(index).toInt();
}

void CTarvikDebugToolDlg::OnSerialOptions() {
  // The settings are read by the burn's threads: they change only between burns.
  if (m_uiState != Corvane::UI_IDLE) return;
  CUartSetDialog dialog(GetStationSettings(), StationIniPath(), this);
  dialog.exec();
}

void CTarvikDebugToolDlg::OnAbout() {
  QMessageBox::information(this, QStringLiteral("关于"),
                           QString::fromUtf8(kStationCaption) +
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
  m_burnButton->setEnabled(buttons.enabled);
  m_burnButton->setText(QString::fromStdWString(buttons.burnLabel));
  m_factoryAction->setEnabled(buttons.enabled);
  m_factoryAction->setText(QString::fromStdWString(buttons.factoryLabel));
  m_fullErase->setEnabled(buttons.enabled);
  m_serialOptionsAction->setEnabled(buttons.state == Corvane::UI_IDLE);
  m_uiState = buttons.state;
  emit uiStateChanged(buttons.state);
}

void CTarvikDebugToolDlg::DiscardQueuedClicks() {
  m_discardingClicks = true;
  QCoreApplication::processEvents();
  m_discardingClicks = false;
}

bool CTarvikDebugToolDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_table && event->type() == QEvent::Resize) {
    UpdateColumnWidths();
    return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return false;
  switch (event->type()) {
    case QEvent::KeyPress: {
      // Neither Escape nor Enter closes or triggers anything in the window.
      const int key = static_cast<QKeyEvent*>(event)->key();
      return key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return m_discardingClicks;
    default:
      return false;
  }
}

void CTarvikDebugToolDlg::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  UpdateColumnWidths();
}

void CTarvikDebugToolDlg::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateColumnWidths();
}
