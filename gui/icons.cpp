/*
 * Turns short SVG bodies into button icons that follow the button's palette. set_line_icon()
 * attaches a keeper object to the button, and the keeper has _svg_icon() draw the body once in the
 * enabled and once in the disabled text colour. It then watches the button's events and repeats
 * this when palette or style change.
 */
#include "gui/icons.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kvr::gui {

const char* const ICON_EXCEL =
    "<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"2\"/>"
    "<line x1=\"3\" y1=\"9\" x2=\"21\" y2=\"9\"/>"
    "<line x1=\"3\" y1=\"15\" x2=\"21\" y2=\"15\"/>"
    "<line x1=\"9\" y1=\"3\" x2=\"9\" y2=\"21\"/>"
    "<line x1=\"15\" y1=\"3\" x2=\"15\" y2=\"21\"/>";

const char* const ICON_PHOTO =
    "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/>"
    "<circle cx=\"8.5\" cy=\"9.5\" r=\"1.6\"/>"
    "<polyline points=\"21 16 16 11 8 19\"/>";

const char* const ICON_BUILD =
    "<path d=\"M14 3H8a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z\"/>"
    "<polyline points=\"14 3 14 8 19 8\"/>";

QIcon _svg_icon(const QString& body, const QString& colour, int size)
{
    if (size <= 0)
        return {};
    // The two-argument arg() fills both places in one pass, so a percent sign with a digit inside
    // the body would not be taken for a placeholder.
    const QString svg = QStringLiteral(
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
                            "fill=\"none\" stroke=\"%1\" stroke-width=\"2\" "
                            "stroke-linecap=\"round\" stroke-linejoin=\"round\">%2</svg>")
                            .arg(colour, body);
    QSvgRenderer renderer(svg.toUtf8());
    if (!renderer.isValid())
        return {};
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents, so it is cleared before the strokes go on.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Painting has to end before the pixmap is handed on to the icon.
    painter.end();
    return QIcon(pixmap);
}

namespace {

// Lives as a child of its button, so Qt deletes it with the button and m_button stays valid for as
// long as the keeper exists.
class LineIconKeeper : public QObject {
public:
    LineIconKeeper(QAbstractButton* button, QString body)
        : QObject(button), m_button(button), m_body(std::move(body))
    {
        button->installEventFilter(this);
        refresh();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_button &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
             event->type() == QEvent::Polish))
            refresh();
        // False passes the event on; the button still has to handle its own palette and style
        // changes.
        return false;
    }

private:
    void refresh()
    {
        const QPalette& palette = m_button->palette();
        // The icon follows the button's icon height, with 18 pixels when that height is zero or
        // less.
        const int size = m_button->iconSize().height() > 0 ? m_button->iconSize().height() : 18;
        // The colour comes from the Active group by name, so the icon does not depend on whether
        // the window is active or the button is disabled at this moment.
        const QIcon normal =
            _svg_icon(m_body, palette.color(QPalette::Active, QPalette::ButtonText).name(), size);
        const QIcon disabled =
            _svg_icon(m_body, palette.color(QPalette::Disabled, QPalette::ButtonText).name(), size);
        QIcon icon;
        icon.addPixmap(normal.pixmap(size, size), QIcon::Normal);
        icon.addPixmap(disabled.pixmap(size, size), QIcon::Disabled);
        m_button->setIcon(icon);
    }

    QAbstractButton* m_button;
    QString m_body;
};

}  // namespace

void set_line_icon(QAbstractButton* button, const QString& body)
{
    if (button)
        new LineIconKeeper(button, body);
}

}  // namespace kvr::gui
