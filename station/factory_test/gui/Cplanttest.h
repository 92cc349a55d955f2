#pragma once
// The factory test window (dialog 147, "tarvikCorvane工厂测试"): the start button and the result
// table of a PlantTestRunner. A view only: the runner decides, the window shows what it is told
// (queued to its UI thread) and hands the operator's clicks to the runner.
#include <QDialog>
#include <memory>

#include "factory_test/PlantTestRunner.h"

class PlantTestModel;
class QPushButton;
class QTableView;

class Cplanttest : public QDialog {
  Q_OBJECT

 public:
  // Builds the window and initialises the runner's table (window initialisation); show() opens it
  // modeless.
  explicit Cplanttest(std::shared_ptr<Corvane::PlantTestRunner> runner, QWidget* parent = nullptr);
  ~Cplanttest() override;

  const std::shared_ptr<Corvane::PlantTestRunner>& Runner() const { return m_runner; }
  PlantTestModel& Model() const { return *m_model; }
  QPushButton* StartButton() const { return m_start; }
  QTableView* Table() const { return m_table; }

  // Closing (the close button, Esc): the runner's running slots end and the rows go.
  void reject() override;

 signals:
  // The run is over; emitted after "测试完成！" was answered.
  void runFinished();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class View;

  void OnBnClickedStart();
  void OnListClick(const QModelIndex& index);
  void LayOutColumns();
  void ShowRunFinished(const QString& message);

  std::shared_ptr<Corvane::PlantTestRunner> m_runner;
  std::unique_ptr<View> m_view;
  PlantTestModel* m_model = nullptr;
  QTableView* m_table = nullptr;
  QPushButton* m_start = nullptr;
};

// Row height of the result table, in pixels.
inline constexpr int kPlantTestRowHeight = 30;
