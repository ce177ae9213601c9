/*
 * Runs the workbook reader against small Excel files written to a temporary directory, and checks
 * the parsed rows, job details, diagnostics and error messages. Most cases describe sheets as
 * nested cell vectors, which build or a WorkbookBuilder saves to disk; read then loads the file
 * with a chosen current year and captures what the reader printed. Each temporary directory has to
 * outlive the reads made from it. Two further tests compare a LibreOffice round trip with the
 * original and check sample workbooks that hold no inventory. The last tests call the label,
 * colour and text helpers directly, without a file.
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

// Pairs the parsed workbook with the text the reader printed while parsing it, so one call can be
// checked for both.
struct Read {
    WorkbookData data;
    std::string diagnostics;
};

// The year is passed in, so the tests decide which year sheet names are ranked against. If
// read_excel throws, the exception passes straight through and the captured diagnostics are lost
// with the local stream.
Read read(const std::filesystem::path& path, int year = 2025)
{
    std::ostringstream out;
    ReadExcelOptions opt;
    opt.current_year = year;
    opt.diagnostics = &out;
    // The diagnostics start empty because the stream is filled during read_excel; its text can be
    // taken only after that call returns.
    Read r{read_excel(path, opt), {}};
    r.diagnostics = out.str();
    return r;
}

// Without a newline, find returns npos and substr gives the whole string, so one-line and empty
// diagnostics also work.
std::string first_line(const std::string& s)
{
    return s.substr(0, s.find('\n'));
}

// Twelve columns in the order the data rows below rely on: a value at position 5 is the equipment
// type, at position 11 the severity, and so on. Reordering these means reordering the cells in
// build_inventory.
const std::vector<XValue> kHeader = {S("KVR Infrared No."), S("Building"), S("Room / Location"), S("Equipment Label"),
                                     S("Equipment Type"), S("Make"), S("Model"), S("Equipment Rating (V, A)"),
                                     S("IR Photo"), S("Comments"), S("Severity"), S("Criticality")};

// A client inventory as a thermographer fills it on site.
void build_inventory(const std::filesystem::path& path)
{
    // Rows 1 to 8 hold the title and job details, row 9 the header and rows 10 to 17 the assets.
    // The texts deliberately contain en dashes, curly quotes, an ellipsis and a no-break space, so
    // the expected values also show that cell text is cleaned.
    WorkbookBuilder b;
    auto& s = b.add_sheet("Inventory 2025");
    s.set(1, 1, S("Northgate \u2013 Electrical IR Scan 2025"));
    s.row(2, {S("Site Name:"), S("Riverside Works\u00a0")});
    s.row(3, {S("Company:"), {}, S("Northgate Utilities")});
    // The empty second cell puts the date two columns from its label, so the reader must look past
    // a blank to find it.
    s.row(4, {S("Inspection Date:"), {}, XDate{2025, 3, 14}});
    s.row(5, {S("Thermographer:"), S("J. O\u2019Neil, Level II")});
    s.set(6, 1, S("Technician Notes:"));
    // The note fills the merged block from row 7, column 1 to row 8, column 8, directly below its
    // label in row 6.
    s.merge(7, 1, 8, 8, "Panels opened under load \u2014 \u201cMCC-2\u201d was locked out\u2026 scan it next year.");
    s.row(9, kHeader);
    s.row(10, {S("101"), S("Main"), S("Boiler room"), S("LP-1"), S("Panelboard"), S("Square D"), S("NQOD"),
               S("208V, 225A"), S("IR_0001"), S("Phase B lug warm"), S("6"), S("High")});
    // The asset number is given as raw number text, and the test expects that spelling back as
    // "102.0". The severity is an ordinary 9.0 and is expected as "9".
    s.row(11, {XRawNumber{"102.0"}, S("Main"), {}, {}, {}, {}, {}, {}, S("IR_0002.jpg"), {}, 9.0});
    s.row(12, {S("103"), S("Hidden by the user")});
    s.hide_row(12);
    s.row(13, {S("104"), S("Dragged shut")});
    // This row carries no hidden flag; its zero height alone must make the reader treat it as
    // hidden.
    s.row_height(13, 0);
    s.row(14, {{}, S("No asset number")});
    s.row(15, {S("KVR\u2011105"), {}, {}, {}, {}, {}, {}, {}, {}, S("Lug tightened \u2013 \u201cB\u201d phase\u2026"), S("9")});
    // The formula is stored together with its result, 106.0, and the reader is expected to return
    // "106" as the asset number, not the formula text.
    s.set(16, 1, XFormula{"=100+6", 106.0});
    s.hide_row(17);  // hidden, no asset number: not counted
    s.set(17, 2, S("x"));
    b.save(path);
}

TEST(ReadExcel, ReadsAClientInventory)
{
    kvr::test::TempDir dir;
    build_inventory(dir / "inventory.xlsm");
    const Read r = read(dir / "inventory.xlsm");
    const auto& p = r.data.props;

    // The two hidden rows are 12, hidden by flag, and 13, hidden by height. Row 17 is hidden too,
    // but has no asset number and so stays out of the count.
    EXPECT_EQ(r.diagnostics,
              "  using sheet 'Inventory 2025', header on row 9 (candidates: [('Inventory 2025', 20)])\n"
              "  2 hidden row(s) in 'Inventory 2025' excluded from the report\n");
    EXPECT_EQ(r.data.sheet_name, "Inventory 2025");
    EXPECT_EQ(r.data.header_row, 9u);
    EXPECT_EQ(p.site_name, "Riverside Works");
    EXPECT_EQ(p.company, "Northgate Utilities");
    EXPECT_EQ(p.inspection_date, "2025-03-14");
    EXPECT_EQ(p.thermographer, "J. O'Neil, Level II");
    EXPECT_EQ(p.contact, "");
    EXPECT_EQ(p.tech_notes, "Panels opened under load - \"MCC-2\" was locked out... scan it next year.");
    EXPECT_EQ(p.report_title, "Northgate - Electrical IR Scan 2025");
    EXPECT_EQ(p.hidden_excluded, 2);

    // The four rows left are sheet rows 10, 11, 15 and 16: 12 and 13 are hidden, and 14 has no
    // asset number. The check is fatal because the lines below index up to rows[3].
    ASSERT_EQ(r.data.rows.size(), 4u);
    // The equip field stays unset here, so the comparison also fails if "Panelboard" from the
    // fifth column ends up in it.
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
    // LibreOffice keeps the base name of the file it converts, so a separate output directory
    // stops the result from replacing the original, which is read again below.
    const auto out = dir / "lo";
    std::filesystem::create_directories(out);
    std::string why;
    const auto converted = kvr::test::libreoffice_convert({dir / "inventory.xlsx"}, "xlsx", out, why);
    if (!converted)
        GTEST_SKIP() << why;
    const Read original = read(dir / "inventory.xlsx");
    const Read resaved = read(converted->front());
    // Only row 12 is still hidden after the round trip, so the count drops from 2 to 1.
    EXPECT_EQ(resaved.diagnostics,
              "  using sheet 'Inventory 2025', header on row 9 (candidates: [('Inventory 2025', 20)])\n"
              "  1 hidden row(s) in 'Inventory 2025' excluded from the report\n");
    std::vector<std::string> assets;
    for (const auto& row : resaved.data.rows)
        assets.push_back(row.kvr);
    // Against the original's four assets, "102.0" has become "102" and "104" is now visible at
    // index 2.
    EXPECT_EQ(assets, (std::vector<std::string>{"101", "102", "104", "KVR-105", "106"}));
    ASSERT_FALSE(resaved.data.rows.empty());
    EXPECT_EQ(resaved.data.rows.front(), original.data.rows.front());
    // The extra "104" moves the later rows down by one, so KVR-105 is at index 3 here and at index
    // 2 in the original.
    EXPECT_EQ(resaved.data.rows[3], original.data.rows[2]);
    const auto& a = original.data.props;
    const auto& b = resaved.data.props;
    // Tying the fields compares six job details at once by reference; contact, phone, email and
    // the like are not part of the comparison.
    EXPECT_EQ(std::tie(b.site_name, b.company, b.inspection_date, b.thermographer, b.tech_notes, b.report_title),
              std::tie(a.site_name, a.company, a.inspection_date, a.thermographer, a.tech_notes, a.report_title));
}

// ---------------------------------------------------------------- header

struct SheetDesc {
    std::string name;
    // Sheets are visible unless a case says otherwise; the hidden states matter because visible
    // sheets are preferred.
    WorkbookBuilder::State state = WorkbookBuilder::State::Visible;
    // Rows from row 1; the header row goes where the description puts it.
    std::vector<std::vector<XValue>> rows;
};

// Writes the sheets in the order given, which matters where equal scores are settled by workbook
// order. Builder rows count from 1, so rows[0] lands on row 1.
void build(const std::filesystem::path& path, const std::vector<SheetDesc>& sheets)
{
    WorkbookBuilder b;
    for (const auto& desc : sheets) {
        auto& s = b.add_sheet(desc.name);
        s.state(desc.state);
        for (std::size_t r = 0; r < desc.rows.size(); ++r)
            s.row(r + 1, desc.rows[r]);
    }
    b.save(path);
}

// Identifier column plus three target words: score 3 + 3.
const std::vector<XValue> kIdentHeader = {S("KVR Infrared No."), S("Make"), S("Model"), S("Comments")};
// Five target words, no identifier: score 5 (and no KVR column).
const std::vector<XValue> kFiveWords = {S("Asset No."), S("Make"), S("Model"), S("Rating"), S("Comments"), S("Severity")};
// A data row with just an asset number in the first column, where both short headers above have
// their asset column.
const std::vector<XValue> kAsset = {S("A-1")};

// Checks the sheet choice through the first diagnostic line, which names the sheet, its header row
// and the ranked candidates with their scores. The score decides first, then the year in the sheet
// name, then workbook order.
TEST(ReadExcel, HeaderScoringAndYearOrdering)
{
    using St = WorkbookBuilder::State;
    struct Case {
        const char* what;
        std::vector<SheetDesc> sheets;
        int year;
        const char* line;  // the first diagnostic line
    };
    // With 2026 as the current year, 2025 and 2024 come first, then 2027 and 2029, then the sheet
    // without a year. In the score case a "Site Name:" row above the header lifts the same header
    // from 6 to 11, which beats the current year's sheet. In sheet A, row 1 has too few words and
    // row 2 is taken with 5, although row 3 would score 6: the search stops at the first row that
    // qualifies.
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
        {"names with quotes print as Python would",
         {{"Bob's", St::Visible, {kIdentHeader, kAsset}}}, 2025,
         "  using sheet 'Bob's', header on row 1 (candidates: [(\"Bob's\", 6)])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvr::test::TempDir dir;
        build(dir / "w.xlsx", c.sheets);
        // The reader reports a workbook it cannot use by throwing UserError. Catching it here
        // records a failure under this case's trace and lets the remaining cases run.
        try {
            EXPECT_EQ(first_line(read(dir / "w.xlsx", c.year).diagnostics), c.line);
        } catch (const kvr::UserError& e) {
            // The five-word sheets have no KVR column: only the line matters here.
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(ReadExcel, FailsWithoutHeaderOrAssetColumn)
{
    kvr::test::TempDir dir;
    std::vector<std::vector<XValue>> deep(60, std::vector<XValue>{S("filler")});
    deep.push_back(kIdentHeader);  // row 61: beyond the search
    // Cover has four target words and no identifier, one word short of the five that qualify
    // elsewhere. The message lists hidden sheets as well, and keeps the trailing blank in "Deep ".
    build(dir / "none.xlsx", {{"Cover", WorkbookBuilder::State::Visible, {{S("Make"), S("Model"), S("Rating"), S("Comments")}}},
                              {"Deep ", WorkbookBuilder::State::Hidden, deep}});
    // ThrowsMessage needs something it can call, so the read is wrapped in a lambda. StrEq
    // compares the whole message, so a change of wording in the reader must be repeated here.
    EXPECT_THAT([&] { read(dir / "none.xlsx"); },
                ThrowsMessage<kvr::UserError>(::testing::StrEq(
                    "Could not find a 'KVR Infrared No.' header in any sheet.\nSheets present: Cover, Deep \n"
                    "Send me a screenshot of the inventory sheet's top rows.")));

    // The row qualifies as a header, but "ID" is not accepted as an asset column. The message
    // lists the repeated "Make" once and puts O'Rating in double quotes because it contains an
    // apostrophe.
    build(dir / "nokvr.xlsx", {{"S", WorkbookBuilder::State::Visible, {{S("ID"), S("Equipment Label"), S("Make"), S("Model"), S("O'Rating"), S("Make")}}}});
    EXPECT_THAT([&] { read(dir / "nokvr.xlsx"); },
                ThrowsMessage<kvr::UserError>(::testing::StrEq(
                    "Found a header row but no KVR column. Headers seen: ['ID', 'Equipment Label', 'Make', 'Model', \"O'Rating\"]")));
}

TEST(ReadExcel, MoreAssetsThanAReportHoldsAreRefusedUpFront)
{
    kvr::test::TempDir dir;
    // One asset over the limit is the smallest count that must be refused. The expected message
    // spells the limit out as 50000, so changing kMaxAssets means changing this text too.
    kvr::synth::write_large_inventory(dir / "over.xlsx", kMaxAssets + 1);
    EXPECT_THAT([&] { read(dir / "over.xlsx"); },
                ThrowsMessage<kvr::UserError>(HasSubstr("lists more than 50000 assets, more than one report can hold")));
}

TEST(ReadExcel, RealWorkbooksThatAreNotInventories)
{
    KVR_REQUIRE_SAMPLES("xlsx");
    const auto dir = kvr::test::samples_dir() / "xlsx";
    // Each pair gives a file and its sheet names as the message joins them, with comma and blank.
    // The trailing blank in "Inventory " belongs to the sheet name.
    const std::pair<const char*, const char*> cases[] = {
        {"Inventory Count.xlsx", "Inventory "},
        {"Fault log.xlsx", "Fault log"},
        {"Substation.xlsx", "Substation"},
        {"vba.xlsm", "Sheet1, Sheet2, Sheet3"},
        {"issue221.xlsm", "Sheet1"},
    };
    for (const auto& [file, names] : cases) {
        SCOPED_TRACE(file);
        // The lambda captures file, a structured binding, which standard C++ allows from C++20 on.
        EXPECT_THAT([&] { read(dir / file); },
                    ThrowsMessage<kvr::UserError>(::testing::StrEq(
                        std::string("Could not find a 'KVR Infrared No.' header in any sheet.\nSheets present: ") + names +
                        "\nSend me a screenshot of the inventory sheet's top rows.")));
    }
}

// ---------------------------------------------------------------- columns

TEST(ReadExcel, ColumnsByAlias)
{
    // Describes one header row and the 1-based column each field should be read from. Fields
    // missing from the map must come back empty, so a header matched by mistake fails the case as
    // well.
    struct Case {
        const char* what;
        std::vector<const char*> headers;
        std::map<std::string, std::size_t> expect;  // key → column; others ""
    };
    // An exact alias beats a partial one: "KVR Infrared No." in column 2 wins over "KVR Infrared"
    // in column 1. Among partial matches the order of the aliases decides, so "Location 2" in
    // column 3 wins over "Room 1" in column 2. When the same header appears twice, as with Make in
    // columns 2 and 3, the right one is used.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<XValue> header, values;
        for (std::size_t i = 0; i < c.headers.size(); ++i) {
            header.push_back(S(c.headers[i]));
            // Each value names its own column, "v1", "v2" and so on, so a mismatch shows which
            // column was read.
            values.push_back(S("v") + std::to_string(i + 1));
        }
        kvr::test::TempDir dir;
        build(dir / "c.xlsx", {{"S", WorkbookBuilder::State::Visible, {header, values}}});
        const Read r = read(dir / "c.xlsx");
        ASSERT_EQ(r.data.rows.size(), 1u);
        // Going through all keys of the row, not just the expected ones, is what catches a field
        // filled from the wrong header.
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
    // Each case gives the rows above the header and the details expected from them; a detail left
    // out of the map must be empty.
    struct Case {
        const char* what;
        std::vector<std::vector<XValue>> above;  // rows above the header
        std::map<std::string, std::string> expect;
    };
    // The reader looks to the right of a label for its value and skips blanks and other labels,
    // which is why Phone and Email both get 555-0100. A filled label wins over later ones, while
    // an empty one leaves the field open. A midnight time is cut off even in a field that is no
    // date, as the Phone case shows. In the last case the value next to Email is found, but the
    // one for Phone lies one column further right and is out of reach.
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
        {"labels must match whole", {{S("Site Name (optional)"), S("X")}, {S("Contact person"), S("Dana O\u2019Hara")}},
         {{"site_name", ""}, {"contact", "Dana O'Hara"}}},
        {"one column beyond the scan width",
         {{{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, S("Email"), S("a@b.c")},
          {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, S("Phone"), {}, S("too far")}},
         {{"email", "a@b.c"}, {"phone", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The header has to come after the detail rows, because job details are looked for above
        // it; its row number is therefore the number of detail rows plus one.
        std::vector<std::vector<XValue>> rows = c.above;
        rows.push_back(kIdentHeader);
        rows.push_back(kAsset);
        kvr::test::TempDir dir;
        build(dir / "j.xlsx", {{"S", WorkbookBuilder::State::Visible, rows}});
        const auto p = read(dir / "j.xlsx").data.props;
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
    // Must stay alive as long as the cases below, since the first one keeps a pointer into this
    // string through c_str().
    const std::string long_note = "Thermal scan done at 80% load; MCC-3 feeder to be rechecked next visit.";
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::vector<XValue>>> rows;  // rows above the header at row 8
        // First row, first column, last row, last column and text, in the order merge takes them.
        // The ranges must end above row 8, where the header is written.
        std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, std::string>> merges;
        const char* notes;
        const char* title;
    };
    // The notes are the longest text between the label and the header, or from row 1 if there is
    // no label. "See below" with 9 characters loses to "Feeder rechecked on 3 May" with 25, and a
    // long range above the label is ignored. The title is a cell with scan or inspection words
    // followed by a year. Failing that it is "Electrical IR Scan", plus the site name if there is
    // one, with the dangling dash of "Plant - " removed.
    const Case cases[] = {
        {"merged notes below the label", {{1, {S("Site Name"), S("Plant - ")}}, {3, {S("Technician Notes")}}},
         {{4, 1, 6, 6, long_note}}, long_note.c_str(), "Electrical IR Scan - Plant"},
        {"merged ranges above the label row are not notes", {{3, {S("Technician notes:")}}},
         {{1, 1, 2, 6, long_note}, {4, 1, 4, 3, "short"}}, "short", "Electrical IR Scan"},
        {"a short merged note loses to a longer cell", {{2, {S("technician notes")}}, {5, {S("Feeder rechecked on 3 May")}}},
         {{3, 1, 3, 4, "See below"}}, "Feeder rechecked on 3 May", "Electrical IR Scan"},
        {"without a label, from row 1", {{1, {S("Annual Infrared Inspection 2024 \u2013 North")}}}, {},
         "Annual Infrared Inspection 2024 - North", "Annual Infrared Inspection 2024 - North"},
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
    struct Case {
        const char* sev;
        const char* comments;
        const char* label;
        const char* color;
    };
    // The bounds are 8, 6 and 4, each belonging to the higher band: 7.9 is still Repair Required
    // and 5.99 Potential Problem. Blanks around the number and exponents are accepted, so "1e1"
    // counts as 10. Empty text, words and "nan" give Potential Problem. A comment saying tightened
    // or repaired on site, in any case, overrides even severity 9, but the plain "tighten" of
    // planned work does not.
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
        const std::string label = fault_label(c.sev, "High", c.comments);
        EXPECT_EQ(label, c.label);
        // The colour is looked up from the label just returned, so both functions must agree on
        // its exact spelling.
        EXPECT_EQ(fault_color(label), c.color);
    }
    // A label the function does not know gets the same green as Reference Only.
    EXPECT_EQ(fault_color("Something else"), "#548235");
}

TEST(CleanText, ReplacesTypographicCharactersOnly)
{
    // Dashes and quotes are replaced by one plain character each, while the ellipsis becomes
    // three, so the result can have more characters than the input. A no-break space turns into a
    // blank, but the soft hyphen, zero-width space and byte order mark vanish. Accented letters,
    // symbols and Chinese text must pass through unchanged.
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
    // The overload for cells must turn a default-constructed cell into an empty string.
    EXPECT_EQ(clean_text(office::Cell{}), "");
}

}  // namespace
}  // namespace kvr::report
