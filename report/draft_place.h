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

// A build records the draft it wrote (size, modification time, SHA-256) in
// ".<name>.docx.built.json" beside it, so the next build knows whether the
// Word file in its place is still that draft or holds someone's edits.
std::filesystem::path built_draft_record_path(const std::filesystem::path& docx);
// Records `docx` as it is now. False when it cannot be read or the record
// cannot be written; the next build then keeps the file, as one it never
// wrote.
bool remember_built_draft(const std::filesystem::path& docx);
// True when something stands at `docx` and it is not the draft a build last
// recorded there: edited, touched, not a plain file, or without a readable
// record. False when nothing is there.
bool draft_changed_since_built(const std::filesystem::path& docx);

}  // namespace kvr::report
