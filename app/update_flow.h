#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <QMessageBox>
#include <QString>
#include <QThread>

#include "updates/updates.h"

Q_DECLARE_METATYPE(kvr::updates::CheckResult)

class QWidget;

// The self-update as the user meets it: the start-up guard, the automatic
// and manual checks, the offer, the download dialog and the hand-over to
// the helper. GUI thread only, except the workers' run().
namespace kvr::app {

class MainWindow;

// Runs check_for_updates and emits its result; a failure inside becomes a
// result with the failure's message.
class UpdateCheckWorker : public QThread {
    Q_OBJECT
public:
    using QThread::QThread;
signals:
    void finished_check(const kvr::updates::CheckResult& result);

protected:
    void run() override;
};

// Downloads the release into the archive; cancel() may be called from the
// GUI thread at any time.
class UpdateDownloadWorker : public QThread {
    Q_OBJECT
public:
    UpdateDownloadWorker(QString url, std::shared_ptr<kvr::updates::ArchiveFile> archive,
                         std::optional<std::int64_t> size, QObject* parent = nullptr);
    void cancel() { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }
signals:
    void progress(int percent);
    void done(const QString& path);
    void failed(const QString& message);

protected:
    void run() override;

private:
    QString m_url;
    std::shared_ptr<kvr::updates::ArchiveFile> m_archive;
    std::optional<std::int64_t> m_size;
    std::atomic_bool m_cancelled{false};
};

// Ends the process, after telling the user, while an update is being
// installed over this program. Runs before the application object exists.
void bail_if_updating();
// Once the event loop runs: tells the update helper that started this
// process that the new version is up.
void confirm_update_start();

// The check behind Help ▸ Check for Updates (manual) and the one 1.5 s after
// start (silent unless an update is offered).
void run_update_check(MainWindow* window, bool manual);
// What a manual check says when nothing is offered.
QString check_outcome_text(const kvr::updates::CheckResult& result);
// The offer for an available release; self_update chooses between "Update
// now" and "Open" (the download page). The notes are shown as plain text.
std::unique_ptr<QMessageBox> make_update_offer(QWidget* parent, const kvr::updates::CheckResult& result,
                                               bool self_update);
// True when the release can be installed from inside the program.
bool offers_self_update(const kvr::updates::CheckResult& result);

}  // namespace kvr::app
