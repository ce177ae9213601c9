// Import & Pair's job files and photo folders: saving the job as a file of
// its own, opening one again, and adding a whole folder of photos.
#include "app/import_pair_dialog.h"

#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

#include "app/job_file.h"
#include "app/recent_jobs.h"
#include "base/atomic_file.h"
#include "decode/reader_registry.h"

namespace kvr::app {

namespace {

// Both helpers cross between Qt and std::filesystem in UTF-16, so a name with accents or other
// scripts survives. A plain byte string would be read in the system's code page on Windows.
std::filesystem::path fs_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }
QString q_path(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()); }

const QString JOB_FILTER = QStringLiteral("KVR Suite jobs (*.kvrjob)");

// The longest list a message box shows in full.
constexpr int LISTED = 10;

// Turns paths into bullet lines for a message box. With 12 paths it gives the first 10 and then "…
// and 2 more"; with exactly 10 there is no closing line.
QString listed(const QStringList& paths)
{
    QStringList shown;
    for (qsizetype i = 0; i < paths.size() && i < LISTED; ++i)
        shown.append(QStringLiteral("• ") + QDir::toNativeSeparators(paths[i]));
    if (paths.size() > LISTED)
        shown.append(QStringLiteral("… and %1 more").arg(paths.size() - LISTED));
    return shown.join(QLatin1Char('\n'));
}

}  // namespace

JobChoices ImportPairDialog::job_choices() const
{
    JobChoices choices;
    choices.client = m_client;
    // The default order, PhotoName, is left as an empty text, and job_text() writes no key for an
    // empty one.
    if (m_sheet_order != report::SheetOrder::PhotoName)
        choices.sheet_order = QString::fromLatin1(report::sheet_order_name(m_sheet_order));
    choices.job_file = m_job_file;
    return choices;
}

void ImportPairDialog::set_client_choices(const std::map<std::string, std::string>& client,
                                          report::SheetOrder order)
{
    // Both members are set before save_job() is called, because job_choices() reads them and would
    // otherwise hand out the previous choice.
    m_client = client;
    m_sheet_order = order;
    save_job();
}

void ImportPairDialog::save_job_file()
{
    // A job that has never been saved or opened as a file has no path yet, so the first Save asks
    // for one and later saves overwrite the same file.
    if (m_job_file.isEmpty())
        save_job_as();
    else
        save_job_to(m_job_file);
}

void ImportPairDialog::save_job_as()
{
    if (m_workbook.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Save Job"),
                                 QStringLiteral("Load an asset list first: a job is saved with its "
                                                "workbook."));
        return;
    }
    // Beside the workbook, named after it, unless the job has a file. The
    // sample job's workbook sits in the program's folder, which an
    // installed program cannot write to: then the user's usual folder.
    const QFileInfo workbook(m_workbook);
    const QString folder = QFileInfo(workbook.absolutePath()).isWritable()
                               ? workbook.absolutePath()
                               : choose_start_dir(QString());
    // completeBaseName() drops the last extension only, so "site.roof.xlsx" proposes
    // "site.roof.kvrjob".
    const QString proposed = !m_job_file.isEmpty()
                                 ? m_job_file
                                 : QDir(folder).filePath(workbook.completeBaseName() +
                                                         QString::fromLatin1(JOB_FILE_SUFFIX));
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save job as"), proposed, JOB_FILTER);
    if (path.isEmpty())
        return;
    // The ending is compared without regard to case: "roof" becomes "roof.kvrjob", while
    // "roof.KVRJOB" stays as typed.
    if (!path.endsWith(QString::fromLatin1(JOB_FILE_SUFFIX), Qt::CaseInsensitive))
        path += QString::fromLatin1(JOB_FILE_SUFFIX);
    save_job_to(path);
}

// Collects the job from the dialog's members, the tray and capture_session(), and writes it in one
// step. The job's own path, the recent list and the status line change only after the write
// succeeded, so a failed save leaves the job tied to the file it had before.
bool ImportPairDialog::save_job_to(const QString& path)
{
    // Checked here as well as in save_job_as(), since save_job_file() comes straight here when the
    // job already has a file.
    if (m_workbook.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Save Job"),
                                 QStringLiteral("Load an asset list first: a job is saved with its "
                                                "workbook."));
        return false;
    }
    // Made absolute before it is kept in m_job_file, so a later change of the working directory
    // cannot point it elsewhere.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const JobSession session = capture_session();
    JobFile job;
    job.workbook = fs_path(m_workbook);
    for (const QString& photo : m_tray->paths())
        job.photos.push_back(fs_path(photo));
    // The session holds ticks as 0 or 2 while the job file holds true or false; anything but 0
    // counts as ticked. open_job_path() maps true back to 2.
    for (auto it = session.checks.cbegin(); it != session.checks.cend(); ++it)
        job.include[it.key().toStdString()] = it.value() != 0;
    for (auto it = session.manual.cbegin(); it != session.manual.cend(); ++it)
        job.manual[it.key().toStdString()] = it.value().toStdString();
    job.filter = session.filter.toStdString();
    job.client = m_client;
    // The order is written by name even when it is the default, unlike in job_choices().
    job.sheet_order = report::sheet_order_name(m_sheet_order);
    // The folder of the file being written, not of the workbook, is the base for relative paths.
    // Saving the job into another folder therefore changes how its paths are stored.
    const QString dir = QFileInfo(absolute).absolutePath();
    std::string reason;
    if (!base::write_file_atomic(fs_path(absolute), job_file_text(job, fs_path(dir)), &reason)) {
        QMessageBox::warning(this, QStringLiteral("Could not save the job"),
                             QStringLiteral("The job could not be saved as\n") +
                                 QDir::toNativeSeparators(absolute) + QStringLiteral(":\n") +
                                 QString::fromStdString(reason) +
                                 QStringLiteral("\n\nChoose another folder with File ▸ Save Job As…. "
                                                "The job itself is kept as it is."));
        return false;
    }
    m_job_file = absolute;
    remember_recent_job(absolute);
    update_status(QStringLiteral("job saved as ") + QFileInfo(absolute).fileName());
    return true;
}

void ImportPairDialog::open_job()
{
    // The dialog starts in the folder of the current job file, or else of the workbook. With
    // neither, choose_start_dir() gets an empty text.
    const QString start = !m_job_file.isEmpty() ? QFileInfo(m_job_file).absolutePath()
                          : !m_workbook.isEmpty() ? QFileInfo(m_workbook).absolutePath()
                                                   : QString();
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open job"),
                                                      choose_start_dir(start),
                                                      JOB_FILTER + QStringLiteral(";;All files (*)"));
    if (path.isEmpty())
        return;
    remember_dir(path);
    open_job_path(path);
}

// Runs in two stages. Up to the workbook load, each failure returns with the open job unchanged;
// after it, the client details, order, photos and choices are replaced one after another and the
// result is true, even if some photos are missing. A new check that can refuse the file belongs in
// the first stage.
bool ImportPairDialog::open_job_path(const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString name = QFileInfo(absolute).fileName();
    const QString untouched = QStringLiteral("\n\nThe job you have open was left as it is.");
    // Returns false so that a check can show the reason and leave in one statement. Use it only
    // before load_excel_path(), because its text promises that the open job was not touched.
    const auto refuse = [&](const QString& why) {
        QMessageBox::warning(this, QStringLiteral("Could not open the job"), why + untouched);
        return false;
    };
    QFile file(absolute);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(name + QStringLiteral(" could not be read: ") + file.errorString() +
                      QLatin1Char('.'));
    // A job file is a few kilobytes; anything far larger is something else.
    constexpr qint64 MAX_BYTES = 64LL << 20;
    // The size is tested before readAll(), so a huge file picked by mistake is never pulled into
    // memory. The limit is 64 × 1,048,576 = 67,108,864 bytes.
    if (file.size() > MAX_BYTES)
        return refuse(name + QStringLiteral(" is not a KVR Suite job file (it is far too large)."));
    const QByteArray bytes = file.readAll();
    const JobFileRead read = read_job_file_text(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                                fs_path(QFileInfo(absolute).absolutePath()),
                                                name.toStdString());
    if (!read.job)
        return refuse(QString::fromStdString(read.error));
    const JobFile& job = *read.job;
    const QString workbook = q_path(job.workbook);
    // isFile() is also false for a folder, so a path that now names a directory is refused like a
    // missing workbook.
    if (!QFileInfo(workbook).isFile())
        return refuse(QStringLiteral("The job's workbook was not found:\n") +
                      QDir::toNativeSeparators(workbook) +
                      QStringLiteral("\n\nPut the workbook back there (or beside the job file, with "
                                     "the job's photos in the same places), then open the job "
                                     "again."));

    // The workbook is read before anything changes: a workbook that cannot
    // be read says so and leaves the loaded job as it was.
    if (!load_excel_path(workbook, false))
        return false;
    m_client = job.client;
    // An empty or unknown order name falls back to PhotoName instead of failing the open.
    m_sheet_order = report::parse_sheet_order(job.sheet_order).value_or(report::SheetOrder::PhotoName);
    m_job_file = absolute;
    forget_last_build();

    QStringList present, missing;
    // Photos that are gone do not stop the job from opening. They are set aside here and named in
    // one message at the end, once everything else is in place.
    for (const auto& p : job.photos)
        (QFileInfo(q_path(p)).isFile() ? present : missing).append(q_path(p));
    // Signals are blocked so that clearing the old filter does not set off its handlers halfway
    // through the change. The job's own filter comes later with the session.
    m_filter->blockSignals(true);
    m_filter->clear();
    m_filter->blockSignals(false);
    set_photo_paths(present, true);

    // The job's choices go back in after the workbook and photos are set, in the form
    // reapply_session() takes. The pairs stay empty, because a job file stores only the pairings
    // made by hand.
    JobSession session;
    for (const auto& [asset, ticked] : job.include)
        session.checks.insert(QString::fromStdString(asset), ticked ? 2 : 0);
    for (const auto& [asset, photo] : job.manual)
        session.manual.insert(QString::fromStdString(asset), QString::fromStdString(photo));
    // Set even when the job has no manual pairings: an empty table means none were made, not that
    // they went unrecorded.
    session.has_manual = true;
    session.filter = QString::fromStdString(job.filter);
    reapply_session(session);
    // While an asset pass is still waiting, a copy of the choices is kept as well, so they can be
    // applied again after it.
    if (m_asset_pass_waiting)
        m_reapply_after_pass = session;
    remember_recent_job(absolute);

    update_status(QStringLiteral("job opened from ") + name);
    if (!missing.isEmpty()) {
        QMessageBox::warning(
            this, QStringLiteral("Some photos were not found"),
            QStringLiteral("%1 photo(s) of this job are not where the job file says, so they are "
                           "not in the tray:\n\n")
                    .arg(missing.size()) +
                listed(missing) +
                QStringLiteral("\n\nIf they were moved, add them again from their new folder "
                               "(Add folder… or drop the folder on the tray), then save the job."));
    }
    return true;
}

void ImportPairDialog::add_photo_folder()
{
    // Starts from the photo folder in use, then the workbook's folder, then whatever
    // choose_start_dir() makes of an empty text.
    const QString proposed =
        !m_photo_folder.isEmpty() ? m_photo_folder
                                  : (m_workbook.isEmpty() ? QString() : QFileInfo(m_workbook).absolutePath());
    const QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Add a folder of radiometric photos"), choose_start_dir(proposed));
    if (folder.isEmpty())
        return;
    remember_dir(folder);
    add_photo_folder_path(folder);
}

bool ImportPairDialog::add_photo_folder_path(const QString& folder)
{
    const QStringList photos = photos_in_folder(folder);
    // An empty result changes nothing in the job and returns false; the message lists the accepted
    // extensions from the decoder, so it follows what the decoder supports.
    if (photos.isEmpty()) {
        QMessageBox::information(
            this, QStringLiteral("No photos in this folder"),
            QDir::toNativeSeparators(folder) +
                QStringLiteral(" holds no thermal photos (") +
                QString::fromStdString(decode::photo_extension_list()) +
                QStringLiteral(").\n\nIts subfolders are not searched: choose the folder that holds "
                               "the photos themselves."));
        return false;
    }
    set_photo_paths(photos, false);
    return true;
}

}  // namespace kvr::app
