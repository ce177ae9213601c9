#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QImage>

#include "analyzer/image_state.h"
#include "analyzer/marker.h"
#include "base/units.h"
#include "decode/finding.h"

// The thermal picture of a report page: the photograph rendered afresh from
// its temperatures (never the camera's JPEG with its burned-in overlay),
// 1100 pixels wide, with markers, readings, a measurement panel, a scale bar
// and the contractor's logo laid over it.
//
// Text needs a QGuiApplication (any platform, "offscreen" included). Any
// thread may call these functions; they draw only on plain images.
namespace kvr::report {

inline constexpr int OVERLAY_WIDTH = 1100;

// The photograph has no temperature matrix; callers fall back to the
// photograph itself or a plain thumbnail.
class NoRadiometricData : public std::runtime_error {
public:
    NoRadiometricData() : std::runtime_error("no radiometric data to render") {}
};

// What the picture takes from the photograph besides its temperatures.
struct OverlaySource {
    decode::TempMatrix temp;
    // The camera's own display window (lo, hi) in °C.
    std::optional<std::pair<double, double>> camera_range;
    // The FLIR tag DateTimeOriginal as ExifTool prints it; "" when absent.
    std::string date_time_original;
    // The logo to watermark with; empty for none.
    std::filesystem::path logo;
};

// Draws the picture (RGB888, 1100 pixels wide, the photograph's aspect).
// Markers are in temperature-matrix pixels; boxes that cover no two-by-two
// block are left out. A null image only for an empty matrix.
QImage draw_marker_overlay(const OverlaySource& source, const std::vector<analyzer::Marker>& markers,
                           const std::optional<analyzer::RenderOptions>& render,
                           const std::optional<units::Units>& units);

// The display window (lo, hi) in °C the picture is coloured with: the render
// options' "lo" and "hi" when both are set, else the camera's window, else
// the first measurable box's 2nd to 99.5th percentiles when they span at least
// 1 °C, else the automatic window of the whole field.
std::pair<double, double> overlay_window(const OverlaySource& source,
                                         const std::vector<analyzer::Marker>& markers,
                                         const std::optional<analyzer::RenderOptions>& render);

// One row of the measurement panel: a heading ("Bx1"), a reading ("Max" and
// its value without unit) or the small capture-time row.
struct PanelRow {
    enum Kind { Heading, Line, Small };
    Kind kind = Line;
    std::string text;
    std::string value;
    bool operator==(const PanelRow&) const = default;
};
std::vector<PanelRow> overlay_panel_rows(const OverlaySource& source,
                                         const std::vector<analyzer::Marker>& markers,
                                         const std::optional<analyzer::RenderOptions>& render,
                                         const std::optional<units::Units>& units);

// "2024-05-01  12:07 AM" from a capture time "2024:05:01 00:07:00[...]";
// "" for any other text.
std::string capture_time_text(const std::string& date_time_original);

// How encode_png prepares the rows for deflate: the "Up" filter, which
// suits smooth renderings, or none, which deflates a fifth faster into a
// file often larger (for pictures that only the program reads back).
enum class PngRows { up, unfiltered };

// The picture as PNG bytes (8-bit RGB, or RGBA when it has an alpha
// channel); "" for a null picture. `compression` is the deflate level 0..9.
std::string encode_png(const QImage& picture, int compression = 1, PngRows rows = PngRows::up);

// Encodes the picture as PNG into `out_png` (through a temporary sibling).
// Throws std::runtime_error naming the file when it cannot be written.
// `compression` is the deflate level 0..9.
void save_overlay_png(const QImage& picture, const std::filesystem::path& out_png,
                      int compression = 1);

// The report's picture of a photograph, as render_marker_overlay writes it
// (opaque, in QImage's 32-bit RGB format). Throws NoRadiometricData when the
// photograph has no temperatures.
QImage draw_photo_overlay(const std::filesystem::path& path, const std::vector<analyzer::Marker>& markers,
                          const std::optional<analyzer::RenderOptions>& render,
                          const std::optional<units::Units>& units,
                          const std::optional<std::filesystem::path>& logo = std::nullopt);

// The report's picture of a photograph written to `out_png`, which is
// returned. The temperatures come from the photograph at the render
// options' emissivity; the logo is `logo` when given (none when empty), else
// the branding store's overlay logo.
// Throws NoRadiometricData when the photograph has no temperatures, and
// std::runtime_error when the file cannot be written.
std::filesystem::path render_marker_overlay(const std::filesystem::path& path,
                                            const std::vector<analyzer::Marker>& markers,
                                            const std::optional<analyzer::RenderOptions>& render,
                                            const std::filesystem::path& out_png,
                                            const std::optional<units::Units>& units,
                                            const std::optional<std::filesystem::path>& logo = std::nullopt);

// The font families text is drawn with: Liberation Sans (or Arial) when a
// font file is found, else the application's default font. First call
// registers the fonts.
struct OverlayFonts {
    QString regular;
    QString bold;
    bool found = false;  // a TrueType file was found and loaded
};
const OverlayFonts& overlay_fonts();

}  // namespace kvr::report
