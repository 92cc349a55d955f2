/*
 * Builds the serial options dialog from the serial layer's choice lists, preselecting what
 * InitialSerialOptionsSelection gives for the current settings. On OK, accept turns the boxes back
 * into a SerialOptionsInput. It checks the rate with CheckBaudRate and the whole line with
 * ParseCommSettings before SaveSerialOptions writes the settings and the INI file. A failed check
 * shows a warning and leaves the dialog open. Parity is shown translated but saved as the list's
 * own word.
 */
#include "CUartSetDialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <iterator>

#include "serial/SerialControl.h"

namespace {

QComboBox* MakeBox(const QStringList& items, int selection, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setEditable(true);
  // Typed text is taken as it stands; it does not become a list entry.
  box->setInsertPolicy(QComboBox::NoInsert);
  box->addItems(items);
  // An index outside the list, such as -1, leaves no entry selected, so the editable box starts
  // without a chosen value.
  box->setCurrentIndex(selection >= 0 && selection < items.size() ? selection : -1);
  return box;
}

// The parity entries in the window's language, in the order of ParityChoices(); the INI file
// keeps the English words.
constexpr const char* kParityNames[] = {
    QT_TRANSLATE_NOOP("CUartSetDialog", "无校验"), QT_TRANSLATE_NOOP("CUartSetDialog", "奇校验"),
    QT_TRANSLATE_NOOP("CUartSetDialog", "偶校验"), QT_TRANSLATE_NOOP("CUartSetDialog", "标记校验"),
    QT_TRANSLATE_NOOP("CUartSetDialog", "空格校验")};

QStringList ToStringList(const std::vector<std::wstring>& texts) {
  QStringList list;
  for (const auto& text : texts) list << QString::fromStdWString(text);
  return list;
}

}  // namespace

CUartSetDialog::CUartSetDialog(StationSettings& settings, std::wstring iniPath, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_iniPath(std::move(iniPath)) {
  setWindowTitle(tr("串行选项"));
  const SerialOptionsSelection selection = InitialSerialOptionsSelection(settings);

  QStringList ports;
  for (int number = 1; number <= kPortChoiceCount; ++number) {
    ports << QStringLiteral("COM%1").arg(number);
  }
  m_port = MakeBox(ports, selection.port, this);
  m_baudRate = MakeBox(ToStringList(BaudRateChoices()), selection.baudRate, this);
  m_dataBits = MakeBox(ToStringList(DataBitChoices()), selection.dataBits, this);
  QStringList parities;
  for (size_t index = 0; index < ParityChoices().size(); ++index) {
    // Entries beyond the translated names show the list's own text, so a longer ParityChoices()
    // still lists every entry in the same order.
    parities << (index < std::size(kParityNames) ? tr(kParityNames[index])
                                                 : QString::fromStdWString(ParityChoices()[index]));
  }
  m_parity = MakeBox(parities, selection.parity, this);
  m_stopBits = MakeBox(ToStringList(StopBitChoices()), selection.stopBits, this);

  struct Row {
    const char* label;
    QComboBox* box;
  };
  // QT_TR_NOOP only marks the labels for translation; tr() below translates them when the dialog
  // is built. Each & letter becomes the label's shortcut.
  const Row rows[] = {{QT_TR_NOOP("端口(&O)："), m_port},
                      {QT_TR_NOOP("波特率(&B)："), m_baudRate},
                      {QT_TR_NOOP("数据位(&D)："), m_dataBits},
                      {QT_TR_NOOP("奇偶校验(&A)："), m_parity},
                      {QT_TR_NOOP("停止位(&S)："), m_stopBits}};
  auto* grid = new QGridLayout;
  int line = 0;
  for (const Row& row : rows) {
    auto* label = new QLabel(tr(row.label), this);
    // The buddy makes the label's shortcut focus its box.
    label->setBuddy(row.box);
    grid->addWidget(label, line, 0);
    grid->addWidget(row.box, line, 1);
    ++line;
  }
  grid->setColumnStretch(1, 1);

  m_ok = new QPushButton(tr("确定"), this);
  m_ok->setDefault(true);
  m_cancel = new QPushButton(tr("取消"), this);
  connect(m_ok, &QPushButton::clicked, this, &CUartSetDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &CUartSetDialog::reject);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  buttons->addStretch(1);

  auto* layout = new QHBoxLayout(this);
  layout->addLayout(grid, 1);
  layout->addSpacing(12);
  layout->addLayout(buttons);
  resize(460, 280);
}

void CUartSetDialog::accept() {
  SerialOptionsInput input;
  // A port name typed in full counts as its entry.
  const int typedPort = m_port->findText(m_port->currentText().trimmed(), Qt::MatchFixedString);
  input.portSelection = typedPort >= 0 ? typedPort : m_port->currentIndex();
  input.baudRate = m_baudRate->currentText().toStdWString();
  input.dataBits = m_dataBits->currentText().toStdWString();
  // An entry of the list is saved as the INI file's word for it; typed text as it stands.
  const int listedParity =
      m_parity->findText(m_parity->currentText().trimmed(), Qt::MatchFixedString);
  const QString parity = listedParity >= 0
                             ? QString::fromStdWString(
                                   ParityChoices()[static_cast<size_t>(listedParity)])
                             : m_parity->currentText().trimmed();
  input.parity = parity.toStdWString();
  input.stopBits = m_stopBits->currentText().toStdWString();

  // What the serial line will be asked for at the next open: refuse what it cannot take now,
  // rather than failing every port of the next burn.
  int rate = 0;
  // Besides the problem text, CheckBaudRate writes the parsed rate into rate, which the line check
  // below needs.
  const std::wstring rateProblem =
      CheckBaudRate(L"BAUDRATE", m_baudRate->currentText().toStdWString(), &rate);
  if (!rateProblem.empty()) {
    QMessageBox::warning(this, windowTitle(),
                         tr("串口参数无效：%1").arg(QString::fromStdWString(rateProblem)));
    return;
  }
  // Only the first character of the parity word goes to MakeCommSettings; an empty parity gives
  // '\0'.
  const char letter = parity.isEmpty() ? '\0' : parity.at(0).toLatin1();
  CommSettings parsed;
  std::string error;
  // Data and stop bits go through toInt, so text that is not a number becomes 0 and is passed on
  // as such.
  if (!ParseCommSettings(MakeCommSettings(rate, letter, m_dataBits->currentText().trimmed().toInt(),
                                          m_stopBits->currentText().trimmed().toInt()),
                         &parsed, &error)) {
    QMessageBox::warning(this, windowTitle(),
                         tr("串口参数无效：%1 %2, %3, %4, %5")
                             .arg(m_port->currentText(), m_baudRate->currentText(),
                                  parity, m_dataBits->currentText(), m_stopBits->currentText()));
    return;
  }
  // Saving happens only after both checks pass; QDialog::accept then closes the dialog as
  // Accepted.
  SaveSerialOptions(m_settings, input, m_iniPath);
  QDialog::accept();
}
