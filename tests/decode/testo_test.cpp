/*
 * Checks the Testo reader against a real camera file and against synthesised files whose
 * temperatures are known beforehand. scene() makes the description, a test alters the fields it
 * cares about, bmt_bytes() turns it into a file in the fixture's folder, and the matrix, findings
 * and pictures are read back from there. Descriptions hold kelvin while results are in °C, so the
 * expected values are 273.15 lower.
 */
#include "decode/testo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>

#include "decode/dispatch.h"
#include "support/test_support.h"
#include "synth/bmt_writer.h"
#include "synth/fluke_export_writer.h"

namespace kvr::decode::testo {
namespace {

namespace fs = std::filesystem;

fs::path real_bmt() { return test::samples_dir() / "testo" / "IR_EXAMPLE.BMT"; }

synth::BmtDesc scene(int w, int h)
{
    synth::BmtDesc d;
    d.W = w;
    d.H = h;
    // Counts rise to the right and downwards, and the five columns within 2 of the middle get 900
    // more. At 320 x 240 the peak is therefore at x 162, y 239: 7000 + 486 + 1195 + 900 = 9581,
    // above the 9152 of the bottom right corner.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d.counts.push_back(static_cast<uint16_t>(7000 + 3 * x + 5 * y + ((x - w / 2) * (x - w / 2) < 9 ? 900 : 0)));
    d.temp_min_k = 290.15f;
    d.temp_max_k = 331.65f;
    d.emissivity = 0.93f;
    d.ambient_k = 296.15f;    // 23 °C air
    d.reflected_k = 303.15f;  // 30 °C reflected: not the air's
    return d;
}

// Capture times are Unix seconds shown in local time; the tests pin the zone.
class TestoReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // tzset() makes the C library take up the new TZ value; both calls stand in SetUp() so
        // that the zone is fixed before a test reads a date.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // googletest builds a new fixture for each test, so each has its own folder.
    test::TempDir m_dir;
};

TEST_F(TestoReader, RealFileReadsAsTheCameraMeasured)
{
    KVR_REQUIRE_SAMPLES("testo");
    const auto m = decode_matrix(real_bmt());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->W, 240);
    EXPECT_EQ(m->H, 180);
    const auto s = decode::matrix_measurements(*m);
    ASSERT_TRUE(s);
    // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the measurements must already
    // be rounded to tenths.
    EXPECT_DOUBLE_EQ(s->t_max, 45.6);
    EXPECT_DOUBLE_EQ(s->t_min, 23.1);
    EXPECT_DOUBLE_EQ(s->t_mean, 25.6);
    EXPECT_EQ(s->hot_xy, std::make_pair(143, 126));

    const Finding f = analyze(real_bmt());
    EXPECT_EQ(f.date, "2017-03-21 16:55:28");  // the file's own capture time, not its mtime
    EXPECT_NEAR(f.emissivity, 0.95, 1e-6);
    EXPECT_NEAR(f.reflected, 20.0, 0.001);
    EXPECT_EQ(f.camera, "Testo");
    EXPECT_EQ(f.needs_export, false);

    const auto vis = extract_visible(real_bmt(), m_dir / "vis.jpg");
    ASSERT_TRUE(vis);
    EXPECT_EQ(QImage(QString::fromStdString(vis->string())).size(), QSize(1024, 768));

    // Renamed, the file is still recognised by its content (its schema
    // starts past the first 8 kB).
    fs::copy_file(real_bmt(), m_dir / "renamed.dat");
    EXPECT_TRUE(is_testo(m_dir / "renamed.dat"));
    EXPECT_EQ(decode_matrix(m_dir / "renamed.dat")->data, m->data);
}

TEST_F(TestoReader, SynthesisedFileGivesItsGroundTruth)
{
    synth::BmtDesc d = scene(320, 240);
    d.daylight = QImage(640, 480, QImage::Format_RGB888);
    d.daylight.fill(Qt::cyan);
    test::write_file(m_dir / "IR_1.bmt", synth::bmt_bytes(d));
    const auto m = decode_matrix(m_dir / "IR_1.bmt");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->W, 320);
    ASSERT_EQ(m->H, 240);
    const auto truth = synth::bmt_read_back(d);
    for (std::size_t i = 0; i < truth.size(); ++i)
        ASSERT_NEAR(m->data[i], truth[i], 1e-9) << i;

    const Finding f = analyze(m_dir / "IR_1.bmt");
    EXPECT_NEAR(f.emissivity, 0.93, 1e-6);
    EXPECT_NEAR(f.atmospheric, 23.0, 1e-4);
    EXPECT_NEAR(f.reflected, 30.0, 1e-4);
    EXPECT_EQ(f.date, "2017-03-21 16:55:28");
    ASSERT_TRUE(f.sp1);
    // The highest count maps to temp_max_k: 331.65 - 273.15 = 58.5 °C.
    EXPECT_NEAR(*f.sp1, 331.65 - 273.15, 0.05);

    // The daylight picture comes from the data block, not the preview.
    const auto vis = extract_visible(m_dir / "IR_1.bmt", m_dir / "vis.jpg");
    ASSERT_TRUE(vis);
    EXPECT_EQ(QImage(QString::fromStdString(vis->string())).size(), QSize(640, 480));
}

TEST_F(TestoReader, ContainerEdgeCases)
{
    struct Case {
        const char* name;
        synth::BmtDesc desc;
        bool temperatures, picture;
    };
    // Temperatures and picture are judged apart: a picture needs only the counts, so a missing or
    // inverted scale leaves it intact, while counts that cannot be read cost both.
    synth::BmtDesc no_scale = scene(40, 30);
    no_scale.temp_min_k.reset();
    synth::BmtDesc uniform = scene(40, 30);
    std::fill(uniform.counts.begin(), uniform.counts.end(), uint16_t{4242});
    synth::BmtDesc too_tall = scene(40, 30);
    too_tall.declared_rows = 5000;
    synth::BmtDesc short_counts = scene(40, 30);
    short_counts.declared_rows = 31;  // one row more than the data holds
    synth::BmtDesc inverted = scene(40, 30);
    std::swap(inverted.temp_min_k, inverted.temp_max_k);
    const Case cases[] = {
        {"scaling missing: picture from the counts", no_scale, false, true},
        {"uniform counts", uniform, true, true},
        {"5000 rows declared", too_tall, false, false},
        {"counts run past the file", short_counts, false, false},
        {"coldest above hottest", inverted, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = m_dir / "case.bmt";
        test::write_file(p, synth::bmt_bytes(c.desc));
        const auto m = decode_matrix(p);
        EXPECT_EQ(m.has_value(), c.temperatures);
        EXPECT_EQ(!render_thermal(p).isNull(), c.picture);
        EXPECT_EQ(analyze(p).sp1.has_value(), c.temperatures);
        if (m && std::string(c.name) == "uniform counts") {
            // With all counts equal their span is zero, so a scale cannot divide by it; each cell
            // must come out at the cold end, 17.0 °C.
            for (double t : m->data)
                ASSERT_NEAR(t, 290.15 - 273.15, 1e-4);
        }
    }
}

TEST_F(TestoReader, AnExportBesideThePhotoWins)
{
    synth::BmtDesc d = scene(20, 15);
    test::write_file(m_dir / "IR_7.bmt", synth::bmt_bytes(d));
    synth::FlukeExportDesc e;
    e.W = 20;
    e.H = 15;
    e.celsius.assign(300, 55.5);
    // A decimal comma rules out the comma as delimiter, hence the semicolon.
    e.delimiter = ';';
    e.decimal_comma = true;
    synth::write_fluke_export(m_dir / "IR_7.csv", e);
    const auto m = decode_matrix(m_dir / "IR_7.bmt");
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->data[0], 55.5);
    // Bytes have no folder, so no export: the native matrix.
    const auto native = decode_matrix(std::string_view(test::read_file(m_dir / "IR_7.bmt")));
    ASSERT_TRUE(native);
    // The first cell has the lowest count of scene(), which lies at the cold end near 17 °C and so
    // cannot be mistaken for the export's 55.5.
    EXPECT_NE(native->data[0], 55.5);
}

}  // namespace
}  // namespace kvr::decode::testo
