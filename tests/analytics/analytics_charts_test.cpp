/*
 * Checks the chart functions both through their plain results (year windows, titles, legends) and
 * through the PNG files they write. The drawing tests share a fixture that starts Qt and supplies
 * a temporary folder; each calls a chart function, loads the picture again and checks its size or
 * counts pixels near a band colour. Inputs with nothing to draw must give an empty result.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>

#include "analytics/analytics_charts.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr::analytics;
using kvr::test::TempDir;

namespace {

// Chart text needs a GUI application; the tests run it offscreen.
void gui()
{
    // QGuiApplication keeps references to argc and argv, so they are static to live as long as the
    // application does.
    static int argc = 1;
    static char name[] = "analytics_charts_test";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process. The first test creates it, and later tests in
    // the same run find and reuse it.
    if (!QGuiApplication::instance())
        new QGuiApplication(argc, argv);
}

class Charts : public ::testing::Test {
protected:
    void SetUp() override { gui(); }
    TempDir m_dir;
};

// The change is derived from the two severities: 6 after 3 gives 3, and an item without a previous
// value gets 0.
ChartItem item(const std::string& kvr, double cur, std::optional<double> prev = {})
{
    return {kvr, "Panel " + kvr, "Room", cur, prev, prev ? cur - *prev : 0, {}};
}

// Pixels of roughly this colour (a band colour drawn solid).
int count_colour(const QImage& img, const QColor& c)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor p = img.pixelColor(x, y);
            // The tolerance is 11 steps per channel, which admits small rendering differences. For
            // #C00000 that means red 181 to 203 with green and blue up to 11.
            if (std::abs(p.red() - c.red()) < 12 && std::abs(p.green() - c.green()) < 12 &&
                std::abs(p.blue() - c.blue()) < 12)
                ++n;
        }
    return n;
}

}  // namespace

// A window of fewer than three years gains the following year, so 2026 alone becomes 2026 and
// 2027. The years of all assets are joined unless a key set narrows them: with key "2" only 2025
// counts, which gives 2025 and 2026. No years at all stay an empty window.
TEST(TrendYearWindow, PadsShortHistoriesOnly)
{
    struct Case {
        const char* name;
        AssetYears years;
        std::optional<std::set<std::string>> keys;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"two years get a future year", {{"1", {{2025, 3}, {2026, 5}}}}, {}, {2025, 2026, 2027}},
        {"one year", {{"1", {{2026, 3}}}}, {}, {2026, 2027}},
        {"six years as they are",
         {{"1", {{2021, 1}, {2022, 1}, {2023, 1}}}, {"2", {{2024, 2}, {2025, 2}, {2026, 2}}}},
         {},
         {2021, 2022, 2023, 2024, 2025, 2026}},
        {"only the given keys", {{"1", {{2021, 1}, {2022, 1}, {2023, 1}}}, {"2", {{2025, 2}}}}, {{"2"}}, {2025, 2026}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_trend_year_window(c.years, c.keys), c.want);
    }
}

// The cut title keeps 7 characters of number, 5 of separator and 16 of the name, 28 together. The
// accented letters take two bytes each in UTF-8, so a count in bytes would cut earlier. An empty
// label drops the separator as well.
TEST(ChartTexts, TitlesAndValues)
{
    EXPECT_EQ(_trend_card_title("12", "MCC-1"), "12  \u00B7  MCC-1");
    EXPECT_EQ(_trend_card_title("12", ""), "12");
    // 31 characters: cut to 28 and an ellipsis (characters, not bytes).
    EXPECT_EQ(_trend_card_title("1234567", "\u00C9quipement de t\u00EAte 4"),
              "1234567  \u00B7  \u00C9quipement de t\u00EA\u2026");
    EXPECT_EQ(_legend_num(7), "7");
    EXPECT_EQ(_legend_num(6.5), "6.5");
    EXPECT_EQ(_legend_num(0.1), "0.1");
}

TEST_F(Charts, WatchListDrawsTwelveAndSpreadsSingles)
{
    AssetYears years;
    std::vector<ChartItem> items;
    for (int i = 1; i <= 11; ++i) {
        items.push_back(item(std::to_string(i), 6, 3));
        years[std::to_string(i)] = {{2025, 3}, {2026, 6}};
    }
    // Two new assets on the same spot, then a thirteenth that is not drawn.
    items.push_back(item("N1", 8));
    years["N1"] = {{2026, 8}};
    items.push_back(item("N2", 8));
    years["N2"] = {{2026, 8}};
    const auto [png, legend] = _watchlist_trend_png(items, years, m_dir / "yoy.png");
    ASSERT_TRUE(png);
    // An ASSERT, because the checks on entries 10 and 11 below would read past the end of a
    // shorter legend.
    ASSERT_EQ(legend.size(), 12u);
    EXPECT_EQ(legend[10].first, "11");
    EXPECT_EQ(legend[11], (std::pair<std::string, std::string>{"N1", "#C00000"}));
    EXPECT_EQ(legend[0].second, "#ED7D31");  // line colour of its last point (6)
    const QImage img(QString::fromStdString(png->string()));
    EXPECT_LE(img.width(), 960);
    EXPECT_LE(img.height(), 465);
    EXPECT_GT(img.width(), 800);
}

TEST_F(Charts, WatchListLooksYearsUpByAssetKey)
{
    // The workbook spells the asset "12.0" on one sheet and 12 on another;
    // both are key "12".
    const AssetYears years{{"12", {{2024, 2}, {2025, 4}, {2026, 7}}}};
    const auto [png, legend] = _watchlist_trend_png({item("12.0", 7, 4)}, years, m_dir / "k.png");
    ASSERT_TRUE(png);
    ASSERT_EQ(legend.size(), 1u);
    EXPECT_EQ(legend[0].first, "12.0");
    // An asset without any years on record produces no picture, no legend entry and no file.
    const auto [none, empty] = _watchlist_trend_png({item("99", 7, 4)}, years, m_dir / "none.png");
    EXPECT_FALSE(none);
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(fs::exists(m_dir / "none.png"));
}

TEST_F(Charts, DashboardShowsTiersWithFindings)
{
    EXPECT_FALSE(_dashboard_png({{"Repair Required", 0}}, m_dir / "none.png"));
    // "Other" has the largest count, yet the height limit below leaves room for the two known
    // tiers only.
    const auto png = _dashboard_png({{"Repair Immediately", 2}, {"Reference Only", 5}, {"Other", 9}}, m_dir / "d.png");
    ASSERT_TRUE(png);
    const QImage img(QString::fromStdString(png->string()));
    // Two bars: 0.7 + 2 x 0.5 inches high at most, trimmed.
    EXPECT_LE(img.height(), static_cast<int>(1.7 * 150));
    EXPECT_GT(count_colour(img, QColor("#C00000")), 500);
    EXPECT_GT(count_colour(img, QColor("#548235")), 500);
    // No Repair Required findings were passed, so that tier's orange must not appear.
    EXPECT_EQ(count_colour(img, QColor("#ED7D31")), 0);
}

TEST_F(Charts, TrendCard)
{
    EXPECT_FALSE(_asset_trend_card_png("1", "", {}, m_dir / "none.png"));
    // The years passed last set the axis and include 2023, for which the asset has no value.
    const auto png = _asset_trend_card_png("A/1", "Main switchboard", {{2024, 2}, {2025, 5}, {2026, 9}},
                                           m_dir / "card.png", std::vector<int>{2023, 2024, 2025, 2026});
    ASSERT_TRUE(png);
    const QImage img(QString::fromStdString(png->string()));
    EXPECT_EQ(img.size(), QSize(544, 309));
    // The last point (9) is red, the first (2) green.
    EXPECT_GT(count_colour(img, QColor("#C00000")), 50);
    EXPECT_GT(count_colour(img, QColor("#548235")), 50);
}
