#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::base {

// A new private folder "<prefix><random>" (mode 0700, a name nobody else can
// have taken) in `parent`, by default the system temporary folder. Throws
// kvr::UserError when it cannot be created. Any thread may call.
std::filesystem::path make_temp_folder(const std::string& prefix, const std::filesystem::path& parent = {});

// The names of the program's work folders in the system temporary folder:
// a build's, a finalisation's, a conversion's staging, the daylight pictures,
// the OCR scratch, the company details of a build, the editor's pictures.
// Each lives only while its work (or its program) runs.
inline constexpr std::array<std::string_view, 7> WORK_FOLDER_PREFIXES = {
    "kvr_build_", "kvr_final_", "kvr_pdf_", "kvr_ir_vis_", "kvr_ocr_", "kvr_company_", "kvr_editor_"};

// A private temporary folder that is removed with everything in it when the
// owner goes, also after an error. Links inside are removed, never followed.
// While it lives it holds a shared lock on itself, which tells the start-up
// sweep of another run that it is in use.
class TempFolder {
public:
    // Throws kvr::UserError when the folder cannot be created.
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// A private TempFolder named after `prefix`, made on the first call and
// removed when the program ends (one per prefix); empty when it cannot be
// made. For files that must outlive one call, such as pictures a window
// keeps showing. Any thread may call.
std::filesystem::path process_temp_folder(const std::string& prefix);

// Deletes every TempFolder of this process that is still in use; for a
// program about to end on a signal.
void remove_live_temp_folders();

// Removes the work folders (WORK_FOLDER_PREFIXES) in `root` that a run which
// died left behind: folders, not links, owned by this user, unchanged for
// `age` and not in use by a running program. Returns how many went. Never
// throws; a program calls it once at start.
int sweep_stale_work_folders(const std::filesystem::path& root = {},
                             std::chrono::hours age = std::chrono::hours(24));

}  // namespace kvr::base
