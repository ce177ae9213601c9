#pragma once

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/ordered_map.hpp>

#include <QDate>

#include "analytics/severity.h"
#include "decode/finding.h"
#include "office/xlsx_reader.h"

// Maintenance logic over the inventory: asset keys, the P-scale, trend
// against the prior year, re-inspection intervals and the per-site scan
// history. No user interface and no settings: callers pass plain values.
// Every function may be called from any thread; the files are read and
// written whole, without locking.
namespace kvr::analytics {

namespace fs = std::filesystem;

// ---- Asset keys -----------------------------------------------------------

// Asset numbers arrive as numbers or text (12, 12.0, "12", "12.00"); the key
// makes them compare equal. "" for null, booleans and empty text; whole
// floats give their integer digits; text of digits, a point and zeros only
// loses the point and zeros; other text is trimmed.
std::string _kvr_key(const nlohmann::json& value);
std::string _kvr_key(const office::Cell& cell);

// ---- Severity from delta-T --------------------------------------------------

struct PScaleRow {
    double threshold;  // applies when delta-T (°C) is strictly greater
    const char* p;
    int severity;
    const char* label;
    const char* color;  // six hex digits, no '#'
};
// Tried top to bottom; the last row applies to everything else.
inline constexpr PScaleRow P_SCALE[] = {
    {40, "P5", 10, REPAIR_IMMEDIATELY, COLOR_IMMEDIATE},
    {20, "P4", 8, REPAIR_IMMEDIATELY, COLOR_IMMEDIATE},
    {10, "P3", 6, REPAIR_REQUIRED, COLOR_REQUIRED},
    {5, "P2", 4, POTENTIAL_PROBLEM, COLOR_POTENTIAL},
    {-std::numeric_limits<double>::infinity(), "P1", 2, REFERENCE_ONLY, COLOR_REFERENCE},
};

struct SeverityResult {
    std::string p;
    int severity = 0;
    std::string label;
    std::string color;
    double deltaT = 0;

    bool operator==(const SeverityResult&) const = default;
};
void to_json(nlohmann::json& j, const SeverityResult& s);

// Nothing for an absent or non-finite delta-T, or text that is not a number.
std::optional<SeverityResult> severity_from_deltaT(std::optional<double> dt);
std::optional<SeverityResult> severity_from_deltaT(std::string_view dt);

// "#C00000" from 8, "#ED7D31" from 6, "#BF9000" from 4, else "#548235".
std::string sev_band_color(double v);

// ---- Re-inspection intervals ----------------------------------------------

struct NfpaInterval {
    std::string label;  // "3 months"
    long long days = 0;  // 0 means immediate

    bool operator==(const NfpaInterval&) const = default;
};
// Tier label -> interval, in a stable order.
using NfpaTable = std::vector<std::pair<std::string, NfpaInterval>>;

const NfpaTable& NFPA_DEFAULTS();
// "nfpa_intervals.json" in the given per-user data folder (the caller knows
// the folder, so the analytics stay free of the branding store).
fs::path nfpa_config_file(const fs::path& data_dir);
// The defaults merged with the configuration file, read on every call. Each
// tier in the file replaces its whole default entry, new tiers are added and
// an empty object ({}) clears a tier so that it falls back. A file that is
// missing, unreadable, not JSON or not an object leaves the defaults; an
// entry that is not {"label": text, "days": whole number >= 0} is ignored.
NfpaTable load_nfpa_config(const fs::path& file);
// The tier's entry; a missing tier falls back to "Reference Only", then to
// {"12 months", 365}.
NfpaInterval nfpa_interval(std::string_view tier, const NfpaTable& table);

// ---- Dates ----------------------------------------------------------------

// Text trimmed and tried against the usual spellings, month first for
// ambiguous numeric dates (03/04/2026 is 4 March); nothing when none fits.
std::optional<QDate> _parse_date(std::string_view text);
// A date cell gives its date; a text cell is parsed; anything else nothing.
std::optional<QDate> _parse_date(const office::Cell& cell);

// The inspection date (today when it does not parse) plus the days, as
// YYYY-MM-DD. Null or 0 days adds nothing, a fractional number is
// truncated; text that is not a whole number (or a boolean) gives "".
std::string next_due(std::string_view inspection_date, const nlohmann::json& days);

// ---- Workbook ------------------------------------------------------------

// The largest 19xx/20xx number anywhere in a sheet name
// ("Inventory 2024-2025" -> 2025); 0 when there is none.
int _year_in(std::string_view sheet_name);
// The 1-based header row of a year sheet (rows 1-60, columns 1-22), or
// nothing.
std::optional<std::size_t> _find_header(const office::Sheet& sheet);
// Hidden by the user or a filter, or a set height of 0 or less.
bool _row_hidden(const office::Sheet& sheet, std::size_t row);
// A numeric cell or numeric text truncated toward zero (7.9 -> 7); nothing
// for anything else (booleans, dates, other text, non-finite numbers).
std::optional<long long> _num(const office::Cell& cell);
std::optional<long long> _num(std::string_view text);

struct PriorEntry {
    std::optional<long long> sev;
    std::optional<long long> crit;
    std::string label;
    std::string loc;

    bool operator==(const PriorEntry&) const = default;
};
// Asset key -> last year's entry.
using PriorMap = std::map<std::string, PriorEntry>;

// The newest year sheet is this year's; the prior year is the next newest
// sheet that yields at least one asset. Empty when the workbook cannot be
// opened or has fewer than two year sheets.
PriorMap read_prior_year(const fs::path& workbook);
// The same on a workbook already open (the build reads the file once).
PriorMap read_prior_year(office::XlsxWorkbook& workbook);

// Asset key -> (year -> severity), from every year sheet with an asset and a
// severity column; the first value read for a year wins. Empty when the
// workbook cannot be opened; a year sheet that cannot be read takes no part.
using AssetYears = std::map<std::string, std::map<int, double>>;
AssetYears read_year_asset_sevs(const fs::path& workbook);
AssetYears read_year_asset_sevs(office::XlsxWorkbook& workbook);

// (second newest, newest) year among the sheet names; the first is absent
// with a single year, both without any year or when the file cannot be
// opened.
std::pair<std::optional<int>, std::optional<int>> year_pair(const fs::path& workbook);
std::pair<std::optional<int>, std::optional<int>> year_pair(const office::XlsxWorkbook& workbook);

// ---- Trend ----------------------------------------------------------------

// What the trend needs of a current inventory row (all text, as read).
struct TrendRow {
    std::string kvr;
    std::string sev;
    std::string label;
    std::string loc;
};

struct TrendItem {
    std::string kvr;
    std::string loc;
    std::string label;
    long long prev = 0;
    long long cur = 0;
    long long change = 0;
    std::string status;  // "worsened", "improved" or "unchanged"

    bool operator==(const TrendItem&) const = default;
};

struct TrendCounts {
    int worsened = 0;
    int improved = 0;
    int unchanged = 0;
    int new_ = 0;  // "new" in JSON
};

struct Trend {
    TrendCounts counts;
    std::vector<TrendItem> watchlist;      // worsened, largest increase first
    std::vector<TrendItem> compared_list;  // worsened, unchanged, improved
    int compared = 0;
    bool has_prior = false;
};
void to_json(nlohmann::json& j, const TrendItem& t);
void to_json(nlohmann::json& j, const Trend& t);

// The first row of each asset with a whole-number severity is compared with
// its prior entry; assets without a prior severity count as new.
Trend compute_trend(const std::vector<TrendRow>& rows, const PriorMap& prior);

// Any row type with text members kvr, sev, label and loc (the inventory row).
template <class Row>
Trend compute_trend(const std::vector<Row>& rows, const PriorMap& prior)
{
    std::vector<TrendRow> slim;
    slim.reserve(rows.size());
    for (const Row& r : rows)
        slim.push_back({r.kvr, r.sev, r.label, r.loc});
    return compute_trend(slim, prior);
}

// ---- Scan history ---------------------------------------------------------

struct ScanEntry {
    std::string date;  // YYYY-MM-DD
    std::optional<double> deltaT;
    std::optional<double> maxt;

    bool operator==(const ScanEntry&) const = default;
};
// Asset number -> entries in recording order; site -> assets. Both keep the
// file's order.
using AssetScans = nlohmann::ordered_map<std::string, std::vector<ScanEntry>>;
using ScanHistory = nlohmann::ordered_map<std::string, AssetScans>;

void to_json(nlohmann::ordered_json& j, const ScanEntry& e);
nlohmann::ordered_json scan_history_json(const ScanHistory& history);

// "scan_history.json" in the per-user data folder.
// "scan_history.json" in the given per-user data folder.
fs::path scan_history_file(const fs::path& data_dir);
// Empty when the file is missing or not a JSON object; parts that are not
// shaped like history (a site that is not an object, an entry that is not
// an object) are left out.
ScanHistory load_scan_history(const fs::path& file);

// Adds one entry per finding with an asset number under the site ("Unknown
// Site" when empty) and the date (today when empty), replacing that asset's
// entries of the same date; writes the whole file atomically and returns the
// updated history. Throws std::runtime_error naming the file and the reason
// when it cannot be written, the earlier file then unchanged.
ScanHistory record_scan_history(std::string_view site, const std::vector<decode::Finding>& findings,
                                std::string_view date, const fs::path& file);

}  // namespace kvr::analytics
