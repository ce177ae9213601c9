#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "analytics/analytics.h"
#include "base/units.h"

// The site history's data: "scan_history.json" as read for the Site History
// window, and the grid rows of one site. Qt Core only, so the reading can be
// fuzzed without the window.
namespace kvr::app {

// One grid row. Dates are shown as YYYY-MM-DD when they read as dates, else
// as stored.
struct SiteHistoryRow {
    QString kvr;
    int scans = 0;
    QString first;
    QString last;
    std::optional<double> last_deltaT;  // °C
    QString last_dt_text;               // in the chosen unit, "—" when absent
    QString trend;                      // "▲ hotter", "▼ cooler", "— steady" or "—"
    int order = 1;                      // 0 hotter, 1 steady or none, 2 cooler
};

// The rows of one site: each asset's entries ordered by date (spellings that
// do not read as dates keep their text order, before the dates), assets
// without entries left out, hotter first, then steady and untrended, then
// cooler, each by asset number.
std::vector<SiteHistoryRow> site_history_rows(const analytics::AssetScans& assets,
                                              const units::Units& units);

// Reads "scan_history.json" for this window and the menu's emptiness check
// (one reading for both): empty when the file is missing or not a JSON
// object; sites, assets and entries that are not shaped like history are
// left out. Built for large files (the engine's reader keeps the file's key
// order, which costs quadratic time on sites with many thousand assets).
analytics::ScanHistory load_site_history(const QString& path);

// The sites that hold at least one scan, sorted by name; the dialog offers
// these and the main window opens it only when there is one.
std::vector<QString> history_sites(const analytics::ScanHistory& history);

}  // namespace kvr::app
