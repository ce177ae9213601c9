// Zips the WordprocessingML sources of a shipped template into a .docx,
// refusing sources that are not well-formed XML or whose tags are broken,
// so a slip in a template fails the build instead of a customer's report.
//
//   kvr_pack_docx <out.docx> <source folder>...
// Later folders override files of earlier ones (shared styles first).
#include <libxml/parser.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "base/user_error.h"
#include "office/docx_template.h"
#include "office/zip_package.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool well_formed(const std::string& name, const std::string& xml)
{
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), name.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOWARNING);
    if (!doc)
        return false;
    xmlFreeDoc(doc);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: kvr_pack_docx <out.docx> <source folder>...\n";
        return 2;
    }
    const fs::path out = argv[1];
    std::map<std::string, fs::path> files;
    for (int i = 2; i < argc; ++i) {
        const fs::path dir = argv[i];
        if (!fs::is_directory(dir)) {
            std::cerr << "kvr_pack_docx: no folder " << dir << "\n";
            return 1;
        }
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                files[fs::relative(e.path(), dir).generic_string()] = e.path();
    }
    if (!files.count("[Content_Types].xml") || !files.count("word/document.xml")) {
        std::cerr << "kvr_pack_docx: " << out.filename() << " needs [Content_Types].xml and word/document.xml\n";
        return 1;
    }

    kvr::office::ZipPackage pkg;
    // Conventional order: content types and package relationships first.
    for (const char* first : {"[Content_Types].xml", "_rels/.rels"})
        if (files.count(first))
            pkg.set(first, slurp(files[first]));
    bool ok = true;
    for (const auto& [name, path] : files) {
        if (pkg.contains(name))
            continue;
        std::string bytes = slurp(path);
        pkg.set(name, std::move(bytes));
    }
    for (const auto& name : pkg.names()) {
        if ((name.ends_with(".xml") || name.ends_with(".rels")) && !well_formed(name, pkg.get(name))) {
            std::cerr << "kvr_pack_docx: " << files[name] << " is not well-formed XML\n";
            ok = false;
        }
    }
    if (!ok)
        return 1;
    try {
        (void)kvr::office::DocxTemplate::from_package(pkg, out.filename().string());
    } catch (const kvr::office::TemplateError& e) {
        std::cerr << "kvr_pack_docx: broken tag in " << out.filename() << ": " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kvr_pack_docx: " << e.what() << "\n";
        return 1;
    }
    try {
        fs::create_directories(out.parent_path());
        pkg.save(out);
    } catch (const std::exception& e) {
        std::cerr << "kvr_pack_docx: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
