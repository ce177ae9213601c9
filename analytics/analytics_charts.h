#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/chart_canvas.h"

// The charts of the report's analytics section and of the inspection
// sheets: the findings dashboard, the year-over-year watch-list chart and
// the per-asset trend card, drawn with QPainter into PNG files. Each
// returns nothing when it has nothing to draw or the file cannot be
// written. Any thread may call them (each draws on its own picture).
namespace kvr::analytics {

// Bar colours of the tiers, worst first.
inline constexpr std::pair<const char*, const char*> TIER_HEX[] = {
    {"Repair Immediately", "#C00000"},
    {"Repair Required", "#ED7D31"},
    {"Potential Problem", "#BF9000"},
    {"Reference Only", "#548235"},
};

// One asset of the watch-list chart: a worsened asset of the trend, or an
// asset at repair-level severity added by the build (no `prev` then).
struct ChartItem {
    std::string kvr;
    std::string label;
    std::string loc;
    double cur = 0;
    std::optional<double> prev;
    double change = 0;
    std::optional<std::string> anchor;  // "irsheet_<n>" of its sheet
};

// Asset number and line colour (#RRGGBB) of each asset drawn, in drawing
// order.
using ChartLegend = std::vector<std::pair<std::string, std::string>>;

// Every year with a severity for any asset (only the assets of `keys` when
// given), ascending; one future year is added when that gives one or two.
std::vector<int> _trend_year_window(const AssetYears& years, const std::optional<std::set<std::string>>& keys = {});

// Horizontal bars of the tiers with findings, worst at the top. `counts`:
// findings per tier label (tiers of TIER_HEX only are drawn).
std::optional<std::filesystem::path> _dashboard_png(const std::map<std::string, int>& counts,
                                                    const std::filesystem::path& out, const ChartFonts& fonts = {});

// One line per item (the first 12) over the window; assets with a single
// year are dots beside each other. Without a window, the window of the
// items' keys. Nothing and an empty legend when no item has a point.
std::pair<std::optional<std::filesystem::path>, ChartLegend> _watchlist_trend_png(
    const std::vector<ChartItem>& items, const AssetYears& years, const std::filesystem::path& out,
    const std::optional<std::vector<int>>& window = {}, const ChartFonts& fonts = {});

// The small severity history of one asset for its inspection sheet.
// Nothing when the asset has no year.
std::optional<std::filesystem::path> _asset_trend_card_png(const std::string& kvr, const std::string& label,
                                                           const std::map<int, double>& years,
                                                           const std::filesystem::path& out,
                                                           const std::optional<std::vector<int>>& window = {},
                                                           const ChartFonts& fonts = {});

// "<asset>  ·  <label>" (or the asset alone), cut to 28 characters and "…"
// when longer than 30 characters.
std::string _trend_card_title(const std::string& kvr, const std::string& label);

// A value of the 1-10 scale as printed: "7", "6.5".
std::string _legend_num(double v);

}  // namespace kvr::analytics
