/*
 * Checks the path from a photo file to what the editor shows: decoded temperatures, picture, text
 * fields, camera tools and measured markers. The first tests use small hand-made matrices in which
 * each expected number can be worked out from the pixel position. The later ones write synthetic
 * FLIR photos and open them with load_image, then pass the raw data and tags it returns to
 * recompute_temp and camera_markers. Loaded photos are cached across calls in the process, so a
 * test that needs a fresh decode clears the cache or changes the file. The last test uses real
 * camera photos.
 */
#include "analyzer/image_loader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::analyzer {
namespace {

namespace fs = std::filesystem;
using decode::TempMatrix;
using kvr::test::TempDir;

// Each value names its own pixel: (12, 3) holds 3012. This holds while the width is at most 1000.
// Values grow to the right and downwards, so the minimum of any block is its top left corner and
// the maximum its bottom right.
TempMatrix ramp(int w, int h)
{
    TempMatrix m;
    m.W = w;
    m.H = h;
    // The cast comes before the multiplication, so the product is formed as size_t and not as int.
    m.data.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at(x, y) = x + 1000.0 * y;
    return m;
}

// Case, outer blanks and trailing colons do not matter when a label is compared with the known
// spellings. A label that matches none of them comes back exactly as given, so " Location " keeps
// its blanks, and "Asset" alone is not an asset number.
TEST(CanonField, FoldsAssetNumberSpellings)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  KVR Infrared No.:: ", "Asset No."},
        {"asset TAG no", "Asset No."},
        {"KVR", "Asset No."},
        {"Asset Number:", "Asset No."},
        {"Asset", "Asset"},
        {"Circuit No.", "Circuit No."},
        {" Location ", " Location "},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canon_field(c.in), c.out) << '"' << c.in << '"';
}

// The three spellings fold into one entry. The empty "KVR" fixes its position at the front, "A-17"
// is the first value that is not blank and fills it, and the later "B-99" is dropped.
TEST(CanonField, FirstNonBlankAliasWinsAtTheFirstPosition)
{
    decode::Fields f;
    f.set("KVR", "");
    f.set("Asset No.", "A-17");
    f.set("Location", "Room 2");
    f.set("asset number", "B-99");
    EXPECT_EQ(canon_fields(f).items(),
              (std::vector<decode::Fields::Item>{{"Asset No.", "A-17"}, {"Location", "Room 2"}}));
}

// In a 320 by 240 field (-3, 500) becomes (0, 239) and reads 239000, while (12.9, 3.99) is cut to
// (12, 3). Converting 1e300 or NaN to int is undefined in C++, so the clamp must come first. It
// turns them into column 319 and row 0.
TEST(SpotTemp, ClampsToTheEdgeBeforeTruncating)
{
    const TempMatrix m = ramp(320, 240);
    EXPECT_EQ(spot_temp(m, -3, 500), 239000.0);
    EXPECT_EQ(spot_temp(m, 12.9, 3.99), 3012.0);
    EXPECT_EQ(spot_temp(m, 1e300, NAN), 319.0);
}

// A box needs at least two columns and two rows after truncation and clamping. Rows 5 and 5.9 both
// become 5, and columns 39 and 80 both become 39 in a field 40 wide, so neither box has
// statistics. The corners 9.9 and 3 are put in order and give columns 3 to 9.
TEST(BoxStats, CornersAreTruncatedOrderedAndClamped)
{
    const TempMatrix m = ramp(40, 30);
    struct Case {
        const char* name;
        double x0, y0, x1, y1;
        bool present;
        // Left at zero, and not read, for cases that expect no statistics.
        int xa, ya, xb, yb;  // expected block
    } cases[] = {
        {"one column", 5, 5, 5, 9, false},
        {"one row", 5, 5, 9, 5.9, false},
        {"reversed fractional", 9.9, 5, 3, 8.7, true, 3, 5, 9, 8},
        {"partly outside", -10, -4, 2, 1, true, 0, 0, 2, 1},
        {"outside on the right", 39, 3, 80, 9, false},
        {"whole field", 0, 0, 39, 29, true, 0, 0, 39, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = box_stats(m, c.x0, c.y0, c.x1, c.y1);
        ASSERT_EQ(s.has_value(), c.present);
        if (!s)
            continue;
        double sum = 0;
        for (int y = c.ya; y <= c.yb; ++y)
            for (int x = c.xa; x <= c.xb; ++x)
                sum += m.at(x, y);
        // Both edges belong to the box, hence the + 1: columns 3 to 9 and rows 5 to 8 make 7 * 4 =
        // 28 pixels.
        const double n = (c.xb - c.xa + 1.0) * (c.yb - c.ya + 1.0);
        EXPECT_EQ(s->min, m.at(c.xa, c.ya));
        EXPECT_EQ(s->max, m.at(c.xb, c.yb));
        EXPECT_EQ(s->max_xy, std::make_pair(c.xb, c.yb));
        EXPECT_NEAR(s->avg, sum / n, 1e-9);
    }
}

// Of the 36 pixels one is NaN and is left out of the count too: 33 ones and two nines give 51 /
// 35. If the NaN entered the sum, the average would be NaN as well.
TEST(BoxStats, FirstMaximumInRowMajorOrderAndNonFiniteSkipped)
{
    TempMatrix m = ramp(6, 6);
    for (double& v : m.data)
        v = 1.0;
    // The two equal maxima are placed so that the scan order shows. Row by row, (4, 2) comes
    // first; column by column, it would be (1, 3).
    m.at(4, 2) = 9.0;
    m.at(1, 3) = 9.0;
    m.at(2, 2) = NAN;
    const auto s = box_stats(m, 0, 0, 5, 5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->max_xy, std::make_pair(4, 2));
    EXPECT_EQ(s->min, 1.0);
    EXPECT_NEAR(s->avg, (33 * 1.0 + 18.0) / 35.0, 1e-12);
}

TEST(DeltaT, NeedsTwoReadings)
{
    Marker spot = Marker::spot(1, 1);
    spot.t = 30.0;
    Marker box = Marker::box(0, 0, 5, 5);
    box.max = 50.0;
    box.min = 22.5;
    Marker unmeasured = Marker::box(0, 0, 1, 1);
    EXPECT_FALSE(delta_t({spot}));
    EXPECT_FALSE(delta_t({spot, unmeasured}));
    EXPECT_EQ(delta_t({box}), 27.5);
    Marker cold = spot;
    cold.t = 10.0;
    EXPECT_EQ(delta_t({spot, box, cold}), 40.0);
}

// The box from (1, 1) to (1, 8) is one column wide and is dropped before numbering, so the next
// box gets number 1. Spots and boxes are counted separately. The spot at (50, -5) is kept, because
// a spot is clamped to the edge: (19, 0) reads 19.0. Without temperatures even the spots go.
TEST(MeasuredMarkers, DropsBoxesWithoutStatisticsAndNumbers)
{
    const TempMatrix m = ramp(20, 10);
    const std::vector<Marker> stored = {Marker::spot(3, 4), Marker::box(1, 1, 1, 8),
                                        Marker::box(2, 2, 6, 5), Marker::spot(50, -5)};
    const auto out = measured_markers(stored, m);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].n, 1);
    EXPECT_EQ(out[0].t, 4003.0);
    EXPECT_EQ(out[1].n, 1);
    EXPECT_EQ(out[1].max, 5006.0);
    EXPECT_EQ(out[2].n, 2);
    EXPECT_EQ(out[2].t, 19.0);
    EXPECT_TRUE(measured_markers(stored, std::nullopt).empty());
}

// Four numbers are x, y, width and height, so "10,20,30,40" ends at 40 and 60. Without a type, two
// numbers make a spot and four a box; three make nothing. An ellipse becomes its surrounding box,
// and numbers after the fourth are ignored. The spot 12.5, 13.5 becomes (12, 14), as halves go to
// the even neighbour. Other tool types, unreadable numbers, values that are not text, and tool 21
// give no marker.
TEST(CameraMarkers, SeedsSpotsAndBoxesFromTheTools)
{
    const auto tags = decode::TagMap::parse(R"({
        "Meas1Type": "Spot", "Meas1Params": "120 80",
        "Meas2Params": "10,20,30,40",
        "Meas3Type": "Difference", "Meas3Params": "1 2 3 4",
        "Meas4Type": "Area", "Meas4Params": "5 6 x 8",
        "Meas5Type": " ellipse ", "Meas5Params": "1 2 10 20 99 99",
        "Meas6Params": "12.5 13.5",
        "Meas7Type": "Spot", "Meas7Params": "",
        "Meas8Params": "1 2 3",
        "Meas9Type": "Alarm", "Meas9Params": "0 1 0 1 9142 0 9142 0",
        "Meas21Type": "Spot", "Meas21Params": "1 1",
        "Meas11Type": "Spot", "Meas11Params": 7
    })");
    const std::vector<Marker> expected = {Marker::spot(120, 80), Marker::box(10, 20, 40, 60),
                                          Marker::box(1, 2, 11, 22), Marker::spot(12, 14)};
    EXPECT_EQ(camera_markers(tags), expected);
    EXPECT_TRUE(camera_markers(decode::TagMap::array()).empty());
}

// --- Opening photographs (real ExifTool) ---

synth::FlirPhotoDesc scene_desc()
{
    // The field is a slope with one hot pixel at (50, 20), where the spot tool points: 20 + 12.5 +
    // 2 + 40 = 74.5. The annotations cover an empty value, a comma and text outside ASCII, which
    // must all survive the trip through the file.
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    desc.field = [](int x, int y) { return 20.0 + 0.25 * x + 0.1 * y + (x == 50 && y == 20 ? 40 : 0); };
    desc.tools = {synth::MeasurementTool::spot(50, 20), synth::MeasurementTool::area(10, 10, 30, 20)};
    desc.annotations = {{"KVR No.", "A-17"}, {"Location", "Sous-sol – Süd"}, {"Rating", "600V, 100A"},
                        {"Panel", ""}};
    desc.constants.emissivity = 0.92;
    desc.display_range = std::make_pair(25.0, 45.0);
    return desc;
}

TEST(LoadImage, FlirPhotoFromTheWriterGivesItsField)
{
    TempDir dir;
    const fs::path photo = dir / "Prüfung 1.jpg";
    const synth::FlirPhotoDesc desc = scene_desc();
    synth::write_flir_jpeg(desc, photo);
    // Makes sure that the photo is decoded here and not taken from an earlier load.
    clear_load_cache();
    const LoadedImage img = load_image(photo);
    ASSERT_FALSE(img.error) << *img.error;
    ASSERT_TRUE(img.temp);
    ASSERT_EQ(img.temp->W, 80);
    ASSERT_EQ(img.temp->H, 60);
    // Collecting the largest error gives one check for the field instead of 4800. The result need
    // not be exact, because the temperatures are computed back from stored raw values.
    double worst = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
            worst = std::max(worst, std::abs(img.temp->at(x, y) - desc.field(x, y)));
    EXPECT_LT(worst, 0.05);
    ASSERT_TRUE(img.raw);
    EXPECT_FALSE(img.rgb.isNull());
    EXPECT_EQ(img.path, photo);
    // Loading leaves the labels alone: "KVR No." is not folded to "Asset No." here, and the empty
    // "Panel" stays.
    EXPECT_EQ(img.fields.items(),
              (std::vector<decode::Fields::Item>{{"KVR No.", "A-17"},
                                                 {"Location", "Sous-sol – Süd"},
                                                 {"Rating", "600V, 100A"},
                                                 {"Panel", ""}}));
    std::vector<std::string> keys;
    for (auto it = img.meta.begin(); it != img.meta.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Emissivity", "Distance (m)", "Atmospheric °C",
                                              "Humidity %", "Reflected °C", "Camera", "Lens"}));
    EXPECT_NEAR(img.meta["Emissivity"].get<double>(), 0.92, 1e-9);
    EXPECT_EQ(img.meta["Camera"], "FLIR E40bx");
    ASSERT_TRUE(img.cam_range);
    EXPECT_NEAR(img.cam_range->first, 25.0, 0.1);
    EXPECT_NEAR(img.cam_range->second, 45.0, 0.1);

    // The area tool is given as corner and size, the marker as two corners: 10 + 30 = 40 and 10 +
    // 20 = 30.
    EXPECT_EQ(camera_markers(img.tags), (std::vector<Marker>{Marker::spot(50, 20),
                                                             Marker::box(10, 10, 40, 30)}));
    // The emissivity the photo was taken with gives the same field back.
    const auto same = recompute_temp(img.raw, img.tags, img.meta["Emissivity"].get<double>());
    ASSERT_TRUE(same);
    // Compared without tolerance, so recomputing has to follow the same arithmetic as loading.
    // Otherwise touching the emissivity and setting it back would shift the readings.
    EXPECT_EQ(same->data, img.temp->data);
    const auto lower = recompute_temp(img.raw, img.tags, 0.7);
    ASSERT_TRUE(lower);
    // For the same radiation, a hot surface that is taken to emit less must be hotter, so the
    // reading at the hot pixel rises.
    EXPECT_GT(lower->at(50, 20), img.temp->at(50, 20) + 1.0);
    EXPECT_FALSE(recompute_temp(nullptr, img.tags, 0.9));
}

// The path stays the same and the second write follows at once, so a cache that went by the path
// alone would return the old slope. At (3, 3) that was 21.05, far from the new 55.
TEST(LoadImage, ReopeningAChangedPhotoReadsItAgain)
{
    TempDir dir;
    const fs::path photo = dir / "p.jpg";
    synth::FlirPhotoDesc desc = scene_desc();
    synth::write_flir_jpeg(desc, photo);
    const LoadedImage first = load_image(photo);
    const LoadedImage again = load_image(photo);
    ASSERT_TRUE(first.temp && again.temp);
    EXPECT_EQ(first.temp->data, again.temp->data);

    desc.field = [](int, int) { return 55.0; };
    desc.annotations = {{"Location", "elsewhere"}};
    synth::write_flir_jpeg(desc, photo);
    const LoadedImage changed = load_image(photo);
    ASSERT_TRUE(changed.temp);
    EXPECT_NEAR(changed.temp->at(3, 3), 55.0, 0.05);
    EXPECT_EQ(changed.fields.items(),
              (std::vector<decode::Fields::Item>{{"Location", "elsewhere"}}));
}

// An error does not rule out a picture. A photo without raw data still gives its image for
// display, while a file that is missing or cannot be decoded gives neither.
TEST(LoadImage, PhotosWithoutTemperatures)
{
    TempDir dir;
    const fs::path plain = dir / "plain.jpg";
    QImage(32, 24, QImage::Format_RGB888).save(QString::fromStdString(plain.string()), "JPG");
    const fs::path junk = dir / "junk.jpg";
    kvr::test::write_file(junk, "this is not a picture");
    const fs::path no_raw = dir / "no raw.jpg";
    synth::FlirPhotoDesc desc = scene_desc();
    desc.raw_format = synth::RawFormat::None;
    synth::write_flir_jpeg(desc, no_raw);

    struct Case {
        fs::path path;
        std::string error_start;
        bool picture;
    } cases[] = {
        {plain, "No radiometric data found in this photo", true},
        {no_raw, "No radiometric data found in this photo", true},
        {junk, "Could not open image: ", false},
        {dir / "missing.jpg", "Could not open image: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const LoadedImage img = load_image(c.path);
        EXPECT_FALSE(img.temp);
        EXPECT_FALSE(img.raw);
        ASSERT_TRUE(img.error);
        EXPECT_THAT(*img.error, testing::StartsWith(c.error_start));
        EXPECT_EQ(!img.rgb.isNull(), c.picture);
    }
}

// ExifTool failing is not the photo's fault: the editor names it instead of
// saying the photo has no temperatures. In a fresh process, whose ExifTool
// cannot be found, so the other tests keep theirs.
TEST(LoadImageDeathTest, AnExifToolThatCannotStartIsNamed)
{
    // In this style gtest starts the test program again for the death test instead of only
    // forking, so the child does not inherit an ExifTool process that is already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const fs::path plain = dir / "plain.jpg";
    QImage(32, 24, QImage::Format_RGB888).save(QString::fromStdString(plain.string()), "JPG");
    // The child looks for programs only in a folder that holds nothing but the picture. It ends
    // with 0 only if there is both an error and a picture, and the pattern is then matched against
    // the error text it printed.
    EXPECT_EXIT(
        {
            ::setenv("PATH", dir.path().c_str(), 1);
            const LoadedImage img = load_image(plain);
            std::fprintf(stderr, "%s\n", img.error.value_or("no error").c_str());
            std::exit(img.error && !img.rgb.isNull() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^The temperatures in this photo could not be read \\(cannot start ExifTool.*\\)\\. "
        "Showing the picture only\\.");
}

TEST(LoadImage, RealCameraPhotos)
{
    KVR_REQUIRE_SAMPLES("flir");
    const fs::path flir = kvr::test::samples_dir() / "flir";
    {
        const LoadedImage img = load_image(flir / "FLIR0132.jpg");
        ASSERT_FALSE(img.error) << *img.error;
        ASSERT_TRUE(img.temp);
        EXPECT_EQ(img.temp->W, 320);
        EXPECT_EQ(img.temp->H, 240);
        EXPECT_NEAR(img.temp->at(160, 120), 71.6, 0.2);
        EXPECT_EQ(img.meta["Camera"], "FLIR E5");
        // The lower edge 239 is the last row of the 240, so the box reaches the border of the
        // field without going over it.
        EXPECT_EQ(camera_markers(img.tags), (std::vector<Marker>{Marker::box(87, 29, 229, 239)}));
        EXPECT_TRUE(img.cam_range);
    }
    {
        const LoadedImage img = load_image(flir / "24 - Thermographie_photovoltaique.jpg");
        ASSERT_TRUE(img.temp);
        EXPECT_EQ(img.fields.items(),
                  (std::vector<decode::Fields::Item>{{"Auteur", "Hugues CREPIN"}}));
    }
    // Raw data that is cut off is reported in the same words as raw data that is absent, and gives
    // no partly filled field.
    for (const char* broken : {"no-raw/FLIR.jpg", "truncated-raw/FLIR.jpg"}) {
        SCOPED_TRACE(broken);
        const LoadedImage img = load_image(flir / broken);
        EXPECT_FALSE(img.temp);
        ASSERT_TRUE(img.error);
        EXPECT_THAT(*img.error, testing::StartsWith("No radiometric data found"));
    }
}

}  // namespace
}  // namespace kvr::analyzer
