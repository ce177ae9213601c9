#pragma once

#include <QString>

class QApplication;

// The two colour themes of the application and the style sheet made from
// them. Which theme the user chose is the settings store's business; callers
// pass the name in. GUI thread only.
namespace kvr::gui {

struct Palette {
    const char* bg;
    const char* panel;
    const char* accent;
    const char* field;
    const char* text;
    const char* disabled_text;
    const char* btn_bg;
    const char* btn_text;
    const char* btn_hover;
    // The keyboard focus ring: it must stand out against the buttons, the
    // fields and the background alike, which no colour of the other keys
    // does in both themes (the light theme's accent is as dark as its
    // buttons).
    const char* focus;
    // Secondary text (hints, status lines, notes) on bg or field: readable
    // at 4.5:1, which disabled_text is not meant to be (the light theme's
    // is 2.9:1 on its background).
    const char* muted;
    // The Enter-key button hovered: a step from the accent of about the
    // size of btn_bg to btn_hover, in whichever direction keeps its caption
    // (field) readable; the light accent cannot get lighter under it.
    const char* default_hover;
};

inline constexpr Palette DARK{"#102a43", "#1d3a5f", "#2e9fde", "#16263c", "#e6edf5",
                              "#9fb3c8", "#234a72", "#ffffff", "#2d5d8f",
                              "#f7c948", "#9fb3c8", "#5ab4e8"};
inline constexpr Palette LIGHT{"#e7ecf2", "#b3c4d8", "#1b6fb0", "#ffffff", "#0f2742",
                               "#7c8ca0", "#1d3a5f", "#ffffff", "#27507e",
                               "#e8590c", "#52647a", "#165a8f"};

// Colours of the dark theme used by hand-drawn parts (splash, badges).
inline constexpr const char* NAVY = "#102a43";
inline constexpr const char* NAVY_LIGHT = "#1d3a5f";
inline constexpr const char* ACCENT = "#2e9fde";
inline constexpr const char* PANEL_BG = "#16263c";
inline constexpr const char* TEXT_LIGHT = "#e6edf5";

// The application style sheet for one palette.
QString build_style(const Palette& palette);
// LIGHT for the theme name "Light" (exactly), DARK for any other text.
const Palette& palette_for(const QString& theme_name);
// Sets the sheet on the application, then on every top-level window that
// carries a sheet of its own, so a theme change shows at once.
void apply_style(QApplication& app, const QString& qss);

}  // namespace kvr::gui
