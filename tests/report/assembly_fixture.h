#pragma once

// Small hand-made Word packages with known content for the assembly and
// conversion tests.

#include <filesystem>
#include <map>
#include <string>

#include "office/zip_package.h"

namespace kvr::test {

inline const char* const kWordNs =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

inline std::string para(const std::string& text, const std::string& ppr = "")
{
    return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") +
           "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

inline std::string page_break() { return "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>"; }

inline std::string sect(const std::string& refs, int w = 12240, int h = 15840, int margin = 1440,
                        bool landscape = false)
{
    return "<w:sectPr>" + refs + "<w:pgSz w:w=\"" + std::to_string(w) + "\" w:h=\"" +
           std::to_string(h) + "\"" + (landscape ? " w:orient=\"landscape\"" : "") +
           "/><w:pgMar w:top=\"" + std::to_string(margin) + "\" w:right=\"" +
           std::to_string(margin) + "\" w:bottom=\"" + std::to_string(margin) + "\" w:left=\"" +
           std::to_string(margin) +
           "\" w:header=\"360\" w:footer=\"360\" w:gutter=\"0\"/><w:cols w:space=\"720\"/></w:sectPr>";
}

inline std::string inline_picture(const std::string& rid, int id)
{
    return "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"457200\"/>"
           "<wp:docPr id=\"" + std::to_string(id) + "\" name=\"Picture\"/><a:graphic>"
           "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
           "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + std::to_string(id) + "\" name=\"p.png\"/><pic:cNvPicPr/>"
           "</pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + rid + "\"/><a:stretch><a:fillRect/>"
           "</a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"914400\" "
           "cy=\"457200\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>"
           "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
}

// A 2x1 PNG whose second pixel encodes `shade`, so pictures of different
// pieces differ in their bytes.
std::string tiny_png(int shade);

struct DocxDesc {
    std::string body;  // blocks, final w:sectPr included
    // Extra relationships of the document part: id -> (type tail, target, external)
    struct Rel {
        std::string type;
        std::string target;
        bool external = false;
    };
    std::map<std::string, Rel> rels;
    std::map<std::string, std::string> parts;  // member -> bytes
    std::map<std::string, std::string> overrides;  // "/word/x.xml" -> content type
    bool with_styles = true;
};

office::ZipPackage make_docx(const DocxDesc& desc);
void write_docx(const std::filesystem::path& path, const DocxDesc& desc);

inline std::string document_xml(const std::string& body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ") +
           kWordNs + "><w:body>" + body + "</w:body></w:document>";
}

// A sheet piece: a heading, a picture, an outside link, a default header with
// a logo picture and a footer.
DocxDesc sheet_desc(int n);
// Front matter: three cover pages then the Table of Contents heading.
DocxDesc front_desc();
// Back matter: a portrait conclusion and a landscape inventory whose Page
// column holds `pages`.
DocxDesc back_desc(const std::vector<std::string>& pages);

}  // namespace kvr::test
