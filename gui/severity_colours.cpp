#include "gui/severity_colours.h"

#include <cmath>

namespace kvr::gui {

std::optional<QColor> severity_colour(const QString& value)
{
    bool ok = false;
    const double v = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    if (v >= 8)
        return QColor(QStringLiteral("#C00000"));
    if (v >= 6)
        return QColor(QStringLiteral("#ED7D31"));
    if (v >= 4)
        return QColor(QStringLiteral("#BF9000"));
    return QColor(QStringLiteral("#548235"));
}

QColor text_colour_on(const QColor& background)
{
    const double luminance =
        0.299 * background.red() + 0.587 * background.green() + 0.114 * background.blue();
    return QColor(luminance > 150 ? QStringLiteral("#1c2733") : QStringLiteral("#ffffff"));
}

}  // namespace kvr::gui
