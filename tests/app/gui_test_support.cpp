#include "gui_test_support.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "app/app_settings.h"
#include "app/app_startup.h"

namespace kvr::test {

namespace {
// Answerers belong to the test that armed them: one left waiting must not
// click a box of the next test.
int g_test_generation = 0;

class GenerationListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { ++g_test_generation; }
};
}  // namespace

std::shared_ptr<BoxSeen> answer_next_box(const QString& button,
                                         std::function<void(QMessageBox*)> on_shown,
                                         int timeout_ms)
{
    auto seen = std::make_shared<BoxSeen>();
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    const int generation = g_test_generation;
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        if (generation != g_test_generation) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            if (clock->elapsed() > timeout_ms) {
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->informative = box->informativeText();
        seen->object_name = box->objectName();
        for (QAbstractButton* b : box->buttons())
            seen->buttons << b->text();
        if (box->defaultButton())
            seen->default_button = box->defaultButton()->text();
        if (on_shown)
            on_shown(box);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        ADD_FAILURE() << "box '" << seen->title.toStdString() << "' has no button '"
                      << button.toStdString() << "'; closing it";
        box->reject();
    });
    timer->start(10);
    return seen;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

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
    ::testing::UnitTest::GetInstance()->listeners().Append(new kvr::test::GenerationListener);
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
