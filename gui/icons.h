#pragma once

#include <QIcon>
#include <QString>

class QAbstractButton;

// Line icons drawn from inline SVG bodies on a 24 x 24 view box.
namespace kvr::gui {

extern const char* const ICON_EXCEL;
extern const char* const ICON_PHOTO;
extern const char* const ICON_BUILD;

// The body rendered as a transparent size x size line icon in the colour,
// 2-unit round strokes; an empty icon on any failure. GUI thread only.
QIcon _svg_icon(const QString& body, const QString& colour = QStringLiteral("#102a43"),
                int size = 18);

// Gives the button the line icon drawn in its own text colour (its disabled
// text colour when disabled) and draws it again whenever the theme changes
// that colour, so the icon always reads against the button as its caption
// does.
void set_line_icon(QAbstractButton* button, const QString& body);

}  // namespace kvr::gui
