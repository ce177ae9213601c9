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
// "<name> (previous).docx" beside the draft, else "<name> (previous 2).docx"
// and so on: the first name not taken.
QString previous_draft_path(const QString& docx);

// Before a build replaces `docx`: when it changed since it was built, asks
// (title "Keep your edited draft?") and moves it to previous_draft_path().
// Returns false when the user cancels or the move fails (said in a box);
// `kept` gets the new name of a moved draft.
bool keep_edited_draft(QWidget* parent, const AppSettings& settings, const QString& docx,
                       QString* kept = nullptr);

// Where a build puts its draft: the workbook's folder, unless the program's
// own folder holds it (the shipped Sample Job) or it cannot be written; then
// "<Documents>/KVR Suite/<workbook name>", else the per-user data folder,
// else a new temporary folder "kvr_draft_…". `why` says why the workbook's
// folder was not used ("" when it was).
struct DraftFolder {
    QString folder;
    QString why;
};
DraftFolder choose_draft_folder(const QString& workbook, const QString& fallback);

}  // namespace kvr::app
