/*
 * Picks a grid cell's background from the number in its text, and a text colour that contrasts
 * with a given background.
 */
#include "gui/severity_colours.h"

#include <cmath>

#include "analytics/severity.h"

namespace kvr::gui {

std::optional<QColor> severity_colour(const QString& value)
{
    bool ok = false;
    const double v = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return QColor(QLatin1Char('#') + QLatin1String(analytics::band_color(v)));
}

QColor text_colour_on(const QColor& background)
{
    // Pure green gives 0.587 * 255 = 149.7 and so gets white text; yellow gives 225.9 and gets
    // dark.
    const double luminance =
        0.299 * background.red() + 0.587 * background.green() + 0.114 * background.blue();
    return QColor(luminance > 150 ? QStringLiteral("#1c2733") : QStringLiteral("#ffffff"));
}

}  // namespace kvr::gui
