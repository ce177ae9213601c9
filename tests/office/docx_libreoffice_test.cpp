// A filled template must open in a real word processor, not only parse:
// convert one through LibreOffice and read the PDF back with poppler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <poppler-document.h>
#include <poppler-page.h>

#include <memory>

#include "office/docx_template.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

namespace kvr::office {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the whole chain once: build a package, fill it, convert it, read the text back. The values
// hold XML special characters, quotes, a line break and text outside ASCII, so a mistake in
// escaping shows as an unreadable document or altered text.
TEST(DocxTemplateLibreOffice, FilledTemplateOpensAndPrintsEveryValueAsTyped)
{
    if (QStandardPaths::findExecutable("soffice").isEmpty())
        GTEST_SKIP() << "LibreOffice (soffice) is not installed; install libreoffice-writer-nogui";
    kvr::test::TempDir dir;
    QImage img(400, 200, QImage::Format_RGB32);
    img.fill(QColor(200, 40, 40));
    ASSERT_TRUE(img.save(QString::fromStdString((dir / "ir.png").string()), "PNG"));

    // The rows holding the for and endfor tags only bracket the row between them. That middle row
    // is repeated per item of inv_rows, so two items give KVR-001 and KVR-002, and neither tag may
    // reach the output.
    const std::string tbl =
        "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/></w:tblPr>"
        "<w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>"
        "<w:tr><w:tc>" + kvr::test::para({"Asset No."}) + "</w:tc><w:tc>" + kvr::test::para({"Label"}) + "</w:tc></w:tr>"
        "<w:tr><w:tc>" + kvr::test::para({"{%tr for r in inv_rows %}"}) + "</w:tc><w:tc>" + kvr::test::para({""}) + "</w:tc></w:tr>"
        "<w:tr><w:tc>" + kvr::test::para({"{{ r.kvr }}"}) + "</w:tc><w:tc>" + kvr::test::para({"{{ r.label }}"}) + "</w:tc></w:tr>"
        "<w:tr><w:tc>" + kvr::test::para({"{%tr endfor %}"}) + "</w:tc><w:tc>" + kvr::test::para({""}) + "</w:tc></w:tr>"
        "</w:tbl>";
    // The company tag is split over a plain and a bold run, "{{ com" and "pany }}", so the engine
    // has to join runs before it can recognise the tag.
    const std::string body =
        "<w:p><w:r><w:t xml:space=\"preserve\">Client: {{ com</w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
        "<w:t>pany }}</w:t></w:r></w:p>" +
        kvr::test::para({"Rating: {{r fault_rating }}"}) + kvr::test::para({"Notes: {{ notes }}"}) +
        kvr::test::para({"{{ ir_image }}"}) + tbl + kvr::test::para({"{% if missing.deep %}HIDDEN{% endif %}End."});

    RichText rating;
    rating.add({.text = "Repair Immediately", .color = "C00000", .bold = true, .size = 32, .font = "Calibri"});
    // There is no entry named `missing`: the condition on missing.deep must count as false instead
    // of failing, which keeps HIDDEN out of the text.
    const Context ctx{
        {"company", "Smith & Sons <Holdings> \"Ltd\""},
        {"fault_rating", rating},
        {"notes", "first line\nsecond line \xF0\x9F\x94\xA5 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        {"ir_image", InlineImage{dir / "ir.png", 88}},
        {"inv_rows", List{Map{{"kvr", "KVR-001"}, {"label", "MCC <1> & feeder"}},
                          Map{{"kvr", "KVR-002"}, {"label", "Panel 'B'"}}}},
    };
    const auto docx = dir / "filled.docx";
    DocxTemplate::from_package(kvr::test::make_docx(body), "t.docx").render_to(ctx, docx);

    std::string why;
    const auto converted = kvr::test::libreoffice_convert({docx}, "pdf", dir.path(), why);
    // Has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(converted) << "LibreOffice could not convert the filled document: " << why;
    const std::filesystem::path pdf = converted->front();

    // poppler returns raw pointers that the caller owns, for the document as well as for its
    // pages.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->pages(), 1);
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    const auto bytes = page->text().to_utf8();
    // The UTF-8 bytes come as a vector without a terminating zero, so the string is built from its
    // range.
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_THAT(text, HasSubstr("Client: Smith & Sons <Holdings> \"Ltd\""));
    EXPECT_THAT(text, HasSubstr("Rating: Repair Immediately"));
    EXPECT_THAT(text, HasSubstr("first line"));
    EXPECT_THAT(text, HasSubstr("second line \xF0\x9F\x94\xA5"));  // emoji
    // Right-to-left text comes back in its typed order (between direction marks).
    EXPECT_THAT(text, HasSubstr("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"));
    EXPECT_THAT(text, HasSubstr("KVR-001"));
    EXPECT_THAT(text, HasSubstr("MCC <1> & feeder"));
    EXPECT_THAT(text, HasSubstr("Panel 'B'"));
    EXPECT_THAT(text, HasSubstr("End."));
    EXPECT_THAT(text, Not(HasSubstr("{{")));
    EXPECT_THAT(text, Not(HasSubstr("{%")));
    EXPECT_THAT(text, Not(HasSubstr("HIDDEN")));
    // The picture made it into the PDF at its own pixel size.
    QProcess list;
    list.start("pdfimages", {"-list", QString::fromStdString(pdf.string())});
    ASSERT_TRUE(list.waitForFinished(30000));
    // pdfimages prints width and height in padded columns, so the blanks are part of the match.
    // The numbers are those of the 400 x 200 image created above and must change with it.
    EXPECT_THAT(list.readAllStandardOutput().toStdString(), HasSubstr("400   200"));
}

}  // namespace
}  // namespace kvr::office
