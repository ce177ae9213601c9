/*
 * Looks after report drafts around a rebuild: it tells whether a draft changed since it was built,
 * moves a changed one aside and finds a folder for a new one. Detection rests on a stamp of size
 * and modification time, which remember_built_draft() stores in the settings and later calls
 * compare with the file on disk. It therefore has to run after the draft is fully written, and
 * keep_edited_draft() before the next build replaces it.
 */
#include "app/draft_guard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

#include "base/temp_folder.h"
#include "base/user_error.h"
#include "report/branding.h"

namespace kvr::app {
namespace {

// One settings string holds a JSON object that maps each draft's absolute path to its stamp.
const QString STAMPS_KEY = QStringLiteral("build/draft_stamps");
// Enough for every job a user keeps going; older records drop off.
constexpr int MAX_STAMPS = 200;

// Size in bytes, a space, then the modification time in milliseconds, as in "20480 1700000000000".
// A missing file gives an empty string, which callers take to mean there is nothing to compare.
QString stamp_of(const QString& docx)
{
    const QFileInfo info(docx);
    if (!info.exists())
        return {};
    return QString::number(info.size()) + QLatin1Char(' ') +
           QString::number(info.lastModified().toMSecsSinceEpoch());
}

// Missing or malformed JSON gives an empty object, so damaged settings count as having no records.
QJsonObject stamps(const AppSettings& settings)
{
    return QJsonDocument::fromJson(settings.get_string(STAMPS_KEY).toUtf8()).object();
}

bool writable_dir(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isDir())
        return false;
    // Permission bits say little on shares and for root: try for real.
    QFile probe(QDir(path).filePath(QStringLiteral(".kvr_write_probe")));
    if (!probe.open(QIODevice::WriteOnly))
        return false;
    probe.close();
    probe.remove();
    return true;
}

// The added slash keeps "/opt/app2" from counting as inside "/opt/app". Cleaning both paths first
// removes ".." parts that would upset the prefix test.
bool inside(const QString& path, const QString& folder)
{
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return !f.isEmpty() && (p == f || p.startsWith(f + QLatin1Char('/')));
}

}  // namespace

void remember_built_draft(AppSettings& settings, const QString& docx)
{
    const QString stamp = stamp_of(docx);
    if (stamp.isEmpty())
        return;
    QJsonObject all = stamps(settings);
    const QString key = QFileInfo(docx).absoluteFilePath();
    // Removing the draft's own record before the limit is applied means a rebuild at 200 records
    // drops to 199 and pushes no other one out.
    all.remove(key);
    while (all.size() >= MAX_STAMPS)
        all.remove(all.begin().key());
    all.insert(key, stamp);
    settings.set(STAMPS_KEY, QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)));
    settings.sync();
}

bool draft_changed_since_built(const AppSettings& settings, const QString& docx)
{
    const QString now = stamp_of(docx);
    if (now.isEmpty())
        return false;
    // A draft with no record reads as an empty stamp, which differs from `now`. An unknown file is
    // thus treated as changed, and the user is asked before it is replaced.
    return stamps(settings).value(QFileInfo(docx).absoluteFilePath()).toString() != now;
}

QString previous_draft_path(const QString& docx)
{
    const QFileInfo info(docx);
    const QDir dir = info.absoluteDir();
    const QString base = info.completeBaseName();
    // Takes the first free name: "Roof (previous).docx", then "Roof (previous 2).docx", so earlier
    // kept drafts are not overwritten.
    for (int k = 1;; ++k) {
        const QString name = base + (k == 1 ? QStringLiteral(" (previous)")
                                            : QStringLiteral(" (previous %1)").arg(k)) +
                             QStringLiteral(".docx");
        if (!QFileInfo::exists(dir.filePath(name)))
            return dir.filePath(name);
    }
}

// True means the build may go on: the draft is missing, unchanged or now renamed. `kept` is set
// just in the last case, so the caller should pass it in empty.
bool keep_edited_draft(QWidget* parent, const AppSettings& settings, const QString& docx,
                       QString* kept)
{
    if (!draft_changed_since_built(settings, docx))
        return true;
    const QString target = previous_draft_path(docx);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Keep your edited draft?"),
                    QStringLiteral("“") + QFileInfo(docx).fileName() +
                        QStringLiteral("” has changed since KVR Suite built it — perhaps you "
                                       "edited it in Word."),
                    QMessageBox::NoButton, parent);
    box.setInformativeText(QStringLiteral("Building again makes a new draft. Your edited one is "
                                          "kept beside it as “") +
                           QFileInfo(target).fileName() + QStringLiteral("”."));
    QPushButton* keep = box.addButton(QStringLiteral("Build and keep mine"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(keep);
    box.exec();
    if (box.clickedButton() != keep)
        return false;
    QFile file(docx);
    if (!file.rename(target)) {
        QMessageBox::critical(parent, QStringLiteral("Could not keep your draft"),
                              QStringLiteral("Could not rename ") + QFileInfo(docx).fileName() +
                                  QStringLiteral(" to ") + QFileInfo(target).fileName() +
                                  QStringLiteral(":\n") + file.errorString() +
                                  QStringLiteral("\n\nClose it in Word (or copy it elsewhere), then "
                                                 "build again."));
        return false;
    }
    if (kept)
        *kept = target;
    return true;
}

DraftFolder choose_draft_folder(const QString& workbook, const QString& fallback)
{
    const QString own = workbook.isEmpty() ? fallback : QFileInfo(workbook).absolutePath();
    QString why;
    // Tested before writability, because the program's folder is refused even when it can be
    // written to.
    if (!own.isEmpty() && inside(own, QCoreApplication::applicationDirPath()))
        why = QStringLiteral("the workbook is in the program's own folder");
    else if (!writable_dir(own))
        why = QStringLiteral("the workbook's folder ") + QDir::toNativeSeparators(own) +
              QStringLiteral(" can't be written to");
    else
        return {own, {}};

    const QString job = workbook.isEmpty() ? QStringLiteral("Report")
                                           : QFileInfo(workbook).completeBaseName();
    QStringList candidates;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        candidates << QDir(documents).filePath(QStringLiteral("KVR Suite/") + job);
    // If the data folder can't be determined, this candidate is simply left out and the search
    // goes on.
    try {
        candidates << QDir(QString::fromStdString(report::branding_dir().string()))
                          .filePath(QStringLiteral("Drafts/") + job);
    } catch (...) {
    }
    for (const QString& folder : candidates) {
        if (QDir().mkpath(folder) && writable_dir(folder))
            return {folder, why};
    }
    // Last resort when no candidate works. Should even a fresh folder fail with a UserError, the
    // shared temp folder is returned without a write test.
    try {
        return {QString::fromStdString(base::make_temp_folder("kvr_draft_").string()), why};
    } catch (const UserError&) {
        return {QDir::tempPath(), why};
    }
}

}  // namespace kvr::app
