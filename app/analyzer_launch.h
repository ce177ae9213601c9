#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace kvr::analyzer {
class ThermalAnalyzer;
}

// How the application opens the thermal editor: the user's preferences
// handed to it, one editor window per job, and the unsaved-edits question
// before the program ends or a report is built. GUI thread only.
namespace kvr::app {

// Gives the editor the unit, overlay defaults and active annotation template
// from the settings store.
void install_analyzer_prefs();

// Opens `photo` in the editor window that belongs to `owner` (made when
// there is none or it was closed); `nav` is the job's photo list for Prev
// and Next. The window deletes itself when closed.
analyzer::ThermalAnalyzer* open_in_analyzer(QWidget* owner, const QString& photo, const QStringList& nav);

// Every open editor window below `root` saves its edits, or, when it
// cannot, asks whether to go on without them. False when the user wants to
// stay (the caller then stops).
bool settle_analyzers(QWidget* root, const QString& question_tail);

// `kvr PHOTO…`: the editor alone on those photos; nothing when no argument
// names an existing file.
QStringList photo_arguments(const QStringList& arguments);

}  // namespace kvr::app
