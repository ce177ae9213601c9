#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/units.h"
#include "report/build_findings.h"
#include "report/company_info.h"
#include "report/pdf_convert.h"
#include "report/report_contexts.h"
#include "report/template_sources.h"

// The report build in two stages: the draft (build_parts) fills the front
// matter, one inspection sheet per photograph and the back matter and
// merges them into "<name>.docx" beside the chosen "<name>.pdf"; the user
// may edit it, then assemble() turns it into the PDF. Each stage works in
// its own temporary folder and leaves none behind. Both run on the caller's
// thread (a worker in the application); log and progress are called there.
namespace kvr::report {

inline constexpr const char* REVIEW_NAME = "Report_review.docx";

using ProgressFn = std::function<void(int)>;

// The order of the inspection sheets: by photograph name (the sorted photo
// paths), or by the workbook rows the photographs are paired with, so the
// report walks the site in the order of the client's list. Photographs that
// pair with no row come last, in name order, either way.
enum class SheetOrder { PhotoName, WorkbookRows };
// "photos" and "rows", as the command line and a saved job spell them.
const char* sheet_order_name(SheetOrder order);
// Absent for any other text.
std::optional<SheetOrder> parse_sheet_order(std::string_view text);
// Puts the findings in that order (stable: photographs of one row keep
// their name order).
void order_sheets(std::vector<ReportFinding>& findings, SheetOrder order);

struct BuildOptions {
    std::string converter = "auto";  // carried to the conversion, not acted on
    LogFn log;                       // one line at a time; standard output when empty
    ProgressFn progress;             // 0-100; its exceptions are ignored
    // Positions (workbook order) of the rows left ticked; absent: all.
    std::optional<std::vector<long long>> include;
    std::optional<units::Units> units;
    // Properties confirmed just before the build; "" values are ignored.
    std::map<std::string, std::string> prop_overrides;
    // Manual pairings: row index (as text) -> photo file path.
    std::map<std::string, std::string> links;
    SheetOrder sheet_order = SheetOrder::PhotoName;
    PdfConvertOptions pdf;
    // The installation's templates; template_files() when absent.
    std::optional<TemplateFiles> templates;
    // Company info for this build instead of the stored profile (its logo,
    // or none, replaces the stored logos; no stored signature is used).
    std::optional<CompanyInfo> company_info;
    // A Word file in the draft's place that is not the draft a build last
    // wrote there (draft_changed_since_built) is kept as "<name>
    // (previous).docx" (and logged) instead of replaced: for callers that
    // cannot ask whether it holds the user's edits (the command line).
    bool keep_replaced_draft = false;
    // True once the caller has given the build up (any thread): the draft
    // and the PDF beside out_pdf are then left as they were.
    std::function<bool()> abandoned;
};

// Makes the draft and returns its path. Throws kvr::UserError with the
// message to show (missing template, unreadable workbook, no usable photo
// among a selection, broken template tag, draft that cannot be replaced,
// output folder that cannot be written); an earlier draft then stays.
std::filesystem::path build_parts(const std::filesystem::path& excel, const PhotoSource& photo_dir,
                                  const std::filesystem::path& sheet_template,
                                  const std::filesystem::path& out_pdf, const BuildOptions& options = {});

// Converts the draft beside out_pdf and returns the PDF written: out_pdf, or
// "<name> (k).pdf" when out_pdf cannot be replaced. Throws kvr::UserError
// (no draft, conversion failed, no name could be written).
std::filesystem::path assemble(const std::filesystem::path& out_pdf, const BuildOptions& options = {});

// build_parts (without include and links), then assemble.
std::filesystem::path build(const std::filesystem::path& excel, const PhotoSource& photo_dir,
                            const std::filesystem::path& sheet_template, const std::filesystem::path& out_pdf,
                            const BuildOptions& options = {});

// The draft's path: the absolute PDF path with ".docx" for ".pdf".
std::filesystem::path review_docx_for(const std::filesystem::path& out_pdf);

// Deletes each path (empty and missing ones skipped), retrying while the
// file is busy. Never throws.
void _safe_remove(const std::vector<std::filesystem::path>& paths, int retries = 20,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(250));

// Positions of the included rows (all rows when `include` is absent, empty,
// out of range or selects none); logs the notes.
std::vector<std::size_t> _filter_included(std::size_t row_count, const std::optional<std::vector<long long>>& include,
                                          const LogFn& log);

// Manual pairings by lower-cased photo file name -> row position; a pairing
// whose row is not a position in the workbook (or whose photo is unnamed) is
// left out with a "Note: " line.
std::map<std::string, std::size_t> _manual_links(const std::map<std::string, std::string>& links,
                                                 std::size_t row_count, const LogFn& log);

// Front-matter sections and their fixed Table of Contents pages.
inline const std::vector<std::pair<std::string, int>> FRONT_NAMES = {
    {"Report Properties", 1}, {"Cover Letter", 2}, {"Certificate of Inspection", 3},
    {"Table of Contents", 4}, {"IR Report Summary", 5}};

// 1-based page of each heading in the PDF: the first page, from the page of
// the heading before it on, with a line equal to the heading (case and
// blanks aside), or, for a heading wrapped over two lines, a line that
// begins it with at least its first 38 characters; the Table of Contents
// never counts. Headings not found are left out; an unreadable PDF gives
// none. `headings` are in document order.
std::map<std::string, int> _heading_pages(const std::filesystem::path& pdf, const std::vector<std::string>& headings);

// The Table of Contents: the front names, each heading (its page from
// `heading_pages`, 6 when not found; 0 everywhere for the provisional one),
// then the sheets, conclusion and inventory.
std::vector<TocRow> _toc_rows(const std::vector<std::string>& headings,
                              const std::optional<std::map<std::string, int>>& heading_pages, int sheets_start,
                              int conclusion_page, int inventory_page);

// Explicit page breaks of word/document.xml plus one; 6 when unreadable.
int _estimate_front_pages(const std::filesystem::path& docx);

}  // namespace kvr::report
