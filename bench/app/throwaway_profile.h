#pragma once

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtGlobal>

namespace kvr::bench {

// What a desktop benchmark runs in: offscreen windows unless
// QT_QPA_PLATFORM says otherwise, and a settings store and data folder of
// its own (no welcome, no saved job, nothing of the user's touched), gone
// with the object. Made before the application.
class ThrowawayProfile {
public:
    ThrowawayProfile()
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        qputenv("APPDATA", QFile::encodeName(m_dir.path()));
    }
    ThrowawayProfile(const ThrowawayProfile&) = delete;
    ThrowawayProfile& operator=(const ThrowawayProfile&) = delete;

private:
    QTemporaryDir m_dir;
};

}  // namespace kvr::bench
