/*
 * Builds a Word document of analysis text, tables and charts for one inspection report, and
 * gathers the data that it is built from. _analytics_input turns the inventory rows, the findings
 * and the workbook's history into one input structure; render_analytics_section walks that input
 * in a fixed order, appends finished XML blocks to a SectionWriter and saves the package as its
 * last step. Blocks are plain strings, so the order of appending is the order on the page, and
 * glue() edits strings that were already appended. Links from tables and chart legends rest on
 * anchors named after a finding's position, looked up through a normalised asset key. The last
 * functions read a document back to list its headings, find the calendar files it links to and
 * copy those along with it.
 */
#include "report/analytics_section.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImageReader>
#include <QUrl>

#include "analytics/calendar.h"
#include "base/atomic_file.h"
#include "office/zip_package.h"
#include "office/ooxml.h"
#include "report/marker_overlay.h"
#include "report/optional_step.h"
#include "report/severity_matrix.h"

namespace kvr::report {
namespace ooxml = office::ooxml;

namespace {

using ooxml::Relationships;
using ooxml::REL_BASE;

// fit_widths() narrows tables to this width. It has to agree with the page set in save(): 12240
// twips of paper less two margins of 1440 leave 9360, which is 6.5 inches.
constexpr double TEXT_WIDTH_IN = 6.5;  // Letter with 1-inch margins
constexpr int TWIPS_PER_IN = 1440;

// Colours are bare hex digits without "#", the form that a Word colour attribute takes. run_xml()
// writes them unchanged.
const char* HEADING = "102A43";
const char* GREY = "555F6B";
const char* RED = "C00000";
const char* GREEN = "2E7D4F";
const char* SEPARATOR = "8A97A5";
const char* LINK = "1F4E79";
const char* EXT_LINK = "1F6FB0";

// Wording for the Risk Prioritization table, found by comparing the tier's text with the first
// column. A tier without an entry here gets an empty likelihood cell.
constexpr const char* TIER_RISK[][2] = {
    {REPAIR_IMMEDIATELY, "\u224895% fail within 30 days (\u0394T > 20 \u00B0C)"},
    {REPAIR_REQUIRED, "\u224860% fail within 12 months"},
    {POTENTIAL_PROBLEM, "\u224825% fail within the next 2 to 5 years"},
};
// Assumed outage length for each repair tier, used by the preventative maintenance table. A tier
// missing from this list would show 0 hours and $0.
constexpr std::pair<const char*, int> OUTAGE_HOURS[] = {
    {REPAIR_IMMEDIATELY, 8}, {REPAIR_REQUIRED, 4}, {POTENTIAL_PROBLEM, 2}};
// Dollars per hour. The footnote under the downtime table spells out $5,000 as text, so the two
// must change together.
constexpr int DOWNTIME_PER_HOUR = 5000;

// Escapes text for element content and for attributes in double quotes alike. Line breaks become
// blanks and other forbidden control characters vanish, so "A", a newline and "B & C" come out as
// "A B &amp; C".
std::string esc(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // The cast to unsigned matters where char is signed: the bytes of a UTF-8 character such
        // as the degree sign would otherwise compare as negative and be dropped.
        default:
            // Control characters other than tab are not allowed in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
            else if (c == '\n' || c == '\r')
                out += ' ';
        }
    }
    return out;
}

// Strips ASCII white space at both ends; text made of white space alone gives an empty string.
// Callers use that to treat a blank property like a missing one.
std::string trim_text(std::string_view s)
{
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos)
        return {};
    // This search cannot fail, because a character that is not white space was found above; the
    // length e - b + 1 is therefore at least 1.
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Works byte by byte. The cast to unsigned char is required, since std::tolower is undefined for
// negative values other than EOF.
std::string lower_ascii(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One stretch of text with its direct formatting. The text is raw and gets escaped in run_xml();
// sizes are half points as in Word, so 18 means 9 pt and 30 means 15 pt.
struct Run {
    std::string text{};
    bool bold = false;
    bool italic = false;
    int half_points = 0;  // 0: the style's size
    std::string color{};
    bool underline = false;
    // LibreOffice exports a link into the PDF only when its run carries the
    // hyperlink character style.
    bool link = false;
};

// Turns a Run into a complete run element. The property elements form a sequence in the
// WordprocessingML schema (style, bold, italic, colour, size, underline), so a new property has to
// go in at its proper place and not simply at the end.
std::string run_xml(const Run& r)
{
    std::string x = "<w:r><w:rPr>";
    if (r.link)
        x += "<w:rStyle w:val=\"Hyperlink\"/>";
    if (r.bold)
        x += "<w:b/><w:bCs/>";
    if (r.italic)
        x += "<w:i/><w:iCs/>";
    if (!r.color.empty())
        x += "<w:color w:val=\"" + r.color + "\"/>";
    // The size is written twice because Word keeps a separate size for complex scripts such as
    // Arabic; bold and italic are doubled above for the same reason.
    if (r.half_points > 0)
        x += "<w:sz w:val=\"" + std::to_string(r.half_points) + "\"/><w:szCs w:val=\"" +
             std::to_string(r.half_points) + "\"/>";
    if (r.underline)
        x += "<w:u w:val=\"single\"/>";
    // xml:space="preserve" keeps blanks at the ends of the text. Callers space out neighbouring
    // runs with them, for example around the middle dots of the first summary line.
    x += "</w:rPr><w:t xml:space=\"preserve\">" + esc(r.text) + "</w:t></w:r>";
    return x;
}

// Paragraph settings. Zero spacing differs from -1: zero is written out and overrides the document
// default, while -1 writes nothing and lets the default of 120 (6 pt) after the paragraph apply.
struct Para {
    bool keep_next = false;
    bool keep_lines = false;
    bool center = false;
    int before = -1, after = -1;  // twentieths of a point; -1: the style's
};

// Wraps content that is already XML, such as runs, links or a drawing, in a paragraph; plain text
// must pass through run_xml() first, because nothing is escaped here.
std::string para_xml(const Para& p, const std::string& content)
{
    std::string pr;
    if (p.keep_next)
        pr += "<w:keepNext/>";
    if (p.keep_lines)
        pr += "<w:keepLines/>";
    if (p.before >= 0 || p.after >= 0) {
        pr += "<w:spacing";
        if (p.before >= 0)
            pr += " w:before=\"" + std::to_string(p.before) + "\"";
        if (p.after >= 0)
            pr += " w:after=\"" + std::to_string(p.after) + "\"";
        pr += "/>";
    }
    if (p.center)
        pr += "<w:jc w:val=\"center\"/>";
    // glue() recognises a paragraph by the exact opening text written here, with or without the
    // properties element right after it. An attribute on the paragraph tag would make glue() pass
    // over the block.
    return "<w:p>" + (pr.empty() ? std::string() : "<w:pPr>" + pr + "</w:pPr>") + content + "</w:p>";
}

// A table cell: its paragraph content (runs or hyperlinks) and shading.
struct Cell {
    std::string content;  // inline XML
};

// Declared ahead of its definition because SectionWriter::table() calls it.
void fit_widths(std::vector<double>& widths, const std::vector<std::string>& headers);

// The document being written: body blocks, relationships and pictures.
class SectionWriter {
public:
    SectionWriter() : m_rels(Relationships::from(nullptr, "word/_rels/document.xml.rels")) {}

    // Groups of blocks that must stay together are glued when closed.
    void add(std::string block) { m_blocks.push_back(std::move(block)); }

    // Headings carry no heading style, only direct formatting: bold at 30 half points (15 pt).
    // _analytics_headings() finds them again by exactly these two traits, so a new size here needs
    // the same change there. Keep-with-next stops a heading from standing alone at the foot of a
    // page.
    void heading(const std::string& text)
    {
        m_headings.push_back(text);
        add(para_xml(Para{.keep_next = true, .before = 240, .after = 120},
                     run_xml(Run{.text = text, .bold = true, .half_points = 30, .color = HEADING})));
    }

    // Joins the runs without adding anything between them; blanks between runs must be part of
    // their text.
    void paragraph(const std::vector<Run>& runs, Para p = {})
    {
        std::string c;
        for (const Run& r : runs)
            c += run_xml(r);
        add(para_xml(p, c));
    }
    void paragraph_xml(const std::string& content, Para p = {}) { add(para_xml(p, content)); }

    // The break sits in a paragraph of its own. Callers add it outside a mark()/glue() group, so
    // that the group's keep-together settings do not reach it.
    void page_break() { add("<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>"); }

    // A hyperlink to a bookmark of the report.
    static std::string internal_link(const std::string& text, const std::string& anchor, const std::string& colour,
                                     bool bold, int half_points)
    {
        // Colours may arrive with a leading "#", as chart legends commonly have, while Word wants
        // the digits alone: "#1F4E79" becomes "1F4E79". An empty colour is passed on and leaves
        // the link style's colour in force.
        std::string c = colour;
        if (!c.empty() && c[0] == '#')
            c.erase(0, 1);
        // The anchor is a bookmark name. This writer creates no bookmarks, so the link leads
        // somewhere only where a bookmark of that name exists in the finished report.
        return "<w:hyperlink w:anchor=\"" + esc(anchor) + "\" w:history=\"1\">" +
               run_xml(Run{.text = text, .bold = bold, .half_points = half_points, .color = c, .underline = true,
                           .link = true}) +
               "</w:hyperlink>";
    }

    std::string external_link(const std::string& target, const std::string& text, int half_points = 0)
    {
        // Word does not store an outside address in the paragraph. The address goes into the
        // document's relationships, marked external, and the link carries only the id returned for
        // it; linked_calendar_files() later reads those external targets.
        const std::string id = m_rels.add(std::string(REL_BASE) + "hyperlink", target, true);
        return "<w:hyperlink r:id=\"" + id + "\" w:history=\"1\">" +
               run_xml(Run{.text = text, .bold = true, .half_points = half_points, .color = EXT_LINK,
                           .underline = true, .link = true}) +
               "</w:hyperlink>";
    }

    // An inline picture `width_in` wide; false when it cannot be read.
    bool picture(const fs::path& png, double width_in, bool center)
    {
        // Every check that can fail comes before m_media and m_rels are touched, so a false result
        // leaves the document as it was and the caller can simply carry on without the picture.
        std::optional<std::string> bytes = base::read_file_bytes(png);
        if (!bytes || bytes->empty())
            return false;
        // The size from the bytes in hand: the file is read once.
        QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
        // The byte array borrows the memory of `bytes` instead of copying it. The size therefore
        // has to be read before the string is moved into m_media below, and the reader must not be
        // used after that.
        QBuffer buffer(&data);
        QImageReader reader(&buffer);
        // Asks for the dimensions without decoding the pixels. An unreadable header gives an
        // invalid size.
        const QSize size = reader.size();
        // The width is the divisor when the height is worked out below, so zero must be turned
        // away here.
        if (!size.isValid() || size.width() <= 0)
            return false;
        // Pictures are numbered by how many are already stored. None is ever removed, so names
        // stay unique. The relationship target is relative to the word folder, while the stored
        // name carries that folder as a prefix.
        const std::string member = "media/chart" + std::to_string(m_media.size() + 1) + ".png";
        m_media.emplace_back("word/" + member, std::move(*bytes));
        const std::string rid = m_rels.add(std::string(REL_BASE) + "image", member, false);
        // Word measures drawings in units of 914400 to the inch. A chart of 1600 by 800 pixels
        // placed 5.8 inches wide gets cx = 5303520 and cy = 2651760; the pixels supply only the
        // proportions, not the size.
        const long long cx = std::llround(width_in * 914400.0);
        const long long cy = std::llround(static_cast<double>(cx) * size.height() / size.width());
        // Taken after the picture was stored, so it equals the number in the file name: the first
        // picture is chart1.png with id 1. Drawing ids should be unique within a document.
        const std::string id = std::to_string(m_media.size());
        const std::string ext = "cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"";
        // The same extent is used twice, once for the space reserved in the line and once for the
        // picture's own shape, so that the image fills its frame undistorted.
        const std::string drawing =
            "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent " + ext +
            "/><wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"" + id + "\" name=\"Chart " + id +
            "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
            "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
            "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + id + "\" name=\"" + esc(png.filename().string()) +
            "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + rid +
            "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
            "<a:ext " + ext + "/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
            "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
        add(para_xml(Para{.center = center}, drawing));
        return true;
    }

    // A bordered table. Widths (inches) are scaled down together when they
    // add up to more than the text width, so no table runs off the page.
    // `keep_after`: the last row stays with the paragraph after the table
    // (its note) too.
    void table(const std::vector<std::string>& headers, const std::vector<std::vector<Cell>>& rows,
               std::vector<double> widths, const std::string& head_fill = "1D3A5F", std::optional<bool> keep = {},
               bool keep_after = false)
    {
        // `widths` was passed by value, so narrowing it here does not touch the caller's list.
        fit_widths(widths, headers);
        std::vector<int> tw;
        int sum = 0;
        for (double w : widths) {
            // Rounding down keeps the sum of the whole twips from exceeding the fitted width. That
            // sum is also written as the table's total width, so the columns and the total agree.
            tw.push_back(static_cast<int>(std::floor(w * TWIPS_PER_IN)));
            sum += tw.back();
        }
        // Unless the caller decides, tables of up to 12 data rows stay on one page. Longer ones
        // may break between rows, since a block taller than the page could not be kept together
        // anyway.
        const bool keep_block = keep.value_or(rows.size() <= 12);
        std::string x = "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"" + std::to_string(sum) +
                        "\" w:type=\"dxa\"/><w:tblBorders>";
        // These sides are listed in the order in which the schema expects the border elements.
        for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
            x += std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
        // Fixed layout makes Word take the column widths as given instead of fitting them to the
        // content. The side margins of 72 twips take up 0.1 inch of each column.
        x += "</w:tblBorders><w:tblLayout w:type=\"fixed\"/><w:tblCellMar><w:left w:w=\"72\" w:type=\"dxa\"/>"
             "<w:right w:w=\"72\" w:type=\"dxa\"/></w:tblCellMar><w:tblLook w:val=\"04A0\" w:firstRow=\"1\" "
             "w:lastRow=\"0\" w:firstColumn=\"1\" w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr>"
             "<w:tblGrid>";
        for (int w : tw)
            x += "<w:gridCol w:w=\"" + std::to_string(w) + "\"/>";
        x += "</w:tblGrid>";
        // Counts the header as row 0, which matches the indexes handed to row_xml below.
        const std::size_t total_rows = rows.size() + 1;
        auto row_xml = [&](const std::vector<Cell>& cells, bool header, std::size_t index) {
            // Rows are held together by chaining each to the next. With three data rows total_rows
            // is 4: rows 0 to 2 are chained and row 3 only when keep_after is set. In a table that
            // is not kept as a block, keep_after has no effect.
            const bool keep_next = keep_block && (index + 1 < total_rows || keep_after);
            // A row never breaks across two pages. The header flag added below makes Word repeat
            // that row on each page the table reaches.
            std::string r = "<w:tr><w:trPr><w:cantSplit/>";
            if (header)
                r += "<w:tblHeader/>";
            r += "</w:trPr>";
            // Runs over the columns, not the cells: a short row is filled up with empty cells and
            // surplus cells are left out, so each row matches the grid.
            for (std::size_t c = 0; c < tw.size(); ++c) {
                r += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(tw[c]) + "\" w:type=\"dxa\"/>";
                if (header)
                    r += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"" + head_fill + "\"/>";
                r += "</w:tcPr>";
                // Word reads keep-with-next from the paragraphs, not from the row, so it is set in
                // every cell. A cell must also hold at least one paragraph, even when it is empty.
                // Zero spacing cancels the default 6 pt after a paragraph.
                r += para_xml(Para{.keep_next = keep_next, .before = 0, .after = 0},
                              c < cells.size() ? cells[c].content : std::string());
                r += "</w:tc>";
            }
            return r + "</w:tr>";
        };
        std::vector<Cell> head;
        for (const auto& h : headers)
            head.push_back({run_xml(Run{.text = h, .bold = true, .half_points = 18, .color = "FFFFFF"})});
        x += row_xml(head, true, 0);
        for (std::size_t i = 0; i < rows.size(); ++i)
            x += row_xml(rows[i], false, i + 1);
        x += "</w:tbl>";
        add(std::move(x));
        // A table followed directly by another block needs nothing more;
        // Word requires a paragraph only after a table that ends a cell.
    }

    // Marks every paragraph added since `from` as kept together and with
    // the next, the last one only kept together, so a heading never stays
    // behind at a page bottom.
    void glue(std::size_t from)
    {
        // Only paragraphs are changed. A table in the group is skipped and keeps whatever its own
        // `keep` setting gave its rows.
        for (std::size_t i = from; i < m_blocks.size(); ++i) {
            std::string& b = m_blocks[i];
            if (b.rfind("<w:p>", 0) != 0)
                continue;
            // Last means last in the whole document so far, so glue() has to be called straight
            // after the group's final block. Anything appended in between would become part of the
            // group.
            const bool last = i + 1 == m_blocks.size();
            std::string add = "<w:keepLines/>";
            // A paragraph that already asks to stay with the next, such as a heading, does not get
            // that setting twice. The final one is left free, so the group is not tied to whatever
            // follows it.
            if (!last && b.find("<w:keepNext/>") == std::string::npos)
                add = "<w:keepNext/>" + add;
            // Settings go inside the paragraph's existing properties element when it has one;
            // otherwise a new one is placed directly after the opening tag, where Word expects it.
            if (b.rfind("<w:p><w:pPr>", 0) == 0)
                b.insert(std::string("<w:p><w:pPr>").size(), add);
            else
                b.insert(std::string("<w:p>").size(), "<w:pPr>" + add + "</w:pPr>");
        }
    }
    // Position of the next block, taken before the first block of a group and handed to glue()
    // afterwards. It stays valid because blocks are only ever appended.
    std::size_t mark() const { return m_blocks.size(); }

    // Assembles the package in memory and writes it in one go. It belongs at the very end, and
    // once: it adds the styles relationship to m_rels, and blocks added later would be missing
    // from the file. ZipError from the write passes through to the caller.
    void save(const fs::path& out)
    {
        office::ZipPackage zip;
        // Each kind of part needs a content type here or Word rejects the package. Pictures are
        // covered by the png default alone, so another image format would need an entry of its
        // own.
        zip.set("[Content_Types].xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
                "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
                "</Types>");
        // The package's own relationships lead a reader to the main document; without them the
        // package has no starting point.
        zip.set("_rels/.rels",
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
        // Has to come before m_rels is serialised below, or the styles part would be in the
        // package but not connected to the document.
        m_rels.add(std::string(REL_BASE) + "styles", "styles.xml", false);
        zip.set("word/styles.xml", STYLES);
        std::string doc =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
        // Blocks go in as they are. The namespace prefixes they use (w, r, wp, a, pic) are
        // declared once, on the document element above.
        for (const auto& b : m_blocks)
            doc += b;
        // A body must not end with a table.
        if (!m_blocks.empty() && m_blocks.back().rfind("<w:tbl>", 0) == 0)
            doc += "<w:p/>";
        // Letter paper, 8.5 by 11 inches, with 1-inch margins, in twips. TEXT_WIDTH_IN depends on
        // these numbers. The section settings must be the last element of the body.
        doc += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
               "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>"
               "</w:body></w:document>";
        zip.set("word/document.xml", std::move(doc));
        // Written only now because links and pictures added ids to m_rels while the blocks were
        // being built.
        zip.set("word/_rels/document.xml.rels", m_rels.serialize());
        for (auto& [name, bytes] : m_media)
            zip.set(name, bytes);
        zip.save(out);
    }

    const std::vector<std::string>& headings() const { return m_headings; }

private:
    // Holds just the styles that the blocks name, Hyperlink and TableGrid, plus the defaults:
    // Calibri at 22 half points (11 pt) and 6 pt after a paragraph. A style used in a block has to
    // be defined here as well.
    static constexpr const char* STYLES =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
        "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
        "<w:spacing w:after=\"120\"/></w:pPr></w:pPrDefault></w:docDefaults>"
        "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/><w:rPr>"
        "<w:color w:val=\"0563C1\"/><w:u w:val=\"single\"/></w:rPr></w:style>"
        "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
        "<w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/>"
        "<w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" "
        "w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>"
        "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>"
        "<w:basedOn w:val=\"TableNormal\"/><w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" "
        "w:space=\"0\" w:color=\"auto\"/><w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/><w:right w:val=\"single\" "
        "w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/><w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" "
        "w:color=\"auto\"/><w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
        "</w:tblBorders></w:tblPr></w:style></w:styles>";

    // Each entry is one complete paragraph or table. glue() and save() tell the two apart by the
    // opening tag at the very start of the string.
    std::vector<std::string> m_blocks;
    std::vector<std::string> m_headings;
    Relationships m_rels;
    // Package path and contents of each picture, in order of insertion. The length of this list
    // also supplies the number for the next picture.
    std::vector<std::pair<std::string, std::string>> m_media;
};

// Narrows the columns of a table wider than the text width. The width is
// taken from the slack of each column over what its 9-pt bold header needs,
// so that short headers ("No.", "Page") are not broken inside a word; only
// when the slack is not enough are all columns scaled alike.
void fit_widths(std::vector<double>& widths, const std::vector<std::string>& headers)
{
    // The Repair Summary table shows the arithmetic: its nine columns ask for 7.35 inches, 0.85
    // too many. The slack over what the headers need comes to 1.85, so each column gives up about
    // 46% of its own slack. "Label" shrinks from 1.05 to about 0.79, while "Max Temp" and
    // "Recommendation" have no slack and keep their widths.
    double total = 0;
    for (double w : widths)
        total += w;
    const double excess = total - TEXT_WIDTH_IN;
    if (excess <= 0)
        return;
    std::vector<double> slack(widths.size());
    double all_slack = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // Counts characters through QString because a byte count would overstate headers that are
        // not ASCII: "ΔT" is two characters but three bytes. A column without a header counts as
        // zero and needs the minimum of 0.3 inch.
        const std::size_t chars = i < headers.size() ? QString::fromStdString(headers[i]).size() : 0;
        const double need = std::max(0.3, 0.075 * static_cast<double>(chars) + 0.1);
        slack[i] = std::max(0.0, widths[i] - need);
        all_slack += slack[i];
    }
    // The slack is at least the excess, and the excess is above zero, so the division is sound and
    // no column falls below its need. A column that started below its need has zero slack and is
    // left alone.
    if (all_slack >= excess) {
        for (std::size_t i = 0; i < widths.size(); ++i)
            widths[i] -= excess * slack[i] / all_slack;
        return;
    }
    // Reached when even the full slack would not do. Every column shrinks by the same factor, so
    // headers may now wrap.
    for (double& w : widths)
        w *= TEXT_WIDTH_IN / total;
}

std::string text_run(const std::string& text, int half_points = 18) { return run_xml(Run{.text = text, .half_points = half_points}); }

std::string tier_colour(const std::string& tier) { return _fault_color(tier); }

// Inserts commas from the right, so the positions still to come do not shift: 40000 has five
// digits, the first comma goes in at 2 and gives "40,000". Values are expected to be zero or more.
std::string with_thousands(long long v)
{
    std::string digits = std::to_string(v);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// Only exactly 1 takes the singular, so zero reads "0 assets".
std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// The wording that follows from the standard named in the report, plus whether that wording rests
// on NFPA 70B, which sets the re-inspection interval.
struct Standard {
    std::string heading;
    std::string note;
    bool cites_nfpa;
};

// Picks the wording by looking for "CSA" and "NFPA" anywhere in the property, whatever the case. A
// blank property counts as naming both. "csa z463" gives the CSA text alone.
Standard standard_of(const ReportProperties& props)
{
    std::string s = prop_text(props, "reporting_standard");
    if (trim_text(s).empty())
        s = "NFPA 70B & CSA Z463";
    const std::string up = [&] {
        std::string u = s;
        for (auto& c : u)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    const bool csa = up.find("CSA") != std::string::npos;
    const bool nfpa = up.find("NFPA") != std::string::npos;
    // NFPA 70B (2023) calls for infrared thermography at least every 12
    // months; the note says so instead of claiming it sets no interval.
    const std::string nfpa_interval =
        "NFPA 70B (2023) calls for infrared thermography of electrical equipment at least every 12 months; "
        "findings are re-checked sooner according to their condition. Next-due dates are calculated from the "
        "inspection date.";
    // The test for both has to come first, or the test for CSA alone would catch this case too.
    if (csa && nfpa)
        return {"NFPA 70B / CSA Z463",
                "Re-inspection intervals follow a condition-based maintenance schedule consistent with NFPA 70B (US) "
                "and CSA Z463 (Canada). " + nfpa_interval,
                true};
    if (csa)
        return {"CSA Z463",
                "Re-inspection intervals follow a condition-based maintenance schedule consistent with CSA Z463 (the "
                "Canadian standard; NFPA 70B is the US equivalent). The intervals here are driven by each finding's "
                "condition, and assets in normal condition follow the facility's routine inspection cycle. Next-due "
                "dates are calculated from the inspection date.",
                false};
    // Serves NFPA alone and also a text that names neither standard.
    return {"NFPA 70B",
            "Re-inspection intervals follow a condition-based maintenance schedule consistent with NFPA 70B. " +
                nfpa_interval,
            true};
}

}  // namespace

// Gives 12 months as soon as one finding needs repair or the standard cites NFPA, otherwise 24.
// The longer interval is thus left for reports that name only CSA and have no repair findings:
// "CSA Z463" with 0 rows gives 24, with 1 row 12.
int reinspection_months(int nfpa_rows, const ReportProperties& props)
{
    return nfpa_rows > 0 || standard_of(props).cites_nfpa ? 12 : 24;
}

// Writes the section to out_docx and returns that path. Returns nothing, and writes no file, when
// there are no findings, no earlier year and no repair rows to report. Chart pictures are put in
// the parts folder first and then read back into the document.
std::optional<fs::path> render_analytics_section(const fs::path& out_docx, const AnalyticsSectionInput& in)
{
    // A lasting empty list for the reference below to bind to when the caller supplies no
    // findings, so the rest needs no null checks.
    static const std::vector<ReportFinding> no_findings;
    const std::vector<ReportFinding>& findings = in.findings ? *in.findings : no_findings;
    const AnalyticsTrend& at = in.trend;
    const analytics::Trend& trend = at.trend;
    if (findings.empty() && !trend.has_prior && in.nfpa_rows == 0)
        return std::nullopt;
    // Charts land beside the output document when no working folder is given.
    const fs::path parts = in.parts_dir.empty() ? out_docx.parent_path() : in.parts_dir;
    const ReportProperties& props = in.props;
    SectionWriter w;

    // The same counts as the cover letter and the summary.
    const FrontCounts counts = in.counts ? *in.counts : front_counts({}, findings);
    // A copy, because the lookup below uses operator[], which a const map does not have.
    std::map<std::string, int> by_tier = counts.by_tier;
    const int anomalies = counts.flagged_count;
    // Tests with count() first, since operator[] alone would insert a zero entry and the dashboard
    // chart further down is drawn from this same map.
    const int immediate = by_tier.count(REPAIR_IMMEDIATELY) ? by_tier[REPAIR_IMMEDIATELY] : 0;

    // 1. Findings at a glance.
    if (!findings.empty()) {
        w.heading("Findings at a Glance");
        std::vector<Run> runs{
            {.text = plural(in.assets_scanned, "asset", "assets") + " scanned   \u00B7   ", .half_points = 22},
            {.text = plural(anomalies, "thermal anomaly", "thermal anomalies") + " flagged", .bold = true,
             .half_points = 22}};
        if (immediate > 0)
            runs.push_back({.text = "   \u00B7   " + std::to_string(immediate) + " require immediate repair",
                            .bold = true, .half_points = 22, .color = RED});
        w.paragraph(runs);
        // The dashboard is an extra: when no chart comes back, or it cannot be read, the summary
        // line above stands on its own.
        if (auto png = analytics::_dashboard_png(by_tier, parts / "exec_dashboard.png", in.fonts))
            w.picture(*png, 5.8, false);
    }

    // 2. Severity matrix and 3. repair summary.
    if (!in.repair_rows.empty()) {
        w.heading("Severity Matrix");
        w.paragraph({{.text = "Every flagged thermal anomaly is plotted by Severity (thermal condition) against "
                              "Criticality (importance to operations). Numbered markers are the repair items \u2014 "
                              "their numbers match the Repair Summary below; grey dots are reference-only anomalies "
                              "logged for monitoring. Items toward the upper-right warrant the most urgent attention.",
                      .half_points = 20}},
                    Para{.keep_next = true});
        // The chart illustrates the table that follows, which stands alone.
        optional_step(in.log, "The severity matrix chart", [&] {
            // The two lists run in parallel. Each label is the repair number shown in the table
            // below, which is what lets a reader match a marker to its row.
            std::vector<InventoryRow> source;
            std::vector<std::string> labels;
            for (const RepairRow& r : in.repair_rows) {
                source.push_back(r._row);
                labels.push_back(std::to_string(r.no));
            }
            const auto [png, plotted] = severity_matrix_png(source, parts / "sevmatrix.png", labels, in.reference_rows);
            // picture() reports failure by returning false. Throwing turns that into a failure of
            // this step, handled like any other error raised inside it.
            if (!w.picture(png, 5.4, true))
                throw std::runtime_error("its picture " + png.string() + " could not be read back");
        });
    }
    if (!in.repair_rows.empty()) {
        w.heading("Repair Summary");
        std::vector<std::vector<Cell>> rows;
        for (const RepairRow& r : in.repair_rows) {
            auto plain = [](const std::string& s) { return Cell{text_run(s)}; };
            // Number, asset and page become links when the row has an anchor. Empty text stays
            // plain, as a link without text could not be clicked.
            auto linked = [&](const std::string& s) {
                if (r.anchor && !s.empty())
                    return Cell{SectionWriter::internal_link(s, *r.anchor, LINK, false, 18)};
                return plain(s);
            };
            // The cells follow the order of the headers and widths passed to table() below; the
            // three lists must change together.
            rows.push_back({linked(std::to_string(r.no)), linked(r.kvr), plain(r.label), plain(r.loc), plain(r.maxt),
                            plain(r.problem), plain(r.recommend),
                            Cell{run_xml(Run{.text = r.severity, .bold = true, .half_points = 18,
                                             .color = tier_colour(r.severity)})},
                            linked(r.page)});
        }
        // Leaving `keep` unset applies the 12-row rule, and the final argument ties the last row
        // to the note beneath it. With 13 or more repairs the table may break and the note can
        // move to another page.
        w.table({"No.", "Asset", "Label", "Location", "Max Temp", "Problem", "Recommendation", "Severity", "Page"},
                rows, {0.35, 0.7, 1.05, 0.9, 0.65, 1.15, 1.15, 0.95, 0.45}, "1D3A5F", std::nullopt, true);
        w.paragraph({{.text = "Numbers match the markers on the Severity Matrix. In the digital report, click an "
                              "asset number or page to jump to that asset's inspection sheet.",
                      .italic = true, .half_points = 17, .color = GREY}});
    } else if (!findings.empty()) {
        // Findings exist but none needs repair, so the heading stays and says so. With no findings
        // at all the heading is left out.
        w.heading("Repair Summary");
        w.paragraph({{.text = "No repairs are required at this time. Assets identified in this report are documented "
                              "for reference and trending purposes.",
                      .half_points = 20}});
    }

    // 4. Year over year.
    w.heading("Year-over-Year Comparison");
    const std::string client = trim_text(props.company);
    if (trend.has_prior) {
        // When a year could not be determined, these words take its place both in the sentence and
        // in the column headings, which then read "Severity last year" and "Severity this year".
        const std::string prior = at.prior_year ? std::to_string(*at.prior_year) : "last year";
        const std::string current = at.cur_year ? std::to_string(*at.cur_year) : "this year";
        const auto& c = trend.counts;
        w.paragraph({{.text = "Compared with " + prior + ", across assets scanned in both years: ", .half_points = 20},
                     {.text = std::to_string(c.worsened) + " worsened, " + std::to_string(c.improved) + " improved, " +
                              std::to_string(c.unchanged) + " unchanged",
                      .bold = true, .half_points = 20},
                     {.text = "  \u00B7  " + plural(c.new_, "new asset", "new assets") + " in " + current + ".",
                      .half_points = 20}});
        if (!trend.watchlist.empty()) {
            w.paragraph({{.text = "Assets to watch \u2014 severity (rated 1\u201310, higher = worse) increased since "
                                  "last year:",
                          .bold = true, .half_points = 20}},
                        Para{.keep_next = true});
            std::vector<std::vector<Cell>> rows;
            for (const auto& item : trend.watchlist) {
                // Anchors are stored under the normalised key, so the asset number has to go
                // through the same function before the lookup. An asset without an anchor is shown
                // as plain text.
                const std::string key = analytics::_kvr_key(nlohmann::json(item.kvr));
                const auto anchor = at.anchors.find(key);
                Cell asset{anchor != at.anchors.end()
                               ? SectionWriter::internal_link(item.kvr, anchor->second, LINK, false, 18)
                               : text_run(item.kvr)};
                // The plus sign is written by hand, which relies on the watch list holding only
                // assets whose severity went up.
                rows.push_back({asset, Cell{text_run(item.loc)}, Cell{text_run(item.label)},
                                Cell{text_run(analytics::_legend_num(static_cast<double>(item.prev)))},
                                Cell{text_run(analytics::_legend_num(static_cast<double>(item.cur)))},
                                Cell{text_run("+" + std::to_string(item.change))}});
            }
            w.table({"Asset Number", "Location", "Equipment", "Severity " + prior, "Severity " + current, "Change"},
                    rows, {1.0, 1.5, 1.7, 0.85, 0.85, 0.6}, "C00000");
        } else {
            w.paragraph({{.text = "No assets worsened since last year \u2014 good news.", .bold = true,
                          .half_points = 20, .color = GREEN}});
        }
        // _analytics_input normally supplies the chart list. The fallback builds one from the
        // watch list without anchors, which is why the legend below also consults at.anchors.
        std::vector<analytics::ChartItem> items = at.chartlist;
        if (items.empty())
            for (const auto& t : trend.watchlist)
                items.push_back({t.kvr, t.label, t.loc, static_cast<double>(t.cur), static_cast<double>(t.prev),
                                 static_cast<double>(t.change), {}});
        // The years on the axis are taken from the charted assets alone, so other assets' older
        // records do not stretch the chart.
        std::set<std::string> keys;
        for (const auto& i : items)
            keys.insert(analytics::_kvr_key(nlohmann::json(i.kvr)));
        const auto window = analytics::_trend_year_window(at.asset_years, keys);
        const auto [png, legend] =
            analytics::_watchlist_trend_png(items, at.asset_years, parts / "yoy_trend.png", window, in.fonts);
        // Legend and caption explain the picture, so they appear only once it is really in the
        // document.
        if (png && w.picture(*png, 6.2, false)) {
            // Links and plain runs are mixed in one paragraph, so the legend is put together as
            // raw XML and added with paragraph_xml().
            std::string c = run_xml(Run{.text = "Assets (click to view): ", .italic = true, .half_points = 18});
            for (std::size_t i = 0; i < legend.size(); ++i) {
                const auto& [kvr, colour] = legend[i];
                if (i > 0)
                    c += run_xml(Run{.text = "    ", .half_points = 18});
                // The anchor is sought first among the chart items, where the last match wins, and
                // then in the anchors map. If neither has one, the asset number is printed in its
                // colour without a link.
                const std::string key = analytics::_kvr_key(nlohmann::json(kvr));
                std::optional<std::string> anchor;
                for (const auto& item : items)
                    if (analytics::_kvr_key(nlohmann::json(item.kvr)) == key && item.anchor)
                        anchor = item.anchor;
                if (!anchor)
                    if (auto it = at.anchors.find(key); it != at.anchors.end())
                        anchor = it->second;
                // The "#" is removed here because the plain-run branch below needs bare digits
                // too. For an empty colour, index 0 reads the string's terminator, so nothing is
                // cut off.
                const std::string hex = colour.substr(colour[0] == '#' ? 1 : 0);
                c += anchor ? SectionWriter::internal_link("#" + kvr, *anchor, hex, true, 18)
                            : run_xml(Run{.text = "#" + kvr, .bold = true, .half_points = 18, .color = hex});
            }
            w.paragraph_xml(c);
            std::string caption =
                "Each line is one asset's severity across the inspection program; the haloed point is this year's "
                "reading.";
            // An item without an earlier severity is a new asset, and only then does the caption
            // need to explain single dots.
            if (std::any_of(items.begin(), items.end(), [](const auto& i) { return !i.prev; }))
                caption += " Assets at repair-level severity are shown even when unchanged; a single dot is a new "
                           "asset first recorded this year.";
            // True when at least one charted asset has a reading in the window's last year. With
            // no such reading, or an empty window, the caption adds that the chart will grow.
            bool any_last = false;
            if (!window.empty())
                for (const auto& k : keys)
                    if (auto it = at.asset_years.find(k); it != at.asset_years.end() && it->second.count(window.back()))
                        any_last = true;
            if (!any_last)
                caption += " The chart extends as future scans are completed.";
            w.paragraph({{.text = caption, .italic = true, .half_points = 18, .color = GREY}});
        }
    } else {
        w.paragraph({{.text = "This is the first thermal imaging scan on record for " +
                              (client.empty() ? std::string("this client") : client) +
                              ". Year-over-year comparison begins with the next scheduled scan \u2014 the severities "
                              "recorded in this report become the baseline, and each future inspection will chart "
                              "every asset's trend against it.",
                      .italic = true, .half_points = 20}});
    }

    // 5. Risk panel.
    std::vector<std::pair<std::string, int>> repair_tiers;
    // Follows the order of REPAIR_LABELS instead of the map's alphabetical one, and skips tiers
    // without findings. The downtime table further down uses the same list.
    for (std::string_view t : REPAIR_LABELS)
        if (auto it = by_tier.find(std::string(t)); it != by_tier.end() && it->second > 0)
            repair_tiers.emplace_back(std::string(t), it->second);
    if (!repair_tiers.empty()) {
        w.heading("Risk Prioritization");
        std::vector<std::vector<Cell>> rows;
        for (const auto& [tier, n] : repair_tiers) {
            std::string risk;
            for (const auto& r : TIER_RISK)
                if (tier == r[0])
                    risk = r[1];
            rows.push_back({Cell{text_run(tier)}, Cell{text_run(std::to_string(n))}, Cell{text_run(risk)}});
        }
        // The widths add up to 6.6 inches, so fit_widths() takes the extra 0.1 from the slack. The
        // last argument keeps the disclaimer with the table.
        w.table({"Condition", "Findings", "Indicative failure likelihood"}, rows, {1.9, 0.9, 3.8}, "1D3A5F",
                std::nullopt, true);
        w.paragraph({{.text = "Failure likelihoods are indicative estimates of this report's severity model, not "
                              "figures published by a standards body; actual risk varies with load, duty cycle and "
                              "environment.",
                      .italic = true, .half_points = 16, .color = GREY}});
    }

    // 6. Re-inspection.
    {
        const Standard std_ = standard_of(props);
        const int months = reinspection_months(in.nfpa_rows, props);
        // Taken before the heading, so that glue() ties the heading and everything down to the
        // closing note together.
        const std::size_t from = w.mark();
        w.heading("Recommended Re-inspection (" + std_.heading + ")");
        // Turns the interval into days: 12 months into 365, 24 into 730. An empty result leaves
        // out the "next due" phrase instead of printing empty brackets.
        const std::string due = analytics::next_due(props.inspection_date, nlohmann::json(months == 12 ? 365 : 730));
        const std::string due_text = due.empty() ? std::string() : " (next due " + due + ")";
        const std::string period = std::to_string(months) + " months";
        if (in.nfpa_rows > 0)
            w.paragraph({{.text = "Based on the anomalies identified, a follow-up infrared inspection is recommended "
                                  "within " + period + due_text +
                                  ". Equipment flagged for immediate or required repair should be re-checked once the "
                                  "corrective work is done.",
                          .half_points = 20}});
        else
            w.paragraph({{.text = "No thermal anomalies were found. A routine infrared inspection is recommended within " +
                                  period + due_text +
                                  ". Re-inspect sooner if new equipment is added or loads change significantly.",
                          .half_points = 20}});
        // Filled from the same six properties in the same order as calendar_event() below; the two
        // must stay alike for the link and the calendar file to describe one event.
        analytics::ReinspectionEvent ev{props.company, props.site_name, props.inspection_date, props.email,
                                        prop_text(props, "brand_company"), prop_text(props, "brand_email")};
        const auto gcal = analytics::_reinspection_gcal_url(ev, months, in.gcal_host);
        // Either way of scheduling can be absent. The line is written if at least one exists, and
        // the dot between them only if both do.
        if (gcal || in.ics_name) {
            std::string c = run_xml(Run{.text = "Schedule the re-inspection:  ", .bold = true, .half_points = 20});
            if (gcal) {
                c += w.external_link(*gcal, "Add to Google Calendar", 20);
                if (in.ics_name)
                    c += run_xml(Run{.text = "    \u00B7    ", .half_points = 18, .color = SEPARATOR});
            }
            if (in.ics_name) {
                // Percent-encoded: a "#" in a client name would otherwise
                // read as a fragment and a blank end the address.
                const std::string target =
                    QUrl::toPercentEncoding(QString::fromStdString(*in.ics_name)).toStdString();
                // The link is a bare file name, so it resolves only while the calendar file lies
                // in the document's folder. A name like "Unit #4.ics" is stored as
                // "Unit%20%234.ics", and linked_calendar_files() decodes it again.
                c += w.external_link(target, "Download calendar file (.ics)", 20);
            }
            w.paragraph_xml(c);
            // 12 months reads "annually", 24 reads "every 24 months".
            const std::string repeat = months == 12 ? std::string("annually") : "every " + period;
            std::string hint;
            if (in.ics_name)
                hint = "The .ics file (saved beside this report) opens your default calendar \u2014 Apple Calendar, "
                       "Windows Calendar or Outlook";
            // The sentence is joined from the parts that exist: after the calendar text it
            // continues with "; the Google link", on its own it begins with "The Google link". At
            // least one part is present here, so the text never starts with the full stop added
            // below.
            if (gcal)
                hint += std::string(hint.empty() ? "The" : "; the") + " Google link opens in your browser";
            hint += ". The event repeats " + repeat + " with a two-week reminder.";
            w.paragraph({{.text = hint, .italic = true, .half_points = 16, .color = GREY}});
        }
        w.paragraph({{.text = std_.note, .italic = true, .half_points = 16, .color = GREY}});
        // Comes after the standard's note, which thereby becomes the free end of the group.
        w.glue(from);
    }

    // 7. Technician notes.
    {
        std::vector<std::string> lines;
        // The field in the property texts takes precedence; the plain member is used when that
        // field is empty.
        std::string notes = props.tech_notes;
        if (const std::string extra = prop_text(props, "tech_notes"); !extra.empty())
            notes = extra;
        std::size_t start = 0;
        // Splits the notes at line feeds, trims each line and drops blank ones, so "a", an empty
        // line and "b" give two paragraphs. The condition allows start to equal the length, which
        // happens after a final line feed; substr() accepts that position and returns an empty
        // string.
        while (start <= notes.size()) {
            const auto end = notes.find('\n', start);
            const std::string line = trim_text(notes.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (!line.empty())
                lines.push_back(line);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // Without notes the whole part is left out, page breaks included, so no empty page
        // appears.
        if (!lines.empty()) {
            w.page_break();
            // Taken after the page break and closed by glue() before the next one, so neither
            // break belongs to the group and the last note is its end.
            const std::size_t from = w.mark();
            w.heading("Technician Notes, Observations & Recommendations");
            for (const auto& l : lines)
                w.paragraph({{.text = l, .half_points = 20}});
            w.glue(from);
            w.page_break();
        }
    }

    // 8. Company summary.
    {
        const std::size_t from = w.mark();
        w.heading("Company Summary");
        // The company's own text is optional; the fixed paragraphs that follow appear in every
        // report.
        if (const std::string about = trim_text(prop_text(props, "brand_about")); !about.empty())
            w.paragraph({{.text = about, .half_points = 20}});
        for (const char* t :
             {"The purpose of an infrared inspection is to detect abnormal heat in energized electrical equipment. "
              "Unusual heating is commonly caused by loose or un-torqued connections, oxidation between dissimilar "
              "metals, circuit overloading, load imbalance, or harmonics.",
              "This survey acts as a predictive tool to detect unforeseen problems in electrical distribution systems "
              "and to satisfy insurance requirements for an infrared scanning program per current industry guidelines.",
              "Per NFPA 70B 7.4.4, single-point thermal measurements should be taken at a minimum of 40% of nominal "
              "circuit loading after reaching steady-state temperature. Readings under minimal load can falsely "
              "indicate a \u201CNo-Fault\u201D condition."})
            w.paragraph({{.text = t, .half_points = 20}});
        w.glue(from);
    }

    // 9. Severity model: the product's own thresholds, NETA's table only as
    // NETA's.
    {
        w.heading("Severity Model");
        w.paragraph({{.text = "The ratings in this report follow the severity model below, this report's own model "
                              "based on the temperature rise (\u0394T) measured at each finding.",
                      .half_points = 20}},
                    Para{.keep_next = true});
        struct ModelRow {
            const char* rating;
            const char* similar;
            const char* ambient;
            const char* action;
        };
        // These ranges are display text only. The ratings printed elsewhere come with the findings
        // and are not worked out from this table, so a change of thresholds has to be repeated
        // here.
        constexpr ModelRow MODEL[] = {
            {REFERENCE_ONLY, "1 \u2013 5 \u00B0C", "1 \u2013 10 \u00B0C", "Reference only; review at next scheduled scan."},
            {POTENTIAL_PROBLEM, "5 \u2013 10 \u00B0C", "11 \u2013 20 \u00B0C", "Possible deficiency; warrants investigation."},
            {REPAIR_REQUIRED, "10 \u2013 20 \u00B0C", "21 \u2013 40 \u00B0C", "Probable deficiency; repair as time permits."},
            {REPAIR_IMMEDIATELY, "> 20 \u00B0C", "> 40 \u00B0C", "Major discrepancy; repair immediately."},
        };
        std::vector<std::vector<Cell>> rows;
        for (const auto& m : MODEL)
            rows.push_back({Cell{run_xml(Run{.text = m.rating, .bold = true, .half_points = 18,
                                             .color = tier_colour(m.rating)})},
                            Cell{text_run(m.similar)}, Cell{text_run(m.ambient)}, Cell{text_run(m.action)}});
        w.table({"Rating", "\u0394T vs Similar Component", "\u0394T vs Ambient Air", "Recommended Action"}, rows,
                {1.4, 1.4, 1.25, 2.55}, "1D3A5F", true);
        w.paragraph({{.text = "For comparison, the NETA maintenance testing specifications rate a temperature "
                              "difference between similar components under similar loading of 1\u20133 \u00B0C as a "
                              "possible deficiency, 4\u201315 \u00B0C as a probable deficiency and more than 15 \u00B0C "
                              "as a major discrepancy.",
                      .italic = true, .half_points = 16, .color = GREY}});
    }

    // 10. The job type's closing block.
    const std::string job = lower_ascii(prop_text(props, "job_type").empty() ? std::string("Insurance")
                                                                         : prop_text(props, "job_type"));
    // `job` is in lower case by now and is searched for a word anywhere in it. The first match
    // wins: "Routine insurance scan" gets the insurance block. A blank job type was replaced by
    // "Insurance" above, and one that matches none of the words adds no block.
    if (job.find("insurance") != std::string::npos) {
        w.heading("What Insurance Companies Require");
        w.paragraph({{.text = "This inspection is documented to meet the requirements commonly specified by insurers "
                              "and authorities having jurisdiction (AHJ):",
                      .half_points = 20}},
                    Para{.keep_next = true});
        std::vector<std::vector<Cell>> rows;
        for (const char* r : {"Level II Thermographer certification", "Minimum 640 \u00D7 480 infrared image resolution",
                              "Complete asset list of all equipment scanned",
                              "Traffic-light severity rating (green / yellow / red)",
                              "Thermal analysis with measured temperatures",
                              "Technician notes, observations and comments", "Prioritized repair recommendations"})
            rows.push_back({Cell{text_run(r)},
                            Cell{run_xml(Run{.text = "\u2713", .bold = true, .half_points = 18, .color = GREEN})}});
        w.table({"Requirement", "Included"}, rows, {5.0, 0.9});
    } else if (job.find("preventative") != std::string::npos || job.find("preventive") != std::string::npos) {
        w.heading("Preventative Maintenance: Downtime & Failure Risk");
        w.paragraph({{.text = "Unplanned electrical failures cost far more than the repair itself \u2014 they stop "
                              "production. In industrial facilities the cost of unplanned downtime commonly runs from "
                              "several thousand to well over one hundred thousand dollars per hour. Infrared "
                              "thermography finds these faults while the equipment is still energized and running, so "
                              "they can be corrected on a planned shutdown instead of during an emergency outage.",
                      .half_points = 21}});
        // Without repair tiers there is nothing to estimate, and the introduction stands alone.
        if (!repair_tiers.empty()) {
            std::vector<std::vector<Cell>> rows;
            for (const auto& [tier, n] : repair_tiers) {
                int hours = 0;
                for (const auto& [t, h] : OUTAGE_HOURS)
                    if (tier == t)
                        hours = h;
                // Hours times the hourly rate, 8 × 5000 giving "$40,000". The amount is for one
                // failure and is not multiplied by the number of findings beside it.
                rows.push_back({Cell{text_run(tier)}, Cell{text_run(std::to_string(n))},
                                Cell{text_run("~" + std::to_string(hours) + " hr")},
                                Cell{text_run("$" + with_thousands(static_cast<long long>(hours) * DOWNTIME_PER_HOUR))}});
            }
            w.table({"Condition", "Findings", "Est. downtime if it fails", "Est. cost per failure*"}, rows,
                    {1.7, 0.9, 1.9, 1.6});
            w.paragraph({{.text = "*Illustrative estimate only, based on an assumed $5,000/hour downtime cost and "
                                  "typical outage durations. Replace with your facility's actual figures.",
                          .italic = true, .half_points = 16, .color = GREY}});
        }
    } else if (job.find("routine") != std::string::npos) {
        w.heading("The Value of Routine Inspection");
        w.paragraph({{.text = "A routine infrared inspection is a small, planned expense that finds problems before "
                              "they cause a failure. The alternative \u2014 running to failure \u2014 means an unplanned "
                              "outage, emergency labour at premium rates, collateral equipment damage, and lost "
                              "production. The comparison below shows why proactive scanning pays for itself.",
                      .half_points = 21}});
        constexpr const char* ROWS[][3] = {
            {"When", "Scheduled \u2014 equipment stays running", "Unplanned, at the worst time"},
            {"Direct cost", "Inspection fee (hundreds)", "Emergency repair + premium labour (thousands+)"},
            {"Downtime", "None \u2014 scanned live", "Hours to days of lost production"},
            {"Safety", "Controlled, no exposure", "Arc-flash / fire risk"},
            {"Outcome", "Fix on your schedule", "Crisis management"}};
        std::vector<std::vector<Cell>> rows;
        for (const auto& r : ROWS)
            rows.push_back({Cell{text_run(r[0])}, Cell{text_run(r[1])}, Cell{text_run(r[2])}});
        w.table({"", "Routine IR inspection (proactive)", "Run-to-failure (reactive)"}, rows, {1.1, 2.6, 2.6});
    }

    // Nothing reaches out_docx before this call. An exception from it leaves chart pictures in the
    // parts folder but no returned path.
    w.save(out_docx);
    return out_docx;
}

// Gives the details of the re-inspection event from the same properties that the Google link uses
// in render_analytics_section().
analytics::ReinspectionEvent calendar_event(const ReportProperties& props)
{
    return {props.company, props.site_name, props.inspection_date, props.email, prop_text(props, "brand_company"),
            prop_text(props, "brand_email")};
}

// Builds the repair summary and then gives each repair row the anchor of its asset's sheet. Rows
// whose asset has no anchor keep what they had and are shown without links.
RepairSummary _analytics_repair_rows(const std::vector<InventoryRow>& included,
                                     const std::vector<ReportFinding>& findings, const SheetPage& sheet_page,
                                     const std::optional<units::Units>& units,
                                     const std::map<std::string, std::string>& anchors)
{
    RepairSummary rs = _repair_summary_rows(included, findings, sheet_page, units);
    for (RepairRow& r : rs.repair)
        if (auto it = anchors.find(analytics::_kvr_key(nlohmann::json(r.kvr))); it != anchors.end())
            r.anchor = it->second;
    return rs;
}

namespace {

// An asset number made safe for a file name: letters, digits, '-', '.'
// and '_' kept, anything else '_', at most 40 characters.
std::string file_key(const std::string& key)
{
    std::string out;
    // Iterating as unsigned char keeps std::isalnum defined for bytes above 127. "A/12 b" becomes
    // "A_12_b". Different keys can end up with the same result, so the caller adds the finding's
    // position to the file name.
    for (unsigned char c : key) {
        if (out.size() >= 40)
            break;
        out += std::isalnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_';
    }
    return out.empty() ? std::string("asset") : out;
}

// Prefers the inventory row's label, then the finding's own "Label" field, and gives an empty
// string when there is neither.
std::string finding_label(const ReportFinding& f)
{
    if (f.row && !trim_text(f.row->label).empty())
        return trim_text(f.row->label);
    if (const std::string* v = f.fields.find("Label"))
        return trim_text(*v);
    return {};
}

}  // namespace

// Collects everything that render_analytics_section() needs. Trend cards are drawn into `work`
// along the way and returned in trend_cards, one slot for each finding in the same order, empty
// where no card was made. The result points to `findings`, which must therefore outlive it.
AnalyticsSectionInput _analytics_input(office::XlsxWorkbook& workbook, const std::vector<InventoryRow>& included,
                                       const std::vector<ReportFinding>& findings, const ReportProperties& props,
                                       const std::optional<units::Units>& units, const fs::path& work,
                                       std::vector<std::optional<fs::path>>& trend_cards)
{
    AnalyticsSectionInput in;
    AnalyticsTrend& at = in.trend;
    at.trend = analytics::compute_trend(included, analytics::read_prior_year(workbook));
    std::tie(at.prior_year, at.cur_year) = analytics::year_pair(workbook);
    at.asset_years = analytics::read_year_asset_sevs(workbook);
    const OverlayFonts& of = overlay_fonts();
    in.fonts = {of.regular, of.bold};

    // Trend cards share the report-wide window so that they line up.
    const auto window = analytics::_trend_year_window(at.asset_years);
    // Clears any earlier content and makes the indexes match `findings`, since the loop fills
    // slots by position.
    trend_cards.assign(findings.size(), std::nullopt);
    std::vector<std::string> keys(findings.size());
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const ReportFinding& f = findings[i];
        // The inventory row's asset number is used when it is not blank; the number on the finding
        // itself is the fallback.
        const std::string number = f.row && !trim_text(f.row->kvr).empty() ? f.row->kvr : f.kvr;
        keys[i] = analytics::_kvr_key(nlohmann::json(number));
        // Without a key the finding gets neither a trend card here nor an anchor below.
        if (keys[i].empty())
            continue;
        // A trend needs at least two years of readings; with fewer the slot stays empty.
        const auto it = at.asset_years.find(keys[i]);
        if (it == at.asset_years.end() || it->second.size() < 2)
            continue;
        // The position keeps names apart when one asset has several findings: asset 12 in third
        // and seventh place gives ptrend_12_3.png and ptrend_12_7.png.
        const fs::path png = work / ("ptrend_" + file_key(keys[i]) + "_" + std::to_string(i + 1) + ".png");
        trend_cards[i] = analytics::_asset_trend_card_png(trim_text(number), finding_label(f), it->second, png, window,
                                                          in.fonts);
    }
    // The number is the finding's place in the full list, counting those without a key, so the
    // third finding is always irsheet_3. try_emplace keeps the first entry: an asset with several
    // findings links to its first sheet. This must run before the chart items and repair rows
    // below, which look anchors up.
    for (std::size_t i = 0; i < findings.size(); ++i)
        if (!keys[i].empty())
            at.anchors.try_emplace(keys[i], "irsheet_" + std::to_string(i + 1));

    // Keys already on the chart, so that no asset is drawn twice: watch list entries go in first,
    // and further inventory rows only if they are not yet listed.
    std::set<std::string> listed;
    for (const auto& t : at.trend.watchlist) {
        analytics::ChartItem item{t.kvr, t.label, t.loc, static_cast<double>(t.cur), static_cast<double>(t.prev),
                                  static_cast<double>(t.change), {}};
        const std::string key = analytics::_kvr_key(nlohmann::json(t.kvr));
        if (auto a = at.anchors.find(key); a != at.anchors.end())
            item.anchor = a->second;
        listed.insert(key);
        at.chartlist.push_back(std::move(item));
    }
    std::vector<analytics::ChartItem> added;
    for (const InventoryRow& row : included) {
        const std::string key = analytics::_kvr_key(nlohmann::json(row.kvr));
        const auto sev = analytics::_num(std::string_view(row.sev));
        // Adds assets rated 7 or higher even though they did not worsen. A severity that is not a
        // number is skipped, and it has to be ruled out before the comparison reads its value.
        if (key.empty() || listed.count(key) || !sev || *sev < 7)
            continue;
        listed.insert(key);
        // The earlier severity is left empty on purpose; the renderer takes that as the sign to
        // explain single dots and unchanged assets in the caption.
        analytics::ChartItem item{row.kvr, row.label, row.loc, static_cast<double>(*sev), std::nullopt, 0, {}};
        if (auto a = at.anchors.find(key); a != at.anchors.end())
            item.anchor = a->second;
        added.push_back(std::move(item));
    }
    // Worst first among the added assets. The sort is stable, so equal severities keep their
    // inventory order, and the watch list stays ahead of them all.
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.cur > b.cur; });
    at.chartlist.insert(at.chartlist.end(), added.begin(), added.end());

    // Counts only findings at a repair level. The number decides the re-inspection interval and
    // which recommendation text is printed.
    for (const ReportFinding& f : findings)
        if (is_repair_label(finding_fault(f)))
            ++in.nfpa_rows;
    in.props = props;
    // Stores an address, not a copy.
    in.findings = &findings;
    in.assets_scanned = static_cast<int>(included.size());
    // Counted here with the inventory at hand. Without this value the renderer would count from
    // the findings alone.
    in.counts = front_counts(included, findings);
    in.parts_dir = work;
    // Called after at.anchors is complete, because the repair rows take their links from it.
    RepairSummary rs = _analytics_repair_rows(included, findings, {}, units, at.anchors);
    in.repair_rows = std::move(rs.repair);
    in.reference_rows = std::move(rs.reference);
    return in;
}

// Lists a document's headings by appearance: the first run of a paragraph must be bold and about
// 15 pt, as SectionWriter::heading() writes it. Table headers are bold too, but their 9 pt rules
// them out.
std::vector<std::string> _analytics_headings(const fs::path& docx)
{
    std::vector<std::string> out;
    try {
        auto pkg = ooxml::WordPackage::open(docx);
        for (xmlNode* p : ooxml::descendants_w(ooxml::body_of(pkg.document.get()), "p")) {
            xmlNode* r = ooxml::first_w(p, "r");
            if (!r) {
                // A heading's run may sit inside a hyperlink or not at all.
                continue;
            }
            xmlNode* rpr = ooxml::first_w(r, "rPr");
            if (!rpr)
                continue;
            // Both settings have to be on the run itself; formatting that comes only from a style
            // is not seen.
            xmlNode* b = ooxml::first_w(rpr, "b");
            xmlNode* sz = ooxml::first_w(rpr, "sz");
            if (!b || !sz)
                continue;
            const auto bv = ooxml::attr(b, ooxml::W_NS, "val");
            // In Word a bold element without a value means on, so only an explicit "0" or "false"
            // turns it off.
            if (bv && (*bv == "0" || *bv == "false"))
                continue;
            const auto sv = ooxml::attr(sz, ooxml::W_NS, "val");
            if (!sv)
                continue;
            double half = 0;
            if (std::from_chars(sv->data(), sv->data() + sv->size(), half).ec != std::errc())
                continue;
            // Sizes are stored in half points: 30 / 2 - 15 is 0. The tolerance accepts 29 to 31
            // half points.
            if (std::fabs(half / 2 - 15) > 0.5)
                continue;
            const std::string text = trim_text(ooxml::w_text(p));
            if (!text.empty())
                out.push_back(text);
        }
    } catch (...) {
        // A document that cannot be read yields an empty list, and headings found before the error
        // are dropped with it.
        return {};
    }
    return out;
}

// Returns the decoded names of the calendar files that a document links to in its own folder. It
// never throws on a bad document; names gathered before an error are still returned.
std::vector<std::string> linked_calendar_files(const fs::path& docx)
{
    std::vector<std::string> out;
    try {
        auto pkg = ooxml::WordPackage::open(docx);
        for (const auto& rel : pkg.rels.all()) {
            if (!rel.external)
                continue;
            // Decoding comes before the tests below, so that a separator written as %2F is
            // recognised as one.
            const QString target = QUrl::fromPercentEncoding(QByteArray::fromStdString(rel.target));
            // A name without either separator lies beside the document, and carry_calendar_files()
            // can append it to a folder. Web addresses contain slashes and drop out here, even if
            // they end in ".ics".
            if (target.endsWith(QStringLiteral(".ics"), Qt::CaseInsensitive) && !target.contains('/') &&
                !target.contains('\\'))
                out.push_back(target.toStdString());
        }
    } catch (...) {
    }
    return out;
}

// Copies the calendar files linked from a draft to the folder that the document is going to, so
// that its relative links keep working. It returns the names that could not be copied, which
// includes files missing beside the draft.
std::vector<std::string> carry_calendar_files(const fs::path& draft_docx, const fs::path& to_folder)
{
    std::vector<std::string> failed;
    for (const std::string& name : linked_calendar_files(draft_docx)) {
        const fs::path from = draft_docx.parent_path() / name;
        const fs::path to = to_folder / name;
        std::error_code ec;
        // Source and target can be the same file when the document stays in its folder. There is
        // nothing to copy then, and copying a file onto itself would be an error.
        if (fs::equivalent(from, to, ec))
            continue;
        // The comparison may set an error merely because the target does not exist yet, which is
        // the normal case and not a failure.
        ec.clear();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        // One failed file does not stop the others; the caller gets the complete list at the end.
        if (ec)
            failed.push_back(name);
    }
    return failed;
}

}  // namespace kvr::report
