#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "office/ooxml.h"

// Joins the filled pieces of a report (front matter, one inspection sheet
// per finding, back matter) into one Word document directly on the package:
// every piece its own section with its page setup, pictures and hyperlinks
// carried under fresh names, a bookmark "irsheet_<n>" before each sheet, the
// sheet template's header and footer running through the report with a
// live "Page X of Y", and none on the cover pages. The front piece's
// styles, numbering, settings and theme are the only ones in the result.
namespace kvr::report {

// Joins the pieces into out_docx and returns it. `back_docx` may be absent
// or missing on disk. Throws office::ZipError or std::runtime_error naming
// the piece that is not a Word document, or the output that cannot be
// written; out_docx is then left as it was.
// Sheet links, the running header and footer and the bare cover pages are
// optional: when one fails, `log` gets a "Note: " line and the rest goes on.
std::filesystem::path merge_docx(const std::filesystem::path& front_docx,
                                 const std::vector<std::filesystem::path>& sheet_docxs,
                                 const std::optional<std::filesystem::path>& back_docx,
                                 const std::filesystem::path& out_docx,
                                 const std::function<void(const std::string&)>& log = {});

// Appends section_docx to target_docx as a new section and saves the target
// in place. Throws like merge_docx.
void _append_section_docx(const std::filesystem::path& target_docx,
                          const std::filesystem::path& section_docx);

// Puts the source's default header and footer (with "Page X of Y" added to
// the footer) on every section of the merged document. Returns the merged
// path; throws when a package cannot be read or written.
std::filesystem::path apply_running_hf(const std::filesystem::path& merged_docx,
                                       const std::filesystem::path& source_docx);

// Ends a section without header or footer just before the paragraph that
// holds `toc_heading`, so the cover pages print none. The file stays as it
// was when there is no such paragraph, and when it throws (a package that
// cannot be read or written).
void _clear_cover_hf(const std::filesystem::path& docx,
                     const std::string& toc_heading = "Table of Contents");

// Puts a hairline spacer paragraph between touching tables. Returns the
// path; the file is rewritten only when something changed. Throws when the
// package cannot be read or written, leaving the file as it was.
std::filesystem::path _separate_adjacent_tables(const std::filesystem::path& docx_path);

// Removes tables left without rows; saves only when one was removed. Throws
// when the package cannot be read or written, leaving the file as it was.
void _drop_empty_tables(const std::filesystem::path& docx_path);

// Turns the Page cells of the first table whose header row has every label
// of `need` and `page_header` into internal links to `anchors` (one per data
// row, "" for none). Throws when the package cannot be read or written; the
// file then stays as it was.
void _link_table_pages(const std::filesystem::path& docx_path,
                       const std::vector<std::string>& anchors,
                       const std::set<std::string>& need,
                       const std::string& page_header = "Page");

// The steps above on packages held in memory (the merge uses them so that
// the package is written once).
namespace internal {
using office::ooxml::WordPackage;

// Ends the current last section with a paragraph carrying its properties;
// the body's final w:sectPr then describes a new section on a new page.
void start_new_section(xmlDoc* document);
void _copy_pgsetup(xmlNode* src_sectpr, xmlNode* dst_sectpr);
void _insert_sheet_bookmark(xmlDoc* document, const std::string& name, int id);
void _append_body(WordPackage& master, WordPackage& source);
// False when the source has neither header nor footer (nothing changed);
// throws, the merged package unchanged, when the footer is not XML.
bool apply_running_hf(WordPackage& merged, const WordPackage& source);
// Adds the right-aligned "Page X of Y" paragraph; throws, the footer
// unchanged, when it is not XML.
void _footer_add_page_number(std::string& footer_xml);
bool clear_cover_hf(WordPackage& docx, const std::string& toc_heading);
// Text edit on serialised word/document.xml; true when a spacer was added.
bool separate_adjacent_tables(std::string& document_xml);
// First w:sectPr in document order, nullptr when none.
xmlNode* first_sectpr(xmlDoc* document);
}  // namespace internal

}  // namespace kvr::report
