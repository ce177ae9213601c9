/*
 * Takes an update from the check to the restart, and keeps the program from starting in the middle
 * of one. run_update_check asks on a worker thread; handle_result then shows the offer on the GUI
 * thread and either opens a web page or calls start_download. The download runs on a second
 * worker, whose done signal leads to apply_downloaded, and success there quits the program.
 * Workers report by signal only, so windows are touched on the GUI thread. bail_if_updating
 * belongs before the program creates its own QApplication, confirm_update_start after it.
 */
#include "app/update_flow.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include "app/main_window.h"
#include "updates/channel.h"

namespace kvr::app {

namespace u = kvr::updates;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

const char* const UPDATING_TITLE = "KVR Suite — updating";
const char* const UPDATING_TEXT =
    "KVR Suite is finishing an update.\n\n"
    "It will reopen by itself in a moment — please don't start it manually until then.";

bool can_show_window_before_start()
{
    // Decided from the environment because constructing QApplication without a reachable display
    // ends the process. On the offscreen and minimal platforms a box would open where nobody can
    // see or close it.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform == "offscreen" || platform == "minimal")
        return false;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

void start_download(MainWindow* window, const u::CheckResult& result);

void apply_downloaded(MainWindow* window, const u::ArchiveFile& archive, const std::string& sha256)
{
    // Stays set on the success path, up to the quit; both failure exits have to clear it, or the
    // window would remain in its updating state.
    window->set_updating(true);
    std::pair<bool, std::string> outcome;
    try {
        outcome = u::apply_update(archive, sha256);
    } catch (const std::exception& e) {
        window->set_updating(false);
        const QString site = qs(u::channel().site).isEmpty() ? QStringLiteral("the KVR Suite web site")
                                                             : qs(u::channel().site);
        // The three-argument arg() substitutes in a single pass, so a "%3" inside the exception's
        // text is left as it is.
        QMessageBox::warning(window, QStringLiteral("Update"),
                             QStringLiteral("The update couldn't be applied (%1: %2).\n\nYou can try again "
                                            "from Help ▸ Check for Updates, or download the new version from %3.")
                                 .arg(dynamic_cast<const std::filesystem::filesystem_error*>(&e) ? QStringLiteral("file error")
                                                                                   : QStringLiteral("error"),
                                      QString::fromUtf8(e.what()), site));
        return;
    }
    if (!outcome.first) {
        window->set_updating(false);
        QMessageBox::warning(window, QStringLiteral("Update"), qs(outcome.second));
        return;
    }
    // The helper waits for this process to end before it touches anything.
    QCoreApplication::quit();
}

void start_download(MainWindow* window, const u::CheckResult& result)
{
    // Shared between the worker, which fills the file, and the done handler, which applies it; it
    // has to outlive whichever finishes first. It is created before the dialog, so a failure here
    // leaves no progress window behind.
    std::shared_ptr<u::ArchiveFile> archive;
    try {
        archive = u::ArchiveFile::create(result.latest.value_or("update"));
    } catch (const std::exception& e) {
        QMessageBox::warning(window, QStringLiteral("Update"),
                             QStringLiteral("The update couldn't be downloaded:\n\n") + QString::fromUtf8(e.what()) +
                                 QStringLiteral("\n\nYou can try again from Help ▸ Check for Updates."));
        return;
    }
    auto* dialog = new QProgressDialog(QStringLiteral("Downloading update…"), QStringLiteral("Cancel"), 0, 100, window);
    dialog->setWindowTitle(QStringLiteral("Updating KVR Suite"));
    dialog->setWindowModality(Qt::WindowModal);
    // By default the dialog resets and hides itself on reaching 100. Here it stays until the done
    // or failed handler closes it.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();

    auto* worker = new UpdateDownloadWorker(qs(result.url.value_or("")), archive, result.size, window);
    QObject::connect(worker, &UpdateDownloadWorker::progress, dialog, &QProgressDialog::setValue);
    // The worker object lives in the GUI thread although its run() does not, so cancel executes
    // right at the click; the download notices it the next time it polls the flag.
    QObject::connect(dialog, &QProgressDialog::canceled, worker, &UpdateDownloadWorker::cancel,
                     Qt::DirectConnection);
    // Copied because the result belongs to the caller and is gone long before the download ends.
    const std::string sha256 = result.sha256.value_or("");
    QPointer<MainWindow> guard(window);
    // With the window as context the handler runs in the GUI thread, and not at all once the
    // window is destroyed. That also protects the raw dialog pointer, since the dialog is the
    // window's child.
    QObject::connect(worker, &UpdateDownloadWorker::done, window, [guard, dialog, archive, sha256](const QString&) {
        dialog->close();
        dialog->deleteLater();
        if (guard)
            apply_downloaded(guard, *archive, sha256);
    });
    QObject::connect(worker, &UpdateDownloadWorker::failed, window, [guard, dialog](const QString& message) {
        dialog->close();
        dialog->deleteLater();
        // A cancelled download arrives as a failure with the text "cancelled"; the user asked for
        // it, so no warning follows.
        if (!guard || message.contains(QStringLiteral("cancel"), Qt::CaseInsensitive))
            return;
        QMessageBox::warning(guard, QStringLiteral("Update"),
                             QStringLiteral("The update couldn't be downloaded:\n\n") + message +
                                 QStringLiteral("\n\nYou can try again from Help ▸ Check for Updates."));
    });
    // The signal is queued behind done or failed, so the worker is deleted only after its result
    // has been handled.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void handle_result(MainWindow* window, const u::CheckResult& result, bool manual)
{
    window->statusBar()->showMessage(QStringLiteral("Ready  ·  KVR Suite"));
    if (result.available && result.latest) {
        const bool self_update = offers_self_update(result);
        const auto offer = make_update_offer(window, result, self_update);
        offer->exec();
        // Compares the role, not the button, because the accepting button is "Update now" in one
        // form of the offer and "Open" in the other.
        if (offer->buttonRole(offer->clickedButton()) != QMessageBox::AcceptRole)
            return;
        if (self_update) {
            start_download(window, result);
        } else {
            const QUrl page(qs(result.url.value_or("")));
            // Only web addresses are handed to the desktop; a file: address, for instance, is
            // dropped without a message.
            if (page.scheme() == QLatin1String("https") || page.scheme() == QLatin1String("http"))
                QDesktopServices::openUrl(page);
        }
        return;
    }
    // An automatic check stays silent when there is nothing to offer, even if it failed.
    if (manual)
        QMessageBox::information(window, QStringLiteral("Check for Updates"), check_outcome_text(result));
}

}  // namespace

void UpdateCheckWorker::run()
{
    u::CheckResult result;
    // An exception leaving run() would end the whole process, so it is turned into an error in the
    // result, and anything half filled in is discarded first.
    try {
        result = u::check_for_updates();
    } catch (const std::exception& e) {
        result = {};
        result.error = e.what();
    }
    emit finished_check(result);
}

UpdateDownloadWorker::UpdateDownloadWorker(QString url, std::shared_ptr<u::ArchiveFile> archive,
                                           std::optional<std::int64_t> size, QObject* parent)
    : QThread(parent), m_url(std::move(url)), m_archive(std::move(archive)), m_size(size)
{
}

void UpdateDownloadWorker::run()
{
    try {
        // Both callbacks belong to the worker's side: progress crosses to the dialog as a queued
        // signal, and the second lets the download stop early when the flag is set.
        u::download_update(
            m_url.toStdString(), *m_archive, [this](int percent) { emit progress(percent); },
            [this] { return m_cancelled.load(); }, 30, m_size);
        emit done(QString::fromStdString(m_archive->path().string()));
    } catch (const std::exception& e) {
        emit failed(m_cancelled ? QStringLiteral("cancelled") : QString::fromUtf8(e.what()));
    }
}

void bail_if_updating()
{
    if (u::update_guard() != u::GuardAction::Exit)
        return;
    // Printed first, so that a start without a display still leaves an explanation.
    std::fprintf(stderr, "%s\n%s\n", UPDATING_TITLE, UPDATING_TEXT);
    if (can_show_window_before_start()) {
        // QApplication keeps references to argc and argv for its whole life, hence the static
        // storage.
        static int argc = 1;
        static char name[] = "kvr";
        static char* argv[] = {name, nullptr};
        // Lives only in this block, so it is destroyed before std::exit, which does not unwind
        // local objects.
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::Information, QString::fromUtf8(UPDATING_TITLE), QString::fromUtf8(UPDATING_TEXT));
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        // The update reopens the program by itself; the notice need not
        // outlive that.
        QTimer::singleShot(20000, &box, &QMessageBox::accept);
        box.exec();
    }
    std::exit(0);
}

void confirm_update_start()
{
    // A zero timer fires once the event loop runs, so the start is confirmed only after the
    // program has got that far.
    QTimer::singleShot(0, [] { u::confirm_started(); });
}

void run_update_check(MainWindow* window, bool manual)
{
    if (manual)
        window->statusBar()->showMessage(QStringLiteral("Checking for updates…"));
    auto* worker = new UpdateCheckWorker(window);
    QPointer<MainWindow> guard(window);
    QObject::connect(worker, &UpdateCheckWorker::finished_check, window,
                     [guard, manual](const u::CheckResult& result) {
                         if (guard)
                             handle_result(guard, result, manual);
                     });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

QString check_outcome_text(const u::CheckResult& result)
{
    const QString version = QString::fromLatin1(kvr::VERSION);
    // Tested before the error, so a missing channel is reported as such and not as a failed check.
    if (!result.configured)
        return QStringLiteral("You're on v") + version + QStringLiteral(".\n\nNo update channel is configured yet.");
    if (result.error)
        return QStringLiteral("Couldn't check for updates right now.\n\n") + qs(*result.error);
    return QStringLiteral("You're on the latest version (v") + version + QStringLiteral(").");
}

bool offers_self_update(const u::CheckResult& result)
{
    // The address itself must end in .zip: "a/KVR.ZIP" qualifies, "a/kvr.zip?x=1" does not and
    // gets the offer to open the page instead.
    return u::can_self_update() && qs(result.url.value_or("")).endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive);
}

std::unique_ptr<QMessageBox> make_update_offer(QWidget* parent, const u::CheckResult& result, bool self_update)
{
    // Has two owners, the pointer and the Qt parent, so the caller must release the box before the
    // parent is destroyed.
    auto box = std::make_unique<QMessageBox>(parent);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Update available"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("KVR Suite ") + qs(result.latest.value_or("")) + QStringLiteral(" is available (you have v") +
                 QString::fromLatin1(kvr::VERSION) + QStringLiteral(")."));
    QString detail;
    const QString notes = qs(result.notes).trimmed();
    if (!notes.isEmpty())
        detail += QStringLiteral("What's new:\n") + notes + QStringLiteral("\n\n");
    if (self_update) {
        detail += QStringLiteral("Install it now? KVR Suite will close, update itself and reopen automatically — "
                                 "this can take a minute or two, so please don't start it again yourself in the "
                                 "meantime.\n\nYour settings and your edited Word/Excel templates are all kept.");
        box->setDefaultButton(box->addButton(QStringLiteral("Update now"), QMessageBox::AcceptRole));
    } else {
        detail += QStringLiteral("Open the download page?");
        box->setDefaultButton(box->addButton(QStringLiteral("Open"), QMessageBox::AcceptRole));
    }
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    // The notes are not covered by the signature: escaped, so that markup
    // in them is shown as text and never rendered (no remote images, links).
    box->setInformativeText(Qt::convertFromPlainText(detail, Qt::WhiteSpaceNormal));
    return box;
}

}  // namespace kvr::app
