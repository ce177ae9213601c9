#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

// The frameless start-up splash with a real percentage. GUI thread only.
namespace kvr::gui {

class StartupSplash : public QWidget {
    Q_OBJECT
public:
    // `version` follows " · v" on the status line; no logo when the path is
    // empty or the picture cannot be read.
    explicit StartupSplash(const QString& logo_path, const QString& version);
    // Clamps to 0…100; a text replaces the status line. Lets pending events
    // run so the splash repaints while the GUI thread builds the window.
    void step(int percent, const QString& text = {});
    int percent() const;
    QString status_text() const;

private:
    QString m_version;
    QProgressBar* m_bar;
    QLabel* m_status;
};

}  // namespace kvr::gui
