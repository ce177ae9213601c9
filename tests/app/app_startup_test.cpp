#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <exception>
#include <stdexcept>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "app/app_settings.h"
#include "app/app_startup.h"
#include "fake_job_view.h"
#include "gui_test_support.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

using ::testing::HasSubstr;
using kvr::test::answer_next_box;
using kvr::test::FakeJobView;
using kvr::test::TempDir;

QString qstr(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

void touch(const std::filesystem::path& p)
{
    std::filesystem::create_directories(p.parent_path());
    kvr::test::write_file(p, "x");
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { kvr::test::reset_profile(); }
    void TearDown() override
    {
        set_program_dirs(QString(), QString(), QString());
        qApp->setStyleSheet(QString());
    }
};

// ---------------------------------------------------------------- themes

// Colour of the middle pixel of a widget as the style sheet paints it.
QColor painted(QWidget& w, QPoint at)
{
    w.ensurePolished();
    return w.grab().toImage().pixelColor(at);
}

TEST_F(StartupTest, ThemeSettingPicksThePaletteThatWidgetsArePaintedWith)
{
    struct Case {
        const char* stored;
        const Palette* palette;
    };
    const Case cases[] = {
        {"Light", &LIGHT}, {"Dark", &DARK}, {"light", &DARK}, {"Solarized", &DARK}, {"", &DARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        AppSettings().set(QStringLiteral("appearance/theme"), QString::fromLatin1(c.stored));
        EXPECT_EQ(&current_palette(), c.palette);

        // A broken rule would leave the widget in Qt's own colours.
        QDialog dialog;
        dialog.setStyleSheet(current_qss());
        dialog.resize(200, 120);
        auto* button = new QPushButton(QStringLiteral("Go"), &dialog);
        button->setGeometry(50, 40, 100, 40);
        EXPECT_EQ(painted(dialog, {5, 5}), QColor(c.palette->bg));
        EXPECT_EQ(painted(*button, {3, 20}), QColor(c.palette->btn_bg));
    }
}

TEST_F(StartupTest, StyleSheetParsesWithoutWarnings)
{
    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { warnings << msg; });
    for (const Palette* p : {&DARK, &LIGHT}) {
        QWidget w;
        w.setStyleSheet(build_style(*p));
        w.ensurePolished();
        w.grab();
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(StartupTest, ApplyThemeRestylesOpenWindowsThatCarryTheirOwnSheet)
{
    QDialog themed;
    themed.setStyleSheet(build_style(DARK));
    QDialog plain;
    themed.show();
    plain.show();

    AppSettings().set(QStringLiteral("appearance/theme"), QStringLiteral("Light"));
    apply_theme(*qApp);

    EXPECT_EQ(qApp->styleSheet(), build_style(LIGHT));
    EXPECT_EQ(themed.styleSheet(), build_style(LIGHT));
    EXPECT_TRUE(plain.styleSheet().isEmpty());  // the application sheet covers it
    EXPECT_EQ(painted(plain, {5, 5}), QColor(LIGHT.bg));
}

// ---------------------------------------------------------------- icons

TEST_F(StartupTest, LineIconsDrawTheirShapes)
{
    struct Case {
        const char* name;
        const char* body;
        std::vector<QPoint> stroked;  // on a 24-pixel icon, 1 px = 1 view-box unit
        std::vector<QPoint> empty;
    };
    const Case cases[] = {
        {"excel", ICON_EXCEL, {{9, 12}, {15, 6}, {12, 9}, {3, 12}, {12, 21}}, {{6, 6}, {12, 12}}},
        {"photo", ICON_PHOTO, {{3, 12}, {16, 11}, {12, 15}, {10, 9}}, {{12, 8}, {17, 7}}},
        {"build", ICON_BUILD, {{6, 12}, {20, 14}, {14, 6}, {17, 8}, {10, 3}}, {{10, 12}, {18, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QIcon icon = _svg_icon(QString::fromLatin1(c.body), QStringLiteral("#ff0000"), 24);
        ASSERT_FALSE(icon.isNull());
        const QImage img = icon.pixmap(24, 24).toImage();
        ASSERT_EQ(img.size(), QSize(24, 24));
        for (QPoint p : c.stroked) {
            const QColor px = img.pixelColor(p);
            EXPECT_GT(px.alpha(), 100) << "(" << p.x() << "," << p.y() << ")";
            EXPECT_GT(px.red(), 200);
            EXPECT_LT(px.green(), 60);
        }
        for (QPoint p : c.empty)
            EXPECT_LT(img.pixelColor(p).alpha(), 10) << "(" << p.x() << "," << p.y() << ")";
    }
}

TEST_F(StartupTest, BrokenIconBodyGivesAnEmptyIcon)
{
    EXPECT_TRUE(_svg_icon(QStringLiteral("<rect x=")).isNull());
    EXPECT_TRUE(_svg_icon(QString::fromLatin1(ICON_EXCEL), QStringLiteral("#102a43"), 0).isNull());
    EXPECT_EQ(_svg_icon(QString::fromLatin1(ICON_EXCEL)).availableSizes().value(0), QSize(18, 18));
}

// ---------------------------------------------------------------- windows

TEST(FitRect, SizesAndCentresWithinTheAvailableArea)
{
    struct Case {
        const char* name;
        QRect area;
        QSize wanted;
        QRect expected;
    };
    const Case cases[] = {
        {"laptop", {0, 0, 1366, 728}, {1200, 760}, {83, 30, 1200, 668}},
        {"tiny screen keeps the minimum", {0, 0, 600, 400}, {1200, 760}, {0, 0, 640, 480}},
        {"second screen offset", {1920, 40, 1920, 1040}, {1180, 720}, {2290, 200, 1180, 720}},
        {"odd free space rounds down", {0, 0, 1001, 801}, {700, 500}, {150, 150, 700, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_rect(c.area, c.wanted.width(), c.wanted.height()), c.expected);
    }
}

TEST_F(StartupTest, FitWindowPlacesTheWindowOnTheScreen)
{
    QWidget w;
    fit_window(&w, 1200, 760);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(QRect(w.pos(), w.size()), fit_rect(area, 1200, 760));
}

TEST_F(StartupTest, BusyCursorIsRestoredAlsoWhenTheOperationFails)
{
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const int got = busy_cursor([] {
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        return 7;
    });
    EXPECT_EQ(got, 7);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    EXPECT_THROW(busy_cursor([]() -> void { throw std::runtime_error("read failed"); }),
                 std::runtime_error);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// Enter in a dialog whose first button is Cancel.
TEST_F(StartupTest, EnterPressesOnlyTheNamedButton)
{
    for (bool name_ok : {true, false}) {
        SCOPED_TRACE(name_ok ? "OK named" : "no default");
        QDialog dialog;
        auto* layout = new QHBoxLayout(&dialog);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"));
        auto* ok = new QPushButton(QStringLiteral("OK"));
        layout->addWidget(cancel);
        layout->addWidget(ok);
        QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
        QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
        auto* edit = new QLineEdit;
        layout->addWidget(edit);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        _dlg_defaults(&dialog, name_ok ? ok : nullptr);
        edit->setFocus();

        QTest::keyClick(edit, Qt::Key_Return);
        if (name_ok) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_FALSE(dialog.isVisible());
        } else {
            EXPECT_TRUE(dialog.isVisible());  // neither Cancel nor OK was pressed
        }
    }
}

// ---------------------------------------------------------------- guard

struct GuardCase {
    const char* name;
    bool edit;            // change the text before closing
    bool can_save;
    const char* answer;   // button clicked in the guard's box, "" when none shows
    int commit_result;    // -1: no commit given (default: accept)
    bool close_button;    // the window's close button instead of Escape
    bool expect_open;
    int expect_result;    // QDialog::DialogCode after closing
    int expect_commits;
};

class GuardTest : public StartupTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, ClosingAskedOnlyWhenSomethingChanged)
{
    const GuardCase& c = GetParam();
    GuardedDialog dialog;
    auto* layout = new QHBoxLayout(&dialog);
    auto* edit = new QLineEdit(QStringLiteral("ACME"));
    layout->addWidget(edit);
    int commits = 0;
    _UnsavedGuard::Options options;
    options.snapshot = [edit] { return QVariant(edit->text().trimmed()); };
    options.phrase = QStringLiteral("your company info");
    options.can_save = c.can_save;
    if (c.commit_result >= 0)
        options.commit = [&] {
            ++commits;
            if (c.commit_result)
                dialog.accept();
            return c.commit_result == 1;
        };
    dialog.install_guard(options);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    if (c.edit)
        edit->setText(QStringLiteral("ACME Ltd"));

    auto seen = answer_next_box(QString::fromUtf8(c.answer), {}, *c.answer ? 5000 : 300);
    if (c.close_button)
        dialog.close();
    else
        QTest::keyClick(edit, Qt::Key_Escape);
    kvr::test::wait_until([&] { return seen->shown || !*c.answer; }, 1000);

    EXPECT_EQ(seen->shown, *c.answer != '\0');
    EXPECT_EQ(dialog.isVisible(), c.expect_open);
    if (!c.expect_open) {
        EXPECT_EQ(dialog.result(), c.expect_result);
    }
    if (c.commit_result >= 0) {
        EXPECT_EQ(commits, c.expect_commits);
    }
    if (seen->shown) {
        EXPECT_EQ(seen->title, QStringLiteral("Unsaved changes"));
        if (c.can_save) {
            EXPECT_EQ(seen->text, QStringLiteral("You have unsaved changes to your company info."));
            EXPECT_EQ(seen->informative, QStringLiteral("Save them before closing?"));
            EXPECT_EQ(seen->default_button, QStringLiteral("Save"));
        } else {
            EXPECT_EQ(seen->text, QStringLiteral("Discard your company info?"));
            EXPECT_EQ(seen->default_button, QStringLiteral("Keep editing"));
        }
    }
    if (c.expect_open) {
        EXPECT_EQ(edit->text(), QStringLiteral("ACME Ltd"));  // edits kept
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTest,
    ::testing::Values(
        GuardCase{"clean", false, true, "", 1, false, false, QDialog::Rejected, 0},
        GuardCase{"clean_close_button", false, true, "", 1, true, false, QDialog::Rejected, 0},
        GuardCase{"dont_save", true, true, "Don't save", 1, false, false, QDialog::Rejected, 0},
        GuardCase{"cancel_keeps_edits", true, true, "Cancel", 1, false, true, 0, 0},
        GuardCase{"save", true, true, "Save", 1, false, false, QDialog::Accepted, 1},
        GuardCase{"save_fails_stays_open", true, true, "Save", 0, false, true, 0, 1},
        GuardCase{"save_default_commit", true, true, "Save", -1, true, false, QDialog::Accepted, 0},
        GuardCase{"discard", true, false, "Discard", -1, false, false, QDialog::Rejected, 0},
        GuardCase{"keep_editing", true, false, "Keep editing", -1, true, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, GuardAsksAgainAfterAFailedSaveAndCountsThrowingSnapshotsAsClean)
{
    GuardedDialog dialog;
    bool throwing = false;
    int value = 1;
    _UnsavedGuard::Options options;
    options.snapshot = [&] {
        if (throwing)
            throw std::runtime_error("widget gone");
        return QVariant(value);
    };
    options.commit = [] { return false; };
    _UnsavedGuard& guard = dialog.install_guard(options);
    value = 2;

    auto first = answer_next_box(QStringLiteral("Save"));
    EXPECT_FALSE(guard.allow_reject());
    EXPECT_TRUE(first->shown);
    EXPECT_FALSE(guard.bypass());  // cleared again: the next close asks once more
    EXPECT_TRUE(guard.is_dirty());

    throwing = true;
    EXPECT_FALSE(guard.is_dirty());
    EXPECT_TRUE(guard.allow_reject());
}

// ---------------------------------------------------------------- severity

TEST(SeverityColour, BandsOfOneToTenValues)
{
    struct Case {
        const char* value;
        const char* colour;  // nullptr: no colour
    };
    const Case cases[] = {
        {"10", "#c00000"},  {"8", "#c00000"},   {" 9 ", "#c00000"}, {"7.99", "#ed7d31"},
        {"6", "#ed7d31"},   {"5.5", "#bf9000"}, {"4", "#bf9000"},   {"3.99", "#548235"},
        {"0", "#548235"},   {"-2", "#548235"},  {"", nullptr},      {"high", nullptr},
        {"nan", nullptr},   {"7 (hot)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = severity_colour(QString::fromLatin1(c.value));
        if (!c.colour) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->name(), QString::fromLatin1(c.colour));
        EXPECT_EQ(criticality_colour(QString::fromLatin1(c.value)), got);
    }
}

// ---------------------------------------------------------------- folders

TEST_F(StartupTest, ShippedFoldersKeepTheirOrderAndSkipMissingOnes)
{
    TempDir t;
    std::filesystem::create_directories(t / "exe");
    std::filesystem::create_directories(t / "bundle");
    set_program_dirs(qstr(t / "exe"), qstr(t / "exe"), qstr(t / "bundle"));
    EXPECT_EQ(shipped_dirs(), (QStringList{qstr(t / "exe"), qstr(t / "bundle")}));
    set_program_dirs(qstr(t / "exe"), qstr(t / "gone"), QString());
    EXPECT_EQ(shipped_dirs(), QStringList{qstr(t / "exe")});
}

TEST_F(StartupTest, IconAndSplashLogoLookup)
{
    struct Case {
        const char* name;
        std::vector<const char*> files;  // relative to the fixture root
        const char* icon;                // expected, relative; "" for none
        const char* splash;
    };
    const Case cases[] = {
        {"nothing anywhere", {}, "", ""},
        {"named icon before other icons", {"exe/b.ico", "exe/icon.ico", "exe/a.ico"},
         "exe/icon.ico", "exe/icon.ico"},
        {"any ico before any png", {"exe/z.ico", "exe/a.png"}, "exe/z.ico", "exe/z.ico"},
        {"earlier folder wins", {"exe/z.png", "app/kvr.ico"}, "exe/z.png", "exe/z.png"},
        {"splash_logo anywhere before logo", {"exe/logo.png", "bundle/splash_logo.png"},
         "exe/logo.png", "bundle/splash_logo.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        for (const char* d : {"exe", "app", "bundle"})
            std::filesystem::create_directories(t / d);
        for (const char* f : c.files)
            touch(t / f);
        set_program_dirs(qstr(t / "exe"), qstr(t / "app"), qstr(t / "bundle"));
        const auto expected = [&t](const char* rel) {
            return *rel ? qstr(t / rel) : QString();
        };
        EXPECT_EQ(_app_icon_path(), expected(c.icon));
        EXPECT_EQ(_splash_logo_path(), expected(c.splash));
    }
}

TEST_F(StartupTest, PreparedPathFindsToolsShippedBesideTheProgram)
{
    TempDir t;
    touch(t / "app" / "kvr-probe-tool");
    std::filesystem::permissions(t / "app" / "kvr-probe-tool",
                                 std::filesystem::perms::owner_all);
    std::filesystem::create_directories(t / "bundle");
    set_program_dirs(qstr(t / "app"), qstr(t / "app"), qstr(t / "bundle"));
    const QByteArray before = qgetenv("PATH");

    prepare_process();
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    qputenv("PATH", before);

    EXPECT_TRUE(path.startsWith(qstr(t / "bundle") + QLatin1Char(':') + qstr(t / "app") +
                                QLatin1Char(':')))
        << path.toStdString();
    EXPECT_EQ(QStandardPaths::findExecutable(QStringLiteral("kvr-probe-tool"),
                                             path.split(QLatin1Char(':'))),
              qstr(t / "app" / "kvr-probe-tool"));
    EXPECT_TRUE(engine_status().report_error.isEmpty());
}

// ---------------------------------------------------------------- splash

TEST_F(StartupTest, SplashShowsItsPercentageAndStatus)
{
    TempDir t;
    QImage logo(1036, 300, QImage::Format_RGB32);
    logo.fill(Qt::red);
    ASSERT_TRUE(logo.save(qstr(t / "splash_logo.png")));

    for (bool with_logo : {true, false}) {
        SCOPED_TRACE(with_logo ? "logo" : "no logo");
        StartupSplash splash(with_logo ? qstr(t / "splash_logo.png") : QString());
        splash.show();
        EXPECT_EQ(splash.size(), QSize(520, 356));
        EXPECT_EQ(splash.status_text(), QStringLiteral("Starting…   ·   v1.31.11"));
        splash.step(35, QStringLiteral("Building menus…"));
        EXPECT_EQ(splash.percent(), 35);
        EXPECT_EQ(splash.status_text(), QStringLiteral("Building menus…   ·   v1.31.11"));
        splash.step(140);
        EXPECT_EQ(splash.percent(), 100);
        EXPECT_EQ(splash.status_text(), QStringLiteral("Building menus…   ·   v1.31.11"));
        splash.step(-5);
        EXPECT_EQ(splash.percent(), 0);

        // The logo (scaled to 518 px) sits at the top; without one the
        // splash is its plain navy background there.
        const QImage shot = splash.grab().toImage();
        EXPECT_EQ(shot.pixelColor(260, 40), with_logo ? QColor(Qt::red) : QColor(NAVY));
        EXPECT_EQ(shot.pixelColor(0, 100), QColor(QStringLiteral("#1b75bc")));  // border
    }
}

// ---------------------------------------------------------------- resume

TEST_F(StartupTest, ResumeOfferAsksOnlyForARestorableJob)
{
    struct Case {
        const char* name;
        std::optional<SessionSummary> summary;
        bool has_workbook;
        const char* answer;  // "" when no question may appear
        const char* text;
        bool restores;
    };
    const Case cases[] = {
        {"yes restores",
         SessionSummary{QStringLiteral("Plant 4.xlsx"), 3},
         false,
         "&Yes",
         "Pick up where you left off?\n\nPlant 4.xlsx   ·   3 photo(s)\n\n"
         "Your included rows, photo pairings and filter are restored.",
         true},
        {"no photos", SessionSummary{QStringLiteral("A.xlsm"), 0}, false, "&No",
         "Pick up where you left off?\n\nA.xlsm\n\n"
         "Your included rows, photo pairings and filter are restored.",
         false},
        {"workbook already loaded", SessionSummary{QStringLiteral("A.xlsm"), 2}, true, "", "",
         false},
        {"nothing saved", std::nullopt, false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJobView view;
        view.summary = c.summary;
        view.workbook_loaded = c.has_workbook;
        auto seen = answer_next_box(QString::fromUtf8(c.answer), {}, *c.answer ? 5000 : 200);
        offer_resume(&view, nullptr);
        kvr::test::wait_until([&] { return seen->shown; }, *c.answer ? 1000 : 250);
        EXPECT_EQ(seen->shown, *c.answer != '\0');
        if (seen->shown) {
            EXPECT_EQ(seen->title, QStringLiteral("Resume last job?"));
            EXPECT_EQ(seen->text, QString::fromUtf8(c.text));
            EXPECT_EQ(seen->default_button, QStringLiteral("&Yes"));
        }
        EXPECT_EQ(view.calls.contains(QStringLiteral("restore_last_session")), c.restores);
    }
}

TEST_F(StartupTest, ResumeOfferSwallowsAFailingRestore)
{
    FakeJobView view;
    view.summary = SessionSummary{QStringLiteral("A.xlsx"), 1};
    view.restore_throws = true;
    answer_next_box(QStringLiteral("&Yes"));
    EXPECT_NO_THROW(offer_resume(&view, nullptr));
    EXPECT_EQ(view.calls, QStringList{QStringLiteral("restore_last_session")});
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// ---------------------------------------------------------------- crash net

// Throws from its event handler, as a faulty slot or paint would.
class Faulty : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("grid index out of range");
        if (e->type() == QEvent::User + 1)
            throw 42;
        return QObject::event(e);
    }
};

int count_blocks(const QString& log)
{
    return static_cast<int>(log.count(QStringLiteral("===== KVR Suite v")));
}

QString read_log(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// One test: the first crash of a process is the only one that shows a box.
TEST_F(StartupTest, CrashNetLogsEveryEscapedExceptionAndShowsTheBoxOnce)
{
    CrashNet* net = crash_net();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->log_path(), QDir(kvr::test::test_data_dir())
                                   .filePath(QStringLiteral("QuillfenInfraredReporting/crash.log")));
    QFile::remove(net->log_path());

    Faulty faulty;
    auto first = answer_next_box(QStringLiteral("Continue"));
    QEvent boom(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&faulty, &boom));  // the application goes on
    EXPECT_TRUE(first->shown);
    EXPECT_EQ(first->title, QStringLiteral("KVR Suite hit a problem"));
    EXPECT_EQ(first->text, QStringLiteral(
                               "Something went wrong inside KVR Suite.\n\nYour photos, "
                               "spreadsheets and saved edits are safe on disk — the error was "
                               "recorded in a crash log."));
    EXPECT_EQ(first->informative, QStringLiteral("Log: ") + net->log_path());
    QStringList buttons = first->buttons;  // their order is the platform's
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Continue"),
                                    QStringLiteral("Send crash report…")}));

    // A second one, from a timer, is only logged.
    auto second = answer_next_box(QStringLiteral("Continue"), {}, 500);
    QTimer::singleShot(0, [] { throw 42; });
    kvr::test::wait_until([&] { return count_blocks(read_log(net->log_path())) == 2; }, 2000);
    kvr::test::wait_until([&] { return second->shown; }, 600);
    EXPECT_FALSE(second->shown);

    const QString log = read_log(net->log_path());
    EXPECT_EQ(count_blocks(log), 2);
    const QRegularExpression header(QStringLiteral(
        "^\\n===== KVR Suite v1\\.31\\.11 crash \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
        "\\(.+\\) =====\\n"));
    EXPECT_TRUE(header.match(log).hasMatch()) << log.toStdString();
    EXPECT_THAT(log.toStdString(), HasSubstr("std::runtime_error: grid index out of range"));
    EXPECT_THAT(log.toStdString(), HasSubstr("\nint\n"));
    EXPECT_THAT(log.toStdString(), HasSubstr("#0 "));  // a stack trace
}

TEST_F(StartupTest, CrashReportButtonLeadsToTheFeedbackSender)
{
    TempDir t;
    CrashNet net(qstr(t / "crash.log"));
    std::shared_ptr<kvr::test::BoxSeen> later;
    auto first = answer_next_box(QStringLiteral("Send crash report…"), [&](QMessageBox*) {
        later = answer_next_box(QStringLiteral("OK"));
    });
    net.handle(std::make_exception_ptr(std::logic_error("bad state")), QStringLiteral("test"));
    EXPECT_TRUE(first->shown);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->shown);
    EXPECT_EQ(later->text, QStringLiteral("Send Feedback is not available in this build yet."));
    EXPECT_TRUE(net.box_shown());
}

TEST_F(StartupTest, CrashNetCannotWriteItsLogAndStillCarriesOn)
{
    CrashNet net(QStringLiteral("/proc/no-such-dir/crash.log"));
    auto box = answer_next_box(QStringLiteral("Continue"));
    EXPECT_NO_FATAL_FAILURE(
        net.handle(std::make_exception_ptr(std::runtime_error("x")), QStringLiteral("test")));
    EXPECT_TRUE(box->shown);
}

using CrashNetDeathTest = StartupTest;

TEST_F(CrashNetDeathTest, FatalEndsAreLoggedOnceAndTheProcessStillEnds)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const QString log_path = crash_net()->log_path();
    QFile::remove(log_path);

    EXPECT_EXIT(std::raise(SIGSEGV), ::testing::KilledBySignal(SIGSEGV), "");
    QString log = read_log(log_path);
    EXPECT_EQ(count_blocks(log), 1);
    EXPECT_THAT(log.toStdString(), HasSubstr("Fatal signal: Segmentation fault"));

    EXPECT_EXIT(
        {
            try {
                throw std::out_of_range("row 12 of 11");
            } catch (...) {
                std::terminate();
            }
        },
        ::testing::KilledBySignal(SIGABRT), "");
    log = read_log(log_path);
    EXPECT_EQ(count_blocks(log), 2);  // the abort that follows adds no block
    EXPECT_THAT(log.toStdString(), HasSubstr("std::out_of_range: row 12 of 11"));
}

}  // namespace
}  // namespace kvr::app
