/*
 * Test helpers that stand in for an operator. BoxAnswerer checks the top-level widgets every 10
 * ms, records each visible message box and then answers it. TableRecorder listens to a port
 * model's reset and data-change signals and keeps, for each COM number, the run of colours and
 * state texts that row showed. A file-scope initializer lowers glog output to warnings and errors
 * when the test binary starts.
 */
#include "gui_test_support.h"

#include <glog/logging.h>

#include <QAbstractButton>
#include <QApplication>

namespace guitest {

namespace {

// The burn's INFO records (one per trace) drown the test output; warnings and errors stay.
const bool kQuietLogs = [] {
  FLAGS_minloglevel = google::GLOG_WARNING;
  return true;
}();

}  // namespace

BoxAnswerer::BoxAnswerer(std::function<void(QMessageBox*)> before) : m_before(std::move(before)) {
  m_timer.setInterval(10);
  connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::Tick);
  m_timer.start();
}

QStringList BoxAnswerer::Texts() const {
  QStringList texts;
  for (const auto& box : m_seen) texts << box.text;
  return texts;
}

// Each box is recorded before the callback runs, so Seen() also lists boxes the callback answered
// itself; a box that is still open is clicked on its Ok button if it has one, and rejected if not.
void BoxAnswerer::Tick() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box == nullptr || !box->isVisible()) continue;
    m_seen.push_back({box->windowTitle(), box->text()});
    if (m_before) m_before(box);
    if (!box->isVisible()) continue;  // `before` answered it
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
      ok->click();
    } else {
      box->reject();
    }
  }
}

TableRecorder::TableRecorder(PortTableModel& model) : m_model(model) {
  // A reset can change both the row count and the row order, so every row is recorded again;
  // repeats fold away in Record.
  connect(&model, &QAbstractItemModel::modelReset, this, [this] {
    for (int row = 0; row < m_model.rowCount(); ++row) Record(row);
  });
  connect(&model, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& from, const QModelIndex& to) {
            for (int row = from.row(); row <= to.row(); ++row) Record(row);
          });
  // The rows present at construction are recorded at once, so each history starts with what the
  // table showed before any signal.
  for (int row = 0; row < model.rowCount(); ++row) Record(row);
}

void TableRecorder::Record(int row) {
  // at() throws if a signal names a row beyond the model's current rows.
  const PortRow& port = m_model.Rows().at(static_cast<size_t>(row));
  auto& colours = m_colours[port.comNumber];
  // Only a change appends: Yellow, Yellow, Green is stored as Yellow, Green.
  if (colours.empty() || colours.back() != port.colour) colours.push_back(port.colour);
  auto& texts = m_texts[port.comNumber];
  if (texts.empty() || texts.back() != port.stateText) texts.push_back(port.stateText);
}

std::vector<Corvane::RowColour> TableRecorder::Colours(int com) const {
  auto it = m_colours.find(com);
  return it == m_colours.end() ? std::vector<Corvane::RowColour>() : it->second;
}

std::vector<QString> TableRecorder::Texts(int com) const {
  auto it = m_texts.find(com);
  return it == m_texts.end() ? std::vector<QString>() : it->second;
}

void TableRecorder::Clear() {
  m_colours.clear();
  m_texts.clear();
}

const char* ColourName(Corvane::RowColour colour) {
  static constexpr const char* kNames[] = {"white", "yellow", "green", "red"};
  return kNames[static_cast<int>(colour)];
}

}  // namespace guitest
