#include "office/row_stash.h"

#include <gtest/gtest.h>

#include <string>

#include "office/ooxml.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

namespace kvr::office::ooxml {
namespace {

const std::string kRoot =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">";

std::string doc(const std::string& body) { return kRoot + "<w:body>" + body + "</w:body></w:document>"; }

// A row with markup a plain search for '>' or "</w:tr>" would misread.
std::string tricky_row(std::size_t i, bool w14 = true)
{
    return "<w:tr" + (w14 ? " w14:paraId=\"0" + std::to_string(i) + "\"" : std::string()) + "><w:tc><w:p><w:r><w:t a='x > y' b=\"it's\">r" +
           std::to_string(i) + " &amp; <![CDATA[</w:tr>]]></w:t></w:r></w:p><!-- </w:tc> --></w:tc></w:tr>";
}

std::string table(std::size_t rows, const std::string& between = "", bool w14 = true)
{
    std::string t = "<w:tbl><w:tblPr/><w:tblGrid/>";
    for (std::size_t i = 0; i < rows; ++i)
        t += (i == 2 ? between : "") + tricky_row(i, w14) + "\n";
    return t + "</w:tbl>";
}

// Cutting rows out and putting them back gives the text unchanged; only long
// tables of the body are cut, and markup the scan does not know is left alone.
TEST(RowStash, LongBodyTablesAreCutAndRestoredExactly)
{
    const std::size_t over = 10;
    const std::string nested = "<w:tr><w:tc>" + table(30) + "<w:p/></w:tc></w:tr>";
    struct Case {
        const char* name;
        std::string xml;
        std::size_t groups, stashed_rows;
    } cases[] = {
        {"a long table", doc(table(25, "<w:bookmarkStart w:id=\"1\" w:name=\"x\"/>") + "<w:p/>"), 1, 24},
        {"two long tables and a short one", doc(table(11) + "<w:p/>" + table(10) + table(40)), 2, 10 + 39},
        {"a comment that looks like a marker",
         doc("<w:tbl><!-- <?kvr-rows 0?> <?kvr-rows-0 0?> -->" + table(25).substr(7)), 1, 24},
        {"a long table nested in a short one", doc("<w:tbl>" + nested + "</w:tbl>"), 0, 0},
        {"a table exactly at the limit", doc(table(10)), 0, 0},
        {"w bound to another namespace",
         "<w:document xmlns:w=\"urn:other\"><w:body>" + table(30) + "</w:body></w:document>", 0, 0},
        {"tags that do not match", doc(table(30) + "</w:tc>"), 0, 0},
        {"a document type", "<!DOCTYPE x>" + doc(table(30)), 0, 0},
        {"a table declaring namespaces",
         doc("<w:tbl xmlns:x=\"urn:x\">" + table(30).substr(7)), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowStash stash;
        const std::string cut = stash_rows(c.xml, stash, over);
        ASSERT_EQ(stash.groups.size(), c.groups);
        std::size_t rows = 0;
        for (const auto& g : stash.groups)
            for (const auto& item : g)
                rows += item.row ? 1 : 0;
        EXPECT_EQ(rows, c.stashed_rows);
        if (c.groups == 0)
            EXPECT_EQ(cut, c.xml);
        else
            EXPECT_LT(cut.size(), c.xml.size() / 2);
        EXPECT_EQ(restore_rows(cut, stash), c.xml);
    }
}

// A package read with its long tables kept as text writes back exactly as
// one read whole; every row is reached in order and an edit to a row kept
// as text is written back.
TEST(RowStash, PackageWithStashedRowsMatchesTheWholeTree)
{
    test::TempDir dir;
    const auto path = dir / "long.docx";
    const std::string body =
        table(3 * kStashRowsOver, "<w:bookmarkStart w:id=\"1\" w:name=\"x\"/>", false) + "<w:p><w:r><w:t>after</w:t></w:r></w:p>";
    // The file as this program writes it (attributes quoted and escaped its way).
    WordPackage::from_zip(test::make_docx(body), "long.docx").flush().save(path);

    WordPackage whole = WordPackage::open(path);
    const std::string want = whole.flush().get(DOCUMENT_PART);
    WordPackage cut = WordPackage::open(path, kStashRowsOver);
    ASSERT_FALSE(cut.stash.empty());
    EXPECT_EQ(cut.flush().get(DOCUMENT_PART), want);

    xmlNode* tbl = descendants_w(body_of(cut.document.get()), "tbl").at(0);
    std::size_t seen = 0;
    for_each_row(cut.stash, tbl, [&](std::size_t i, xmlNode* tr) {
        EXPECT_EQ(i, seen++);
        EXPECT_EQ(w_text(tr), "r" + std::to_string(i) + " & </w:tr>");
        if (i != 2 * kStashRowsOver)
            return false;
        set_w_attr(tr, "rsidR", "00AB12CD");
        return true;
    });
    EXPECT_EQ(seen, 3 * kStashRowsOver);
    const std::string edited = cut.flush().get(DOCUMENT_PART);
    EXPECT_EQ(edited.size(), want.size() + std::string(" w:rsidR=\"00AB12CD\"").size());
    EXPECT_NE(edited.find("<w:tr w:rsidR=\"00AB12CD\"><w:tc><w:p><w:r><w:t a=\"x &gt; y\" b=\"it's\">r" +
                          std::to_string(2 * kStashRowsOver) + " "),
              std::string::npos);
}

}  // namespace
}  // namespace kvr::office::ooxml
