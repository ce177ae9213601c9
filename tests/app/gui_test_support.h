#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include "gui/widget_test_support.h"

// The profile and data folder of the application's test programs; the
// widget helpers (answer_next_box, wait_until) come from the GUI tests.
namespace kvr::test {

// The per-process data folder ($APPDATA) and settings folder of the test run.
QString test_data_dir();
// A fresh profile, except that the welcome counts as seen and the update
// check is off, so no timer of the main window opens a box on its own.
void reset_profile();

// Stands in for the desktop's "open with the default application" where Qt
// opens files itself (the offscreen platform): install it with
// QDesktopServices::setUrlHandler("file", &recorder, "open").
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

}  // namespace kvr::test
