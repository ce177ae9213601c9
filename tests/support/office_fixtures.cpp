/*
 * Builds small Word packages in memory, reads paragraph text back out of part XML, and runs
 * soffice on files already on disk. Body XML made with para goes into make_docx; a part's XML is
 * checked through paragraph_texts or joined_text, which both rest on the recursive walk in
 * collect. Strings enter the XML as given, so callers escape & and < themselves. The conversion
 * stands apart: it goes through the shell and reports failure in `why` without failing the test.
 */
#include "support/office_fixtures.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>

namespace kvr::test {
namespace {

// Declared on the root of both the document and the header part, so the fragments passed in can
// use w: and r: without declaring them.
constexpr const char* NS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// Compares the local name only: libxml2 keeps the namespace apart, so a "p" of any namespace
// matches.
bool is_w(xmlNodePtr n, const char* name)
{
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Each paragraph gathers into its own string, pushed after its children are walked. A paragraph
// nested in another, as in a text box, therefore comes out before the outer one and adds nothing
// to its text.
void collect(xmlNodePtr n, std::string& text, std::vector<std::string>& out)
{
    for (; n; n = n->next) {
        if (is_w(n, "p")) {
            std::string t;
            collect(n->children, t, out);
            out.push_back(t);
        } else if (is_w(n, "t")) {
            xmlChar* c = xmlNodeGetContent(n);
            text += reinterpret_cast<const char*>(c);
            xmlFree(c);
        } else if (is_w(n, "br")) {
            text += "\n";
        } else if (is_w(n, "tab") && n->parent && is_w(n->parent, "r")) {
            // Only a tab directly inside a run is a character; a w:tab under w:tabs defines a tab
            // stop and adds no text.
            text += "\t";
        } else if (n->type == XML_ELEMENT_NODE) {
            collect(n->children, text, out);
        }
    }
}

}  // namespace

office::ZipPackage make_docx(const std::string& body, const std::string& header)
{
    office::ZipPackage pkg;
    pkg.set("[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>" +
                std::string(header.empty() ? "" :
                "<Override PartName=\"/word/header1.xml\" ContentType=\"application/"
                "vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/>") +
                "</Types>");
    pkg.set("_rels/.rels",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
    std::string sect = "<w:sectPr>";
    if (!header.empty())
        sect += "<w:headerReference w:type=\"default\" r:id=\"rId1\"/>";
    // Sizes are in twentieths of a point, 1440 to the inch: 12240 by 15840 is 8.5 by 11 inches,
    // with 1-inch margins.
    sect += "<w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
            "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>";
    pkg.set("word/document.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document " + std::string(NS) +
                "><w:body>" + body + sect + "</w:body></w:document>");
    // Ids are scoped to the part that owns the .rels file, so the header's rId1 does not clash
    // with the one in _rels/.rels. Without a header the list is still written, but empty.
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    if (!header.empty()) {
        rels += "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "relationships/header\" Target=\"header1.xml\"/>";
        pkg.set("word/header1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:hdr " +
                                        std::string(NS) + ">" + header + "</w:hdr>");
    }
    pkg.set("word/_rels/document.xml.rels", rels + "</Relationships>");
    return pkg;
}

std::string para(const std::vector<std::string>& runs)
{
    std::string p = "<w:p>";
    // xml:space="preserve" keeps spaces at the ends of a run, so {"a ", "b"} reads "a b".
    for (const auto& r : runs)
        p += "<w:r><w:t xml:space=\"preserve\">" + r + "</w:t></w:r>";
    return p + "</w:p>";
}

std::vector<std::string> paragraph_texts(const std::string& xml)
{
    std::vector<std::string> out;
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "part.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        ADD_FAILURE() << "not well-formed XML:\n" << xml;
        return out;
    }
    std::string ignored;
    collect(xmlDocGetRootElement(doc), ignored, out);
    xmlFreeDoc(doc);
    return out;
}

std::string joined_text(const std::string& xml)
{
    std::string s;
    // A flag and not s.empty(), because an empty first paragraph still needs its separator: {"",
    // "a"} gives "|a".
    bool first = true;
    for (const auto& p : paragraph_texts(xml)) {
        s += (first ? "" : "|") + p;
        first = false;
    }
    return s;
}

std::optional<std::vector<std::filesystem::path>> libreoffice_convert(const std::vector<std::filesystem::path>& inputs,
                                                                       const std::string& format,
                                                                       const std::filesystem::path& out_dir,
                                                                       std::string& why)
{
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        why = "soffice (LibreOffice) is not installed";
        return std::nullopt;
    }
    const auto profile = out_dir / "lo-profile";
    std::string cmd = "timeout 180 soffice -env:UserInstallation=file://" + profile.string() +
                      " --headless --norestore --convert-to '" + format + "' --outdir '" + out_dir.string() + "'";
    for (const auto& in : inputs)
        cmd += " '" + in.string() + "'";
    cmd += " >'" + (out_dir / "soffice.log").string() + "' 2>&1";
    // timeout exits non-zero once the 180 seconds run out, so a hung soffice ends here too.
    if (std::system(cmd.c_str()) != 0) {
        why = "soffice failed: " + cmd;
        return std::nullopt;
    }
    // "pdf:writer_pdf_Export" gives "pdf"; without a colon find returns npos and the whole string
    // is kept.
    const std::string ext = format.substr(0, format.find(':'));
    std::vector<std::filesystem::path> outputs;
    for (const auto& in : inputs) {
        auto out = out_dir / in.filename().replace_extension(ext);
        // soffice can exit with 0 without having converted a file, so each output is looked for.
        if (!std::filesystem::exists(out)) {
            why = "soffice wrote no " + out.string();
            return std::nullopt;
        }
        outputs.push_back(out);
    }
    return outputs;
}

}  // namespace kvr::test
