#pragma once

#include <filesystem>
#include <string>

#include "base/user_error.h"
#include "report/build_findings.h"
#include "report/template_sources.h"

// What a build may write and how: the report's PDF and its draft never land
// on a file the build reads, two builds never write one report at the same
// time, and a file is replaced only by a complete copy of its successor.
namespace kvr::report {

// The chosen report path is unusable (not a .pdf, a folder, or one of the
// build's own inputs). Nothing has been written when it is thrown.
class BadOutputPath : public UserError {
public:
    using UserError::UserError;
};

// Throws BadOutputPath when `out_pdf` does not end in ".pdf", or when it or
// the draft beside it (review_docx_for) is a folder or anything but a plain
// file, or is the same file (by name, symbolic link or hard link) as the
// other, the workbook, a photograph or a template. `excel` may be empty and
// `photos` absent (the finalise stage knows neither).
void check_report_output(const std::filesystem::path& out_pdf, const std::filesystem::path& excel,
                         const PhotoSource* photos, const TemplateFiles& templates);

// Held by the build that writes one report (its draft and its PDF): an
// exclusive lock on a file beside the draft, removed again on release.
class ReportLock {
public:
    // Throws UserError "... another build is writing this report ..." when
    // another build (in this process or another) holds it, or with the
    // system's reason when the lock file cannot be made. The messages name
    // `report`, the file the user chose (the draft when empty).
    explicit ReportLock(const std::filesystem::path& draft, const std::filesystem::path& report = {});
    ~ReportLock();
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

    // The lock file of a draft.
    static std::filesystem::path lock_path(const std::filesystem::path& draft);

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// A copy of a file written beside its destination under a hidden temporary
// name and flushed to disk, waiting to be renamed over the destination.
// Removed unless it was placed.
class StagedCopy {
public:
    // Throws std::system_error with the system's reason (a full disk, no
    // permission); nothing is left behind then.
    StagedCopy(const std::filesystem::path& source, const std::filesystem::path& destination);
    ~StagedCopy();
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    // Renames the copy over `target` (in the same folder). Returns 0, or the
    // errno of the refusal, the copy then staying for another try.
    int place_as(const std::filesystem::path& target);

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    bool m_placed = false;
};

// Whether a refused rename means the destination itself is held (another
// program has it, it is read-only or a folder took its name) rather than
// the folder or the disk failing.
bool destination_held(int err);

// The system's text for an errno ("No space left on device").
std::string reason_text(int err);

}  // namespace kvr::report
