#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "report/pdf_convert.h"

// Page numbers are facts: the page numbers a Word report prints (its Table
// of Contents, and the Page column of every table whose rows link to an
// inspection sheet, such as the asset inventory and the repair summary) are
// compared with the page where each thing stands in the PDF made from it,
// and corrected where they differ.
namespace kvr::report {

namespace fs = std::filesystem;

// One printed page number that disagreed with the PDF.
struct PageFix {
    std::string what;  // "Table of Contents: Report Conclusion", "Asset Inventory List, 1004", ...
    std::string printed;
    int actual = 0;
};

struct PageCheck {
    std::vector<PageFix> fixes;
    // Inspection sheets (bookmark number -> stem-like name) found in the
    // PDF on more than one page, with the pages they take.
    std::vector<std::pair<std::string, int>> long_sheets;
    // Sheet-linked numbers whose sheet could not be found in the PDF.
    std::vector<std::string> unverified;
};

// Where each inspection sheet ("irsheet_<n>" bookmark -> 1-based page)
// stands in the PDF made from `docx`: each sheet on the page, after the one
// before it, that shows most of the lines only that sheet has. Sheets that
// cannot be told apart are left out.
std::map<int, int> sheet_pages(const fs::path& docx, const std::vector<std::string>& pdf_pages);

// Compares the printed page numbers of `docx` with the PDF made from it and,
// when `fix`, rewrites those that differ in `docx` (in place, through a
// temporary sibling). Throws when `docx` cannot be read or written or the
// PDF cannot be read.
PageCheck check_page_numbers(const fs::path& docx, const fs::path& pdf, bool fix);

// Converts `docx` with `convert` and checks the PDF against it. On a
// mismatch a copy of the document is corrected in `work` and converted
// again (at most three conversions in all); every correction is logged, and
// numbers still wrong after that are logged as a warning. Returns the PDF.
fs::path convert_with_checked_pages(const fs::path& docx, const fs::path& work,
                                    const std::function<fs::path(const fs::path&)>& convert, const LogFn& log);

}  // namespace kvr::report
