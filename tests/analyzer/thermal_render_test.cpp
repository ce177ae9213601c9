/*
 * Checks how a temperature matrix becomes a coloured picture: palette tables, tone equalisation,
 * the temperature window, isotherm tinting and the colour scale. Small matrices, built by hand as
 * single rows or one uniform field, go through the renderer, and single pixels are read back as
 * RGB triples. Expected colours are either palette stops or values worked out in the test, so a
 * change in rounding or clamping shows up as an exact mismatch. Several tests compare two routes
 * to one result, such as tinting during rendering against tinting afterwards, because both have to
 * stay in step.
 */
#include "analyzer/thermal_render.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kvr::analyzer {
namespace {

using decode::TempMatrix;
using Rgb = std::array<uint8_t, 3>;

// Takes over the values without checking them, so the caller must pass exactly w * h numbers.
TempMatrix field(int w, int h, std::vector<double> v)
{
    TempMatrix m;
    m.W = w;
    m.H = h;
    m.data = std::move(v);
    return m;
}

TempMatrix row(std::vector<double> v)
{
    // The width is read before the move. Inside the call the order of evaluating arguments is
    // unspecified, and a vector already moved from could report a width of 0.
    const int w = static_cast<int>(v.size());
    return field(w, 1, std::move(v));
}

Rgb px(const QImage& img, int x, int y = 0)
{
    // Assumes three bytes per pixel in R, G, B order. Going through the scan line matters because
    // QImage pads rows to four bytes: five pixels take 15 bytes but the row occupies 16.
    const uchar* p = img.constScanLine(y) + 3 * x;
    return {p[0], p[1], p[2]};
}

TEST(PaletteLut, EndsAreTheFirstAndLastStops)
{
    struct Case {
        const char* name;
        Rgb first, last;
    } cases[] = {
        {"Iron", {0, 0, 30}, {255, 255, 235}},
        {"White-hot", {0, 0, 0}, {255, 255, 255}},
        {"Black-hot", {255, 255, 255}, {0, 0, 0}},
        {"Rainbow", {0, 0, 140}, {200, 0, 0}},
        {"Arctic", {0, 0, 0}, {255, 255, 255}},
        {"no such palette", {0, 0, 30}, {255, 255, 235}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case shows the fallback: an unknown name yields a table with Iron's ends
        // instead of an error.
        const Lut& lut = palette_lut(c.name);
        EXPECT_EQ(lut[0], c.first);
        EXPECT_EQ(lut[255], c.last);
    }
    EXPECT_EQ(PALETTES(), (std::vector<std::string>{"Iron", "White-hot", "Black-hot", "Rainbow",
                                                    "Arctic"}));
}

TEST(PaletteLut, InterpolatesBetweenStopsAndTruncates)
{
    // Iron between 0.4 (135,20,110) and 0.58 (210,60,60) at t = 128/255.
    const double t = 128.0 / 255.0;
    // Here t is 0.50196 and f is 0.56645, so the channels come to 177.48, 42.66 and 81.68. The
    // table must hold 177, 42 and 81; rounding would give 43 and 82, which is how this case tells
    // the two apart.
    const double f = (t - 0.4) / 0.18;
    const Lut& lut = palette_lut("Iron");
    EXPECT_EQ(lut[128][0], static_cast<int>(135 + 75 * f));
    EXPECT_EQ(lut[128][1], static_cast<int>(20 + 40 * f));
    EXPECT_EQ(lut[128][2], static_cast<int>(110 - 50 * f));
    // White-hot is a grey ramp that never runs ahead of the index.
    const Lut& grey = palette_lut("White-hot");
    // One step of slack below the index is allowed because a product such as i / 255 * 255 can
    // land just under i and then be truncated to i - 1.
    for (int i = 0; i < 256; ++i) {
        EXPECT_GE(grey[i][0], i - 1) << i;
        EXPECT_LE(grey[i][0], i) << i;
        EXPECT_EQ(grey[i][0], grey[i][2]);
    }
}

TEST(PlateauNorm, CrowdedBinIsLimitedToTwiceTheMeanCount)
{
    // Half the pixels sit at 10 °C, the other half spread one per bin: the
    // crowded bin counts as 2/512 of the total, the same as each single
    // pixel bin after limiting, so it gets 1/51 of the tone range instead of
    // the half that plain equalisation would give it.
    std::vector<double> v(50, 10.0);
    // The 0.2 °C steps are about ten bins wide (10 / 512 is roughly 0.02), so no two values share
    // a bin and 51 bins are occupied. The mean count is 100 / 512, about 0.2, and twice that is
    // below one pixel, so each occupied bin is cut to the same weight.
    for (int i = 1; i <= 50; ++i)
        v.push_back(10.0 + i * 0.2);
    const TempMatrix m = row(v);
    const std::vector<double> tone = _plateau_norm(m, 10.0, 20.0);
    ASSERT_EQ(tone.size(), v.size());
    EXPECT_NEAR(tone[0], 1.0 / 51.0, 1e-12);
    // Index 50 is the first spread value, 10.2 °C, in the second occupied bin, so it has
    // accumulated two of the 51 shares.
    EXPECT_NEAR(tone[50], 2.0 / 51.0, 1e-12);
    EXPECT_DOUBLE_EQ(tone.back(), 1.0);
}

TEST(PlateauNorm, WindowEndsAndOutsidePixels)
{
    const TempMatrix m = row({-5.0, 0.0, 2.0, 4.0, 6.0, 8.0, 10.0, 30.0});
    const std::vector<double> tone = _plateau_norm(m, 0.0, 10.0);
    EXPECT_GT(tone[1], 0.0) << "the coldest occupied bin maps to its own share";
    EXPECT_EQ(tone[0], tone[1]) << "below lo reads as the lowest bin";
    EXPECT_DOUBLE_EQ(tone[6], 1.0);
    EXPECT_DOUBLE_EQ(tone[7], 1.0);
    // Starts at 1 because the first pair was already found equal; from there tone may stay level
    // but must not fall as temperature rises.
    for (size_t i = 1; i + 1 < tone.size(); ++i)
        EXPECT_LE(tone[i], tone[i + 1]);
}

TEST(PlateauNorm, NothingCountedFallsBackToLinearRamp)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With only NaN there is no count to divide by. The result must still hold one tone per pixel,
    // and NaN must stay NaN instead of turning into a colour position.
    const TempMatrix m = row({nan, nan});
    const std::vector<double> tone = _plateau_norm(m, 0.0, 10.0);
    ASSERT_EQ(tone.size(), 2u);
    EXPECT_TRUE(std::isnan(tone[0]));
}

TEST(TempToRgb, UniformFieldWithAutoWindowIsTheLastStop)
{
    const TempMatrix m = field(4, 3, std::vector<double>(12, 37.25));
    // A field without spread would give a window of zero width, so the upper end is raised by 0.5
    // °C.
    const auto [lo, hi] = auto_span(m);
    EXPECT_DOUBLE_EQ(lo, 37.25);
    EXPECT_DOUBLE_EQ(hi, 37.75);
    // Equalisation is on by default, and the single occupied bin holds the whole share, so its
    // tone is 1.0. A linear ramp would put 37.25 at the bottom of the window and show the first
    // stop instead.
    const QImage img = temp_to_rgb(m, "Iron", lo, hi);
    ASSERT_EQ(img.size(), QSize(4, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(px(img, x, y), (Rgb{255, 255, 235}));
}

TEST(TempToRgb, DegenerateAndInvertedWindowsRender)
{
    const TempMatrix m = row({5.0, 5.0, 6.0, 4.0});
    // The first window has no width and the second is upside down. In both the 6.0 pixel is the
    // hottest, so it has to come out white whatever window the renderer settles on.
    for (auto [lo, hi] : {std::pair{5.0, 5.0}, std::pair{6.0, 4.0}}) {
        SCOPED_TRACE(lo);
        const QImage img = temp_to_rgb(m, "White-hot", lo, hi);
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(px(img, 2), (Rgb{255, 255, 255}));
    }
}

TEST(TempToRgb, PaletteEndsAndUnknownPalette)
{
    const TempMatrix m = row({0.0, 5.0, 10.0, 12.0});
    const QImage iron = temp_to_rgb(m, "Iron", 0.0, 10.0);
    EXPECT_EQ(px(iron, 2), (Rgb{255, 255, 235}));
    EXPECT_EQ(px(iron, 3), (Rgb{255, 255, 235}));
    // QImage equality compares the pixels, so the unknown name must match Iron everywhere, not
    // just at the ends.
    EXPECT_EQ(temp_to_rgb(m, "Purple-ish", 0.0, 10.0), iron);
    // The last argument turns equalisation off, which makes the tone a plain position in the
    // window. That is what allows black and white to be expected exactly at 0 and 12 °C.
    const QImage linear = temp_to_rgb(m, "Black-hot", 0.0, 10.0, false);
    EXPECT_EQ(px(linear, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(px(linear, 3), (Rgb{0, 0, 0}));
    const Rgb mid = px(linear, 1);
    // 5 °C is halfway, 0.5 * 255 = 127.5, and truncation selects entry 127; rounding would select
    // 128.
    EXPECT_EQ(mid, palette_lut("Black-hot")[127]);
}

TEST(TempToRgb, NonFinitePixelsDoNotDisturbTheRest)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const TempMatrix clean = row({1.0, 2.0, 3.0, 4.0});
    const TempMatrix dirty = row({1.0, 2.0, 3.0, 4.0, nan, -inf});
    const QImage a = temp_to_rgb(clean, "Rainbow", 1.0, 4.0);
    const QImage b = temp_to_rgb(dirty, "Rainbow", 1.0, 4.0);
    ASSERT_FALSE(b.isNull());
    // -inf is clipped to lo and counted, so only compare the hot end.
    EXPECT_EQ(px(a, 3), px(b, 3));
    // Both ends must be finite even with NaN and -inf in the data, since a NaN end would carry
    // into the scaling of ordinary pixels.
    const auto [lo, hi] = auto_span(dirty);
    EXPECT_TRUE(std::isfinite(lo) && std::isfinite(hi));
}

// The scale's colour of each pixel's own temperature is the colour that
// pixel has in the picture: the bar drawn from the scale then reads true.
TEST(ColourScale, GivesEveryPixelItsColourInThePicture)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Mostly cold with a few hot pixels, values outside the window and NaN:
    // equalisation moves colours far from where a linear palette puts them.
    std::vector<double> v;
    // These 200 pixels lie between 20.00 and 23.98 °C, which is under 4 of the 60 degrees in the
    // first window.
    for (int i = 0; i < 200; ++i)
        v.push_back(20.0 + 0.02 * i);
    for (double t : {41.5, 55.0, 64.9, 80.0, 95.0, 12.0, nan, 37.777})
        v.push_back(t);
    const TempMatrix skewed = row(v);
    struct Case {
        const char* name;
        const char* palette;
        double lo, hi;
        bool equalize;
    };
    const Case cases[] = {
        {"equalised", "Iron", 20.0, 80.0, true},
        {"linear", "Rainbow", 20.0, 80.0, false},
        {"degenerate window", "Arctic", 30.0, 30.0, true},
        {"unknown palette", "No-such", 15.0, 70.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage img = temp_to_rgb(skewed, c.palette, c.lo, c.hi, c.equalize);
        const ColourScale scale(skewed, c.palette, c.lo, c.hi, c.equalize);
        // The matrix has one row, so x indexes both the values and the picture. NaN and values
        // outside the window are compared too: the scale must pick the same colour for them as the
        // renderer.
        for (int x = 0; x < skewed.W; ++x) {
            SCOPED_TRACE(v[static_cast<size_t>(x)]);
            EXPECT_EQ(scale.colour(v[static_cast<size_t>(x)]), px(img, x));
        }
    }
    // Not the linear palette: 41.5 °C sits a third of the way up the window,
    // but above all the crowded cold pixels in tone.
    const ColourScale iron(skewed, "Iron", 20.0, 80.0);
    // The cold pixels fill about 34 bins and the limit gives each occupied bin the same weight.
    // 41.5 °C is then near the 36th of some 39 shares, a tone of about 0.92, while a linear ramp
    // would give 0.36.
    EXPECT_GT(iron.tone(41.5), 0.8);
    EXPECT_EQ(iron.colour(80.0), palette_lut("Iron")[255]);
    EXPECT_EQ(iron.colour(200.0), palette_lut("Iron")[255]);
}

struct IsoCase {
    const char* name;
    nlohmann::json setting;
    std::vector<bool> selected;  // for the field 25, 30, 35, 40, 45
};

TEST(ApplyIsotherm, SelectsByModeAndThreshold)
{
    const TempMatrix m = row({25.0, 30.0, 35.0, 40.0, 45.0});
    // The limits are inclusive: "above 40" takes the 40 pixel and "below 30" the 30 pixel.
    // Reversed limits are put in order, a missing t2 falls back to t1 so only 35 matches, and mode
    // ignores letter case. Settings that cannot be used select nothing instead of failing.
    const IsoCase cases[] = {
        {"above", {{"mode", "above"}, {"t1", 40}}, {0, 0, 0, 1, 1}},
        {"below", {{"mode", "below"}, {"t1", 30}}, {1, 1, 0, 0, 0}},
        {"between reversed", {{"mode", "between"}, {"t1", 40}, {"t2", 30}}, {0, 1, 1, 1, 0}},
        {"mixed case", {{"mode", "Between"}, {"t1", 30.0}, {"t2", 40.0}}, {0, 1, 1, 1, 0}},
        {"between without t2", {{"mode", "BETWEEN"}, {"t1", 35}}, {0, 0, 1, 0, 0}},
        {"t1 as text", {{"mode", "above"}, {"t1", "44.5"}}, {0, 0, 0, 0, 1}},
        {"off", {{"mode", "off"}, {"t1", 30}}, {0, 0, 0, 0, 0}},
        {"empty mode", {{"mode", ""}, {"t1", 30}}, {0, 0, 0, 0, 0}},
        {"unknown mode", {{"mode", "sideways"}, {"t1", 30}}, {0, 0, 0, 0, 0}},
        {"no t1", {{"mode", "above"}}, {0, 0, 0, 0, 0}},
        {"t1 not a number", {{"mode", "above"}, {"t1", {1, 2}}}, {0, 0, 0, 0, 0}},
        {"not an object", nlohmann::json::array({"above", 30}), {0, 0, 0, 0, 0}},
    };
    const QImage base = temp_to_rgb(m, "Iron", 25.0, 45.0);
    for (const IsoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Isotherm> iso = isotherm_from_json(c.setting);
        // The tint is painted into the image in place, so each case starts from its own copy and
        // base stays available for the comparison.
        QImage img = base.copy();
        apply_isotherm(img, m, iso);
        // Passing the isotherm to the renderer must give the same pixels as tinting a finished
        // picture.
        EXPECT_EQ(temp_to_rgb(m, "Iron", 25.0, 45.0, true, iso), img);
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(px(img, x) != px(base, x), c.selected[x]) << "pixel " << x;
    }
}

TEST(ApplyIsotherm, TintIsAQuarterPaletteThreeQuartersIsothermTruncated)
{
    const TempMatrix m = row({0.0, 10.0});
    // Linear White-hot: 0 °C is black, 10 °C white.
    // Each setting selects both pixels.
    struct Case {
        Isotherm iso;
        Rgb on_black, on_white;
    } cases[] = {
        {{"above", -100.0, std::nullopt}, {0, 191, 79}, {63, 255, 143}},
        {{"below", 100.0, std::nullopt}, {48, 117, 191}, {111, 180, 255}},
        {{"between", -100.0, 100.0}, {191, 0, 160}, {255, 63, 224}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iso.mode);
        // Equalisation has to be off here, because with it the 0 °C pixel would get its own share
        // of the tone range and would not be black.
        QImage img = temp_to_rgb(m, "White-hot", 0.0, 10.0, false);
        apply_isotherm(img, m, c.iso);
        EXPECT_EQ(px(img, 0), c.on_black);
        EXPECT_EQ(px(img, 1), c.on_white);
    }
}

TEST(Isotherm, JsonRoundTrip)
{
    const Isotherm between{"between", 30.5, 41.0};
    // Goes through text and back, not just through JSON objects, so number formatting is covered
    // as well. The t2 key is written only when a second limit is set.
    EXPECT_EQ(to_json(between).dump(), R"({"mode":"between","t1":30.5,"t2":41.0})");
    EXPECT_EQ(isotherm_from_json(nlohmann::json::parse(to_json(between).dump())), between);
    const Isotherm above{"above", 50.0, std::nullopt};
    EXPECT_EQ(to_json(above).dump(), R"({"mode":"above","t1":50.0})");
    EXPECT_EQ(isotherm_from_json(nlohmann::json::parse(to_json(above).dump())), above);
    EXPECT_FALSE(isotherm_from_json(nlohmann::json(nullptr)));
}

TEST(AutoSpan, PercentilesIgnoreDeadPixels)
{
    std::vector<double> v;
    for (int i = 0; i < 100; ++i)
        v.push_back(i);
    const auto [lo, hi] = auto_span(row(v));
    // The ends are the 2nd and 99.5th percentiles, interpolated over positions 0 to 99: 0.02 * 99
    // = 1.98 and 0.995 * 99 = 98.505.
    EXPECT_DOUBLE_EQ(lo, 1.98);
    EXPECT_NEAR(hi, 98.505, 1e-12);

    std::vector<double> hot(1000, 20.0);
    for (size_t i = 0; i < hot.size(); ++i)
        hot[i] += (i % 100) * 0.1;
    // One dead pixel at each end of 1000 stays outside the percentiles, which leave out about 20
    // pixels at the bottom and 5 at the top.
    hot[7] = 1000.0;
    hot[8] = -273.0;
    const auto [l2, h2] = auto_span(row(hot));
    EXPECT_GT(l2, 19.0);
    EXPECT_LT(h2, 30.0);
}

TEST(AutoSpan, NarrowSpreadWidensFromTheExtremes)
{
    std::vector<double> v(1000, 20.0);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] += (i % 4) * 0.1;  // 20.0 .. 20.3
    v[0] = 19.0;                // single cold pixel below the 2nd percentile
    // The percentiles are only about 0.3 °C apart, which is too narrow, so the window is taken
    // from the true minimum and from the maximum plus 0.5. That is why the lone 19.0 pixel counts
    // here although the percentiles would skip it.
    const auto [lo, hi] = auto_span(row(v));
    EXPECT_DOUBLE_EQ(lo, 19.0);
    EXPECT_DOUBLE_EQ(hi, 20.3 + 0.5);
}

}  // namespace
}  // namespace kvr::analyzer
