/*
 * Checks the page numbers printed in a Word report against the PDF made from it, and can rewrite
 * the wrong ones. Each inspection sheet's text is gathered from its bookmark onwards, reduced to
 * the lines no other sheet has, and looked up in the PDF's pages. Table rows are then compared
 * through their links to those bookmarks, the Table of Contents through its headings. Since a
 * correction can itself move text, the outer loop converts the corrected copy and checks again, up
 * to a fixed number of conversions.
 */
#include "report/page_check.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>

#include <libxml/tree.h>

#include "base/text.h"
#include "office/ooxml.h"
#include "office/zip_package.h"
#include "report/report_build.h"

namespace kvr::report {

namespace {

namespace ox = office::ooxml;

// Lower-cased with every blank removed: a line the PDF wraps or spaces
// differently still compares equal.
std::string squeeze(std::string_view s)
{
    // The casts matter: a plain char may be negative for a byte outside ASCII, where std::isspace
    // and std::tolower are undefined. "Asset No. 1004" becomes "assetno.1004".
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The number in a bookmark name: "irsheet_12" gives 12, while "irsheet_" and "irsheet_2b" give
// nothing.
std::optional<int> sheet_number(const std::string& anchor)
{
    static const std::string prefix = "irsheet_";
    if (anchor.rfind(prefix, 0) != 0 || anchor.size() == prefix.size())
        return std::nullopt;
    const std::string digits = anchor.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        digits.size() > 6)
        return std::nullopt;
    // At most six digits get this far, so std::stoi cannot overflow and throw.
    return std::stoi(digits);
}

bool is_page_number(const std::string& text)
{
    return !text.empty() && text.size() <= 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Word stores a section's break in the properties of its last paragraph. The final section's
// properties stand directly under the body instead, so they don't count here, and a sheet in that
// section stays open to the end.
bool ends_section(xmlNode* block)
{
    if (!ox::is_w(block, "p"))
        return false;
    xmlNode* ppr = ox::first_w(block, "pPr");
    return ppr && ox::first_w(ppr, "sectPr");
}

struct SheetLines {
    int n = 0;
    std::vector<std::string> lines;  // squeezed paragraph texts
    // The newline after each line keeps a search from matching across two lines; squeezed lines
    // contain none themselves.
    std::string all;                 // every line joined
};

// Walks the body's top-level blocks in document order. A sheet bookmark opens a new entry, and its
// own block already counts as part of the sheet; blocks outside a sheet are ignored.
std::vector<SheetLines> sheet_lines(xmlNode* body)
{
    std::vector<SheetLines> sheets;
    bool open = false;
    for (xmlNode* block : ox::element_children(body)) {
        for (xmlNode* b : ox::descendants_w(block, "bookmarkStart"))
            if (auto name = ox::attr(b, ox::W_NS, "name"))
                if (auto n = sheet_number(*name)) {
                    sheets.push_back({*n, {}, {}});
                    open = true;
                }
        if (!open)
            continue;
        for (xmlNode* p : ox::descendants_w(block, "p")) {
            const std::string line = squeeze(ox::w_text(p));
            if (!line.empty()) {
                sheets.back().lines.push_back(line);
                sheets.back().all += line + '\n';
            }
        }
        // A sheet is one section: its blocks end with the section break.
        if (ends_section(block))
            open = false;
    }
    return sheets;
}

// Sets the text of a cell (or any element) to `text`: its first w:t takes
// it, the others are emptied, so the cell keeps its formatting and links.
void set_text(xmlNode* node, const std::string& text)
{
    bool first = true;
    for (xmlNode* t : ox::descendants_w(node, "t")) {
        xmlNodeSetContent(t, nullptr);
        if (first)
            xmlNodeAddContent(t, reinterpret_cast<const xmlChar*>(text.c_str()));
        first = false;
    }
}

std::string cell_text(xmlNode* cell) { return base::trim(ox::w_text(cell)); }

}  // namespace

std::map<int, int> sheet_pages(const fs::path& docx, const std::vector<std::string>& pdf_pages)
{
    auto pkg = ox::WordPackage::open(docx);
    const std::vector<SheetLines> sheets = sheet_lines(ox::body_of(pkg.document.get()));
    std::vector<std::string> pages;
    for (const auto& p : pdf_pages)
        pages.push_back(squeeze(p));

    std::map<int, int> out;
    // First page index still open to the next sheet. It moves only when a sheet is placed, so one
    // that isn't found doesn't cost the later ones any pages.
    std::size_t from = 0;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // The lines only this sheet has (a label, an asset number, a photo
        // name): those tell its page from every other sheet's.
        std::vector<std::string> own;
        for (const std::string& line : sheets[i].lines) {
            // Squeezed lines under four bytes, such as "ok" or "12", could turn up by chance
            // inside other text.
            if (line.size() < 4)
                continue;
            bool shared = false;
            // Compared by substring, as in the page search: "pump1" isn't sheet 1's own line if
            // sheet 2 has "pump12", since it would be found on that sheet's page too.
            for (std::size_t j = 0; j < sheets.size() && !shared; ++j)
                shared = j != i && sheets[j].all.find(line) != std::string::npos;
            if (!shared && std::find(own.begin(), own.end(), line) == own.end())
                own.push_back(line);
        }
        if (own.empty())
            continue;
        std::vector<std::size_t> counts(pages.size(), 0);
        std::size_t best = pages.size();
        std::size_t best_count = 0;
        for (std::size_t p = from; p < pages.size(); ++p) {
            for (const std::string& line : own)
                counts[p] += pages[p].find(line) != std::string::npos;
            if (counts[p] > best_count) {
                best = p;
                best_count = counts[p];
            }
        }
        // Most of its own lines, or it is not this sheet's page.
        if (best == pages.size() || 2 * best_count < own.size())
            continue;
        // A sheet that runs over starts on the pages just before, each with
        // some of its lines (its heading, say).
        while (best > from && counts[best - 1] > 0)
            --best;
        // Indexes count from 0, printed pages from 1. With one own line on page 4 and four on page
        // 5, the walk back has made this 4.
        out[sheets[i].n] = static_cast<int>(best) + 1;
        // The search resumes after the sheet's first page, not its last, so the next sheet can
        // still be found on a page this one runs over to.
        from = best + 1;
    }
    return out;
}

PageCheck check_page_numbers(const fs::path& docx, const fs::path& pdf, bool fix)
{
    const auto pages = read_pdf_pages(pdf);
    if (!pages || pages->empty())
        throw std::runtime_error("the PDF " + pdf.filename().string() + " cannot be read");
    const std::map<int, int> sheets = sheet_pages(docx, *pages);

    auto pkg = ox::WordPackage::open(docx);
    xmlNode* body = ox::body_of(pkg.document.get());
    PageCheck check;
    // Compared as text, so "07" for page 7 is also a mismatch. The cell is changed in memory even
    // when `fix` is false; only the save at the end depends on it.
    auto compare = [&](xmlNode* cell, const std::string& what, int actual) {
        const std::string printed = cell_text(cell);
        if (printed == std::to_string(actual))
            return;
        check.fixes.push_back({what, printed, actual});
        set_text(cell, std::to_string(actual));
    };

    // Sheets that run over their page: the next sheet (or the end of the
    // sheets) stands more than one page further on.
    for (auto it = sheets.begin(); it != sheets.end(); ++it) {
        const auto next = std::next(it);
        // The map is ordered by sheet number. Sheet 3 on page 7 and sheet 4 on page 9 give a span
        // of 2. When sheet 4 wasn't placed, sheet 3 is not measured against sheet 5, as the pages
        // between may be sheet 4's.
        if (next != sheets.end() && next->second - it->second > 1 && next->first == it->first + 1)
            check.long_sheets.emplace_back("sheet " + std::to_string(it->first), next->second - it->second);
    }

    // Every table with a "Page" column whose rows link to a sheet: the
    // inventory (the page cell is the link), the repair summary (the asset
    // is the link).
    xmlNode* toc_table = nullptr;
    {
        // The contents table is the first one directly under the body after a paragraph that
        // mentions "Table of Contents". It is set aside because its entries are checked by
        // heading, not by sheet link.
        bool after_heading = false;
        for (xmlNode* block : ox::element_children(body)) {
            if (!after_heading && ox::is_w(block, "p") && ox::w_text(block).find("Table of Contents") != std::string::npos)
                after_heading = true;
            else if (after_heading && ox::is_w(block, "tbl")) {
                toc_table = block;
                break;
            }
        }
    }
    for (xmlNode* tbl : ox::descendants_w(body, "tbl")) {
        if (tbl == toc_table)
            continue;
        const auto rows = ox::children(tbl, ox::W_NS, "tr");
        if (rows.size() < 2)
            continue;
        const auto head = ox::children(rows[0], ox::W_NS, "tc");
        std::optional<std::size_t> column;
        for (std::size_t c = 0; c < head.size() && !column; ++c)
            if (cell_text(head[c]) == "Page")
                column = c;
        if (!column)
            continue;
        const std::string table_name = cell_text(head[0]);
        for (std::size_t r = 1; r < rows.size(); ++r) {
            const auto cells = ox::children(rows[r], ox::W_NS, "tc");
            if (cells.empty())
                continue;
            // A row with merged cells can have fewer cells than the heading row; its last cell is
            // then read as the page. With "Page" at index 4 and 3 cells in the row, that is cell
            // 2.
            xmlNode* cell = cells[std::min(*column, cells.size() - 1)];
            if (!is_page_number(cell_text(cell)))
                continue;
            std::optional<int> n;
            for (xmlNode* link : ox::descendants_w(rows[r], "hyperlink"))
                if (auto anchor = ox::attr(link, ox::W_NS, "anchor"); anchor && (n = sheet_number(*anchor)))
                    break;
            if (!n)
                continue;
            const std::string what = "row " + std::to_string(r) + " (" + cell_text(cells[0]) + ") of the table headed \"" +
                                     table_name + "\"";
            if (const auto it = sheets.find(*n); it != sheets.end())
                compare(cell, what, it->second);
            else
                check.unverified.push_back(what);
        }
    }

    // The Table of Contents: each entry against the page where its heading
    // is a line of its own; the sheets against the first sheet's page.
    if (toc_table) {
        std::vector<std::pair<std::string, xmlNode*>> entries;
        for (xmlNode* row : ox::children(toc_table, ox::W_NS, "tr")) {
            const auto cells = ox::children(row, ox::W_NS, "tc");
            if (cells.size() >= 2 && is_page_number(cell_text(cells.back())))
                entries.emplace_back(cell_text(cells.front()), cells.back());
        }
        std::vector<std::string> headings;
        for (const auto& [name, cell] : entries)
            if (name != "IR Inspection Sheets" && name != "Table of Contents")
                headings.push_back(name);
        const std::map<std::string, int> found = _heading_pages(pdf, headings);
        // The last sheet runs over when the conclusion stands further on.
        if (const auto c = found.find("Report Conclusion"); c != found.end() && !sheets.empty()) {
            // The highest-numbered sheet has no successor to measure against, so the conclusion
            // serves as one: sheet 9 on page 12 and the conclusion on page 14 give a span of 2.
            const auto& [last, page] = *sheets.rbegin();
            if (c->second - page > 1)
                check.long_sheets.emplace_back("sheet " + std::to_string(last), c->second - page);
        }
        for (const auto& [name, cell] : entries) {
            std::optional<int> actual;
            if (name == "IR Inspection Sheets") {
                if (!sheets.empty())
                    actual = sheets.begin()->second;
            } else if (const auto it = found.find(name); it != found.end()) {
                actual = it->second;
            }
            if (actual)
                compare(cell, "Table of Contents: " + name, *actual);
        }
    }

    if (fix && !check.fixes.empty()) {
        pkg.zip.set(ox::DOCUMENT_PART, ox::serialize_xml(pkg.document.get()));
        // Saving beside the document and then renaming means a save that throws leaves the
        // document itself as it was.
        const fs::path tmp = docx.string() + ".pagetmp";
        pkg.zip.save(tmp);
        fs::rename(tmp, docx);
    }
    return check;
}

fs::path convert_with_checked_pages(const fs::path& docx, const fs::path& work,
                                    const std::function<fs::path(const fs::path&)>& convert, const LogFn& log)
{
    auto say = [&](const std::string& line) {
        if (log)
            log(line);
        else
            std::cout << line << std::endl;
    };
    // A failure of the converter, here or in a later round, reaches the caller; only a failure of
    // the check is turned into a warning.
    fs::path pdf = convert(docx);
    // The corrections go into a copy: the draft stays as the user left it.
    const fs::path checked = work / ("checked_" + docx.filename().string());
    // Three conversions allow two rounds of corrections: rounds 1 and 2 fix, round 3 passes false
    // for `fix` and only compares.
    constexpr int kConversions = 3;
    for (int round = 1;; ++round) {
        PageCheck c;
        try {
            // Copied once only: a fresh copy in a later round would throw away the corrections
            // made so far. Inside the try, a failed copy becomes a warning and the PDF is still
            // returned.
            if (round == 1)
                fs::copy_file(docx, checked, fs::copy_options::overwrite_existing);
            c = check_page_numbers(checked, pdf, round < kConversions);
        } catch (const std::exception& e) {
            say(std::string("\u26A0 The page numbers of the PDF could not be checked (") + e.what() +
                "). Check the Table of Contents and the inventory's Page column in the PDF.");
            return pdf;
        }
        if (round == 1)
            for (const auto& [sheet, span] : c.long_sheets)
                say("Note: " + sheet + " of the report runs over " + std::to_string(span) +
                    " pages; shorten its texts in the draft if it should fit one.");
        if (round == 1 && !c.unverified.empty())
            say("Note: " + std::to_string(c.unverified.size()) +
                " page number(s) link to inspection sheets that couldn't be told apart in the PDF (first: " +
                c.unverified.front() + "); those numbers are unchecked.");
        if (c.fixes.empty()) {
            if (round > 1)
                say("Page numbers checked against the PDF: all correct now.");
            return pdf;
        }
        if (round == kConversions) {
            say("\u26A0 " + std::to_string(c.fixes.size()) +
                " page number(s) still disagree with the PDF after correcting them twice:");
            for (const auto& f : c.fixes)
                say("   " + f.what + ": printed " + f.printed + ", on page " + std::to_string(f.actual));
            say("   Check these in the PDF; editing the draft and finalising again may settle them.");
            return pdf;
        }
        say("Page numbers corrected from the PDF (" + std::to_string(c.fixes.size()) + "):");
        for (const auto& f : c.fixes)
            say("   " + f.what + ": " + f.printed + " -> " + std::to_string(f.actual));
        pdf = convert(checked);
    }
}

}  // namespace kvr::report
