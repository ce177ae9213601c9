/*
 * Turns a temperature matrix into an RGB888 picture, and tells which colour a single temperature
 * takes in that picture. temp_to_rgb first settles the window, then gives each pixel a tone,
 * through a plateau-limited histogram or along a straight ramp, and uses the tone as an index into
 * a 256-entry colour table; the isotherm tint goes on last. ColourScale repeats the window,
 * histogram and index steps, so a change to one path has to be made in the other too. The palette
 * tables are static, built on first use and only read afterwards.
 */
#include "analyzer/thermal_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kvr::analyzer {

namespace {

using base::lower_ascii;

using decode::TempMatrix;

// Float-to-index conversion that never hits undefined behaviour on NaN or
// out-of-range values; NaN goes to 0 like numpy's clip of a cast NaN.
inline int clamp_index(double f, int top)
{
    // The negated test also catches NaN, because every comparison with NaN is false; `f < 0.0`
    // would let it reach the cast.
    if (!(f >= 0.0))
        return 0;
    // Compared before the cast, so infinity and values beyond the range of int end at `top` as
    // well.
    if (f >= top)
        return top;
    return static_cast<int>(f);
}

// Samples the stops at 256 evenly spaced positions and interpolates each channel by itself. The
// stops must not be empty and must ascend by position. Entry 25 of "Iron" has t = 0.098, between
// the stops at 0 and 0.2, and comes out as (24, 5, 59) after truncation.
Lut build_lut(const std::vector<PaletteStop>& stops)
{
    Lut lut{};
    for (int i = 0; i < 256; ++i) {
        // numpy's linspace(0, 1, 256): i * (1/255), the last one exactly 1.
        const double t = (i == 255) ? 1.0 : i * (1.0 / 255.0);
        for (int c = 0; c < 3; ++c) {
            auto chan = [c](const PaletteStop& s) {
                return static_cast<double>(c == 0 ? s.r : c == 1 ? s.g : s.b);
            };
            double v;
            if (t <= stops.front().pos) {
                v = chan(stops.front());
            } else if (t >= stops.back().pos) {
                v = chan(stops.back());
            } else {
                size_t j = 0;
                // Ends on the last stop at or before t. The branches above have dealt with both
                // ends, so stop j + 1 exists and lies strictly beyond t, which keeps the slope's
                // divisor above zero.
                while (j + 1 < stops.size() && stops[j + 1].pos <= t)
                    ++j;
                if (t == stops[j].pos) {
                    v = chan(stops[j]);
                } else {
                    const double slope = (chan(stops[j + 1]) - chan(stops[j])) /
                                         (stops[j + 1].pos - stops[j].pos);
                    v = slope * (t - stops[j].pos) + chan(stops[j]);
                }
            }
            // The cast to uint8_t is undefined for a value that does not fit, so rounding noise
            // from the interpolation is cut off first.
            v = std::clamp(v, 0.0, 255.0);
            lut[i][c] = static_cast<uint8_t>(v);  // truncation: 127.9 -> 127
        }
    }
    return lut;
}

// Tone bin of a temperature: clipped into the window, then the factor
// B - 1 so the window's top lands in the last bin. NaN goes to bin 0.
inline uint16_t tone_bin_of(double v, double lo, double hi, int bins)
{
    // In a window of 20 to 40 with 512 bins, 30 gives 0.5 * 511 = 255.5 and so bin 255, while 40
    // gives 511. The result is 16 bits wide, so `bins` must not exceed 65536.
    if (std::isnan(v))
        return 0;
    // Infinities are clipped to the window's ends here, before the subtraction.
    v = v < lo ? lo : (v > hi ? hi : v);
    // Divide first: the window's top must give exactly 1 before scaling.
    return static_cast<uint16_t>(clamp_index((v - lo) / (hi - lo) * (bins - 1), bins - 1));
}

// The window temp_to_rgb colours with: a non-finite low end becomes 0, a
// degenerate one is widened by 1e-6.
inline std::pair<double, double> render_window(double lo, double hi)
{
    if (!std::isfinite(lo))
        lo = 0.0;
    // The negated comparison catches a NaN `hi`, and the finite test an infinite one. (NaN, 40)
    // becomes (0, 40), and (30, 30) becomes (30, 30.000001).
    if (!(hi > lo) || !std::isfinite(hi - lo))
        hi = lo + 1e-6;
    return {lo, hi};
}

// One pass over the field: the tone bin (factor B - 1) of every pixel, and
// the normalised plateau-limited cumulative histogram (factor B, as numpy's
// histogram bins it). `cdf` is left empty when the linear ramp must be used.
struct Plateau {
    // One entry per pixel, row by row; empty when the caller asked for no pixel bins.
    std::vector<uint16_t> tone_bin;
    // Never decreases from bin to bin, and its last entry is 1.
    std::vector<double> cdf;
};

// Counts the pixels per bin, limits each count to a cap and sums the limited counts, so that a
// large even background cannot take up most of the tones. Needs hi > lo, at least one bin and a
// value for every pixel of the field.
Plateau plateau(const TempMatrix& temp, double lo, double hi, double k, int bins,
                bool pixel_bins = true)
{
    Plateau p;
    const size_t n = static_cast<size_t>(temp.W) * temp.H;
    if (pixel_bins)
        p.tone_bin.resize(n);
    std::vector<double> counts(static_cast<size_t>(bins), 0.0);
    std::vector<size_t> hist(static_cast<size_t>(bins), 0);
    const double span = hi - lo;
    const double norm = bins / span;
    const double step = span / bins;
    size_t total = 0;
    const double* src = temp.data.data();
    uint16_t* dst = p.tone_bin.data();
    for (size_t i = 0; i < n; ++i) {
        double v = src[i];
        if (dst)
            dst[i] = tone_bin_of(v, lo, hi, bins);
        // A NaN pixel already has tone bin 0 but is left out of the histogram and the total, so it
        // does not shift the tones of the others.
        if (std::isnan(v))
            continue;
        v = v < lo ? lo : (v > hi ? hi : v);
        // The limit is `bins`, not bins - 1: a value at the window's top gives exactly `bins` and
        // is moved into the last bin, which is closed on both sides.
        int b = clamp_index((v - lo) * norm, bins);
        if (b == bins)
            b = bins - 1;
        // numpy corrects the computed bin against the exact edges.
        if (v < lo + b * step && b > 0)
            --b;
        else if (b < bins - 1 && v >= lo + (b + 1) * step)
            ++b;
        ++hist[static_cast<size_t>(b)];
        ++total;
    }
    if (total == 0)
        return p;
    // The cap is k times the mean count per bin. 1000 counted pixels in 512 bins with k = 2 give
    // 3.90625, so a bin holding 400 pixels adds no more than 3.90625 to the sum.
    const double cap = k * static_cast<double>(total) / bins;
    double cum = 0;
    p.cdf.resize(static_cast<size_t>(bins));
    for (int b = 0; b < bins; ++b) {
        cum += std::min(static_cast<double>(hist[static_cast<size_t>(b)]), cap);
        p.cdf[static_cast<size_t>(b)] = cum;
    }
    // A k of zero or less leaves no positive sum to divide by; the empty result sends the callers
    // to the linear ramp.
    if (!(cum > 0)) {
        p.cdf.clear();
        return p;
    }
    for (double& c : p.cdf)
        c /= cum;
    return p;
}

inline double linear_tone(double v, double lo, double hi)
{
    const double t = (v - lo) / (hi - lo);
    // NaN is handed on as it is; callers that need a table index pass the result through
    // clamp_index, which makes it 0.
    if (std::isnan(t))
        return t;
    return std::clamp(t, 0.0, 1.0);
}

// numpy's linear percentile of sorted data: lerp with the symmetric form for
// fractions at or above one half.
double lerp_np(double a, double b, double t)
{
    // The form anchored at b gives exactly b for t = 1, which a + d * t can miss by rounding.
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

// Reorders `v`, which must not be empty: n - 1 would wrap around. For 10, 20, 30, 40, 50 and p = 2
// the position is 0.02 * 4 = 0.08, so the result lies 0.08 of the way from 10 to 20, at 10.8.
double percentile_of(std::vector<double>& v, double p)
{
    const size_t n = v.size();
    const double pos = p / 100.0 * static_cast<double>(n - 1);
    size_t i = static_cast<size_t>(std::floor(pos));
    if (i >= n - 1)
        i = n - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    const double a = v[i];
    const double frac = pos - static_cast<double>(i);
    if (i + 1 >= n || frac <= 0.0)
        return a;
    // After nth_element everything behind index i is at least v[i], so the smallest value there is
    // the next one in sorted order. This saves a full sort.
    const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end());
    return lerp_np(a, b, frac);
}

template <typename Json>
std::optional<double> json_number(const Json& j)
{
    if (j.is_number())
        return j.template get<double>();
    if (j.is_string()) {
        const std::string s = j.template get<std::string>();
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        // Text without a leading number leaves `end` at the start, and "nan" or "inf" fails the
        // finite test. Trailing blanks are accepted but no other rest: "42.5 " is read, "42.5 C"
        // is not.
        if (end != s.c_str() && std::isfinite(v)) {
            while (*end == ' ' || *end == '\t')
                ++end;
            if (*end == '\0')
                return v;
        }
    }
    return std::nullopt;
}

// A template because the two JSON classes have different iterator types. An isotherm whose t1 is
// missing or unreadable is still returned; apply_isotherm then tints nothing.
template <typename Json>
std::optional<Isotherm> iso_from(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    auto m = j.find("mode");
    if (m == j.end() || !m->is_string())
        return std::nullopt;
    Isotherm iso;
    // Stored trimmed and in lower case, so the comparison with "between" below and the colour
    // lookup can be exact.
    iso.mode = lower_ascii(base::trim(m->template get<std::string>()));
    if (!ISO_COLORS(iso.mode))
        return std::nullopt;
    if (auto t = j.find("t1"); t != j.end())
        iso.t1 = json_number(*t);
    if (auto t = j.find("t2"); t != j.end() && iso.mode == "between")
        iso.t2 = json_number(*t);
    return iso;
}

}  // namespace

const std::vector<Palette>& PALETTE_STOPS()
{
    // The stops of each palette ascend from 0 to 1, as build_lut needs. The order of the palettes
    // matters as well: palette_lut pairs tables with palettes by index, and the first entry
    // answers for unknown names.
    static const std::vector<Palette> palettes = {
        {"Iron",
         {{0.0, 0, 0, 30},
          {0.2, 50, 12, 90},
          {0.4, 135, 20, 110},
          {0.58, 210, 60, 60},
          {0.76, 245, 130, 20},
          {0.9, 255, 200, 30},
          {1.0, 255, 255, 235}}},
        {"White-hot", {{0.0, 0, 0, 0}, {1.0, 255, 255, 255}}},
        {"Black-hot", {{0.0, 255, 255, 255}, {1.0, 0, 0, 0}}},
        {"Rainbow",
         {{0.0, 0, 0, 140},
          {0.25, 0, 120, 255},
          {0.5, 0, 200, 120},
          {0.7, 220, 220, 0},
          {0.85, 255, 120, 0},
          {1.0, 200, 0, 0}}},
        {"Arctic",
         {{0.0, 0, 0, 0},
          {0.35, 0, 30, 120},
          {0.65, 0, 160, 220},
          {0.85, 140, 230, 255},
          {1.0, 255, 255, 255}}},
    };
    return palettes;
}

const std::vector<std::string>& PALETTES()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Palette& p : PALETTE_STOPS())
            out.emplace_back(p.name);
        return out;
    }();
    return names;
}

bool is_palette(std::string_view name)
{
    for (const Palette& p : PALETTE_STOPS())
        if (p.name == name)
            return true;
    return false;
}

const std::vector<PaletteStop>& palette_stops(std::string_view name)
{
    for (const Palette& p : PALETTE_STOPS())
        if (p.name == name)
            return p.stops;
    return PALETTE_STOPS().front().stops;
}

// The returned table lives as long as the program, which is why ColourScale can keep a plain
// pointer to it.
const Lut& palette_lut(std::string_view name)
{
    static const std::vector<Lut> luts = [] {
        std::vector<Lut> out;
        for (const Palette& p : PALETTE_STOPS())
            out.push_back(build_lut(p.stops));
        return out;
    }();
    const auto& all = PALETTE_STOPS();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].name == name)
            return luts[i];
    return luts.front();
}

// iso_from also uses this as its test for a known mode. A new mode needs a colour here and a
// branch in apply_isotherm, where whatever is not "above" or "below" is handled as a band.
std::optional<std::array<uint8_t, 3>> ISO_COLORS(std::string_view mode)
{
    if (mode == "above")
        return std::array<uint8_t, 3>{0, 255, 106};
    if (mode == "below")
        return std::array<uint8_t, 3>{64, 156, 255};
    if (mode == "between")
        return std::array<uint8_t, 3>{255, 0, 214};
    return std::nullopt;
}

nlohmann::ordered_json to_json(const Isotherm& iso)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mode"] = iso.mode;
    if (iso.t1)
        j["t1"] = *iso.t1;
    // A missing t2 is written as t1, so "between" with only t1 = 60 is stored as 60 to 60 and does
    // not compare equal to the original when read back.
    if (lower_ascii(iso.mode) == "between" && (iso.t2 || iso.t1))
        j["t2"] = iso.t2 ? *iso.t2 : *iso.t1;
    return j;
}

std::optional<Isotherm> isotherm_from_json(const nlohmann::json& j) { return iso_from(j); }
std::optional<Isotherm> isotherm_from_json(const nlohmann::ordered_json& j) { return iso_from(j); }

std::vector<double> _plateau_norm(const TempMatrix& temp, double lo, double hi, double k,
                                  int bins)
{
    std::vector<double> out;
    if (temp.empty() || bins < 1)
        return out;
    const size_t n = static_cast<size_t>(temp.W) * temp.H;
    out.resize(n);
    // lo and hi are used as given; render_window is not applied here as it is in temp_to_rgb.
    const Plateau p = plateau(temp, lo, hi, k, bins);
    if (p.cdf.empty()) {
        for (size_t i = 0; i < n; ++i)
            out[i] = linear_tone(temp.data[i], lo, hi);
        return out;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = p.cdf[p.tone_bin[i]];
    return out;
}

QImage& apply_isotherm(QImage& rgb, const TempMatrix& temp, const std::optional<Isotherm>& iso)
{
    // The size check is also what keeps the row and pixel offsets below inside the image.
    if (!iso || !iso->t1 || temp.empty() || rgb.format() != QImage::Format_RGB888 ||
        rgb.width() != temp.W || rgb.height() != temp.H)
        return rgb;
    const std::string mode = lower_ascii(base::trim(iso->mode));
    const auto colour = ISO_COLORS(mode);
    if (!colour)
        return rgb;
    double a = *iso->t1;
    double b = a;
    bool below = false;
    bool above = false;
    if (mode == "above") {
        above = true;
    } else if (mode == "below") {
        below = true;
    } else {
        // The two limits may come in either order: t1 = 80 and t2 = 60 select 60 to 80, both ends
        // included.
        const double t2 = iso->t2.value_or(a);
        b = std::max(a, t2);
        a = std::min(a, t2);
    }
    // The tint in single precision, as one table per channel.
    std::array<std::array<uint8_t, 256>, 3> tint{};
    // A quarter of the pixel's own colour stays visible. Under "above", grey (200, 200, 200)
    // becomes (50, 241, 129).
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            tint[c][v] = static_cast<uint8_t>(static_cast<float>(v) * 0.25f +
                                              static_cast<float>((*colour)[c]) * 0.75f);
    for (int y = 0; y < temp.H; ++y) {
        // QImage pads its rows to four bytes, so each row's address is asked for instead of
        // counted on from the last.
        uchar* line = rgb.scanLine(y);
        const double* row = temp.data.data() + static_cast<size_t>(y) * temp.W;
        for (int x = 0; x < temp.W; ++x) {
            const double t = row[x];
            // NaN fails each of these comparisons and is therefore never tinted.
            const bool hit = above ? t >= a : below ? t <= a : (t >= a && t <= b);
            if (!hit)
                continue;
            uchar* px = line + 3 * x;
            px[0] = tint[0][px[0]];
            px[1] = tint[1][px[1]];
            px[2] = tint[2][px[2]];
        }
    }
    return rgb;
}

QImage temp_to_rgb(const TempMatrix& temp, std::string_view palette, double lo, double hi,
                   bool equalize, const std::optional<Isotherm>& iso)
{
    if (temp.empty() || temp.data.size() < static_cast<size_t>(temp.W) * temp.H)
        return {};
    // Has to come before both tone paths, because each divides by hi - lo.
    std::tie(lo, hi) = render_window(lo, hi);
    const Lut& lut = palette_lut(palette);
    QImage img(temp.W, temp.H, QImage::Format_RGB888);
    if (img.isNull())
        return img;

    std::optional<Plateau> p;
    if (equalize) {
        p = plateau(temp, lo, hi, PLATEAU_K, PLATEAU_BINS);
        // Without a histogram, as when all pixels are NaN, the picture falls back to the linear
        // ramp.
        if (p->cdf.empty())
            p.reset();
    }
    if (p) {
        // Colour of each tone bin, so the pixel loop is a table lookup.
        std::vector<std::array<uint8_t, 3>> bin_rgb(PLATEAU_BINS);
        // A cumulative value of 0.5 gives 127.5 and so entry 127; the last bin, at 1, gives entry
        // 255.
        for (int b = 0; b < PLATEAU_BINS; ++b)
            bin_rgb[b] = lut[clamp_index(p->cdf[b] * 255.0, 255)];
        for (int y = 0; y < temp.H; ++y) {
            uchar* line = img.scanLine(y);
            const uint16_t* bins = p->tone_bin.data() + static_cast<size_t>(y) * temp.W;
            for (int x = 0; x < temp.W; ++x)
                std::memcpy(line + 3 * x, bin_rgb[bins[x]].data(), 3);
        }
    } else {
        for (int y = 0; y < temp.H; ++y) {
            uchar* line = img.scanLine(y);
            const double* row = temp.data.data() + static_cast<size_t>(y) * temp.W;
            for (int x = 0; x < temp.W; ++x)
                std::memcpy(line + 3 * x,
                            lut[clamp_index(linear_tone(row[x], lo, hi) * 255.0, 255)].data(), 3);
        }
    }
    // Comes last because the tint is blended with the colours already in the image.
    if (iso)
        apply_isotherm(img, temp, iso);
    return img;
}

ColourScale::ColourScale(const TempMatrix& temp, std::string_view palette, double lo, double hi,
                         bool equalize)
    : m_lut(&palette_lut(palette))
{
    // The window must be settled before the histogram is built over it.
    std::tie(m_lo, m_hi) = render_window(lo, hi);
    // No pixel bins are requested, since only the cumulative curve is kept.
    if (equalize && !temp.empty() && temp.data.size() >= static_cast<size_t>(temp.W) * temp.H)
        m_cdf = plateau(temp, m_lo, m_hi, PLATEAU_K, PLATEAU_BINS, false).cdf;
}

double ColourScale::tone(double t) const
{
    if (m_cdf.empty())
        return linear_tone(t, m_lo, m_hi);
    // Temperatures within one bin share a tone, just as pixels do; for a window of 20 to 40 a bin
    // is about 0.039 wide.
    return m_cdf[tone_bin_of(t, m_lo, m_hi, PLATEAU_BINS)];
}

std::array<uint8_t, 3> ColourScale::colour(double t) const
{
    // The same index temp_to_rgb takes, NaN included.
    return (*m_lut)[static_cast<size_t>(clamp_index(tone(t) * 255.0, 255))];
}

std::pair<double, double> auto_span(const TempMatrix& temp, double p_lo, double p_hi)
{
    std::vector<double> v;
    v.reserve(temp.data.size());
    double mn = INFINITY;
    double mx = -INFINITY;
    for (double t : temp.data) {
        if (!std::isfinite(t))
            continue;
        v.push_back(t);
        mn = std::min(mn, t);
        mx = std::max(mx, t);
    }
    if (v.empty())
        return {0.0, 0.5};
    // Both calls work on the same vector; the order the first one leaves behind does not matter to
    // the second.
    const double lo = percentile_of(v, p_lo);
    const double hi = percentile_of(v, p_hi);
    // Keeps a nearly even field from being stretched over the whole palette: pixels from 20.0 to
    // 20.3 give a window of 20.0 to 20.8.
    if (hi - lo < 0.5)
        return {mn, mx + 0.5};
    return {lo, hi};
}

}  // namespace kvr::analyzer
