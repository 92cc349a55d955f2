#pragma once
// Helpers of the window tests: answers message boxes as an operator would (so that a test never
// hangs on one) and remembers them, and records what the port table showed over time.
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <vector>

#include "PortTableModel.h"

namespace guitest {

struct SeenBox {
  QString title;
  QString text;
};

// Every 10 ms, answers each visible message box with OK (or closes it) and records it. `before`
// runs first, with the box still open; it may answer the box itself.
class BoxAnswerer : public QObject {
 public:
  explicit BoxAnswerer(std::function<void(QMessageBox*)> before = {});
  const std::vector<SeenBox>& Seen() const { return m_seen; }
  QStringList Texts() const;
  void Clear() { m_seen.clear(); }

 private:
  void Tick();

  std::function<void(QMessageBox*)> m_before;
  QTimer m_timer;
  std::vector<SeenBox> m_seen;
};

// What each row of a port table went through: its colours and texts, in order of change
// (repeats folded). Keyed by COM number, so rebuilt tables keep their history.
class TableRecorder : public QObject {
 public:
  explicit TableRecorder(PortTableModel& model);
  std::vector<Corvane::RowColour> Colours(int com) const;
  std::vector<QString> Texts(int com) const;
  void Clear();

 private:
  void Record(int row);

  PortTableModel& m_model;
  std::map<int, std::vector<Corvane::RowColour>> m_colours;
  std::map<int, std::vector<QString>> m_texts;
};

// Colour as text, for failure messages.
const char* ColourName(Corvane::RowColour colour);

}  // namespace guitest
