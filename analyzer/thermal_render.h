#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QImage>

#include "decode/finding.h"

// Temperature fields to colour pictures: palettes, plateau equalisation,
// isotherm tint and the automatic display window. Plain functions without
// state; any thread may call them. The editor and the report call the same
// code, which is what makes both pictures identical.
namespace kvr::analyzer {

struct PaletteStop {
    double pos = 0;  // 0..1
    uint8_t r = 0, g = 0, b = 0;
};

struct Palette {
    std::string_view name;
    std::vector<PaletteStop> stops;
};

// The five palettes in chooser order; "Iron" first and the default.
// (Upper-case names drop the private underscore: _X is reserved in C++.)
const std::vector<Palette>& PALETTE_STOPS();
// Their names in the same order.
const std::vector<std::string>& PALETTES();
// True when `name` is one of PALETTES (exact spelling).
bool is_palette(std::string_view name);
// Stops of the named palette; "Iron"'s for an unknown name.
const std::vector<PaletteStop>& palette_stops(std::string_view name);

using Lut = std::array<std::array<uint8_t, 3>, 256>;
// 256-entry colour table of the named palette; "Iron"'s for an unknown name.
const Lut& palette_lut(std::string_view name);

constexpr double PLATEAU_K = 2.0;
constexpr int PLATEAU_BINS = 512;

// Isotherm setting. `mode` "above", "below" or "between" in any letter case;
// anything else (including "off" and "") tints nothing. A missing `t1`
// tints nothing; a missing `t2` equals `t1`.
struct Isotherm {
    std::string mode;
    std::optional<double> t1;
    std::optional<double> t2;
    bool operator==(const Isotherm&) const = default;
};

// The stored object {"mode", "t1"[, "t2"]}; t2 only for "between".
nlohmann::ordered_json to_json(const Isotherm& iso);
// Reads a stored isotherm; nothing when `j` is not an object, or names no
// active mode. Numbers given as numeric text are accepted. Never throws.
std::optional<Isotherm> isotherm_from_json(const nlohmann::json& j);
std::optional<Isotherm> isotherm_from_json(const nlohmann::ordered_json& j);

// Tint colour of an isotherm mode (lower-case), or nothing for other modes.
std::optional<std::array<uint8_t, 3>> ISO_COLORS(std::string_view mode);

// Plateau-equalised tone in [0, 1] of every pixel within [lo, hi]; hi > lo.
// Falls back to the linear ramp when no finite pixel was counted. A
// non-finite pixel takes the tone of the lowest bin.
std::vector<double> _plateau_norm(const decode::TempMatrix& temp, double lo, double hi,
                                  double k = PLATEAU_K, int bins = PLATEAU_BINS);

// Tints the pixels of `rgb` (RGB888, the field's size) that the isotherm
// selects, in place. Never fails: an absent, inactive or malformed setting, or
// an image of another size or format, leaves the image untouched.
QImage& apply_isotherm(QImage& rgb, const decode::TempMatrix& temp,
                       const std::optional<Isotherm>& iso);

// A new RGB888 image of the field's size. A window with hi <= lo is widened
// to lo + 1e-6. An empty field gives a null image.
QImage temp_to_rgb(const decode::TempMatrix& temp, std::string_view palette, double lo,
                   double hi, bool equalize = true,
                   const std::optional<Isotherm>& iso = std::nullopt);

// The colour a pixel of any temperature gets in temp_to_rgb(temp, palette,
// lo, hi, equalize) of this field, the isotherm tint aside: the equalisation
// is built from this field's histogram, so the same temperature takes another
// colour in another picture. Scale bars are drawn with it so that they read
// true against their picture. Keeps no reference to `temp`; any thread.
class ColourScale {
public:
    ColourScale(const decode::TempMatrix& temp, std::string_view palette, double lo, double hi,
                bool equalize = true);

    // Tone in [0, 1] of temperature `t` (clipped into the window); the
    // lowest bin's tone for NaN.
    double tone(double t) const;
    std::array<uint8_t, 3> colour(double t) const;
    // The window as temp_to_rgb uses it (a degenerate one widened).
    double lo() const { return m_lo; }
    double hi() const { return m_hi; }

private:
    double m_lo = 0;
    double m_hi = 1;
    const Lut* m_lut = nullptr;
    std::vector<double> m_cdf;  // empty: the linear ramp
};

// Default display window: the 2nd and 99.5th percentiles of the finite
// pixels, or (min, max + 0.5) when they lie closer than 0.5 °C. A field
// without finite pixels gives (0, 0.5).
std::pair<double, double> auto_span(const decode::TempMatrix& temp, double p_lo = 2.0,
                                    double p_hi = 99.5);

}  // namespace kvr::analyzer
