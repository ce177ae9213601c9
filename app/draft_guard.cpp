#include "app/draft_guard.h"

#include <filesystem>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>

#include "report/draft_place.h"

namespace kvr::app {
namespace {

const QString STAMPS_KEY = QStringLiteral("build/draft_stamps");
// Enough for every job a user keeps going; older records drop off.
constexpr int MAX_STAMPS = 200;

QString stamp_of(const QString& docx)
{
    const QFileInfo info(docx);
    if (!info.exists())
        return {};
    return QString::number(info.size()) + QLatin1Char(' ') +
           QString::number(info.lastModified().toMSecsSinceEpoch());
}

QJsonObject stamps(const AppSettings& settings)
{
    return QJsonDocument::fromJson(settings.get_string(STAMPS_KEY).toUtf8()).object();
}

}  // namespace

void remember_built_draft(AppSettings& settings, const QString& docx)
{
    const QString stamp = stamp_of(docx);
    if (stamp.isEmpty())
        return;
    QJsonObject all = stamps(settings);
    const QString key = QFileInfo(docx).absoluteFilePath();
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
    return stamps(settings).value(QFileInfo(docx).absoluteFilePath()).toString() != now;
}

QString previous_draft_path(const QString& docx)
{
    return QFile::decodeName(
        report::previous_draft_path(std::filesystem::path(QFile::encodeName(docx).toStdString())).c_str());
}

bool keep_edited_draft(QWidget* parent, const AppSettings& settings, const QString& docx,
                       QString* kept, Replacing by)
{
    if (!draft_changed_since_built(settings, docx))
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
    if (box.clickedButton() != keep)
        return false;
    QFile file(docx);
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
    const auto path = [](const QString& p) { return std::filesystem::path(QFile::encodeName(p).toStdString()); };
    const report::DraftFolder place = report::choose_draft_folder(path(workbook), path(fallback));
    return {QFile::decodeName(place.folder.c_str()), QString::fromStdString(place.why)};
}

}  // namespace kvr::app
