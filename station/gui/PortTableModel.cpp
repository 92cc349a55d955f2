/*
 * Holds one PortRow per scanned port, and data() derives every shown value from it at fetch time.
 * The state comes through StationText with the cycle counts, the identity columns from the
 * identity map, and the background from the row colour. Each setter changes one row and emits
 * dataChanged only for the cells and roles it touched; through RowAt, a row index beyond the
 * current table is ignored. Retranslate and SetFonts re-announce whole columns so that views fetch
 * texts and fonts again.
 */
#include "PortTableModel.h"

#include <QBrush>
#include <QCoreApplication>
#include <QStringList>

#include "StationLanguage.h"

namespace {

struct ColumnInfo {
  const char* header;  // UTF-8
  int share;           // percent of the list width; the last column takes the rest
};

// The shares 6, 10, 60 and 12 cover 88 %; the serial column's 0 is never read, because that column
// takes the remainder.
constexpr ColumnInfo kColumns[kPortColumnCount] = {
    {QT_TRANSLATE_NOOP("PortTableModel", "序号"), 6},
    {QT_TRANSLATE_NOOP("PortTableModel", "COM号"), 10},
    {QT_TRANSLATE_NOOP("PortTableModel", "设备状态"), 60},
    {QT_TRANSLATE_NOOP("PortTableModel", "WIFI MAC"), 12},
    {QT_TRANSLATE_NOOP("PortTableModel", "SN号"), 0}};

struct ColourInfo {
  Corvane::RowColour colour;
  QRgb rgb;
};

// A colour missing from this table is painted white by RowBackground.
constexpr ColourInfo kColours[] = {
    {Corvane::RowColour::White, qRgb(255, 255, 255)},
    {Corvane::RowColour::Yellow, qRgb(255, 255, 0)},
    {Corvane::RowColour::Green, qRgb(0, 255, 0)},
    {Corvane::RowColour::Red, qRgb(255, 0, 0)},
};

// The MAC column shows the board's Wi-Fi MAC, the serial number column its serial number (its
// label when it has none).
QString IdentityCell(const PortRow& row, PortColumn column) {
  // The serial column looks up "sn" and falls back to the label; the MAC column shows empty text
  // when "wifimac" is missing.
  const char* pool = column == kColumnMac ? "wifimac" : "sn";
  const auto found = row.identity.find(pool);
  if (found != row.identity.end()) return QString::fromStdString(found->second);
  return column == kColumnSerial ? row.label : QString();
}

// Every value of the board's identity and its label, a line each; none for a row without.
QVariant IdentityTip(const PortRow& row) {
  QStringList lines;
  for (const auto& [pool, value] : row.identity) {
    lines << QString::fromStdString(pool) + QStringLiteral(": ") + QString::fromStdString(value);
  }
  if (!row.label.isEmpty()) lines << QStringLiteral("label: ") + row.label;
  // An invalid QVariant leaves the cell without a tooltip.
  return lines.isEmpty() ? QVariant() : QVariant(lines.join(QLatin1Char('\n')));
}

// The state column of a row: its state in the current language, then its slot's counts.
QString StateText(const PortRow& row) {
  // A failure, while one is set, is shown in place of the state message.
  QString text = StationText(row.failure.isEmpty() ? row.stateMessage : row.failureMessage);
  if (row.cycle) {
    const QString counts =
        QCoreApplication::translate("PortTableModel", "成功 %1 / 失败 %2")
            .arg(row.cycle->burned)
            .arg(row.cycle->failed);
    // The counts follow the state text in brackets, or stand alone when the state text is empty.
    text = text.isEmpty() ? counts : text + QStringLiteral("  (") + counts + QLatin1Char(')');
  }
  return text;
}

}  // namespace

QColor RowBackground(Corvane::RowColour colour) {
  for (const auto& entry : kColours) {
    if (entry.colour == colour) return QColor(entry.rgb);
  }
  return QColor(Qt::white);
}

std::array<int, kPortColumnCount> PortColumnWidths(int listWidth, int scrollBarWidth) {
  // Example: a 1000-pixel list with a 20-pixel bar leaves 980, giving 58, 98, 588 and 117 after
  // integer division. The last column gets 980 - 861 = 119, so the widths always add up to the
  // usable width.
  const int width = std::max(0, listWidth - scrollBarWidth);
  std::array<int, kPortColumnCount> widths{};
  int used = 0;
  for (size_t column = 0; column + 1 < widths.size(); ++column) {
    widths[column] = width * kColumns[column].share / 100;
    used += widths[column];
  }
  widths.back() = width - used;
  return widths;
}

PortTableModel::PortTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int PortTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int PortTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kPortColumnCount;
}

QVariant PortTableModel::data(const QModelIndex& index, int role) const {
  // An invalid index, or a row beyond the table, returns an empty QVariant for every role.
  const PortRow* found = index.isValid() ? RowAt(index.row()) : nullptr;
  if (found == nullptr) return {};
  const PortRow& row = *found;
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      switch (index.column()) {
        case kColumnIndex:
          // The number is the row's position plus one; it is not stored.
          return QString::number(index.row() + 1);
        case kColumnCom:
          return QStringLiteral("COM%1").arg(row.comNumber);
        case kColumnState:
          // Only a failure with a detail lengthens the tooltip; the cell itself keeps the shorter
          // text.
          if (role == Qt::ToolTipRole && !row.failure.isEmpty() && !row.detail.isEmpty()) {
            return StateText(row) + QStringLiteral(": ") + row.detail;
          }
          return StateText(row);
        case kColumnMac:
        case kColumnSerial:
          if (role == Qt::ToolTipRole) return IdentityTip(row);
          return IdentityCell(row, static_cast<PortColumn>(index.column()));
        default:
          // Any other column displays an empty string and has no tooltip.
          return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
      }
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    case Qt::BackgroundRole:
      return QBrush(RowBackground(row.colour));
    case Qt::ForegroundRole:
      return QBrush(Qt::black);
    case Qt::FontRole: {
      const auto& font = index.column() == kColumnState ? m_stateFont : m_cellFont;
      // Until SetFonts is called both fonts are unset, so the view's own font applies.
      return font ? QVariant(*font) : QVariant();
    }
    default:
      return {};
  }
}

QVariant PortTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kPortColumnCount) return {};
  if (role == Qt::DisplayRole) {
    return QCoreApplication::translate("PortTableModel", kColumns[section].header);
  }
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
  return {};
}

void PortTableModel::Rebuild(const std::vector<int>& comPorts,
                             const std::vector<Corvane::RowColour>& colours) {
  beginResetModel();
  // assign discards every earlier row, with its identity and cycle. When colours is shorter than
  // comPorts, the remaining rows stay White.
  m_rows.assign(comPorts.size(), PortRow{});
  for (size_t row = 0; row < comPorts.size(); ++row) {
    m_rows[row].comNumber = comPorts[row];
    if (row < colours.size()) m_rows[row].colour = colours[row];
  }
  endResetModel();
}

PortRow* PortTableModel::RowAt(int row) {
  if (row < 0 || static_cast<size_t>(row) >= m_rows.size()) return nullptr;
  return &m_rows[static_cast<size_t>(row)];
}

const PortRow* PortTableModel::RowAt(int row) const {
  // The const overload reuses the non-const lookup, which only reads.
  return const_cast<PortTableModel*>(this)->RowAt(row);
}

void PortTableModel::SetRowText(int row, const QString& text) {
  SetRowMessage(row, Zemora::TextMessage(text.toStdWString()));
}

void PortTableModel::SetRowMessage(int row, const Zemora::Message& message) {
  PortRow* found = RowAt(row);
  if (found == nullptr) return;
  PortRow& target = *found;
  // The same message again with no failure set emits nothing. Otherwise the new message also
  // clears the failure and its detail, which is what ends a shown failure.
  if (target.stateMessage == message && target.failure.isEmpty()) return;
  target.stateText = QString::fromStdWString(message.text);
  target.stateMessage = message;
  target.failure.clear();
  target.failureMessage = {};
  target.detail.clear();
  const QModelIndex cell = index(row, kColumnState);
  emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
}

void PortTableModel::SetRowFailure(int row, const Zemora::Message& failure,
                                   const QString& detail) {
  PortRow* target = RowAt(row);
  if (target == nullptr) return;
  // stateMessage is left as it is, so StateText shows the failure until SetRowMessage clears it.
  target->failure = QString::fromStdWString(failure.text);
  target->failureMessage = failure;
  target->detail = detail;
  const QModelIndex cell = index(row, kColumnState);
  emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
}

void PortTableModel::SetRowIdentity(int row, const std::map<std::string, std::string>& identity,
                                    const QString& label) {
  PortRow* target = RowAt(row);
  if (target == nullptr || (target->identity == identity && target->label == label)) return;
  target->identity = identity;
  target->label = label;
  // The MAC and serial columns are adjacent, so one range covers both.
  emit dataChanged(index(row, kColumnMac), index(row, kColumnSerial),
                   {Qt::DisplayRole, Qt::ToolTipRole});
}

int PortTableModel::FindRow(int comNumber) const {
  for (size_t row = 0; row < m_rows.size(); ++row) {
    // With a COM number listed twice, the first row is returned.
    if (m_rows[row].comNumber == comNumber) return static_cast<int>(row);
  }
  return -1;
}

void PortTableModel::Retranslate() {
  // Headers are translated in headerData and states in StateText at each fetch, so announcing the
  // change is enough.
  emit headerDataChanged(Qt::Horizontal, 0, kPortColumnCount - 1);
  StateColumnChanged();
}

void PortTableModel::SetFonts(const QFont& cells, const QFont& state) {
  if (m_cellFont == cells && m_stateFont == state) return;
  m_cellFont = cells;
  m_stateFont = state;
  // With no rows there is no valid index to announce; the new fonts still apply to rows built
  // later.
  if (m_rows.empty()) return;
  emit dataChanged(index(0, 0), index(rowCount() - 1, kPortColumnCount - 1), {Qt::FontRole});
}

void PortTableModel::StateColumnChanged() {
  if (m_rows.empty()) return;
  emit dataChanged(index(0, kColumnState), index(rowCount() - 1, kColumnState),
                   {Qt::DisplayRole, Qt::ToolTipRole});
}

void PortTableModel::SetRowColour(int row, Corvane::RowColour colour) {
  PortRow* target = RowAt(row);
  if (target == nullptr) return;
  target->colour = colour;
  // A row turns yellow as a board's burn begins on it: the last board's identity goes.
  const bool newBoard = colour == Corvane::RowColour::Yellow &&
                        (!target->identity.empty() || !target->label.isEmpty());
  if (newBoard) {
    target->identity.clear();
    target->label.clear();
  }
  emit dataChanged(index(row, 0), index(row, kPortColumnCount - 1),
                   newBoard ? QList<int>{Qt::BackgroundRole, Qt::DisplayRole, Qt::ToolTipRole}
                            : QList<int>{Qt::BackgroundRole});
}

void PortTableModel::SetRowCycle(int row, const Corvane::SlotCycle& cycle) {
  PortRow* target = RowAt(row);
  if (target == nullptr) return;
  target->cycle = cycle;
  const QModelIndex cell = index(row, kColumnState);
  emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
}

void PortTableModel::ClearCycles() {
  // Resetting every cycle drops the counts from each state text.
  for (PortRow& row : m_rows) row.cycle.reset();
  StateColumnChanged();
}
