#include "office/xlsx_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>

#include "base/user_error.h"
#include "office/zip_package.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"
#include "synth/workbook_builder.h"

namespace kvr::office {
namespace {

using kvr::synth::WorkbookBuilder;
using kvr::synth::XDate;
using kvr::synth::XFormula;
using kvr::synth::XRawNumber;
using kvr::synth::XRichText;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Goes through to_text, so one comparison covers both the stored value and the way its type and
// number format make it print.
std::string text_at(const Sheet& s, std::size_t r, std::size_t c)
{
    return to_text(s.cell(r, c));
}

// A package written by hand, for writer habits that libxlsxwriter never
// shows: prefixed namespaces, absolute relationship targets, parts not
// named sheetN.xml, cells and rows without references, inline strings.
struct HandPackage {
    // Raw XML placed ahead of the sheet list, such as the workbookPr element that selects the date
    // system. It may stay empty.
    std::string workbook_pr;
    std::string sheets_xml;  // <sheet .../> elements
    struct Part {
        std::string target;  // as the relationship gives it
        std::string member;  // the zip member it resolves to
        std::string xml;
    };
    // The position gives the relationship id: the first entry becomes rIdS1, the second rIdS2, and
    // sheets_xml has to refer to those ids. The order of the sheets in the workbook comes from
    // sheets_xml and not from here.
    std::vector<Part> sheet_parts;
    // An empty text here or in shared_strings leaves out both the part and its relationship, so a
    // package without styles or without strings can be made too.
    std::string styles;
    std::string shared_strings;

    // Stores the workbook as xl/book.xml, so a reader has to follow the relationship in
    // _rels/.rels to find it and cannot rely on the customary name.
    void save(const std::filesystem::path& path) const
    {
        ZipPackage pkg;
        // No content type is listed, so the parts have to be found through their relationships
        // alone.
        pkg.set("[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
        pkg.set("_rels/.rels", R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/book.xml"/></Relationships>)");
        std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
        for (std::size_t i = 0; i < sheet_parts.size(); ++i) {
            // The target is written exactly as given while the part is stored under member. A test
            // can thus pair an absolute target, or one with '..' in it, with the path to which it
            // must resolve.
            rels += "<Relationship Id=\"rIdS" + std::to_string(i + 1) +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"" +
                    sheet_parts[i].target + "\"/>";
            pkg.set(sheet_parts[i].member, sheet_parts[i].xml);
        }
        if (!styles.empty()) {
            // A target without a leading slash is relative to the folder of book.xml, so
            // styles.xml here means xl/styles.xml.
            rels += R"(<Relationship Id="rIdSt" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
            pkg.set("xl/styles.xml", styles);
        }
        if (!shared_strings.empty()) {
            rels += R"(<Relationship Id="rIdSS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/>)";
            pkg.set("xl/strings.xml", shared_strings);
        }
        rels += "</Relationships>";
        pkg.set("xl/_rels/book.xml.rels", rels);
        // The prefixes are x and rel instead of the customary none and r, so sheet elements and
        // their relationship ids are found only by a reader that goes by namespace.
        pkg.set("xl/book.xml", R"(<?xml version="1.0"?><x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:rel="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
                                   workbook_pr + "<x:sheets>" + sheets_xml + "</x:sheets></x:workbook>");
        pkg.save(path);
    }
};

// Rows placed between this and kSheetClose have to use the x: prefix, which is bound here.
const char* const kSheetOpen =
    R"(<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)";
const char* const kSheetClose = "</x:sheetData></x:worksheet>";

// ---------------------------------------------------------------- values

TEST(XlsxCells, NumbersReadBackAsTheirStoredSpelling)
{
    // The spelling decides the kind of number: bare digits stay an integer, a point or an exponent
    // makes a real. That is why 9007199254740993 survives, although a double would round it to an
    // even neighbour. Near 1234567890123456.7 doubles lie 0.25 apart, so the value becomes .75,
    // and .8 is the shortest ending that still reads back as that same double.
    struct Case {
        const char* stored;
        const char* text;
    };
    const Case cases[] = {
        {"101", "101"},           // an integer stays digits
        {"101.0", "101.0"},       // a real keeps its ".0"
        {"1E3", "1000.0"},        // exponent notation is a real
        {"2.5", "2.5"},
        {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"-7", "-7"},
        {"-0.5", "-0.5"},
        {"0.0001", "0.0001"},
        {"1.5E-5", "1.5e-05"},
        {"1E16", "1e+16"},
        {"1234567890123456.7", "1234567890123456.8"},  // nearest double
        {"9007199254740993", "9007199254740993"},      // beyond double precision, digits kept
    };
    kvr::test::TempDir dir;
    WorkbookBuilder b;
    auto& s = b.add_sheet("Numbers");
    // XRawNumber carries the spelling itself. Passed as doubles, 101 and 101.0 would be the same
    // value before the file was even written.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        s.set(i + 1, 1, XRawNumber{cases[i].stored});
    b.save(dir / "n.xlsx");

    auto wb = XlsxWorkbook::open(dir / "n.xlsx");
    const Sheet& sheet = wb.sheet(0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stored);
        EXPECT_EQ(sheet.cell(i + 1, 1).type, Cell::Type::Number);
        EXPECT_EQ(text_at(sheet, i + 1, 1), cases[i].text);
    }
}

TEST(XlsxCells, StringsFormulasBooleansAndErrorsFromLibxlsxwriter)
{
    kvr::test::TempDir dir;
    WorkbookBuilder b;
    auto& s = b.add_sheet("Mixed");
    s.set(1, 1, std::string("Caf\u00e9 \u2013 \u201cMain\u201d \u2026"));
    s.set(1, 2, XRichText{{"Loose ", "lug", " on B phase"}});
    // The second value is the stored result of the formula, because libxlsxwriter does not
    // calculate. The reader returns that result and not the formula; the number is expected back
    // as 42, without a decimal.
    s.set(1, 3, XFormula{"=6*7", 42.0});
    s.set(1, 4, XFormula{"=\"KVR-\"&C1", std::string("KVR-42")});
    s.set(1, 5, true);
    s.set(1, 6, false);
    // Blanks at both ends have to survive, since the reader hands text on as it is stored.
    s.set(1, 7, std::string("  padded  "));
    s.set(1, 8, XFormula{"=1/3", 1.0 / 3});
    b.save(dir / "m.xlsx");

    auto wb = XlsxWorkbook::open(dir / "m.xlsx");
    const Sheet& sheet = wb.sheet(0);
    EXPECT_EQ(text_at(sheet, 1, 1), "Caf\u00e9 \u2013 \u201cMain\u201d \u2026");  // the reader does not clean
    EXPECT_EQ(text_at(sheet, 1, 2), "Loose lug on B phase");
    EXPECT_EQ(sheet.cell(1, 3).type, Cell::Type::Number);
    EXPECT_EQ(text_at(sheet, 1, 3), "42");
    EXPECT_EQ(text_at(sheet, 1, 4), "KVR-42");
    EXPECT_EQ(sheet.cell(1, 5).type, Cell::Type::Bool);
    EXPECT_TRUE(truthy(sheet.cell(1, 5)));
    EXPECT_FALSE(truthy(sheet.cell(1, 6)));
    EXPECT_EQ(text_at(sheet, 1, 7), "  padded  ");
    EXPECT_EQ(text_at(sheet, 1, 8), "0.3333333333333333");
    // Cells below and to the right of the used area read as Empty instead of raising an error, so
    // callers need no range check of their own.
    EXPECT_EQ(sheet.cell(2, 1).type, Cell::Type::Empty);
    EXPECT_EQ(sheet.cell(1, 99).type, Cell::Type::Empty);
}

TEST(XlsxCells, DatesFollowTheCellsNumberFormat)
{
    // 45730.5 is 2025-03-14 12:00 in the 1900 date system.
    struct Case {
        const char* format;  // empty: a built-in format id instead
        int builtin;         // with a format: the id the file redefines
        const char* text;
    };
    const Case cases[] = {
        {"", 14, "2025-03-14 12:00:00"},   // m/d/yyyy
        {"", 22, "2025-03-14 12:00:00"},   // m/d/yyyy h:mm
        {"", 47, "2025-03-14 12:00:00"},   // mm:ss.0
        {"", 2, "45730.5"},                // 0.00
        {"", 49, "45730.5"},               // @
        {"", 0, "45730.5"},                // General
        // East Asian Excel's own dates and times, written without a code.
        {"", 27, "2025-03-14 12:00:00"},   // [$-411]ge.m.d
        {"", 31, "2025-03-14 12:00:00"},   // yyyy"年"m"月"d"日"
        {"", 32, "2025-03-14 12:00:00"},   // h"時"mm"分"
        {"", 36, "2025-03-14 12:00:00"},
        {"", 50, "2025-03-14 12:00:00"},
        {"", 55, "2025-03-14 12:00:00"},   // yyyy/mm/dd in Korean Excel
        {"", 58, "2025-03-14 12:00:00"},
        {"", 26, "45730.5"},
        {"", 37, "45730.5"},               // #,##0 ;(#,##0)
        {"", 59, "45730.5"},               // Thai numbers
        {"0.00", 34, "45730.5"},           // a file that redefines the id decides
        {"yyyy-mm-dd", 0, "2025-03-14 12:00:00"},
        {"dd/mm/yyyy hh:mm", 0, "2025-03-14 12:00:00"},
        {"[$-409]d-mmm-yy;@", 0, "2025-03-14 12:00:00"},
        {"[h]:mm:ss", 0, "2025-03-14 12:00:00"},
        {"mmm yyyy", 0, "2025-03-14 12:00:00"},
        {"0.00\"d\"", 0, "45730.5"},             // quoted letters are not codes
        {"#,##0\\h", 0, "45730.5"},              // nor escaped ones
        {"[Red]0.0;[Blue]-0.0", 0, "45730.5"},   // nor colours
        {"0.0E+00", 0, "45730.5"},
        {"_-* #,##0.00_-;\"days\" d", 0, "45730.5"},  // only the first section counts
        {"General", 0, "45730.5"},
    };
    std::string numfmts, xfs, rows;
    int next_id = 164;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        int id = cases[i].builtin;
        if (*cases[i].format) {
            id = id ? id : next_id++;
            std::string code = cases[i].format;
            std::string esc;
            for (char c : code)
                esc += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
            numfmts += "<x:numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + esc + "\"/>";
        }
        xfs += "<x:xf numFmtId=\"" + std::to_string(id) + "\"/>";
        rows += "<x:row r=\"" + std::to_string(i + 1) + "\"><x:c r=\"A" + std::to_string(i + 1) + "\" s=\"" +
                std::to_string(i) + "\"><x:v>45730.5</x:v></x:c></x:row>";
    }
    HandPackage p;
    p.sheets_xml = R"(<x:sheet name="Dates" sheetId="1" rel:id="rIdS1"/>)";
    p.sheet_parts = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", kSheetOpen + rows + kSheetClose}};
    p.styles = R"(<?xml version="1.0"?><x:styleSheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:numFmts>)" +
               numfmts + "</x:numFmts><x:cellXfs>" + xfs + "</x:cellXfs></x:styleSheet>";
    kvr::test::TempDir dir;
    p.save(dir / "d.xlsx");

    auto wb = XlsxWorkbook::open(dir / "d.xlsx");
    const Sheet& sheet = wb.sheet(0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].format) + " / builtin " + std::to_string(cases[i].builtin));
        EXPECT_EQ(text_at(sheet, i + 1, 1), cases[i].text);
    }
}

TEST(XlsxCells, SerialsOfBothDateSystems)
{
    // In the 1900 system serial 60 is a day that never existed; it reads as the 28th, like 59, and
    // 61 is 1 March. The 1904 system starts 1462 days later, so its 44268 and the 1900 system's
    // 45730 are both 14 March 2025. A serial from 0 up to 1 has no date part and prints as a time:
    // 0.75 of a day is 18:00.
    struct Case {
        bool date1904;
        const char* serial;
        const char* text;
    };
    const Case cases[] = {
        {false, "1", "1900-01-01 00:00:00"},
        {false, "59", "1900-02-28 00:00:00"},
        {false, "60", "1900-02-28 00:00:00"},  // Excel's phantom 1900-02-29
        {false, "61", "1900-03-01 00:00:00"},
        {false, "0.75", "18:00:00"},           // a time of day without a date
        {false, "45730.999999999", "2025-03-15 00:00:00"},  // rounding carries into the next day
        {false, "2958465", "9999-12-31 00:00:00"},
        {false, "-1", "-1"},                   // no date: Excel shows ####
        {true, "0", "00:00:00"},
        {true, "1", "1904-01-02 00:00:00"},
        {true, "1462", "1908-01-02 00:00:00"},
        {true, "44268", "2025-03-14 00:00:00"},
    };
    // The date system belongs to the workbook and not to a cell, so the cases are divided between
    // two files.
    for (bool system1904 : {false, true}) {
        std::string rows;
        int n = 0;
        // Rows and cells are written without references, so their position alone places them: the
        // n-th case of this system is row n, column 1. The loop that checks them has to skip the
        // same cases and advance n only for the others, or it would compare the wrong rows.
        for (const auto& c : cases)
            if (c.date1904 == system1904)
                rows += "<x:row><x:c s=\"0\"><x:v>" + std::string(c.serial) + "</x:v></x:c></x:row>";
        HandPackage p;
        if (system1904)
            p.workbook_pr = R"(<x:workbookPr date1904="1"/>)";
        p.sheets_xml = R"(<x:sheet name="S" sheetId="1" rel:id="rIdS1"/>)";
        p.sheet_parts = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", kSheetOpen + rows + kSheetClose}};
        // There is a single style, which s="0" refers to; its built-in format 22 shows a date with
        // a time, so each serial is read as a date.
        p.styles = R"(<x:styleSheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:cellXfs><x:xf numFmtId="22"/></x:cellXfs></x:styleSheet>)";
        kvr::test::TempDir dir;
        p.save(dir / "s.xlsx");
        auto wb = XlsxWorkbook::open(dir / "s.xlsx");
        EXPECT_EQ(wb.date1904(), system1904);
        const Sheet& sheet = wb.sheet(0);
        for (const auto& c : cases) {
            if (c.date1904 != system1904)
                continue;
            SCOPED_TRACE(std::string(system1904 ? "1904: " : "1900: ") + c.serial);
            EXPECT_EQ(text_at(sheet, static_cast<std::size_t>(++n), 1), c.text);
        }
    }
}

// The same calendar dates go in under both systems and must come out alike, although the stored
// serials differ by 1462. If the writer and the reader disagreed about the system, the dates would
// be about four years apart.
TEST(XlsxCells, DatesWrittenByLibxlsxwriterInBothSystems)
{
    for (bool system1904 : {false, true}) {
        SCOPED_TRACE(system1904 ? "1904" : "1900");
        kvr::test::TempDir dir;
        WorkbookBuilder b;
        b.date1904(system1904);
        b.add_sheet("D")
            .set(1, 1, XDate{2025, 3, 14})
            .set(1, 2, XDate{2024, 2, 29, 23, 59, 59}, "yyyy-mm-dd hh:mm:ss")
            .set(1, 3, 0.5, "hh:mm");
        b.save(dir / "d.xlsx");
        auto wb = XlsxWorkbook::open(dir / "d.xlsx");
        const Sheet& s = wb.sheet(0);
        EXPECT_EQ(text_at(s, 1, 1), "2025-03-14 00:00:00");
        EXPECT_EQ(text_at(s, 1, 2), "2024-02-29 23:59:59");
        EXPECT_EQ(text_at(s, 1, 3), "12:00:00");
        const auto parts = date_parts(s.cell(1, 2));
        ASSERT_TRUE(parts);
        // Folds the three fields into one number so that a single comparison covers them: 2024, 2
        // and 29 give 20240229. The assertion before it is needed because date_parts may return
        // nothing.
        EXPECT_EQ(parts->year * 10000 + parts->month * 100 + parts->day, 20240229);
    }
}

// ---------------------------------------------------------------- structure

TEST(XlsxStructure, SheetsRowsAndMergedRanges)
{
    kvr::test::TempDir dir;
    WorkbookBuilder b;
    auto& first = b.add_sheet("Inventory 2025");
    first.set(1, 1, std::string("a"));
    // Two ways to make a row invisible are kept apart. Row 3 carries the hidden flag, while row 4
    // only has a height of 0; the reader must report it as not hidden with height 0, so code that
    // wants the visible rows has to look at both.
    first.hide_row(3).set(3, 1, std::string("hidden"));
    first.row_height(4, 0).set(4, 1, std::string("dragged shut"));
    first.row_height(5, 30).set(5, 1, std::string("tall"));
    first.hide_row(6);  // properties, no cells
    first.merge(7, 2, 9, 5, "notes");
    // This cell alone sets the extent of the sheet, 12 rows by 30 columns; the merged range ends
    // earlier, at row 9 and column 5.
    first.set(12, 30, std::string("far"));
    b.add_sheet("Old").state(WorkbookBuilder::State::Hidden);
    b.add_sheet("Secret").state(WorkbookBuilder::State::VeryHidden);
    b.add_sheet("Inventory ");  // trailing blank is part of the name
    b.save(dir / "s.xlsm");     // the extension does not matter

    auto wb = XlsxWorkbook::open(dir / "s.xlsm");
    ASSERT_EQ(wb.sheets().size(), 4u);
    // Hidden sheets are listed with the others and in workbook order. Leaving them out would shift
    // the indices that sheet() takes.
    EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Inventory 2025", "Old", "Secret", "Inventory "}));
    EXPECT_EQ(wb.sheets()[0].state, SheetState::Visible);
    EXPECT_EQ(wb.sheets()[1].state, SheetState::Hidden);
    EXPECT_EQ(wb.sheets()[2].state, SheetState::VeryHidden);

    const Sheet& s = wb.sheet(0);
    EXPECT_EQ(s.max_row(), 12u);
    EXPECT_EQ(s.max_col(), 30u);
    EXPECT_EQ(text_at(s, 12, 30), "far");
    // row() returns null for a row that the file does not mention. Row 6 is mentioned for its
    // properties only, so it exists with an empty cell list.
    EXPECT_EQ(s.row(2), nullptr);
    ASSERT_NE(s.row(3), nullptr);
    EXPECT_TRUE(s.row(3)->hidden);
    ASSERT_NE(s.row(4), nullptr);
    EXPECT_FALSE(s.row(4)->hidden);
    ASSERT_TRUE(s.row(4)->height);
    EXPECT_EQ(*s.row(4)->height, 0.0);
    EXPECT_EQ(*s.row(5)->height, 30.0);
    ASSERT_NE(s.row(6), nullptr);
    EXPECT_TRUE(s.row(6)->hidden);
    EXPECT_TRUE(s.row(6)->cells.empty());
    ASSERT_EQ(s.merged().size(), 1u);
    const CellRange& m = s.merged()[0];
    EXPECT_EQ(std::tie(m.first_row, m.first_col, m.last_row, m.last_col), std::make_tuple(7u, 2u, 9u, 5u));
    EXPECT_EQ(text_at(s, 7, 2), "notes");

    // Lookup by name is exact, including the trailing blank, and returns null if nothing matches.
    // Lookup by index throws instead: with four sheets, 3 is the last valid index.
    EXPECT_EQ(wb.sheet("Inventory ")->max_row(), 0u);
    EXPECT_EQ(wb.sheet("Inventory"), nullptr);
    EXPECT_THROW(wb.sheet(4), std::out_of_range);
}

TEST(XlsxStructure, OtherWritersHabits)
{
    // Prefixed namespace, sheet parts reached through relationships (one
    // absolute, one not named sheetN.xml, listed in a different order),
    // rows and cells without references, rows out of order, inline and
    // phonetic strings, escapes, ISO dates, errors and a formula string.
    HandPackage p;
    // The order of this list decides the sheet index, not the sheet ids and not the order of the
    // parts. Second therefore has index 0 although it uses the second relationship.
    p.sheets_xml = R"(<x:sheet name="Second" sheetId="7" rel:id="rIdS2"/><x:sheet name="First" sheetId="3" state="hidden" rel:id="rIdS1"/>)";
    // Cells refer to these entries by position, from 0: a text with a leading blank, a rich text
    // whose phonetic part must be left out, a text with escapes, and an empty entry. _x000D_
    // stands for a carriage return, and _x005F_ for an underscore. This part uses a default
    // namespace while the sheets use a prefix, and both have to work.
    p.shared_strings =
        R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<si><t xml:space="preserve"> lead</t></si>)"
        R"(<si><r><rPr><b/></rPr><t>Rich</t></r><r><t xml:space="preserve"> text</t></r><rPh sb="0" eb="1"><t>PHONETIC</t></rPh></si>)"
        R"(<si><t>line_x000D_break &amp; under_x005F_score</t></si>)"
        R"(<si/></sst>)";
    // The rows come as 3, 1 and one without a number, which follows its predecessor in the file
    // and not the highest row so far. Its cells have no references either and fill columns 1 to 6:
    // inline text, error, formula text, ISO date, a formula without a result, and a boolean.
    const std::string first = std::string(kSheetOpen) +
        R"(<x:row r="3"><x:c r="B3" t="s"><x:v>1</x:v></x:c></x:row>)"
        R"(<x:row r="1"><x:c t="s"><x:v>0</x:v></x:c><x:c t="s"><x:v>2</x:v></x:c><x:c t="s"><x:v>3</x:v></x:c></x:row>)"
        R"(<x:row><x:c t="inlineStr"><x:is><x:t>inline </x:t><x:r><x:t>runs</x:t></x:r><x:rPh><x:t>P</x:t></x:rPh></x:is></x:c>)"
        R"(<x:c t="e"><x:f>1/0</x:f><x:v>#DIV/0!</x:v></x:c><x:c t="str"><x:f>A1&amp;"x"</x:f><x:v>leadx</x:v></x:c>)"
        R"(<x:c t="d"><x:v>2025-03-14T10:30:00</x:v></x:c><x:c><x:f>A9</x:f></x:c><x:c t="b"><x:v>0</x:v></x:c></x:row>)" +
        kSheetClose;
    const std::string second = std::string(kSheetOpen) + R"(<x:row r="2"><x:c r="C2"><x:v>7</x:v></x:c></x:row>)" +
                               kSheetClose + "";
    // A leading slash makes a target start at the root of the package. The other one starts in xl/
    // and leaves and re-enters data, so it must be reduced to xl/data/second_part.xml before the
    // part can be found.
    p.sheet_parts = {{"/xl/data/first.xml", "xl/data/first.xml", first},
                     {"data/../data/second_part.xml", "xl/data/second_part.xml", second}};
    kvr::test::TempDir dir;
    p.save(dir / "hand.xlsx");

    auto wb = XlsxWorkbook::open(dir / "hand.xlsx");
    EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Second", "First"}));
    EXPECT_EQ(wb.sheets()[1].state, SheetState::Hidden);
    EXPECT_EQ(text_at(wb.sheet(0), 2, 3), "7");

    const Sheet& s = wb.sheet(1);
    EXPECT_EQ(s.rows().front().number, 1u);  // sorted
    EXPECT_EQ(text_at(s, 1, 1), " lead");
    EXPECT_EQ(text_at(s, 1, 2), "line\rbreak & under_score");
    EXPECT_EQ(s.cell(1, 3).type, Cell::Type::Empty);  // empty shared string
    EXPECT_EQ(text_at(s, 3, 2), "Rich text");
    // The row after row 1 without a reference is row 2.
    EXPECT_EQ(text_at(s, 2, 1), "inline runs");
    EXPECT_EQ(s.cell(2, 2).type, Cell::Type::Error);
    EXPECT_EQ(text_at(s, 2, 2), "#DIV/0!");
    EXPECT_EQ(text_at(s, 2, 3), "leadx");
    EXPECT_EQ(text_at(s, 2, 4), "2025-03-14 10:30:00");
    EXPECT_EQ(s.cell(2, 5).type, Cell::Type::Empty);  // a formula never calculated
    EXPECT_EQ(text_at(s, 2, 6), "FALSE");
    EXPECT_EQ(s.max_row(), 3u);
    EXPECT_EQ(s.max_col(), 6u);
}

// ---------------------------------------------------------------- bad files

std::string valid_workbook_bytes(const kvr::test::TempDir& dir)
{
    // The caller cuts these bytes short to imitate a broken download. A zip keeps its directory at
    // the end, so a piece taken from the front lacks it.
    WorkbookBuilder b;
    auto& s = b.add_sheet("S");
    for (std::size_t r = 1; r <= 300; ++r)
        s.row(r, {std::string("asset ") + std::to_string(r), static_cast<double>(r) * 1.5});
    b.save(dir / "valid.xlsx");
    return kvr::test::read_file(dir / "valid.xlsx");
}

// A compound file with two empty streams. Excel stores a workbook with an
// opening password as one holding EncryptionInfo and EncryptedPackage; an
// old .xls holds a Workbook stream.
std::string compound_file(const std::string& stream1, const std::string& stream2)
{
    // Three blocks of 512 bytes: header, FAT and directory. Sector numbers do not count the
    // header, so sector 0 starts at byte 512 and sector 1 at byte 1024.
    std::string f(512 * 3, '\0');
    // Numbers in this format are stored with the low byte first, whatever the byte order of the
    // machine running the test.
    auto put16 = [&](std::size_t at, unsigned v) { f[at] = char(v & 0xFF); f[at + 1] = char(v >> 8); };
    auto put32 = [&](std::size_t at, unsigned v) { for (int i = 0; i < 4; ++i) f[at + i] = char((v >> (8 * i)) & 0xFF); };
    f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    put16(0x18, 0x3E); put16(0x1A, 3); put16(0x1C, 0xFFFE); put16(0x1E, 9); put16(0x20, 6);
    put32(0x2C, 1);            // one FAT sector
    put32(0x30, 1);            // directory at sector 1
    put32(0x38, 4096);
    put32(0x3C, 0xFFFFFFFE); put32(0x44, 0xFFFFFFFE);
    put32(0x4C, 0);            // DIFAT[0]: FAT in sector 0
    for (std::size_t at = 0x50; at < 512; at += 4) put32(at, 0xFFFFFFFF);
    const std::size_t fat = 512, dirs = 1024;
    put32(fat, 0xFFFFFFFD); put32(fat + 4, 0xFFFFFFFE);
    for (std::size_t at = fat + 8; at < fat + 512; at += 4) put32(at, 0xFFFFFFFF);
    // Writes one directory entry of 128 bytes. Names take two bytes per character and the stored
    // length includes the closing zero, so Workbook gives (8 + 1) * 2 = 18. A name has to stay
    // within 31 characters, or its closing zero would no longer fit before the length field at
    // 0x40.
    auto entry = [&](std::size_t index, const std::string& name, int type, unsigned child, unsigned right) {
        const std::size_t at = dirs + index * 128;
        for (std::size_t i = 0; i < name.size(); ++i) put16(at + 2 * i, static_cast<unsigned char>(name[i]));
        put16(at + 0x40, static_cast<unsigned>((name.size() + 1) * 2));
        f[at + 0x42] = char(type);
        f[at + 0x43] = 1;
        put32(at + 0x44, 0xFFFFFFFF); put32(at + 0x48, right); put32(at + 0x4C, child);
        put32(at + 0x74, 0xFFFFFFFE);
    };
    // The root points to entry 1, and entry 2 hangs to the right of entry 1; 0xFFFFFFFF means no
    // link. Compound files order sibling names by length first, so callers must pass the shorter
    // name as stream1: 14 characters before 16 for the encrypted pair, 8 before 19 for the old
    // workbook.
    entry(0, "Root Entry", 5, 1, 0xFFFFFFFF);
    entry(1, stream1, 2, 0xFFFFFFFF, 2);
    entry(2, stream2, 2, 0xFFFFFFFF, 0xFFFFFFFF);
    return f;
}

TEST(XlsxBadFiles, OpenSaysWhatIsWrongAndWhatToDo)
{
    kvr::test::TempDir dir;
    const std::string valid = valid_workbook_bytes(dir);
    ZipPackage docx;
    docx.set("[Content_Types].xml", "<Types/>");
    docx.set("word/document.xml", "<w:document/>");

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<const char*> says;
    };
    const std::vector<Case> cases = {
        {"renamed.xlsx", "KVR Infrared No.,Location\n101,Boiler room\n", {"is not an Excel workbook", "text file", "save it as .xlsx"}},
        {"empty.xlsx", "", {"is empty", "again"}},
        {"half.xlsx", valid.substr(0, valid.size() / 2), {"damaged or incomplete", "download it again"}},
        {"headonly.xlsx", valid.substr(0, 40), {"damaged or incomplete"}},
        {"protected.xlsx", compound_file("EncryptionInfo", "EncryptedPackage"), {"password-protected", "remove the password", "save it as .xlsx"}},
        {"legacy.xlsx", compound_file("Workbook", "\x05SummaryInformation"), {"old-format Excel file (.xls)", "save it as .xlsx"}},
        {"report.xlsx", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", {"not an Excel workbook", "PDF"}},
        {"letter.xlsx", docx.to_bytes(), {"not an Excel workbook", "Word document"}},
        {"page.xlsx", "<html><body><table><tr><td>1</td></tr></table></body></html>", {"not an Excel workbook", "web page"}},
        {"~$ventory.xlsx", "\x0aSam Okafor" + std::string(44, ' ') + std::string("\x0a\0S\0a\0m\0", 8) + std::string(104, '\0'),
         {"lock file Excel keeps", "not the workbook itself", "Choose the workbook"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvr::test::write_file(dir / c.name, c.bytes);
        try {
            XlsxWorkbook::open(dir / c.name);
            ADD_FAILURE() << "opened";
        } catch (const kvr::UserError& e) {
            const std::string msg = e.what();
            EXPECT_THAT(msg, HasSubstr(std::string("'") + c.name + "'"));
            for (const char* s : c.says)
                EXPECT_THAT(msg, HasSubstr(s));
        }
    }
    EXPECT_THAT([&] { XlsxWorkbook::open(dir / "nowhere.xlsx"); },
                ThrowsMessage<kvr::UserError>(HasSubstr("Could not find the workbook")));
    EXPECT_THAT([&] { XlsxWorkbook::open(dir.path()); }, ThrowsMessage<kvr::UserError>(HasSubstr("is a folder")));
}

TEST(XlsxBadFiles, DamagedSheetPartFailsWhenTheSheetIsRead)
{
    kvr::test::TempDir dir;
    // A sheet that is not well-formed XML.
    HandPackage p;
    p.sheets_xml = R"(<x:sheet name="S" sheetId="1" rel:id="rIdS1"/>)";
    // The cell is still open when its row is closed, so the XML breaks off in the middle of the
    // sheet data.
    p.sheet_parts = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", std::string(kSheetOpen) + "<x:row><x:c><x:v>1</x:v></x:row>"}};
    p.save(dir / "xml.xlsx");
    // Opening has to succeed, because a sheet is parsed only when it is asked for. An error thrown
    // here would escape the expectation below and end the test.
    auto wb = XlsxWorkbook::open(dir / "xml.xlsx");
    EXPECT_THAT([&] { wb.sheet(0); }, ThrowsMessage<kvr::UserError>(HasSubstr("damaged or incomplete")));

    // Flipped bytes inside the compressed sheet data: the CRC or the
    // inflater catches it.
    WorkbookBuilder b;
    auto& s = b.add_sheet("S");
    // The multiplication modulo 10007 scatters the values, so the sheet does not compress to
    // almost nothing and the bytes flipped below lie well inside its data.
    for (std::size_t r = 1; r <= 2000; ++r)
        s.row(r, {static_cast<double>(r * 7919 % 10007), static_cast<double>(r) / 7});
    b.save(dir / "crc.xlsx");
    std::string bytes = kvr::test::read_file(dir / "crc.xlsx");
    const std::size_t at = bytes.find("xl/worksheets/sheet1.xml");
    ASSERT_NE(at, std::string::npos);
    // The name is 24 bytes long, so an offset of 200 from its start is past the rest of the
    // entry's header. Inverting the bytes guarantees that each of the 60 really changes.
    for (std::size_t i = at + 200; i < at + 260; ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    kvr::test::write_file(dir / "crc.xlsx", bytes);
    auto damaged = XlsxWorkbook::open(dir / "crc.xlsx");
    EXPECT_THAT([&] { damaged.sheet(0); }, ThrowsMessage<kvr::UserError>(HasSubstr("damaged or incomplete")));
}

// ---------------------------------------------------------------- hostile files

// Entity declarations never belong in a workbook: whichever part carries one,
// the reader refuses it by name, never loads what an entity points at, and
// never calls it an interrupted download (copying again would not help).
TEST(XlsxHostileFiles, DocumentTypesAndEntitiesAreRefusedForWhatTheyAre)
{
    kvr::test::TempDir dir;
    // Each level consists of ten references to the level below, so l9 stands for 10 to the 9th
    // copies of l0. The declaration itself is tiny, and only expanding it would use up the memory;
    // the refusal therefore has to come before any expansion.
    const std::string lol = [] {
        std::string d = R"(<!DOCTYPE x [<!ENTITY l0 "lollollollollollollol">)";
        for (int i = 1; i < 10; ++i) {
            d += "<!ENTITY l" + std::to_string(i) + " \"";
            for (int k = 0; k < 10; ++k)
                d += "&l" + std::to_string(i - 1) + ";";
            d += "\">";
        }
        return d + "]>";
    }();
    const std::string xxe = R"(<!DOCTYPE x [<!ENTITY pw SYSTEM "file:///etc/passwd">]>)";
    const std::string sst_open =
        R"(<?xml version="1.0"?>)";
    // The document type goes between the XML declaration and the root element, the only place
    // where XML allows it. The sheet helper below does the same.
    auto sst = [&](const std::string& doctype, const std::string& text) {
        return sst_open + doctype +
               R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" + text +
               "</t></si></sst>";
    };
    auto sheet = [&](const std::string& doctype, const std::string& cell) {
        return std::string(R"(<?xml version="1.0"?>)") + doctype +
               R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="1">)" +
               cell + "</x:row></x:sheetData></x:worksheet>";
    };
    // Its one cell refers to shared string 0, so the strings are really needed to read the sheet.
    // It is used where the strings or the styles carry the declaration, so that the sheet itself
    // gives no reason for a refusal.
    const std::string plain_sheet = sheet("", R"(<x:c r="A1" t="s"><x:v>0</x:v></x:c>)");
    struct Case {
        const char* name;
        std::string strings;
        std::string sheet_xml;
        std::string styles;
    };
    // Each case puts a declaration into just one part. The entity is used in text in some and in
    // an attribute in others, the cell type or the format code, because parsers expand references
    // in both places.
    const std::vector<Case> cases = {
        {"xxe-strings.xlsx", sst(xxe, "&pw;"), plain_sheet, ""},
        {"lol-strings.xlsx", sst(lol, "&l9;"), plain_sheet, ""},
        {"xxe-sheet.xlsx", sst("", "a"), sheet(xxe, R"(<x:c r="A1" t="inlineStr"><x:is><x:t>&pw;</x:t></x:is></x:c>)"), ""},
        {"lol-attribute.xlsx", sst("", "a"), sheet(lol, R"(<x:c r="A1" t="&l9;"><x:v>1</x:v></x:c>)"), ""},
        {"xxe-styles.xlsx", sst("", "a"), plain_sheet,
         R"(<?xml version="1.0"?>)" + xxe +
             R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts><numFmt numFmtId="164" formatCode="&pw;"/></numFmts></styleSheet>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandPackage p;
        p.sheets_xml = R"(<x:sheet name="S" sheetId="1" rel:id="rIdS1"/>)";
        p.sheet_parts = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", c.sheet_xml}};
        p.shared_strings = c.strings;
        p.styles = c.styles;
        p.save(dir / c.name);
        try {
            // Both calls are inside the try because the test leaves open which of them refuses:
            // the parts may be read on opening or only with the sheet.
            auto wb = XlsxWorkbook::open(dir / c.name);
            wb.sheet(0);
            ADD_FAILURE() << "read";
        } catch (const kvr::UserError& e) {
            const std::string msg = e.what();
            // The affected part differs between the cases, so only its folder is checked here.
            EXPECT_THAT(msg, HasSubstr(std::string("'") + c.name + "' cannot be read: its part xl/"));
            EXPECT_THAT(msg, HasSubstr("declares a document type or entities"));
            EXPECT_THAT(msg, ::testing::Not(HasSubstr("download")));
            EXPECT_THAT(msg, ::testing::Not(HasSubstr("root:")));
        }
    }
}

// A shared-strings part of 64 MiB, made as libzip asks for it, so the test
// never holds the whole part in memory.
struct EndlessStrings {
    // Bytes still to be delivered, with the XML head counted in. The part ends when this reaches
    // 0, wherever in an item that happens, so the limit has to stop the reader before the end of
    // the text matters.
    std::uint64_t left = 64ull * 1024 * 1024;
    std::size_t at = 0;  // within the current piece
    bool head_done = false;
};

// Answers the commands that libzip sends to a data source. A read delivers the head once and then
// the same item again and again until left is used up; a read that returns 0 ends the part.
zip_int64_t endless_strings(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* s = static_cast<EndlessStrings*>(state);
    static const std::string head =
        R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    // Built on the first call and kept, because the callback runs once for each block that libzip
    // wants to compress.
    static const std::string item = "<si><t>" + std::string(1000, 'a') + "</t></si>";
    switch (cmd) {
    // There is nothing to acquire or release, as the state belongs to the caller. Opening does not
    // start the data over either, so one EndlessStrings serves for a single pass.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT: {
        // The structure is initialised but no size is filled in, so libzip finds the size by
        // reading to the end.
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_READ: {
        auto* out = static_cast<char*>(data);
        zip_uint64_t n = 0;
        while (n < len && s->left > 0) {
            const std::string& piece = s->head_done ? item : head;
            // Takes the smallest of the room left in the buffer, the rest of the current piece and
            // the rest of the part. An item is 1016 bytes long: with 500 bytes of room it is
            // split, at becomes 500, and the next call goes on with the remaining 516.
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>({len - n, piece.size() - s->at, s->left}));
            std::memcpy(out + n, piece.data() + s->at, take);
            n += take;
            s->left -= take;
            s->at += take;
            // Starts the next piece from its beginning. The first piece to finish is the head, and
            // from then on only items are delivered.
            if (s->at == piece.size()) {
                s->at = 0;
                s->head_done = true;
            }
        }
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_ERROR:
        return 2 * sizeof(int);
    case ZIP_SOURCE_SUPPORTS:
        // The list of commands has to end with -1. Seeking is not among them, so libzip reads this
        // source from front to back only.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

// Sizes recorded in a zip can lie: the bytes actually inflated are counted,
// and a part past the limit is refused as soon as it is reached.
TEST(XlsxHostileFiles, APartThatInflatesBeyondAnyWorkbookIsRefused)
{
    kvr::test::TempDir dir;
    HandPackage p;
    p.sheets_xml = R"(<x:sheet name="S" sheetId="1" rel:id="rIdS1"/>)";
    p.sheet_parts = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml",
                      std::string(kSheetOpen) + R"(<x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c></x:row>)" + kSheetClose}};
    // A placeholder that gives the package a strings part and its relationship. Its content is
    // replaced when the package is copied below.
    p.shared_strings = "<sst/>";
    p.save(dir / "small.xlsx");

    // The same package whose strings inflate to 64 MiB (a few hundred KB
    // in the file).
    ZipPackage small = ZipPackage::open(dir / "small.xlsx");
    int code = 0;
    zip_t* z = zip_open((dir / "honest.xlsx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    for (const auto& name : small.names()) {
        if (name == "xl/strings.xml") {
            EndlessStrings strings;
            zip_source_t* src = zip_source_function(z, endless_strings, &strings);
            const zip_int64_t at = zip_file_add(z, name.c_str(), src, 0);
            ASSERT_GE(at, 0);
            zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 9);
            // libzip reads a source only when the archive is closed, and strings lives no longer
            // than this block. The archive is therefore closed here and opened again for the
            // remaining parts.
            ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
            z = zip_open((dir / "honest.xlsx").c_str(), 0, &code);
            ASSERT_NE(z, nullptr);
            continue;
        }
        const std::string& data = small.get(name);
        // The 0 before the closing bracket leaves the data in the hands of small, which has to
        // stay alive until zip_close has copied it.
        ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);

    // The same package claiming its strings inflate to 1,000 bytes.
    std::string bytes = kvr::test::read_file(dir / "honest.xlsx");
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const std::string name = "xl/strings.xml";
    int patched = 0;
    // A zip names each entry twice, after a local header of 30 bytes and after a directory record
    // of 46. The unpacked size lies 22 bytes into the first and 24 into the second. Looking for
    // the signature at that distance before the name leaves other mentions of it untouched.
    for (std::size_t at = 0; (at = bytes.find(name, at)) != std::string::npos; at += name.size()) {
        if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0)
            put32(at - 30 + 22, 1000), ++patched;
        else if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0)
            put32(at - 46 + 24, 1000), ++patched;
    }
    // One local header and one directory record. With fewer changes the second file would not
    // really claim a false size, and its check would prove nothing.
    ASSERT_EQ(patched, 2);
    kvr::test::write_file(dir / "lying.xlsx", bytes);

    for (const char* file : {"honest.xlsx", "lying.xlsx"}) {
        SCOPED_TRACE(file);
        try {
            auto wb = XlsxWorkbook::open(dir / file);
            wb.sheet(0);
            ADD_FAILURE() << "read";
        } catch (const kvr::UserError& e) {
            // 64 MiB is below the fixed limit of 256 MiB, so the ratio has to be what stops it: at
            // 250 times, the part would need more than 268,000 packed bytes to pass. The result
            // must not depend on the recorded size, so both files give the same message.
            EXPECT_THAT(e.what(), HasSubstr("its part xl/strings.xml inflates to more than 256 MiB or 250 times "
                                            "its packed size"));
        }
        // The package reader under Word templates and reports counts the same way.
        EXPECT_THAT([&] { ZipPackage::open(dir / file); },
                    ThrowsMessage<ZipError>(HasSubstr("its part xl/strings.xml inflates to more than 256 MiB")));
    }
}

TEST(XlsxHostileFiles, CellTextStopsAtExcelsLimit)
{
    kvr::test::TempDir dir;
    const std::string long_text = std::string(40000, 'x');
    // Two-byte characters, so the limit is counted in characters.
    std::string accents;
    // Makes 40,000 characters in 80,000 bytes.
    for (int i = 0; i < 40000; ++i)
        accents += "\xC3\xA9";
    HandPackage p;
    p.sheets_xml = R"(<x:sheet name="S" sheetId="1" rel:id="rIdS1"/>)";
    p.sheet_parts = {{"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml",
                      std::string(kSheetOpen) + R"(<x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c>)" +
                          R"(<x:c r="B1" t="inlineStr"><x:is><x:t>)" + accents + R"(</x:t></x:is></x:c>)" +
                          R"(<x:c r="C1" t="str"><x:v>short</x:v></x:c></x:row>)" + kSheetClose}};
    p.shared_strings = R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" +
                       long_text + "</t></si></sst>";
    p.save(dir / "long.xlsx");
    auto wb = XlsxWorkbook::open(dir / "long.xlsx");
    const Sheet& s = wb.sheet(0);
    EXPECT_EQ(text_at(s, 1, 1), std::string(32767, 'x'));
    // 32767 characters of two bytes each are the first 65534 bytes. A limit counted in bytes would
    // stop after 16383 characters and cut the next one in half.
    EXPECT_EQ(text_at(s, 1, 2), accents.substr(0, 2 * 32767));
    EXPECT_EQ(text_at(s, 1, 3), "short");
}

// ---------------------------------------------------------------- real files

TEST(XlsxRealFiles, SampleWorkbooks)
{
    KVR_REQUIRE_SAMPLES("xlsx");
    const auto dir = kvr::test::samples_dir() / "xlsx";
    struct Case {
        const char* file;
        std::vector<std::string> sheets;
    };
    const Case cases[] = {
        {"Inventory Count.xlsx", {"Inventory "}},
        {"Fault log.xlsx", {"Fault log"}},
        {"Substation.xlsx", {"Substation"}},
        {"vba.xlsm", {"Sheet1", "Sheet2", "Sheet3"}},
        {"issue221.xlsm", {"Sheet1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto wb = XlsxWorkbook::open(dir / c.file);
        EXPECT_EQ(wb.sheet_names(), c.sheets);
        // Opening alone does not show that the sheets can be read, so each one is fetched as well.
        for (std::size_t i = 0; i < wb.sheets().size(); ++i)
            EXPECT_NO_THROW(wb.sheet(i));
    }

    auto inv = XlsxWorkbook::open(dir / "Inventory Count.xlsx");
    const Sheet& s = inv.sheet(0);
    // These figures describe this very sample; a changed copy of the file needs new ones.
    EXPECT_EQ(s.max_row(), 317u);
    EXPECT_EQ(s.max_col(), 8u);
    EXPECT_EQ(s.merged().size(), 23u);
    EXPECT_EQ(text_at(s, 2, 1), "Core Energy (RF) Pty Limited");
    std::vector<std::string> header;
    // The headings are in row 4, below the title lines, and only the first six of the eight
    // columns are compared.
    for (std::size_t c = 1; c <= 6; ++c)
        header.push_back(text_at(s, 4, c));
    // This workbook separates words with no-break spaces, which the reader
    // keeps (the inventory reader cleans them).
    EXPECT_EQ(header, (std::vector<std::string>{"Section", "Item\u00a0Code", "Item\u00a0Description", "Part\u00a0Type",
                                                "MinLevel", "Actual\u00a0Qty"}));

    auto issue = XlsxWorkbook::open(dir / "issue221.xlsm");
    EXPECT_EQ(text_at(issue.sheet(0), 1, 1), "Cell_A1");
    EXPECT_EQ(text_at(issue.sheet(0), 2, 2), "Cell_B2");
}

// LibreOffice writes workbooks its own way (inline or shared strings,
// explicit row heights, its own styles); its output must read the same.
TEST(XlsxLibreOffice, ConvertedWorkbooksReadTheSame)
{
    kvr::test::TempDir dir;
    WorkbookBuilder b;
    auto& s = b.add_sheet("Inventory 2025");
    s.row(1, {std::string("O\u2019Brien \u2013 \u201cNorth\u201d"), XDate{2025, 3, 14}, 101.0, XRawNumber{"2.5"}});
    // C1 holds 101, so the stored result is also the calculated one, and the check holds whether
    // LibreOffice keeps the value or works it out again.
    s.set(2, 1, XFormula{"=C1*2", 202.0});
    s.set(2, 2, true);
    s.set(2, 3, XDate{2024, 7, 1, 13, 45, 0}, "yyyy-mm-dd hh:mm");
    s.hide_row(3).set(3, 1, std::string("hidden"));
    s.merge(5, 1, 6, 4, "merged notes");
    b.add_sheet("Archive 2024").state(WorkbookBuilder::State::Hidden).set(1, 1, std::string("old"));
    b.save(dir / "in.xlsx");
    // The converted file keeps the name in.xlsx, so it needs a folder of its own or it would
    // collide with the input.
    const auto out_dir = dir / "out";
    std::filesystem::create_directories(out_dir);
    std::string why;
    const auto converted = kvr::test::libreoffice_convert({dir / "in.xlsx"}, "xlsx", out_dir, why);
    // A run without a result skips the test and shows the reason, so machines without LibreOffice
    // can still run the suite.
    if (!converted)
        GTEST_SKIP() << why;

    auto wb = XlsxWorkbook::open(converted->front());
    EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Inventory 2025", "Archive 2024"}));
    EXPECT_EQ(wb.sheets()[1].state, SheetState::Hidden);
    const Sheet& c = wb.sheet(0);
    EXPECT_EQ(text_at(c, 1, 1), "O\u2019Brien \u2013 \u201cNorth\u201d");
    EXPECT_EQ(text_at(c, 1, 2), "2025-03-14 00:00:00");
    // The value went in as the double 101.0 and is expected without a decimal, since the file
    // stores it as bare digits.
    EXPECT_EQ(text_at(c, 1, 3), "101");
    EXPECT_EQ(text_at(c, 1, 4), "2.5");
    EXPECT_EQ(text_at(c, 2, 1), "202");
    EXPECT_EQ(text_at(c, 2, 2), "TRUE");
    EXPECT_EQ(text_at(c, 2, 3), "2024-07-01 13:45:00");
    ASSERT_NE(c.row(3), nullptr);
    EXPECT_TRUE(c.row(3)->hidden);
    ASSERT_EQ(c.merged().size(), 1u);
    EXPECT_EQ(c.merged()[0].last_col, 4u);
    EXPECT_EQ(text_at(c, 5, 1), "merged notes");
    EXPECT_EQ(text_at(wb.sheet(1), 1, 1), "old");
}

}  // namespace
}  // namespace kvr::office
