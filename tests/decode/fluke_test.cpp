/*
 * Writes synthetic Fluke text exports and photos and checks what the reader makes of them. grid()
 * describes a temperature field, the synth writer turns it into bytes or a file, and the results
 * are compared with synth::fluke_read_back for the same description or with fixed values. The
 * first tests take the parsing one step at a time: layout and encoding, unit words, row rules,
 * header parameters. The FlukePhoto fixture then puts photos and exports in a temporary folder to
 * check how they are paired and what a finding holds. Pairings made with register_sidecar outlast
 * the call, so order matters there.
 */
#include "decode/fluke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "synth/fluke_export_writer.h"

namespace kvr::decode::fluke {
namespace {

namespace fs = std::filesystem;
using synth::FlukeExportDesc;
using synth::TextEncoding;

// Fills a w x h field row by row. The value rises by 0.37 a cell and falls back after 97 cells, a
// length that fits none of the widths used here, so neighbouring rows differ and a shifted grid is
// noticed. Cell 96 holds 18 + 35.52 = 53.52, cell 97 holds 18 - 0.11 = 17.89.
FlukeExportDesc grid(int w, int h)
{
    FlukeExportDesc d;
    d.W = w;
    d.H = h;
    for (int i = 0; i < w * h; ++i)
        d.celsius.push_back(18.0 + 0.37 * (i % 97) - 0.11 * (i / 97));
    return d;
}

// The expected values come from fluke_read_back, not from d.celsius, which lets the tolerance be
// as tight as 1e-9. A failed ASSERT leaves just this helper; the calling test goes on to its next
// case.
void expect_matrix(const std::optional<TempMatrix>& m, const FlukeExportDesc& d)
{
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->W, d.W);
    ASSERT_EQ(m->H, d.H);
    const auto expected = synth::fluke_read_back(d);
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(m->data[i], expected[i], 1e-9) << "pixel " << i;
}

TEST(FlukeExport, ReadsEveryLayoutBackInCelsius)
{
    struct Case {
        const char* name;
        char delimiter;
        bool decimal_comma, fahrenheit, italian;
        TextEncoding encoding;
        int padding_lines;
    };
    const Case cases[] = {
        {"tab, point, UTF-8", '\t', false, false, false, TextEncoding::Utf8, 0},
        {"semicolon, decimal comma", ';', true, false, false, TextEncoding::Utf8Bom, 0},
        {"comma, point", ',', false, false, false, TextEncoding::Utf8, 0},
        {"UTF-16LE BOM, tab, comma, Italian F", '\t', true, true, true, TextEncoding::Utf16LeBom, 0},
        {"UTF-16BE BOM, F", '\t', false, true, false, TextEncoding::Utf16BeBom, 0},
        {"UTF-16LE without BOM", ';', true, false, false, TextEncoding::Utf16LeNoBom, 0},
        // The unit line far past the first 400 characters of the header.
        {"F named after a long header", '\t', false, true, false, TextEncoding::Utf8, 20},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlukeExportDesc d = grid(24, 18);
        d.delimiter = c.delimiter;
        d.decimal_comma = c.decimal_comma;
        d.fahrenheit = c.fahrenheit;
        d.italian = c.italian;
        d.encoding = c.encoding;
        d.padding_lines = c.padding_lines;
        const fs::path file = dir / "export.txt";
        synth::write_fluke_export(file, d);
        expect_matrix(read_export_matrix(file), d);
    }
}

TEST(FlukeExport, UnitWordsInTheHeader)
{
    struct Case {
        const char* header;
        bool fahrenheit;
    };
    // A lone F after a word, a colon or a degree sign, or the word Fahrenheit, names the unit; an
    // f that merely begins a longer word does not. The literals are split behind \xb0 because a
    // hex escape would take the following F as another digit.
    const Case cases[] = {
        {"All temperatures in F.\n", true},
        {"Alle Temperaturen in \xc2\xb0" "F\n", true},
        {"Todas las temperaturas en F\n", true},
        {"Tutte le temperature di F\n", true},
        {"Unit: F\n", true},
        {"Temperature (\xc2\xb0" "F)\n", true},
        {"Scale: Fahrenheit\n", true},
        {"All temperatures in C.\n", false},
        {"Focus: far field\nFile format 2\n", false},
        {"Info\tfirmware f1\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = c.header;
        // An index and ten values are the smallest line that counts as a data row, so this line
        // ends the header.
        text += "1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n";
        EXPECT_EQ(_unit_is_fahrenheit(text), c.fahrenheit);
    }
    // Data rows never decide the unit.
    EXPECT_FALSE(_unit_is_fahrenheit("1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\nin F\n"));
}

TEST(FlukeExport, RowRules)
{
    // The string begins with a tab: behind "1" it gives an index and ten values, on its own an
    // empty index, which makes the line no row.
    const std::string ten = "\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10";
    struct Case {
        const char* name;
        std::string text;
        int w, h;
    };
    // In the summary case two rows of eleven values set the width and the last, with ten, is left
    // out, giving 11 x 2. The x sticks to the last 10 and costs that row its place.
    const Case cases[] = {
        // A row index and nine values (ten cells) is no row.
        {"ten cells", "1\t1\t2\t3\t4\t5\t6\t7\t8\t9\n2" + ten + "\n", 10, 1},
        // Blank cells inside a row are skipped, not counted.
        {"blank cells", "1\t1\t\t2\t3\t4\t5\t6\t7\t8\t9\t10\n2" + ten + "\n", 10, 2},
        // A shorter trailing summary line is not part of the grid.
        {"summary", "1" + ten + "\t11\n2" + ten + "\t11\n3" + ten + "\n", 11, 2},
        {"header row of column numbers", ten + "\n1" + ten + "\n", 10, 1},
        {"letters in a cell", "1" + ten + "x\n2" + ten + "\n", 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = _parse_matrix(c.text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->W, c.w);
        EXPECT_EQ(m->H, c.h);
    }
    EXPECT_FALSE(_parse_matrix("no table here\n1,2,3\n"));
    // A comma-separated export is always read with points.
    const auto commas = _parse_matrix("1,1.5,2,3,4,5,6,7,8,9,10\n");
    ASSERT_TRUE(commas);
    EXPECT_DOUBLE_EQ(commas->data[0], 1.5);
}

TEST(FlukeExport, HeaderParametersInMetresAndCelsius)
{
    struct Case {
        const char* name;
        bool fahrenheit, feet, decimal_comma;
    };
    const Case cases[] = {
        {"celsius, metres", false, false, false},
        {"fahrenheit, feet", true, true, false},
        {"fahrenheit, metres, decimal comma", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlukeExportDesc d = grid(12, 10);
        d.fahrenheit = c.fahrenheit;
        d.decimal_comma = c.decimal_comma;
        d.delimiter = c.decimal_comma ? ';' : '\t';
        d.emissivity = 0.93;
        d.reflected_c = 25.0;
        d.distance_m = 1.5;
        d.distance_in_feet = c.feet;
        const auto p = _export_header_params(synth::fluke_export_bytes(d));
        ASSERT_TRUE(p.emissivity && p.reflected && p.distance);
        EXPECT_DOUBLE_EQ(*p.emissivity, 0.93);
        EXPECT_NEAR(*p.reflected, 25.0, 0.06);  // written to 0.1 of its unit
        // 1.5 m is about 4.921 ft, so a distance left in feet would miss by more than 3.
        EXPECT_NEAR(*p.distance, 1.5, 0.002);
    }
    EXPECT_FALSE(_export_header_params("1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n").emissivity);
}

class FlukePhoto : public ::testing::Test {
protected:
    fs::path photo(const std::string& name)
    {
        synth::write_fluke_photo(m_dir / name);
        return m_dir / name;
    }
    // Ten rows are enough for an export to be taken by its name; the seven used further down are
    // not.
    void export_as(const std::string& name, int rows = 10, const fs::path& dir = {})
    {
        synth::write_fluke_export((dir.empty() ? m_dir.path() : dir) / name, grid(12, rows));
    }
    test::TempDir m_dir;
};

TEST_F(FlukePhoto, FindsTheExportBesideThePhoto)
{
    struct Case {
        const char* photo;
        const char* export_name;
        bool found;
    };
    // The cases share one folder, so a photo also has the exports of earlier cases beside it. What
    // follows the photo's name decides: a dot, an underscore or a space may, a further digit may
    // not, as in "Panel 1" and "Panel 10".
    const Case cases[] = {
        {"IR_0001.is2", "IR_0001_tempexport.txt", true},
        {"IR_0002.IS2", "ir_0002_TEMPEXPORT.TXT", true},  // letter case ignored
        {"IR_0003.is2", "IR_0003.csv", true},
        {"IR_0004.is2", "IR_0004 temperatures.tsv", true},
        {"IR_0005.is2", "IR_0005 (copy).txt", true},       // a separator after the name
        {"Panel 1.is2", "Panel 10_tempexport.txt", false},  // another photo's export
        {"IR_0006.is2", "IR_00061.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        const fs::path p = photo(c.photo);
        export_as(c.export_name);
        const auto found = find_export(p);
        EXPECT_EQ(found.has_value(), c.found);
        if (found && c.found) {
            EXPECT_EQ(found->filename(), c.export_name);
        }
        EXPECT_EQ(*analyze(p).needs_export, !c.found);
    }
}

TEST_F(FlukePhoto, RegisteredPairings)
{
    // Seven rows: too few to be taken by name, read when paired by hand.
    const fs::path p = photo("IR_0100.is2");
    export_as("IR_0100_tempexport.txt", 7);
    EXPECT_FALSE(find_export(p));
    // The pairing is kept beyond this call and also applies by name in other folders, so the other
    // tests here use different photo names.
    register_sidecar(p, m_dir / "IR_0100_tempexport.txt");
    EXPECT_EQ(find_export(p), fs::absolute(m_dir / "IR_0100_tempexport.txt"));
    const auto m = decode_matrix(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->H, 7);

    // The name pairing reaches a copy of the photo elsewhere...
    const fs::path elsewhere = m_dir / "copy";
    fs::create_directory(elsewhere);
    synth::write_fluke_photo(elsewhere / "IR_0100.is2");
    EXPECT_EQ(find_export(elsewhere / "IR_0100.is2"), fs::absolute(m_dir / "IR_0100_tempexport.txt"));
    // ...but never wins over the export lying beside that photo.
    export_as("IR_0100_tempexport.txt", 9, elsewhere);
    EXPECT_EQ(find_export(elsewhere / "IR_0100.is2"), elsewhere / "IR_0100_tempexport.txt");

    // Registering nothing, or a missing file, changes nothing.
    register_sidecar(m_dir / "IR_0200.is2", {});
    register_sidecar(m_dir / "IR_0200.is2", m_dir / "gone.txt");
    EXPECT_FALSE(find_export(photo("IR_0200.is2")));
}

TEST_F(FlukePhoto, FindingFromTheExport)
{
    const fs::path p = photo("IR_0300.is2");
    FlukeExportDesc d = grid(16, 12);
    d.fahrenheit = true;
    d.emissivity = 0.9;
    d.reflected_c = 30.0;
    d.distance_m = 3.0;
    d.distance_in_feet = true;
    synth::write_fluke_export(m_dir / "IR_0300_tempexport.txt", d);

    // Before writing, the hottest cell is number 96 with 53.52 and the coldest number 97 with
    // 17.89, a difference of 35.63. The 0.051 leaves room for rounding to one decimal, which moves
    // a value by 0.05 at most; a value left in Fahrenheit would be far outside.
    const Finding f = analyze(p);
    const auto truth = synth::fluke_read_back(d);
    const double hi = *std::max_element(truth.begin(), truth.end());
    const double lo = *std::min_element(truth.begin(), truth.end());
    ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
    EXPECT_NEAR(*f.sp1, hi, 0.051);
    EXPECT_NEAR(f.bx->max, hi, 0.051);
    EXPECT_NEAR(*f.bx->min, lo, 0.051);
    EXPECT_FALSE(f.bx->avg.has_value());
    EXPECT_NEAR(*f.deltaT, hi - lo, 0.051);
    EXPECT_DOUBLE_EQ(f.emissivity, 0.9);
    EXPECT_NEAR(f.reflected, 30.0, 0.06);
    // The atmospheric temperature takes over the reflected one.
    EXPECT_EQ(f.atmospheric, f.reflected);
    EXPECT_NEAR(f.distance, 3.0, 0.002);
    EXPECT_EQ(f.camera, "Fluke");
    EXPECT_EQ(f.make, "Fluke");
    EXPECT_EQ(f.palette, "iron");
    EXPECT_EQ(f.needs_export, false);
    EXPECT_EQ(render_thermal(p).size(), QSize(16, 12));

    // Without an export: a record with null readings, never a failure.
    const Finding bare = analyze(photo("IR_0301.is2"));
    EXPECT_FALSE(bare.sp1 || bare.bx || bare.deltaT);
    EXPECT_EQ(bare.needs_export, true);
    EXPECT_DOUBLE_EQ(bare.emissivity, 0.95);
    EXPECT_TRUE(render_thermal(m_dir / "IR_0301.is2").isNull());
    EXPECT_FALSE(extract_visible(m_dir / "IR_0301.is2", m_dir / "out.png"));
}

TEST_F(FlukePhoto, NeverRewritesThePhoto)
{
    const fs::path p = photo("IR_0400.is2");
    const std::string before = test::read_file(p);
    // The pixels are left unset, since the call has to refuse whatever the picture shows.
    QImage display(4, 4, QImage::Format_RGB888);
    EXPECT_FALSE(write_display_over_raw(p, display));
    EXPECT_EQ(test::read_file(p), before);
}

}  // namespace
}  // namespace kvr::decode::fluke
