#pragma once

#include <QProxyStyle>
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

// One look for every tick box of the application: a rounded box outlined in
// the ink, filled (unless fill is transparent), with a tick or a dash.
void paint_tick_box(QPainter* painter, const QRectF& box, Qt::CheckState state, const QColor& ink,
                    const QColor& fill);

// The application style with check box indicators drawn in the widget's
// text colour. The platform styles outline an empty box in a shade
// of the window colour, which on the dark theme's navy left an unticked box
// nearly invisible.
class TickBoxStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

}  // namespace kvr::gui
