/*
 * Covers what the desktop program does around its main window: choosing a theme, finding shipped
 * files, offering to resume a job, and catching exceptions or fatal signals. Much of this state
 * belongs to the whole process, such as the style sheet, program folders, PATH and crash net, so
 * the fixture or the test itself puts back what it changes. Message boxes block their caller, so a
 * test arms a helper that will press a button before it calls the code that opens the box, and
 * reads what the helper saw afterwards.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <exception>
#include <stdexcept>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "analyzer/widgets/thermal_analyzer.h"
#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/feedback_dialog.h"
#include "app/help_tour.h"
#include "app/site_history.h"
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

// Creates missing parent folders first, so a case can name a file in a folder that does not exist
// yet.
void touch(const std::filesystem::path& p)
{
    std::filesystem::create_directories(p.parent_path());
    kvr::test::write_file(p, "x");
}

// Every test begins with a clean profile. The program folders and the application style sheet
// outlive a test, so they are cleared at the end and cannot leak into the next one.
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

// The theme comes from the settings store; any text but "Light" is dark.
TEST_F(StartupTest, ThemeSettingPicksThePaletteForEveryWindow)
{
    QDialog themed;
    // This dialog has a style sheet of its own, which takes precedence over the application's. It
    // shows that switching themes also reaches such windows.
    themed.setStyleSheet(build_style(DARK));
    themed.show();
    // The rows run in order on the same dialog: Light, then two texts that count as dark, then
    // Light again, so the change is tested in both directions. The match is case-sensitive, as
    // "light" gives the dark palette.
    const struct {
        const char* stored;
        const Palette* palette;
    } cases[] = {{"Light", &LIGHT}, {"light", &DARK}, {"", &DARK}, {"Light", &LIGHT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        AppSettings().set(QStringLiteral("appearance/theme"), QString::fromLatin1(c.stored));
        // Compares addresses: the function must return one of the two shared palettes and not a
        // copy.
        EXPECT_EQ(&current_palette(), c.palette);
        EXPECT_EQ(current_qss(), build_style(*c.palette));
        apply_theme(*qApp);
        EXPECT_EQ(qApp->styleSheet(), build_style(*c.palette));
        EXPECT_EQ(themed.styleSheet(), build_style(*c.palette));
    }
}

// The secondary lines of the windows (a dialog's hint, the editor's status
// line) and the tour card take the chosen theme's colours and read at 4.5:1
// on what they are drawn on, in both themes.
TEST_F(StartupTest, SecondaryLinesAndTheTourCardReadInBothThemes)
{
    analytics::ScanHistory history;
    history["Plant 4"]["12"] = {{"2024-05-01", 3.5, 40.0}};
    for (const char* theme : {"Dark", "Light"}) {
        SCOPED_TRACE(theme);
        AppSettings().set(QStringLiteral("appearance/theme"), QString::fromLatin1(theme));
        apply_theme(*qApp);
        const Palette& p = current_palette();
        const QColor bg(p.bg), muted(p.muted);

        SiteHistoryDialog sites(nullptr, history, units::Units{"C", "m"});
        FeedbackDialog feedback;
        analyzer::ThermalAnalyzer editor;
        // The hint is found by its opening words; if that text changes, the pointer stays null and
        // the assertion below stops the test.
        QLabel* site_hint = nullptr;
        for (QLabel* l : sites.findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Trend compares")))
                site_hint = l;
        const struct {
            const char* what;
            QLabel* label;
        } lines[] = {
            {"site history hint", site_hint},
            {"feedback privacy line", feedback.findChild<QLabel*>(QStringLiteral("privacy"))},
            {"editor status line", editor.findChild<QLabel*>(QStringLiteral("editor_status"))},
        };
        for (const auto& line : lines) {
            SCOPED_TRACE(line.what);
            ASSERT_NE(line.label, nullptr);
            // Style sheet colours reach the widget's palette when it is polished, so without this
            // the colour read next could be the default one.
            line.label->ensurePolished();
            const QColor ink = line.label->palette().color(QPalette::WindowText);
            EXPECT_EQ(ink, muted);
            EXPECT_GE(kvr::test::contrast(ink, bg), 4.5);
        }

        QWidget host;
        host.resize(900, 600);
        host.show();
        auto* tour = new TutorialOverlay(&host, tour_steps());
        QWidget* card = tour->findChild<QWidget*>(QStringLiteral("tour_card"));
        ASSERT_NE(card, nullptr);
        // Reads a painted pixel near the top edge of the card, so the contrast below is measured
        // against what is really drawn.
        const QColor card_bg = card->grab().toImage().pixelColor(card->width() / 2, 4);
        EXPECT_EQ(card_bg, QColor(p.field));
        const struct {
            const char* name;
            QPalette::ColorRole role;
            const char* colour;
        } parts[] = {{"tour_skip", QPalette::ButtonText, p.muted},
                     {"tour_step", QPalette::WindowText, p.accent}};
        for (const auto& part : parts) {
            SCOPED_TRACE(part.name);
            auto* w = card->findChild<QWidget*>(QString::fromLatin1(part.name));
            ASSERT_NE(w, nullptr);
            w->ensurePolished();
            EXPECT_EQ(w->palette().color(part.role), QColor(part.colour));
            EXPECT_GE(kvr::test::contrast(QColor(part.colour), card_bg), 4.5);
        }
        // Ends the tour while its host still exists; the host is destroyed at the end of this
        // round, before the next theme builds a new one.
        tour->finish();
    }
}

// ---------------------------------------------------------------- folders

TEST_F(StartupTest, ShippedFoldersKeepTheirOrderAndSkipMissingOnes)
{
    TempDir t;
    std::filesystem::create_directories(t / "exe");
    std::filesystem::create_directories(t / "bundle");
    // The first two folders are the same, and the expected list holds that folder once, followed
    // by the bundle.
    set_program_dirs(qstr(t / "exe"), qstr(t / "exe"), qstr(t / "bundle"));
    EXPECT_EQ(shipped_dirs(), (QStringList{qstr(t / "exe"), qstr(t / "bundle")}));
    // Here one folder does not exist and another is empty text; both are left out without an
    // error.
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
    // The rows fix which rule outranks which. A folder's place comes first: a .png in "exe" beats
    // even a well-named .ico in "app". Within a folder "icon.ico" beats "a.ico", although it sorts
    // later, and any .ico beats a .png. The splash differs in the last row only: "splash_logo" in
    // the last folder beats "logo" in the first, while the icon stays with the first folder.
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
        // A new root for each row, so files from an earlier row cannot be found.
        TempDir t;
        for (const char* d : {"exe", "app", "bundle"})
            std::filesystem::create_directories(t / d);
        for (const char* f : c.files)
            touch(t / f);
        set_program_dirs(qstr(t / "exe"), qstr(t / "app"), qstr(t / "bundle"));
        // Turns a relative name into a full path, and "" into an empty string, which is what a
        // failed lookup returns.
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
    // The search for programs accepts only executable files, so a plain file would not be found.
    std::filesystem::permissions(t / "app" / "kvr-probe-tool",
                                 std::filesystem::perms::owner_all);
    std::filesystem::create_directories(t / "bundle");
    set_program_dirs(qstr(t / "app"), qstr(t / "app"), qstr(t / "bundle"));
    const QByteArray before = qgetenv("PATH");

    prepare_process();
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    // PATH is restored before the checks, so a failing check cannot leave the changed value to
    // later tests.
    qputenv("PATH", before);

    // The bundle comes before the program's folder, and both come before whatever PATH held
    // already.
    EXPECT_TRUE(path.startsWith(qstr(t / "bundle") + QLatin1Char(':') + qstr(t / "app") +
                                QLatin1Char(':')))
        << path.toStdString();
    EXPECT_EQ(QStandardPaths::findExecutable(QStringLiteral("kvr-probe-tool"),
                                             path.split(QLatin1Char(':'))),
              qstr(t / "app" / "kvr-probe-tool"));
    EXPECT_TRUE(engine_status().report_error.isEmpty());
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
    // The text depends on the photo count: with 3 photos the line reads "Plant 4.xlsx   ·   3
    // photo(s)", with none it is the file name alone. No question appears when a workbook is
    // already loaded or when there is no saved job.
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
        // Armed before the call because the question blocks until it is answered. Rows that expect
        // no question wait only 200 ms, so they do not slow the run.
        auto seen = answer_next_box(QString::fromUtf8(c.answer), {}, *c.answer ? 5000 : 200);
        offer_resume(&view, nullptr);
        kvr::test::wait_until([&] { return seen->shown; }, *c.answer ? 1000 : 250);
        EXPECT_EQ(seen->shown, *c.answer != '\0');
        if (seen->shown) {
            EXPECT_EQ(seen->title, QStringLiteral("Resume last job?"));
            EXPECT_EQ(seen->text, QString::fromUtf8(c.text));
            EXPECT_EQ(seen->default_button, QStringLiteral("&Yes"));
        }
        // Only "Yes" may lead to a restore; after "No", or with no question at all, the view must
        // not be asked.
        EXPECT_EQ(view.calls.contains(QStringLiteral("restore_last_session")), c.restores);
    }
}

// Start-up goes on, and the user who asked for the job hears why it did
// not come back.
TEST_F(StartupTest, ResumeOfferReportsAFailingRestore)
{
    FakeJobView view;
    view.summary = SessionSummary{QStringLiteral("A.xlsx"), 1};
    view.restore_throws = true;
    std::shared_ptr<kvr::test::BoxSeen> warning;
    // The second helper is armed from inside the first box's callback, so it waits for the warning
    // and cannot answer the question itself.
    answer_next_box(QStringLiteral("&Yes"), [&](QMessageBox*) { warning = answer_next_box(QStringLiteral("OK")); });
    EXPECT_NO_THROW(offer_resume(&view, nullptr));
    EXPECT_EQ(view.calls, QStringList{QStringLiteral("restore_last_session")});
    // A busy cursor set for the restore must also be taken off when the restore throws.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // The pointer is still null if the first box never appeared, so it is tested before it is
    // used.
    ASSERT_TRUE(warning && warning->shown);
    EXPECT_EQ(warning->title, QStringLiteral("Could not resume the last job"));
    EXPECT_EQ(warning->text, QStringLiteral("The last job could not be reopened (saved job unreadable).\n\n"
                                            "Open its workbook again with Select Excel file…"));
}

// ---------------------------------------------------------------- crash net

// Throws from its event handler, as a faulty slot or paint would.
class Faulty : public QObject {
public:
    bool event(QEvent* e) override
    {
        // A custom event type carries the fault, so the exception leaves through Qt's normal event
        // delivery.
        if (e->type() == QEvent::User)
            throw std::runtime_error("grid index out of range");
        if (e->type() == QEvent::User + 1)
            throw 42;
        return QObject::event(e);
    }
};

// Every logged crash starts with one such header, so the number of headers is the number of
// crashes.
int count_blocks(const QString& log)
{
    return static_cast<int>(log.count(QStringLiteral("===== KVR Suite v")));
}

// A missing or unreadable file gives an empty text. Polling can therefore start before the log
// exists and simply counts zero blocks.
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
    // Removes what earlier runs left, because the log is appended to and the counts below start
    // from zero.
    QFile::remove(net->log_path());

    Faulty faulty;
    auto first = answer_next_box(QStringLiteral("Continue"));
    QEvent boom(QEvent::User);
    // The exception is caught on the way out, and the event then counts as not handled, hence
    // false.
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
    // Thrown from the event loop instead of a direct send, and with a type that has no message
    // text.
    QTimer::singleShot(0, [] { throw 42; });
    kvr::test::wait_until([&] { return count_blocks(read_log(net->log_path())) == 2; }, 2000);
    // The log entry alone does not prove that no box follows, so the test waits a little longer
    // than the helper's 500 ms before it concludes that none came.
    kvr::test::wait_until([&] { return second->shown; }, 600);
    EXPECT_FALSE(second->shown);

    const QString log = read_log(net->log_path());
    EXPECT_EQ(count_blocks(log), 2);
    // The pattern is anchored to the start of the text, so it checks the first block, including
    // the blank line before its header.
    const QRegularExpression header(QStringLiteral(
        "^\\n===== KVR Suite v1\\.31\\.11 crash \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
        "\\(.+\\) =====\\n"));
    EXPECT_TRUE(header.match(log).hasMatch()) << log.toStdString();
    EXPECT_THAT(log.toStdString(), HasSubstr("std::runtime_error: grid index out of range"));
    // An exception that is not a std::exception has no message, so its type name stands alone on
    // the line.
    EXPECT_THAT(log.toStdString(), HasSubstr("\nint\n"));
    EXPECT_THAT(log.toStdString(), HasSubstr("#0 "));  // a stack trace
}

TEST_F(StartupTest, CrashReportButtonLeadsToTheFeedbackSender)
{
    TempDir t;
    // A separate net with its own log and its own "box shown" state, so it shows a box whatever
    // the process-wide net has done before.
    CrashNet net(qstr(t / "crash.log"));
    QString subject, message;
    QStringList files;
    std::shared_ptr<kvr::test::BoxSeen> discard;
    // The feedback dialog runs modally inside the handler, so the test gets control back only when
    // it is closed. A timer firing in the dialog's event loop reads and closes it from within.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<FeedbackDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        // Stopped first, because closing the dialog opens another question with its own event
        // loop, where the timer would fire again.
        poll.stop();
        subject = d->subject();
        message = d->message();
        for (int i = 0; i < d->attachment_list()->count(); ++i)
            files << d->attachment_list()->item(i)->text();
        // Rejecting a dialog that holds a message asks whether to discard it, so the answer has to
        // be armed before the reject.
        discard = answer_next_box(QStringLiteral("Discard"));
        d->reject();
    });
    auto first = answer_next_box(QStringLiteral("Send crash report…"), [&](QMessageBox*) {
        poll.start(20);
    });
    net.handle(std::make_exception_ptr(std::logic_error("bad state")), QStringLiteral("test"));
    EXPECT_TRUE(first->shown);
    EXPECT_EQ(subject, QStringLiteral("KVR Suite — crash report"));
    EXPECT_EQ(message, QStringLiteral("The app hit an unexpected error. What I was doing at the "
                                      "time:\n\n"));
    // Whole kilobytes, rounded down: a log of 1500 bytes is listed as 1 KB.
    const qint64 kb = QFileInfo(net.log_path()).size() / 1024;
    EXPECT_EQ(files, QStringList{QStringLiteral("crash.log  (%1 KB)").arg(kb)});
    ASSERT_TRUE(discard);
    EXPECT_TRUE(discard->shown);
    EXPECT_TRUE(net.box_shown());
}

TEST_F(StartupTest, CrashNetCannotWriteItsLogAndStillCarriesOn)
{
    // No folder can be created under /proc, even by an administrator, so writing the log is bound
    // to fail.
    CrashNet net(QStringLiteral("/proc/no-such-dir/crash.log"));
    auto box = answer_next_box(QStringLiteral("Continue"));
    EXPECT_NO_FATAL_FAILURE(
        net.handle(std::make_exception_ptr(std::runtime_error("x")), QStringLiteral("test")));
    // The user is still told about the error when it cannot be recorded.
    EXPECT_TRUE(box->shown);
}

using CrashNetDeathTest = StartupTest;

// The suite name ends in "DeathTest", which makes GoogleTest run it ahead of the other suites.
// Each fatal statement runs in a child process, and the parent reads the log file that the child
// left behind.
TEST_F(CrashNetDeathTest, FatalEndsAreLoggedOnceAndTheProcessStillEnds)
{
    // In this style the child is a plain fork that runs the statement at once, so it inherits the
    // crash net installed in the parent.
    GTEST_FLAG_SET(death_test_style, "fast");
    const QString log_path = crash_net()->log_path();
    QFile::remove(log_path);

    // The child must die from the signal itself. Logging the crash and then exiting with a code
    // would hide it from whoever started the program.
    EXPECT_EXIT(std::raise(SIGSEGV), ::testing::KilledBySignal(SIGSEGV), "");
    QString log = read_log(log_path);
    EXPECT_EQ(count_blocks(log), 1);
    EXPECT_THAT(log.toStdString(), HasSubstr("Fatal signal: Segmentation fault"));

    EXPECT_EXIT(
        {
            try {
                throw std::out_of_range("row 12 of 11");
            } catch (...) {
                // Called inside the catch block, where the exception is still the current one, so
                // the terminate handler can name it in the log.
                std::terminate();
            }
        },
        ::testing::KilledBySignal(SIGABRT), "");
    log = read_log(log_path);
    // The log is not cleared between the two deaths: one block from the segmentation fault plus
    // one from the terminate call.
    EXPECT_EQ(count_blocks(log), 2);  // the abort that follows adds no block
    EXPECT_THAT(log.toStdString(), HasSubstr("std::out_of_range: row 12 of 11"));
}

}  // namespace
}  // namespace kvr::app

