/*
 * Builds small xlsx workbooks in a temporary folder and checks what the analytics readers get back
 * from them: the prior-year map, the pair of years, the severities per asset and year, and the
 * header row. The shared helpers lay out a typical year sheet and turn a prior-year map into one
 * string, so that a whole result compares in a single step. A workbook has to be saved before it
 * is read, because the readers take a path or an opened workbook and not the builder. Later tests
 * feed in unreadable files and sample workbooks, where the expected result is empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "support/test_support.h"
#include "synth/workbook_builder.h"

namespace kvr::analytics {
namespace {

namespace fs = std::filesystem;
using synth::WorkbookBuilder;
using synth::XValue;
using Sheet = WorkbookBuilder::Sheet;

// A year sheet as clients keep them: a job block, the header on row 5, then
// (asset, location, label, severity, criticality) rows.
Sheet& year_sheet(WorkbookBuilder& wb, const std::string& name, const std::vector<std::vector<XValue>>& rows)
{
    // The returned reference lets a caller chain hide_row or row_height onto the new sheet; it
    // must not be used after the builder is gone.
    Sheet& s = wb.add_sheet(name);
    s.row(1, {std::string("Site Name:"), std::string("Riverside Plant")});
    s.row(2, {std::string("Inspection Date:"), std::string("2026-06-01")});
    s.row(5, {std::string("KVR Infrared No."), std::string("Room / Location"), std::string("Equipment Label"),
              std::string("Severity"), std::string("Criticality")});
    // Assets start right under the header, so the first one is on row 6 and the second on row 7.
    // Tests that hide rows rely on these numbers.
    std::size_t r = 6;
    for (const auto& values : rows)
        s.row(r++, values);
    return s;
}

std::vector<XValue> asset(double kvr, double sev, const std::string& label = "Panel",
                          const std::string& loc = "Room 1")
{
    // Criticality is fixed at 3, which is where the "/3/" in the expected strings comes from.
    return {kvr, loc, label, sev, 3.0};
}

std::string describe(const PriorMap& m)
{
    // Each entry becomes "asset=severity/criticality/label/location" plus a trailing space, with
    // "-" for a missing number. The expected strings therefore also fix the order of iteration and
    // need that last space.
    std::string out;
    for (const auto& [k, e] : m)
        out += k + "=" + (e.sev ? std::to_string(*e.sev) : "-") + "/" + (e.crit ? std::to_string(*e.crit) : "-") +
               "/" + e.label + "/" + e.loc + " ";
    return out;
}

TEST(PriorYear, NewestSheetIsCurrentAndTheNextUsableOneIsPrior)
{
    kvr::test::TempDir tmp;
    struct Case {
        const char* name;
        // The cases differ only in how this function builds the 2025 sheet. The lambdas capture
        // nothing, which lets them convert to a plain function pointer.
        void (*make_2025)(WorkbookBuilder&);
        const char* want;
    } cases[] = {
        {"2025 has rows",
         [](WorkbookBuilder& wb) { year_sheet(wb, "2025", {asset(1, 5), asset(2, 7)}); },
         "1=5/3/Panel/Room 1 2=7/3/Panel/Room 1 "},
        {"2025 rows all hidden",
         [](WorkbookBuilder& wb) { year_sheet(wb, "2025", {asset(1, 5), asset(2, 7)}).hide_row(6).row_height(7, 0); },
         "1=4/3/Panel/Room 1 "},
        {"2025 without asset numbers",
         [](WorkbookBuilder& wb) { year_sheet(wb, "2025", {{XValue{}, std::string("Room"), std::string("x"), 5.0}}); },
         "1=4/3/Panel/Room 1 "},
        {"2025 without a header", [](WorkbookBuilder& wb) { wb.add_sheet("2025").set(1, 1, std::string("notes")); },
         "1=4/3/Panel/Room 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkbookBuilder wb;
        // Workbook order differs from year order on purpose.
        year_sheet(wb, "2026", {asset(1, 8), asset(2, 2)});
        // The severity shows which sheet was read: asset 1 has 8 in 2026, 5 in 2025 and 4 in 2024.
        // An expected "1=4" thus means that 2025 was passed over for 2024.
        year_sheet(wb, "2024", {asset(1, 4)});
        c.make_2025(wb);
        // This sheet carries the identifier text but no year in its name, so it must not be picked
        // as a year sheet.
        wb.add_sheet("Lookup").set(1, 1, std::string("KVR Infrared No."));
        const fs::path path = tmp / "book.xlsx";
        wb.save(path);
        EXPECT_EQ(describe(read_prior_year(path)), c.want);
        // The pair stays 2025 and 2026 even in the cases where 2025 has no usable rows and the
        // prior map comes from 2024.
        EXPECT_EQ(year_pair(path), std::make_pair(std::optional<int>(2025), std::optional<int>(2026)));
    }
}

TEST(PriorYear, RowsAreReadTheWayTheInventoryReaderReadsThem)
{
    kvr::test::TempDir tmp;
    WorkbookBuilder wb;
    // A newer sheet has to exist, or 2025 would be the current year and give no prior rows.
    year_sheet(wb, "Scan 2026", {asset(101, 9)});
    Sheet& s = wb.add_sheet("Scan 2025");
    s.row(1, {std::string("Riverside Plant - IR Scan 2025")});
    // Identifier column spelt the other way, columns in another order.
    s.row(4, {std::string("Building"), std::string("Asset Tag No."), std::string("Severity (1-10)"),
              std::string("Criticality"), std::string("Location"), std::string("Label")});
    // The fraction is cut off and not rounded, so 7.9 becomes 7, and the criticality given as text
    // "3" still counts as a number.
    s.row(5, {std::string("A"), 101.0, 7.9, std::string("3"), std::string("Basement"), std::string("")});
    // The text "101.0" gives the same key as the number 101, which makes this row a duplicate; its
    // severity 2 and its location are ignored.
    s.row(6, {std::string("A"), std::string("101.0"), 2.0, 1.0, std::string("Other"), std::string("MDP-1")});
    // The raw "102.0" becomes key 102, the formula counts with its stored result 8, the blank
    // criticality stays missing and the location is trimmed to "Roof".
    s.row(7, {std::string("A"), synth::XRawNumber{"102.0"}, synth::XFormula{"=3+5", 8.0}, XValue{},
              std::string(" Roof "), std::string("RTU-2")});
    s.row(8, {std::string("A"), std::string("103"), 6.0, 2.0, std::string("Hidden"), std::string("x")});
    s.row(9, {std::string("A"), std::string("104"), 6.0, 2.0, std::string("Zero height"), std::string("x")});
    // Without an asset number there is no key to file the row under, so it is skipped.
    s.row(10, {std::string("A"), XValue{}, 6.0, 2.0, std::string("No asset"), std::string("x")});
    // Neither the word "six" nor a boolean is a number, so both values stay missing, but the row
    // keeps its label and location.
    s.row(11, {std::string("A"), std::string("105"), std::string("six"), true, std::string("Hall"), std::string("y")});
    // A height of zero hides a row just as the hidden flag does, so 103 and 104 must both be
    // missing from the result.
    s.hide_row(8).row_height(9, 0);
    const fs::path path = tmp / "book.xlsx";
    wb.save(path);

    const PriorMap prior = read_prior_year(path);
    EXPECT_EQ(describe(prior),
              // 101: first row wins, the later one only fills the empty label.
              "101=7/3/MDP-1/Basement 102=8/-/RTU-2/Roof 105=-/-/y/Hall ");
}

TEST(PriorYear, SingleYearMeansNoPriorAndEverythingNew)
{
    kvr::test::TempDir tmp;
    WorkbookBuilder wb;
    year_sheet(wb, "2026", {asset(1, 8), asset(2, 2)});
    wb.add_sheet("Summary").set(1, 1, std::string("x"));
    const fs::path path = tmp / "book.xlsx";
    wb.save(path);
    const PriorMap prior = read_prior_year(path);
    EXPECT_TRUE(prior.empty());
    const Trend t = compute_trend(std::vector<TrendRow>{{"1", "8", "", ""}, {"2", "2", "", ""}}, prior);
    EXPECT_FALSE(t.has_prior);
    EXPECT_EQ(t.counts.new_, 2);
    EXPECT_EQ(year_pair(path), std::make_pair(std::optional<int>(), std::optional<int>(2026)));
}

TEST(YearSheets, YearOfASheetName)
{
    // Zero stands for "no year". In "2024-2025" and "20252026" the last year is also the largest,
    // so these cases accept either rule. Neighbouring digits do not prevent a match: "12024" gives
    // 2024.
    struct Case {
        const char* name;
        int want;
    } cases[] = {
        {"2025", 2025},          {"Inventory 2024-2025", 2025}, {"FY1999 list", 1999},
        {"Sheet1", 0},           {"2100", 0},                  {"1820", 0},
        {"12024", 2024},         {"20252026", 2026},           {"Rev 19", 0},
        {"2026 (2)", 2026},      {"", 0},                      {"Scan_2019_v2", 2019},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_year_in(c.name), c.want) << c.name;
}

TEST(YearSheets, YearPairFromSheetNames)
{
    kvr::test::TempDir tmp;
    using P = std::pair<std::optional<int>, std::optional<int>>;
    // The sheets hold only an "x", so the names alone decide the pair. Two sheets of the same year
    // count once and leave no prior year, and the years need not be adjacent: 2019 pairs with
    // 2026.
    struct Case {
        std::vector<std::string> sheets;
        P want;
    } cases[] = {
        {{"2024", "2025", "2026"}, {2025, 2026}},
        {{"2026", "2019 archive"}, {2019, 2026}},
        {{"2025", "2025 copy"}, {std::nullopt, 2025}},
        {{"Assets 2025"}, {std::nullopt, 2025}},
        {{"Data", "Notes"}, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        WorkbookBuilder wb;
        for (const auto& name : c.sheets)
            wb.add_sheet(name).set(1, 1, std::string("x"));
        const fs::path path = tmp / "pair.xlsx";
        wb.save(path);
        EXPECT_EQ(year_pair(path), c.want) << c.sheets.front();
    }
}

TEST(YearSheets, HeaderRowIsFoundByIdentifierOrHints)
{
    kvr::test::TempDir tmp;
    // "KVR" and "Infrared No" are accepted from separate cells, while "KVR" alone is not enough.
    // Without an identifier, five hint words make a header and four do not.
    struct Case {
        const char* name;
        std::vector<XValue> header;
        bool found;
    } cases[] = {
        {"kvr infrared", {std::string("KVR"), std::string("Infrared No")}, true},
        {"asset tag", {std::string("Asset Tag #")}, true},
        {"asset number", {std::string("ASSET NUMBER")}, true},
        {"tag no", {std::string("Panel Tag No")}, true},
        {"five hints",
         {std::string("Equipment"), std::string("Make"), std::string("Model"), std::string("Rating"),
          std::string("Building")},
         true},
        {"four hints", {std::string("Make"), std::string("Model"), std::string("Rating"), std::string("Building")},
         false},
        {"kvr alone", {std::string("KVR")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkbookBuilder wb;
        Sheet& s = wb.add_sheet("2025");
        s.set(1, 1, std::string("Job details"));
        s.row(7, c.header, 2);
        s.row(8, {std::string("1"), std::string("x")}, 2);
        const fs::path path = tmp / "h.xlsx";
        wb.save(path);
        auto book = office::XlsxWorkbook::open(path);
        const auto h = _find_header(book.sheet(0));
        EXPECT_EQ(h, c.found ? std::optional<std::size_t>(7) : std::nullopt);
    }
    // Only the first 60 rows are searched.
    WorkbookBuilder wb;
    // Row 61 is the first one beyond the limit, so this pins the exact boundary.
    wb.add_sheet("2025").row(61, {std::string("KVR Infrared No.")});
    wb.save(tmp / "deep.xlsx");
    auto book = office::XlsxWorkbook::open(tmp / "deep.xlsx");
    EXPECT_FALSE(_find_header(book.sheet(0)));
}

TEST(AssetYears, SeveritiesOfEveryYearSheet)
{
    kvr::test::TempDir tmp;
    WorkbookBuilder wb;
    // The sheet is filed under 2025, the later year in its name, and severity 4.5 is cut to 4.
    year_sheet(wb, "Inventory 2024-2025", {asset(1, 6), asset(1, 9), asset(2, 4.5)});
    year_sheet(wb, "2023", {asset(1, 3)}).hide_row(6);
    year_sheet(wb, "2026", {asset(1, 8), {std::string("2.0"), std::string("R"), std::string("L"), std::string("7")}});
    // This sheet has a header and an asset but no severity column, so 2022 must add no entry, not
    // even an empty one.
    Sheet& no_sev = wb.add_sheet("2022");
    no_sev.row(1, {std::string("KVR Infrared No."), std::string("Location")});
    no_sev.row(2, {1.0, std::string("R")});
    wb.add_sheet("Notes 1999").set(1, 1, std::string("no header"));
    const fs::path path = tmp / "years.xlsx";
    wb.save(path);

    const AssetYears years = read_year_asset_sevs(path);
    const AssetYears want = {
        {"1", {{2025, 6.0}, {2026, 8.0}}},  // first value of 2025 wins; 2023 row hidden
        {"2", {{2025, 4.0}, {2026, 7.0}}},
    };
    EXPECT_EQ(years, want);
}

TEST(Workbooks, UnreadableFilesGiveEmptyResults)
{
    kvr::test::TempDir tmp;
    // The year appears in the file name only, so a reader that took years from the path would fail
    // here.
    kvr::test::write_file(tmp / "notes 2025.xlsx", "Asset list\n1,2,3\n");
    kvr::test::write_file(tmp / "empty 2025.xlsx", "");
    for (const fs::path& p : {tmp / "notes 2025.xlsx", tmp / "empty 2025.xlsx", tmp / "missing.xlsx"}) {
        SCOPED_TRACE(p.filename().string());
        EXPECT_TRUE(read_prior_year(p).empty());
        EXPECT_TRUE(read_year_asset_sevs(p).empty());
        EXPECT_EQ(year_pair(p), std::make_pair(std::optional<int>(), std::optional<int>()));
    }
}

TEST(Workbooks, RealWorkbooksFromOtherSoftware)
{
    KVR_REQUIRE_SAMPLES("xlsx");
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(kvr::test::samples_dir() / "xlsx")) {
        const auto ext = entry.path().extension();
        if (ext != ".xlsx" && ext != ".xlsm")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++seen;
        const auto pair = year_pair(entry.path());
        const auto prior = read_prior_year(entry.path());
        (void)read_year_asset_sevs(entry.path());
        // No sample is an inventory with two year sheets.
        EXPECT_FALSE(pair.first);
        EXPECT_TRUE(prior.empty());
    }
    // Without this count the test would pass on a folder that holds no matching workbook.
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kvr::analytics
