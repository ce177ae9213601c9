/*
 * Builds small Word packages from XML strings, runs the assembly steps on them and inspects what
 * was saved. The merge tests join front matter, inspection sheets and back matter into one file,
 * then check parts, relationships, bookmarks and sections. The remaining tests cover single steps:
 * splitting off the cover, spacing or dropping tables, linking page cells and copying page setup.
 * The long-inventory tests push a table past the size at which rows are held as text and check
 * that nothing is lost on the way. Results are mostly read by XPath, and steps with nothing to do
 * are checked by comparing text or file bytes.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <regex>
#include <set>

#include "assembly_fixture.h"
#include "report/docx_assembly.h"
#include "report/docx_postprocess.h"
#include "office/ooxml.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr;
using namespace kvr::report;
using namespace kvr::report::internal;
using namespace kvr::office::ooxml;
using kvr::test::TempDir;

namespace {

// XPath over a Word part with the w: and r: prefixes bound.
struct Xml {
    // Owns the tree. The nodes returned by all() point into it, so they are valid only while this
    // object lives.
    XmlDoc doc;
    explicit Xml(const std::string& bytes) : doc(parse_xml(bytes, "part")) {}
    std::vector<xmlNode*> all(const std::string& xpath) const
    {
        // XPath takes prefixes from the context and not from the document, so each one used in a
        // query has to be registered here. A query with an unknown prefix fails to evaluate and
        // comes back as an empty list, just like one that matches nothing.
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc.get());
        xmlXPathRegisterNs(ctx, BAD_CAST "w", BAD_CAST W_NS);
        xmlXPathRegisterNs(ctx, BAD_CAST "r", BAD_CAST R_NS);
        xmlXPathRegisterNs(ctx, BAD_CAST "a", BAD_CAST A_NS);
        xmlXPathRegisterNs(ctx, BAD_CAST "pr", BAD_CAST PR_NS);
        xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
        std::vector<xmlNode*> out;
        if (res && res->nodesetval)
            for (int i = 0; i < res->nodesetval->nodeNr; ++i)
                out.push_back(res->nodesetval->nodeTab[i]);
        // This frees the result list but not the elements in it, which belong to the document, so
        // the returned pointers stay usable.
        xmlXPathFreeObject(res);
        xmlXPathFreeContext(ctx);
        return out;
    }
    // A missing attribute reads as an empty string, so a comparison with "" cannot tell the two
    // apart.
    std::string attr_of(xmlNode* n, const char* ns, const char* local) const
    {
        return attr(n, ns, local).value_or("");
    }
};

// Every relationship of every part resolves to a member, every r: reference
// of a part resolves to one of its relationships, and the content types
// cover every member.
void expect_package_integrity(const office::ZipPackage& zip)
{
    ContentTypes types = ContentTypes::from(zip.get("[Content_Types].xml"));
    for (const auto& name : zip.names()) {
        // The content type list does not describe itself, and folder entries are not parts.
        if (name == "[Content_Types].xml" || name.back() == '/')
            continue;
        EXPECT_FALSE(types.type_of(name).empty()) << "no content type for " << name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".rels") == 0) {
            // Targets are relative to the folder of the part that owns the relationships. For
            // "word/_rels/document.xml.rels" the match is at 5, which leaves "word"; for the
            // package's own "_rels/.rels" it is at 0, which leaves the root.
            const auto slash = name.find("_rels/");
            const std::string dir = slash == 0 ? "" : name.substr(0, slash - 1);
            Relationships rels = Relationships::from(&zip.get(name), name);
            for (const auto& r : rels.all())
                if (!r.external)
                    EXPECT_TRUE(zip.contains(resolve_target(dir, r.target)))
                        << name << " " << r.id << " -> " << r.target;
            continue;
        }
        if (extension_of(name) != "xml")
            continue;
        const std::string rels_name = rels_name_for(name);
        Relationships rels = Relationships::from(zip.find(rels_name), rels_name);
        std::smatch m;
        // The regex iterators below point into this text, so it is held by reference to the
        // package's own string and must not be a temporary.
        const std::string& xml = zip.get(name);
        // References are found in the raw text, so this relies on parts using the prefix r for the
        // relationships namespace.
        static const std::regex ref(R"re(r:(?:id|embed|link)="([^"]*)")re");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), ref); it != std::sregex_iterator(); ++it)
            EXPECT_NE(rels.find((*it)[1]), nullptr) << name << " refers to missing " << (*it)[1];
    }
}

// Appends the sheet paths to sheet_paths in sheet order and returns the path of the back matter.
// The inventory's pages start at 6, so with three sheets the column holds 6, 7 and 8.
fs::path write_pieces(const TempDir& dir, int sheets, std::vector<fs::path>& sheet_paths)
{
    write_docx(dir / "front.docx", test::front_desc());
    for (int i = 1; i <= sheets; ++i) {
        sheet_paths.push_back(dir / ("sheet" + std::to_string(i) + ".docx"));
        write_docx(sheet_paths.back(), test::sheet_desc(i));
    }
    std::vector<std::string> pages;
    for (int i = 1; i <= sheets; ++i)
        pages.push_back(std::to_string(5 + i));
    write_docx(dir / "back.docx", test::back_desc(pages));
    return dir / "back.docx";
}

}  // namespace

TEST(AssemblyMerge, ManySheetsMakeOneConsistentPackage)
{
    TempDir dir;
    std::vector<fs::path> sheets;
    const fs::path back = write_pieces(dir, 40, sheets);
    const fs::path out = dir / "merged.docx";
    ASSERT_EQ(merge_docx(dir / "front.docx", sheets, back, out), out);

    auto zip = office::ZipPackage::open(out);
    expect_package_integrity(zip);

    // One copy of each document-level part, however many pieces came in.
    for (const auto& name : zip.names())
        EXPECT_FALSE(std::regex_match(name, std::regex(R"(word/(styles|settings|fontTable|numbering)\d.*)")))
            << name;
    Xml rels(zip.get("word/_rels/document.xml.rels"));
    EXPECT_EQ(rels.all("//pr:Relationship[contains(@Type,'/styles')]").size(), 1u);
    // The sheets' own header and footer parts are gone; the running ones stay.
    EXPECT_EQ(rels.all("//pr:Relationship[contains(@Type,'/header')]").size(), 1u);
    // Forty sheets each arrive with a header and a footer, yet one of each may remain, shared by
    // the sections.
    EXPECT_EQ(rels.all("//pr:Relationship[contains(@Type,'/footer')]").size(), 1u);
    EXPECT_FALSE(zip.contains("word/header1.xml"));
    EXPECT_TRUE(zip.contains("word/media/kvrhdr_image1.png"));

    // Every sheet brings its own picture under a fresh name with its own bytes.
    for (int i = 1; i <= 40; ++i) {
        // The number in the name follows sheet order, and the shade differs per sheet, so a
        // picture swapped between two sheets shows up in the byte comparison.
        const std::string* pic = zip.find("word/media/kvrmerge" + std::to_string(i) + ".png");
        ASSERT_NE(pic, nullptr) << i;
        EXPECT_EQ(*pic, test::tiny_png(i)) << i;
    }
    EXPECT_EQ(rels.all("//pr:Relationship[@TargetMode='External']").size(), 40u);

    const std::string& xml = zip.get("word/document.xml");
    // The first and last occurrence being the same position means that the declaration appears
    // once.
    EXPECT_EQ(xml.find("xmlns:w="), xml.rfind("xmlns:w=")) << "copied blocks repeat the namespace declarations";
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u);
    Xml doc(xml);
    // Bookmarks in order, each right before its sheet's first paragraph.
    // Each bookmark sits in its sheet's first paragraph (a bookmark between
    // blocks would land on the previous page in LibreOffice).
    auto marks = doc.all("//w:bookmarkStart");
    ASSERT_EQ(marks.size(), 40u);
    for (int i = 1; i <= 40; ++i) {
        SCOPED_TRACE(i);
        // Pairing the mark at index i - 1 with the name for i is what checks the order. The ids
        // run from 1001 for the first sheet to 1040 for the last.
        xmlNode* m = marks[i - 1];
        EXPECT_EQ(doc.attr_of(m, W_NS, "name"), "irsheet_" + std::to_string(i));
        EXPECT_EQ(doc.attr_of(m, W_NS, "id"), std::to_string(1000 + i));
        ASSERT_TRUE(is_w(m->parent, "p"));
        EXPECT_EQ(w_text(m->parent), "Inspection sheet " + std::to_string(i));
        // The end mark follows its start directly, so the bookmark marks a spot and encloses no
        // text. Word pairs the two by id.
        xmlNode* end = xmlNextElementSibling(m);
        ASSERT_TRUE(is_w(end, "bookmarkEnd"));
        EXPECT_EQ(doc.attr_of(end, W_NS, "id"), std::to_string(1000 + i));
    }

    // Sections: cover, rest of front, 40 sheets, conclusion, inventory.
    auto sects = doc.all("//w:sectPr");
    ASSERT_EQ(sects.size(), 1u + 1u + 40u + 2u);
    EXPECT_TRUE(doc.all("(//w:sectPr)[1]/w:headerReference").empty()) << "cover pages keep no header";
    // Starts at 1 because section 0 is the cover, which was just checked to have no header.
    for (std::size_t i = 1; i < sects.size(); ++i) {
        SCOPED_TRACE(i);
        // The schema puts header and footer references ahead of the other section properties, so
        // they must be the first two children.
        auto refs = element_children(sects[i]);
        ASSERT_GE(refs.size(), 2u);
        EXPECT_TRUE(is_w(refs[0], "headerReference"));
        EXPECT_TRUE(is_w(refs[1], "footerReference"));
        // A titlePg would give the section's first page its own header and footer in place of the
        // running ones. Without a type element the section starts on a new page, which is Word's
        // default.
        EXPECT_EQ(first_w(sects[i], "titlePg"), nullptr);
        EXPECT_EQ(first_w(sects[i], "type"), nullptr);
    }
    // Page setup of each piece: sheets with half-inch margins, inventory landscape.
    EXPECT_EQ(doc.attr_of(first_w(sects[2], "pgMar"), W_NS, "top"), "720");
    // Index 0 is the cover, 1 the rest of the front matter and 2 the first sheet. In twentieths of
    // a point, 720 is half an inch and 1440 a full one.
    EXPECT_EQ(doc.attr_of(first_w(sects[1], "pgMar"), W_NS, "top"), "1440");
    EXPECT_EQ(doc.attr_of(first_w(sects.back(), "pgSz"), W_NS, "orient"), "landscape");

    Xml footer(zip.get("word/footer_kvr.xml"));
    auto instr = footer.all("//w:instrText");
    ASSERT_EQ(instr.size(), 2u);
    // xmlNodeGetContent returns an allocated copy, which has to be released with xmlFree once it
    // is in the string.
    auto content = [](xmlNode* n) {
        xmlChar* c = xmlNodeGetContent(n);
        std::string s(reinterpret_cast<const char*>(c));
        xmlFree(c);
        return s;
    };
    EXPECT_EQ(content(instr[0]), " PAGE ");
    EXPECT_EQ(content(instr[1]), " NUMPAGES ");
    // The page line takes the footer's own text size.
    EXPECT_EQ(footer.all("//w:p[last()]//w:sz[@w:val='14']").size(), 8u);
}

TEST(AssemblyMerge, NoSheetsKeepsFrontHeadersAndStillMarksTheCover)
{
    TempDir dir;
    std::vector<fs::path> none;
    write_docx(dir / "front.docx", test::front_desc());
    const fs::path out = dir / "merged.docx";
    // The back path names a file that does not exist, and the merge is expected to go on without
    // it. Two sections still come out, because the cover is split off even when there are no
    // sheets.
    merge_docx(dir / "front.docx", none, dir / "missing_back.docx", out);
    auto zip = office::ZipPackage::open(out);
    expect_package_integrity(zip);
    EXPECT_FALSE(zip.contains("word/footer_kvr.xml"));
    Xml doc(zip.get("word/document.xml"));
    EXPECT_EQ(doc.all("//w:sectPr").size(), 2u);
    EXPECT_TRUE(doc.all("//w:headerReference").empty());
}

// A footer the page line cannot be added to is not copied half-done: the
// running header and footer are left out, and the log says so.
TEST(AssemblyMerge, DamagedRunningFooterIsNotedAndLeftOut)
{
    TempDir dir;
    write_docx(dir / "front.docx", test::front_desc());
    test::DocxDesc sheet = test::sheet_desc(1);
    // A start tag cut off in the middle cannot be parsed, so the page line has nowhere to go.
    sheet.parts["word/footer1.xml"] = "<w:ftr";
    write_docx(dir / "sheet1.docx", sheet);
    const fs::path out = dir / "merged.docx";
    std::string log;
    merge_docx(dir / "front.docx", {dir / "sheet1.docx"}, std::nullopt, out,
               [&](const std::string& line) { log += line + "\n"; });
    EXPECT_NE(log.find("Note: The running header and footer was skipped ("), std::string::npos) << log;
    auto zip = office::ZipPackage::open(out);
    // Leaving the footer out must also leave no relationship or reference pointing at it, which
    // the integrity check would report.
    expect_package_integrity(zip);
    EXPECT_FALSE(zip.contains("word/footer_kvr.xml"));
}

TEST(AssemblyMerge, NotAWordDocumentFailsNamingThePiece)
{
    TempDir dir;
    write_docx(dir / "front.docx", test::front_desc());
    test::write_file(dir / "bad.docx", "plain text");
    const fs::path out = dir / "merged.docx";
    // An output file from an earlier run is put in place so that the last check can show that a
    // failed merge leaves it as it was.
    test::write_file(out, "earlier");
    try {
        merge_docx(dir / "front.docx", {dir / "bad.docx"}, std::nullopt, out);
        FAIL() << "merge accepted a file that is not a Word document";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("bad.docx"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_file(out), "earlier");
}

TEST(AssemblyCover, SectionBreakGoesBeforeTheTableOfContentsHeading)
{
    struct Case {
        const char* name;
        std::string toc_paragraph;
        bool expect_break;
    } cases[] = {
        {"whole heading", test::para("Table of Contents"), true},
        {"heading split by a spelling mark",
         "<w:p><w:r><w:t>Table of </w:t></w:r><w:proofErr w:type=\"spellStart\"/><w:r><w:t>Contents</w:t></w:r></w:p>",
         false},
        {"no heading at all", test::para("Contents"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::DocxDesc desc;
        // The page sizes repeat the defaults of sect() just to reach the margin. The value 1000
        // differs from the default 1440, so finding it in the cover section proves that it was
        // copied from here.
        desc.body = test::para("Title page") + c.toc_paragraph + test::para("Summary") +
                    test::sect("<w:headerReference w:type=\"default\" r:id=\"rIdH\"/><w:titlePg/>", 12240, 15840, 1000);
        desc.rels["rIdH"] = {"header", "header1.xml"};
        desc.parts["word/header1.xml"] = std::string("<w:hdr ") + test::kWordNs + ">" + test::para("H") + "</w:hdr>";
        const fs::path path = dir / "doc.docx";
        write_docx(path, desc);
        const std::string before = test::read_file(path);
        _clear_cover_hf(path);
        if (!c.expect_break) {
            // Comparing the bytes shows that the file was not changed, not merely that its content
            // is equivalent.
            EXPECT_EQ(test::read_file(path), before);
            continue;
        }
        Xml doc(office::ZipPackage::open(path).get("word/document.xml"));
        auto sects = doc.all("//w:sectPr");
        ASSERT_EQ(sects.size(), 2u);
        auto cover = element_children(sects[0]);
        // The cover takes over page size, margins and columns and nothing else, so neither the
        // header reference nor titlePg is carried along.
        ASSERT_EQ(cover.size(), 3u);
        EXPECT_TRUE(is_w(cover[0], "pgSz"));
        EXPECT_EQ(doc.attr_of(cover[1], W_NS, "top"), "1000");
        EXPECT_EQ(doc.attr_of(cover[2], W_NS, "space"), "720");
        EXPECT_EQ(first_w(sects[1], "titlePg"), nullptr);
        // A section break sits in the properties of the paragraph that ends the section, so two
        // steps up from sectPr lead to that paragraph.
        xmlNode* break_para = sects[0]->parent->parent;
        EXPECT_EQ(w_text(xmlNextElementSibling(break_para)), "Table of Contents");
    }
}

TEST(AssemblyTables, TouchingTablesGetSpacers)
{
    // Word joins tables that follow each other directly, so a paragraph has to stand between them.
    // Three touching tables have two gaps and need two spacers.
    const std::string t = "<w:tbl><w:tr/></w:tbl>";
    struct Case {
        const char* name;
        std::string xml;
        int spacers;
    } cases[] = {
        {"three touching", t + t + t, 2},
        {"white space between", t + "\n  " + t, 1},
        {"paragraph between", t + "<w:p/>" + t, 0},
        {"start tag with attributes", t + "<w:tbl w:rsid=\"1\"><w:tr/></w:tbl>", 0},
        {"nested table ending a cell's table", "<w:tbl><w:tr><w:tc>" + t + t + "<w:p/></w:tc></w:tr></w:tbl>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = c.xml;
        const bool changed = separate_adjacent_tables(xml);
        EXPECT_EQ(changed, c.spacers > 0);
        std::size_t n = 0;
        // Spacers are counted by their exact line height, which does not occur in the input
        // tables.
        for (auto p = xml.find("w:lineRule=\"exact\""); p != std::string::npos; p = xml.find("w:lineRule=\"exact\"", p + 1))
            ++n;
        EXPECT_EQ(n, static_cast<std::size_t>(c.spacers));
        if (c.spacers == 0)
            EXPECT_EQ(xml, c.xml);
    }
}

TEST(AssemblyTables, EmptyTablesAreDroppedAndCellsStayValid)
{
    TempDir dir;
    test::DocxDesc desc;
    // The first table has no rows and goes entirely. The second has a row, so it stays, but its
    // cell holds nothing except a rowless table, and a cell must end with a paragraph to be valid.
    desc.body = "<w:tbl><w:tblPr/></w:tbl>" + test::para("between") +
                "<w:tbl><w:tr><w:tc><w:tbl><w:tblGrid/></w:tbl></w:tc></w:tr></w:tbl>" + test::sect("");
    const fs::path path = dir / "d.docx";
    write_docx(path, desc);
    _drop_empty_tables(path);
    Xml doc(office::ZipPackage::open(path).get("word/document.xml"));
    EXPECT_EQ(doc.all("//w:tbl").size(), 1u);
    EXPECT_EQ(doc.all("//w:tc/w:p").size(), 1u) << "a cell emptied of its table still ends with a paragraph";

    // Nothing to drop: the file is not rewritten.
    const std::string before = test::read_file(path);
    _drop_empty_tables(path);
    EXPECT_EQ(test::read_file(path), before);
}

TEST(AssemblyLinks, PageCellsBecomeLinksToTheirSheets)
{
    TempDir dir;
    const fs::path path = dir / "back.docx";
    // Row 3 has no photograph (empty page); row 4's anchor is missing.
    write_docx(path, test::back_desc({"6", "7", "", "9"}));
    // Anchors go by data row, with the heading row not counted, and an empty one means no link.
    // Row 4 therefore stays plain although it shows page 9.
    _link_table_pages(path, {"irsheet_1", "irsheet_2", "", ""}, {"Asset No.", "Page"});
    Xml doc(office::ZipPackage::open(path).get("word/document.xml"));
    auto links = doc.all("//w:hyperlink");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(doc.attr_of(links[0], W_NS, "anchor"), "irsheet_1");
    EXPECT_EQ(w_text(links[0]), "6");
    EXPECT_EQ(doc.attr_of(links[1], W_NS, "anchor"), "irsheet_2");
    // The merged Location cell spans two grid columns: the link lands in the
    // Page column, not in the Severity one.
    EXPECT_EQ(w_text(links[0]->parent->parent), "6");
    EXPECT_EQ(doc.all("//w:hyperlink//w:color[@w:val='0563C1']").size(), 2u);
    EXPECT_EQ(doc.all("//w:hyperlink//w:u[@w:val='single']").size(), 2u);
    // Row 5 of the table is data row 4, because the heading row comes first.
    EXPECT_EQ(doc.all("//w:tr[5]/w:tc[last()]//w:hyperlink").size(), 0u);

    // A table without the needed headers is left alone.
    const std::string before = test::read_file(path);
    _link_table_pages(path, {"irsheet_1"}, {"Asset Number"});
    EXPECT_EQ(test::read_file(path), before);
}

TEST(AssemblySections, PageSetupCopiesAttributesAndMissingElementsInSchemaOrder)
{
    Xml src(test::document_xml(test::sect("", 15840, 12240, 500, true)));
    // The target has margins but no page size, so one element has to be updated and the other
    // inserted ahead of it. Its gutter of 9 must become 0, which shows that existing attributes
    // are overwritten.
    Xml dst(test::document_xml("<w:sectPr><w:pgMar w:top=\"1\" w:gutter=\"9\"/><w:cols w:space=\"720\"/></w:sectPr>"));
    xmlNode* s = src.all("//w:sectPr")[0];
    xmlNode* d = dst.all("//w:sectPr")[0];
    _copy_pgsetup(s, d);
    auto kids = element_children(d);
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_TRUE(is_w(kids[0], "pgSz"));
    EXPECT_EQ(dst.attr_of(kids[0], W_NS, "orient"), "landscape");
    EXPECT_EQ(dst.attr_of(kids[1], W_NS, "top"), "500");
    EXPECT_EQ(dst.attr_of(kids[1], W_NS, "gutter"), "0");
}

// An inventory far longer than the tables kept whole in memory: every row is
// coloured, linked to its sheet and merged in order, and a picture and an
// outside link in rows kept as text are carried like any other.
TEST(AssemblyLongInventory, EveryRowIsColouredLinkedAndMerged)
{
    TempDir dir;
    // More than twice the limit, so the table is well past the point where rows are held as text.
    // The picture and the link go into rows close to the end.
    const std::size_t n = 2 * kStashRowsOver + 7;
    auto cell = [](const std::string& inner) { return "<w:tc><w:tcPr><w:tcW w:w=\"1500\" w:type=\"dxa\"/></w:tcPr>" + inner + "</w:tc>"; };
    // Cycles through severities 1 to 10: row 1 gets 2, row 9 gets 10 and row 10 gets 1.
    auto sev = [](std::size_t i) { return std::to_string(i % 10 + 1); };
    std::string table = "<w:tbl><w:tblPr/><w:tblGrid/><w:tr>" + cell(test::para("Asset No.")) +
                        cell(test::para("Severity")) + cell(test::para("Criticality")) + cell(test::para("Page")) +
                        cell(test::para("Notes")) + "</w:tr>";
    const std::size_t picture_row = n - 9, link_row = n - 3;
    std::vector<std::string> anchors;
    for (std::size_t i = 1; i <= n; ++i) {
        std::string notes = test::para("note " + std::to_string(i));
        if (i == picture_row)
            notes = test::inline_picture("rId20", 77);
        if (i == link_row)
            notes = "<w:p><w:hyperlink r:id=\"rId21\"><w:r><w:t>maker</w:t></w:r></w:hyperlink></w:p>";
        table += "<w:tr>" + cell(test::para("A-" + std::to_string(i))) + cell(test::para(sev(i))) +
                 cell(test::para("High")) + cell(test::para(std::to_string(5 + i % 2))) + cell(notes) + "</w:tr>";
        // Page and anchor alternate together: odd rows have page 6 and irsheet_2, even rows page 5
        // and irsheet_1. A link shifted by one row would therefore show.
        anchors.push_back("irsheet_" + std::to_string(1 + i % 2));
    }
    table += "</w:tbl>";
    test::DocxDesc back;
    back.body = test::para("Asset Inventory List") + table + test::sect("", 15840, 12240, 1440, true);
    back.rels["rId20"] = {"image", "media/image9.png"};
    back.rels["rId21"] = {"hyperlink", "https://example.com/maker", true};
    back.parts["word/media/image9.png"] = test::tiny_png(77);
    write_docx(dir / "back.docx", back);
    write_docx(dir / "front.docx", test::front_desc());
    std::vector<fs::path> sheets{dir / "sheet1.docx", dir / "sheet2.docx"};
    write_docx(sheets[0], test::sheet_desc(1));
    write_docx(sheets[1], test::sheet_desc(2));

    // Both steps edit back.docx in place and have to run before the merge, which reads the
    // finished file.
    _color_inventory(dir / "back.docx");
    _link_table_pages(dir / "back.docx", anchors, {"Asset No.", "Page"});
    const fs::path out = dir / "merged.docx";
    merge_docx(dir / "front.docx", sheets, dir / "back.docx", out);

    auto zip = office::ZipPackage::open(out);
    expect_package_integrity(zip);
    const std::string& xml = zip.get("word/document.xml");
    // No trace of the marker text "kvr-rows" may remain in the merged document.
    EXPECT_EQ(xml.find("kvr-rows"), std::string::npos);
    Xml doc(xml);
    auto tables = doc.all("//w:tbl[w:tr[1]/w:tc[1]//w:t='Asset No.']");
    ASSERT_EQ(tables.size(), 1u);
    auto rows = children(tables[0], W_NS, "tr");
    ASSERT_EQ(rows.size(), n + 1);
    // Row 0 is the heading row, so data row i is rows[i] while its anchor is anchors[i - 1].
    for (std::size_t i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        auto cells = children(rows[i], W_NS, "tc");
        ASSERT_EQ(cells.size(), 5u);
        ASSERT_EQ(w_text(cells[0]), "A-" + std::to_string(i));
        xmlNode* shd = first_w(first_w(cells[1], "tcPr"), "shd");
        ASSERT_NE(shd, nullptr);
        // The expected fill comes from _inv_color itself, so this checks that each row got the
        // colour for its own severity, not which colour that is.
        EXPECT_EQ(doc.attr_of(shd, W_NS, "fill"), *_inv_color(sev(i)));
        auto links = descendants_w(cells[3], "hyperlink");
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(doc.attr_of(links[0], W_NS, "anchor"), anchors[i - 1]);
    }
    // The picture's relationship points at its own bytes; the link keeps its address.
    Relationships rels = Relationships::from(zip.find("word/_rels/document.xml.rels"), "rels");
    auto blips = descendants(rows[picture_row], "http://schemas.openxmlformats.org/drawingml/2006/main", "blip");
    ASSERT_EQ(blips.size(), 1u);
    const Relationship* pic = rels.find(doc.attr_of(blips[0], R_NS, "embed"));
    ASSERT_NE(pic, nullptr);
    // The merge may give the picture a new id and name, so the test follows the id in the row to
    // its relationship and compares the bytes at the target.
    EXPECT_EQ(zip.get(resolve_target("word", pic->target)), test::tiny_png(77));
    auto outside = descendants_w(children(rows[link_row], W_NS, "tc")[4], "hyperlink");
    ASSERT_EQ(outside.size(), 1u);
    const Relationship* link = rels.find(doc.attr_of(outside[0], R_NS, "id"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->target, "https://example.com/maker");
    EXPECT_TRUE(link->external);
}

// Rows kept as text keep the meaning of their prefixes: one the front
// matter has bound to another namespace makes the back matter be read whole,
// and one the front lacks is declared on the merged document.
TEST(AssemblyLongInventory, RowPrefixesKeepTheirNamespaces)
{
    struct Case {
        const char* name;
        const char* front_binding;  // xmlns:x of the front piece ("" for none)
    } cases[] = {{"the front binds the prefix elsewhere", "urn:front"}, {"the front lacks the prefix", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string table = "<w:tbl><w:tblPr/><w:tblGrid/>";
        // Counting from 0 through the limit plus 1 gives two rows more than the limit, enough for
        // the rows to be held as text. Each row's mark uses the prefix x, which is bound on the
        // document's root element.
        for (std::size_t i = 0; i <= kStashRowsOver + 1; ++i)
            table += "<w:tr x:mark=\"m" + std::to_string(i) + "\"><w:tc>" + test::para("row " + std::to_string(i)) +
                     "</w:tc></w:tr>";
        table += "</w:tbl>";
        test::DocxDesc back;
        back.body = table + test::sect("");
        auto declare = [](office::ZipPackage zip, const std::string& binding) {
            std::string xml = zip.get("word/document.xml");
            // Replacing zero characters inserts the declaration before the existing ones. An empty
            // binding leaves the root without the prefix.
            if (!binding.empty())
                xml.replace(xml.find("xmlns:w="), 0, "xmlns:x=\"" + binding + "\" ");
            zip.set("word/document.xml", xml);
            return zip;
        };
        declare(test::make_docx(back), "urn:back").save(dir / "back.docx");
        declare(test::make_docx(test::front_desc()), c.front_binding).save(dir / "front.docx");
        const fs::path out = dir / "merged.docx";
        merge_docx(dir / "front.docx", {}, dir / "back.docx", out);

        Xml doc(office::ZipPackage::open(out).get("word/document.xml"));
        auto rows = doc.all("//w:tr");
        ASSERT_EQ(rows.size(), kStashRowsOver + 2);
        // The mark is looked up by namespace and not by prefix. Had a row ended up under the
        // front's "urn:front", the lookup would give an empty string and fail.
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(doc.attr_of(rows[i], "urn:back", "mark"), "m" + std::to_string(i)) << i;
    }
}
