#pragma once
// The window's list of what the boards of the current run reported: when, which port, what. The
// newest message is on top; a new run starts the list afresh, as it does the rows. A board's
// message goes here and to its row instead of a box of its own, so that a batch with many faulty
// boards leaves the port table readable and nothing waits for an answer.
#include <QDateTime>
#include <QString>
#include <QTreeWidget>
#include <vector>

#include "zemora/message.h"

class BoardMessageList : public QTreeWidget {
  Q_OBJECT

 public:
  explicit BoardMessageList(QWidget* parent = nullptr);

  // A message of the board on COM comNumber, in the controller's words (shown in the current
  // language), with what the serial layer or an engine said about it, if anything.
  void Add(const QDateTime& at, int comNumber, const Zemora::Message& message,
           const QString& detail = QString());
  void Clear();
  // The last message of a port in this run; empty when it reported none.
  Zemora::Message LastOf(int comNumber) const;
  // The language changed: headers and messages are shown again.
  void Retranslate();

  struct Entry {
    QDateTime at;
    int comNumber = 0;
    QString text;  // as reported, untranslated
    Zemora::Message message;  // the same with its message id
    QString detail;
  };
  // Oldest first.
  const std::vector<Entry>& Entries() const { return m_entries; }

 private:
  QTreeWidgetItem* MakeItem(const Entry& entry) const;

  std::vector<Entry> m_entries;
};
