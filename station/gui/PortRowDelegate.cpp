/*
 * Paints each cell through the base delegate with the selection and focus flags cleared, so the
 * model's background colour shows. A selected row then gets a black frame drawn on top.
 */
#include "PortRowDelegate.h"

#include <QPainter>
#include <QPen>

void PortRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  QStyleOptionViewItem cell(option);
  const bool selected = cell.state.testFlag(QStyle::State_Selected);
  cell.state.setFlag(QStyle::State_Selected, false);
  cell.state.setFlag(QStyle::State_HasFocus, false);
  QStyledItemDelegate::paint(painter, cell, index);
  if (!selected) return;

  // A frame around the whole row: top and bottom of every cell, the sides at the row's ends.
  const int width = 3;
  // Each selected cell draws 3-pixel bands at its top and bottom; only column 0 adds the left edge
  // and the model's last column the right, so the bands join into one frame. rect.bottom() is top
  // + height - 1, hence the + 1.
  const QRect rect = option.rect;
  painter->save();
  painter->setPen(Qt::NoPen);
  painter->setBrush(Qt::black);
  painter->drawRect(rect.left(), rect.top(), rect.width(), width);
  painter->drawRect(rect.left(), rect.bottom() - width + 1, rect.width(), width);
  if (index.column() == 0) painter->drawRect(rect.left(), rect.top(), width, rect.height());
  if (index.model() != nullptr && index.column() == index.model()->columnCount() - 1) {
    painter->drawRect(rect.right() - width + 1, rect.top(), width, rect.height());
  }
  painter->restore();
}
