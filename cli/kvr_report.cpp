// kvr-report: the report build from a command line.
//
//   kvr-report <excel> <photos> <sheet_template_ignored> <out.pdf> [--draft] [--converter word|libreoffice]
//              [--company-info FILE.json] [--order photos|rows]
//   kvr-report <out.pdf> --finalize
//   kvr-report --sample
//
// <photos> is a folder of photographs or one photograph. A Word file where
// the draft goes is kept as "<name> (previous).docx" unless it is the draft
// an earlier build wrote there, untouched. --sample builds
// the shipped Sample Job's draft and PDF where the application would (it
// prints the folder). --company-info takes the company details
// (and logo) for this build from a file exported by the application's
// Company Info, leaving the stored ones untouched; an unreadable file or one
// of another kind ends the command with status 2. --order rows puts the
// inspection sheets in the workbook's row order instead of photo-name order.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "base/temp_folder.h"
#include "base/user_error.h"
#include "report/company_info.h"
#include "report/draft_place.h"
#include "report/pdf_convert.h"
#include "report/report_build.h"
#include "report/report_output.h"
#include "report/stop_signals.h"
#include "report/template_sources.h"

namespace fs = std::filesystem;
using namespace kvr::report;

namespace {

const char* const kProgram = "kvr-report";

void usage()
{
    std::cout << "usage: " << kProgram
              << " <excel> <photos> <sheet_template_ignored> <out.pdf> [--draft] [--converter word|libreoffice]"
                 " [--company-info FILE.json] [--order photos|rows]\n"
              << "       " << kProgram << " <out.pdf> --finalize\n"
              << "       " << kProgram << " --sample\n";
}

PhotoSource photo_source(const fs::path& p)
{
    std::error_code ec;
    if (fs::is_regular_file(p, ec))
        return std::vector<fs::path>{p};
    return p;
}

// The shipped Sample Job: its workbook and its photo folder beside the
// program; the report goes where the application puts it.
int run_sample(const BuildOptions& options)
{
    const fs::path job = program_dir() / "Sample Job";
    fs::path workbook;
    std::error_code ec;
    if (fs::is_directory(job, ec))
        for (const auto& e : fs::directory_iterator(job, ec))
            if (e.path().extension() == ".xlsx")
                workbook = e.path();
    if (workbook.empty()) {
        std::cerr << "ERROR: the Sample Job folder was not found beside the program (" << job.string()
                  << ").\nBuild the project again (it makes the Sample Job), then run " << kProgram
                  << " --sample.\n";
        return 1;
    }
    // Where the application puts the Sample Job's draft: never into the
    // program's own folder.
    const DraftFolder place = choose_draft_folder(workbook, {});
    const fs::path pdf = place.folder / "Sample Report.pdf";
    std::cout << "Writing the Sample Job's report into " << place.folder.string()
              << (place.why.empty() ? std::string() : "  (" + place.why + ")") << "\n";
    try {
        const fs::path draft = build_parts(workbook, job / "Photos", {}, pdf, options);
        const fs::path written = assemble(pdf, options);
        std::cout << "\nSample Job report:\n  draft: " << draft.string() << "\n  PDF:   " << written.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    end_cleanly_on_stop_signals();
    // Work folders of runs that died (kill -9, a power cut) go now.
    kvr::base::sweep_stale_work_folders();
    // Sheet pictures draw text, which needs a GUI application; none of it is shown.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);

    std::vector<std::string> args(argv + 1, argv + argc);
    BuildOptions options;
    // Nobody to ask here whether a Word file in the draft's place holds
    // edits: unless it is the draft the last build left, it is kept.
    options.keep_replaced_draft = true;
    bool draft_only = false, finalize = false, sample = false;
    std::optional<fs::path> company_file;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--converter") {
            if (i + 1 < args.size())
                options.converter = args[++i];
        } else if (args[i] == "--company-info") {
            if (i + 1 >= args.size()) {
                std::cerr << "ERROR: --company-info needs the path of a company info file (.json).\n";
                return 2;
            }
            company_file = args[++i];
        } else if (args[i] == "--order") {
            const auto order = i + 1 < args.size() ? parse_sheet_order(args[i + 1]) : std::nullopt;
            if (!order) {
                std::cerr << "ERROR: --order takes photos (sheets by photo name) or rows (sheets in the "
                             "workbook's row order).\n";
                return 2;
            }
            options.sheet_order = *order;
            ++i;
        } else if (args[i] == "--draft") {
            draft_only = true;
        } else if (args[i] == "--finalize") {
            finalize = true;
        } else if (args[i] == "--sample") {
            sample = true;
        } else {
            positional.push_back(args[i]);
        }
    }

    // The file's logo lives in a private folder for the length of the run.
    std::optional<kvr::base::TempFolder> company_dir;
    if (company_file) {
        try {
            company_dir.emplace("kvr_company_");
            options.company_info = read_company_info(*company_file, company_dir->path());
        } catch (const std::exception& e) {
            std::cerr << "ERROR: " << e.what() << "\n";
            return 2;
        }
    }

    if (sample)
        return run_sample(options);

    if (finalize) {
        if (positional.empty()) {
            usage();
            return 1;
        }
        try {
            assemble(positional[0], options);
            return 0;
        } catch (const BadOutputPath& e) {
            std::cerr << e.what() << "\n";
            return 2;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }

    if (positional.size() < 4) {
        usage();
        return 1;
    }
    const fs::path excel = positional[0];
    const PhotoSource photos = photo_source(positional[1]);
    const fs::path sheet_template = positional[2];
    const fs::path out_pdf = positional[3];
    try {
        if (draft_only) {
            const fs::path draft = build_parts(excel, photos, sheet_template, out_pdf, options);
            std::cout << "\nNext: review  " << draft.string() << "  in Word, then run:\n"
                      << "  " << kProgram << " \"" << fs::absolute(out_pdf).string() << "\" --finalize\n";
        } else {
            build(excel, photos, sheet_template, out_pdf, options);
        }
        return 0;
    } catch (const BadOutputPath& e) {
        // A wrong report path, told apart from a failed build: nothing was
        // written.
        std::cerr << "ERROR: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << "\n";
        return 1;
    }
}
