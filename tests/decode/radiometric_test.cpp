/*
 * Checks the way from raw sensor counts to a finding, from the inside out. Hand-made tags first
 * drive raw2temp, _num and camera_display_range; finding_from then gets tags with small matrices
 * whose results can be worked out by hand; at last _temp_field and analyze read sample photos. The
 * two routes must agree: analyze has to report what finding_from gives for the fully converted
 * frame. Tags and raw frames are cached per file, so the closing test changes a photo between
 * reads.
 */
#include "decode/radiometric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/user_error.h"
#include "decode/dispatch.h"
#include "decode/radiometric_internal.h"
#include "support/test_support.h"

namespace kvr::decode {
namespace {

namespace fs = std::filesystem;
using radiometric_internal::finding_from;
using ::testing::HasSubstr;

fs::path sample(const std::string& name)
{
    return kvr::test::samples_dir() / "flir" / name;
}

// Swapped axes show up, as (3, 2) reads 23 and (2, 3) reads 32. Values are not unique once w
// exceeds 10: (12, 1) and (2, 2) both read 22.
TempMatrix ramp(int w, int h)
{
    TempMatrix m{w, h, std::vector<double>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at(x, y) = 10.0 * y + x;  // pixel (x, y) reads 10y + x
    return m;
}

// ---- the model ----

TEST(Raw2Temp, InvertsTheRadianceOfABlackbody)
{
    // With emissivity 1, no distance and no window, the count of a blackbody
    // at T is r(T) = R1 / (R2 (exp(B / (T + 273.15)) - F)) - O, and the model
    // must give T back.
    const TagMap tags = {{"Emissivity", 1.0},       {"ObjectDistance", "0.00 m"}, {"IRWindowTransmission", 1.0},
                         {"PlanckR1", 14866.514},   {"PlanckR2", 0.011086479},   {"PlanckB", 1395.7},
                         {"PlanckF", 1},            {"PlanckO", -5859}};
    for (double t : {-30.0, 0.0, 21.5, 85.0, 350.0}) {
        SCOPED_TRACE(t);
        // PlanckO is negative, so subtracting it adds 5859. For 21.5 degrees the count comes to
        // about 17,700. It stays fractional, since rounding it would cost far more than the 1e-9
        // allowed.
        const double raw = 14866.514 / (0.011086479 * (std::exp(1395.7 / (t + 273.15)) - 1)) + 5859;
        EXPECT_NEAR(raw2temp(raw, tags), t, 1e-9);
    }
}

TEST(Raw2Temp, HumidityAsPercentOrFractionIsTheSame)
{
    // The Planck constants are left out, so the model works with its defaults; that is enough, as
    // results are compared with one another. The 12 m distance gives the air, and with it the
    // humidity, a share in the reading.
    TagMap percent = {{"RelativeHumidity", "50.0 %"}, {"ObjectDistance", "12.0 m"}, {"Emissivity", 0.9}};
    TagMap fraction = percent;
    fraction["RelativeHumidity"] = 0.5;
    TagMap dry = percent;
    dry["RelativeHumidity"] = 0.0;
    for (double raw : {9000.0, 15000.0, 30000.0}) {
        // Exact equality can hold because 50 / 100 is exactly 0.5 in binary. It also rules out
        // NaN, which never equals itself.
        EXPECT_EQ(raw2temp(raw, percent), raw2temp(raw, fraction));
        EXPECT_NE(raw2temp(raw, percent), raw2temp(raw, dry));  // humidity does take part
    }
}

TEST(Raw2Temp, FrameConversionEqualsCountByCount)
{
    KVR_REQUIRE_SAMPLES("flir");
    for (const char* name : {"IR_2412.jpg", "FLIR0356.jpg"}) {
        SCOPED_TRACE(name);
        const auto raw = raw_thermal(sample(name));
        const TagMap tags = _tags(sample(name));
        const TempMatrix m = raw2temp(*raw, tags);
        ASSERT_EQ(m.W, raw->W);
        ASSERT_EQ(m.H, raw->H);
        // Mismatches are counted so that a broken conversion gives one failure per photo and not
        // up to 307200. A NaN counts as a mismatch even against another NaN, so these frames must
        // convert without one.
        size_t differing = 0;
        for (size_t i = 0; i < raw->data.size(); ++i)
            differing += m.data[i] != raw2temp(static_cast<double>(raw->data[i]), tags);
        EXPECT_EQ(differing, 0u);
    }
}

// The word ends at white space and must be a number from end to end: "1.2 m" gives 1.2, while
// "1.2m" gives the fallback, as do null, an empty string and a boolean. The fallback 7.0 differs
// from all the readable values here, so it can't be mistaken for a result.
TEST(Num, ReadsTheFirstWordAsANumber)
{
    struct Case {
        nlohmann::json value;
        double expected;
    };
    const Case cases[] = {
        {0.95, 0.95},   {"0.95", 0.95}, {"1.2 m", 1.2}, {"20.0 C", 20.0}, {"  -3.5e1 deg", -35.0},
        {nullptr, 7.0}, {"", 7.0},      {"m 1.2", 7.0}, {"1.2m", 7.0},    {true, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(_num(c.value, 7.0), c.expected);
    }
}

// The window reaches half the range to either side of the median: 18604 with 1304 spans the counts
// 17952 to 19256, and both ends go through raw2temp. Parsing is stricter than in _num, which takes
// the first word: "1304 counts" is refused. A median of 0 with range 100 asks for counts -50 and
// 50, which have no finite temperature under these constants.
TEST(CameraDisplayRange, NeedsAPositiveRangeAndHalfADegree)
{
    const TagMap base = {{"PlanckR1", 21106.77}, {"PlanckR2", 0.012545258}, {"PlanckB", 1501},
                         {"PlanckF", 1},         {"PlanckO", -7340},        {"Emissivity", 0.95}};
    struct Case {
        const char* name;
        nlohmann::json median, range;
        bool present;
    };
    const Case cases[] = {
        {"camera window", 18604, 1304, true},
        {"numbers as text", "18604", "1304", true},
        {"range 0", 18604, 0, false},
        {"negative range", 18604, -1304, false},
        {"span under 0.5 degrees", 18604, 20, false},
        {"median missing", nullptr, 1304, false},
        {"range with a unit", 18604, "1304 counts", false},
        {"outside the calibration", 0, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TagMap tags = base;
        if (!c.median.is_null())
            tags["RawValueMedian"] = c.median;
        tags["RawValueRange"] = c.range;
        const auto r = camera_display_range(tags);
        ASSERT_EQ(r.has_value(), c.present);
        if (r) {
            EXPECT_LT(r->first, r->second);
            EXPECT_NEAR(r->first, raw2temp(18604 - 652, tags), 1e-12);
            EXPECT_NEAR(r->second, raw2temp(18604 + 652, tags), 1e-12);
        }
    }
}

// ---- the finding record from tags and a matrix ----

TEST(FindingFrom, ToolsAreTakenByTheirKind)
{
    // Params are x y for a spot and x y w h for an area, whose far edge is included: "1 1 2 3"
    // covers columns 1 to 3 and rows 1 to 4, so it reads 11 to 43. Clipping keeps the part inside
    // the frame: "18 8 5 5" shrinks to columns 18 and 19, rows 8 and 9, reading 98 to 109. The
    // first tool of a kind wins, and without types tool 1 counts as the spot and tool 2 as the
    // area.
    struct Case {
        const char* name;
        TagMap tags;
        std::optional<double> sp1;
        std::optional<double> bx_max;
        std::optional<double> bx_min;
    };
    // ramp(20, 10): pixel (x, y) reads 10y + x.
    const Case cases[] = {
        {"spot then area", {{"Meas1Type", "Spot"}, {"Meas1Params", "3 2"},
                            {"Meas2Type", "Area"}, {"Meas2Params", "1 1 2 3"}}, 23.0, 43.0, 11.0},
        {"area first: no spot at its corner", {{"Meas1Type", "Area"}, {"Meas1Params", "4 5 1 1"}},
         std::nullopt, 65.0, 54.0},
        {"alarm second: no box at the corner", {{"Meas1Type", "Spot"}, {"Meas1Params", "5 5"},
                                               {"Meas2Type", "Alarm"}, {"Meas2Params", "0 1 0 1 9142 0"}},
         55.0, std::nullopt, std::nullopt},
        {"two spots: the first one", {{"Meas1Type", "Spot"}, {"Meas1Params", "1 1"},
                                      {"Meas2Type", "Spot"}, {"Meas2Params", "2 2"}}, 11.0, std::nullopt,
         std::nullopt},
        {"line, then spot and area further on", {{"Meas1Type", "Line"}, {"Meas1Params", "0 0 9 9"},
                                                 {"Meas2Type", "Spot"}, {"Meas2Params", "7 1"},
                                                 {"Meas3Type", "Area"}, {"Meas3Params", "0 0 1 1"},
                                                 {"Meas4Type", "Area"}, {"Meas4Params", "5 5 1 1"}},
         17.0, 11.0, 0.0},
        {"untyped tools by place", {{"Meas1Params", "2 3"}, {"Meas2Params", "0 0 1 1"}}, 32.0, 11.0, 0.0},
        {"untyped third tool is nothing", {{"Meas3Params", "2 3"}}, std::nullopt, std::nullopt, std::nullopt},
        {"box clamped at the far edge", {{"Meas2Params", "18 8 5 5"}}, std::nullopt, 109.0, 98.0},
        {"box clamped at the near edge", {{"Meas2Params", "-3 -3 4 4"}}, std::nullopt, 11.0, 0.0},
        {"box wholly outside", {{"Meas2Params", "25 2 3 3"}}, std::nullopt, std::nullopt, std::nullopt},
        {"spot outside", {{"Meas1Params", "20 0"}}, std::nullopt, std::nullopt, std::nullopt},
        {"spot negative", {{"Meas1Params", "-1 0"}}, std::nullopt, std::nullopt, std::nullopt},
        {"fractions truncate", {{"Meas1Params", "3.9 1.7"}}, 13.0, std::nullopt, std::nullopt},
        {"unreadable parameters", {{"Meas1Params", "3 x"}, {"Meas2Params", "1 1 2"}}, std::nullopt,
         std::nullopt, std::nullopt},
    };
    const TempMatrix m = ramp(20, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finding f = finding_from(c.tags, m);
        EXPECT_EQ(f.sp1, c.sp1);
        ASSERT_EQ(f.bx.has_value(), c.bx_max.has_value());
        if (f.bx) {
            EXPECT_EQ(f.bx->max, *c.bx_max);
            EXPECT_EQ(f.bx->min, *c.bx_min);
            EXPECT_TRUE(f.bx->avg.has_value());
        }
        // The sign is kept: the line case gives 11 - 17 = -6.
        if (c.sp1 && c.bx_max)
            EXPECT_EQ(f.deltaT, std::round((*c.bx_max - *c.sp1) * 10) / 10);
        else
            EXPECT_FALSE(f.deltaT.has_value()) << "deltaT must be absent without both readings";
    }
}

TEST(FindingFrom, BoxAverageAndDeltaTRounding)
{
    // The area "0 0 2 1" covers all six pixels, whose sum of 140.1 gives an average of 23.35, not
    // rounded to a tenth.
    TempMatrix m{3, 2, {20.04, 21.0, 22.0, 23.0, 24.0, 30.06}};
    const Finding f =
        finding_from({{"Meas1Type", "Spot"}, {"Meas1Params", "0 0"}, {"Meas2Type", "Area"}, {"Meas2Params", "0 0 2 1"}},
                     m);
    ASSERT_TRUE(f.bx && f.sp1);
    EXPECT_DOUBLE_EQ(*f.bx->avg, (20.04 + 21 + 22 + 23 + 24 + 30.06) / 6);
    // The difference is rounded, not its parts: 30.1 - 20.0 would give 10.1.
    EXPECT_EQ(*f.deltaT, 10.0);  // 30.06 - 20.04 = 10.02
}

TEST(FindingFrom, PixelsWithoutATemperatureAreSkipped)
{
    const double nan = std::nan("");
    // Only 21, 23 and 22 are finite, hence the average of 22. An infinity left in would become the
    // maximum, and a NaN would spoil the average.
    TempMatrix m{3, 2, {nan, 21.0, nan, 23.0, INFINITY, 22.0}};
    const Finding f = finding_from({{"Meas1Params", "0 0"}, {"Meas2Params", "0 0 2 1"}}, m);
    EXPECT_FALSE(f.sp1.has_value());
    ASSERT_TRUE(f.bx.has_value());
    EXPECT_EQ(f.bx->max, 23.0);
    EXPECT_EQ(f.bx->min, 21.0);
    EXPECT_EQ(*f.bx->avg, 22.0);
    EXPECT_FALSE(f.deltaT.has_value());

    // With no finite pixel there is no box at all, not a box filled with NaN.
    TempMatrix all_nan{2, 1, {nan, nan}};
    EXPECT_FALSE(finding_from({{"Meas2Params", "0 0 1 1"}}, all_nan).bx.has_value());
}

TEST(FindingFrom, FieldsAssetNumberAndCaptureDetails)
{
    // Labels and values pair up by number and are trimmed. A repeated label keeps its first
    // position but takes the later value, so Location leads with Panel 4. An empty label is
    // dropped, a label without a value gets an empty string, and numbers become text. The asset
    // number fills kvr, and the valueless KVR label after it does not clear it.
    const TagMap tags = {{"Label0", " Location "}, {"Value0", " Panel 3 "},
                         {"Label1", "Asset No."},   {"Value1", " A-17 "},
                         {"Label2", ""},            {"Value2", "ignored"},
                         {"Label3", "KVR"},          // no value
                         {"Label4", "Location"},    {"Value4", "Panel 4"},
                         {"Label5", 12},            {"Value5", 3.5},
                         {"Emissivity", 0.9},       {"ObjectDistance", "0.80 m"},
                         {"RelativeHumidity", "30.0 %"}, {"IRWindowTemperature", "18.0 C"},
                         {"CameraModel", ""},       {"Model", "FLIR E5"},
                         {"DateTimeOriginal", "2020:01:19 08:21:18.736+00:00"}};
    const Finding f = finding_from(tags, ramp(2, 2));
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Location", "Panel 4"}, {"Asset No.", "A-17"}, {"KVR", ""}, {"12", "3.5"}};
    EXPECT_EQ(f.fields.items(), expected);
    EXPECT_EQ(f.kvr, "A-17");
    EXPECT_EQ(f.emissivity, 0.9);
    EXPECT_EQ(f.distance, 0.8);
    EXPECT_EQ(f.humidity, 30.0);
    EXPECT_EQ(f.extoptemp, 18.0);
    EXPECT_EQ(f.camera, "FLIR E5");
    // The colons of the EXIF date become hyphens; the fraction of a second and the zone offset are
    // dropped.
    EXPECT_EQ(f.date, "2020-01-19 08:21:18");
    EXPECT_EQ(f.lens, "FOL10");

    const Finding bare = finding_from(TagMap::object(), ramp(2, 2));
    EXPECT_TRUE(bare.fields.empty());
    EXPECT_EQ(bare.kvr, "");
    EXPECT_EQ(bare.emissivity, 0.98);
    EXPECT_EQ(bare.distance, 0.0);
    EXPECT_EQ(bare.atmospheric, 20.0);
    EXPECT_EQ(bare.humidity, 50.0);
    EXPECT_EQ(bare.reflected, 20.0);
    EXPECT_EQ(bare.extoptemp, 19.0);
    EXPECT_EQ(bare.extoptrans, 1.0);
    EXPECT_EQ(bare.camera, "FLIR");
    EXPECT_EQ(bare.date, "");
    EXPECT_FALSE(bare.make.has_value());
}

// ---- real photographs ----

// Centre pixel [H/2][W/2] and percentiles of the whole frame, from an
// independent computation recorded with the samples. That computation splits
// the air path in two, which moves readings of distant objects by up to
// 0.2 degrees; a wrong byte order or constant moves them by whole degrees.
TEST(AnalyzeSamples, TemperaturesMatchAnIndependentComputation)
{
    KVR_REQUIRE_SAMPLES("flir");
    struct Case {
        const char* file;
        int w, h;
        double centre, p1, p50, p99;
    };
    const Case cases[] = {
        {"FLIR_E40.jpg", 160, 120, 20.9, 19.3, 21.0, 23.2},
        {"FLIR8565.jpg", 160, 120, 24.1, 23.6, 24.1, 25.1},
        {"flir_example.jpg", 240, 320, 30.5, 26.1, 26.6, 60.0},
        {"FLIR0132.jpg", 320, 240, 71.6, 16.1, 21.6, 71.9},
        {"FLIR0356.jpg", 160, 120, 12.6, 3.6, 13.0, 291},
        {"test_image.jpg", 160, 120, 32.6, 4.7, 15.8, 34.0},
        {"IR_2412.jpg", 640, 480, 25.6, 23.5, 29.0, 29.5},
        {"01 - 200_deg_neutral.jpg", 120, 120, 54.0, 32.2, 34.8, 53.8},
        {"02 - IRWaterCooler.jpg", 640, 480, 20.5, 12.1, 18.3, 21.7},
        {"04 - AFCIs_Infrared.jpg", 80, 60, 12.3, 5.5, 10.3, 15.1},
        {"24 - Thermographie_photovoltaique.jpg", 160, 120, -2.2, -46.5, -2.0, 15.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto m = _temp_field(sample(c.file));
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->W, c.w);
        ASSERT_EQ(m->H, c.h);
        EXPECT_NEAR(m->at(c.w / 2, c.h / 2), c.centre, 0.2);
        // The allowance grows by 1 % of the spread between the outer percentiles: FLIR8565.jpg
        // spans 1.5 degrees and gets 0.215, FLIR0356.jpg spans 287.4 and gets about 3.07.
        const double span = std::fabs(c.p99 - c.p1);
        EXPECT_NEAR(*percentile(m->data, 1), c.p1, 0.2 + 0.01 * span);
        EXPECT_NEAR(*percentile(m->data, 50), c.p50, 0.2 + 0.01 * span);
        EXPECT_NEAR(*percentile(m->data, 99), c.p99, 0.2 + 0.01 * span);
        for (double t : m->data)
            ASSERT_TRUE(std::isfinite(t));
    }
}

TEST(AnalyzeSamples, ReadingsOfTheCamerasTools)
{
    KVR_REQUIRE_SAMPLES("flir");
    struct Case {
        const char* file;
        std::optional<double> sp1, bx_max, bx_min;
        // Compared literally: the asterisk below is the camera text itself, not a wildcard.
        const char* camera;
    };
    const Case cases[] = {
        // Spot only.
        {"FLIR_E40.jpg", 20.9, std::nullopt, std::nullopt, "FLIR E40"},
        // Spot, then an Alarm: no box at the corner, no negative delta-T.
        {"02 - IRWaterCooler.jpg", 20.4, std::nullopt, std::nullopt, "ThermaCAM SC640"},
        // An Area as tool 1: the box holds the hot spindle, no spot.
        {"FLIR0132.jpg", std::nullopt, 73.7, 19.1, "FLIR E5"},
        {"IR_2412.jpg", std::nullopt, 35.2, 22.9, "FLIR SC660"},
        // Two spots: the first.
        {"test_image.jpg", 31.4, std::nullopt, std::nullopt, "FLIR E40bx"},
        // No tools.
        {"flir_example.jpg", std::nullopt, std::nullopt, std::nullopt, "*"},
    };
    auto r1 = [](std::optional<double> v) { return v ? std::optional(std::round(*v * 10) / 10) : v; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Finding f = analyze(sample(c.file));
        EXPECT_EQ(r1(f.sp1), c.sp1);
        EXPECT_EQ(r1(f.bx ? std::optional(f.bx->max) : std::nullopt), c.bx_max);
        EXPECT_EQ(r1(f.bx ? std::optional(f.bx->min) : std::nullopt), c.bx_min);
        EXPECT_FALSE(f.deltaT.has_value());
        EXPECT_EQ(f.camera, c.camera);

        // analyze converts only the tools' pixels; the readings must be
        // those of the whole converted frame.
        const Finding whole = finding_from(_tags(sample(c.file)), *_temp_field(sample(c.file)));
        // Exact equality is meant: both routes must give a pixel the same temperature to the last
        // bit. The average below is granted a few ULPs.
        EXPECT_EQ(f.sp1, whole.sp1);
        ASSERT_EQ(f.bx.has_value(), whole.bx.has_value());
        if (f.bx) {
            EXPECT_EQ(f.bx->max, whole.bx->max);
            EXPECT_EQ(f.bx->min, whole.bx->min);
            EXPECT_DOUBLE_EQ(*f.bx->avg, *whole.bx->avg);
        }
    }

    const Finding annotated = analyze(sample("24 - Thermographie_photovoltaique.jpg"));
    ASSERT_EQ(annotated.fields.size(), 1u);
    EXPECT_EQ(*annotated.fields.find("Auteur"), "Hugues CREPIN");
    EXPECT_EQ(annotated.date, "2013-02-10 13:14:20");
    EXPECT_EQ(annotated.lens, "FOL18");
    EXPECT_EQ(annotated.distance, 5.0);
}

// The same lack of data is reported in two ways: analyze throws a UserError with a readable
// message, while _temp_field returns an empty optional. A missing file gets a message of its own.
TEST(AnalyzeSamples, PhotosWithoutRawDataFailClearly)
{
    KVR_REQUIRE_SAMPLES("flir");
    // no-raw: no raw image at all; truncated-raw: an 8x8 colour stub.
    for (const char* name : {"no-raw/FLIR.jpg", "truncated-raw/FLIR.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { analyze(sample(name)); },
                    ::testing::ThrowsMessage<kvr::UserError>(HasSubstr("holds no radiometric data")));
        EXPECT_FALSE(_temp_field(sample(name)).has_value());
    }
    EXPECT_THAT([&] { analyze(sample("no such photo.jpg")); },
                ::testing::ThrowsMessage<kvr::UserError>(HasSubstr("does not exist")));
}

// A copy of a real photo whose raw counts on one row are zeroed: counts the
// calibration cannot convert.
TEST(AnalyzeSamples, CountsOutsideTheCalibrationGiveNoReading)
{
    KVR_REQUIRE_SAMPLES("flir");
    kvr::test::TempDir dir;
    const fs::path photo = dir / "cold row.jpg";
    std::string bytes = kvr::test::read_file(sample("FLIR_E40.jpg"));
    const std::string tiff = exiftool_run_binary({"-b", "-RawThermalImage", exiftool_path_arg(sample("FLIR_E40.jpg"))});
    // The extracted TIFF ends with its pixels, 160 * 120 counts of two bytes, which makes that
    // tail a search key for their place in the JPEG.
    const size_t pixel_bytes = 160 * 120 * 2;
    const size_t at = bytes.find(tiff.substr(tiff.size() - pixel_bytes));
    ASSERT_NE(at, std::string::npos) << "raw pixels not stored in one piece";
    // Row 60 starts 60 * 160 * 2 = 19200 bytes into the pixels and is 320 bytes long. Overwriting
    // in place leaves the file's length and offsets as they were.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 60 * 160 * 2), 160 * 2, '\0');  // row 60
    kvr::test::write_file(photo, bytes);
    // The checks below mean something only if a zero count has no finite temperature with this
    // photo's tags.
    ASSERT_FALSE(std::isfinite(raw2temp(0.0, _tags(photo))));

    const Finding f = analyze(photo);  // its spot sits at (80, 60)
    EXPECT_FALSE(f.sp1.has_value());
    const auto m = _temp_field(photo);
    ASSERT_TRUE(m.has_value());
    const auto s = matrix_measurements(*m);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(std::isfinite(s->t_max) && std::isfinite(s->t_min) && std::isfinite(s->t_mean));
    EXPECT_NEAR(s->t_max, 24.6, 0.05);
    // hot_xy holds x then y, so second is the row; the hottest pixel must not come from the
    // blanked one.
    EXPECT_NE(s->hot_xy.second, 60);
    EXPECT_TRUE(camera_display_range(_tags(photo)).has_value());
}

TEST(FlirCaches, RepeatedReadsAreSharedUntilTheFileChanges)
{
    KVR_REQUIRE_SAMPLES("flir");
    kvr::test::TempDir dir;
    const fs::path photo = dir / "photo.jpg";
    fs::copy_file(sample("FLIR_E40.jpg"), photo);

    // Holding this pointer keeps the first frame alive, so its address cannot be reused and the
    // later inequality proves a fresh read.
    const auto first = raw_thermal(photo);
    EXPECT_EQ(raw_thermal(photo).get(), first.get());
    TagMap tags = _tags(photo);
    tags["Emissivity"] = 0.5;  // a caller's copy
    EXPECT_EQ(_tags(photo)["Emissivity"], 0.95);
    EXPECT_FALSE(_tags(photo).contains("XPComment"));

    // The photo is rewritten under the same path, so a cache keyed by path alone would return the
    // old tags and frame.
    ASSERT_TRUE(exiftool_write({"-overwrite_original", "-XPComment=rewritten", exiftool_path_arg(photo)}));
    EXPECT_EQ(_tags(photo)["XPComment"], "rewritten");
    const auto again = raw_thermal(photo);
    EXPECT_NE(again.get(), first.get());
    // Writing a comment leaves the counts alone, so a new object with equal data is expected.
    EXPECT_EQ(again->data, first->data);
}

}  // namespace
}  // namespace kvr::decode
