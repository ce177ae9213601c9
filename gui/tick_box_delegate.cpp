/*
 * Draws tick boxes with one shared routine, paint_tick_box(), in two settings. The delegate
 * handles checkable cells of item views: it lets the style paint the cell without its box and then
 * adds its own. The proxy style handles check box indicators and leaves the other primitives to
 * the style it wraps. Both only choose rectangle, state and colours.
 */
#include "gui/tick_box_delegate.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace kvr::gui {

void TickBoxDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // Cells without a tick box take the normal path with the untouched option, since the base
    // class fills in its own copy.
    if (!(opt.features & QStyleOptionViewItem::HasCheckIndicator)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Where the style would put its box, so clicks still land on ours.
    const QRectF box = QRectF(style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget))
                           .adjusted(0.5, 0.5, -0.5, -0.5);
    const Qt::CheckState state = opt.checkState;
    // Cleared only after the box rectangle was asked for, because the style needs the feature to
    // place the box. With it cleared, the style paints the cell without a tick box of its own.
    opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    // The view's palette carries the sheet's field and text colours.
    const QPalette& palette = widget ? widget->palette() : opt.palette;
    // The Active group is named outright, so the box keeps its colours in a selected row and in a
    // window without focus.
    paint_tick_box(painter, box, state, palette.color(QPalette::Active, QPalette::Text),
                   palette.color(QPalette::Active, QPalette::Base));
}

void paint_tick_box(QPainter* painter, const QRectF& box, Qt::CheckState state, const QColor& ink,
                    const QColor& fill)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(ink, 1));
    painter->setBrush(fill.alpha() == 0 ? QBrush(Qt::NoBrush) : QBrush(fill));
    painter->drawRoundedRect(box, 2, 2);
    const qreal w = box.width(), h = box.height();
    // The stroke grows with the box but never gets thinner than 1.5: a box 14 wide gets 2, one 7
    // wide would get 1 and is raised to 1.5.
    painter->setPen(QPen(ink, std::max<qreal>(1.5, w / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (state == Qt::Checked) {
        // The points are fractions of the box. In a 10 by 10 box at the origin the tick runs from
        // (2.2, 5.2) down to (4.2, 7.2) and up to (7.8, 2.8).
        QPainterPath tick;
        tick.moveTo(box.left() + w * 0.22, box.top() + h * 0.52);
        tick.lineTo(box.left() + w * 0.42, box.top() + h * 0.72);
        tick.lineTo(box.left() + w * 0.78, box.top() + h * 0.28);
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(tick);
    } else if (state == Qt::PartiallyChecked) {
        painter->drawLine(QPointF(box.left() + w * 0.25, box.center().y()),
                          QPointF(box.right() - w * 0.25, box.center().y()));
    }
    painter->restore();
}

void TickBoxStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const
{
    if (element != PE_IndicatorCheckBox) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const QPalette::ColorGroup group =
        (option->state & State_Enabled) ? QPalette::Active : QPalette::Disabled;
    // Square and inside the indicator rectangle, as the platform style's is.
    const qreal side = std::min(option->rect.width(), option->rect.height()) - 1;
    // Centres the square. A 20 by 16 rectangle gives side 15 and offsets 2.5 and 0.5; the half
    // pixel puts the one-pixel outline on pixel centres, so it stays sharp.
    const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0,
                     option->rect.y() + (option->rect.height() - side) / 2.0, side, side);
    const Qt::CheckState state = (option->state & State_On)         ? Qt::Checked
                                 : (option->state & State_NoChange) ? Qt::PartiallyChecked
                                                                    : Qt::Unchecked;
    paint_tick_box(painter, box, state, option->palette.color(group, QPalette::WindowText),
                   Qt::transparent);
}

}  // namespace kvr::gui
