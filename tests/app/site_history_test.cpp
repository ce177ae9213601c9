/*
 * Checks how scan history becomes the rows of the site history table, and how the dialog shows
 * them. The first tests hand entries straight to site_history_rows, one opens the dialog on an
 * in-memory history, and the last goes from a JSON file through the main window's menu. Readings
 * are temperature differences held in Celsius and may be missing. Dates arrive as text in several
 * spellings and must be understood before trend, first and last scan can be worked out.
 */
#include "app/site_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMenuBar>
#include <QTableWidget>
#include <QTimer>

#include "app/main_window.h"
#include "fake_job_view.h"
#include "gui_test_support.h"

namespace kvr::app {
namespace {

using analytics::AssetScans;
using analytics::ScanEntry;
using analytics::ScanHistory;

units::Units unit(const char* temp) { return units::Units{temp, "m"}; }

QStringList column(const QTableWidget& grid, int col)
{
    QStringList out;
    for (int r = 0; r < grid.rowCount(); ++r)
        out << grid.item(r, col)->text();
    return out;
}

TEST(SiteHistoryRows, TrendAndLatestReading)
{
    // An entry's second value is the reading under test and may be absent; the third has no
    // bearing on the expected texts.
    struct Case {
        const char* name;
        std::vector<ScanEntry> entries;
        const char* last_dt;
        const char* trend;
        const char* unit;
    };
    // Trend compares the latest reading with the one before it: 12.0 - 11.6 = 0.4 is steady, 12.2
    // - 11.6 = 0.6 is hotter. 11.5 and 12.0 are exact in binary, so their difference is exactly
    // 0.5 and tests the limit itself. A bare dash means that no comparison is possible, and a
    // missing latest reading isn't replaced by an older one.
    const Case cases[] = {
        {"single scan", {{"2024-05-01", 7.25, 40.0}}, "7.2 °C", "—", "C"},
        {"steady within half a degree", {{"2023-05-01", 11.6, 0.0}, {"2024-05-01", 12.0, 0.0}},
         "12.0 °C", "— steady", "C"},
        {"exactly half a degree is steady", {{"2023-05-01", 11.5, 0.0}, {"2024-05-01", 12.0, 0.0}},
         "12.0 °C", "— steady", "C"},
        {"hotter", {{"2023-05-01", 11.6, 0.0}, {"2024-05-01", 12.2, 0.0}}, "12.2 °C", "▲ hotter",
         "C"},
        {"cooler", {{"2023-05-01", 20.0, 0.0}, {"2024-05-01", 3.0, 0.0}}, "3.0 °C", "▼ cooler", "C"},
        {"latest missing", {{"2023-05-01", 20.0, 0.0}, {"2024-05-01", std::nullopt, 0.0}}, "—",
         "—", "C"},
        {"previous missing", {{"2023-05-01", std::nullopt, 0.0}, {"2024-05-01", 2.0, 0.0}},
         "2.0 °C", "—", "C"},
        // A difference is scaled, never shifted by 32.
        {"fahrenheit", {{"2024-05-01", 10.0, 0.0}}, "18.0 °F", "—", "F"},
        {"lower-case unit", {{"2024-05-01", 10.0, 0.0}}, "18.0 °F", "—", "f"},
        {"unknown unit", {{"2024-05-01", 10.0, 0.0}}, "10.0 °C", "—", "K"},
        // Taken in date order whatever the file's order.
        {"file order is not date order",
         {{"2024-03-10", 5.0, 0.0}, {"2023-11-02", 1.0, 0.0}}, "5.0 °C", "▲ hotter", "C"},
        // Day-first spellings: as text 15/03 would sort before 20/01.
        {"day-first dates", {{"20/01/2024", 9.0, 0.0}, {"15/03/2024", 2.0, 0.0}}, "2.0 °C",
         "▼ cooler", "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssetScans assets;
        assets["12"] = c.entries;
        const auto rows = site_history_rows(assets, unit(c.unit));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].scans, static_cast<int>(c.entries.size()));
        EXPECT_EQ(rows[0].last_dt_text, QString::fromUtf8(c.last_dt));
        EXPECT_EQ(rows[0].trend, QString::fromUtf8(c.trend));
    }
}

// Trend outweighs the asset name: Z-1 rises from 1.0 to 9.0 and leads although its name sorts
// last, and B-2 falls and ends the list. A-9 is steady, since by date it goes from 4.1 to 4.0. An
// asset without scans gets no row.
TEST(SiteHistoryRows, DatesShowAsDatesAndRowsOrderHotterFirst)
{
    AssetScans assets;
    assets["B-2"] = {{"2024-01-01", 5.0, 0.0}, {"2024-06-01", 1.0, 0.0}};        // cooler
    assets["A-9"] = {{"15/03/2024", 4.0, 0.0}, {"20/01/2024", 4.1, 0.0}};        // steady
    assets["Z-1"] = {{"2023-11-30", 1.0, 0.0}, {"March 5, 2024", 9.0, 0.0}};     // hotter
    assets["empty"] = {};
    assets["A-1"] = {{"2024-02-02", std::nullopt, 0.0}};
    const auto rows = site_history_rows(assets, unit("C"));
    QStringList order, first, last;
    for (const auto& r : rows) {
        order << r.kvr;
        first << r.first;
        last << r.last;
    }
    EXPECT_EQ(order, (QStringList{"Z-1", "A-1", "A-9", "B-2"}));
    EXPECT_EQ(first, (QStringList{"2023-11-30", "2024-02-02", "2024-01-20", "2024-01-01"}));
    EXPECT_EQ(last, (QStringList{"2024-03-05", "2024-02-02", "2024-03-15", "2024-06-01"}));
}

// Assets 2 and 10 would swap under text order, 7 and 8 add a negative and a missing reading, and
// Ghost Site has an asset but no scans, so the dialog must not offer it.
ScanHistory two_sites()
{
    ScanHistory h;
    h["Riverside"]["10"] = {{"2024-01-01", 3.0, 0.0}, {"2024-06-01", 2.0, 0.0}};
    h["Riverside"]["2"] = {{"2023-01-01", 1.0, 0.0}, {"2023-06-01", 1.0, 0.0},
                           {"2024-01-01", 1.0, 0.0}, {"2024-06-01", 9.5, 0.0}};
    h["Riverside"]["7"] = {{"2024-06-01", -3.0, 0.0}};
    h["Riverside"]["8"] = {{"2024-06-01", std::nullopt, 0.0}};
    h["Alder Mill"]["A"] = {{"2024-02-02", 4.0, 0.0}};
    h["Ghost Site"]["X"] = {};
    return h;
}

TEST(SiteHistoryDialogTest, ShowsASiteAndSortsColumnsByValue)
{
    SiteHistoryDialog d(nullptr, two_sites(), unit("C"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Site History"));
    QStringList sites;
    for (int i = 0; i < d.site_box()->count(); ++i)
        sites << d.site_box()->itemText(i);
    EXPECT_EQ(sites, (QStringList{"Alder Mill", "Riverside"}));
    QTableWidget& g = *d.grid();
    QStringList headers;
    for (int c = 0; c < g.columnCount(); ++c)
        headers << g.horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers,
              (QStringList{"Asset No.", "Scans", "First scan", "Last scan", "Last ΔT", "Trend"}));
    EXPECT_EQ(column(g, 0), QStringList{"A"});

    d.site_box()->setCurrentText(QStringLiteral("Riverside"));
    EXPECT_EQ(column(g, 0), (QStringList{"2", "7", "8", "10"}));
    EXPECT_EQ(column(g, 5), (QStringList{"▲ hotter", "—", "—", "▼ cooler"}));
    // -1 means no column is marked: the opening order is hotter first, not a sort the user chose.
    EXPECT_EQ(g.horizontalHeader()->sortIndicatorSection(), -1);
    const QTableWidgetItem* hot = g.item(0, 5);
    EXPECT_TRUE(hot->font().bold());
    EXPECT_EQ(hot->foreground().color(), QColor(QStringLiteral("#e4572e")));
    EXPECT_FALSE(g.item(3, 5)->font().bold());
    EXPECT_EQ(g.editTriggers(), QAbstractItemView::NoEditTriggers);

    // As numbers: 4 scans after 2, and -3 below an absent reading's place.
    g.sortByColumn(1, Qt::DescendingOrder);
    EXPECT_EQ(column(g, 1), (QStringList{"4", "2", "1", "1"}));
    g.sortByColumn(4, Qt::AscendingOrder);
    EXPECT_EQ(column(g, 4), (QStringList{"—", "-3.0 °C", "2.0 °C", "9.5 °C"}));
}

// As the user opens it: Tools ▸ Site History… over a seeded history file.
TEST(SiteHistoryDialogTest, OpensFromTheMenuInTheChosenUnit)
{
    kvr::test::reset_profile();
    // The test passes no history to the window, so the app has to find this file itself; the
    // folder and file name must match where it looks.
    const QString dir = QDir(kvr::test::test_data_dir()).filePath(QStringLiteral("QuillfenInfraredReporting"));
    QDir().mkpath(dir);
    const QString file = QDir(dir).filePath(QStringLiteral("scan_history.json"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"Plant 4": {"12": [{"date": "2024-05-01", "deltaT": 4.0, "maxt": 40},
                                       {"date": "2025-05-01", "deltaT": 10.0, "maxt": 48}],
                                "13": [7, {"date": "2025-05-01", "deltaT": null, "maxt": 30}]}})");
    }
    // Set before the window exists and through a separate AppSettings, so the unit has to come
    // from the stored profile.
    AppSettings().set(QStringLiteral("regional/temp_unit"), QStringLiteral("F"));
    MainWindow w({}, [](QWidget* parent, bool) { return new kvr::test::FakeJobView(parent); });
    QAction* open = nullptr;
    for (QAction* a : w.menuBar()->findChildren<QAction*>())
        if (a->text() == QStringLiteral("Site History…"))
            open = a;
    ASSERT_TRUE(open);
    QStringList dt, trend, scans;
    QTimer poll;
    // The menu action blocks while the dialog is modal, so this timer reads the grid from inside
    // that event loop. The columns are copied out before reject(), after which trigger() returns
    // and the checks run.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<SiteHistoryDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        poll.stop();
        dt = column(*d->grid(), 4);
        trend = column(*d->grid(), 5);
        scans = column(*d->grid(), 1);
        d->reject();
    });
    poll.start(20);
    open->trigger();
    // The latest 10.0 in Celsius shows as 10.0 × 1.8 = 18.0 °F. The rise from 4.0 makes asset 12
    // hotter, and asset 13's null reading gives dashes.
    EXPECT_EQ(dt, (QStringList{"18.0 °F", "—"}));
    EXPECT_EQ(trend, (QStringList{"▲ hotter", "—"}));
    EXPECT_EQ(scans, (QStringList{"2", "1"}));  // the entry that is no object is left out
    // Removed so that a later test doesn't find this history.
    QFile::remove(file);
}

}  // namespace
}  // namespace kvr::app
