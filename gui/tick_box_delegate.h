#pragma once

#include <QStyledItemDelegate>

// Draws the tick box of checkable cells in the view's own field and text
// colours. The style sheet paints a selected row's text in the background
// colour, and the style's tick box takes that colour too, so on a selected
// row a tick and an empty box looked alike. GUI thread only.
namespace kvr::gui {

class TickBoxDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace kvr::gui
