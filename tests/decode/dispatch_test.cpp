/*
 * Checks the numbers taken from a temperature matrix, the colours it is drawn with, and the choice
 * of reader for a photograph. The first half feeds in small hand-made matrices whose results can
 * be worked out on paper. The second half runs on sample photographs and calls KVR_REQUIRE_SAMPLES
 * first, since it has nothing to read without them. There the hot pixel found by
 * matrix_measurements is used again, to pick the point at which two temperature fields are
 * compared.
 */
#include "decode/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>
#include <QImageReader>

#include "base/user_error.h"
#include "decode/radiometric.h"
#include "support/test_support.h"

namespace kvr::decode {
namespace {

namespace fs = std::filesystem;

fs::path sample(const std::string& name)
{
    return kvr::test::samples_dir() / "flir" / name;
}

const double nan_ = std::nan("");

TEST(MatrixMeasurements, OnePassStatistics)
{
    struct Case {
        const char* name;
        TempMatrix m;
        double t_max, t_min, t_mean, deltaT;
        std::pair<int, int> hot_xy;
    };
    // t_mean is rounded to one decimal after averaging: 42 / 9 = 4.67 gives 4.7, and 22 / 8 = 2.75
    // gives 2.8. In the negative case both extremes round to -40.0, yet their real distance of
    // 0.08 rounds to a deltaT of 0.1.
    const Case cases[] = {
        // The maximum twice: the first in row-major order (lowest y, then x).
        {"duplicate maximum", {3, 3, {1, 2, 3, 4, 9, 5, 9, 0, 9}}, 9, 0, 4.7, 9, {1, 1}},
        {"duplicate in one row", {4, 2, {0, 7, 1, 7, 7, 0, 0, 0}}, 7, 0, 2.8, 7, {1, 0}},
        // deltaT from the unrounded extremes: 10.26 - 0.14 = 10.12, not 10.3 - 0.1.
        {"delta from unrounded values", {2, 1, {0.14, 10.26}}, 10.3, 0.1, 5.2, 10.1, {1, 0}},
        {"non-finite pixels skipped", {3, 1, {nan_, 5, INFINITY}}, 5, 5, 5, 0, {1, 0}},
        {"negative only", {2, 1, {-40.04, -39.96}}, -40.0, -40.0, -40.0, 0.1, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = matrix_measurements(c.m);
        ASSERT_TRUE(r.has_value());
        EXPECT_DOUBLE_EQ(r->t_max, c.t_max);
        EXPECT_DOUBLE_EQ(r->t_min, c.t_min);
        EXPECT_DOUBLE_EQ(r->t_mean, c.t_mean);
        EXPECT_DOUBLE_EQ(r->deltaT, c.deltaT);
        EXPECT_EQ(r->hot_xy, c.hot_xy);
    }
    // Without one finite pixel there is no statistic to give, so the result is empty rather than
    // zero; a matrix without pixels counts the same.
    EXPECT_FALSE(matrix_measurements(TempMatrix{2, 1, {nan_, -INFINITY}}).has_value());
    EXPECT_FALSE(matrix_measurements(TempMatrix{}).has_value());
}

TEST(Percentile, LinearBetweenClosestRanks)
{
    struct Case {
        std::vector<double> values;
        double pct, expected;
    };
    // The rank is pct / 100 * (n - 1) over the sorted finite values. For {10, 20} at 99.5 it is
    // 0.995, so 10 + 0.995 * 10 = 19.95. NaN and infinity are dropped before counting, which
    // leaves {1, 3} and a median of 2.
    const Case cases[] = {
        {{4, 1, 3, 2}, 50, 2.5}, {{4, 1, 3, 2}, 0, 1},      {{4, 1, 3, 2}, 100, 4},
        {{10, 20}, 99.5, 19.95}, {{5}, 1, 5},               {{1, 2, 3, 4, 5}, 1, 1.04},
        {{nan_, 1, 3, INFINITY}, 50, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values) + " at " + std::to_string(c.pct));
        EXPECT_NEAR(*percentile(c.values, c.pct), c.expected, 1e-12);
    }
    EXPECT_FALSE(percentile({}, 50).has_value());
    EXPECT_FALSE(percentile({nan_}, 50).has_value());
}

TEST(IronPalette, AnchorsSitAtEverySeventeenthEntry)
{
    const auto& lut = _iron_lut();
    using Rgb = std::array<uint8_t, 3>;
    // Anchor k sits at entry 17 * k, so 136 is anchor 8 and 255 = 17 * 15 is the last of sixteen.
    EXPECT_EQ(lut[0], (Rgb{0, 0, 12}));
    EXPECT_EQ(lut[17], (Rgb{0, 0, 40}));
    EXPECT_EQ(lut[136], (Rgb{245, 100, 20}));
    EXPECT_EQ(lut[255], (Rgb{255, 255, 255}));
    // Between anchors 0 and 1 (blue 12 -> 40), entry 1 is 12 + 28/17, truncated.
    EXPECT_EQ(lut[1], (Rgb{0, 0, 13}));
    for (int k = 1; k < 256; ++k)
        EXPECT_GE(lut[k][0], lut[k - 1][0]) << k;  // red only rises
}

TEST(RenderThermal, StretchesBetweenPercentiles)
{
    const auto& lut = _iron_lut();
    auto colour = [&](int k) { return qRgb(lut[k][0], lut[k][1], lut[k][2]); };

    // Uniform: hi = lo + 1, so every pixel is entry 0.
    const QImage flat = render_thermal(TempMatrix{3, 2, std::vector<double>(6, 42.0)});
    ASSERT_EQ(flat.size(), QSize(3, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(flat.pixel(x, y), colour(0));

    // 0..100 step 1 with the 0th and 100th percentiles: entry = floor(t * 2.55).
    TempMatrix ramp{101, 1, {}};
    for (int i = 0; i <= 100; ++i)
        ramp.data.push_back(i);
    // Only a middle value is lost, so the percentiles stay 0 and 100 and the other pixels keep
    // their colour: 40 * 2.55 = 102.
    ramp.data[50] = nan_;  // no temperature: drawn as the coldest colour
    const QImage img = render_thermal(ramp, "rainbow", 0, 100);
    EXPECT_EQ(img.pixel(0, 0), colour(0));
    EXPECT_EQ(img.pixel(40, 0), colour(102));
    EXPECT_EQ(img.pixel(50, 0), colour(0));
    EXPECT_EQ(img.pixel(100, 0), colour(255));

    EXPECT_TRUE(render_thermal(TempMatrix{}).isNull());
}

TEST(Dispatch, FlirPhotographsGoToTheFlirReader)
{
    KVR_REQUIRE_SAMPLES("flir");
    EXPECT_EQ(_camera_make(sample("FLIR_E40.jpg")), "FLIR SYSTEMS AB");
    EXPECT_EQ(_camera_make(sample("FLIR Vue Pro 640.jpg")), "FLIR");
    EXPECT_EQ(_camera_make(sample("missing.jpg")), "");

    const Finding f = analyze_any(sample("FLIR_E40.jpg"));
    EXPECT_EQ(f.camera, "FLIR E40");
    ASSERT_TRUE(f.sp1.has_value());
    // A JPEG without radiometric data falls through to the FLIR reader, whose
    // failure reaches the caller.
    EXPECT_THAT([] { analyze_any(sample("no-raw/FLIR.jpg")); },
                ::testing::ThrowsMessage<kvr::UserError>(::testing::HasSubstr("no radiometric data")));
}

TEST(Dispatch, TempFieldHonoursAnEmissivityOverride)
{
    KVR_REQUIRE_SAMPLES("flir");
    const fs::path photo = sample("FLIR0132.jpg");  // emissivity 0.95, hot spindle
    const auto own = _temp_field(photo);
    ASSERT_TRUE(own.has_value());
    // An emissivity of zero and a missing one both mean the photograph's own value; passing that
    // value, 0.95, explicitly must change no pixel either.
    EXPECT_EQ(_temp_field(photo, 0.0)->data, own->data);
    EXPECT_EQ(_temp_field(photo, std::nullopt)->data, own->data);
    EXPECT_EQ(_temp_field(photo, 0.95)->data, own->data);
    // A lower emissivity reads a surface hotter than the reflected 20 degrees
    // as hotter still.
    const auto low = _temp_field(photo, 0.5);
    ASSERT_TRUE(low.has_value());
    // Both fields come from the same photograph, so a pixel found in one addresses the same spot
    // in the other. The hottest pixel is the one furthest above the reflected temperature.
    const auto [x, y] = matrix_measurements(*own)->hot_xy;
    EXPECT_GT(low->at(x, y), own->at(x, y) + 10.0);
}

TEST(EmbeddedVisual, WritesTheDaylightPhotoAsJpeg)
{
    KVR_REQUIRE_SAMPLES("flir");
    kvr::test::TempDir dir;
    const fs::path out = dir / "vis_FLIR8565.jpg";
    const auto written = embedded_visual(sample("FLIR8565.jpg"), out);
    ASSERT_EQ(written, out);
    QImageReader reader(QString::fromStdString(out.string()));
    EXPECT_EQ(reader.format(), "jpeg");
    EXPECT_EQ(reader.size(), QSize(2048, 1536));

    // A photograph without a daylight picture gives no path and must leave no empty file behind.
    const fs::path none = dir / "vis_E40.jpg";
    EXPECT_FALSE(embedded_visual(sample("FLIR_E40.jpg"), none).has_value());
    EXPECT_FALSE(fs::exists(none));
}

}  // namespace
}  // namespace kvr::decode
