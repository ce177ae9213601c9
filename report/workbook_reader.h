#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/xlsx_reader.h"

// The client's asset-inventory workbook: the job details block above the
// header row, and one row per piece of equipment below it.
namespace kvr::report {

// One asset of the inventory. Every value is text, trimmed and cleaned;
// "" when the column is missing or the cell is empty.
struct InventoryRow {
    std::string kvr;       // asset number, the pairing key
    std::string bldg;      // building
    std::string loc;       // room or location
    std::string label;     // equipment label
    std::string equip;     // equipment type
    std::string make;
    std::string model;
    std::string rating;    // such as "480V, 200A"
    std::string photo;     // IR photo file name, with or without extension
    std::string comments;
    std::string sev;       // severity as typed, 1 to 10
    std::string crit;      // criticality as typed

    static constexpr std::array<std::string_view, 12> keys = {
        "kvr", "bldg", "loc", "label", "equip", "make", "model", "rating", "photo", "comments", "sev", "crit"};
    // The member named by a key of `keys`; nullptr for any other name.
    std::string* field(std::string_view key);
    const std::string* field(std::string_view key) const;

    bool operator==(const InventoryRow&) const = default;
};

// Job details found above the header row, plus what the reader worked out.
struct ReportProperties {
    std::string site_name;
    std::string site_location;
    std::string company;
    std::string contact;
    std::string phone;
    std::string email;
    std::string inspection_date;  // a date cell gives YYYY-MM-DD
    std::string thermographer;
    std::string certification;
    std::string tech_notes;       // the technician's notes for the whole job
    std::string report_title;     // never empty
    int hidden_excluded = 0;      // hidden asset rows left out

    // Keys that later stages add (branding, credentials, the user's
    // overrides), by name.
    std::map<std::string, std::string> extra;
};

struct WorkbookData {
    ReportProperties props;
    std::vector<InventoryRow> rows;  // in sheet order
    std::string sheet_name;          // the sheet the rows came from
    std::size_t header_row = 0;      // 1-based
};

struct ReadExcelOptions {
    // The year that ranks year-named sheets; the clock's year when unset.
    std::optional<int> current_year;
    // Where the two diagnostic lines go; standard output when null.
    std::ostream* diagnostics = nullptr;
};

// The most asset rows one report holds (its inventory table alone would run
// past 1,500 pages).
inline constexpr std::size_t kMaxAssets = 50000;

// Reads the inventory. Throws kvr::UserError when the file cannot be read as
// a workbook (see XlsxWorkbook::open), when no sheet has a header row, when
// the header row has no asset-number column, and when the sheet lists more
// than kMaxAssets assets. Any thread may call it.
WorkbookData read_excel(const std::filesystem::path& path, const ReadExcelOptions& options = {});
// The same on a workbook already open, so the build reads the file once for
// the inventory and the analytics.
WorkbookData read_excel(office::XlsxWorkbook& workbook, const ReadExcelOptions& options = {});

// Each column's header as a new inventory spells it (the first name the
// reader takes for the column), in InventoryRow::keys order.
const std::array<std::string_view, 12>& inventory_headers();

// The text with typographic dashes, quotes, ellipses and invisible spaces
// replaced by plain characters; everything else unchanged.
std::string clean_text(std::string_view value);
// A cell's text (see office::to_text), cleaned; "" for an empty cell.
std::string clean_text(const office::Cell& cell);

// "Repaired on Site", "Repair Immediately", "Repair Required",
// "Potential Problem" or "Reference Only" from the workbook's severity
// (1 to 10) and the comments; crit is accepted and not used.
std::string fault_label(std::string_view sev, std::string_view crit, std::string_view comments);
// "#RRGGBB" of a fault label; green for any other text.
std::string fault_color(std::string_view label);

// True when the row is hidden (by the user or a filter) or its height is
// set to 0 or less.
bool row_hidden(const office::Sheet& sheet, std::size_t row);

}  // namespace kvr::report
