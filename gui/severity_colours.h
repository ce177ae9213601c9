#pragma once

#include <optional>

#include <QColor>
#include <QString>

// Colours of severity and criticality cells in the application's grids.
namespace kvr::gui {

// Traffic-light band of a 1-to-10 value; nothing when the text is not a
// finite number.
std::optional<QColor> severity_colour(const QString& value);
inline std::optional<QColor> criticality_colour(const QString& value)
{
    return severity_colour(value);
}
// Text on a coloured cell: dark "#1c2733" when the background's luminance
// (0.299 R + 0.587 G + 0.114 B, 0 to 255) exceeds 150, else white.
QColor text_colour_on(const QColor& background);

}  // namespace kvr::gui
