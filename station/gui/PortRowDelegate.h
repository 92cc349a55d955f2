#pragma once
// Paints the port table's cells so that a selected row keeps its burn colour: the selection is a
// dark frame around the row instead of the style's highlight, which would hide red or green.
#include <QStyledItemDelegate>

class PortRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};
