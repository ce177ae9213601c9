/*
 * Turns bursts of file-system notices into one reload request. Every notice restarts a one-shot
 * timer; when it runs out, on_timer() waits again while held, or else emits one of two signals
 * depending on whether the workbook still exists.
 */
#include "app/workbook_watch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

namespace kvr::app {

WorkbookWatch::WorkbookWatch(QObject* parent)
    : QObject(parent), m_watcher(new QFileSystemWatcher(this))
{
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &WorkbookWatch::on_notice);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &WorkbookWatch::on_notice);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &WorkbookWatch::on_timer);
}

void WorkbookWatch::watch(const QString& workbook)
{
    // Has to come before the assignment, since it clears m_workbook along with the earlier paths
    // and pending timer.
    stop();
    m_workbook = workbook;
    m_watcher->addPath(workbook);
    m_watcher->addPath(QFileInfo(workbook).absolutePath());
}

void WorkbookWatch::stop()
{
    m_timer.stop();
    m_workbook.clear();
    const QStringList watched = m_watcher->files() + m_watcher->directories();
    if (!watched.isEmpty())
        m_watcher->removePaths(watched);
}

void WorkbookWatch::on_notice(const QString&)
{
    if (m_workbook.isEmpty())
        return;
    // Spreadsheet programs save by writing a new file and renaming it over
    // the old one, which ends the watch on the file itself.
    if (QFileInfo::exists(m_workbook) && !m_watcher->files().contains(m_workbook))
        m_watcher->addPath(m_workbook);
    // A restart moves the deadline: with the default delay, notices at 0 and 600 ms give one
    // reload at 1600 ms.
    m_timer.start(m_delays.settle_ms);
}

void WorkbookWatch::on_timer()
{
    if (m_workbook.isEmpty())
        return;
    // The reload is put off, not dropped, so it still comes after the hold ends without a new
    // notice.
    if (m_held) {
        ++m_held_waits;
        m_timer.start(m_delays.held_retry_ms);
        return;
    }
    if (!QFileInfo::exists(m_workbook))
        emit workbookMissing(m_workbook);
    else
        emit reloadDue(m_workbook);
}

}  // namespace kvr::app
