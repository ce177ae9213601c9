/*
 * Writes small photo files of several makes into a temporary folder and checks which reader is
 * picked, which names count as photos or report material, and what the chosen reader then returns.
 * ramp() supplies known temperatures, small_irg() and small_bmt() fill in file descriptions, and
 * the synth writers turn those into bytes. The Dispatch tests go one step further and read
 * temperatures and the daylight picture back.
 */
#include "decode/reader_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/dispatch.h"
#include "support/test_support.h"
#include "synth/bmt_writer.h"
#include "synth/fluke_export_writer.h"
#include "synth/irg_writer.h"

namespace kvr::decode {
namespace {

namespace fs = std::filesystem;

// The value rises by step along each row and on into the next, so with a positive step the last
// cell is the hottest: ramp(16, 12, 20.0, 0.1) ends at 20 + 0.1 * 191 = 39.1.
std::vector<double> ramp(int w, int h, double from, double step)
{
    std::vector<double> v;
    for (int i = 0; i < w * h; ++i)
        v.push_back(from + step * i);
    return v;
}

synth::IrgDesc small_irg(bool tenth)
{
    synth::IrgDesc d;
    d.rows = 12;
    d.cols = 16;
    d.celsius = ramp(16, 12, 20.0, 0.1);
    d.tenth_kelvin = tenth;
    return d;
}

// Only the preview depends on the argument. The 192 counts run from 1000 to 1191 and the scale
// from 293.15 K to 313.15 K, which is 20 to 40 °C.
synth::BmtDesc small_bmt(int preview_side)
{
    synth::BmtDesc d;
    d.W = 16;
    d.H = 12;
    for (int i = 0; i < 16 * 12; ++i)
        d.counts.push_back(static_cast<uint16_t>(1000 + i));
    d.temp_min_k = 293.15f;
    d.temp_max_k = 313.15f;
    // A large noisy preview pushes the schema far past the first 8 kB.
    QImage preview(preview_side, preview_side, QImage::Format_RGB888);
    for (int y = 0; y < preview_side; ++y)
        for (int x = 0; x < preview_side; ++x)
            preview.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) % 256));
    d.preview = preview;
    return d;
}

TEST(ReaderRegistry, MakeTestsPickTheReader)
{
    test::TempDir dir;
    test::write_file(dir / "IR_0001.is2", std::string(16, '\0'));  // the name alone makes it Fluke
    synth::write_fluke_photo(dir / "fluke_renamed.dat");
    test::write_file(dir / "photo.BMT", synth::bmt_bytes(small_bmt(32)));
    test::write_file(dir / "renamed_testo.dat", synth::bmt_bytes(small_bmt(400)));
    test::write_file(dir / "module.IRG", synth::irg_bytes(small_irg(false)));
    test::write_file(dir / "oem_variant.bin", synth::irg_bytes(small_irg(true)));
    synth::InfiRayJpegDesc jpeg;
    // A 256 x 192 frame has 49152 cells, so the step is tiny: the last cell is about 44.6 °C,
    // where a step of 0.1 would reach nearly 5000.
    jpeg.celsius = ramp(256, 192, 20.0, 0.0005);
    test::write_file(dir / "handheld.jpg", synth::infiray_jpeg_bytes(jpeg));
    QImage plain(8, 8, QImage::Format_RGB888);
    plain.fill(Qt::red);
    plain.save(QString::fromStdString((dir / "plain.jpg").string()));
    // A Vevor-style pair: the JPEG beside its radiometric .irg.
    plain.save(QString::fromStdString((dir / "VEVOR_01.jpg").string()));
    // The sibling decides here: VEVOR_01.jpg holds the same picture as plain.jpg, yet it counts as
    // InfiRay and plain.jpg as FLIR. The two names differ in case, so the pairing has to ignore
    // case.
    test::write_file(dir / "vevor_01.IRG", synth::irg_bytes(small_irg(false)));

    struct Case {
        const char* file;
        const char* make;
    };
    // missing.jpg is never written: a file that cannot be read still gets a reader, the FLIR one,
    // as does a JPEG with no marks of another make.
    const Case cases[] = {
        {"IR_0001.is2", "Fluke"},        {"fluke_renamed.dat", "Fluke"}, {"photo.BMT", "Testo"},
        {"renamed_testo.dat", "Testo"},  {"module.IRG", "InfiRay"},      {"oem_variant.bin", "InfiRay"},
        {"handheld.jpg", "InfiRay"},     {"VEVOR_01.jpg", "InfiRay"},    {"plain.jpg", "FLIR"},
        {"missing.jpg", "FLIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(reader_for(dir / c.file).make, c.make);
    }
    // Keeps the renamed_testo.dat case meaningful: in a shorter file, a search of just the first
    // 8192 bytes would cover everything.
    ASSERT_GT(fs::file_size(dir / "renamed_testo.dat"), 8192u);
    EXPECT_GT(test::read_file(dir / "renamed_testo.dat").find("<ToFo"), 8192u);
}

TEST(ReaderRegistry, OneExtensionListAndOnlyJpegsReachTheReport)
{
    const auto all = photo_extensions();
    for (const char* ext : {".jpg", ".jpeg", ".is2", ".bmt", ".irg"})
        EXPECT_EQ(std::count(all.begin(), all.end(), ext), 1) << ext;
    EXPECT_EQ(report_extensions(), (std::vector<std::string>{".jpg", ".jpeg"}));

    struct Case {
        const char* name;
        bool photo, report;
    };
    const Case cases[] = {
        {"a.jpg", true, true},  {"A.JPEG", true, true}, {"b.IS2", true, false}, {"c.bmt", true, false},
        {"d.Irg", true, false}, {"e.png", false, false}, {"f_tempexport.txt", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_photo_name(c.name), c.photo);
        EXPECT_EQ(goes_in_report(c.name), c.report);
        // A reason is given exactly when the name stays out of the report, also for names that are
        // no photos, such as e.png.
        EXPECT_EQ(left_out_of_report(c.name).has_value(), !c.report);
    }
    EXPECT_NE(left_out_of_report("b.is2")->find("only JPEG photographs go into the report"), std::string::npos);
    // File dialogs match case-sensitively: both spellings are offered.
    const std::string patterns = photo_name_patterns();
    for (const char* p : {"*.jpg", "*.JPG", "*.is2", "*.IS2", "*.bmt", "*.BMT", "*.irg", "*.IRG"})
        EXPECT_NE(patterns.find(p), std::string::npos) << p;
}

TEST(ReaderRegistry, AnIrgWithItsJpegSaysWhereItsTemperaturesGo)
{
    test::TempDir dir;
    test::write_file(dir / "IMG_7.irg", synth::irg_bytes(small_irg(false)));
    // Has to run before the JPEG is saved below, because the answer depends on what lies in the
    // folder at the time of the call.
    const auto alone = left_out_of_report(dir / "IMG_7.irg");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->find("IMG_7.jpg"), std::string::npos);
    QImage plain(4, 4, QImage::Format_RGB888);
    plain.fill(Qt::blue);
    plain.save(QString::fromStdString((dir / "IMG_7.JPG").string()));
    const auto paired = left_out_of_report(dir / "IMG_7.irg");
    ASSERT_TRUE(paired);
    // The message gives the JPEG's name as spelled on disk, upper-case extension included.
    EXPECT_NE(paired->find("IMG_7.JPG"), std::string::npos) << *paired;
}

// The temperature field comes from the reader the make test chose: a Fluke
// photo's "<name>.csv" export in °F is read as Fluke reads it (converted).
TEST(Dispatch, TheChosenReaderReadsTheTemperatureField)
{
    test::TempDir dir;
    synth::write_fluke_photo(dir / "IR_0042.is2");
    synth::FlukeExportDesc d;
    d.W = 12;
    d.H = 9;
    d.celsius = ramp(12, 9, 30.0, 0.25);
    d.delimiter = ',';
    d.fahrenheit = true;
    synth::write_fluke_export(dir / "IR_0042.csv", d);

    const auto m = _temp_field(dir / "IR_0042.is2");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->W, 12);
    ASSERT_EQ(m->H, 9);
    const auto expected = synth::fluke_read_back(d);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(m->data[i], expected[i], 1e-9) << i;

    const Finding f = analyze_any(dir / "IR_0042.is2");
    EXPECT_EQ(f.make, "Fluke");
    EXPECT_EQ(f.needs_export, false);
    ASSERT_TRUE(f.sp1);
    // The last ramp cell is the hottest: 30 + 0.25 * 107 = 56.75. Rounding to 56.7 or 56.8 moves
    // it by 0.05, hence the slightly wider tolerance.
    EXPECT_NEAR(*f.sp1, 30.0 + 0.25 * (12 * 9 - 1), 0.051);  // rounded to 0.1
}

TEST(Dispatch, DaylightPictureComesFromTheMakesOwnReader)
{
    test::TempDir dir;
    synth::IrgDesc d = small_irg(false);
    // The 24 x 32 size differs from the 16 x 12 thermal frame, so the size check shows which
    // picture was extracted.
    d.daylight = QImage(24, 32, QImage::Format_RGB888);
    d.daylight.fill(Qt::green);
    test::write_file(dir / "cam.irg", synth::irg_bytes(d));
    const auto out = embedded_visual(dir / "cam.irg", dir / "vis.jpg");
    ASSERT_EQ(out, dir / "vis.jpg");
    EXPECT_EQ(QImage(QString::fromStdString(out->string())).size(), QSize(24, 32));
}

}  // namespace
}  // namespace kvr::decode
