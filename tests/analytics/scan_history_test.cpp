/*
 * Tests the scan history: readings kept per site, asset and day in a JSON file. Most cases call
 * record_scan_history on a file in a fresh temporary folder, then compare the returned history,
 * the reloaded one or the raw text with literal values. Together they pin down how names and dates
 * are normalised, what replaces an earlier reading, what survives from a damaged file and how a
 * failed write is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "support/test_support.h"

namespace kvr::analytics {
namespace {

namespace fs = std::filesystem;
using decode::Finding;

// Leaving out box_max leaves bx unset, which the history records as a null maxt.
Finding finding(std::string kvr, std::optional<double> dt, std::optional<double> box_max)
{
    Finding f;
    f.kvr = std::move(kvr);
    f.deltaT = dt;
    if (box_max)
        f.bx = decode::BoxStats{*box_max, 20.0, std::nullopt};
    return f;
}

TEST(ScanHistory, RecordsOncePerAssetAndDay)
{
    kvr::test::TempDir tmp;
    const fs::path file = tmp / "data" / "scan_history.json";  // folder made on first write

    // The spaces around 102 must not reach its key, and its missing readings still make an entry.
    record_scan_history("Riverside", {finding("101", 12.5, 55.0), finding(" 102 ", std::nullopt, std::nullopt)},
                        "2026-06-01", file);
    // Same day again: replaces the day's readings instead of adding.
    record_scan_history(" Riverside ", {finding("101", 14.0, 57.5), finding("", 99.0, 99.0)}, "2026-06-01",
                        file);
    const ScanHistory h = record_scan_history("Riverside", {finding("101", 3.0, 30.0)}, "2026-12-01", file);

    // The returned history must equal what a later run would load from disk.
    EXPECT_EQ(h, load_scan_history(file));
    ASSERT_EQ(h.size(), 1u);
    const AssetScans& site = h.at("Riverside");
    ASSERT_EQ(site.size(), 2u);
    EXPECT_EQ(site.at("101"), (std::vector<ScanEntry>{{"2026-06-01", 14.0, 57.5}, {"2026-12-01", 3.0, 30.0}}));
    // Asset 102 was absent from the second call of that day but keeps its entry, so replacing
    // works per asset and not per site. The finding with an empty number left no trace: the site
    // has two assets and no 99.0.
    EXPECT_EQ(site.at("102"), (std::vector<ScanEntry>{{"2026-06-01", std::nullopt, std::nullopt}}));

    const std::string text = kvr::test::read_file(file);
    // Fixes the exact layout: two-space indent, null for a missing reading, whole numbers written
    // as 14.0 and no newline at the end.
    EXPECT_EQ(text,
              "{\n"
              "  \"Riverside\": {\n"
              "    \"101\": [\n"
              "      {\n"
              "        \"date\": \"2026-06-01\",\n"
              "        \"deltaT\": 14.0,\n"
              "        \"maxt\": 57.5\n"
              "      },\n"
              "      {\n"
              "        \"date\": \"2026-12-01\",\n"
              "        \"deltaT\": 3.0,\n"
              "        \"maxt\": 30.0\n"
              "      }\n"
              "    ],\n"
              "    \"102\": [\n"
              "      {\n"
              "        \"date\": \"2026-06-01\",\n"
              "        \"deltaT\": null,\n"
              "        \"maxt\": null\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
    // Written through a sibling that does not stay behind.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "scan_history.json");
}

TEST(ScanHistory, SiteAndDateDefaultsAndEscapedText)
{
    kvr::test::TempDir tmp;
    const fs::path file = tmp / "scan_history.json";
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    // A site of only spaces is filed under a fallback name, and an empty date becomes today.
    const ScanHistory h = record_scan_history("  ", {finding("7", 1.0, 2.0)}, {}, file);
    EXPECT_EQ(h.at("Unknown Site").at("7").at(0).date, today);

    record_scan_history("Zürich Süd", {finding("Ø-1", 1.0, 2.0)}, "2026-01-02", file);
    const std::string text = kvr::test::read_file(file);
    // The raw string expects a literal backslash and u in the file, so non-ASCII text is stored as
    // escapes; the load below must turn them back into the same UTF-8 keys.
    EXPECT_NE(text.find(R"("Z\u00fcrich S\u00fcd")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("\u00d8-1")"), std::string::npos);
    EXPECT_EQ(load_scan_history(file).at("Zürich Süd").at("Ø-1").at(0).date, "2026-01-02");
}

TEST(ScanHistory, UnreadableFileReadsAsEmptyAndIsStartedAfresh)
{
    kvr::test::TempDir tmp;
    const fs::path file = tmp / "scan_history.json";
    // sites is the number of sites that should survive loading. In the last case only A does, as B
    // holds a number instead of assets.
    struct Case {
        const char* name;
        std::string content;
        std::size_t sites;
    } cases[] = {
        {"truncated", R"({"Riverside": {"101": [{"date": "2026-06-01", "deltaT": 1)", 0},
        {"array", R"([{"date": "2026-06-01"}])", 0},
        {"empty", "", 0},
        {"odd parts left out",
         R"({"A": {"1": [{"date": "2026-06-01", "deltaT": "hot", "maxt": 40}, 5]}, "B": 3})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvr::test::write_file(file, c.content);
        const ScanHistory before = load_scan_history(file);
        EXPECT_EQ(before.size(), c.sites);
        const ScanHistory after = record_scan_history("Riverside", {finding("101", 5.0, 40.0)}, "2026-07-01", file);
        // Riverside survives in none of the cases, so recording it always adds exactly one site.
        EXPECT_EQ(after.size(), c.sites + 1);
        EXPECT_EQ(load_scan_history(file), after);
    }
    // Reads the file left by the last loop pass, so the case with odd parts has to stay last. The
    // text "hot" became a missing deltaT, maxt 40 was kept, and the bare 5 in the list was
    // dropped.
    const ScanHistory odd = load_scan_history(file);
    EXPECT_EQ(odd.at("A").at("1"), (std::vector<ScanEntry>{{"2026-06-01", std::nullopt, 40.0}}));
    EXPECT_TRUE(load_scan_history(tmp / "missing.json").empty());
}

// The report build turns this into a "Note: " line; swallowed here, the
// history would silently stop growing.
TEST(ScanHistory, WriteFailureThrowsNamingTheFile)
{
    kvr::test::TempDir tmp;
    const fs::path file = tmp / "scan_history.json";
    // A folder in the file's place makes the write fail whatever the user's permissions are.
    fs::create_directory(file);  // nothing can replace a folder
    EXPECT_THAT([&] { record_scan_history("Site", {finding("1", 2.0, 3.0)}, "2026-06-01", file); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::HasSubstr(file.string() + " could not be written")));
    // The failed write must leave what was at the path in place.
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(ScanHistory, FileLivesInTheGivenDataFolder)
{
    kvr::test::TempDir tmp;
    const fs::path file = scan_history_file(tmp.path());
    EXPECT_EQ(file, tmp / "scan_history.json");
    // A first run has no file yet, and that must read as an empty history rather than an error.
    EXPECT_TRUE(load_scan_history(file).empty());
    record_scan_history("S", {finding("1", 2.0, 3.0)}, "2026-06-01", file);
    EXPECT_EQ(load_scan_history(file).at("S").at("1").size(), 1u);
}


// Workbooks spell the inspection date their own way; the history keeps one
// spelling, so a day spelled two ways is still one scan and entries order as
// dates.
TEST(ScanHistory, DatesAreRecordedInOneSpelling)
{
    kvr::test::TempDir tmp;
    const fs::path file = tmp / "scan_history.json";
    // 15 cannot be a month, so this can only be read day first. It names the same day as the next
    // call, whose 5.0 and 41.0 therefore replace these readings.
    record_scan_history("Mill", {finding("7", 4.0, 40.0)}, "15/03/2024", file);
    record_scan_history("Mill", {finding("7", 5.0, 41.0)}, "2024-03-15", file);
    const ScanHistory h = record_scan_history("Mill", {finding("7", 6.0, 42.0)}, " March 20, 2024 ", file);
    // Three calls leave two entries: the two March 15 spellings share one, and the spelled-out
    // date, spaces and all, becomes 2024-03-20.
    EXPECT_EQ(h.at("Mill").at("7"),
              (std::vector<ScanEntry>{{"2024-03-15", 5.0, 41.0}, {"2024-03-20", 6.0, 42.0}}));
    // Text that is no date is kept as written rather than lost.
    const ScanHistory odd = record_scan_history("Mill", {finding("8", 1.0, 2.0)}, "spring", file);
    EXPECT_EQ(odd.at("Mill").at("8").front().date, "spring");
}

}  // namespace
}  // namespace kvr::analytics
