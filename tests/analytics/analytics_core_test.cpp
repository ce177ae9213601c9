/*
 * Checks the analytics rules on plain values: severity classes and colours, asset keys, date
 * parsing, re-inspection intervals and the year-on-year trend. Most tests run a table of cases
 * through one function, with a null expectation standing for no result. The later ones build on
 * the earlier rules, as the trend matches assets by normalised key and the intervals feed
 * next_due. The configuration tests write their own files into a temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "analytics/analytics.h"
#include "support/test_support.h"

namespace kvr::analytics {

// Lets GoogleTest print a readable interval when a comparison fails. It finds the function through
// the argument's namespace, so this must stay in kvr::analytics and outside the unnamed namespace
// below.
void PrintTo(const NfpaInterval& i, std::ostream* os)
{
    *os << "{" << i.label << ", " << i.days << "}";
}

namespace {

using nlohmann::json;

// The classes begin just above 5, 10, 20 and 40, and severity is twice the class number, so 12
// gives P3 and 6. P4 and P5 share label and colour. Negative values count as P1 and infinity as
// P5, while NaN gives no result, just like an absent value.
TEST(PScale, SeverityFromDeltaT)
{
    struct Case {
        std::optional<double> dt;
        const char* p;  // nullptr: no result
        int severity;
        const char* label;
        const char* color;
    } cases[] = {
        {3, "P1", 2, "Reference Only", "548235"},
        {8, "P2", 4, "Potential Problem", "BF9000"},
        {12, "P3", 6, "Repair Required", "ED7D31"},
        {25, "P4", 8, "Repair Immediately", "C00000"},
        {45, "P5", 10, "Repair Immediately", "C00000"},
        // A threshold itself falls into the class below.
        {5, "P1", 2, "Reference Only", "548235"},
        {10, "P2", 4, "Potential Problem", "BF9000"},
        {20, "P3", 6, "Repair Required", "ED7D31"},
        {40, "P4", 8, "Repair Immediately", "C00000"},
        {5.0001, "P2", 4, "Potential Problem", "BF9000"},
        {40.05, "P5", 10, "Repair Immediately", "C00000"},
        {0, "P1", 2, "Reference Only", "548235"},
        {-12.5, "P1", 2, "Reference Only", "548235"},
        {std::numeric_limits<double>::infinity(), "P5", 10, "Repair Immediately", "C00000"},
        {std::nullopt, nullptr, 0, "", ""},
        {std::nan(""), nullptr, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dt ? std::to_string(*c.dt) : "absent");
        const auto r = severity_from_deltaT(c.dt);
        if (!c.p) {
            EXPECT_FALSE(r);
            continue;
        }
        // The result is dereferenced next, so a missing one has to stop the test here.
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (SeverityResult{c.p, c.severity, c.label, c.color, *c.dt}));
    }

    // The text overload ignores blanks around the number but refuses hexadecimal, which strtod
    // would read as 32 and so as P4.
    EXPECT_EQ(severity_from_deltaT(std::string_view(" 25 "))->p, "P4");
    EXPECT_DOUBLE_EQ(severity_from_deltaT(std::string_view("12.5"))->deltaT, 12.5);
    EXPECT_FALSE(severity_from_deltaT(std::string_view("hot")));
    EXPECT_FALSE(severity_from_deltaT(std::string_view("")));
    EXPECT_FALSE(severity_from_deltaT(std::string_view("0x20")));
    // nlohmann::json sorts object keys by name, which makes the exact string predictable.
    EXPECT_EQ(json(*severity_from_deltaT(12.0)).dump(),
              R"({"color":"ED7D31","deltaT":12.0,"label":"Repair Required","p":"P3","severity":6})");
}

// Here a limit belongs to the band above it, unlike the temperature thresholds: 8, 6 and 4 already
// take the hotter colour, while 7.99 stays below. Anything under 4 is green, negative values
// included.
TEST(PScale, BandColours)
{
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {10, "#C00000"}, {8, "#C00000"}, {7.99, "#ED7D31"}, {6, "#ED7D31"}, {5.5, "#BF9000"},
        {4, "#BF9000"},  {3.99, "#548235"}, {1, "#548235"}, {0, "#548235"}, {-3, "#548235"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sev_band_color(c.v), c.want) << c.v;
}

// Only a point followed by nothing but zeros is dropped, and only after plain digits. So "12.00"
// becomes "12", while "12.50", "12.", ".0" and "-3.0" stay as written, and "012.0" keeps its
// leading zero. Blanks at the ends go, no-break spaces too. Booleans and null give the empty key,
// which stands for no asset.
TEST(AssetKey, NumbersAndTextCompareEqual)
{
    struct Case {
        json value;
        const char* want;
    } cases[] = {
        {12, "12"},          {12.0, "12"},         {"12", "12"},         {"12.00", "12"},
        {" 12 ", "12"},      {"12.0 ", "12"},      {"\u00a012\u00a0", "12"}, {12.5, "12.5"},
        {"12.5", "12.5"},    {"12.50", "12.50"},   {"12.", "12."},       {".0", ".0"},
        {"A-12", "A-12"},    {"012.0", "012"},     {-3, "-3"},           {"-3.0", "-3.0"},
        {1e20, "100000000000000000000"},           {true, ""},           {false, ""},
        {nullptr, ""},       {"", ""},             {"  ", ""},           {0.1, "0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_kvr_key(c.value), c.want) << c.value.dump();
}

TEST(AssetKey, WorkbookCells)
{
    using T = office::Cell::Type;
    // Builds a cell field by field. The integral flag marks a whole number whose digits may also
    // be held in the text.
    auto cell = [](T type, double number, std::string text = {}, bool integral = false) {
        office::Cell c;
        c.type = type;
        c.number = number;
        c.text = std::move(text);
        c.integral = integral;
        return c;
    };
    struct Case {
        office::Cell cell;
        const char* want;
    } cases[] = {
        {cell(T::Number, 12, {}, true), "12"},
        {cell(T::Number, 12), "12"},
        {cell(T::Number, 12.25), "12.25"},
        {cell(T::Number, 1e16, "12345678901234567", true), "12345678901234567"},
        {cell(T::Text, 0, " 12.00 "), "12"},
        {cell(T::Bool, 1), ""},
        {cell(T::Empty, 0), ""},
    };
    // The 17-digit case shows why the text matters: a double cannot hold 12345678901234567
    // exactly, so the key has to come from the digits. An integral cell without text falls back to
    // its number.
    for (const auto& c : cases)
        EXPECT_EQ(_kvr_key(c.cell), c.want) << office::to_text(c.cell);
}

// The whole text must be a date, so an added time of day is refused. Month names count in full or
// as three letters in either case, which rules out "Sept". The comma is optional after the day in
// "March 4, 2026" but not accepted in "4 March, 2026". Years need four digits and cannot be 0000.
TEST(Dates, ParseTheUsualSpellings)
{
    struct Case {
        const char* text;
        const char* want;  // nullptr: no date
    } cases[] = {
        {"2026-06-01", "2026-06-01"},
        {"2026-6-1", "2026-06-01"},
        {"  2026-06-01\t", "2026-06-01"},
        {"03/04/2026", "2026-03-04"},   // month first when ambiguous
        {"13/04/2026", "2026-04-13"},   // day first when the month cannot be 13
        {"3/4/2026", "2026-03-04"},
        {"02/30/2026", nullptr},        // no 30 February, and no 30th month
        {"March 4, 2026", "2026-03-04"},
        {"march 04, 2026", "2026-03-04"},
        {"Mar 4, 2026", "2026-03-04"},
        {"March 4 2026", "2026-03-04"},
        {"SEP 4 2026", "2026-09-04"},
        {"Sept 4, 2026", nullptr},
        {"2026/06/01", "2026-06-01"},
        {"06-01-2026", "2026-06-01"},
        {"4 March 2026", "2026-03-04"},
        {"4 Mar 2026", "2026-03-04"},
        {"4 March, 2026", nullptr},
        {"2024-02-29", "2024-02-29"},
        {"2026-02-29", nullptr},
        {"2026-06-01 10:30", nullptr},
        {"26-06-01", nullptr},
        {"0000-01-01", nullptr},
        {"June", nullptr},
        {"", nullptr},
        {"tomorrow", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto d = _parse_date(std::string_view(c.text));
        if (!c.want) {
            // The message is evaluated only when the check fails, that is when a date exists, so
            // the empty optional is not dereferenced.
            EXPECT_FALSE(d) << d->toString(Qt::ISODate).toStdString();
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_EQ(d->toString(Qt::ISODate).toStdString(), c.want);
    }
}

// The two inputs fail differently: an unreadable date counts from today, while unreadable days
// give an empty result. Null and empty days count as 0. A fractional number is truncated, 90.9 to
// 90, but the text "90.5" is refused. From 1 June, 90 days are 29 to the end of June, 31 in July
// and 30 in August, which gives 30 August.
TEST(Dates, NextDue)
{
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    const std::string today_plus_30 = QDate::currentDate().addDays(30).toString(Qt::ISODate).toStdString();
    struct Case {
        const char* date;
        json days;
        std::string want;
    } cases[] = {
        {"2026-06-01", 90, "2026-08-30"},
        {"2026-06-01", 0, "2026-06-01"},
        {"2026-06-01", nullptr, "2026-06-01"},
        {"2026-06-01", 90.9, "2026-08-30"},
        {"2026-06-01", "90", "2026-08-30"},
        {"2026-06-01", " 365 ", "2027-06-01"},
        {"2026-06-01", "", "2026-06-01"},
        {"2026-06-01", "90.5", ""},
        {"2026-06-01", "soon", ""},
        {"2026-06-01", true, ""},
        {"2026-06-01", json::array({90}), ""},
        {"December 31, 2026", 1, "2027-01-01"},
        {"not a date", 0, today},
        {"", 30, today_plus_30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_due(c.date, c.days), c.want) << c.date << " + " << c.days.dump();
}

// The lookup falls back twice. An unknown or empty tier takes the Reference Only row, and a table
// without that row gives a built-in 365 days. The built-in label is the shorter "12 months", which
// tells the two fallbacks apart.
TEST(Intervals, DefaultsAndLookup)
{
    const NfpaTable& t = NFPA_DEFAULTS();
    struct Case {
        const char* tier;
        NfpaInterval want;
    } cases[] = {
        {"Repair Immediately", {"Immediate", 0}},
        {"Repair Required", {"3 months", 90}},
        {"Potential Problem", {"6 months", 180}},
        {"Reference Only", {"12 months (next annual)", 365}},
        {"Normal", {"12 months (next annual)", 365}},
        {"Repaired on Site", {"12 months (next annual)", 365}},  // unknown: Reference Only
        {"", {"12 months (next annual)", 365}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nfpa_interval(c.tier, t), c.want) << c.tier;
    EXPECT_EQ(nfpa_interval("x", NfpaTable{}), (NfpaInterval{"12 months", 365}));
    // Joins both steps as a caller would: tier to days, then days to due date.
    EXPECT_EQ(next_due("2026-06-01", nfpa_interval("Repair Required", t).days), "2026-08-30");
}

// The file is laid over the defaults tier by tier. An empty object or null removes a tier, so its
// lookup falls back to Reference Only, or to the built-in interval if that is gone too. An entry
// with a missing or wrongly typed field, or with negative or fractional days, is ignored alone and
// its tier keeps the default. Text that is not a JSON object changes nothing.
TEST(Intervals, ConfigurationFileOverrides)
{
    kvr::test::TempDir tmp;
    const auto file = tmp / "nfpa_intervals.json";
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::vector<std::pair<const char*, NfpaInterval>> want;  // tiers that differ from defaults
    } cases[] = {
        {"missing file", std::nullopt, {}},
        {"one tier", R"({"Repair Required": {"label": "1 month", "days": 30}})",
         {{"Repair Required", {"1 month", 30}}}},
        {"new tier", R"({"Repaired on Site": {"label": "Next visit", "days": 120}})",
         {{"Repaired on Site", {"Next visit", 120}}}},
        {"immediate", R"({"Potential Problem": {"label": "Now", "days": 0.0}})",
         {{"Potential Problem", {"Now", 0}}}},
        {"emptied tier falls back", R"({"Repair Required": {}})",
         {{"Repair Required", {"12 months (next annual)", 365}}}},
        {"emptied fallback too",
         R"({"Reference Only": {}, "Repair Required": null, "Normal": {"label": "Yearly", "days": 400}})",
         {{"Reference Only", {"12 months", 365}},
          {"Repair Required", {"12 months", 365}},
          {"Repaired on Site", {"12 months", 365}},
          {"Normal", {"Yearly", 400}}}},
        {"malformed entries ignored",
         R"({"Repair Required": {"label": "1 month"}, "Potential Problem": {"label": 5, "days": 3},
             "Normal": {"label": "x", "days": -1}, "Reference Only": {"label": "y", "days": 1.5},
             "Repair Immediately": "soon"})",
         {}},
        {"broken JSON", R"({"Repair Required": {"label": "1 month", "days": 30})", {}},
        {"array", R"([{"Repair Required": {"label": "1 month", "days": 30}}])", {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, so that the case without content really runs with no
        // file.
        std::filesystem::remove(file);
        if (c.content)
            kvr::test::write_file(file, *c.content);
        const NfpaTable table = load_nfpa_config(file);
        for (const char* tier : {"Repair Immediately", "Repair Required", "Potential Problem", "Reference Only",
                                 "Normal", "Repaired on Site"}) {
            SCOPED_TRACE(tier);
            // Starts from the default and replaces it only for tiers the case lists. Checking all
            // six tiers thus also shows that an override leaves the others alone. Repaired on Site
            // has no default row, so it must be listed whenever Reference Only changes.
            NfpaInterval want = nfpa_interval(tier, NFPA_DEFAULTS());
            for (const auto& [t, w] : c.want)
                if (std::string_view(t) == tier)
                    want = w;
            EXPECT_EQ(nfpa_interval(tier, table), want);
        }
    }
}

TEST(Intervals, ReadFromTheDataFolderOnEveryCall)
{
    kvr::test::TempDir tmp;
    const auto file = nfpa_config_file(tmp.path());
    EXPECT_EQ(file, tmp.path() / "nfpa_intervals.json");
    // The first load runs before the file exists and gets the default 90 days. The order matters:
    // if that result were cached, the load after the write would still see 90 instead of 30.
    EXPECT_EQ(nfpa_interval("Repair Required", load_nfpa_config(file)).days, 90);
    kvr::test::write_file(file, R"({"Repair Required": {"label": "1 month", "days": 30}})");
    EXPECT_EQ(nfpa_interval("Repair Required", load_nfpa_config(file)), (NfpaInterval{"1 month", 30}));
    EXPECT_EQ(nfpa_interval("Potential Problem", load_nfpa_config(file)).days, 180);
}

TEST(Trend, ComparesFirstRowOfEachAssetAndSorts)
{
    // The first field is the severity that gets compared. Asset 7 has only the second one, 4, and
    // still counts as new, so that value does not stand in for a missing severity.
    PriorMap prior = {
        {"1", {3, 5, "Old 1", "Old room 1"}},
        {"2", {6, std::nullopt, "", ""}},
        {"3", {4, std::nullopt, "", ""}},
        {"4", {2, std::nullopt, "", ""}},
        {"5", {9, std::nullopt, "", ""}},
        {"6", {5, std::nullopt, "", ""}},
        {"7", {std::nullopt, 4, "No sev", ""}},
        {"8", {7, std::nullopt, "", ""}},
        {"9", {8, std::nullopt, "", ""}},
    };
    // Keys are normalised and severities cut to whole numbers before comparing: "1.0" finds asset
    // 1, and "7.9" becomes 7, which against 3 is a change of 4. A row without a readable severity
    // is passed over and does not use up its asset, so a later row can still count. Asset 9 has no
    // such row and appears in no total.
    const std::vector<TrendRow> rows = {
        {"1.0", "7.9", "", ""},          // worsened by 4, labels from the prior year
        {"1", "2", "dup", "dup"},        // a later row of the same asset is ignored
        {"2", "6", "Two", "R2"},         // unchanged
        {"3", "6", "Three", "R3"},       // worsened by 2
        {"4", "6", "Four", "R4"},        // worsened by 4, after asset 1 on the tie
        {"5", "3", "Five", "R5"},        // improved by 6
        {"6", "4", "Six", "R6"},         // improved by 1
        {"7", "5", "Seven", "R7"},       // prior without severity: new
        {"10", "5", "Ten", "R10"},       // not in the prior year: new
        {"8", "", "Eight", "R8"},        // no severity now: skipped...
        {"8", "n/a", "Eight", "R8"},
        {"8", "7", "Eight b", "R8"},     // ...so this row counts: unchanged
        {"", "9", "No key", ""},
        {"9", "high", "Nine", "R9"},
    };
    const Trend t = compute_trend(rows, prior);
    EXPECT_TRUE(t.has_prior);
    EXPECT_EQ(t.counts.worsened, 3);
    EXPECT_EQ(t.counts.improved, 2);
    EXPECT_EQ(t.counts.unchanged, 2);
    EXPECT_EQ(t.counts.new_, 2);
    // The compared assets are the 3 worsened, 2 improved and 2 unchanged; the 2 new ones are left
    // out.
    EXPECT_EQ(t.compared, 7);

    // Flattens the items to texts such as "1:worsened:4", so that one comparison covers
    // membership, status, change and order.
    auto keys = [](const std::vector<TrendItem>& items) {
        std::vector<std::string> k;
        for (const auto& i : items)
            k.push_back(i.kvr + ":" + i.status + ":" + std::to_string(i.change));
        return k;
    };
    EXPECT_EQ(keys(t.watchlist), (std::vector<std::string>{"1:worsened:4", "4:worsened:4", "3:worsened:2"}));
    // The largest rise comes first and the largest drop last. Asset 2 precedes asset 8 although 8
    // now has the higher severity, so the current severity does not settle a tie.
    EXPECT_EQ(keys(t.compared_list),
              (std::vector<std::string>{"1:worsened:4", "4:worsened:4", "3:worsened:2", "2:unchanged:0",
                                        "8:unchanged:0", "6:improved:-1", "5:improved:-6"}));
    // The row for asset 1 had no texts, so room and label come from the prior year.
    EXPECT_EQ(t.compared_list[0], (TrendItem{"1", "Old room 1", "Old 1", 3, 7, 4, "worsened"}));
    // The label comes from the row that supplied the severity, not from the two skipped rows
    // before it.
    EXPECT_EQ(t.compared_list[4].label, "Eight b");

    const json j = t;
    // The member new_ is written as "new", which C++ reserves as a keyword.
    EXPECT_EQ(j["counts"].dump(), R"({"improved":2,"new":2,"unchanged":2,"worsened":3})");
    EXPECT_EQ(j["watchlist"][0]["kvr"], "1");
    EXPECT_EQ(j["compared"], 7);
}

// The local Row type shows that compute_trend accepts row types other than TrendRow. With an empty
// prior map the two rows with a severity count as new, the third is skipped for its empty
// severity, and nothing is compared.
TEST(Trend, WithoutPriorYearEverythingIsNew)
{
    struct Row {  // shaped like the inventory row
        std::string kvr, bldg, loc, label, sev;
    };
    const std::vector<Row> rows = {{"1", "B", "L", "A", "4"}, {"2", "B", "L", "A", "9"}, {"3", "B", "L", "A", ""}};
    const Trend t = compute_trend(rows, {});
    EXPECT_FALSE(t.has_prior);
    EXPECT_EQ(t.counts.new_, 2);
    EXPECT_EQ(t.compared, 0);
    EXPECT_TRUE(t.compared_list.empty());
}

}  // namespace
}  // namespace kvr::analytics
