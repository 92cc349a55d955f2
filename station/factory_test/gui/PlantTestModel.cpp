/*
 * A read-only table model over a copy of the runner's cells: the constructor fixes the column
 * titles, SetTable replaces all rows with a model reset, and SetCell changes one cell and signals
 * only that index. A row may hold fewer cells than there are titles; data shows nothing there and
 * Cell returns an empty white cell.
 */
#include "PlantTestModel.h"

#include <QColor>

PlantTestModel::PlantTestModel(const std::vector<std::wstring>& titles, QObject* parent)
    : QAbstractTableModel(parent) {
  for (const std::wstring& title : titles) m_titles << QString::fromStdWString(title);
}

int PlantTestModel::rowCount(const QModelIndex& parent) const {
  // Flat table: a valid parent would be a cell, and cells have no children.
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int PlantTestModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_titles.size());
}

QVariant PlantTestModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const auto& row = m_rows[static_cast<size_t>(index.row())];
  // Rows are not padded to the title count, so each row's own length is checked.
  if (static_cast<size_t>(index.column()) >= row.size()) return {};
  const Corvane::TableCell& cell = row[static_cast<size_t>(index.column())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromStdWString(cell.text);
    case Qt::BackgroundRole:
      return QColor(cell.background.red, cell.background.green, cell.background.blue);
    case Qt::ForegroundRole:
      return QColor(Qt::black);
    case Qt::TextAlignmentRole:
      return int(Qt::AlignCenter);
    default:
      return {};
  }
}

QVariant PlantTestModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= m_titles.size()) return {};
  if (role == Qt::DisplayRole) return m_titles[section];
  if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
  return {};
}

void PlantTestModel::SetTable(const std::vector<std::vector<Corvane::TableCell>>& rows) {
  beginResetModel();
  // The rows are replaced between begin and end of the reset, so attached views never see row
  // counts that disagree with the data.
  m_rows = rows;
  endResetModel();
}

void PlantTestModel::SetCell(int row, int column, const Corvane::TableCell& cell) {
  // Updates for rows or columns outside the current table, such as one queued before the rows were
  // removed, are dropped.
  if (row < 0 || row >= rowCount() || column < 0) return;
  auto& cells = m_rows[static_cast<size_t>(row)];
  if (static_cast<size_t>(column) >= cells.size()) return;
  cells[static_cast<size_t>(column)] = cell;
  const QModelIndex changed = index(row, column);
  emit dataChanged(changed, changed);
}

Corvane::TableCell PlantTestModel::Cell(int row, int column) const {
  if (row < 0 || row >= rowCount() || column < 0) return {};
  const auto& cells = m_rows[static_cast<size_t>(row)];
  return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)]
                                                    : Corvane::TableCell{};
}
