/*
 * Drives the application's main window through its menus, shortcuts and close path, and compares
 * what it does with recorded calls, message boxes and status texts. Job views come from a factory
 * in the fixture, which hands the window fakes that log each request as a string. A modal box
 * blocks the action that opens it, so a test arms answer_next_box first, triggers the action
 * second and reads the result last. Settings, program folders, the application style sheet and URL
 * handlers are shared by the whole process, so the tests set them up and put them back. Three
 * tests without the fixture check file lookups directly.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/company_info_dialog.h"
#include "app/main_window.h"
#include "app/help_tour.h"
#include "app/site_history.h"
#include "fake_job_view.h"
#include "gui_test_support.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

using kvr::test::answer_next_box;
using kvr::test::FakeJobView;
using kvr::test::TempDir;
using kvr::test::UrlRecorder;

QString qstr(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// The one-byte content is a placeholder, so a test built on this can only rely on a file's name
// and place. Missing parent folders are made first, because opening a file for writing does not
// create them.
void touch(const std::filesystem::path& p)
{
    std::filesystem::create_directories(p.parent_path());
    kvr::test::write_file(p, "x");
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvr::test::reset_profile();
        // Lookups next to the program now land in this test's own temporary folder, where a test
        // decides which templates or sample files exist.
        set_program_dirs(qstr(m_dir / "exe"), qstr(m_dir / "exe"), QString());
        std::filesystem::create_directories(m_dir / "exe");
    }
    // Both values outlive the fixture. Without the reset a later test could look for files in a
    // temporary folder that is gone, or start with a theme already applied, which OptionsOutcome
    // checks against.
    void TearDown() override
    {
        set_program_dirs(QString(), QString(), QString());
        qApp->setStyleSheet(QString());
    }

    // A main window whose embedded and stand-alone views are recording fakes.
    std::unique_ptr<MainWindow> make_window(MainWindow::Progress progress = {})
    {
        // The window calls this for its embedded view while it is being built and again for a
        // sample job's view. The lambda keeps a pointer to the fixture, so a window must not
        // outlive the test that made it. load_result is copied at that moment, so changing
        // m_views_load later leaves existing views as they are.
        return std::make_unique<MainWindow>(std::move(progress), [this](QWidget* parent, bool embedded) {
            auto* view = new FakeJobView(parent);
            view->load_result = m_views_load;
            view->set_embedded(embedded);
            m_views.push_back(view);
            return view;
        });
    }

    QAction* action(MainWindow& w, const QString& text)
    {
        // The search goes through nested children too, so entries in submenus are found. The text
        // must match exactly, including the single ellipsis character and any mnemonic ampersand,
        // and the first match wins.
        for (QAction* a : w.findChildren<QAction*>())
            if (a->text() == text)
                return a;
        ADD_FAILURE() << "no menu entry " << text.toStdString();
        return nullptr;
    }

    TempDir m_dir;
    // Non-owning, in order of creation: the embedded view comes first and a sample job's view
    // after it. An entry dangles once its view is destroyed, so read a closing view's calls before
    // it goes.
    std::vector<FakeJobView*> m_views;
    bool m_views_load = true;  // load_excel_path's answer in views made from now on
};

TEST_F(MainWindowTest, BuildsWithSplashProgressTitleAndStatus)
{
    std::vector<std::pair<int, QString>> steps;
    auto w = make_window([&](int p, const QString& t) { steps.emplace_back(p, t); });
    const std::vector<std::pair<int, QString>> expected = {
        {35, QStringLiteral("Building menus…")},
        {50, QStringLiteral("Loading the workspace…")},
        {90, QStringLiteral("Applying theme…")},
    };
    // Comparing the whole list checks the order and also that no extra step is reported.
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("KVR Suite  v1.31.11"));
    EXPECT_EQ(w->statusBar()->currentMessage(), QStringLiteral("Ready  ·  KVR Suite"));
    EXPECT_EQ(w->centralWidget(), w->pair());
    EXPECT_TRUE(w->pair()->embedded());
    // The profile was reset in SetUp, so the dark theme and the Iron palette are what a user
    // without saved choices gets.
    EXPECT_EQ(w->styleSheet(), build_style(DARK));
    EXPECT_EQ(w->default_palette(), QStringLiteral("Iron"));

    QStringList bar;
    for (QAction* a : w->menuBar()->actions())
        bar << a->text();
    EXPECT_EQ(bar, (QStringList{QStringLiteral("&File"), QStringLiteral("Company Info"),
                                QStringLiteral("&Tools"), QStringLiteral("&Help")}));
}

TEST_F(MainWindowTest, FileShortcutsActOnTheEmbeddedView)
{
    auto w = make_window();
    w->show();
    // Key events depend on a window that is really on screen and active, so the test waits for
    // exposure before it sends any.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->activateWindow();
    struct Case {
        QKeySequence keys;
        const char* call;
    };
    const Case cases[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), "new_job"},
        {QKeySequence(Qt::CTRL | Qt::Key_O), "load_excel"},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), "add_photos"},
        {QKeySequence(Qt::CTRL | Qt::Key_B), "build_report"},
    };
    auto* view = static_cast<FakeJobView*>(w->pair());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each pass must see only its own call. Comparing the full list also catches a shortcut
        // that fires twice or sets off a neighbour, such as Ctrl+Shift+O also running the
        // load_excel of Ctrl+O.
        view->calls.clear();
        QTest::keySequence(w.get(), c.keys);
        EXPECT_EQ(view->calls, QStringList{QString::fromLatin1(c.call)});
    }
}

TEST_F(MainWindowTest, EmbeddedViewSurvivesEscape)
{
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ASSERT_TRUE(w->pair()->isVisible());
    // Escape normally rejects a dialog and hides it, which here would leave the main window
    // without its content. The key and the direct reject() call are both tried, since other code
    // can reach reject() without a key press.
    QTest::keyClick(w->pair(), Qt::Key_Escape);
    w->pair()->reject();
    EXPECT_TRUE(w->pair()->isVisible());
    EXPECT_EQ(w->centralWidget(), w->pair());
}

TEST_F(MainWindowTest, ExitConfirmation)
{
    struct Case {
        const char* name;
        bool confirm;
        bool updating;
        const char* answer;  // "" when no question may appear
        bool closes;
    };
    const Case cases[] = {
        {"yes closes", true, false, "&Yes", true},
        {"no keeps the window", true, false, "&No", false},
        {"confirmation off", false, false, "", true},
        {"updating closes at once", true, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before the window is built, so the case holds whether the setting is read at
        // construction or on exit.
        AppSettings().set(QStringLiteral("general/confirm_on_exit"), c.confirm);
        auto w = make_window();
        w->set_updating(c.updating);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        // Armed before the key press because the question blocks inside it. Where no question may
        // appear, the watcher gets 200 ms and the wait below 250 ms, so it has run out before the
        // next case arms its own.
        auto seen = answer_next_box(QString::fromUtf8(c.answer), {}, *c.answer ? 5000 : 200);
        QTest::keySequence(w.get(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        kvr::test::wait_until([&] { return seen->shown; }, *c.answer ? 1000 : 250);
        EXPECT_EQ(seen->shown, *c.answer != '\0');
        // The button named as default is No, so pressing Enter by reflex keeps the program open.
        if (seen->shown) {
            EXPECT_EQ(seen->title, QStringLiteral("Exit KVR Suite"));
            EXPECT_EQ(seen->text, QStringLiteral("Are you sure you want to exit?"));
            EXPECT_EQ(seen->default_button, QStringLiteral("&No"));
        }
        // The window can still be asked after closing because the unique_ptr owns it: closing
        // hides it and must not delete it.
        EXPECT_EQ(w->isVisible(), !c.closes);
    }
}

// The welcome flag must be on disk before the box shows: a program killed
// while it is open must not greet again.
TEST_F(MainWindowTest, WelcomeShowsOnceAndIsRecordedFirst)
{
    // The flag has to be gone from the file as well as from memory, hence the sync. Otherwise the
    // check of the file below could succeed on a value left from earlier.
    AppSettings().remove(QStringLiteral("general/onboarding_shown"));
    AppSettings().sync();
    const QString store = QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                    SETTINGS_ORGANISATION, SETTINGS_APPLICATION)
                              .fileName();
    bool on_disk_while_shown = false;
    QString company_title;
    // This callback runs while the welcome box is still open, so finding the key in the file here
    // proves it was written before the user answered.
    auto seen = answer_next_box(QStringLiteral("Set up Company Info…"), [&](QMessageBox*) {
        QFile f(store);
        on_disk_while_shown = f.open(QIODevice::ReadOnly) && f.readAll().contains("onboarding_shown");
        // The Company Info dialog opens only after this callback has returned and the box is
        // answered, and then blocks in its own event loop. A repeating timer keeps firing inside
        // that loop and can close the dialog. It belongs to qApp because it must outlive the
        // callback.
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, timer, [&company_title, timer] {
            auto* dialog = qobject_cast<kvr::app::CompanyInfoDialog*>(QApplication::activeModalWidget());
            // The cast gives null both when no modal widget is active and when it is still the
            // welcome box, so the timer simply tries again 10 ms later.
            if (!dialog)
                return;
            company_title = dialog->windowTitle();
            // deleteLater is needed because this code runs inside the timer's own signal; deleting
            // it directly would destroy the running lambda.
            timer->deleteLater();
            dialog->reject();
        });
        timer->start(10);
    });
    auto w = make_window();
    w->show();
    EXPECT_TRUE(kvr::test::wait_until([&] { return seen->shown; }, 4000));
    EXPECT_TRUE(on_disk_while_shown);
    EXPECT_EQ(seen->title, QStringLiteral("Welcome to KVR Suite"));
    EXPECT_EQ(seen->informative,
              QStringLiteral("New here? The 2-minute tour walks you through your first report, "
                             "step by step."));
    QStringList buttons = seen->buttons;  // their order is the platform's
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Set up Company Info…"),
                                    QStringLiteral("Skip for now"),
                                    QStringLiteral("▶  Take the 2-minute tour")}));
    EXPECT_TRUE(kvr::test::wait_until([&] { return !company_title.isEmpty(); }, 2000));
    EXPECT_EQ(company_title, QStringLiteral("Company Info"));

    // A second window on the same profile must stay silent. Absence can only be shown by waiting,
    // so the test waits 1700 ms, slightly longer than the watcher's 1600 ms.
    auto again = answer_next_box(QStringLiteral("Skip for now"), {}, 1600);
    auto second = make_window();
    second->show();
    kvr::test::wait_until([&] { return again->shown; }, 1700);
    EXPECT_FALSE(again->shown);
}

TEST(TemplateLookup, EditableTemplatesAreFoundInOrder)
{
    struct Case {
        const char* name;
        std::vector<const char*> files;
        const char* word;   // expected, relative; "" for none
        const char* excel;
    };
    // Folders take precedence over file names. In the third case report_front.docx in the template
    // folder beats Report Template.docx beside the program, so both names are tried in one folder
    // before the search moves on. In the last case Inventory.xlsx sits in the earliest folder but
    // has the wrong name, and the search continues to the second shipped folder.
    const Case cases[] = {
        {"none", {}, "", ""},
        {"template folder before the program folder",
         {"exe/Templates - Edit These/Report Template.docx", "exe/report_front.docx"},
         "exe/Templates - Edit These/Report Template.docx", ""},
        {"both names tried in one folder before the next",
         {"exe/Templates - Edit These/report_front.docx", "exe/Report Template.docx"},
         "exe/Templates - Edit These/report_front.docx", ""},
        {"later shipped folder",
         {"app/Templates - Edit These/report_front.docx"},
         "app/Templates - Edit These/report_front.docx", ""},
        {"xlsm before xlsx, each in name order",
         {"exe/Templates - Edit These/Asset Inventory List B.xlsx",
          "exe/Templates - Edit These/Asset Inventory List Z.xlsm",
          "exe/Templates - Edit These/Asset Inventory List A.xlsm"},
         "", "exe/Templates - Edit These/Asset Inventory List A.xlsm"},
        {"other workbooks do not count",
         {"exe/Templates - Edit These/Inventory.xlsx", "app/Asset Inventory List.xlsx"},
         "", "app/Asset Inventory List.xlsx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps files of an earlier one from being found.
        TempDir t;
        for (const char* d : {"exe", "app"})
            std::filesystem::create_directories(t / d);
        for (const char* f : c.files)
            touch(t / f);
        const QStringList shipped = {qstr(t / "exe"), qstr(t / "app")};
        // An empty entry becomes QString(), which is how both lookups report that nothing was
        // found.
        const auto expected = [&t](const char* rel) { return *rel ? qstr(t / rel) : QString(); };
        EXPECT_EQ(find_report_template(shipped), expected(c.word));
        // Both lookups run in every case, so the Word cases also check that no workbook is
        // reported, and the Excel cases the reverse.
        EXPECT_EQ(find_inventory_template(shipped), expected(c.excel));
    }
}

TEST_F(MainWindowTest, EditTemplateOpensTheFileOrSaysWhereItShouldBe)
{
    auto w = make_window();
    UrlRecorder recorder;
    // File links now go to the recorder instead of the desktop, so the test sees which path would
    // have been opened.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

    auto missing = answer_next_box(QStringLiteral("OK"));
    action(*w, QStringLiteral("Inventory Template (Excel)…"))->trigger();
    EXPECT_EQ(missing->title, QStringLiteral("Edit Template"));
    EXPECT_EQ(missing->text,
              QStringLiteral("Couldn't find the Excel inventory template. It should be in the "
                             "“Templates - Edit These” folder next to the program."));
    EXPECT_TRUE(recorder.opened.isEmpty());

    // The file appears only after the window was built and still has to be found, so the lookup
    // must happen on each click and not once at start.
    touch(m_dir / "exe" / "Templates - Edit These" / "Report Template.docx");
    action(*w, QStringLiteral("Report Template (Word)…"))->trigger();
    // Unset before the first ASSERT, which leaves the test on failure. The handler is global and
    // the recorder local, so it must not stay registered after this function ends.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened[0].toLocalFile(),
              qstr(m_dir / "exe" / "Templates - Edit These" / "Report Template.docx"));
    EXPECT_EQ(w->statusBar()->currentMessage(),
              QStringLiteral("Opened Report Template.docx — changes here affect all future "
                             "reports"));
}

// Where the desktop opens nothing (this offscreen one has no opener), both
// entries say so and name the file, and the status bar claims nothing.
TEST_F(MainWindowTest, EditTemplateThatNothingOpensNamesThePath)
{
    auto w = make_window();
    const struct {
        const char* entry;
        const char* file;
        const char* title;
    } cases[] = {
        {"Report Template (Word)…", "Report Template.docx", "Could not open the Word report template"},
        {"Inventory Template (Excel)…", "Asset Inventory List.xlsx",
         "Could not open the Excel inventory template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto path = m_dir / "exe" / "Templates - Edit These" / c.file;
        touch(path);
        // The window starts with a Ready message, so the bar is emptied first; otherwise the check
        // for an empty bar at the end would fail even when nothing new was written.
        w->statusBar()->clearMessage();
        auto box = answer_next_box(QStringLiteral("OK"));
        action(*w, QString::fromUtf8(c.entry))->trigger();
        ASSERT_TRUE(box->shown);
        EXPECT_EQ(box->title, QString::fromUtf8(c.title));
        EXPECT_TRUE(box->text.contains(qstr(path))) << box->text.toStdString();
        EXPECT_TRUE(w->statusBar()->currentMessage().isEmpty());
    }
}

TEST(SampleJob, CollectsWorkbooksAndThermalPhotosOnly)
{
    TempDir t;
    // Of these eleven files six count. The three with VIS in their names are dropped in either
    // letter case, as are the text file and the .bak, whose name merely contains .jpg. Extensions
    // match in either case, so c.XLSX and IR_0.JPG stay.
    for (const char* f : {"A.VIS.jpg", "vis_2.jpg", "VIS_3.JPG", "IR_1.jpg", "IR_0.JPG", "f.is2",
                          "notes.txt", "b.xlsx", "a.xlsm", "c.XLSX", "IR_1.jpg.bak"})
        touch(t / f);
    const SampleJobFiles files = collect_sample_job(qstr(t.path()));
    EXPECT_EQ(files.workbooks,
              (QStringList{qstr(t / "a.xlsm"), qstr(t / "b.xlsx"), qstr(t / "c.XLSX")}));
    // The order is by name with capitals before small letters: IR_0.JPG and IR_1.jpg precede
    // f.is2, while an order that ignores case would put f.is2 first.
    EXPECT_EQ(files.photos,
              (QStringList{qstr(t / "IR_0.JPG"), qstr(t / "IR_1.jpg"), qstr(t / "f.is2")}));
}

TEST(SampleJob, FindsPhotosInTheJobsPhotosFolder)
{
    TempDir t;
    touch(t / "Asset Inventory List.xlsx");
    std::filesystem::create_directories(t.path() / "Photos");
    // Created in reverse, so the expected order below comes from sorting and not from the order of
    // creation.
    touch(t / "Photos/IR_0102.jpg");
    touch(t / "Photos/IR_0101.jpg");
    const SampleJobFiles files = collect_sample_job(qstr(t.path()));
    EXPECT_EQ(files.workbooks, (QStringList{qstr(t / "Asset Inventory List.xlsx")}));
    EXPECT_EQ(files.photos,
              (QStringList{qstr(t / "Photos/IR_0101.jpg"), qstr(t / "Photos/IR_0102.jpg")}));
}

TEST_F(MainWindowTest, SampleJobLoadsIntoItsOwnWindow)
{
    auto w = make_window();
    QAction* sample = action(*w, QStringLiteral("Build Sample Job…"));

    // The same entry is triggered four times while the folder fills up: no folder, a workbook
    // without photos, a complete set that is cancelled, and a complete set that is started.
    auto missing = answer_next_box(QStringLiteral("OK"));
    sample->trigger();
    EXPECT_EQ(missing->text, QStringLiteral(
                                 "The bundled Sample Job folder wasn't found next to the program."
                                 "\n\nIt should sit in the KVR Suite folder as 'Sample Job'. "
                                 "Re-extract the download if it's missing."));

    const auto folder = m_dir / "exe" / "Sample Job";
    touch(folder / "Asset Inventory List.xlsx");
    auto empty = answer_next_box(QStringLiteral("OK"));
    sample->trigger();
    EXPECT_EQ(empty->text, QStringLiteral("The Sample Job folder is missing its example files."));

    touch(folder / "IR_2.jpg");
    touch(folder / "IR_1.jpg");
    auto cancel = answer_next_box(QStringLiteral("Cancel"));
    sample->trigger();
    EXPECT_EQ(cancel->title, QStringLiteral("Build a Sample Job"));
    // Cancelling must come before any view is made, so the factory has still been called only
    // once.
    EXPECT_EQ(m_views.size(), 1u);  // only the embedded view

    std::shared_ptr<kvr::test::BoxSeen> ready;
    QStringList opened_calls, menu;
    bool modal_maximised = false;
    // The sample window and its ready box both open within the single trigger() below, so the
    // second watcher cannot be armed between them from outside. It is armed here, while the Start
    // box is still waiting for its answer.
    answer_next_box(QStringLiteral("Start"), [&](QMessageBox*) {
        ready = answer_next_box(QStringLiteral("OK"), [&](QMessageBox* box) {
            // By now the factory has added the sample's view, so the last entry is that view and
            // not the embedded one.
            FakeJobView* opened = m_views.back();
            // Its own File menu keeps the sample as a job file.
            if (auto* bar = opened->findChild<QMenuBar*>(QStringLiteral("sample_menu")))
                for (QAction* a : bar->actions().value(0)->menu()->actions()) {
                    menu << a->text() + QStringLiteral("  ") + a->shortcut().toString();
                    a->trigger();
                }
            opened_calls = opened->calls;  // the window deletes itself on close
            // These states exist only while the window is open, so they are taken here and checked
            // after it has closed. The box must belong to the sample window, not to the main
            // window behind it.
            modal_maximised = opened->isVisible() && opened->isModal() &&
                              (opened->windowState() & Qt::WindowMaximized) &&
                              box->parentWidget() == opened;
            // Queued instead of called directly, because the box now showing is a child of this
            // window. Passing the view as context drops the call if the view is destroyed first.
            QTimer::singleShot(0, opened, [opened] { opened->reject(); });
        });
    });
    sample->trigger();
    // ready stays null if the Start box never appeared, so the pointer is tested before it is
    // used.
    ASSERT_TRUE(ready && ready->shown);
    EXPECT_EQ(ready->title, QStringLiteral("You're ready — click Build Report"));
    ASSERT_EQ(m_views.size(), 2u);
    EXPECT_TRUE(modal_maximised);
    const QString xlsx = qstr(folder / "Asset Inventory List.xlsx");
    // The workbook is loaded before the photos, and the photos are passed sorted although IR_2 was
    // created first. The last two calls come from the menu entries triggered in the callback.
    EXPECT_EQ(opened_calls,
              (QStringList{QStringLiteral("load_excel_path %1 0").arg(xlsx),
                           QStringLiteral("add_photo_paths %1|%2")
                               .arg(qstr(folder / "IR_1.jpg"), qstr(folder / "IR_2.jpg")),
                           QStringLiteral("save_job_file"), QStringLiteral("save_job_as")}));
    EXPECT_EQ(menu, (QStringList{QStringLiteral("Save Job  Ctrl+S"),
                                 QStringLiteral("Save Job As…  Ctrl+Shift+S")}));
    // Building a sample must leave the job in the main window untouched.
    EXPECT_TRUE(static_cast<FakeJobView*>(w->pair())->calls.isEmpty());
}

// A sample whose inventory did not load (the view said why) is not
// announced as ready.
TEST_F(MainWindowTest, SampleJobWhoseWorkbookFailsIsNotAnnouncedReady)
{
    auto w = make_window();
    const auto folder = m_dir / "exe" / "Sample Job";
    touch(folder / "Asset Inventory List.xlsx");
    touch(folder / "IR_1.jpg");
    // Changed after the window was built, so only the sample's view refuses its workbook. The
    // single call expected below also shows that no photos are added after that failure.
    m_views_load = false;
    answer_next_box(QStringLiteral("Start"));
    auto ready = answer_next_box(QStringLiteral("OK"), {}, 1500);
    action(*w, QStringLiteral("Build Sample Job…"))->trigger();
    ASSERT_EQ(m_views.size(), 2u);
    EXPECT_EQ(m_views.back()->calls,
              QStringList{QStringLiteral("load_excel_path %1 0").arg(qstr(folder / "Asset Inventory List.xlsx"))});
    kvr::test::wait_until([&] { return ready->shown; }, 1000);
    EXPECT_FALSE(ready->shown);
}

TEST_F(MainWindowTest, OptionsOutcome)
{
    auto w = make_window();
    // Written to the settings behind the open window, which was built with the defaults. Any
    // change seen below therefore comes from on_options_closed.
    AppSettings().set(QStringLiteral("appearance/theme"), QStringLiteral("Light"));
    AppSettings().set(QStringLiteral("appearance/default_palette"), QStringLiteral("Arctic"));

    // Left through the tutorial button: the tour, and nothing re-applied.
    w->on_options_closed(false, true);
    EXPECT_TRUE(kvr::test::wait_until(
        [&] { return w->pair()->findChild<TutorialOverlay*>() != nullptr; }, 2000));
    // The theme applied at construction sits on the window alone, so the application's style sheet
    // stays empty until options are saved.
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_EQ(w->default_palette(), QStringLiteral("Iron"));

    // Closed without saving and without the tour: the changed settings are in the store, but
    // nothing may be applied.
    w->on_options_closed(false, false);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());

    w->on_options_closed(true, false);
    EXPECT_EQ(qApp->styleSheet(), build_style(LIGHT));
    EXPECT_EQ(w->styleSheet(), build_style(LIGHT));  // the open window follows at once
    EXPECT_EQ(w->default_palette(), QStringLiteral("Arctic"));
    EXPECT_EQ(w->statusBar()->currentMessage(), QStringLiteral("Options saved"));
}

TEST_F(MainWindowTest, SiteHistoryWithoutScansSaysHowItFills)
{
    // The menu entry is given no path, so this must be the very file the window reads; otherwise
    // the cases would test only the direct call to scan_history_empty.
    const QString history = QDir(kvr::test::test_data_dir())
                                .filePath(QStringLiteral("QuillfenInfraredReporting/scan_history.json"));
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        bool empty;
    };
    // A history counts as empty unless some site holds a scan that is an object. The fifth case is
    // valid JSON with two entries, 7 and "x", yet neither is an object, so it is still empty.
    const Case cases[] = {
        {"no file", nullptr, true},
        {"corrupt", "{not json", true},
        {"no sites", "{}", true},
        {"a list is not a history", "[1]", true},
        {"a site without scans", R"({"Plant 4": {"12": [7, "x"]}})", true},
        {"one site", R"({"Plant 4": {"12": [{"date": "2024-05-01", "deltaT": 3.5, "maxt": 40}]}})",
         false},
    };
    auto w = make_window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(history);
        // The inner scope closes the file and so flushes it before anything below reads it.
        if (c.content) {
            QFile f(history);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        EXPECT_EQ(scan_history_empty(history), c.empty);
        // With history the dialog itself opens instead of the note.
        bool opened = false;
        QTimer poll;
        // Works inside the modal loop that trigger() enters. While the note is showing instead,
        // the cast gives null and the poll does nothing. It stops before rejecting, so the dialog
        // is handled once.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* d = qobject_cast<SiteHistoryDialog*>(QApplication::activeModalWidget())) {
                poll.stop();
                opened = true;
                d->reject();
            }
        });
        poll.start(20);
        auto seen = answer_next_box(QStringLiteral("OK"), {}, c.empty ? 5000 : 300);
        action(*w, QStringLiteral("Site History…"))->trigger();
        // Exactly one of the two may appear, the note or the dialog. One window serves all the
        // cases, so the file has to be read again on each click.
        EXPECT_EQ(seen->shown, c.empty);
        EXPECT_EQ(opened, !c.empty);
        if (c.empty) {
            EXPECT_EQ(seen->title, QStringLiteral("Site History"));
            EXPECT_TRUE(seen->text.startsWith(QStringLiteral("No scan history yet")));
        }
    }
    // The file lies outside m_dir and is not removed with it, so it is deleted here to leave no
    // history behind.
    QFile::remove(history);
}

}  // namespace
}  // namespace kvr::app

