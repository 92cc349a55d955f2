#pragma once
// The factory test's result table as a Qt model: twelve rows (one per port slot), the fixed
// columns and one column per test, black centred text on each cell's background. Changed only on
// the UI thread; the runner's calls reach it through the window.
#include <QAbstractTableModel>
#include <QStringList>
#include <vector>

#include "factory_test/PlantTestView.h"

class PlantTestModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  PlantTestModel(const std::vector<std::wstring>& titles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void SetTable(const std::vector<std::vector<Corvane::TableCell>>& rows);
  void SetCell(int row, int column, const Corvane::TableCell& cell);
  Corvane::TableCell Cell(int row, int column) const;

 private:
  QStringList m_titles;
  std::vector<std::vector<Corvane::TableCell>> m_rows;
};
