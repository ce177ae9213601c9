#pragma once

#include <filesystem>
#include <string>

// Where a build puts the user's Word draft, and how an earlier Word file in
// its place is kept. The same rule serves the application and the command
// line. Any thread; nothing here touches the settings store.
namespace kvr::report {

// The workbook's folder, unless the program's own folder holds it (the
// shipped Sample Job) or it cannot be written; then
// "<Documents>/KVR Suite/<workbook name>", else "Drafts/<workbook name>" in
// the per-user data folder, else a new temporary folder "kvr_draft_…".
// `why` says why the workbook's folder was not used ("" when it was).
// `fallback` stands in for the workbook's folder when there is no workbook.
struct DraftFolder {
    std::filesystem::path folder;
    std::string why;
};
DraftFolder choose_draft_folder(const std::filesystem::path& workbook, const std::filesystem::path& fallback);

// "<name> (previous).docx" beside the document, else "<name> (previous
// 2).docx" and so on: the first name not taken.
std::filesystem::path previous_draft_path(const std::filesystem::path& docx);

}  // namespace kvr::report
