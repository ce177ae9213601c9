/*
 * Checks the annotated thermal picture from the choice of temperature window to the finished PNG.
 * Most tests build a small synthetic temperature field, switch on just the layers they look at,
 * draw, and then probe single pixels at positions worked out from the scale of 1100 picture pixels
 * to the field's width. Panel rows, capture time and window choice are tested as plain values
 * without drawing. The last tests go through real files, and the panel's text is read back by OCR
 * where that is installed. Probe positions depend on the layout's margins and sizes, so a change
 * of layout means recalculating them.
 */
#include "report/marker_overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "analyzer/thermal_render.h"
#include "report/lanczos.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using analyzer::Marker;
using analyzer::OverlayShow;
using analyzer::RenderOptions;
using ::testing::HasSubstr;

// Text needs a QGuiApplication; the test environment runs it offscreen.
class Overlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::ensure_gui_app(); }
};

// Fills a matrix by calling f with the column first and the row second, both from 0. The storage
// is sized before the loops write into it.
decode::TempMatrix field(int w, int h, const std::function<double(int, int)>& f)
{
    decode::TempMatrix m{w, h, {}};
    m.data.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at(x, y) = f(x, y);
    return m;
}

// Sets the temperatures only. Camera window, capture time and logo keep their defaults until a
// test assigns them.
OverlaySource source_of(decode::TempMatrix m)
{
    OverlaySource s;
    s.temp = std::move(m);
    return s;
}

// The starting point for tests of one layer: they switch back on what they need, so a coloured
// pixel cannot come from some other layer.
OverlayShow all_off()
{
    OverlayShow s;
    s.box = s.spot = s.max = s.min = s.avg = s.panel = s.scale = s.logo = s.labels = false;
    return s;
}

// A uniform field in "Black-hot" renders black, so whatever is not black
// was drawn over it.
RenderOptions black(OverlayShow show, double scale = 1.0)
{
    RenderOptions r;
    r.palette = "Black-hot";
    r.show = show;
    r.overlay_scale = scale;
    return r;
}

// All three channels must be bright, so the red dot of the hottest pixel, about (225, 40, 40),
// does not pass for white.
bool whitish(QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200; }
// The tolerance applies to each channel separately and is inclusive; 0 asks for the exact colour.
bool near(QRgb c, int r, int g, int b, int tol = 12)
{
    return std::abs(qRed(c) - r) <= tol && std::abs(qGreen(c) - g) <= tol && std::abs(qBlue(c) - b) <= tol;
}

// The height follows from the width: 320 x 240 gives 1100 * 240 / 320 = 825, and 240 x 320 gives
// 1466.7, rounded to 1467. The 80 x 60 case shows that small fields are enlarged in the same way.
TEST_F(Overlay, AlwaysElevenHundredWideKeepingTheAspect)
{
    const std::pair<QSize, QSize> cases[] = {
        {{320, 240}, {1100, 825}}, {{640, 480}, {1100, 825}}, {{80, 60}, {1100, 825}},
        {{240, 320}, {1100, 1467}}, {{160, 128}, {1100, 880}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::to_string(in.width()) + "x" + std::to_string(in.height()));
        const auto src = source_of(field(in.width(), in.height(), [](int x, int y) { return 20.0 + x * 0.1 + y; }));
        const QImage img = draw_marker_overlay(src, {Marker::spot(5, 5), Marker::box(1, 1, 30, 20)}, std::nullopt,
                                               std::nullopt);
        EXPECT_EQ(img.size(), out);
        EXPECT_EQ(img.format(), QImage::Format_RGB888);
    }
}

TEST_F(Overlay, EverySwitchOffGivesThePlainPicture)
{
    // The field runs from 10 to 96.5 degrees, beyond the window of 15 to 60 at both ends, so
    // colours are compared at the clipped ends as well.
    const auto src = source_of(field(64, 48, [](int x, int y) { return 10.0 + x + 0.5 * y; }));
    RenderOptions r;
    r.show = all_off();
    r.palette = "Rainbow";
    r.lo = 15.0;
    r.hi = 60.0;
    const QImage drawn = draw_marker_overlay(src, {Marker::spot(5, 5), Marker::box(1, 1, 30, 20)}, r, std::nullopt);
    // The expected picture is coloured first and enlarged afterwards. Enlarging the temperatures
    // before colouring would give other pixels and fail the exact comparison below.
    const QImage plain =
        lanczos_resize(analyzer::temp_to_rgb(src.temp, "Rainbow", 15.0, 60.0), 1100, 825).convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(drawn, plain);
}

TEST_F(Overlay, SizeFactorIsClampedAndZeroMeansOne)
{
    const auto src = source_of(field(160, 120, [](int x, int y) { return 20.0 + 0.1 * x + 0.1 * y; }));
    const std::vector<Marker> markers = {Marker::spot(80, 60), Marker::box(10, 10, 50, 40)};
    auto draw = [&](std::optional<double> s) {
        RenderOptions r;
        r.overlay_scale = s;
        return draw_marker_overlay(src, markers, r, std::nullopt);
    };
    // Zero and an absent factor both draw at size 1, while other values are held between 0.5 and
    // 3: 5.0 draws as 3.0 and 0.2 as 0.5.
    EXPECT_EQ(draw(0.0), draw(1.0));
    EXPECT_EQ(draw(std::nullopt), draw(1.0));
    EXPECT_EQ(draw(5.0), draw(3.0));
    EXPECT_EQ(draw(0.2), draw(0.5));
    // Without this check the equalities above would also hold if the factor were ignored
    // altogether.
    EXPECT_NE(draw(1.3), draw(1.0));
}

TEST_F(Overlay, MarkersSitOnTheirMatrixPixels)
{
    // 320 wide: one matrix pixel is 1100 / 320 = 3.4375 picture pixels.
    const double sc = 1100.0 / 320;
    // A single warmer pixel makes the place of the maximum unambiguous.
    const auto src = source_of(field(320, 240, [](int x, int y) { return x == 50 && y == 40 ? 30.0 : 20.0; }));
    OverlayShow show = all_off();
    show.box = show.spot = show.max = true;
    const QImage img = draw_marker_overlay(src, {Marker::spot(100, 150), Marker::box(60, 70, 20, 30)},
                                           black(show), std::nullopt);
    ASSERT_FALSE(img.isNull());

    // Spot cross-hair centred on (100, 150) * sc, arms reaching 10 + 6 pixels.
    const int cx = static_cast<int>(100 * sc), cy = static_cast<int>(150 * sc);
    // The centre falls on picture pixel (343, 515), from 343.75 and 515.6 cut to whole numbers.
    // The probes 14 pixels out are still on the arms.
    EXPECT_TRUE(whitish(img.pixel(cx, cy)));
    EXPECT_TRUE(whitish(img.pixel(cx + 14, cy)));
    EXPECT_TRUE(whitish(img.pixel(cx - 14, cy)));
    EXPECT_TRUE(whitish(img.pixel(cx, cy + 14)));
    EXPECT_TRUE(whitish(img.pixel(cx, cy - 14)));
    // 20 pixels out is past the arm's reach of 16.
    EXPECT_FALSE(whitish(img.pixel(cx + 20, cy)));
    EXPECT_FALSE(whitish(img.pixel(cx + 5, cy + 5)));  // inside the ring, off the cross

    // Box outline on the sorted corners (20, 30)-(60, 70).
    EXPECT_TRUE(whitish(img.pixel(static_cast<int>(20 * sc), static_cast<int>(50 * sc))));
    EXPECT_TRUE(whitish(img.pixel(static_cast<int>(60 * sc), static_cast<int>(50 * sc))));
    // The top edge, probed at the middle of the box: column 137, row 103.
    EXPECT_TRUE(whitish(img.pixel(static_cast<int>(40 * sc), static_cast<int>(30 * sc))));
    // Column 85 is 17 pixels inside the left edge at 68, so this shows that the box is an outline
    // and not filled.
    EXPECT_FALSE(whitish(img.pixel(static_cast<int>(25 * sc), static_cast<int>(50 * sc))));

    // The hottest pixel (50, 40) carries the red dot.
    EXPECT_TRUE(near(img.pixel(static_cast<int>(50 * sc), static_cast<int>(40 * sc)), 225, 40, 40));
}

// Both markers leave no room on a side where a label could stand: the spot is 7 pixels from the
// right edge, and the box ends about 7 pixels above the bottom. The labels are looked for by
// counting white pixels where they should have gone, since their exact glyphs depend on the font.
TEST_F(Overlay, LabelsNearTheEdgesStayInsideThePicture)
{
    const auto src = source_of(field(160, 120, [](int, int) { return 20.0; }));
    OverlayShow show = all_off();
    show.spot = show.box = show.labels = true;
    // A spot on the right edge and a box along the bottom edge.
    const QImage img = draw_marker_overlay(src, {Marker::spot(159, 5), Marker::box(2, 100, 40, 119)},
                                           black(show), std::nullopt);
    const double sc = 1100.0 / 160;
    // Counts white pixels in a rectangle whose right and bottom limits are excluded. The limits
    // are cut to the picture, so a search area may reach past an edge without reading outside it.
    auto white_in = [&](int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(img.height(), y1); ++y)
            for (int x = std::max(0, x0); x < std::min(img.width(), x1); ++x)
                n += whitish(img.pixel(x, y));
        return n;
    };
    // The spot's label moved to the left of its cross-hair.
    const int cx = static_cast<int>(159 * sc);
    // The area ends 20 pixels left of the centre, beyond the cross-hair's 16 pixel arm, so the arm
    // itself is not counted as text.
    EXPECT_GT(white_in(cx - 200, 0, cx - 20, 40), 20);
    // The box's label moved above the box, which reaches the bottom edge.
    const int top = static_cast<int>(100 * sc);
    // The box's top edge is at row 687. Stopping 3 rows above it keeps the white outline out of
    // the count.
    EXPECT_GT(white_in(static_cast<int>(2 * sc) + 4, top - 40, static_cast<int>(2 * sc) + 200, top - 3), 20);
}

// A measured point is never hidden: a hottest pixel at the left edge sits
// where the scale bar is, one at the top right under the panel.
TEST_F(Overlay, MarkersShowOverTheScaleBarAndThePanel)
{
    const auto src = source_of(field(160, 120, [](int, int) { return 20.0; }));
    RenderOptions r = black(OverlayShow{});
    const double sc = 1100.0 / 160;
    // The first spot lands at column 20, within the bar's columns 16 to 45; the second at (1065,
    // 41), in the panel's corner.
    for (const Marker& spot : {Marker::spot(3, 60), Marker::spot(155, 6)}) {
        SCOPED_TRACE(spot.x);
        const QImage img = draw_marker_overlay(src, {spot}, r, std::nullopt);
        const int cx = static_cast<int>(spot.x * sc), cy = static_cast<int>(spot.y * sc);
        // The cross-hair's vertical arm, white where the bar or the panel
        // would be.
        EXPECT_TRUE(whitish(img.pixel(cx, cy + 14)));
        EXPECT_TRUE(whitish(img.pixel(cx, cy - 14)));
    }
}

TEST_F(Overlay, PanelRowsFollowTheMarkersAndUnits)
{
    // Boxes at 30 °C and 35 °C, the spot at 20 °C: delta 10 °C.
    const auto src = source_of(field(100, 80, [](int x, int y) {
        if (x >= 10 && x <= 20 && y >= 10 && y <= 20)
            return x == 15 && y == 15 ? 30.0 : 25.0;
        // The second box is the hotter one, which shows that the delta is taken from the first box
        // and not from the highest maximum.
        if (x >= 50 && x <= 60 && y >= 10 && y <= 20)
            return 35.0;
        return 20.0;
    }));
    using R = PanelRow;
    // The spot stands before the last box here, yet the expected rows list the boxes first. The
    // dropped box uses up no number: the box after it is Bx2, not Bx3.
    const std::vector<Marker> markers = {Marker::box(10, 10, 20, 20), Marker::spot(80, 60),
                                         Marker::box(5, 5, 5, 30),  // one column: dropped
                                         Marker::box(50, 10, 60, 20)};
    struct Case {
        const char* name;
        std::optional<units::Units> units;
        OverlayShow show;
        std::string date;
        std::vector<PanelRow> rows;
    };
    // The default switches show only the maximum; this adds the other two statistics.
    OverlayShow min_avg;
    min_avg.min = min_avg.avg = true;
    // Both corners belong to the box, so 10 to 20 is 11 pixels each way and 121 in all: one at 30
    // and 120 at 25, about 25.04 degrees.
    const double avg1 = (30.0 + 120 * 25.0) / 121;
    // In Fahrenheit 30 °C becomes 86 and 20 °C becomes 68, but the difference of 10 becomes 18
    // without the offset of 32. An empty capture time adds no row; a present one loses its
    // fraction and time zone.
    const Case cases[] = {
        {"Celsius with the capture time",
         std::nullopt,
         {},
         "2024:05:01 13:05:00.123+02:00",
         {{R::Heading, "Bx1", ""}, {R::Line, "Max", "30.0"}, {R::Heading, "Bx2", ""}, {R::Line, "Max", "35.0"},
          {R::Heading, "Sp1", ""}, {R::Line, "Value", "20.0"}, {R::Heading, "Bx1.Max-Sp1", ""},
          {R::Line, "Delta", "10.0"}, {R::Small, "2024-05-01  1:05 PM", ""}}},
        {"Fahrenheit: a delta is only scaled",
         units::Units{"F", "m"},
         min_avg,
         "",
         {{R::Heading, "Bx1", ""}, {R::Line, "Max", "86.0"}, {R::Line, "Min", "77.0"},
          {R::Line, "Avg", units::fmt_temp(avg1, "F", 1, false)}, {R::Heading, "Bx2", ""},
          {R::Line, "Max", "95.0"}, {R::Line, "Min", "95.0"}, {R::Line, "Avg", "95.0"}, {R::Heading, "Sp1", ""},
          {R::Line, "Value", "68.0"}, {R::Heading, "Bx1.Max-Sp1", ""}, {R::Line, "Delta", "18.0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlaySource s = src;
        s.date_time_original = c.date;
        RenderOptions r;
        r.show = c.show;
        EXPECT_EQ(overlay_panel_rows(s, markers, r, c.units), c.rows);
    }
    // A spot alone has no delta row.
    EXPECT_EQ(overlay_panel_rows(src, {Marker::spot(1, 1)}, std::nullopt, std::nullopt),
              (std::vector<PanelRow>{{R::Heading, "Sp1", ""}, {R::Line, "Value", "20.0"}}));
}

TEST_F(Overlay, CaptureTimeOnATwelveHourClock)
{
    // Hour 0 reads as 12 AM and hour 12 stays 12 PM. Seconds are cut, not rounded, so 13:05:59 is
    // still 1:05, and the zone offset does not shift the hour. A date written with dashes instead
    // of colons gives an empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"2024:05:01 00:07:00", "2024-05-01  12:07 AM"},
        {"2024:05:01 13:05:59+01:00", "2024-05-01  1:05 PM"},
        {"2024:05:01 12:30:00", "2024-05-01  12:30 PM"},
        {"2024:05:01 11:59:00", "2024-05-01  11:59 AM"},
        {"2024-05-01 11:59:00", ""},
        {"", ""},
    };
    for (const auto& [tag, text] : cases) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(capture_time_text(tag), text);
    }
}

TEST_F(Overlay, DisplayWindowChoice)
{
    // A ramp 0..99 across the columns.
    const auto ramp = field(100, 10, [](int x, int) { return static_cast<double>(x); });
    // Columns 0 to 49 are all at 40 degrees, so a box over columns 0 to 40 has no span of its own.
    const auto flat_box = field(100, 10, [](int x, int) { return x < 50 ? 40.0 : static_cast<double>(x); });
    RenderOptions lohi;
    lohi.lo = 5.0;
    lohi.hi = 9.0;
    RenderOptions lo_only;
    lo_only.lo = 5.0;
    struct Case {
        const char* name;
        decode::TempMatrix temp;
        std::optional<std::pair<double, double>> camera;
        std::vector<Marker> markers;
        RenderOptions render;
        std::pair<double, double> expected;
    };
    const auto whole = analyzer::auto_span(ramp);
    // The cases go down the order of precedence. In the percentile case the one-pixel box is
    // passed over and the next, with its corners reversed, is taken as columns 10 to 20. Each of
    // its 11 values fills ten of 110 pixels, so percentiles near the ends fall exactly on 10 and
    // 20. The third box, 60 to 70, must not count.
    const Case cases[] = {
        {"lo and hi of the render options win", ramp, {{1, 2}}, {Marker::box(10, 0, 20, 9)}, lohi, {5, 9}},
        {"one of them alone does not count", ramp, {{1, 2}}, {}, lo_only, {1, 2}},
        {"the camera's window next", ramp, {{1, 2}}, {Marker::box(10, 0, 20, 9)}, {}, {1, 2}},
        {"the first measurable box's percentiles", ramp, std::nullopt,
         {Marker::box(3, 3, 3, 3), Marker::box(20, 0, 10, 9), Marker::box(60, 0, 70, 9)}, {},
         {10, 20}},
        {"a box flatter than 1 degree falls back to the whole field", flat_box, std::nullopt,
         {Marker::box(0, 0, 40, 9)}, {}, analyzer::auto_span(flat_box)},
        {"no box: the whole field", ramp, std::nullopt, {Marker::spot(1, 1)}, {}, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlaySource s = source_of(c.temp);
        s.camera_range = c.camera;
        const auto [lo, hi] = overlay_window(s, c.markers, c.render);
        EXPECT_NEAR(lo, c.expected.first, 1e-9);
        EXPECT_NEAR(hi, c.expected.second, 1e-9);
    }
}

TEST_F(Overlay, LogoIsWatermarkedBottomRightOrLeftOut)
{
    test::TempDir dir;
    // Four times as wide as high, so a width of 260 must give a height of 65. Solid red lets one
    // channel show the opacity: 55 % of 255 is 140.
    QImage red(400, 100, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    const fs::path logo = dir / "overlay_logo.png";
    ASSERT_TRUE(red.save(QString::fromStdString(logo.string())));
    test::write_file(dir / "broken.png", "not a picture");

    auto src = source_of(field(160, 120, [](int, int) { return 20.0; }));
    OverlayShow show = all_off();
    show.logo = true;

    src.logo = logo;
    const QImage with = draw_marker_overlay(src, {}, black(show), std::nullopt);
    // 260 wide, 65 high, its corner 16 from the right and 14 from the bottom;
    // at 55 % over black.
    EXPECT_TRUE(near(with.pixel(1100 - 16 - 5, 825 - 14 - 5), 140, 0, 0, 4));
    // Just inside the opposite corner, which proves the logo's full width and height.
    EXPECT_TRUE(near(with.pixel(1100 - 16 - 255, 825 - 14 - 60), 140, 0, 0, 4));
    // Five pixels left of the logo, so it is no wider than 260.
    EXPECT_TRUE(near(with.pixel(1100 - 16 - 265, 825 - 14 - 30), 0, 0, 0, 0));
    // Inside the margin between the logo and the picture's corner.
    EXPECT_TRUE(near(with.pixel(1100 - 10, 825 - 8), 0, 0, 0, 0));

    // Scale 2: twice as wide, offsets doubled.
    const QImage big = draw_marker_overlay(src, {}, black(show, 2.0), std::nullopt);
    // At double size the logo is 520 x 130, so this point is 5 pixels inside its top left corner.
    EXPECT_TRUE(near(big.pixel(1100 - 32 - 515, 825 - 28 - 125), 140, 0, 0, 4));

    // The reference for the three cases that must leave no trace: logo switched off, a file that
    // is no picture, and a file that does not exist. The last two must neither throw nor spoil the
    // picture.
    const QImage plain = draw_marker_overlay(source_of(src.temp), {}, black(all_off()), std::nullopt);
    OverlayShow off = all_off();
    EXPECT_EQ(draw_marker_overlay(src, {}, black(off), std::nullopt), plain);
    src.logo = dir / "broken.png";
    EXPECT_EQ(draw_marker_overlay(src, {}, black(show), std::nullopt), plain);
    src.logo = dir / "missing.png";
    EXPECT_EQ(draw_marker_overlay(src, {}, black(show), std::nullopt), plain);
}

TEST_F(Overlay, ScaleBarRunsFromTheHottestColourDown)
{
    // Each column has its own temperature and all are equally frequent, so equalisation leaves the
    // colours close to linear and the bar's middle can be compared with the middle of the palette.
    const auto src = source_of(field(160, 120, [](int x, int) { return 20.0 + x; }));
    OverlayShow show = all_off();
    show.scale = true;
    RenderOptions r;
    r.show = show;
    r.palette = "Rainbow";
    const QImage img = draw_marker_overlay(src, {}, r, std::nullopt);
    const auto& lut = analyzer::palette_lut("Rainbow");
    // Bar: columns 16..45, rows 54..825-54.
    const QRgb top = img.pixel(30, 56), bottom = img.pixel(30, 825 - 56);
    // The last palette entry is the hottest colour and belongs at the top.
    EXPECT_TRUE(near(top, lut[255][0], lut[255][1], lut[255][2], 6));
    EXPECT_TRUE(near(bottom, lut[0][0], lut[0][1], lut[0][2], 6));
    // Row 412. The tolerance is wider than at the ends because the middle may fall between
    // neighbouring palette entries.
    const QRgb mid = img.pixel(30, 54 + (825 - 108) / 2);
    EXPECT_TRUE(near(mid, lut[128][0], lut[128][1], lut[128][2], 12));
}

// A reader takes temperatures off the bar, so a patch of the picture and
// the bar's row at the patch's temperature must have the same colour, even
// though equalisation of a mostly cold field moves the colours far from a
// linear palette.
TEST_F(Overlay, ScaleBarColoursMatchThePictureAtTheSameTemperature)
{
    struct Patch {
        int x, y;  // top-left in matrix pixels, 16 x 16
        double t;
    };
    // The patches cover 1280 of 19200 pixels; the rest lies between 20 and 26 degrees. This is the
    // mostly cold field that pulls equalised colours away from a linear scale.
    const Patch patches[] = {{100, 10, 30.0}, {130, 10, 41.5}, {100, 50, 55.0}, {130, 50, 70.0}, {100, 90, 80.0}};
    const auto src = source_of(field(160, 120, [&](int x, int y) {
        for (const Patch& p : patches)
            if (x >= p.x && x < p.x + 16 && y >= p.y && y < p.y + 16)
                return p.t;
        return 20.0 + 6.0 * y / 119.0;
    }));
    struct Case {
        const char* name;
        const char* palette;
        std::optional<double> lo, hi;
        std::optional<analyzer::Isotherm> iso;
    };
    const Case cases[] = {
        {"Iron, window from the options", "Iron", 20.0, 80.0, std::nullopt},
        {"Rainbow, automatic window", "Rainbow", std::nullopt, std::nullopt, std::nullopt},
        {"isotherm tints the picture only", "Iron", 20.0, 80.0, analyzer::Isotherm{"below", 35.0, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayShow show = all_off();
        show.scale = true;
        RenderOptions r;
        r.show = show;
        r.palette = c.palette;
        r.lo = c.lo;
        r.hi = c.hi;
        r.isotherm = c.iso;
        const QImage img = draw_marker_overlay(src, {}, r, std::nullopt);
        ASSERT_EQ(img.size(), QSize(1100, 825));
        // The same choice of window as in the drawing, so rows can be computed for the automatic
        // case too.
        const auto [lo, hi] = overlay_window(src, {}, r);
        // Bar: columns 16..45; the frame covers row 54, rows 55 (hi) to 770
        // (lo) show.
        const int yt = 55, last = 825 - 54 - 54 - 2;
        for (const Patch& p : patches) {
            SCOPED_TRACE(p.t);
            const double sc = 1100.0 / 160;
            // The patch is probed at its centre, 8 matrix pixels from its edges, where the
            // enlargement has not blended in the background.
            const QRgb pic = img.pixel(static_cast<int>((p.x + 8) * sc), static_cast<int>((p.y + 8) * sc));
            // With the limit at 35, only the patch at 30 degrees is tinted.
            const bool tinted = c.iso && p.t <= 35.0;
            // The row counted down from the hottest: with a window of 20 to 80, 55 degrees gives
            // 25 / 60 * 715, about 298, which is picture row 353.
            const int k = static_cast<int>(std::lround((hi - p.t) / (hi - lo) * last));
            // The nearest row may fall just across a bin edge: a row either
            // side is as close as anyone reads a bar.
            int best = 1000;
            // Takes the closest of three rows, each judged by its worst channel. The clamp matters
            // at the ends: 80 degrees in a window up to 80 gives row 0, and the row above it would
            // be the frame.
            for (int dk : {-1, 0, 1}) {
                const QRgb bar = img.pixel(30, yt + std::clamp(k + dk, 0, last));
                best = std::min(best, std::max({std::abs(qRed(bar) - qRed(pic)), std::abs(qGreen(bar) - qGreen(pic)),
                                                std::abs(qBlue(bar) - qBlue(pic))}));
            }
            // Here the picture and the bar must differ clearly, since the bar keeps the palette's
            // colour where the picture has the isotherm's.
            if (tinted)
                EXPECT_GT(best, 40) << "the isotherm colour is not in the bar";
            else
                EXPECT_LE(best, 3) << "picture " << std::hex << pic;
        }
    }
}

// The text is really drawn with a font, readable by OCR, also at the
// smallest size factor.
TEST_F(Overlay, PanelTextIsReadable)
{
    const QString tesseract = QStandardPaths::findExecutable(QStringLiteral("tesseract"));
    if (tesseract.isEmpty())
        GTEST_SKIP() << "tesseract not installed";
    // The box holds a maximum of 30 °C and the spot reads 20 °C, which gives the 86.0 and the
    // delta of 18.0 looked for below.
    const auto src = source_of(field(320, 240, [](int x, int y) { return x > 100 && y > 100 ? 30.0 : 20.0; }));
    test::TempDir dir;
    for (double scale : {1.0, 0.5}) {
        SCOPED_TRACE(scale);
        OverlayShow show = all_off();
        show.panel = true;
        const QImage img = draw_marker_overlay(src, {Marker::box(90, 90, 200, 200), Marker::spot(10, 10)},
                                               black(show, scale), units::Units{"F", "m"});
        // The panel's corner, black on white and enlarged for the OCR engine.
        QImage crop = img.copy(img.width() - static_cast<int>(320 * scale), 0, static_cast<int>(320 * scale),
                               static_cast<int>(300 * scale))
                          .convertToFormat(QImage::Format_Grayscale8);
        crop.invertPixels();
        // Half-size text is enlarged twice as much, so both crops reach the OCR 640 pixels wide.
        crop = crop.scaled(crop.size() * (scale < 1 ? 4 : 2), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const fs::path png = dir / "panel.png";
        ASSERT_TRUE(crop.save(QString::fromStdString(png.string())));
        QProcess ocr;
        // Tesseract's OpenMP threads spin for cores: beside a parallel test
        // run one page took over 30 s instead of 0.2 s. The reader limits it
        // the same way.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        ocr.setProcessEnvironment(env);
        // The dash sends the text to standard output, and page mode 6 treats the crop as one
        // uniform block of text.
        ocr.start(tesseract, {QString::fromStdString(png.string()), QStringLiteral("-"), QStringLiteral("--psm"),
                              QStringLiteral("6")});
        ASSERT_TRUE(ocr.waitForFinished(30000));
        const std::string text = ocr.readAllStandardOutput().toStdString();
        EXPECT_THAT(text, HasSubstr("Bx1"));
        EXPECT_THAT(text, HasSubstr("86.0"));
        EXPECT_THAT(text, HasSubstr("Delta"));
        EXPECT_THAT(text, HasSubstr("18.0"));
    }
}

TEST_F(Overlay, RenderMarkerOverlayWritesAnRgbPngOrRefuses)
{
    test::PrivateTempDir dir;  // no branding logo
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    desc.field = [](int x, int y) { return 20.0 + 0.2 * x + 0.1 * y; };
    desc.date = QDateTime(QDate(2024, 5, 1), QTime(0, 7));
    const fs::path photo = dir / "IR_1.jpg";
    synth::write_flir_jpeg(desc, photo);

    const fs::path out = dir / "out.png";
    // The path handed in is returned once the picture has been written.
    EXPECT_EQ(render_marker_overlay(photo, {Marker::spot(40, 30)}, std::nullopt, out, std::nullopt), out);
    const QImage png(QString::fromStdString(out.string()));
    EXPECT_EQ(png.size(), QSize(1100, 825));
    EXPECT_FALSE(png.hasAlphaChannel());

    // An ordinary JPEG without temperatures, to provoke the refusal.
    QImage plain(32, 24, QImage::Format_RGB888);
    plain.fill(Qt::gray);
    const fs::path jpeg = dir / "plain.jpg";
    ASSERT_TRUE(plain.save(QString::fromStdString(jpeg.string())));
    EXPECT_THAT([&] { render_marker_overlay(jpeg, {}, std::nullopt, dir / "p.png", std::nullopt); },
                ::testing::ThrowsMessage<NoRadiometricData>(::testing::StrEq("no radiometric data to render")));
    // The refusal must come before any output is written.
    EXPECT_FALSE(fs::exists(dir / "p.png"));

    // A missing target folder is not created; the failed write is reported as an exception instead
    // of passing silently.
    EXPECT_THROW(render_marker_overlay(photo, {}, std::nullopt, dir / "no" / "such" / "dir.png", std::nullopt),
                 std::runtime_error);
}

TEST_F(Overlay, RealCameraPhotographs)
{
    KVR_REQUIRE_SAMPLES("flir");
    test::PrivateTempDir dir;
    struct Case {
        const char* file;
        QSize size;
    };
    // One landscape and one portrait photograph, so the height is tested both below and above the
    // fixed width.
    const Case cases[] = {{"FLIR0132.jpg", {1100, 825}}, {"flir_example.jpg", {1100, 1467}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = dir / (std::string(c.file) + ".png");
        render_marker_overlay(test::samples_dir() / "flir" / c.file, {Marker::box(10, 10, 60, 50), Marker::spot(30, 30)},
                              std::nullopt, out, std::nullopt);
        EXPECT_EQ(QImage(QString::fromStdString(out.string())).size(), c.size);
    }
    // A photograph without usable raw data must throw; the kind of exception is left open here.
    EXPECT_THROW(render_marker_overlay(test::samples_dir() / "flir" / "no-raw" / "FLIR.jpg", {}, std::nullopt, dir / "x.png",
                                       std::nullopt),
                 std::exception);
}

}  // namespace
}  // namespace kvr::report
