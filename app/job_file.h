#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A job saved as a file of its own (".kvrjob", JSON), usually beside the
// workbook, so a job can be put away, opened again on another day or
// another computer, and kept with the client's files. It holds what the
// thermographer decided: the workbook, the photos, the ticks, the pairings
// made by hand, the filter, the client details confirmed for the report and
// the sheet order. Paths inside the job file's folder are stored relative
// to it, so the job still opens when the whole job folder is moved or
// copied. Plain C++ (no GUI), any thread.
namespace kvr::app {

inline constexpr const char* JOB_FILE_KIND = "KVR Suite job";
inline constexpr int JOB_FILE_VERSION = 1;
inline constexpr const char* JOB_FILE_SUFFIX = ".kvrjob";

struct JobFile {
    std::filesystem::path workbook;              // absolute once read
    std::vector<std::filesystem::path> photos;   // absolute once read, in tray order
    std::map<std::string, bool> include;         // asset number -> ticked
    std::map<std::string, std::string> manual;   // asset number -> photo file name paired by hand
    std::string filter;
    // The client-information edits over the workbook's values, under the
    // report property keys ("site_name", "job_type", ...).
    std::map<std::string, std::string> client;
    std::string sheet_order;  // as the report engine spells it; "" = default
};

// The file's text: pretty-printed JSON, keys in a fixed order.
std::string job_file_text(const JobFile& job, const std::filesystem::path& job_dir);

struct JobFileRead {
    std::optional<JobFile> job;
    // Why the bytes are no job, for the user (names the file as `shown`).
    std::string error;
};
// Reads a job file's bytes; relative paths are taken from `job_dir`. Never
// throws: broken JSON, another kind of file, a newer format or a field of
// the wrong type gives no job and the reason.
[[nodiscard]] JobFileRead read_job_file_text(std::string_view bytes, const std::filesystem::path& job_dir,
                                             const std::string& shown);

}  // namespace kvr::app
