/*
 * Checks how an inventory workbook becomes asset rows and job details, and how fault labels and
 * cleaned text are derived. The workbooks are mostly built in a temporary folder by
 * WorkbookBuilder; others are written by LibreOffice or taken from a folder of samples. They go
 * through read(), which fixes the current year and collects the reader's messages, so a test can
 * check the data as well as which sheet and header row were chosen. Most tests are tables of
 * cases, where a new rule needs just a new entry. The messages are compared word for word, so
 * rewording one in the reader means changing it here too.
 */
#include "report/workbook_reader.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/user_error.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"
#include "synth/workbook_builder.h"

namespace kvr::report {
namespace {

using kvr::synth::WorkbookBuilder;
using kvr::synth::XDate;
using kvr::synth::XFormula;
using kvr::synth::XRawNumber;
using kvr::synth::XValue;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using S = std::string;

// Pairs the parsed workbook with the messages the reader wrote while parsing it.
struct Read {
    WorkbookData data;
    std::string diagnostics;
};

// Runs the reader with a fixed current year, because the choice between sheets named by year would
// otherwise change with the clock. An exception from read_excel passes straight through to the
// test.
Read read(const std::filesystem::path& path, int year = 2025)
{
    std::ostringstream out;
    ReadExcelOptions opt;
    opt.current_year = year;
    opt.diagnostics = &out;
    // The messages are copied on the next line because the stream is filled during this call.
    Read r{read_excel(path, opt), {}};
    r.diagnostics = out.str();
    return r;
}

// Returns the text before the first line break, or all of it if there is none, since substr
// accepts npos as a length.
std::string first_line(const std::string& s)
{
    return s.substr(0, s.find('\n'));
}

// Twelve columns; the rows in build_inventory rely on their order, with the photo ninth and the
// severity eleventh. "Equipment Type" is there to be ignored: it must not be taken for the
// equipment column.
const std::vector<XValue> kHeader = {S("KVR Infrared No."), S("Building"), S("Room / Location"), S("Equipment Label"),
                                     S("Equipment Type"), S("Make"), S("Model"), S("Equipment Rating (V, A)"),
                                     S("IR Photo"), S("Comments"), S("Severity"), S("Criticality")};

// A client inventory as a thermographer fills it on site.
void build_inventory(const std::filesystem::path& path)
{
    // Rows 1 to 8 hold the title and job details, row 9 the header and rows 10 to 17 the assets.
    // Of those eight rows, 10, 11, 15 and 16 are to be read.
    WorkbookBuilder b;
    auto& s = b.add_sheet("Inventory 2025");
    s.set(1, 1, S("Northgate \u2013 Electrical IR Scan 2025"));
    // The value ends in a no-break space, which has to be trimmed: the expected name is "Riverside
    // Works".
    s.row(2, {S("Site Name:"), S("Riverside Works\u00a0")});
    s.row(3, {S("Company:"), {}, S("Northgate Utilities")});
    s.row(4, {S("Inspection Date:"), {}, XDate{2025, 3, 14}});
    s.row(5, {S("Thermographer:"), S("J. O\u2019Neil, Level II")});
    s.set(6, 1, S("Technician Notes:"));
    // The note is a merged block below its label, with a long dash, curly quotes and an ellipsis
    // that have to come out as plain characters.
    s.merge(7, 1, 8, 8, "Panels opened under load \u2014 \u201cMCC-2\u201d was locked out\u2026 scan it next year.");
    s.row(9, kHeader);
    s.row(10, {S("101"), S("Main"), S("Boiler room"), S("LP-1"), S("Panelboard"), S("Square D"), S("NQOD"),
               S("208V, 225A"), S("IR_0001"), S("Phase B lug warm"), S("6"), S("High")});
    // The raw number keeps its spelling and is expected back as "102.0", while the severity, given
    // as a plain 9.0, reads as "9".
    s.row(11, {XRawNumber{"102.0"}, S("Main"), {}, {}, {}, {}, {}, {}, S("IR_0002.jpg"), {}, 9.0});
    // Hidden by the row's hidden flag. It has an asset number, so it counts among the excluded
    // rows.
    s.row(12, {S("103"), S("Hidden by the user")});
    s.hide_row(12);
    s.row(13, {S("104"), S("Dragged shut")});
    // A height of 0 hides a row just as the flag does, so this one is excluded and counted too.
    s.row_height(13, 0);
    // Visible but without an asset number: it is neither read as an asset nor counted as hidden.
    s.row(14, {{}, S("No asset number")});
    // The asset number contains a non-breaking hyphen, which must become a plain one so that it
    // reads "KVR-105".
    s.row(15, {S("KVR\u2011105"), {}, {}, {}, {}, {}, {}, {}, {}, S("Lug tightened \u2013 \u201cB\u201d phase\u2026"), S("9")});
    // The second value is the formula's stored result. The reader is expected to return that
    // result, "106", and not the formula.
    s.set(16, 1, XFormula{"=100+6", 106.0});
    s.hide_row(17);  // hidden, no asset number: not counted
    s.set(17, 2, S("x"));
    b.save(path);
}

// Reads the whole inventory once and checks messages, job details and rows together. The file is
// named .xlsm, while the LibreOffice test below saves the same content as .xlsx.
TEST(ReadExcel, ReadsAClientInventory)
{
    kvr::test::TempDir dir;
    build_inventory(dir / "inventory.xlsm");
    const Read r = read(dir / "inventory.xlsm");
    const auto& p = r.data.props;

    // Compared in full, including the indentation and the list of candidates with their scores.
    EXPECT_EQ(r.diagnostics,
              "  using sheet 'Inventory 2025', header on row 9 (candidates: [('Inventory 2025', 20)])\n"
              "  2 hidden row(s) in 'Inventory 2025' excluded from the report\n");
    EXPECT_EQ(r.data.sheet_name, "Inventory 2025");
    EXPECT_EQ(r.data.header_row, 9u);
    EXPECT_EQ(p.site_name, "Riverside Works");
    EXPECT_EQ(p.company, "Northgate Utilities");
    EXPECT_EQ(p.inspection_date, "2025-03-14");
    EXPECT_EQ(p.thermographer, "J. O'Neil, Level II");
    // The title block has no contact label, so the field stays empty.
    EXPECT_EQ(p.contact, "");
    EXPECT_EQ(p.tech_notes, "Panels opened under load - \"MCC-2\" was locked out... scan it next year.");
    EXPECT_EQ(p.report_title, "Northgate - Electrical IR Scan 2025");
    // Rows 12 and 13. Row 17 is hidden as well but has no asset number.
    EXPECT_EQ(p.hidden_excluded, 2);

    // Asserted because the checks below index up to the fourth row.
    ASSERT_EQ(r.data.rows.size(), 4u);
    // Fields not set here stay empty, so the comparison also shows that nothing landed in a field
    // it does not belong to.
    InventoryRow first;
    first.kvr = "101";
    first.bldg = "Main";
    first.loc = "Boiler room";
    first.label = "LP-1";
    first.make = "Square D";
    first.model = "NQOD";
    first.rating = "208V, 225A";
    first.photo = "IR_0001";
    first.comments = "Phase B lug warm";
    first.sev = "6";
    first.crit = "High";
    EXPECT_EQ(r.data.rows[0], first);  // "Equipment Type" is not "Equipment"
    EXPECT_EQ(r.data.rows[1].kvr, "102.0");
    EXPECT_EQ(r.data.rows[1].sev, "9");
    EXPECT_EQ(r.data.rows[2].kvr, "KVR-105");
    EXPECT_EQ(r.data.rows[2].comments, "Lug tightened - \"B\" phase...");
    EXPECT_EQ(r.data.rows[3].kvr, "106");
}

// LibreOffice rewrites the workbook its own way (inline attributes, its
// own styles, numbers as it spells them) and reads the same, apart from two
// habits of its own: it writes the real 102.0 as 102, and on loading it
// gives a row of height 0 its automatic height back, so that row shows.
TEST(ReadExcel, InventoryResavedByLibreOffice)
{
    kvr::test::TempDir dir;
    build_inventory(dir / "inventory.xlsx");
    const auto out = dir / "lo";
    std::filesystem::create_directories(out);
    std::string why;
    // Without a result, `why` holds the reason and the test is skipped, so a machine without
    // LibreOffice does not report a failure.
    const auto converted = kvr::test::libreoffice_convert({dir / "inventory.xlsx"}, "xlsx", out, why);
    if (!converted)
        GTEST_SKIP() << why;
    const Read original = read(dir / "inventory.xlsx");
    const Read resaved = read(converted->front());
    EXPECT_EQ(resaved.diagnostics,
              "  using sheet 'Inventory 2025', header on row 9 (candidates: [('Inventory 2025', 20)])\n"
              "  1 hidden row(s) in 'Inventory 2025' excluded from the report\n");
    // Five assets where the original gives four: 104 joins the list because its row shows again,
    // and 102 has lost its ".0".
    std::vector<std::string> assets;
    for (const auto& row : resaved.data.rows)
        assets.push_back(row.kvr);
    EXPECT_EQ(assets, (std::vector<std::string>{"101", "102", "104", "KVR-105", "106"}));
    ASSERT_FALSE(resaved.data.rows.empty());
    EXPECT_EQ(resaved.data.rows.front(), original.data.rows.front());
    // The extra row 104 sits at index 2 after resaving, so KVR-105 moves from index 2 to index 3.
    EXPECT_EQ(resaved.data.rows[3], original.data.rows[2]);
    // The details are compared with those read from the original and not with literals, so
    // resaving is the only difference under test.
    const auto& a = original.data.props;
    const auto& b = resaved.data.props;
    EXPECT_EQ(std::tie(b.site_name, b.company, b.inspection_date, b.thermographer, b.tech_notes, b.report_title),
              std::tie(a.site_name, a.company, a.inspection_date, a.thermographer, a.tech_notes, a.report_title));
}

// A client's own workbook, as Calc writes it (its own styles, shared
// strings, row attributes on every row): a template sheet with a header of
// its own before the inventory, a title block with merged cells and labels
// spelled with no-break spaces, a header on row 10 among unknown columns, in
// another order and spelling, then asset numbers as numbers, text, a
// formula and padded text, blank rows, rich text, a hidden row and a
// formatted tail that runs to the end of the sheet.
std::string client_fods()
{
    // Escapes the characters that XML reserves in text and in quoted attributes. It goes byte by
    // byte, which leaves UTF-8 letters intact because none of their bytes equals one of these
    // characters.
    const auto esc = [](std::string t) {
        std::string out;
        for (char c : t)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '"' ? "&quot;" : std::string(1, c);
        return out;
    };
    const auto str = [&](const std::string& t) {
        return "<table:table-cell office:value-type=\"string\"><text:p>" + esc(t) + "</text:p></table:table-cell>";
    };
    // The number itself is in office:value; the paragraph is just the text shown for it. Both are
    // given the same spelling.
    const auto num = [](const std::string& v) {
        return "<table:table-cell office:value-type=\"float\" office:value=\"" + v + "\"><text:p>" + v + "</text:p></table:table-cell>";
    };
    const std::string none = "<table:table-cell/>";
    // OpenDocument wants the cells under a merge to be present as covered cells; without them the
    // following cells of the row would move to the left.
    const std::string covered = "<table:covered-table-cell/>";
    // A hidden row is written as collapsed.
    const auto row = [](const std::string& cells, bool hidden = false) {
        return std::string("<table:table-row") + (hidden ? " table:visibility=\"collapse\"" : "") + ">" + cells + "</table:table-row>";
    };
    // Writes only the top left cell of a merged range. The caller adds the covered cells, both to
    // its right and in the rows below.
    const auto merged = [&](const std::string& t, int cols, int rows) {
        return "<table:table-cell table:number-columns-spanned=\"" + std::to_string(cols) + "\" table:number-rows-spanned=\"" +
               std::to_string(rows) + "\" office:value-type=\"string\"><text:p>" + esc(t) + "</text:p></table:table-cell>";
    };
    // Holds five covered cells, which together with the merged cell make up a merge six columns
    // wide. A further row of the same merge needs one more in front.
    std::string covered6;
    for (int i = 0; i < 5; ++i)
        covered6 += covered;

    // A rival that comes first in the workbook and has a valid header. It must lose by score, 11
    // against 16 in the expected message, and its asset T-1 must not turn up in the result.
    std::string template_sheet = "<table:table table:name=\"Template\">" +
                               row(str("Technician Notes")) +
                               row(str("KVR Infrared No.") + str("Make") + str("Model") + str("Comments")) + row(str("T-1")) +
                               "</table:table>";
    // Builds the sheet row by row. The order of these lines fixes the row numbers, and the
    // expected message names row 10 as the header.
    std::string inv = "<table:table table:name=\"Inventory 2025\">";
    inv += row(merged("Acme Plant \u2013 Electrical IR Scan 2025", 6, 1) + covered6);
    // The label contains a no-break space and an empty cell separates it from its value, so both
    // the comparison of labels and the search to the right are put to work.
    inv += row(str("Site\u00a0Name:") + none + str("Riverside Works\u00a0"));
    inv += row(str("COMPANY") + str("Acme Ltd"));
    inv += row(str("Inspection Date:") + none +
               "<table:table-cell table:style-name=\"date\" office:value-type=\"date\" office:date-value=\"2025-03-14\"><text:p>2025-03-14</text:p></table:table-cell>");
    // Two details share one row. The search for the certificate number has to start at its own
    // label and not at the beginning of the row.
    inv += row(str("Thermographer:") + str("J. O\u2019Neil, Level II") + none + str("Cert No.") + str("T-123"));
    inv += row(str("Technician Notes:"));
    inv += row(merged("Panels opened under load; MCC-2 was locked out and is to be scanned next year.", 6, 2) + covered6);
    // The second row of the merged notes consists of covered cells only. With the empty row after
    // it, the header comes to stand on row 10.
    inv += row(covered + covered6);
    inv += row("");
    // The asset number is in the second column, in lower case and padded with blanks, and columns
    // the reader does not know stand at both ends. "Equipment" and "Label" are two paragraphs of
    // one cell, so the header arrives with a line break in it.
    inv += row(str("Notes (internal)") + str("  asset tag no. ") + str("SEVERITY") + str("ir photo") +
               "<table:table-cell office:value-type=\"string\"><text:p>Equipment</text:p><text:p>Label</text:p></table:table-cell>" +
               str("Make") + str("Room  /  Location") + str("Comments") + str("Unknown"));
    // The comment is split into three pieces by the bold letter and must be joined again to "Phase
    // B lug warm".
    inv += row(str("x") + num("102") + num("6") + str("IR_0001.jpg") + str("LP-1") + str("Square D") + str("Boiler room") +
               "<table:table-cell office:value-type=\"string\"><text:p>Phase <text:span text:style-name=\"bold\">B</text:span> lug warm</text:p></table:table-cell>" +
               str("zz"));
    // An asset number stored as text, and names in Cyrillic, Chinese and accented letters that
    // have to pass through unchanged.
    inv += row(str("x") + str("103") + str("9") + str("IR_0002") + str("\u041c\u0426\u041a-2 \u0449\u0438\u0442") +
               str("\u65bd\u8010\u5fb7") + str("Salle \u00e9lectrique") + str("Lug tightened"));
    // Two blank rows in the middle of the list must not end the reading, as four more assets
    // follow.
    inv += row("");
    inv += row("");
    inv += row(str("x") + num("104.5") + num("3"));
    // The asset number and the photo name are padded, with no-break spaces and with plain blanks;
    // they are expected as "105" and "IR_0004".
    inv += row(str("x") + str("\u00a0105\u00a0") + num("4") + str(" IR_0004 "));
    // One formula gives a number and one a text; the expected values are their results, "106" and
    // "IR_0006".
    inv += row(str("x") +
               "<table:table-cell table:formula=\"of:=100+6\" office:value-type=\"float\" office:value=\"106\"><text:p>106</text:p></table:table-cell>" +
               none + "<table:table-cell table:formula=\"of:=&quot;IR_&quot;&amp;&quot;0006&quot;\" office:value-type=\"string\" office:string-value=\"IR_0006\"><text:p>IR_0006</text:p></table:table-cell>");
    // A no-break space alone counts as no asset number, so this row is dropped.
    inv += row(str("x") + str("\u00a0"));
    // The hidden row that the message counts; 107 must be missing from the assets.
    inv += row(str("x") + num("107"), true);
    // The merge spans the label and make columns. Its text belongs to the label, and the make
    // stays empty.
    inv += row(str("x") + num("108") + none + none + merged("merged label", 2, 1) + covered);
    // Formatted but empty rows down to row 1048020, close to the sheet's limit of 1048576. They
    // must add no assets.
    inv += "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell table:style-name=\"fill\" "
           "table:number-columns-repeated=\"9\"/></table:table-row>";
    inv += "</table:table>";

    // The style names date, fill and bold are the ones that the cells above refer to.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
<style:style style:name="date" style:family="table-cell" style:data-style-name="N1"/>
<style:style style:name="fill" style:family="table-cell"><style:table-cell-properties fo:background-color="#ffff00"/></style:style>
<style:style style:name="bold" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
</office:automatic-styles>
<office:body><office:spreadsheet>)" + template_sheet + inv + "</office:spreadsheet></office:body></office:document>";
}

// Has LibreOffice write the flat document in two formats and expects the same result from both, so
// the reader is tested on files that WorkbookBuilder did not produce.
TEST(ReadExcel, ClientWorkbookWrittenByLibreOffice)
{
    kvr::test::TempDir dir;
    kvr::test::write_file(dir / "client.fods", client_fods());
    // What follows the colon names the export filter, which the macro format needs spelled out.
    for (const char* format : {"xlsx", "xlsm:Calc MS Excel 2007 VBA XML"}) {
        SCOPED_TRACE(format);
        // The first four characters are the extension, giving lo-xlsx and lo-xlsm. Each format has
        // its own folder, and the colon stays out of the path.
        const auto out = dir / (std::string("lo-") + std::string(format).substr(0, 4));
        std::filesystem::create_directories(out);
        std::string why;
        const auto converted = kvr::test::libreoffice_convert({dir / "client.fods"}, format, out, why);
        // Skips the whole test and not just this format.
        if (!converted)
            GTEST_SKIP() << why;
        const Read r = read(converted->front());
        EXPECT_EQ(r.diagnostics,
                  "  using sheet 'Inventory 2025', header on row 10 (candidates: [('Inventory 2025', 16), ('Template', 11)])\n"
                  "  1 hidden row(s) in 'Inventory 2025' excluded from the report\n");
        const auto& p = r.data.props;
        EXPECT_EQ((std::vector<std::string>{p.report_title, p.site_name, p.company, p.inspection_date, p.thermographer,
                                            p.certification, p.tech_notes}),
                  (std::vector<std::string>{"Acme Plant - Electrical IR Scan 2025", "Riverside Works", "Acme Ltd", "2025-03-14",
                                            "J. O'Neil, Level II", "T-123",
                                            "Panels opened under load; MCC-2 was locked out and is to be scanned next year."}));

        // Seven fields per asset are gathered into plain lists, so one comparison covers the
        // number of rows, their order and their values.
        std::vector<std::vector<std::string>> got;
        for (const auto& row : r.data.rows)
            got.push_back({row.kvr, row.sev, row.photo, row.label, row.make, row.loc, row.comments});
        const std::vector<std::vector<std::string>> want = {
            {"102", "6", "IR_0001.jpg", "LP-1", "Square D", "Boiler room", "Phase B lug warm"},
            {"103", "9", "IR_0002", "\u041c\u0426\u041a-2 \u0449\u0438\u0442", "\u65bd\u8010\u5fb7", "Salle \u00e9lectrique", "Lug tightened"},
            {"104.5", "3", "", "", "", "", ""},
            {"105", "4", "IR_0004", "", "", "", ""},
            {"106", "", "IR_0006", "", "", "", ""},
            {"108", "", "", "merged label", "", "", ""},
        };
        EXPECT_EQ(got, want);
    }
}

// ---------------------------------------------------------------- header

struct SheetDesc {
    // The tests fill this by position, as name, state and rows, so the order of the fields
    // matters.
    std::string name;
    WorkbookBuilder::State state = WorkbookBuilder::State::Visible;
    // Rows from row 1; the header row goes where the description puts it.
    std::vector<std::vector<XValue>> rows;
};

// Saves a workbook with the sheets in the order given, which matters because equal scores are
// settled by workbook order.
void build(const std::filesystem::path& path, const std::vector<SheetDesc>& sheets)
{
    WorkbookBuilder b;
    for (const auto& desc : sheets) {
        auto& s = b.add_sheet(desc.name);
        s.state(desc.state);
        // The list counts from 0 and the sheet from 1, so the first entry becomes row 1.
        for (std::size_t r = 0; r < desc.rows.size(); ++r)
            s.row(r + 1, desc.rows[r]);
    }
    b.save(path);
}

// Identifier column plus three target words: score 3 + 3.
const std::vector<XValue> kIdentHeader = {S("KVR Infrared No."), S("Make"), S("Model"), S("Comments")};
// Five target words, no identifier: score 5 (and no KVR column).
const std::vector<XValue> kFiveWords = {S("Asset No."), S("Make"), S("Model"), S("Rating"), S("Comments"), S("Severity")};
// A single cell in column 1, below the asset header, so the sheet has one asset to read.
const std::vector<XValue> kAsset = {S("A-1")};

// Checks the order in which candidate sheets are ranked. The higher score wins. Among equal scores
// the current year comes first, then earlier years from the latest back, then later years from the
// nearest on, then names without a year. Remaining ties keep workbook order. Hidden sheets are
// considered when no visible one qualifies.
TEST(ReadExcel, HeaderScoringAndYearOrdering)
{
    using St = WorkbookBuilder::State;
    struct Case {
        const char* what;
        std::vector<SheetDesc> sheets;
        // Passed to the reader as the current year.
        int year;
        const char* line;  // the first diagnostic line
    };
    // With 2026 as the current year and no sheet of that year, the order is 2025, 2024, 2027,
    // 2029, Notes. The header alone scores 6, and a "Site Name:" row above it lifts the sheet to
    // 11, enough to beat a sheet named for the current year. "Scan 120251" counts as 2025 because
    // the year is also found inside a longer number.
    const Case cases[] = {
        {"this year's sheet first", {{"2024", St::Visible, {kIdentHeader, kAsset}}, {"2025", St::Visible, {kIdentHeader, kAsset}}}, 2025,
         "  using sheet '2025', header on row 1 (candidates: [('2025', 6), ('2024', 6)])"},
        {"then the most recent earlier year", {{"2024", St::Visible, {kIdentHeader, kAsset}}, {"2025", St::Visible, {kIdentHeader, kAsset}}}, 2026,
         "  using sheet '2025', header on row 1 (candidates: [('2025', 6), ('2024', 6)])"},
        {"later years after earlier ones, nearest first, then no year",
         {{"Notes", St::Visible, {kIdentHeader, kAsset}}, {"2029", St::Visible, {kIdentHeader, kAsset}},
          {"2027", St::Visible, {kIdentHeader, kAsset}}, {"2024", St::Visible, {kIdentHeader, kAsset}},
          {"2025", St::Visible, {kIdentHeader, kAsset}}}, 2026,
         "  using sheet '2025', header on row 1 (candidates: [('2025', 6), ('2024', 6), ('2027', 6), ('2029', 6), ('Notes', 6)])"},
        {"largest year in the name, also inside longer digit runs",
         {{"Inventory 2023-2024", St::Visible, {kIdentHeader, kAsset}}, {"Scan 120251", St::Visible, {kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'Scan 120251', header on row 1 (candidates: [('Scan 120251', 6), ('Inventory 2023-2024', 6)])"},
        {"score beats year",
         {{"2025", St::Visible, {kIdentHeader, kAsset}}, {"Site", St::Visible, {{S("Site Name:"), S("X")}, kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'Site', header on row 2 (candidates: [('Site', 11), ('2025', 6)])"},
        {"a hidden sheet with a better header loses to a visible one",
         {{"Perfect", St::Hidden, {{S("Technician notes")}, kHeader, kAsset}}, {"Plain", St::Visible, {kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'Plain', header on row 1 (candidates: [('Plain', 6)])"},
        {"hidden sheets count when no visible sheet qualifies",
         {{"Cover", St::Visible, {{S("Welcome")}}}, {"Data", St::VeryHidden, {kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'Data', header on row 1 (candidates: [('Data', 6)])"},
        {"first qualifying row of a sheet, equal scores keep workbook order",
         {{"A", St::Visible, {{S("Make"), S("Model")}, kFiveWords, kIdentHeader, kAsset}}, {"B", St::Visible, {kFiveWords, kAsset}}}, 2025,
         "  using sheet 'A', header on row 2 (candidates: [('A', 5), ('B', 5)])"},
        {"headers spelled with no-break spaces and line breaks score as typed plainly",
         {{"S", St::Visible, {{S("Asset\u00a0No."), S("Make"), S("Model"), S("IR\u00a0Photo"), S("Equipment\nLabel")}, kAsset}}}, 2025,
         "  using sheet 'S', header on row 1 (candidates: [('S', 5)])"},
        {"a title or job detail naming the identifier is not the header",
         {{"S", St::Visible, {{S("KVR Infrared Services - Electrical IR Scan 2025")}, {S("Prepared by:"), S("KVR Infrared")},
                              {S("Note: write the asset tag no. on every photo")}, kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'S', header on row 4 (candidates: [('S', 6)])"},
        {"names with quotes print as Python would",
         {{"Bob's", St::Visible, {kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'Bob's', header on row 1 (candidates: [(\"Bob's\", 6)])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvr::test::TempDir dir;
        build(dir / "w.xlsx", c.sheets);
        try {
            EXPECT_EQ(first_line(read(dir / "w.xlsx", c.year).diagnostics), c.line);
        } catch (const kvr::UserError& e) {
            // The five-word sheets have no KVR column: only the line matters here.
            ADD_FAILURE() << e.what();
        }
    }
}

// Two different errors: no row qualifies as a header in any sheet, or a row qualifies but no
// column holds the asset number.
TEST(ReadExcel, FailsWithoutHeaderOrAssetColumn)
{
    kvr::test::TempDir dir;
    // Sixty filler rows push a perfectly good header to row 61, where it must no longer be found.
    std::vector<std::vector<XValue>> deep(60, std::vector<XValue>{S("filler")});
    deep.push_back(kIdentHeader);  // row 61: beyond the search
    // Four target words without the identifier are too few, whereas five qualify in the test
    // above. The hidden sheet is listed in the error as well, with the blank at the end of its
    // name kept.
    build(dir / "none.xlsx", {{"Cover", WorkbookBuilder::State::Visible, {{S("Make"), S("Model"), S("Rating"), S("Comments")}}},
                              {"Deep ", WorkbookBuilder::State::Hidden, deep}});
    EXPECT_THAT([&] { read(dir / "none.xlsx"); },
                ThrowsMessage<kvr::UserError>(::testing::StrEq(
                    "Could not find a 'KVR Infrared No.' header in any sheet.\nSheets present: Cover, Deep \n"
                    "Send me a screenshot of the inventory sheet's top rows.")));

    // The row passes as a header by its target words, but "ID" is not accepted as an asset column.
    // The error lists the repeated "Make" once and puts the name containing an apostrophe in
    // double quotes.
    build(dir / "nokvr.xlsx", {{"S", WorkbookBuilder::State::Visible, {{S("ID"), S("Equipment Label"), S("Make"), S("Model"), S("O'Rating"), S("Make")}}}});
    EXPECT_THAT([&] { read(dir / "nokvr.xlsx"); },
                ThrowsMessage<kvr::UserError>(::testing::StrEq(
                    "Found a header row but no KVR column. Headers seen: ['ID', 'Equipment Label', 'Make', 'Model', \"O'Rating\"]")));
}

// One asset more than kMaxAssets is enough to be refused. The message spells the limit out, so a
// change of the constant has to be made in the text here too.
TEST(ReadExcel, MoreAssetsThanAReportHoldsAreRefusedUpFront)
{
    kvr::test::TempDir dir;
    kvr::synth::write_large_inventory(dir / "over.xlsx", kMaxAssets + 1);
    EXPECT_THAT([&] { read(dir / "over.xlsx"); },
                ThrowsMessage<kvr::UserError>(HasSubstr("lists more than 50000 assets, more than one report can hold")));
}

TEST(ReadExcel, RealWorkbooksThatAreNotInventories)
{
    KVR_REQUIRE_SAMPLES("xlsx");
    const auto dir = kvr::test::samples_dir() / "xlsx";
    // The second entry lists the sheet names in the form the error prints them. A sheet called
    // "Inventory " is not accepted for its name; it needs a header row.
    const std::pair<const char*, const char*> cases[] = {
        {"Inventory Count.xlsx", "Inventory "},
        {"Fault log.xlsx", "Fault log"},
        {"Substation.xlsx", "Substation"},
        {"vba.xlsm", "Sheet1, Sheet2, Sheet3"},
        {"issue221.xlsm", "Sheet1"},
    };
    for (const auto& [file, names] : cases) {
        SCOPED_TRACE(file);
        EXPECT_THAT([&] { read(dir / file); },
                    ThrowsMessage<kvr::UserError>(::testing::StrEq(
                        std::string("Could not find a 'KVR Infrared No.' header in any sheet.\nSheets present: ") + names +
                        "\nSend me a screenshot of the inventory sheet's top rows.")));
    }
}

// ---------------------------------------------------------------- columns

TEST(ReadExcel, ColumnsByAlias)
{
    // Each case gives the header texts from left to right and the column that each field is
    // expected to come from.
    struct Case {
        const char* what;
        std::vector<const char*> headers;
        std::map<std::string, std::size_t> expect;  // key → column; others ""
    };
    // Exact matches are tried before partial ones, and within each kind the order of the aliases
    // decides, not that of the columns. With "Room 1" in column 2 and "Location 2" in column 3,
    // the location is read from column 3. If the same header occurs twice, the one on the right is
    // used.
    const Case cases[] = {
        {"substring: Asset Tag #", {"Asset Tag #", "Location", "Room"}, {{"kvr", 1}, {"loc", 2}}},
        {"equip exact only", {"KVR Infrared No.", "Equipment Label", "Equipment Type"}, {{"kvr", 1}, {"label", 2}}},
        {"exact Equipment", {"Tag No.", "Equipment Label", "Equipment"}, {{"kvr", 1}, {"label", 2}, {"equip", 3}}},
        {"exact beats substring, in alias order", {"KVR Infrared", "KVR Infrared No.", "Rating Class", "Equipment Rating (V, A)"},
         {{"kvr", 2}, {"rating", 4}}},
        {"exact match of any case", {"kvr infrared no.", "ROOM", "BUILDING"}, {{"kvr", 1}, {"loc", 2}, {"bldg", 3}}},
        {"alias order beats column order for substrings", {"Asset Number (KVR Infrared)", "Room 1", "Location 2"}, {{"kvr", 1}, {"loc", 3}}},
        {"the rightmost of a repeated header", {"Asset Tag", "Make", "Make", "Comments"}, {{"kvr", 1}, {"make", 3}, {"comments", 4}}},
        {"photo, severity, criticality", {"KVR Infrared No.", "IR Photo Name", "Severity (1-10)", "Criticality"},
         {{"kvr", 1}, {"photo", 2}, {"sev", 3}, {"crit", 4}}},
        {"line breaks, doubled blanks and no-break spaces in headers",
         {"KVR\nInfrared No.", "IR\u00a0Photo", " Equipment  Label ", "Room\u00a0/\u00a0Location", "Severity\r\n(1-10)",
          "\u200bEquipment"},
         {{"kvr", 1}, {"photo", 2}, {"label", 3}, {"loc", 4}, {"sev", 5}, {"equip", 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cell under column 1 holds "v1", the one under column 2 "v2" and so on, so a value
        // that was read shows which column it came from.
        std::vector<XValue> header, values;
        for (std::size_t i = 0; i < c.headers.size(); ++i) {
            header.push_back(S(c.headers[i]));
            values.push_back(S("v") + std::to_string(i + 1));
        }
        kvr::test::TempDir dir;
        build(dir / "c.xlsx", {{"S", WorkbookBuilder::State::Visible, {header, values}}});
        const Read r = read(dir / "c.xlsx");
        // The row of values doubles as the one asset; without it there would be nothing to index
        // below.
        ASSERT_EQ(r.data.rows.size(), 1u);
        // Goes through all fields and not just those the case names, so a header wrongly assigned
        // to another field fails as well.
        for (auto key : InventoryRow::keys) {
            const auto it = c.expect.find(std::string(key));
            const std::string want = it == c.expect.end() ? "" : "v" + std::to_string(it->second);
            EXPECT_EQ(*r.data.rows[0].field(key), want) << key;
        }
    }
}

// ---------------------------------------------------------------- job details

TEST(ReadExcel, JobDetailsByLabel)
{
    // Each case places labels and values above a valid header and names the details expected from
    // them.
    struct Case {
        const char* what;
        std::vector<std::vector<XValue>> above;  // rows above the header
        // Details not named here are expected to be empty.
        std::map<std::string, std::string> expect;
    };
    // The value is the next filled cell to the right that is not itself a label, so "Phone:",
    // "Email:", "555-0100" gives both details the same number. Case, blanks and trailing colons
    // are ignored, but the label must match as a whole. At the edge of the search, the value right
    // beside "Email" is still read and the one two cells from "Phone" is not.
    const Case cases[] = {
        {"a date two cells along", {{S("Inspection Date:"), {}, XDate{2025, 3, 14}}}, {{"inspection_date", "2025-03-14"}}},
        {"a date-time gives its date", {{S("Date"), XDate{2025, 3, 14, 10, 30}}}, {{"inspection_date", "2025-03-14"}}},
        {"midnight typed as text", {{S("date:"), S("2025-03-14 00:00:00")}, {S("Phone"), S("2025-03-15T00:00")}},
         {{"inspection_date", "2025-03-14"}, {"phone", "2025-03-15"}}},
        {"a neighbouring label is skipped, and takes the same value", {{S("Phone:"), S("Email:"), S("555-0100")}},
         {{"phone", "555-0100"}, {"email", "555-0100"}}},
        {"first match wins", {{S("Company:"), S("Alpha")}, {S("Company Name:"), S("Beta")}}, {{"company", "Alpha"}}},
        {"an empty label leaves room for a later one", {{S("Site Name:")}, {S("SITE NAME"), S("Riverside")}}, {{"site_name", "Riverside"}}},
        {"trailing colons and blanks", {{S("  Certification No.::  "), 12345.0}}, {{"certification", "12345"}}},
        {"labels with no-break spaces and line breaks", {{S("Site\u00a0Name:"), S("Riverside")}, {S("Inspection\nDate"), XDate{2025, 3, 14}}},
         {{"site_name", "Riverside"}, {"inspection_date", "2025-03-14"}}},
        {"labels must match whole", {{S("Site Name (optional)"), S("X")}, {S("Contact person"), S("Dana O\u2019Hara")}},
         {{"site_name", ""}, {"contact", "Dana O'Hara"}}},
        {"one column beyond the scan width",
         {{{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, S("Email"), S("a@b.c")},
          {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, S("Phone"), {}, S("too far")}},
         {{"email", "a@b.c"}, {"phone", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The header and one asset follow the details, because read_excel throws for a workbook
        // without a header.
        std::vector<std::vector<XValue>> rows = c.above;
        rows.push_back(kIdentHeader);
        rows.push_back(kAsset);
        kvr::test::TempDir dir;
        build(dir / "j.xlsx", {{"S", WorkbookBuilder::State::Visible, rows}});
        const auto p = read(dir / "j.xlsx").data.props;
        // The same names as in `expect`, so the loop below checks all nine details in every case
        // and notices a value that ended up in the wrong one.
        const std::map<std::string, std::string> got = {
            {"site_name", p.site_name}, {"site_location", p.site_location}, {"company", p.company},
            {"contact", p.contact}, {"phone", p.phone}, {"email", p.email},
            {"inspection_date", p.inspection_date}, {"thermographer", p.thermographer},
            {"certification", p.certification}};
        for (const auto& [key, value] : got) {
            const auto it = c.expect.find(key);
            EXPECT_EQ(value, it == c.expect.end() ? "" : it->second) << key;
        }
    }
}

TEST(ReadExcel, TechnicianNotesAndTitle)
{
    // The first case keeps a pointer to this text through c_str(), so the string must outlive the
    // table.
    const std::string long_note = "Thermal scan done at 80% load; MCC-3 feeder to be rechecked next visit.";
    struct Case {
        const char* what;
        // Row numbers are given explicitly because the merged blocks need rows of their own in
        // between.
        std::vector<std::pair<std::size_t, std::vector<XValue>>> rows;  // rows above the header at row 8
        // First row, first column, last row, last column and text of a merged block.
        std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::string>> merges;
        const char* notes;
        const char* title;
    };
    // Notes are looked for below their label, or from row 1 if there is none, and the longest text
    // wins: "ir scan  2026" with 13 characters beats "2025 results" with 12. A title needs the
    // words and then a year in the same cell. Failing that it is made up from the site name, where
    // "Plant - " loses its trailing dash, or stays "Electrical IR Scan" when there is no site name
    // either.
    const Case cases[] = {
        {"merged notes below the label", {{1, {S("Site Name"), S("Plant - ")}}, {3, {S("Technician Notes")}}},
         {{4, 1, 6, 6, long_note}}, long_note.c_str(), "Electrical IR Scan - Plant"},
        {"merged ranges above the label row are not notes", {{3, {S("Technician notes:")}}},
         {{1, 1, 2, 6, long_note}, {4, 1, 4, 3, "short"}}, "short", "Electrical IR Scan"},
        {"a short merged note loses to a longer cell", {{2, {S("technician notes")}}, {5, {S("Feeder rechecked on 3 May")}}},
         {{3, 1, 3, 4, "See below"}}, "Feeder rechecked on 3 May", "Electrical IR Scan"},
        {"without a label, from row 1", {{1, {S("Annual Infrared Inspection 2024 \u2013 North")}}}, {},
         "Annual Infrared Inspection 2024 - North", "Annual Infrared Inspection 2024 - North"},
        {"a title spelled with no-break spaces", {{1, {S("IR\u00a0Scan\u00a02025")}}}, {}, "IR Scan 2025", "IR Scan 2025"},
        {"title needs the year after the words", {{1, {S("IR Scan"), S("2025 results"), S("ir scan  2026")}}}, {},
         "ir scan  2026", "ir scan  2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvr::test::TempDir dir;
        WorkbookBuilder b;
        auto& s = b.add_sheet("S");
        for (const auto& [r, values] : c.rows)
            s.row(r, values);
        for (const auto& [r1, c1, r2, c2, text] : c.merges)
            s.merge(r1, c1, r2, c2, text);
        // The header stays on row 8 in all cases, so the rows and merges of a case have to end
        // above it.
        s.row(8, kIdentHeader);
        s.row(9, kAsset);
        b.save(dir / "n.xlsx");
        const auto p = read(dir / "n.xlsx").data.props;
        EXPECT_EQ(p.tech_notes, c.notes);
        EXPECT_EQ(p.report_title, c.title);
    }
}

// ---------------------------------------------------------------- labels and text

TEST(FaultLabel, FromSeverityAndComments)
{
    // Severity and comments go in, the label and its colour are expected back.
    struct Case {
        const char* sev;
        const char* comments;
        const char* label;
        const char* color;
    };
    // The limits 8, 6 and 4 belong to the higher class: 6 is "Repair Required" and 5.99 "Potential
    // Problem". An empty severity, a word or "nan" also gives "Potential Problem". A comment
    // saying that the work was done outranks the number, so 9 with "TIGHTENED" becomes "Repaired
    // on Site", but "tighten next outage" is still to be done and changes nothing.
    const Case cases[] = {
        {"10", "", "Repair Immediately", "#C00000"},
        {"8", "", "Repair Immediately", "#C00000"},
        {"7.9", "", "Repair Required", "#ED7D31"},
        {"6", "", "Repair Required", "#ED7D31"},
        {"5.99", "", "Potential Problem", "#BF9000"},
        {"4", "", "Potential Problem", "#BF9000"},
        {"3.9", "", "Reference Only", "#548235"},
        {"-0.5", "", "Reference Only", "#548235"},
        {" 8 ", "", "Repair Immediately", "#C00000"},
        {"1e1", "", "Repair Immediately", "#C00000"},
        {"", "", "Potential Problem", "#BF9000"},
        {"high", "", "Potential Problem", "#BF9000"},
        {"nan", "", "Potential Problem", "#BF9000"},
        {"9", "Lug TIGHTENED to 40 Nm", "Repaired on Site", "#548235"},
        {"", "Repaired on site by client", "Repaired on Site", "#548235"},
        {"7", "tighten next outage", "Repair Required", "#ED7D31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sev) + " / " + c.comments);
        // The criticality is "High" throughout, so the differences between the labels come from
        // the severity and the comments.
        const std::string label = fault_label(c.sev, "High", c.comments);
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(fault_color(label), c.color);
    }
    // An unknown label gets a colour all the same, the one also used for "Reference Only".
    EXPECT_EQ(fault_color("Something else"), "#548235");
}

// Covers the characters that are replaced and, just as important, those that must be left alone,
// since asset names may be in any language.
TEST(CleanText, ReplacesTypographicCharactersOnly)
{
    // Seven kinds of dash, the minus sign among them, become seven hyphens, and an ellipsis
    // becomes three dots. The soft hyphen, the zero-width space and the byte order mark vanish
    // without leaving a blank, so the words around them join up. Accented letters, the degree sign
    // and Chinese characters stay.
    const std::pair<const char*, const char*> cases[] = {
        {"208V \u2013 225A", "208V - 225A"},
        {"\u2010\u2011\u2012\u2013\u2014\u2015\u2212", "-------"},
        {"\u2018cold\u2019 \u201Ajoint\u2019", "'cold' 'joint'"},
        {"\u201CMCC-2\u201D", "\"MCC-2\""},
        {"wait\u2026", "wait..."},
        {"no\u00a0break", "no break"},
        {"soft\u00adhy\u200bphen\ufeff", "softhyphen"},
        {"Caf\u00e9 \u00b0C \u2265 5 \u00bd \u4e2d", "Caf\u00e9 \u00b0C \u2265 5 \u00bd \u4e2d"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(clean_text(in), out);
    }
    // A cell without a value gives an empty text.
    EXPECT_EQ(clean_text(office::Cell{}), "");
}

}  // namespace
}  // namespace kvr::report
