/*
 * Feeds IRG containers and radiometric JPEGs to the InfiRay decoder and checks the frame size, the
 * temperatures and the capture settings that come back. Synthetic input starts as a descriptor:
 * the writer turns it into bytes, decode_matrix, _parse or analyze reads them, and the writer's
 * read-back gives the expected matrix, since stored counts are coarser than the scene's doubles.
 * Sample files are checked against recorded figures instead. Later tests cover a JPEG paired with
 * a container and the daylight picture inside one.
 */
#include "decode/infiray.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QImage>

#include "decode/dispatch.h"
#include "base/units.h"
#include "support/test_support.h"
#include "synth/irg_writer.h"

namespace kvr::decode::infiray {
namespace {

namespace fs = std::filesystem;

fs::path sample(const std::string& name) { return test::samples_dir() / "infiray" / name; }

// A smooth scene with a hot spot: any misread layout is far rougher.
std::vector<double> scene(int w, int h, double base = 25.0)
{
    // Values run row after row, so pixel (x, y) sits at y * w + x. The disc around (w / 3, h / 2)
    // is 20 degrees hotter: in a 160 x 120 scene its centre (53, 60) reads 25 + 2.65 + 1.8 + 20 =
    // 49.45.
    std::vector<double> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v.push_back(base + 0.05 * x + 0.03 * y + ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < 16 ? 20 : 0));
    return v;
}

TEST(InfiRayReader, RealFilesReadAsTheCameraMeasured)
{
    KVR_REQUIRE_SAMPLES("infiray");
    struct Case {
        const char* file;
        int w, h;
        double t_max, t_min, t_mean;
        std::pair<int, int> hot_xy;
        double emissivity, distance;
    };
    const Case cases[] = {
        {"test.jpg", 256, 192, 27.7, 24.2, 25.0, {181, 105}, 0.99, 0.25},
        // Offset 8 holds the rows, 10 the columns: the frame is portrait.
        {"example.irg", 192, 256, 49.2, 25.9, 37.9, {36, 179}, 0.95, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(is_infiray(sample(c.file)));
        const auto m = decode_matrix(sample(c.file));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->W, c.w);
        EXPECT_EQ(m->H, c.h);
        const auto s = decode::matrix_measurements(*m);
        ASSERT_TRUE(s);
        // The expected figures have one decimal and this comparison allows 4 ULPs, so
        // matrix_measurements must return values already rounded to a tenth.
        EXPECT_DOUBLE_EQ(s->t_max, c.t_max);
        EXPECT_DOUBLE_EQ(s->t_min, c.t_min);
        EXPECT_DOUBLE_EQ(s->t_mean, c.t_mean);
        EXPECT_EQ(s->hot_xy, c.hot_xy);
        const Finding f = analyze(sample(c.file));
        EXPECT_NEAR(f.emissivity, c.emissivity, 1e-6);
        EXPECT_NEAR(f.distance, c.distance, 1e-6);
        EXPECT_EQ(f.make, "Raytron / InfiRay");
    }
    test::TempDir dir;
    const auto vis = extract_visible(sample("example.irg"), dir / "vis.jpg");
    ASSERT_TRUE(vis);
    EXPECT_EQ(QImage(QString::fromStdString(vis->string())).size(), QSize(192, 256));
    // A radiometric JPEG is its own picture: no daylight image.
    EXPECT_FALSE(extract_visible(sample("test.jpg"), dir / "none.jpg"));
    // Cut short before its frames: no temperatures, no failure.
    EXPECT_FALSE(decode_matrix(sample("truncated/InfiRay.jpg")));
    EXPECT_FALSE(analyze(sample("truncated/InfiRay.jpg")).sp1);
}

TEST(InfiRayReader, TenthKelvinVariantReadsBackExactly)
{
    synth::IrgDesc d;
    d.rows = 120;
    d.cols = 160;
    d.celsius = scene(160, 120);
    d.celsius[0] = 25.35;  // count 2985: 298.5 - 273.15 shows as 25.4, as on the camera
    d.tenth_kelvin = true;
    d.emissivity = 0.87;
    d.distance = 2.5;
    // A std::string converts to a path as well as to a view, so the explicit view selects the
    // overload that reads bytes. The temporary string lives until the end of this statement, which
    // covers the call.
    const auto m = decode_matrix(std::string_view(synth::irg_bytes(d)));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->W, 160);
    ASSERT_EQ(m->H, 120);
    EXPECT_EQ(m->data, synth::irg_read_back(d));
    EXPECT_DOUBLE_EQ(units::round_to(m->data[0], 1), 25.4);

    test::TempDir dir;
    test::write_file(dir / "oem.irg", synth::irg_bytes(d));
    const Finding f = analyze(dir / "oem.irg");
    EXPECT_DOUBLE_EQ(f.emissivity, 0.87);
    EXPECT_DOUBLE_EQ(f.distance, 2.5);
    ASSERT_TRUE(f.bx);
    // Count 2985 taken as sixteenths would be 186.56 K, about -86.6 °C.
    EXPECT_GT(*f.bx->min, 20.0);  // read as 1/16 K it would be far below zero
}

TEST(InfiRayReader, ContainerLayouts)
{
    // Rows come first here, but width comes first in scene and in the table below: irg(64, 48)
    // must read as W 48, H 64.
    auto irg = [](int rows, int cols) {
        synth::IrgDesc d;
        d.rows = rows;
        d.cols = cols;
        d.celsius = scene(cols, rows);
        return d;
    };
    synth::IrgDesc zero_header = irg(30, 40);
    zero_header.header_length_zero = true;
    synth::IrgDesc square = irg(32, 32);
    synth::IrgDesc hot = irg(20, 20);
    // The other 340 of the 400 pixels are ordinary, yet the whole frame must be refused.
    for (std::size_t i = 0; i < 60; ++i)  // 15 % above 1000 °C
        hot.celsius[i] = 1200.0;
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
        int w, h;
    };
    std::string unknown_magic = synth::irg_bytes(irg(30, 40));
    unknown_magic[0] = '\x12';
    std::string cut = synth::irg_bytes(irg(30, 40));
    // No daylight picture follows the counts, so the missing byte belongs to the last count.
    cut.resize(cut.size() - 1);
    const Case cases[] = {
        {"header length 0 reads as 128", synth::irg_bytes(zero_header), true, 40, 30},
        {"portrait as stored", synth::irg_bytes(irg(64, 48)), true, 48, 64},
        {"square never re-laid", synth::irg_bytes(square), true, 32, 32},
        {"mostly above 1000 degrees", synth::irg_bytes(hot), false, 0, 0},
        {"unknown magic", unknown_magic, false, 0, 0},
        {"counts run past the end", cut, false, 0, 0},
        {"empty", std::string(), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = decode_matrix(std::string_view(c.bytes));
        ASSERT_EQ(m.has_value(), c.read);
        if (m) {
            EXPECT_EQ(m->W, c.w);
            EXPECT_EQ(m->H, c.h);
        }
    }
}

TEST(InfiRayReader, HandheldJpegSlotsFromItsOwnHeader)
{
    struct Case {
        const char* name;
        int w, h;
        bool header, transposed;
    };
    const Case cases[] = {
        {"256 x 192 without a header", 256, 192, false, false},
        {"160 x 120 sized by its header", 160, 120, true, false},
        // Stored as 192 rows of 256 but smoother as 256 rows of 192.
        {"portrait frame in a landscape slot", 192, 256, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        synth::InfiRayJpegDesc d;
        // The transposed case keeps the 49152 values but declares 256 columns for rows of 192.
        // Read that way, the first row falls from 34.55 at index 191 to 25.03 at index 192, a step
        // of 9.52 where neighbours otherwise differ by 0.05. The decoder has to choose the other
        // layout from such jumps.
        d.W = c.transposed ? 256 : c.w;
        d.H = c.transposed ? 192 : c.h;
        d.celsius = scene(c.w, c.h);  // the scene's own layout, written row after row
        d.ijpeg_header = c.header;
        d.emissivity = 0.97f;
        const std::string bytes = synth::infiray_jpeg_bytes(d);
        const auto p = _parse(bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->temp.W, c.w);
        EXPECT_EQ(p->temp.H, c.h);
        EXPECT_EQ(p->temp.data, synth::infiray_jpeg_read_back(d));
        ASSERT_TRUE(p->emissivity);
        // 0.97f widened to double is about 3e-8 above 0.97, hence a tolerance instead of equality.
        EXPECT_NEAR(*p->emissivity, 0.97, 1e-6);
    }
    // Fewer slots than the header declares: no temperatures.
    synth::InfiRayJpegDesc d;
    d.W = 160;
    d.H = 120;
    d.celsius = scene(160, 120);
    std::string bytes = synth::infiray_jpeg_bytes(d);
    const std::size_t app3 = bytes.find("\xFF\xE3");
    // Two marker bytes, two length bytes and the payload: a JPEG length field counts itself, so a
    // full segment holds 65535 - 2 = 65533 bytes of data.
    bytes.erase(app3, 4 + 65533);  // drop the first APP3 segment
    EXPECT_FALSE(_parse(bytes));
}

TEST(InfiRayReader, VevorPairReadsTheIrgBesideTheJpeg)
{
    test::TempDir dir;
    synth::IrgDesc d;
    d.rows = 48;
    d.cols = 64;
    d.celsius = scene(64, 48, 30.0);
    d.daylight = QImage(64, 48, QImage::Format_RGB888);
    d.daylight.fill(Qt::yellow);
    test::write_file(dir / "VEVOR_0001.IRG", synth::irg_bytes(d));
    // This JPEG is a plain red picture without temperatures, so the matrix compared below must
    // come from the IRG with the same stem.
    QImage shot(64, 48, QImage::Format_RGB888);
    shot.fill(Qt::darkRed);
    shot.save(QString::fromStdString((dir / "VEVOR_0001.jpg").string()));

    EXPECT_EQ(_irg_partner(dir / "VEVOR_0001.jpg"), dir / "VEVOR_0001.IRG");
    EXPECT_EQ(_jpeg_partner(dir / "VEVOR_0001.IRG"), dir / "VEVOR_0001.jpg");
    EXPECT_TRUE(is_infiray(dir / "VEVOR_0001.jpg"));
    const auto m = decode_matrix(dir / "VEVOR_0001.jpg");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, synth::irg_read_back(d));
    EXPECT_TRUE(extract_visible(dir / "VEVOR_0001.jpg", dir / "vis.jpg"));
}

TEST(InfiRayReader, DaylightFromAnEarlierMarkerWhenNoneFollows)
{
    synth::IrgDesc d;
    d.rows = 24;
    d.cols = 32;
    d.celsius = scene(32, 24);
    const std::string bytes = synth::irg_bytes(d);
    const auto none = _parse(bytes);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->daylight);
    // A start marker in the unused header bytes, nothing after the counts.
    std::string early = bytes;
    // Three bytes replace three, so the counts keep their offset. The daylight data then runs from
    // byte 64 to the end of the container and takes the counts in with it.
    early.replace(64, 3, "\xFF\xD8\xFF");
    const auto p = _parse(early);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->daylight);
    EXPECT_EQ(p->daylight->size(), bytes.size() - 64);
}

}  // namespace
}  // namespace kvr::decode::infiray
