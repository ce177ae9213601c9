#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/severity.h"
#include "base/units.h"
#include "office/template_value.h"
#include "report/build_findings.h"
#include "report/optional_step.h"
#include "report/workbook_reader.h"

// The variables the three Word templates receive (front matter, one
// inspection sheet per photograph, back matter), the rules that match
// findings to inventory rows for them, and the rendering of one sheet.
// Nothing here keeps state between calls; any thread may call these
// functions (sheet pictures with markers need a QGuiApplication for text).
namespace kvr::report {

namespace fs = std::filesystem;

// Width of each of the two photographs of an inspection sheet.
inline constexpr double IR_MM = 88.0;
// Each photograph fits a frame IR_MM wide and this high (4:3), keeping its
// aspect: a portrait daylight picture or a tall thermal frame is narrower,
// never taller, so a sheet stays one page whatever the pictures' shapes.
inline constexpr double IR_FRAME_HIGH_MM = IR_MM * 3.0 / 4.0;

// The width (mm) at which a picture of width x height pixels fits a frame of
// frame_w x frame_h mm with its aspect kept; frame_w for an unknown size.
double fit_width_mm(int width, int height, double frame_w, double frame_h);

using analytics::POTENTIAL_PROBLEM;
using analytics::REFERENCE_ONLY;
using analytics::REPAIR_IMMEDIATELY;
using analytics::REPAIR_REQUIRED;
using analytics::REPAIRED_ON_SITE;

// Repair tiers, worst first.
inline constexpr std::string_view REPAIR_LABELS[] = {REPAIR_IMMEDIATELY, REPAIR_REQUIRED, POTENTIAL_PROBLEM};
// The tiers of the severity breakdown, worst first.
inline constexpr std::string_view _TIER_ORDER[] = {REPAIR_IMMEDIATELY, REPAIR_REQUIRED, POTENTIAL_PROBLEM,
                                                   REFERENCE_ONLY};

// Six hex digits of a tier label, looked up trimmed and lower-cased; "C00000"
// for any other label, the empty one included.
std::string _fault_color(std::string_view label);
bool is_repair_label(std::string_view label);
// True for the placeholder labels inventories use ("", "-", "NA", "TBD", ...).
bool _is_junk_label(std::string_view label);

// The P-scale tier label of a delta-T (°C); nothing when absent or not finite.
std::optional<std::string> fault_from_deltaT(std::optional<double> dt);
// The tier of a finding: its delta-T's, else fault_label() of its paired row
// (an unpaired finding has an empty row: "Potential Problem").
std::string finding_fault(const ReportFinding& finding);

// A report property by key: a key present in props.extra (branding, the
// user's overrides) wins over the workbook's member of that name; "" when
// neither has it.
std::string prop_text(const ReportProperties& props, std::string_view key);

// (name, certification line) from the properties "thermographer" and
// "certification".
std::pair<std::string, std::string> split_thermographer(const ReportProperties& props);

// An equipment label cut for the sheet's heading: up to 52 characters as is,
// longer ones their first 50 characters, trailing blanks removed, and "…".
// Counts characters, not bytes.
std::string _cut_label(std::string_view label);

// ------------------------------------------------------------ matching

// The finding shown for a flagged row, or nullptr: by the row's photo name
// among the stems, else by a paired row with the same asset number and
// label, else by the camera field "Label".
const ReportFinding* _find_for(const InventoryRow& row, const std::vector<ReportFinding>& findings);

// Resolves inventory rows to findings for the back matter without ever
// pairing by an asset number or label that several rows share.
class FindingResolver {
public:
    // `rows`: the rows that will be resolved (their counts decide which
    // numbers and labels are unique); null counts every one as unique.
    FindingResolver(const std::vector<ReportFinding>& findings, const std::vector<InventoryRow>* rows);

    // The finding of a row, or nullptr. `row_index` is the row's position in
    // the rows the findings were paired against (ReportFinding::row_index);
    // without it the row cannot be matched by identity.
    const ReportFinding* resolve(const InventoryRow& row, std::optional<std::size_t> row_index = {}) const;
    // 1-based position of a finding among the findings (its sheet number);
    // 0 for an object that is not one of them.
    std::size_t position(const ReportFinding& finding) const;

private:
    const std::vector<ReportFinding>* m_findings;
    std::map<std::size_t, std::size_t> m_by_row;
    std::map<std::string, std::size_t> m_by_kvr;
    std::map<std::string, std::size_t> m_by_stem;
    std::map<std::string, std::size_t> m_by_label;
    std::map<std::string, int> m_kvr_count;
    std::map<std::string, int> m_label_count;
    bool m_counted = false;
};
FindingResolver _finding_resolver(const std::vector<ReportFinding>& findings,
                                  const std::vector<InventoryRow>* rows = nullptr);

// ------------------------------------------------------------ repair summary

struct RepairRow {
    int no = 0;
    InventoryRow _row;  // for the severity matrix chart only, never given to a template
    std::string kvr;
    std::string loc;
    std::string label;
    std::string maxt;
    std::string problem;
    std::string recommend;
    std::string comments;
    std::string page;
    std::string severity;
    office::RichText severity_rt;
    std::optional<std::string> anchor;  // set by the build

    // The template record: every field but _row; anchor only when set.
    office::Value to_value() const;
};

struct RepairSummary {
    std::vector<RepairRow> repair;        // numbered, worst tier first
    std::vector<InventoryRow> reference;  // flagged rows rated below a repair tier
};

// Page text of a finding's sheet ("" when unknown).
using SheetPage = std::function<std::string(const ReportFinding&)>;

// The numbered repair list over the included rows that name a photograph;
// each finding is taken by its first row only.
RepairSummary _repair_summary_rows(const std::vector<InventoryRow>& rows, const std::vector<ReportFinding>& findings,
                                   const SheetPage& sheet_page = {},
                                   const std::optional<units::Units>& units = {});

// ------------------------------------------------------------ front matter

// One Table of Contents line; name_rt is the entry name at 10.5 pt.
struct TocRow {
    std::string name;
    std::string page;
};
office::Value toc_value(const TocRow& row);

// The counts of the report, the one source of every count the cover letter,
// the summary, the conclusion and the analytics section print. Each finding
// is counted in exactly one of repaired_on_site (its sheet rating, or the
// camera's Recommendation/Action for the finding of a row that names a
// photograph), flagged_count (a repair tier) and reference_count (any other
// tier), so those three add up to documented_count.
struct FrontCounts {
    int flagged_count = 0;
    int documented_count = 0;
    int reference_count = 0;
    int repaired_on_site = 0;
    int requiring_repair = 0;
    // Findings per tier of _TIER_ORDER, those repaired on site left out.
    std::map<std::string, int> by_tier;
};
FrontCounts front_counts(const std::vector<InventoryRow>& rows, const std::vector<ReportFinding>& findings);

// Pictures of the front matter; empty paths mean none. front_context()
// fills them from the branding store when not given.
struct FrontImages {
    std::optional<fs::path> logo{};
    std::optional<fs::path> signature{};
};

// The front template's variables. `rows` are the included rows, `findings`
// all findings of the build.
office::Context front_context(const ReportProperties& props, const std::vector<InventoryRow>& rows,
                              const std::vector<ReportFinding>& findings, const std::vector<TocRow>& toc_rows,
                              const std::optional<units::Units>& units = {}, const FrontImages& images = {});

// ------------------------------------------------------------ sheet

struct SheetOptions {
    double ir_mm = IR_MM;
    // Where the sheet's pictures are written; the system temporary folder
    // when empty.
    fs::path img_dir{};
    std::optional<units::Units> units{};
    // The asset's severity trend card, when the build drew one.
    std::optional<fs::path> trend_png{};
    // The watermark of the thermal pictures; the branding store's overlay
    // logo when absent, none when empty.
    std::optional<fs::path> overlay_logo{};
    // The template a broken-tag message names: the combined template the
    // user edits when the sheet template was cut from it; the sheet
    // template itself when empty.
    fs::path explain_as{};
    // Where a thermal picture placed without its markers is noted; standard
    // output when empty. Called on the thread drawing the sheet.
    NoteLogFn note{};
};

// One inspection sheet's variables; writes the sheet's pictures (overlay and
// Word-clean copies) into opts.img_dir. Never throws for a photograph that
// cannot be decoded: its picture falls back or stays "".
office::Context sheet_context(const ReportFinding& finding, const ReportProperties& props,
                              const SheetOptions& opts = {});

// Renders one sheet from `sheet_tpl` into `out_docx` (pictures beside it) and
// returns out_docx. Throws kvr::UserError for a missing or broken template
// (the message names it) and office::ZipError when out_docx cannot be
// written. opts.img_dir is ignored: the pictures go beside out_docx.
fs::path render_sheet_docx(const ReportFinding& finding, const ReportProperties& props, const fs::path& out_docx,
                           const fs::path& sheet_tpl, const SheetOptions& opts = {});

// A copy of an image that Word accepts: decoded and encoded again as a plain
// baseline JPEG (quality 92, no metadata) named "img_<base>_<unique>.jpg" in
// out_dir (the system temporary folder when empty). Returns the given path
// unchanged when it is empty, missing or cannot be decoded or written.
fs::path _clean_for_word(const fs::path& image, const fs::path& out_dir = {});

// The (column, row) of the first hottest finite pixel in row-major order.
std::optional<std::pair<int, int>> hottest_pixel(const decode::TempMatrix& m);

// What the thermal picture of a photograph without edited markers shows, so
// that picture and Readings table agree: the camera's own box (Bx1) and spot
// (Sp1) where the camera measured them; without a camera spot, a spot on the
// hottest pixel, whose value `sp1` then carries for the table. A camera spot
// reading without a known place is drawn only when it is the hottest pixel's.
struct PictureMarkers {
    std::vector<analyzer::Marker> markers;
    std::optional<double> sp1;  // the hottest pixel's value, when it is the spot
};
PictureMarkers unedited_markers(const decode::Finding& f, const decode::TempMatrix& field);

// ------------------------------------------------------------ back matter

// The back template's variables. `pages` and `kvrs` are aligned with `rows`
// and may be shorter (missing entries: "" page, the row's asset number).
office::Context back_context(const ReportProperties& props, const std::vector<InventoryRow>& rows,
                             const std::vector<std::string>& pages = {}, const std::vector<std::string>& kvrs = {});

// Page, anchor and asset number of every included row of the inventory, as
// the back matter shows them, and the rows whose photograph carries another
// asset number than the workbook.
struct InventoryLinks {
    std::vector<std::string> pages;
    std::vector<std::string> kvrs;
    std::vector<std::string> anchors;  // "irsheet_<n>" or ""
    struct Mismatch {
        std::string stem;
        std::string photo_kvr;
        std::string row_kvr;
    };
    std::vector<Mismatch> mismatches;
};
// `row_indices[k]` is the position of rows[k] among the rows the findings
// were paired against (may be shorter: no identity match for the rest).
InventoryLinks inventory_links(const std::vector<InventoryRow>& rows, const std::vector<std::size_t>& row_indices,
                               const std::vector<ReportFinding>& findings, const SheetPage& sheet_page);

}  // namespace kvr::report
