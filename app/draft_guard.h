#pragma once

#include <QString>

class QWidget;

// The user's Word draft and the folder it goes to. The application tells the
// user to edit the draft in Word, so a new build never replaces an edited
// draft without asking, and never writes into a folder the user cannot or
// should not write to (a read-only share, the program's own folder) without
// saying where the draft went instead. GUI thread.
namespace kvr::app {

// report::remember_built_draft for the application's paths: the record
// beside the file that the engine keeps for the drafts it writes, so the
// command line and the application judge a Word file by one record.
void remember_built_draft(const QString& docx);
// report::draft_changed_since_built: true when the file exists and is not
// as a build last recorded it (edited, or never written by a build).
bool draft_changed_since_built(const QString& docx);
// report::previous_draft_path for the application's paths.
QString previous_draft_path(const QString& docx);

// What replaces the Word file: a new draft, or the draft copied beside the
// PDF the user chose.
enum class Replacing { Rebuild, Finalize };

// Before `docx` is replaced: when it changed since a build wrote it, asks
// (title "Keep your edited draft?") and moves it to previous_draft_path().
// Returns false when the user cancels or the move fails (said in a box);
// `kept` gets the new name of a moved draft.
bool keep_edited_draft(QWidget* parent, const QString& docx, QString* kept = nullptr,
                       Replacing by = Replacing::Rebuild);

// Where a build puts its draft: report::choose_draft_folder, the rule the
// command line follows too.
struct DraftFolder {
    QString folder;
    QString why;
};
DraftFolder choose_draft_folder(const QString& workbook, const QString& fallback);

}  // namespace kvr::app
