#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include "app/app_settings.h"
#include "app/app_startup.h"

namespace kvr::test {

namespace {
QString& data_dir()
{
    static QString dir;
    return dir;
}
}  // namespace

QString test_data_dir() { return data_dir(); }

void reset_profile()
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, kvr::app::SETTINGS_ORGANISATION,
                    kvr::app::SETTINGS_APPLICATION);
    store.clear();
    store.setValue(QStringLiteral("general/onboarding_shown"), true);
    store.setValue(QStringLiteral("updates/auto_check"), false);
    store.sync();
}

}  // namespace kvr::test

// Every test binary of the desktop application runs with its own profile and
// data folder, never the user's, and with the crash net installed as in the
// real program.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(kvr::test::box_answer_listener());
    // Also when run by hand or listed by CTest's discovery: no display needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    root.setAutoRemove(true);
    const QString data = root.path() + QStringLiteral("/appdata");
    QDir().mkpath(data);
    kvr::test::data_dir() = data;
    qputenv("APPDATA", QFile::encodeName(data));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       root.path() + QStringLiteral("/settings"));
    kvr::test::reset_profile();
    kvr::app::_install_crash_net();
    kvr::app::KvrApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
