#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QFileSystemWatcher;

// Keeps Import & Pair in step with a workbook the user edits in a spreadsheet
// program: any change to the file or its folder leads, after a quiet spell,
// to one reload request. GUI thread only.
namespace kvr::app {

class WorkbookWatch : public QObject {
    Q_OBJECT
public:
    struct Delays {
        // Quiet spell after the last change notice before a reload.
        int settle_ms = 1000;
        // How often a held reload looks again whether it may run.
        int held_retry_ms = 1500;
    };

    explicit WorkbookWatch(QObject* parent = nullptr);

    // Tests shorten the spells so they never wait on the real ones.
    void set_delays(Delays delays) { m_delays = delays; }
    Delays delays() const { return m_delays; }

    // Watches the workbook and its folder instead of anything earlier.
    void watch(const QString& workbook);
    // Stops watching and cancels a pending reload.
    void stop();
    QString workbook() const { return m_workbook; }
    bool reload_pending() const { return m_timer.isActive(); }

    // While held (a build reads the workbook) a due reload waits.
    void set_held(bool held) { m_held = held; }
    bool held() const { return m_held; }
    // Times a due reload found the watch held and waited again.
    int held_waits() const { return m_held_waits; }

signals:
    // The quiet spell is over, nothing holds the reload and the workbook
    // exists.
    void reloadDue(const QString& workbook);
    // The quiet spell is over and the workbook is gone.
    void workbookMissing(const QString& workbook);

private:
    void on_notice(const QString& path);
    void on_timer();

    QFileSystemWatcher* m_watcher;
    QTimer m_timer;
    QString m_workbook;
    Delays m_delays;
    bool m_held = false;
    int m_held_waits = 0;
};

}  // namespace kvr::app
