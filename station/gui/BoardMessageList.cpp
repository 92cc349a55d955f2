/*
 * Keeps every entry of the run in m_entries, oldest first, and mirrors them as top-level items,
 * newest first. Add appends an entry and inserts its item at index 0, so the vector's back and the
 * widget's top are the same message. Past kMessageLimit the oldest entry and the bottom item go
 * together. Retranslate rebuilds every item from the stored entries, which is how earlier messages
 * reach a new language.
 */
#include "BoardMessageList.h"

#include <QHeaderView>

#include "StationLanguage.h"

namespace {

enum MessageColumn { kColumnTime = 0, kColumnPort, kColumnText, kMessageColumnCount };

constexpr size_t kMessageLimit = 1000;

}  // namespace

BoardMessageList::BoardMessageList(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(kMessageColumnCount);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setTextElideMode(Qt::ElideRight);
  header()->setStretchLastSection(true);
  header()->setSectionResizeMode(kColumnTime, QHeaderView::ResizeToContents);
  header()->setSectionResizeMode(kColumnPort, QHeaderView::ResizeToContents);
  Retranslate();
}

QTreeWidgetItem* BoardMessageList::MakeItem(const Entry& entry) const {
  auto* item = new QTreeWidgetItem;
  item->setText(kColumnTime, entry.at.toString(QStringLiteral("HH:mm:ss")));
  item->setText(kColumnPort, QStringLiteral("COM%1").arg(entry.comNumber));
  // The message goes through StationText when the item is made, so its shown text stays fixed
  // until Retranslate makes the item again.
  QString text = StationText(entry.message);
  if (!entry.detail.isEmpty()) text += QStringLiteral(": ") + entry.detail;
  item->setText(kColumnText, text);
  item->setToolTip(kColumnText, text);
  return item;
}

void BoardMessageList::Add(const QDateTime& at, int comNumber, const Zemora::Message& message,
                           const QString& detail) {
  m_entries.push_back(
      Entry{at, comNumber, QString::fromStdWString(message.text), message, detail});
  insertTopLevelItem(0, MakeItem(m_entries.back()));
  // A continuous run of a whole shift keeps its latest messages, not every one.
  if (m_entries.size() > kMessageLimit) {
    // The oldest entry is the vector's front and the widget's last item, so both go together. For
    // example, the 1001st Add drops the first message. takeTopLevelItem returns the item to the
    // caller, hence the delete.
    m_entries.erase(m_entries.begin());
    delete takeTopLevelItem(topLevelItemCount() - 1);
  }
}

void BoardMessageList::Clear() {
  m_entries.clear();
  clear();
}

Zemora::Message BoardMessageList::LastOf(int comNumber) const {
  // Walks from the newest entry back, so the latest message of that port is returned; a port with
  // none gives a default-constructed Message.
  for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
    if (entry->comNumber == comNumber) return entry->message;
  }
  return {};
}

void BoardMessageList::Retranslate() {
  setHeaderLabels({tr("时间"), tr("端口"), tr("消息")});
  // clear() deletes the items but keeps m_entries. Appending from the back puts the newest on top,
  // in the same order as Add.
  clear();
  for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
    addTopLevelItem(MakeItem(*entry));
  }
}
