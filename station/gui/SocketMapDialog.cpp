/*
 * Lets the operator edit the COM-number-to-socket map kept in the station's settings file. m_saved
 * is what the file held when the dialog opened, and m_mapping is what Save would write. Each
 * learning step replaces m_mapping with a learner's result and redraws the table. Learning
 * everything at once runs a short-lived learner over the sockets present now. One-by-one learning
 * keeps a learner alive and polls the sockets on a timer until it is stopped. accept closes the
 * dialog only after a successful write.
 */
#include "SocketMapDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "uart/PortCatalogue.h"

using corvane_ports::SocketLearner;

namespace {

constexpr const wchar_t* kSection = L"SERIALPORTS";

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

SocketMapDialog::SocketMapDialog(std::wstring iniPath, corvane_ports::SystemRoots roots,
                                 int pollMs, QWidget* parent)
    : QDialog(parent),
      m_iniPath(std::move(iniPath)),
      m_roots(std::move(roots)),
      m_saved(corvane_ports::ReadSocketMap(m_iniPath, kSection)),
      m_mapping(m_saved) {
  setWindowTitle(tr("串口插座映射"));
  auto* where = new QLabel(tr("站点文件夹：%1\n设置文件：%2")
                               .arg(QString::fromStdWString(StationRoot()),
                                    QString::fromStdWString(m_iniPath)),
                           this);
  where->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_sources = new QLabel(PortSourcesText(), this);
  m_sources->setWordWrap(true);
  m_sources->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The three columns are the COM number (with * when changed), the socket path and the device now
  // behind that socket.
  m_table = new QTableWidget(0, 3, this);
  m_table->setHorizontalHeaderLabels(
      {tr("串口"), tr("插座 (by-path)"), tr("当前设备")});
  m_table->verticalHeader()->hide();
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_status = new QLabel(this);
  m_status->setWordWrap(true);
  m_fresh = new QCheckBox(tr("重新编号（忘记已学的插座）"), this);
  m_learnAll = new QPushButton(tr("全部学习"), this);
  m_oneByOne = new QPushButton(tr("逐个学习"), this);
  auto* buttons = new QDialogButtonBox(this);
  m_save = buttons->addButton(tr("保存"), QDialogButtonBox::AcceptRole);
  buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
  m_timer = new QTimer(this);
  m_timer->setInterval(pollMs);

  connect(m_learnAll, &QPushButton::clicked, this, &SocketMapDialog::LearnAll);
  connect(m_oneByOne, &QPushButton::clicked, this, &SocketMapDialog::ToggleOneByOne);
  connect(m_timer, &QTimer::timeout, this, &SocketMapDialog::Poll);
  connect(buttons, &QDialogButtonBox::accepted, this, &SocketMapDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SocketMapDialog::reject);

  auto* learnRow = new QHBoxLayout;
  learnRow->addWidget(m_fresh);
  learnRow->addStretch(1);
  learnRow->addWidget(m_learnAll);
  learnRow->addWidget(m_oneByOne);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(where);
  layout->addWidget(m_sources);
  layout->addWidget(m_table, 1);
  layout->addWidget(m_status);
  layout->addLayout(learnRow);
  layout->addWidget(buttons);
  resize(760, 420);
  Refresh();
}

SocketMapDialog::~SocketMapDialog() = default;

QString SocketMapDialog::PortSourcesText() {
  // The main window's rows come from the port catalogue: say from which of its sources, so that
  // an empty table here next to twelve rows there is no riddle.
  const PortCatalogueOptions options = PortCatalogue::DefaultOptions();
  // Counts the catalogue's entries by source, so the label explains where the main window's rows
  // come from.
  int fromFile = 0;
  int learned = 0;
  int discovered = 0;
  for (const PortEntry& entry : PortCatalogue(options).List()) {
    switch (entry.source) {
      case PortSource::PortsFile: ++fromFile; break;
      case PortSource::Settings: ++learned; break;
      case PortSource::Discovered: ++discovered; break;
    }
  }
  QStringList files;
  // Both the configured ports file and the CORVANE_PORTS_FILE variable can be listed, when both
  // are set and the environment is used.
  if (!options.portsFile.empty()) files << QString::fromStdString(options.portsFile);
  if (options.useEnvironment && !qEnvironmentVariable("CORVANE_PORTS_FILE").isEmpty()) {
    files << qEnvironmentVariable("CORVANE_PORTS_FILE");
  }
  QString text = tr("主窗口的串口来自：端口文件 %1 个，已学插座 %2 个，自动发现 %3 个。")
                     .arg(fromFile)
                     .arg(learned)
                     .arg(discovered);
  if (!files.isEmpty()) {
    text += QLatin1Char('\n') + tr("端口文件：%1").arg(files.join(QStringLiteral(", ")));
  }
  text += QLatin1Char('\n') +
          tr("保存后，已学的插座以其串口号出现在主窗口；端口文件中的串口号优先于已学插座。");
  return text;
}

QAction* SocketMapDialog::AddTo(QMenu* menu, QWidget* window) {
  QAction* action = menu->addAction(tr("串口插座映射..."));
  QObject::connect(action, &QAction::triggered, window, [window] {
    // The dialog lives on the stack for one exec. It reads the settings file each time it opens,
    // with default roots and a 250 ms poll.
    SocketMapDialog dialog(StationIniPath(), {}, 250, window);
    dialog.exec();
  });
  return action;
}

SocketLearner SocketMapDialog::NewLearner() const {
  // Every new learner starts from m_saved, not m_mapping, so starting to learn again discards
  // learning that was not saved. A ticked fresh box asks the learner to renumber and forget
  // learned sockets.
  return SocketLearner(m_saved, m_fresh->isChecked(), 1);
}

void SocketMapDialog::LearnAll() {
  const auto sockets = corvane_ports::PresentSockets(m_roots);
  // With no socket present, nothing is learned and the mapping keeps its last value.
  if (sockets.empty()) {
    m_status->setText(tr("没有插座接着适配器。"));
    return;
  }
  SocketLearner learner = NewLearner();
  const auto events = learner.AssignAll(sockets);
  m_mapping = learner.Result();
  Show(events);
  Refresh();
}

void SocketMapDialog::ToggleOneByOne() {
  // Stopping keeps the mapping learned so far. Only the learner and the timer go away.
  if (m_learner) {
    m_learner.reset();
    m_timer->stop();
    m_oneByOne->setText(tr("逐个学习"));
    m_learnAll->setEnabled(true);
    m_fresh->setEnabled(true);
    return;
  }
  m_learner = std::make_unique<SocketLearner>(NewLearner());
  // The sockets already present go to the learner before polling starts, and its result replaces
  // the mapping at once.
  m_learner->Observe(corvane_ports::PresentSockets(m_roots));
  m_mapping = m_learner->Result();
  m_oneByOne->setText(tr("停止"));
  // Learn all and the fresh box are locked while a learner runs, because either would start over
  // from the saved map.
  m_learnAll->setEnabled(false);
  m_fresh->setEnabled(false);
  m_status->setText(tr("请按插座顺序逐个插入适配器或板子：下一个是 COM%1。")
                        .arg(m_learner->NextFree()));
  Refresh();
  m_timer->start();
}

void SocketMapDialog::Poll() {
  if (!m_learner) return;
  const auto events = m_learner->Observe(corvane_ports::PresentSockets(m_roots));
  // Polls that produce no event leave the table and the status untouched.
  if (events.empty()) return;
  m_mapping = m_learner->Result();
  Show(events);
  Refresh();
}

void SocketMapDialog::Show(const std::vector<SocketLearner::Event>& events) {
  using Kind = SocketLearner::Event::Kind;
  QStringList lines;
  for (const auto& e : events) {
    switch (e.kind) {
      case Kind::Assigned:
        // Assigned, AlreadyMapped and NoNumberLeft report their first path. Several reports only
        // how many sockets appeared together.
        lines << QStringLiteral("COM%1 = %2").arg(e.com).arg(Text(e.paths[0]));
        break;
      case Kind::AlreadyMapped:
        lines << tr("COM%1 已学过：%2").arg(e.com).arg(Text(e.paths[0]));
        break;
      case Kind::Several:
        lines << tr("%1 个插座同时出现，未学习：请拔下后逐个插入。").arg(e.paths.size());
        break;
      case Kind::NoNumberLeft:
        lines << tr("没有空闲的串口号：%1").arg(Text(e.paths[0]));
        break;
    }
  }
  // A next free number above zero is shown as the one to plug next. Zero or less adds no line.
  if (m_learner && m_learner->NextFree() > 0)
    lines << tr("下一个是 COM%1。").arg(m_learner->NextFree());
  m_status->setText(lines.join(QLatin1Char('\n')));
}

void SocketMapDialog::Refresh() {
  m_table->setRowCount(static_cast<int>(m_mapping.size()));
  int row = 0;
  for (const auto& [com, path] : m_mapping) {
    const corvane_ports::SerialDevice d = corvane_ports::Describe(m_roots, path);
    QString device = tr("（空）");
    if (d.present) {
      // Shows the node name when there is one, otherwise the device, followed by the serial number
      // when it is known.
      device = Text(d.node.empty() ? d.device : d.node);
      if (!d.serial.empty()) device += tr("  序列号 ") + Text(d.serial);
    }
    // A COM number is marked changed when the file lacks it or maps it to another path. Example:
    // COM3 moved to a different socket shows as COM3*.
    const bool changed = !m_saved.count(com) || m_saved.at(com) != path;
    m_table->setItem(row, 0, new QTableWidgetItem(QStringLiteral("COM%1%2").arg(com).arg(changed ? "*" : "")));
    m_table->setItem(row, 1, new QTableWidgetItem(Text(path)));
    m_table->setItem(row, 2, new QTableWidgetItem(device));
    ++row;
  }
  m_table->resizeColumnsToContents();
}

void SocketMapDialog::accept() {
  if (!corvane_ports::WriteSocketMap(m_iniPath, kSection, m_saved, m_mapping)) {
    // The dialog stays open with the learned sockets, so nothing is lost.
    m_status->setText(tr("无法写入 %1：插座映射未保存。").arg(QString::fromStdWString(m_iniPath)));
    return;
  }
  // Only after a successful write does polling stop and the written map become the new baseline
  // for the change marks.
  m_timer->stop();
  m_saved = m_mapping;
  QDialog::accept();
}
