#pragma once

#include "gui/guarded_dialog.h"
#include "gui/icons.h"
#include "gui/severity_colours.h"
#include "gui/splash.h"
#include "gui/theme.h"
#include "gui/window_helpers.h"

class QApplication;

// The GUI support library as the application uses it: the theme the user
// chose in the settings store, and the shared helpers under their short
// names inside the application's namespace. GUI thread only.
namespace kvr::app {

using gui::_dlg_defaults;
using gui::_force_foreground;
using gui::_svg_icon;
using gui::_UnsavedGuard;
using gui::ACCENT;
using gui::build_style;
using gui::busy_cursor;
using gui::criticality_colour;
using gui::DARK;
using gui::fit_rect;
using gui::fit_window;
using gui::GuardedDialog;
using gui::ICON_BUILD;
using gui::ICON_EXCEL;
using gui::ICON_PHOTO;
using gui::LIGHT;
using gui::NAVY;
using gui::NAVY_LIGHT;
using gui::Palette;
using gui::PANEL_BG;
using gui::set_line_icon;
using gui::severity_colour;
using gui::show_not_available;
using gui::StartupSplash;
using gui::TEXT_LIGHT;

// LIGHT when "appearance/theme" is "Light", else DARK (also when the setting
// cannot be read).
const Palette& current_palette();
QString current_qss();
// Sets the chosen sheet on the application and on every top-level window
// that carries a sheet of its own, so a theme change shows at once.
void apply_theme(QApplication& app);

}  // namespace kvr::app
