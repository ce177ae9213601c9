/*
 * Builds small Word packages in memory from a DocxDesc, which holds the body XML, relationships,
 * extra parts and content types. make_docx wraps these in the fixed parts a package needs and
 * write_docx saves the result. sheet_desc, front_desc and back_desc fill descriptions for the
 * three kinds of piece a report is merged from. Text and targets go into the XML unescaped, so
 * callers must pass strings that are already valid there.
 */
#include "assembly_fixture.h"

#include <QBuffer>
#include <QImage>

namespace kvr::test {

std::string tiny_png(int shade)
{
    QImage img(2, 1, QImage::Format_RGB32);
    img.setPixel(0, 0, qRgb(255, 0, 0));
    // The low byte of shade becomes red and the next byte green: 1000 gives 232 and 3. Only these
    // 16 bits count, so shades that differ by 65536 give the same picture.
    img.setPixel(1, 0, qRgb(shade & 255, (shade >> 8) & 255, 7));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

office::ZipPackage make_docx(const DocxDesc& desc)
{
    // Relationship types in a DocxDesc are only the tail of this address, such as "header" or
    // "image".
    const std::string rel_base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    office::ZipPackage zip;
    std::string ct =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>";
    if (desc.with_styles)
        ct += "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
              "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>";
    // Override names begin with a slash, as in "/word/header1.xml", while the keys of desc.parts
    // name the same member without one.
    for (const auto& [part, type] : desc.overrides)
        ct += "<Override PartName=\"" + part + "\" ContentType=\"" + type + "\"/>";
    ct += "</Types>";
    zip.set("[Content_Types].xml", ct);
    zip.set("_rels/.rels",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
            "Id=\"rId1\" Type=\"" + rel_base + "officeDocument\" Target=\"word/document.xml\"/></Relationships>");
    zip.set("word/document.xml", document_xml(desc.body));
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // Styles need three things that must agree: the content type above, this relationship and the
    // part itself. The part defines just the Footer style that the footer of sheet_desc refers to.
    if (desc.with_styles) {
        rels += "<Relationship Id=\"rIdStyles\" Type=\"" + rel_base + "styles\" Target=\"styles.xml\"/>";
        zip.set("word/styles.xml",
                std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:styles ") +
                    kWordNs +
                    "><w:style w:type=\"paragraph\" w:styleId=\"Footer\"><w:name w:val=\"footer\"/>"
                    "</w:style></w:styles>");
    }
    for (const auto& [id, rel] : desc.rels)
        rels += "<Relationship Id=\"" + id + "\" Type=\"" + rel_base + rel.type + "\" Target=\"" +
                rel.target + "\"" + (rel.external ? " TargetMode=\"External\"" : "") + "/>";
    rels += "</Relationships>";
    zip.set("word/_rels/document.xml.rels", rels);
    for (const auto& [member, bytes] : desc.parts)
        zip.set(member, bytes);
    return zip;
}

void write_docx(const std::filesystem::path& path, const DocxDesc& desc) { make_docx(desc).save(path); }

DocxDesc sheet_desc(int n)
{
    const char* hdr_ct = "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml";
    const char* ftr_ct = "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml";
    DocxDesc s;
    // Letter paper in twentieths of a point, 12240 by 15840, with margins of 720, half an inch.
    // The tests tell sheet sections from the others by that margin.
    s.body = para("Inspection sheet " + std::to_string(n)) + inline_picture("rId7", 5) +
             "<w:p><w:hyperlink r:id=\"rId8\"><w:r><w:t>maker site</w:t></w:r></w:hyperlink></w:p>" +
             sect("<w:headerReference w:type=\"default\" r:id=\"rId4\"/>"
                  "<w:footerReference w:type=\"default\" r:id=\"rId5\"/>",
                  12240, 15840, 720);
    s.rels["rId4"] = {"header", "header1.xml"};
    s.rels["rId5"] = {"footer", "footer1.xml"};
    s.rels["rId7"] = {"image", "media/image2.png"};
    // The sheet number in the target makes each link different, and the flag marks it as external
    // so it is not taken for a member of the package.
    s.rels["rId8"] = {"hyperlink", "https://example.com/sheet" + std::to_string(n), true};
    // Every sheet uses the same member names with different picture bytes, so a merge that does
    // not rename them would lose pictures.
    s.parts["word/media/image2.png"] = tiny_png(n);
    // The header logo is the same in each sheet, and shade 1000 keeps it apart from the pictures
    // of the low-numbered sheets.
    s.parts["word/media/image1.png"] = tiny_png(1000);
    s.parts["word/header1.xml"] =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:hdr ") + kWordNs +
        ">" + para("RUNNING HEADER") + inline_picture("rId1", 1) + "</w:hdr>";
    // The header resolves rId1 through its own relationships part, not through that of the
    // document.
    s.parts["word/_rels/header1.xml.rels"] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"media/image1.png\"/></Relationships>";
    // Size 14 is in half-points, so 7 points; the merge test looks for this value in the merged
    // footer.
    s.parts["word/footer1.xml"] =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:ftr ") + kWordNs +
        "><w:p><w:pPr><w:pStyle w:val=\"Footer\"/></w:pPr><w:r><w:rPr><w:sz w:val=\"14\"/></w:rPr>"
        "<w:t>RUNNING FOOTER</w:t></w:r></w:p></w:ftr>";
    // Without these entries both parts would fall under the default type for xml, which does not
    // say that they are a header and a footer.
    s.overrides["/word/header1.xml"] = hdr_ct;
    s.overrides["/word/footer1.xml"] = ftr_ct;
    return s;
}

DocxDesc front_desc()
{
    DocxDesc s;
    // The contents heading starts its page through its own paragraph property, so no page break
    // stands before it. The whole piece is a single section.
    s.body = para("Report Properties page") + page_break() + para("Cover Letter page") + page_break() +
             para("Certificate of Inspection page") +
             para("Table of Contents", "<w:pageBreakBefore/>") + para("IR Report Summary page") +
             sect("");
    return s;
}

DocxDesc back_desc(const std::vector<std::string>& pages)
{
    // A cell with a span above 1 covers several grid columns. Rows here have four cells over five
    // columns, so the position of a cell in its row differs from its grid column after Location.
    auto cell = [](const std::string& text, int span = 1) {
        return "<w:tc><w:tcPr><w:tcW w:w=\"1500\" w:type=\"dxa\"/>" +
               (span > 1 ? "<w:gridSpan w:val=\"" + std::to_string(span) + "\"/>" : std::string()) +
               "</w:tcPr>" + para(text) + "</w:tc>";
    };
    std::string table =
        "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"1500\"/>"
        "<w:gridCol w:w=\"1500\"/><w:gridCol w:w=\"1500\"/><w:gridCol w:w=\"1500\"/><w:gridCol w:w=\"1500\"/>"
        "</w:tblGrid><w:tr>" + cell("Asset No.") + cell("Location", 2) + cell("Severity") + cell("Page") + "</w:tr>";
    // Makes one row per entry of pages, numbered from A-1; an empty string gives a cell whose
    // paragraph has no text.
    for (std::size_t i = 0; i < pages.size(); ++i)
        table += "<w:tr>" + cell("A-" + std::to_string(i + 1)) + cell("Room", 2) + cell("5") +
                 cell(pages[i]) + "</w:tr>";
    table += "</w:tbl>";
    DocxDesc s;
    // Section properties inside a paragraph end the section there, so the conclusion is portrait
    // and the closing properties make only the inventory landscape.
    s.body = para("Report Conclusion") + "<w:p><w:pPr>" + sect("") + "</w:pPr></w:p>" +
             para("Asset Inventory List") + table + sect("", 15840, 12240, 1440, true);
    return s;
}

}  // namespace kvr::test
