#include "app/app_gui.h"

#include <exception>

#include <QApplication>

#include "app/app_settings.h"

namespace kvr::app {

const Palette& current_palette()
{
    try {
        return gui::palette_for(AppSettings().get_string(QStringLiteral("appearance/theme")));
    } catch (const std::exception&) {
        // An unreadable store leaves the program usable in its default look.
        return DARK;
    }
}

QString current_qss() { return build_style(current_palette()); }

void apply_theme(QApplication& app) { gui::apply_style(app, current_qss()); }

}  // namespace kvr::app
