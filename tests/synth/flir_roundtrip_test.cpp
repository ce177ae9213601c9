// Ground truth through the whole FLIR path: a known temperature field
// written by our writer, read by ExifTool and the project's FLIR reader,
// must come back as written.

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTimeZone>

#include "base/user_error.h"
#include "decode/dispatch.h"
#include "decode/radiometric.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace {

using kvr::synth::FlirConstants;
using kvr::synth::FlirPhotoDesc;
using kvr::synth::MeasurementTool;
using kvr::synth::RawFormat;
using kvr::synth::ToolType;

constexpr double kTol = 0.01;

// A switchgear scene: a gentle ramp with a hot lug and a warm bar.
double switchgear(int x, int y)
{
    const double lug = (x - 40.0) * (x - 40.0) + (y - 30.0) * (y - 30.0);
    const double bar = (y >= 50 && y < 58 && x >= 10 && x < 70) ? 9.0 : 0.0;
    return 21.0 + 0.12 * x + 0.04 * y + bar + 64.0 * std::exp(-lug / 40.0);
}

FlirPhotoDesc desc_of(int w, int h, std::function<double(int, int)> field)
{
    FlirPhotoDesc s;
    s.width = w;
    s.height = h;
    s.field = std::move(field);
    return s;
}

class FlirRoundTrip : public testing::Test {
protected:
    std::filesystem::path write(const FlirPhotoDesc& s)
    {
        const auto path = m_dir / ("photo" + std::to_string(m_count++) + ".jpg");
        kvr::synth::write_flir_jpeg(s, path);
        return path;
    }
    kvr::test::TempDir m_dir;
    int m_count = 0;
};

// Every pixel decodes to the written temperature, whatever the raw format
// and capture conditions, from freezing to a hot joint.
TEST_F(FlirRoundTrip, TemperatureFieldComesBackWithinAHundredthOfADegree)
{
    FlirConstants harsh;  // far, humid, hot air, low emissivity, behind an IR window
    harsh.emissivity = 0.7;
    harsh.distance = 25.0;
    harsh.humidity = 85.0;
    harsh.atmospheric = 32.5;
    harsh.reflected = 35.2;
    harsh.extoptemp = 28.0;
    harsh.extoptrans = 0.8;
    FlirConstants e5;  // another camera's calibration, PlanckF well above 1
    e5.planck_r1 = 14144.4228515625;
    e5.planck_b = 1385.5;
    e5.planck_f = 2.5;
    e5.planck_o = -7494;
    e5.planck_r2 = 0.0277009233832359;
    e5.emissivity = 0.98;
    FlirConstants fraction;  // the reader takes a humidity of 1 or less as a fraction
    fraction.humidity = 0.5;

    struct Case {
        const char* name;
        RawFormat format;
        FlirConstants c;
        std::function<double(int, int)> field;
    };
    const auto cold = [](int x, int y) { return -20.0 + 0.35 * x + 0.1 * y; };
    const std::vector<Case> cases{
        {"png", RawFormat::Png, FlirConstants{}, switchgear},
        {"tiff", RawFormat::Tiff, FlirConstants{}, switchgear},
        {"harsh conditions", RawFormat::Tiff, harsh, switchgear},
        {"cold outdoor", RawFormat::Png, FlirConstants{}, cold},
        {"e5 calibration", RawFormat::Tiff, e5, switchgear},
        {"humidity of 1 or less is a fraction", RawFormat::Png, fraction, switchgear},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FlirPhotoDesc s = desc_of(80, 64, tc.field);
        s.constants = tc.c;
        s.raw_format = tc.format;
        const auto path = write(s);

        const auto raw = kvr::decode::raw_thermal(path);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->W, s.width);
        ASSERT_EQ(raw->H, s.height);
        EXPECT_EQ(raw->data, kvr::synth::raw_counts(s));

        const auto m = kvr::decode::raw2temp(*raw, kvr::decode::_tags(path));
        ASSERT_EQ(m.W, s.width);
        ASSERT_EQ(m.H, s.height);
        double worst = 0;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                worst = std::max(worst, std::abs(m.at(x, y) - tc.field(x, y)));
        EXPECT_LT(worst, kTol);
    }
}

TEST_F(FlirRoundTrip, AnalyzeGivesTheWrittenFinding)
{
    FlirPhotoDesc s = desc_of(80, 64, switchgear);
    s.constants.emissivity = 0.93;
    s.constants.distance = 2.5;
    s.constants.reflected = 23.4;
    s.constants.atmospheric = 24.1;
    s.constants.humidity = 41.0;
    s.constants.extoptemp = 26.0;
    s.constants.extoptrans = 0.96;
    s.camera_model = "FLIR E8-XT";
    s.lens = "FOL6";
    s.date = QDateTime(QDate(2024, 5, 14), QTime(10, 22, 31, 480), QTimeZone(-5 * 3600));
    s.tools = {MeasurementTool::spot(40, 30), MeasurementTool::area(8, 46, 40, 14)};
    s.annotations = {{" Location ", " Poste de transformation – Süd "},
                     {"Asset No.", " 1001 "},
                     {"Problem", "Cosse chaude 🔥 \"phase L2\""},
                     {"Équipement", "変圧器 / Trafo"}};
    const auto f = kvr::decode::analyze(write(s));

    ASSERT_TRUE(f.sp1);
    EXPECT_NEAR(*f.sp1, switchgear(40, 30), kTol);
    ASSERT_TRUE(f.bx);
    // the box covers columns 8..48 and rows 46..60, both ends included
    double mx = -1e9, mn = 1e9, sum = 0;
    int n = 0;
    for (int y = 46; y <= 60; ++y)
        for (int x = 8; x <= 48; ++x) {
            const double t = switchgear(x, y);
            mx = std::max(mx, t);
            mn = std::min(mn, t);
            sum += t;
            ++n;
        }
    EXPECT_NEAR(f.bx->max, mx, kTol);
    EXPECT_NEAR(f.bx->min.value_or(NAN), mn, kTol);
    ASSERT_TRUE(f.bx->avg);
    EXPECT_NEAR(*f.bx->avg, sum / n, kTol);
    ASSERT_TRUE(f.deltaT);
    EXPECT_NEAR(*f.deltaT, mx - switchgear(40, 30), 0.05 + kTol);

    kvr::decode::Fields fields;
    fields.set("Location", "Poste de transformation – Süd");
    fields.set("Asset No.", "1001");
    fields.set("Problem", "Cosse chaude 🔥 \"phase L2\"");
    fields.set("Équipement", "変圧器 / Trafo");
    EXPECT_EQ(f.fields, fields);
    EXPECT_EQ(f.kvr, "1001");

    const FlirConstants r = kvr::synth::as_read_back(s.constants);
    EXPECT_DOUBLE_EQ(f.emissivity, r.emissivity);
    EXPECT_DOUBLE_EQ(f.distance, 2.5);
    EXPECT_DOUBLE_EQ(f.reflected, 23.4);
    EXPECT_DOUBLE_EQ(f.atmospheric, 24.1);
    EXPECT_DOUBLE_EQ(f.humidity, 41.0);
    EXPECT_DOUBLE_EQ(f.extoptemp, 26.0);
    EXPECT_DOUBLE_EQ(f.extoptrans, 0.96);
    EXPECT_EQ(f.camera, "FLIR E8-XT");
    EXPECT_EQ(f.lens, "FOL6");
    EXPECT_EQ(f.date, "2024-05-14 10:22:31");
}

// Tools at and past the frame's edges, and tools of other kinds, read as
// the camera meant them.
TEST_F(FlirRoundTrip, ToolsNearTheEdgesAndOfOtherKinds)
{
    const int w = 80, h = 64;
    struct Box {
        int x1, y1, x2, y2;
    };
    struct Case {
        const char* name;
        std::vector<MeasurementTool> tools;
        std::optional<std::pair<int, int>> spot;  // pixel of sp1, or null
        std::optional<Box> box;                   // pixels of bx, or null
    };
    const std::vector<Case> cases{
        {"corner spot, box to the last pixel",
         {MeasurementTool::spot(w - 1, h - 1), MeasurementTool::area(w - 11, h - 9, 10, 8)},
         std::make_pair(w - 1, h - 1), Box{w - 11, h - 9, w - 1, h - 1}},
        {"origin spot, box past the edge is clamped",
         {MeasurementTool::spot(0, 0), MeasurementTool::area(w - 5, h - 4, 20, 20)},
         std::make_pair(0, 0), Box{w - 5, h - 4, w - 1, h - 1}},
        {"spot and box wholly outside",
         {MeasurementTool::spot(w, 3), MeasurementTool::area(w + 2, 0, 5, 5)},
         std::nullopt, std::nullopt},
        {"area first, spot second",
         {MeasurementTool::area(30, 20, 20, 20), MeasurementTool::spot(40, 30)},
         std::make_pair(40, 30), Box{30, 20, 50, 40}},
        {"alarm second is no box",
         {MeasurementTool::spot(40, 30), {ToolType::Alarm, {0, 1, 0, 1, 9142, 0, 9142, 0}, ""}},
         std::make_pair(40, 30), std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FlirPhotoDesc s = desc_of(w, h, switchgear);
        s.tools = tc.tools;
        const auto f = kvr::decode::analyze(write(s));
        ASSERT_EQ(f.sp1.has_value(), tc.spot.has_value());
        if (tc.spot) {
            EXPECT_NEAR(*f.sp1, switchgear(tc.spot->first, tc.spot->second), kTol);
        }
        ASSERT_EQ(f.bx.has_value(), tc.box.has_value());
        if (tc.box) {
            double mx = -1e9, mn = 1e9;
            for (int y = tc.box->y1; y <= tc.box->y2; ++y)
                for (int x = tc.box->x1; x <= tc.box->x2; ++x) {
                    mx = std::max(mx, switchgear(x, y));
                    mn = std::min(mn, switchgear(x, y));
                }
            EXPECT_NEAR(f.bx->max, mx, kTol);
            EXPECT_NEAR(f.bx->min.value_or(NAN), mn, kTol);
        }
        EXPECT_EQ(f.deltaT.has_value(), tc.spot && tc.box);
    }
}

// FLIR's PNG holds the counts little-endian. Guessing the byte order from
// the mean sample fails for a hot spot on an even background (an 18 °C
// wall read as 123 °C); the frame's smoothness tells them apart.
TEST_F(FlirRoundTrip, EvenBackgroundInPngKeepsItsByteOrder)
{
    for (double wall : {18.0, 20.0, 22.0, 25.0, 30.0}) {
        SCOPED_TRACE(wall);
        const auto field = [wall](int x, int y) {
            return (x - 40) * (x - 40) + (y - 30) * (y - 30) < 25 ? 70.0 : wall;
        };
        FlirPhotoDesc s = desc_of(80, 64, field);
        const auto path = write(s);
        const auto m = kvr::decode::raw2temp(*kvr::decode::raw_thermal(path), kvr::decode::_tags(path));
        EXPECT_NEAR(m.at(0, 0), wall, kTol);
        EXPECT_NEAR(m.at(40, 30), 70.0, kTol);
    }
}

TEST_F(FlirRoundTrip, CameraDisplayRangeIsTheWrittenWindow)
{
    FlirPhotoDesc s = desc_of(80, 64, switchgear);
    s.display_range = std::make_pair(22.5, 71.0);
    const auto range = kvr::decode::camera_display_range(kvr::decode::_tags(write(s)));
    ASSERT_TRUE(range);
    EXPECT_NEAR(range->first, 22.5, 0.02);
    EXPECT_NEAR(range->second, 71.0, 0.02);
}

TEST_F(FlirRoundTrip, PhotoWithoutRawDataIsNotRadiometric)
{
    FlirPhotoDesc s = desc_of(80, 64, switchgear);
    s.raw_format = RawFormat::None;
    const auto path = write(s);
    EXPECT_THROW((void)kvr::decode::analyze(path), kvr::UserError);
    EXPECT_FALSE(kvr::decode::_temp_field(path));
}

// A daylight picture whose four quadrants have known flat colours; a band
// of noise along the bottom makes its JPEG big enough to cross the FLIR
// block's segment boundaries, as a camera's 640x480 photograph does.
QImage quadrant_picture(int w, int h, bool noisy_band)
{
    QImage img(w, h, QImage::Format_RGB888);
    const QColor quad[4] = {QColor(190, 185, 170), QColor(40, 40, 45), QColor(200, 60, 30),
                            QColor(60, 120, 190)};
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (noisy_band && y >= h * 3 / 4) {
                seed = seed * 1664525u + 1013904223u;
                img.setPixelColor(x, y, QColor::fromRgb(seed >> 8 & 0xff, seed >> 16 & 0xff, seed >> 24));
            } else {
                img.setPixelColor(x, y, quad[(y >= h / 2) * 2 + (x >= w / 2)]);
            }
        }
    return img;
}

std::string jpeg_of(const QImage& img, int quality)
{
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPG", quality);
    return bytes.toStdString();
}

// The report's digital image comes from embedded_visual: what the writer
// embeds must come back at its size with its colours (two JPEG generations
// apart), and a photograph without one must give none and write nothing.
TEST_F(FlirRoundTrip, DaylightPictureComesBackThroughEmbeddedVisual)
{
    const QImage camera_sized = quadrant_picture(640, 480, true);
    const QImage small = quadrant_picture(200, 150, false);
    struct Case {
        const char* name;
        QImage image;        // given as an image
        std::string jpeg;    // or as encoded bytes
        QImage expected;     // null: no daylight picture
    };
    const std::vector<Case> cases{
        {"image over several segments", camera_sized, "", camera_sized},
        {"encoded JPEG bytes", QImage(), jpeg_of(small, 95), small},
        {"none", QImage(), "", QImage()},
    };
    // the fixture must really cross a segment boundary to show the fault
    ASSERT_GT(jpeg_of(camera_sized, FlirPhotoDesc{}.jpeg_quality).size(), 65535u);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FlirPhotoDesc s = desc_of(80, 64, switchgear);
        s.daylight = tc.image;
        s.daylight_jpeg = tc.jpeg;
        const auto path = write(s);
        const auto out = m_dir / (std::string("vis_") + std::to_string(m_count) + ".jpg");

        const auto got = kvr::decode::embedded_visual(path, out);
        if (tc.expected.isNull()) {
            EXPECT_FALSE(got);
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, out);
        const QImage back(QString::fromStdString(out.string()));
        ASSERT_EQ(back.size(), tc.expected.size());
        const int w = back.width(), h = back.height();
        for (const QPoint p : {QPoint(w / 4, h / 4), QPoint(3 * w / 4, h / 4), QPoint(w / 4, 5 * h / 8),
                               QPoint(3 * w / 4, 5 * h / 8)}) {
            const QColor want = tc.expected.pixelColor(p), have = back.pixelColor(p);
            EXPECT_NEAR(have.red(), want.red(), 12) << p.x() << "," << p.y();
            EXPECT_NEAR(have.green(), want.green(), 12) << p.x() << "," << p.y();
            EXPECT_NEAR(have.blue(), want.blue(), 12) << p.x() << "," << p.y();
        }
        // the thermal side is untouched by the extra record
        const auto raw = kvr::decode::raw_thermal(path);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->data, kvr::synth::raw_counts(s));
    }
}

}  // namespace
