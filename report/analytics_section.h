#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/analytics_charts.h"
#include "analytics/calendar.h"
#include "base/units.h"
#include "report/build_findings.h"
#include "report/optional_step.h"
#include "report/report_contexts.h"
#include "report/workbook_reader.h"

// The management summary of the report: a Word document written from
// scratch (findings at a glance, severity matrix, repair summary, year over
// year, risk, re-inspection, notes, company summary, severity model and the
// job type's closing block), appended to the front matter as its own
// section. Any thread may call (charts need a QGuiApplication).
namespace kvr::report {

namespace fs = std::filesystem;

// The trend with what the build adds to it.
struct AnalyticsTrend {
    analytics::Trend trend;
    std::optional<int> prior_year;
    std::optional<int> cur_year;
    analytics::AssetYears asset_years;
    std::vector<analytics::ChartItem> chartlist;
    // Asset key -> "irsheet_<n>" of the first sheet of that asset.
    std::map<std::string, std::string> anchors;
};

struct AnalyticsSectionInput {
    AnalyticsTrend trend;
    int nfpa_rows = 0;  // re-inspection rows (findings in a repair tier)
    ReportProperties props;
    const std::vector<ReportFinding>* findings = nullptr;
    int assets_scanned = 0;
    // The report's counts (front_counts over the included rows); counted
    // over the findings alone when absent.
    std::optional<FrontCounts> counts;
    fs::path parts_dir;  // chart pictures; the folder of out_docx when empty
    std::vector<RepairRow> repair_rows;
    std::vector<InventoryRow> reference_rows;
    // The calendar file's name when it was written beside the report; no
    // download link without it.
    std::optional<std::string> ics_name;
    // Host of the web calendar; no web calendar link when empty.
    std::string gcal_host = "calendar.google.com";
    analytics::ChartFonts fonts;
    // Where a chart left out is noted; standard output when empty.
    NoteLogFn log;
};

// Months until the recommended re-inspection: 12, or 24 when there is
// nothing to repair and the reporting standard does not cite NFPA 70B
// (which calls for infrared inspection at least every 12 months).
int reinspection_months(int nfpa_rows, const ReportProperties& props);

// Writes the section to out_docx and returns it; nothing (and no file) when
// there are no findings, no prior year and no re-inspection rows. Throws
// std::runtime_error when the document cannot be written.
std::optional<fs::path> render_analytics_section(const fs::path& out_docx, const AnalyticsSectionInput& input);

// The contractor and client details of the re-inspection reminder.
analytics::ReinspectionEvent calendar_event(const ReportProperties& props);

// The repair summary with each row's anchor taken from `anchors` (asset key
// -> "irsheet_<n>").
RepairSummary _analytics_repair_rows(const std::vector<InventoryRow>& included,
                                     const std::vector<ReportFinding>& findings, const SheetPage& sheet_page,
                                     const std::optional<units::Units>& units,
                                     const std::map<std::string, std::string>& anchors);

// The analytics of a draft from the open workbook: trend against the prior
// year, year history, sheet anchors, the chart list, re-inspection and
// repair rows (without pages). Draws the trend card of every finding whose
// asset has severities in two or more years into `work` (named by a cleaned
// asset key and the finding's position) and sets trend_cards[i] for it;
// `trend_cards` is resized to the findings.
AnalyticsSectionInput _analytics_input(office::XlsxWorkbook& workbook, const std::vector<InventoryRow>& included,
                                       const std::vector<ReportFinding>& findings, const ReportProperties& props,
                                       const std::optional<units::Units>& units, const fs::path& work,
                                       std::vector<std::optional<fs::path>>& trend_cards);

// The text of every paragraph whose first run is bold at 15 pt (the
// section's headings), in order; none for a missing or unreadable file.
std::vector<std::string> _analytics_headings(const fs::path& docx);

// File names (decoded) of the calendar files a Word document links to; none
// when the document cannot be read.
std::vector<std::string> linked_calendar_files(const fs::path& docx);

// Copies the calendar files the draft links to (found beside it) into
// `to_folder`, so that a report saved elsewhere keeps a working download
// link. Returns the names that could not be copied; never throws.
std::vector<std::string> carry_calendar_files(const fs::path& draft_docx, const fs::path& to_folder);

}  // namespace kvr::report
