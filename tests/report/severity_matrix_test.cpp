/*
 * Checks how inventory rows become numbered dots on a severity and criticality chart. Each marker
 * test builds rows from text scores, passes them in with optional labels and reference rows, and
 * inspects the markers that come back. The legend test feeds such markers on to the legend
 * function, and the picture test follows the path down to a PNG on disk. Only that picture test
 * starts the Qt application first; the others compare plain numbers and text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <QGuiApplication>
#include <QImage>

#include "report/severity_matrix.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr::report;
using kvr::test::TempDir;

namespace {

// Qt keeps a reference to argc and uses the argv pointers later, so they are static and outlive
// this call. The application is never deleted here, and a second call finds the instance and does
// nothing.
void gui()
{
    static int argc = 1;
    static char name[] = "severity_matrix_test";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance())
        new QGuiApplication(argc, argv);
}

// Scores go in as text, so a test can pass "N/A" or " 9 " exactly as it stands.
InventoryRow at(const std::string& sev, const std::string& crit, const std::string& kvr = "")
{
    InventoryRow r;
    r.kvr = kvr;
    r.sev = sev;
    r.crit = crit;
    return r;
}

}  // namespace

TEST(SeverityMatrix, SharedCellsFormARing)
{
    const auto m = _severity_matrix_markers({at("7", "8"), at("7", "8"), at("7", "8")}, std::nullopt, {});
    ASSERT_EQ(m.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        // Markers sharing a cell sit 0.3 from its centre at equal angles. For j = 1 the angle is
        // 120 degrees, which gives x = 6.85 and y of about 8.26.
        const double a = 2 * std::numbers::pi * j / 3;
        EXPECT_NEAR(m[j].x, 7 + 0.3 * std::cos(a), 1e-9);
        EXPECT_NEAR(m[j].y, 8 + 0.3 * std::sin(a), 1e-9);
        EXPECT_EQ(m[j].text, std::to_string(j + 1));
    }
    // 2.5 rounds to cell 2, 3.4 to cell 3: no ring, exact places.
    const auto apart = _severity_matrix_markers({at("2.5", "5"), at("3.4", "5")}, std::nullopt, {});
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_EQ(apart[0].x, 2.5);
    EXPECT_EQ(apart[1].x, 3.4);
    EXPECT_EQ(apart[0].y, 5);
}

TEST(SeverityMatrix, OnlyValuesOnTheAxesArePlotted)
{
    // Rows the chart cannot place are left out without shifting the labels
    // of the rows after them.
    const std::vector<InventoryRow> flagged = {at("N/A", "5", "a"), at("nan", "5", "b"), at("inf", "5", "c"),
                                               at("0", "5", "d"),   at("12", "5", "e"),  at("5", "70", "f"),
                                               at("", "5", "g"),    at("6", "4", "h"),   at(" 9 ", "10", "i")};
    // Runs parallel to flagged. Only the rows at indexes 7 and 8 lie on the axes, so the labels
    // "8" and "10" must come out.
    const std::vector<std::string> labels = {"1", "2", "3", "4", "5", "6", "7", "8", "10"};
    const auto m = _severity_matrix_markers(flagged, labels, {at("2", "2", "ref"), at("-1", "2", "bad ref")});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].text, "8");
    EXPECT_EQ(m[0].text_pt, 8);
    EXPECT_EQ(m[1].text, "10");
    EXPECT_EQ(m[1].text_pt, 7);
    EXPECT_FALSE(m[2].repair);
    // For a reference marker, source counts within the reference rows, where "ref" is 0; it does
    // not continue after the nine repair rows.
    EXPECT_EQ(m[2].source, 0u);

    // Without labels, plotted repair items are numbered in plotted order.
    const auto numbered = _severity_matrix_markers({at("N/A", "1"), at("3", "3"), at("4", "4")}, std::nullopt, {});
    ASSERT_EQ(numbered.size(), 2u);
    EXPECT_EQ(numbered[0].text, "1");
    EXPECT_EQ(numbered[1].text, "2");
}

TEST(SeverityMatrix, PictureAndPlottedRows)
{
    gui();
    TempDir dir;
    const auto [png, plotted] =
        severity_matrix_png({at("8", "9", "A"), at("n/a", "1", "B")}, dir / "m.png", std::nullopt, {at("0", "0", "R")});
    ASSERT_EQ(plotted.size(), 1u);
    EXPECT_EQ(plotted[0].kvr, "A");
    const QImage img(QString::fromStdString(png.string()));
    EXPECT_EQ(img.size(), QSize(1140, 810));
    const auto [png2, plotted2] =
        severity_matrix_png({at("8", "9", "A")}, dir / "m2.png", std::nullopt, {at("3", "2", "R")});
    ASSERT_EQ(plotted2.size(), 2u);
    EXPECT_EQ(plotted2[1].kvr, "R");
}

TEST(SeverityMatrix, LegendNamesReferenceDotsOnlyWhenPlotted)
{
    // A reference row that is not plotted adds no "Reference only" entry.
    EXPECT_EQ(_severity_matrix_legend(_severity_matrix_markers({at("8", "9")}, std::nullopt, {at("0", "0")})).size(),
              5u);
    const auto six = _severity_matrix_legend(_severity_matrix_markers({at("8", "9")}, std::nullopt, {at("3", "2")}));
    ASSERT_EQ(six.size(), 6u);
    EXPECT_EQ(six.back(), "Reference only");
    EXPECT_EQ(six.front(), "Low (\u2264 3)");
}

TEST(SeverityMatrix, RiskLevels)
{
    struct Case {
        double score;
        const char* colour;
    };
    // 3 shares the colour of 1 while 3.5 does not, so the limit itself belongs to the lower level.
    for (const Case& c : {Case{1, "#548235"}, Case{3, "#548235"}, Case{3.5, "#9bbf3a"}, Case{6, "#f2d600"},
                          Case{7.5, "#ED7D31"}, Case{8, "#C00000"}}) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(_matrix_risk(c.score).first, c.colour);
    }
}
