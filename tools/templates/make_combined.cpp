// Authors the combined "Report Template.docx" that users edit, from the
// three shipped part templates, and checks that it cuts back into three
// templates whose tags the engine accepts.
//
//   kvr_make_combined <out.docx> <front.docx> <page1.docx> <back.docx> [version stamp]
#include <exception>
#include <filesystem>
#include <iostream>

#include "office/docx_template.h"
#include "report/template_sources.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::cerr << "usage: kvr_make_combined <out.docx> <front.docx> <page1.docx> <back.docx> [stamp]\n";
        return 2;
    }
    const fs::path out = argv[1];
    try {
        fs::create_directories(out.parent_path());
        kvr::report::build_combined(argv[2], argv[3], argv[4], out, argc > 5 ? argv[5] : "");
        // The split a build will do, into a scratch folder next to the output.
        const fs::path scratch = out.parent_path() / ".kvr_make_combined_check";
        const auto parts = kvr::report::split_combined(out, argv[2], argv[3], argv[4], scratch);
        for (const fs::path& p : {parts.front, parts.page1, parts.back})
            (void)kvr::office::DocxTemplate::open(p);
        fs::remove_all(scratch);
    } catch (const std::exception& e) {
        std::cerr << "kvr_make_combined: " << e.what() << "\n";
        std::error_code ec;
        fs::remove(out, ec);
        return 1;
    }
    return 0;
}
