#pragma once

#include <QString>

#include "app/app_settings.h"

class QWidget;

// The user's Word draft and the folder it goes to. The application tells the
// user to edit the draft in Word, so a new build never replaces an edited
// draft without asking, and never writes into a folder the user cannot or
// should not write to (a read-only share, the program's own folder) without
// saying where the draft went instead. GUI thread.
namespace kvr::app {

// Records the draft as a build has just written it (size and time).
void remember_built_draft(AppSettings& settings, const QString& docx);
// True when the draft exists and is not as the last build wrote it (edited,
// or written by a build this installation has no record of).
bool draft_changed_since_built(const AppSettings& settings, const QString& docx);
// report::previous_draft_path for the application's paths.
QString previous_draft_path(const QString& docx);

// What replaces the Word file: a new draft, or the draft copied beside the
// PDF the user chose.
enum class Replacing { Rebuild, Finalize };

// Before `docx` is replaced: when it changed since a build wrote it, asks
// (title "Keep your edited draft?") and moves it to previous_draft_path().
// Returns false when the user cancels or the move fails (said in a box);
// `kept` gets the new name of a moved draft.
bool keep_edited_draft(QWidget* parent, const AppSettings& settings, const QString& docx,
                       QString* kept = nullptr, Replacing by = Replacing::Rebuild);

// Where a build puts its draft: report::choose_draft_folder, the rule the
// command line follows too.
struct DraftFolder {
    QString folder;
    QString why;
};
DraftFolder choose_draft_folder(const QString& workbook, const QString& fallback);

}  // namespace kvr::app
