/*
 * Checks how a report build names its files, words its errors, shows progress and treats files
 * already on disk, using the real Qt dialogs and BuildWorker. The early tests call the naming,
 * error-text and progress-dialog code directly, while the BuildRunJob tests run
 * ReportBuildRun::build_report on a copied Sample Job. Modal dialogs come up inside build_report,
 * so a test first arms its answers (on_modal steps, answer_next_box, the save_chooser hook), then
 * starts the build, and waits for BuildWorker::running() to fall to zero before it reads files a
 * worker may touch. Settings, HOME and the chooser hook are shared by the whole process, so tests
 * set what they depend on before building.
 */
#include "app/report_build_run.h"

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poppler-document.h>
#include <poppler-page.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/app_settings.h"
#include "app/build_worker.h"
#include "app/company_info_dialog.h"
#include "app/draft_guard.h"
#include "gui_test_support.h"
#include "report/branding.h"
#include "report/report_build.h"
#include "office/zip_package.h"
#include "report/workbook_reader.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace kvr::app;
using kvr::test::answer_next_box;
using ::testing::HasSubstr;

namespace {

// A worker ends a moment after its dialog closes, once the event loop has
// run; a build started before that is refused with a box nobody here answers.
void settle_build()
{
    // running() is a static count for the whole process, so this waits for workers of any run, not
    // just the caller's.
    kvr::test::wait_until([] { return BuildWorker::running() == 0; }, 60000);
}

// Runs title choice and file-name cleanup as one chain. An override beats the workbook's title,
// which beats a title made from the workbook's file name. Characters a file name can't hold turn
// into spaces, runs of blanks shrink to one and the ends are trimmed, so "A/B: Test?" ends as "A B
// Test.pdf".
TEST(BuildRunNames, TitleAndFileName)
{
    struct Case {
        const char* override_title;
        const char* workbook_title;
        const char* workbook;
        const char* file_name;
    };
    // With no title, the words "Asset Inventory List" and the separators after them are dropped in
    // any letter case: "asset  INVENTORY list_,: North" leaves "North", which becomes "North - IR
    // Report". If nothing is left, "IR" takes its place. A title made up of forbidden characters
    // cleans to nothing and falls back to "IR Report".
    const Case cases[] = {
        {"", "A/B: Test?", "/jobs/x.xlsx", "A B Test.pdf"},
        {"", "", "/jobs/Asset Inventory List - Plant A.xlsm", "Plant A - IR Report.pdf"},
        {"", "", "/jobs/asset  INVENTORY list_,: North.xlsx", "North - IR Report.pdf"},
        {"", "", "/jobs/Asset Inventory List.xlsx", "IR - IR Report.pdf"},
        {"  Mine  ", "Theirs", "/jobs/x.xlsx", "Mine.pdf"},
        {"", "  \"<>|  ", "/jobs/x.xlsx", "IR Report.pdf"},
        {"", "a   \t b", "/jobs/x.xlsx", "a b.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_name);
        EXPECT_EQ(default_file_name(report_title_for(c.override_title, c.workbook_title, c.workbook)),
                  QString::fromUtf8(c.file_name));
    }
    // A long title is cut: 300 characters come back as 120, and the four of ".pdf" make 124.
    EXPECT_EQ(default_file_name(QString(300, QLatin1Char('x'))).size(), 124);
}

// Seconds are rounded before they are split into minutes, so 59.6 becomes 60 and shows as "1:00",
// not "0:60". Minutes don't roll over into hours (3601 is 60 * 60 + 1, hence "60:01"), and a
// negative time shows as zero.
TEST(BuildRunNames, Durations)
{
    EXPECT_EQ(format_duration(75.4), "1:15");
    EXPECT_EQ(format_duration(59.6), "1:00");
    EXPECT_EQ(format_duration(-3), "0:00");
    EXPECT_EQ(format_duration(3601), "60:01");
}

// Maps a raw message and its trace to a plain sentence plus advice. The "boom" row is recognised
// from its trace alone. A file name ending in .docx is not enough to count as a Word problem:
// "Missing template: x.docx" gets the general text.
TEST(BuildRunErrors, FriendlyMappingFirstRuleWins)
{
    struct Case {
        const char* message;
        const char* trace;
        const char* what;
        const char* todo_part;
    };
    const Case cases[] = {
        {"Could not convert the Word report to PDF.\nTried:\n  - LibreOffice: took too long",
         "", "Couldn't create the PDF.", "Make sure LibreOffice is installed"},
        {"Word COM dispatch failed", "", "Couldn't create the PDF.", "Your Word draft is unaffected."},
        {"Permission denied: out.docx", "", "A file the report needs is locked by another program.",
         "pause Dropbox/OneDrive"},
        {"boom", "std::bad_alloc: out of MEMORY", "The computer ran out of memory while building.",
         "restarting KVR Suite"},
        {"Missing template: x.docx", "", "Something went wrong while building the report.",
         "Send Feedback"},
        // "com" and "word" count as words only: not in "company" or "password".
        {"No company logo for the front page: keyword list empty", "std::out_of_range",
         "Something went wrong while building the report.", "Send Feedback"},
        {"Word(COM) try1: automation is not available", "", "Couldn't create the PDF.",
         "Make sure LibreOffice is installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The sentence is compared whole, the advice by one telling fragment, so the advice around
        // that fragment can be reworded without touching the table.
        const auto [what, todo] = _friendly_build_error(c.message, c.trace);
        EXPECT_EQ(what, QString::fromUtf8(c.what));
        EXPECT_THAT(todo.toStdString(), HasSubstr(c.todo_part));
    }
}

// failure_text packs message and trace into one string, and finish_err takes it apart again: the
// friendly wording goes into the log at once, the raw text stays back until "Show details" is
// clicked. That is why "Permission denied" must be absent first and present after the click.
TEST(BuildProgress, FailureShowsAdviceAndDetailsOnce)
{
    BuildProgressDialog d;
    // The main button is disabled while a build runs; finishing, well or badly, gives it a role,
    // here "Close".
    EXPECT_FALSE(d.main_button()->isEnabled());
    d.set_progress(40);
    d.finish_err(failure_text("Permission denied: C:/job/report.pdf", "kvr::UserError during the finalize step"));
    EXPECT_EQ(d.state(), BuildProgressDialog::State::Failed);
    // A failure takes the bar back from 40 to 0, so a half-filled bar can't be read as work still
    // going on.
    EXPECT_EQ(d.progress_value(), 0);
    EXPECT_THAT(d.log_text().toStdString(),
                HasSubstr("⚠ A file the report needs is locked by another program.\nClose the report"));
    EXPECT_THAT(d.log_text().toStdString(), ::testing::Not(HasSubstr("Permission denied")));
    EXPECT_EQ(d.main_button()->text(), "Close");
    ASSERT_EQ(d.second_button()->text(), "Show details");
    d.second_button()->click();
    d.second_button()->click();  // hidden by now; a stray second click adds nothing
    EXPECT_EQ(d.log_text().count("--- technical details ---"), 1);
    EXPECT_THAT(d.log_text().toStdString(),
                HasSubstr("Permission denied: C:/job/report.pdf\n\nkvr::UserError during the finalize step"));
    EXPECT_TRUE(d.second_button()->isHidden());
}

// A user error already says what happened and what to do: shown as it is,
// even when it mentions Word or a company.
TEST(BuildProgress, UserErrorIsShownUnchanged)
{
    BuildProgressDialog d;
    const QString message =
        "Couldn't read the company logo for the Word report.\nUpload it again in Company Info.";
    // The last argument marks the text as a user error, which skips the friendly mapping. The
    // message contains "Word", so the check below makes sure the PDF advice didn't replace it. The
    // trace is still kept for the details button.
    d.finish_err(failure_text(message, "kvr::UserError during the draft step", true));
    EXPECT_THAT(d.log_text().toStdString(), HasSubstr("⚠ " + message.toStdString()));
    EXPECT_THAT(d.log_text().toStdString(), ::testing::Not(HasSubstr("Couldn't create the PDF")));
    d.second_button()->click();
    EXPECT_THAT(d.log_text().toStdString(), HasSubstr("kvr::UserError during the draft step"));
}

// reject() does not return until its question is answered, so each answer has to be armed before
// the call. "&No" is the default, which means a stray Enter keeps the build going.
TEST(BuildProgress, ClosingWhileBuildingAsksAndNoKeepsItOpen)
{
    BuildProgressDialog d;
    d.show();
    auto no = answer_next_box("&No");
    d.reject();
    EXPECT_TRUE(no->shown);
    EXPECT_EQ(no->title, "Report is still building");
    EXPECT_EQ(no->default_button, "&No");
    EXPECT_TRUE(d.isVisible());
    auto yes = answer_next_box("&Yes");
    d.reject();
    EXPECT_FALSE(d.isVisible());

    // Once the draft is ready, the same two buttons change roles: the main one finalizes and the
    // second opens the Word file, where a failed build has "Close" and "Show details".
    BuildProgressDialog ready;
    ready.show();
    ready.finish_draft("/tmp/x.docx", "/tmp/x.pdf");
    EXPECT_EQ(ready.progress_value(), 100);
    EXPECT_EQ(ready.main_button()->text(), QString::fromUtf8("Finalize → PDF"));
    EXPECT_EQ(ready.second_button()->text(), QString::fromUtf8("Open Word file…"));
    EXPECT_THAT(ready.log_text().toStdString(), HasSubstr("Saved: /tmp/x.docx"));
    ready.reject();  // nothing running: no question
    EXPECT_FALSE(ready.isVisible());
}

// "Open PDF" where nothing opens it (this offscreen desktop has no opener)
// says so and names the file; the dialog stays, its log showing the path.
TEST(BuildProgress, OpenPdfThatNothingOpensNamesThePath)
{
    kvr::test::TempDir dir;
    const fs::path pdf = dir / "Site A - IR Report.pdf";
    kvr::test::write_file(pdf, "%PDF-1.4");
    // The second path is never created, so the two rows tell a missing file from a file that no
    // program opens. Both messages must carry the full path, so the user can still find the PDF by
    // hand.
    const struct {
        const char* name;
        fs::path path;
        const char* says;
    } cases[] = {
        {"no opener", pdf, "No program on this computer opened the PDF"},
        {"moved away", dir / "gone.pdf", "The PDF is no longer there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildProgressDialog d;
        d.show();
        d.finish_ok(3, QString::fromStdString(c.path.string()));
        auto box = answer_next_box("OK");
        // The click opens the message box and comes back after it has been answered, so the
        // recorded box can be read on the next line.
        d.main_button()->click();
        ASSERT_TRUE(box->shown);
        EXPECT_EQ(box->title, "Could not open the PDF");
        EXPECT_THAT(box->text.toStdString(), HasSubstr(c.says));
        EXPECT_THAT(box->text.toStdString(), HasSubstr(c.path.string()));
        EXPECT_TRUE(d.isVisible());
    }
}

// The desktop's opener asked directly: a refusal is seen, a program that
// keeps running counts as the file shown.
TEST(BuildProgress, DesktopOpenerAnswerDecidesWhetherTheFileOpened)
{
    kvr::test::TempDir dir;
    const fs::path file = dir / "Report Template.docx";
    kvr::test::write_file(file, "x");
    const struct {
        const char* name;
        const char* script;  // null: no such program
        bool opened;
    } cases[] = {
        {"no program for the file", "echo 'xdg-open: no method available' >&2; exit 3", false},
        {"opened and returned", "exit 0", true},
        {"showing the file", "sleep 5", true},
        {"opener missing", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path opener = dir / "opener";
        // All rows use the same opener path. Removing the script of the row before is what makes
        // the "opener missing" row really find nothing there.
        fs::remove(opener);
        if (c.script) {
            kvr::test::write_file(opener, std::string("#!/bin/sh\n") + c.script + "\n");
            // A script without the execute bit couldn't be started, and the rows that expect an
            // opened file would fail.
            fs::permissions(opener, fs::perms::owner_all);
        }
        // The limit of 500 ms separates the rows. "exit 3" ends within it and counts as refused,
        // while "sleep 5" is still running when it expires and counts as the file being shown.
        EXPECT_EQ(desktop_opener_opens(QString::fromStdString(opener.string()),
                                       QString::fromStdString(file.string()), 500),
                  c.opened);
    }
}

// ---------------------------------------------------------------- whole runs

// Runs `step` on each modal dialog of type T that comes up until it returns
// true.
template <class T>
void on_modal(std::function<bool(T*)> step)
{
    // The timer belongs to qApp and also ticks inside the event loop of a modal dialog, which is
    // how a step can act while build_report has not yet returned. A step that returns false is
    // called again about every 20 ms for the same dialog, so it must remember what it has already
    // clicked. Steps often refer to the test's local variables, so the dialog they wait for has to
    // come up before the test ends.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, step] {
        // The cast gives null when no dialog is open and also when another type is on top, so a
        // message box over the progress dialog simply pauses the step. Several steps for different
        // dialog types can therefore wait side by side.
        auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
        if (w && w->isVisible() && step(w))
            timer->deleteLater();
    });
    timer->start(20);
}

// Joins the text of the pages, with a newline after each, and returns an empty string if poppler
// can't load the file. The text is converted to Latin-1, so search for plain ASCII in it.
std::string pdf_text(const fs::path& pdf)
{
    // Poppler's load and create_page functions return raw pointers that the caller owns and that
    // may be null, hence the unique_ptr and the check around both.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    if (!doc)
        return {};
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (page)
            text += page->text().to_latin1() + "\n";
    }
    return text;
}

// A copy of the Sample Job the build makes, so each test owns its folder.
class BuildRunJob : public ::testing::Test {
protected:
    // Copies workbooks and photos with their subfolders and fills m_req as for a build of the
    // whole workbook. Then it sets a known starting state: a fresh profile, client confirmation on
    // and no company details. Tests that want something else change it after this.
    void SetUp() override
    {
        const QString sample = QCoreApplication::applicationDirPath() + "/Sample Job";
        QStringList workbooks;
        QDirIterator it(sample, {"*.xlsx", "*.xlsm", "*.jpg"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            const QString to = QString::fromStdString((m_tmp.path() / "job").string()) + "/" +
                               QDir(sample).relativeFilePath(from);
            // QFile::copy doesn't create folders, so the target's folder has to exist first.
            QDir().mkpath(QFileInfo(to).absolutePath());
            ASSERT_TRUE(QFile::copy(from, to));
            (from.endsWith(".jpg") ? m_req.photos : workbooks) << to;
        }
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can
        // rely on a workbook and at least one photo.
        if (workbooks.isEmpty() || m_req.photos.isEmpty())
            GTEST_SKIP() << "the Sample Job was not built beside the tests (" << sample.toStdString()
                         << "); build the kvr_sample_job target";
        // A directory iterator promises no order. Sorting gives the request the same photo order
        // on each run, and the photo folder is then taken from the first one.
        m_req.photos.sort();
        m_req.workbook = workbooks.first();
        m_req.photo_folder = QFileInfo(m_req.photos.first()).absolutePath();
        const auto data = kvr::report::read_excel(m_req.workbook.toStdString());
        m_req.props = data.props;
        // include holds zero-based row indexes; a workbook with three rows gives 0, 1, 2, which
        // selects everything.
        for (std::size_t i = 0; i < data.rows.size(); ++i)
            m_req.include.push_back(static_cast<long long>(i));

        kvr::test::reset_profile();
        AppSettings().set("general/confirm_client_info", true);
        std::error_code ec;
        // Company details live in a file of their own, so one saved by an earlier test is removed
        // too. The error_code form keeps a failed removal from throwing.
        fs::remove(kvr::report::branding_file(), ec);
        // save_chooser() gives a reference to one hook shared by the process. choose_pdf
        // overwrites it, so the value found here is kept for TearDown.
        m_saved_chooser = ReportBuildRun::save_chooser();
    }
    void TearDown() override
    {
        ReportBuildRun::save_chooser() = m_saved_chooser;
        // m_tmp is destroyed after TearDown, so this wait keeps a worker from outliving the owner
        // of the folder it writes to.
        kvr::test::wait_until([] { return BuildWorker::running() == 0; }, 60000);
    }

    // Company Info as the user fills it in.
    void enter_company(const QString& name)
    {
        // Goes through the dialog's own save() instead of writing the branding file, so the build
        // reads details stored just as the application stores them.
        CompanyInfoDialog d;
        d.set_field_text("company_name", name);
        // Armed before save(), which would otherwise sit waiting on a box it shows.
        auto ok = answer_next_box("OK");
        ASSERT_TRUE(d.save());
    }

    // Puts a fixed answer in place of the "Save report as" dialog and ignores the path proposed to
    // it. The path is captured by value because the hook is called long after this method has
    // returned.
    void choose_pdf(const fs::path& pdf)
    {
        ReportBuildRun::save_chooser() = [pdf](QWidget*, const QString&, const QString&,
                                               const QString&) {
            return QString::fromStdString(pdf.string());
        };
    }

    kvr::test::TempDir m_tmp;
    BuildRequest m_req;
    ReportBuildRun::SaveChooser m_saved_chooser;
};

// The full good path: confirm the client details, build the draft, finalize, then read the
// finished PDF. Two texts entered in dialogs are followed into its pages, the company name from
// Company Info and the site name typed at the confirmation.
TEST_F(BuildRunJob, SampleJobDraftThenFinalizeGivesABrandedPdfWhereChosen)
{
    enter_company("Brightline Thermal QA");
    // Nothing here creates the "delivered" folder, so saving into it has to make it.
    const fs::path chosen = m_tmp / "delivered" / "Riverside Final.pdf";
    choose_pdf(chosen);

    ReportBuildRun run(nullptr);
    QList<bool> active;
    run.on_build_active = [&](bool a) { active << a; };
    QString client_title;
    on_modal<ClientInfoDialog>([&](ClientInfoDialog* d) {
        client_title = d->windowTitle();
        d->field("site_name")->setText("Riverside Water Works (confirmed)");
        d->findChild<QPushButton*>("build")->click();
        return true;
    });
    QString draft_log;
    bool saw_finalizing = false;
    // This step is called many times for one dialog. The first time the draft is ready it keeps
    // the log and clicks Finalize; the filled draft_log then prevents a second click. It returns
    // false until the run is done or has failed.
    on_modal<BuildProgressDialog>([&](BuildProgressDialog* d) {
        using S = BuildProgressDialog::State;
        if (d->state() == S::DraftReady && draft_log.isEmpty()) {
            draft_log = d->log_text();
            d->main_button()->click();  // Finalize → PDF
            // Read straight after the click: the dialog must already be in its finalizing state
            // when the click handler returns.
            saw_finalizing = d->state() == S::Finalizing;
            return false;
        }
        // Failed ends the step as well. The dialog then closes and the log printed by the checks
        // below gives the reason, instead of the test waiting for a Done that won't come.
        if (d->state() == S::Done || d->state() == S::Failed) {
            draft_log += "\n---\n" + d->log_text();
            d->accept();  // "Open PDF" would start a viewer
            return true;
        }
        return false;
    });
    run.build_report(m_req);
    settle_build();

    EXPECT_EQ(client_title, "Confirm client information");
    // One "on" and one "off" cover draft and finalize together; finalizing is not announced as a
    // second build.
    EXPECT_EQ(active, (QList<bool>{true, false}));
    ASSERT_THAT(draft_log.toStdString(), HasSubstr("✓ Draft ready in ")) << draft_log.toStdString();
    EXPECT_THAT(draft_log.toStdString(), HasSubstr("Workbook : " + QFileInfo(m_req.workbook).fileName().toStdString()));
    EXPECT_TRUE(saw_finalizing);
    ASSERT_THAT(draft_log.toStdString(), HasSubstr("✓ Done — ")) << draft_log.toStdString();
    // The draft stays in the job folder and a copy sits beside the PDF.
    EXPECT_TRUE(fs::exists(run.draft_path().toStdString()));
    EXPECT_EQ(fs::path(run.draft_path().toStdString()).parent_path(),
              fs::path(m_req.workbook.toStdString()).parent_path());
    ASSERT_TRUE(fs::exists(chosen));
    EXPECT_TRUE(fs::exists(m_tmp / "delivered" / "Riverside Final.docx"));
    const std::string text = pdf_text(chosen);
    EXPECT_THAT(text, HasSubstr("Brightline Thermal QA"));
    EXPECT_THAT(text, HasSubstr("Riverside Water Works (confirmed)"));
    // The folder the user picked becomes the remembered one, not the job folder that holds the
    // draft.
    EXPECT_EQ(AppSettings().get_string("folders/last_dir"),
              QString::fromStdString((m_tmp / "delivered").string()));
}

TEST_F(BuildRunJob, FailedStepsLeaveEarlierFilesAndSayWhatToDo)
{
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    const fs::path chosen = m_tmp / "out" / "Report.pdf";
    fs::create_directories(chosen.parent_path());
    // An older report already sits at the chosen path. The conversion fails later on, and these
    // exact bytes must still be there afterwards.
    kvr::test::write_file(chosen, "%PDF-1.4 last year's delivered report");
    choose_pdf(chosen);

    ReportBuildRun run(nullptr);
    // The path points to nothing, so the converter can't start. The draft is still built without
    // it; the failure comes at the PDF step.
    run.set_soffice(QString::fromStdString((m_tmp / "no-such-soffice").string()));
    QString log;
    on_modal<BuildProgressDialog>([&](BuildProgressDialog* d) {
        using S = BuildProgressDialog::State;
        if (d->state() == S::DraftReady) {
            d->main_button()->click();
            return false;
        }
        if (d->state() == S::Failed || d->state() == S::Done) {
            log = d->log_text();
            d->main_button()->click();  // Close
            return true;
        }
        return false;
    });
    run.build_report(m_req);
    settle_build();
    // The converter's own message, which names LibreOffice and the route that
    // failed; this build has no Word to install.
    ASSERT_THAT(log.toStdString(), HasSubstr("⚠ Could not convert the Word report to PDF.\nTried:"))
        << log.toStdString();
    EXPECT_THAT(log.toStdString(), HasSubstr("Make sure LibreOffice is installed"));
    EXPECT_THAT(log.toStdString(), ::testing::Not(HasSubstr("Microsoft Word is installed")));
    EXPECT_EQ(kvr::test::read_file(chosen), "%PDF-1.4 last year's delivered report");
    const fs::path draft = run.draft_path().toStdString();
    ASSERT_TRUE(fs::exists(draft));
    // Kept so that, after the second build fails, the draft can be compared byte for byte and not
    // merely found to exist.
    const std::string draft_bytes = kvr::test::read_file(draft);

    // The workbook is damaged before the next draft: the earlier draft stays.
    kvr::test::write_file(m_req.workbook.toStdString(), "not a workbook any more");
    QString second;
    on_modal<BuildProgressDialog>([&](BuildProgressDialog* d) {
        if (d->state() != BuildProgressDialog::State::Failed)
            return false;
        second = d->log_text();
        d->main_button()->click();
        return true;
    });
    run.build_report(m_req);
    settle_build();
    // Calls the reader directly to learn what it says about the damaged workbook. The dialog must
    // show that sentence unchanged after the warning sign, so the test follows any rewording in
    // the reader.
    std::string reader_says;
    try {
        kvr::report::read_excel(m_req.workbook.toStdString());
    } catch (const std::exception& e) {
        reader_says = e.what();
    }
    // An empty text would mean that the reader didn't throw, and the substring check below would
    // then pass for almost any failure.
    ASSERT_FALSE(reader_says.empty());
    EXPECT_THAT(second.toStdString(), HasSubstr("⚠ " + reader_says)) << second.toStdString();
    EXPECT_EQ(kvr::test::read_file(draft), draft_bytes);
}

// The application tells the user to edit the draft in Word: a build keeps an
// edited draft as "(previous)", replaces an untouched one without asking, and
// Cancel leaves everything as it was.
TEST_F(BuildRunJob, AnEditedDraftIsKeptAndAnUntouchedOneReplaced)
{
    // With the client confirmation and the company prompt switched off, the question about the
    // edited draft is the box these builds are left to ask.
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    ReportBuildRun run(nullptr);
    // Builds the draft and closes the dialog as soon as it is ready or has failed, without
    // finalizing. Closing at that point raises no question, because nothing is running. The
    // caller's log is overwritten on each build.
    auto build_draft = [&](QString* log) {
        on_modal<BuildProgressDialog>([log](BuildProgressDialog* d) {
            using S = BuildProgressDialog::State;
            if (d->state() != S::DraftReady && d->state() != S::Failed)
                return false;
            *log = d->log_text();
            d->reject();
            return true;
        });
        run.build_report(m_req);
        settle_build();
    };
    QString log;
    build_draft(&log);
    ASSERT_THAT(log.toStdString(), HasSubstr("✓ Draft ready in ")) << log.toStdString();
    const fs::path draft = run.draft_path().toStdString();
    // The kept name is the draft's base name with " (previous)" before the extension; a draft
    // called "X.docx" would be kept as "X (previous).docx".
    const fs::path previous = draft.parent_path() / (draft.stem().string() + " (previous).docx");

    // Armed for a question that must not come. It gives up after 1000 ms; if a box did appear in
    // that time, it would be cancelled and `shown` would record it.
    auto untouched = answer_next_box("Cancel", {}, 1000);
    build_draft(&log);
    EXPECT_FALSE(untouched->shown) << "an untouched draft is replaced without a question";
    ASSERT_THAT(log.toStdString(), HasSubstr("✓ Draft ready in "));
    EXPECT_FALSE(fs::exists(previous));

    // Edited in Word: kept under the next free name, the new draft beside it.
    kvr::test::write_file(draft, "my edits in Word");
    auto keep = answer_next_box("Build and keep mine");
    build_draft(&log);
    ASSERT_TRUE(keep->shown);
    EXPECT_EQ(keep->title, "Keep your edited draft?");
    EXPECT_THAT(keep->informative.toStdString(), HasSubstr(previous.filename().string()));
    EXPECT_EQ(keep->default_button, "Build and keep mine");
    EXPECT_EQ(kvr::test::read_file(previous), "my edits in Word");
    EXPECT_THAT(log.toStdString(), HasSubstr("Your edited draft was kept as: " + previous.string()));
    EXPECT_NE(kvr::test::read_file(draft), "my edits in Word");

    // Edited again, and the user cancels: no build, nothing moved.
    kvr::test::write_file(draft, "more edits");
    auto cancel = answer_next_box("Cancel");
    // No progress step is armed here: Cancel ends build_report before a worker starts, so no
    // progress dialog is left to close.
    run.build_report(m_req);
    ASSERT_TRUE(cancel->shown);
    EXPECT_EQ(BuildWorker::running(), 0) << "no build started";
    EXPECT_EQ(kvr::test::read_file(draft), "more edits");
    EXPECT_EQ(kvr::test::read_file(previous), "my edits in Word");
    // "(previous)" is already taken, so a second kept copy would get the number 2. Its absence
    // shows that Cancel came before any renaming.
    EXPECT_FALSE(fs::exists(draft.parent_path() / (draft.stem().string() + " (previous 2).docx")));
}

// Finalize copies the draft beside the chosen PDF: a Word file already there
// that the user edited is kept as "(previous)" after asking, the copy a
// finalize put there is replaced without a question, Cancel moves nothing;
// a folder that takes no files is named by the PDF the user chose.
TEST_F(BuildRunJob, FinalizeKeepsAnEditedWordFileBesideTheChosenPdf)
{
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    ReportBuildRun run(nullptr);
    // No converter: the draft is built on an estimate and the PDF step
    // fails, after the copy this test is about.
    run.set_soffice(QString::fromStdString((m_tmp / "no-such-soffice").string()));
    // One complete run up to the PDF step for a given target. It ends in one of two ways:
    // finalizing starts and later fails for lack of a converter, or the dialog stays at DraftReady
    // because the question was cancelled or the folder refused the file.
    auto finalize_to = [&](const fs::path& pdf, QString* log) {
        choose_pdf(pdf);
        // The step is copied into a timer and called repeatedly, so the flag has to live outside
        // the copies. It limits the Finalize click to one per run.
        auto clicked = std::make_shared<bool>(false);
        on_modal<BuildProgressDialog>([log, clicked](BuildProgressDialog* d) {
            using S = BuildProgressDialog::State;
            if (d->state() == S::DraftReady && !*clicked) {
                *clicked = true;
                d->main_button()->click();  // Finalize → PDF
                // Still at DraftReady right after the click means that finalizing never began. The
                // log is then taken and the dialog closed at once, since no later state would
                // come.
                if (d->state() != S::DraftReady)
                    return false;
            } else if (d->state() != S::Failed && d->state() != S::Done) {
                return false;
            }
            *log = d->log_text();
            d->reject();
            return true;
        });
        run.build_report(m_req);
        settle_build();
    };
    const fs::path pdf = m_tmp / "delivered" / "Report.pdf";
    const fs::path word = m_tmp / "delivered" / "Report.docx";
    const fs::path previous = m_tmp / "delivered" / "Report (previous).docx";
    fs::create_directories(pdf.parent_path());
    kvr::test::write_file(word, "my edits to last week's delivered report");

    QString log;
    auto keep = answer_next_box("Finalize and keep mine");
    finalize_to(pdf, &log);
    ASSERT_TRUE(keep->shown) << log.toStdString();
    EXPECT_EQ(keep->title, "Keep your edited draft?");
    EXPECT_THAT(keep->informative.toStdString(), HasSubstr("“Report (previous).docx”"));
    EXPECT_EQ(kvr::test::read_file(previous), "my edits to last week's delivered report");
    // The copy beside the PDF is made before the conversion, so it is there and equals the draft
    // even though the PDF step fails.
    EXPECT_EQ(kvr::test::read_file(word), kvr::test::read_file(run.draft_path().toStdString()));
    EXPECT_THAT(log.toStdString(), HasSubstr("Your edited Word file was kept as: " + previous.string()));

    // The copy the last finalize made is replaced without a question.
    auto none = answer_next_box("Cancel", {}, 1000);
    finalize_to(pdf, &log);
    // 1100 ms outlasts the 1000 ms given to the answerer above. If it were still waiting, it could
    // take the box meant for the next one, and the check on `cancel` would fail.
    kvr::test::wait_until([] { return false; }, 1100);  // its answerer gives up
    EXPECT_FALSE(none->shown);
    EXPECT_FALSE(fs::exists(m_tmp / "delivered" / "Report (previous 2).docx"));

    // Edited again, and the user cancels: nothing moves, the draft is still
    // ready to finalize elsewhere.
    kvr::test::write_file(word, "edited once more");
    auto cancel = answer_next_box("Cancel");
    finalize_to(pdf, &log);
    ASSERT_TRUE(cancel->shown);
    EXPECT_EQ(kvr::test::read_file(word), "edited once more");
    EXPECT_FALSE(fs::exists(m_tmp / "delivered" / "Report (previous 2).docx"));
    // The log must not even mention finalizing, which shows that the question is asked before that
    // step is announced.
    EXPECT_THAT(log.toStdString(), ::testing::Not(HasSubstr("Finalizing…")));

    // A folder that takes no files.
    const fs::path locked = kvr::test::unwritable_folder(m_tmp.path());
    auto failed = answer_next_box("OK");
    finalize_to(locked / "Client Copy.pdf", &log);
    ASSERT_TRUE(failed->shown);
    EXPECT_EQ(failed->title, "Save failed");
    EXPECT_THAT(failed->text.toStdString(), HasSubstr("Client Copy.pdf can't be saved in " + locked.string()));
    EXPECT_THAT(failed->text.toStdString(), ::testing::Not(HasSubstr(".docx")));
}

// A calendar file that cannot be copied beside the chosen PDF would leave
// the report's download link broken in silence: the log names it.
TEST_F(BuildRunJob, FinalizeNamesACalendarFileItCouldNotCarry)
{
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    ReportBuildRun run(nullptr);
    run.set_soffice(QString::fromStdString((m_tmp / "no-such-soffice").string()));
    const fs::path delivered = m_tmp / "delivered";
    fs::create_directories(delivered);
    choose_pdf(delivered / "Report.pdf");
    QString log, calendar;
    on_modal<BuildProgressDialog>([&](BuildProgressDialog* d) {
        using S = BuildProgressDialog::State;
        // An empty `calendar` also serves as the click-once guard: it is filled just before
        // Finalize is clicked, so later ticks skip this branch.
        if (d->state() == S::DraftReady && calendar.isEmpty()) {
            // A folder takes the calendar file's name where the report goes.
            const QDir job = QFileInfo(run.draft_path()).absoluteDir();
            const QStringList ics = job.entryList({QStringLiteral("*.ics")}, QDir::Files);
            if (ics.isEmpty())
                return false;
            calendar = ics.first();
            // The inner folder makes the blocking one non-empty, so a plain remove can't clear the
            // way for the copy.
            fs::create_directories(delivered / calendar.toStdString() / "taken");
            d->main_button()->click();  // Finalize → PDF
            return false;
        }
        if (d->state() != S::Failed && d->state() != S::Done)
            return false;
        log = d->log_text();
        d->reject();
        return true;
    });
    run.build_report(m_req);
    settle_build();
    ASSERT_FALSE(calendar.isEmpty()) << "the draft came without a calendar file: " << log.toStdString();
    // The warning has to give the file, the folder it is in and the folder it belongs in, which is
    // what the user needs to copy it by hand.
    EXPECT_THAT(log.toStdString(),
                HasSubstr("⚠ Could not copy " + calendar.toStdString() +
                          " beside the report, so its calendar download link will not open there. Copy it from " +
                          QFileInfo(run.draft_path()).absolutePath().toStdString() + " into " + delivered.string() +
                          "."));
}

// The shipped Sample Job sits in the program's folder, which an update
// replaces: its draft goes to Documents, and "Save report as" proposes that
// folder too, not the program's.
TEST(BuildRunSample, NothingIsWrittenOrProposedInsideTheProgramFolder)
{
    // Unlike the BuildRunJob tests, this one builds the Sample Job where it lies. Its place inside
    // the program's folder is what triggers the behaviour, and a copy elsewhere would not.
    const QString job = QCoreApplication::applicationDirPath() + "/Sample Job";
    QStringList photos;
    QDirIterator it(job, {"*.jpg"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        photos << it.next();
    if (!QFileInfo::exists(job + "/Riverside Inventory.xlsx") || photos.isEmpty())
        GTEST_SKIP() << "the Sample Job was not built beside the tests";
    kvr::test::TempDir home;
    fs::create_directories(home / "Documents");
    // Points Documents into the temporary folder, so the draft lands there and not in the real
    // home of whoever runs the tests.
    kvr::test::ScopedEnv home_env("HOME", home.path().string());
    kvr::test::reset_profile();
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    // The paths in the Sample Job are listed before the build and again after it; an added,
    // renamed or removed entry makes the two sets differ.
    std::set<std::string> listing;
    for (const auto& e : fs::recursive_directory_iterator(job.toStdString()))
        listing.insert(e.path().string());

    BuildRequest request;
    request.workbook = job + "/Riverside Inventory.xlsx";
    photos.sort();
    request.photos = photos;
    request.photo_folder = QFileInfo(photos.first()).absolutePath();
    const auto data = kvr::report::read_excel(request.workbook.toStdString());
    request.props = data.props;
    for (std::size_t i = 0; i < data.rows.size(); ++i)
        request.include.push_back(static_cast<long long>(i));

    const ReportBuildRun::SaveChooser saved = ReportBuildRun::save_chooser();
    QString proposed;
    // Records the proposed path and returns an empty string, which stands for a cancelled dialog.
    // The run then goes back to its ready draft.
    ReportBuildRun::save_chooser() = [&proposed](QWidget*, const QString&, const QString& p, const QString&) {
        proposed = p;
        return QString();  // cancelled
    };
    ReportBuildRun run(nullptr);
    run.set_soffice(QString::fromStdString((home / "no-such-soffice").string()));
    QString log;
    on_modal<BuildProgressDialog>([&log](BuildProgressDialog* d) {
        using S = BuildProgressDialog::State;
        if (d->state() != S::DraftReady && d->state() != S::Failed)
            return false;
        // The chooser is called within the click, so `proposed` is already filled when the click
        // returns and the dialog can be closed without a question.
        if (d->state() == S::DraftReady)
            d->main_button()->click();  // Finalize → PDF, then cancel the chooser
        log = d->log_text();
        d->reject();
        return true;
    });
    run.build_report(request);
    // This test has no fixture to restore the hook, and the installed one refers to the local
    // `proposed`. It is put back as soon as build_report returns, ahead of the checks.
    ReportBuildRun::save_chooser() = saved;
    kvr::test::wait_until([] { return BuildWorker::running() == 0; }, 60000);

    // The folder under Documents is named after the workbook without its extension: "Riverside
    // Inventory.xlsx" gives "KVR Suite/Riverside Inventory".
    const std::string folder = (home / "Documents" / "KVR Suite" / "Riverside Inventory").string();
    EXPECT_THAT(log.toStdString(), HasSubstr("Draft folder: " + folder)) << log.toStdString();
    EXPECT_THAT(fs::path(run.draft_path().toStdString()).parent_path().string(), folder);
    EXPECT_EQ(fs::path(proposed.toStdString()).parent_path().string(), folder);
    std::set<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(job.toStdString()))
        after.insert(e.path().string());
    EXPECT_EQ(after, listing);
}

// "Close anyway and abandon this build?" → Yes stops the conversion at once
// (its whole process group) and leaves the earlier draft as it was.
TEST_F(BuildRunJob, AbandoningABuildStopsTheConversionAndKeepsTheEarlierDraft)
{
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    // A converter that hangs, with a child of its own, as LibreOffice does.
    const fs::path pids = m_tmp / "pids";
    const fs::path soffice = m_tmp / "soffice";
    // The script starts a long sleep in the background, writes its own process number and the
    // child's on one line, then waits. The newline comes last, so finding it means that both
    // numbers are complete.
    kvr::test::write_file(soffice, "#!/bin/sh\nsleep 120 &\necho $$ $! > '" + pids.string() +
                                       "'\nwait\n");
    fs::permissions(soffice, fs::perms::owner_all);

    ReportBuildRun run(nullptr);
    run.set_soffice(QString::fromStdString(soffice.string()));
    // The earlier draft, as a build left it.
    const QString title = report_title_for("", QString::fromStdString(m_req.props.report_title), m_req.workbook);
    // Works out the draft's path from the title with the same naming functions the application
    // offers, so the file written here sits where the coming build would put its own draft.
    const fs::path draft = kvr::report::review_docx_for(
        fs::path(m_req.workbook.toStdString()).parent_path() / default_file_name(title).toStdString());
    kvr::test::write_file(draft, "last week's draft");
    // Recorded as a draft the application built, so the run takes it for untouched and doesn't ask
    // about keeping it. The armed "&Yes" is then left for the question about closing.
    remember_built_draft(QString::fromStdString(draft.string()));

    auto yes = answer_next_box("&Yes");
    // The converter already runs while the draft is being built, so this step clicks no Finalize
    // button; it just waits for the script's numbers and closes the dialog.
    on_modal<BuildProgressDialog>([&](BuildProgressDialog* d) {
        // Both numbers written: the converter and its child are running.
        if (kvr::test::read_file(pids).find('\n') == std::string::npos)
            return false;
        d->reject();  // Escape while converting
        return true;
    });
    run.build_report(m_req);
    settle_build();
    ASSERT_TRUE(yes->shown);
    EXPECT_EQ(yes->title, "Report is still building");

    std::istringstream ids(kvr::test::read_file(pids));
    pid_t shell = 0, child = 0;
    ids >> shell >> child;
    // Guards the kill() call below: process number 0 would address the test's own process group,
    // and the wait would never see it gone.
    ASSERT_GT(child, 0) << "pids: " << kvr::test::read_file(pids);
    // Signal 0 sends nothing and just tests whether the process exists. The child is checked
    // because stopping the shell alone would leave its "sleep 120" running far beyond the 5000 ms
    // allowed here.
    EXPECT_TRUE(kvr::test::wait_until([&] { return ::kill(child, 0) != 0; }, 5000))
        << "the converter's child still runs";
    ASSERT_TRUE(kvr::test::wait_until([] { return BuildWorker::running() == 0; }, 60000));
    EXPECT_EQ(kvr::test::read_file(draft), "last week's draft");
}

// Where the draft goes when the workbook's own folder will not do.
TEST(DraftFolder, TheProgramFolderAndMissingFoldersSendTheDraftToDocuments)
{
    kvr::test::TempDir home;
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    fs::create_directories(home / "Documents");
    const QString app_dir = QCoreApplication::applicationDirPath();
    // The folder decides, not the workbook: "Plant.xlsx" is never created, yet its existing folder
    // is accepted. In the two other rows the draft goes to Documents and `why` must give the
    // reason.
    const struct {
        const char* name;
        QString workbook;
        QString folder;  // expected
        const char* why;
    } cases[] = {
        {"own folder", QString::fromStdString((home / "job" / "Plant.xlsx").string()),
         QString::fromStdString((home / "job").string()), ""},
        {"program folder", app_dir + "/Sample Job/Sample.xlsx",
         QString::fromStdString((home / "Documents" / "KVR Suite" / "Sample").string()),
         "the program's own folder"},
        {"folder gone", QString::fromStdString((home / "gone" / "Site B.xlsm").string()),
         QString::fromStdString((home / "Documents" / "KVR Suite" / "Site B").string()),
         "can't be written to"},
    };
    // The table above holds nothing but path strings, so the folder can be made afterwards. "gone"
    // is deliberately not made.
    fs::create_directories(home / "job");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DraftFolder got = choose_draft_folder(c.workbook, {});
        EXPECT_EQ(got.folder, c.folder);
        // An empty expected reason means that the workbook's own folder was taken, and then no
        // reason may be given at all.
        if (*c.why)
            EXPECT_THAT(got.why.toStdString(), HasSubstr(c.why));
        else
            EXPECT_TRUE(got.why.isEmpty());
        // The test creates Documents but not the folders below it, so choose_draft_folder itself
        // has to create the one it returns.
        EXPECT_TRUE(QFileInfo(got.folder).isDir());
    }
    qputenv("HOME", old_home);
}

// A converter that leaves a PDF nobody can read: the run fails, it never
// says "Done — 0 pages".
TEST(BuildWorkerFinalize, UnreadablePdfIsAFailureNotZeroPages)
{
    kvr::test::TempDir dir;
    // BuildArgs is given no path for the Word file. The worker is left to find the draft beside
    // the PDF, under the same base name.
    kvr::test::write_file(dir / "Report.docx", "the reviewed draft");
    const fs::path script = dir / "fake-soffice";
    kvr::test::write_file(script, "#!/bin/sh\nwhile [ \"$1\" != \"--outdir\" ]; do shift; done\n"
                                  "printf '%%PDF-1.4 cut off' > \"${2#file://}/in.pdf\"\n");
    fs::permissions(script, fs::perms::owner_all);

    BuildArgs args;
    args.out_pdf = QString::fromStdString((dir / "Report.pdf").string());
    args.soffice = QString::fromStdString(script.string());
    BuildWorker worker(BuildWorker::Mode::Finalize, args);
    QString failure;
    // -1 means that `done` was never emitted. Starting at 0 would hide the very case tested here,
    // a run that reports success with zero pages.
    int done_pages = -1;
    QObject::connect(&worker, &BuildWorker::failed, [&](const QString& t) { failure = t; });
    QObject::connect(&worker, &BuildWorker::done, [&](int pages, const QString&) { done_pages = pages; });
    worker.start();
    ASSERT_TRUE(worker.wait(60000));
    // Delivers anything still queued for this thread after the worker has ended, so both variables
    // are final when they are checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(done_pages, -1);
    EXPECT_THAT(failure.toStdString(), HasSubstr("cannot be read back, so it is probably damaged"));

    // Feeds the worker's own text to the dialog, so the form the worker emits and the form
    // finish_err takes apart are tested together.
    BuildProgressDialog d;
    d.finish_err(failure);
    EXPECT_EQ(d.state(), BuildProgressDialog::State::Failed);
    EXPECT_THAT(d.log_text().toStdString(), ::testing::Not(HasSubstr("Done")));
}

// Walks through the points where a build can stop early, in the order the user meets them: nothing
// selected, no company details, client information cancelled. The settings are changed between the
// builds so that each one reaches the stop it is meant for.
TEST_F(BuildRunJob, ChecksStopTheBuildBeforeAnythingIsWritten)
{
    ReportBuildRun run(nullptr);
    BuildRequest none = m_req;
    none.include.clear();
    AppSettings().set("general/confirm_client_info", false);
    AppSettings().set("general/skip_brand_prompt", true);
    auto empty = answer_next_box("OK");
    run.build_report(none);
    EXPECT_EQ(empty->title, "No assets selected");
    // A null dialog shows that the check came before the progress dialog was created.
    EXPECT_EQ(run.dialog(), nullptr);

    // No company name yet: the prompt opens Company Info and ends the build.
    AppSettings().set("general/skip_brand_prompt", false);
    AppSettings().set("general/confirm_client_info", true);
    auto prompt = answer_next_box("Set up Company Info…");
    bool company_opened = false;
    on_modal<CompanyInfoDialog>([&](CompanyInfoDialog* d) {
        company_opened = true;
        d->reject();
        return true;
    });
    run.build_report(m_req);
    settle_build();
    EXPECT_EQ(prompt->title, "Add your company details?");
    EXPECT_TRUE(company_opened);
    // Choosing to set up the details is not a "don't ask again", even when Company Info is then
    // closed without saving; the prompt has to return on the next build.
    EXPECT_FALSE(AppSettings().get_bool("general/skip_brand_prompt"));

    // "Build anyway" remembers the answer; cancelling the client information stops.
    auto anyway = answer_next_box("Build anyway");
    on_modal<ClientInfoDialog>([](ClientInfoDialog* d) {
        d->reject();
        return true;
    });
    run.build_report(m_req);
    settle_build();
    EXPECT_TRUE(anyway->shown);
    EXPECT_TRUE(AppSettings().get_bool("general/skip_brand_prompt"));
    // proposed_path() is already known at this point, so both the PDF and the draft that would
    // belong to it can be checked for.
    EXPECT_FALSE(fs::exists(run.proposed_path().toStdString()));
    EXPECT_FALSE(fs::exists(kvr::report::review_docx_for(run.proposed_path().toStdString())));
}

TEST(ClientInfo, OverridesCarryTypedTextAndTheTwoChoices)
{
    kvr::report::ReportProperties props;
    props.site_name = "Plant A";
    props.report_title = "Plant A - IR Report";
    props.extra["job_type"] = "Annual Inspection";
    // The last two arguments are the preferred job type and reporting standard. The workbook's own
    // job type, when it is a known one, wins over the preference, so "Annual Inspection" is
    // expected and not "Routine Inspection".
    ClientInfoDialog d(nullptr, props, "Routine Inspection", "CSA Z463");
    d.field("site_name")->setText("  Plant A North ");
    d.field("email")->setText("");
    const auto o = d.overrides();
    // Text is passed on exactly as typed, outer spaces included, and a cleared field is passed on
    // as an empty value instead of being left out.
    EXPECT_EQ(o.at("site_name"), "  Plant A North ");
    EXPECT_EQ(o.at("email"), "");
    EXPECT_EQ(o.at("report_title"), "Plant A - IR Report");
    EXPECT_EQ(o.at("job_type"), "Annual Inspection");
    EXPECT_EQ(o.at("reporting_standard"), "CSA Z463");

    kvr::report::ReportProperties bare;
    bare.extra["job_type"] = "Weekly";  // unknown text
    // Neither the workbook's "Weekly" nor the empty preference is a known choice, so the built-in
    // job type is used. The next check has no workbook value and a valid preference, which is then
    // taken.
    EXPECT_EQ(ClientInfoDialog(nullptr, bare, "", "nonsense").overrides().at("job_type"), "Insurance");
    EXPECT_EQ(ClientInfoDialog(nullptr, {}, "Routine Inspection", "").overrides().at("job_type"),
              "Routine Inspection");
    EXPECT_EQ(ClientInfoDialog(nullptr, {}, "", "nonsense").overrides().at("reporting_standard"),
              "NFPA 70B & CSA Z463");
}

// The job keeps the client details confirmed for its report and the sheet
// order: the next build starts from them, and they reach the engine also
// when the confirmation is switched off.
TEST_F(BuildRunJob, ConfirmedClientDetailsAndSheetOrderStayWithTheJob)
{
    AppSettings().set("general/skip_brand_prompt", true);
    ReportBuildRun run(nullptr);
    run.set_soffice(QString::fromStdString((m_tmp / "no-such-soffice").string()));
    std::map<std::string, std::string> kept;
    // Optional, so that "the callback never ran" can be told apart from either sheet order.
    std::optional<kvr::report::SheetOrder> kept_order;
    run.on_client_confirmed = [&](const std::map<std::string, std::string>& client,
                                  kvr::report::SheetOrder order) {
        kept = client;
        kept_order = order;
    };
    // Arms the progress step anew for each build, because a step is gone once it has returned
    // true. A client dialog step, where one is needed, has to be armed before this is called.
    auto build_draft = [&] {
        QString log;
        on_modal<BuildProgressDialog>([&log](BuildProgressDialog* d) {
            using S = BuildProgressDialog::State;
            if (d->state() != S::DraftReady && d->state() != S::Failed)
                return false;
            log = d->log_text();
            d->reject();
            return true;
        });
        run.build_report(m_req);
        settle_build();
        return log.toStdString();
    };

    on_modal<ClientInfoDialog>([](ClientInfoDialog* d) {
        d->field("site_name")->setText("Riverside North Works");
        d->sheet_order_box()->setCurrentIndex(1);
        d->findChild<QPushButton*>("build")->click();
        return true;
    });
    std::string log = build_draft();
    EXPECT_THAT(log, HasSubstr("Inspection sheets follow the workbook's row order.")) << log;
    // Only what differs from the workbook is kept.
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"site_name", "Riverside North Works"}}));
    // Ties index 1 of the box, chosen above, to the workbook's row order; the index alone would
    // say nothing about its meaning.
    EXPECT_EQ(kept_order, kvr::report::SheetOrder::WorkbookRows);

    // The next build of the job shows them as its starting values.
    m_req.client = kept;
    m_req.sheet_order = *kept_order;
    QString shown;
    int shown_order = -1;
    // Records what the dialog shows before anything is typed, then accepts it as it is. The values
    // can therefore only have come from the request.
    on_modal<ClientInfoDialog>([&](ClientInfoDialog* d) {
        shown = d->field("site_name")->text();
        shown_order = d->sheet_order_box()->currentIndex();
        d->findChild<QPushButton*>("build")->click();
        return true;
    });
    build_draft();
    EXPECT_EQ(shown, "Riverside North Works");
    EXPECT_EQ(shown_order, 1);

    // Without the confirmation they still reach the report.
    AppSettings().set("general/confirm_client_info", false);
    // No client dialog step is armed now, since with the setting off the dialog must not come up;
    // a dialog would be left without an answer.
    log = build_draft();
    EXPECT_THAT(log, HasSubstr("Inspection sheets follow the workbook's row order.")) << log;
    // A .docx file is a ZIP package whose main text is in word/document.xml. The draft is read
    // instead of a PDF because this run has no converter.
    const auto xml = kvr::office::read_zip_member(run.draft_path().toStdString(), "word/document.xml");
    ASSERT_TRUE(xml);
    EXPECT_THAT(*xml, HasSubstr("Riverside North Works"));
}

TEST(ClientInfo, SavedDetailsAreTheStartAndOnlyChangesAreKept)
{
    kvr::report::ReportProperties props;
    props.site_name = "Plant A";
    props.phone = "555-0100";
    ClientInfoDialog d(nullptr, props, "Routine Inspection", "CSA Z463");
    EXPECT_EQ(d.sheet_order(), kvr::report::SheetOrder::PhotoName);
    EXPECT_TRUE(d.edits().empty());
    // Saved values go on top of the workbook's and the preferred ones. The "unknown" key matches
    // no field and must not turn up in edits() below.
    d.apply_saved({{"site_name", "Plant A North"}, {"job_type", "Annual Inspection"}, {"unknown", "x"}},
                  kvr::report::SheetOrder::WorkbookRows);
    EXPECT_EQ(d.field("site_name")->text(), "Plant A North");
    EXPECT_EQ(d.overrides().at("job_type"), "Annual Inspection");
    EXPECT_EQ(d.sheet_order(), kvr::report::SheetOrder::WorkbookRows);
    d.field("phone")->setText("555-0199");
    // edits() compares with what the dialog started from, before the saved details were applied.
    // So a restored site name and job type still count as changes, just like the phone number
    // typed a moment ago.
    EXPECT_EQ(d.edits(), (std::map<std::string, std::string>{{"site_name", "Plant A North"},
                                                              {"phone", "555-0199"},
                                                              {"job_type", "Annual Inspection"}}));
    // Changing a field back to the workbook's value drops it from the job.
    d.field("site_name")->setText("Plant A");
    EXPECT_FALSE(d.edits().count("site_name"));
}

}  // namespace
