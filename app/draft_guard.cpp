/*
 * Asks before a Word draft that changed since a build wrote it is replaced, and moves it aside
 * when the user agrees. The other functions are thin wrappers that hand Qt paths to the report
 * library, which holds the rules. A caller runs keep_edited_draft before it writes over the file
 * and goes on when that gives true. The new file must then be on record, or the next check takes
 * it for an edited one.
 */
#include "app/draft_guard.h"

#include <filesystem>

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include "report/draft_place.h"

namespace kvr::app {
namespace {

// Goes through QFile::encodeName so the library gets the same file name bytes Qt uses itself;
// decodeName undoes this on the way back.
std::filesystem::path fs_path(const QString& p)
{
    return std::filesystem::path(QFile::encodeName(p).toStdString());
}

}  // namespace

void remember_built_draft(const QString& docx)
{
    report::remember_built_draft(fs_path(docx));
}

bool draft_changed_since_built(const QString& docx)
{
    return report::draft_changed_since_built(fs_path(docx));
}

QString previous_draft_path(const QString& docx)
{
    return QFile::decodeName(report::previous_draft_path(fs_path(docx)).c_str());
}

bool keep_edited_draft(QWidget* parent, const QString& docx, QString* kept, Replacing by)
{
    // A missing or unchanged file needs no question: the caller may go on, and `kept` stays as it
    // was.
    if (!draft_changed_since_built(docx))
        return true;
    const QString target = previous_draft_path(docx);
    const bool rebuild = by == Replacing::Rebuild;
    // Beside a chosen PDF the file may be one KVR Suite never wrote.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Keep your edited draft?"),
                    QStringLiteral("“") + QFileInfo(docx).fileName() +
                        (rebuild ? QStringLiteral("” has changed since KVR Suite built it — perhaps "
                                                  "you edited it in Word.")
                                 : QStringLiteral("” is already there, and not as KVR Suite left "
                                                  "it — perhaps you edited it in Word.")),
                    QMessageBox::NoButton, parent);
    box.setInformativeText((rebuild ? QStringLiteral("Building again makes a new draft.")
                                    : QStringLiteral("Finalizing puts this report's Word file in its "
                                                     "place.")) +
                           QStringLiteral(" Your edited one is kept beside it as “") +
                           QFileInfo(target).fileName() + QStringLiteral("”."));
    QPushButton* keep = box.addButton(rebuild ? QStringLiteral("Build and keep mine")
                                              : QStringLiteral("Finalize and keep mine"),
                                      QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(keep);
    box.exec();
    // Escape or closing the box counts as Cancel, so nothing is moved without a click on the keep
    // button or Enter on it.
    if (box.clickedButton() != keep)
        return false;
    QFile file(docx);
    // QFile::rename does not overwrite, so an existing file at the target makes this fail too and
    // the draft stays where it is.
    if (!file.rename(target)) {
        QMessageBox::critical(parent, QStringLiteral("Could not keep your draft"),
                              QStringLiteral("Could not rename ") + QFileInfo(docx).fileName() +
                                  QStringLiteral(" to ") + QFileInfo(target).fileName() +
                                  QStringLiteral(":\n") + file.errorString() +
                                  QStringLiteral("\n\nClose it in Word (or copy it elsewhere), then ") +
                                  (rebuild ? QStringLiteral("build again.") : QStringLiteral("finalize again.")));
        return false;
    }
    if (kept)
        *kept = target;
    return true;
}

DraftFolder choose_draft_folder(const QString& workbook, const QString& fallback)
{
    const report::DraftFolder place = report::choose_draft_folder(fs_path(workbook), fs_path(fallback));
    return {QFile::decodeName(place.folder.c_str()), QString::fromStdString(place.why)};
}

}  // namespace kvr::app
