#include "report/draft_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <QStandardPaths>

#include "base/temp_folder.h"
#include "base/user_error.h"
#include "report/branding.h"
#include "report/template_sources.h"

namespace fs = std::filesystem;

namespace kvr::report {
namespace {

bool writable_dir(const fs::path& path)
{
    std::error_code ec;
    if (path.empty() || !fs::is_directory(path, ec))
        return false;
    // Permission bits say little on shares and for root: try for real.
    const fs::path probe = path / ".kvr_write_probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool inside(const fs::path& path, const fs::path& folder)
{
    if (folder.empty())
        return false;
    const fs::path p = fs::absolute(path).lexically_normal();
    const fs::path f = fs::absolute(folder).lexically_normal();
    const auto rel = p.lexically_relative(f);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

DraftFolder choose_draft_folder(const fs::path& workbook, const fs::path& fallback)
{
    const fs::path own = workbook.empty() ? fallback : fs::absolute(workbook).parent_path();
    std::string why;
    if (!own.empty() && inside(own, program_dir()))
        why = "the workbook is in the program's own folder";
    else if (!writable_dir(own))
        why = "the workbook's folder " + own.string() + " can't be written to";
    else
        return {own, {}};

    const std::string job = workbook.empty() ? std::string("Report") : workbook.stem().string();
    std::vector<fs::path> candidates;
    const std::string documents =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    std::error_code ec;
    if (!documents.empty() && fs::is_directory(documents, ec))
        candidates.push_back(fs::path(documents) / "KVR Suite" / job);
    try {
        candidates.push_back(branding_dir() / "Drafts" / job);
    } catch (...) {
    }
    for (const fs::path& folder : candidates) {
        fs::create_directories(folder, ec);
        if (writable_dir(folder))
            return {folder, why};
    }
    try {
        return {base::make_temp_folder("kvr_draft_"), why};
    } catch (const UserError&) {
        return {fs::temp_directory_path(ec), why};
    }
}

fs::path previous_draft_path(const fs::path& docx)
{
    const fs::path dir = fs::absolute(docx).parent_path();
    const std::string base = docx.stem().string();
    std::error_code ec;
    for (int k = 1;; ++k) {
        const fs::path candidate =
            dir / (base + (k == 1 ? std::string(" (previous)") : " (previous " + std::to_string(k) + ")") + ".docx");
        if (!fs::exists(fs::symlink_status(candidate, ec)))
            return candidate;
    }
}

}  // namespace kvr::report
