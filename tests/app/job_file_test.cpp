/*
 * Exercises saved jobs from the text format up to the windows. The text tests work on strings and
 * made-up paths. The view tests build a real job folder in a temporary directory, drive an
 * ImportPairDialog through its public calls, and compare a snapshot of its visible state before
 * saving and after reopening. Message boxes and file choosers block the call that opens them, so
 * their answers are set up before that call and run from the event loop. Background work has to
 * settle before a snapshot is compared, and the recent jobs and settings are kept outside the
 * views, in a profile that is reset at the start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/import_pair_dialog.h"
#include "app/job_file.h"
#include "app/main_window.h"
#include "app/recent_jobs.h"
#include "gui_test_support.h"
#include "pair_fixture.h"
#include "support/test_support.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;
using kvr::test::answer_next_box;
using kvr::test::wait_until;
using ::testing::HasSubstr;

// ------------------------------------------------------------ the file itself

TEST(JobFileText, RoundTripKeepsEverythingAndStoresTheJobFolderRelatively)
{
    JobFile job;
    job.workbook = "/jobs/site/Inventory.xlsx";
    // One photo lies inside the job folder, one on another path, and one in a sibling whose path
    // begins with the same characters. A plain prefix check on "/jobs/site" would accept
    // "/jobs/site2/IR_3.jpg" and cut it to "2/IR_3.jpg"; the comparison has to go by whole folder
    // names.
    job.photos = {"/jobs/site/Photos/IR_1.jpg", "/cards/DCIM/IR_2.JPG", "/jobs/site2/IR_3.jpg"};
    job.include = {{"101", true}, {"102", false}};
    job.manual = {{"102", "IR_2.JPG"}};
    job.filter = "panel";
    job.client = {{"site_name", "Riverside North"}, {"job_type", "Annual Inspection"}};
    job.sheet_order = "rows";
    const std::string text = job_file_text(job, "/jobs/site");
    const auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(doc["kind"], "KVR Suite job");
    EXPECT_EQ(doc["version"], 1);
    // Inside the job's folder relative; elsewhere (a sibling folder too) absolute.
    EXPECT_EQ(doc["workbook"], "Inventory.xlsx");
    EXPECT_EQ(doc["photos"], nlohmann::ordered_json::array({"Photos/IR_1.jpg", "/cards/DCIM/IR_2.JPG",
                                                            "/jobs/site2/IR_3.jpg"}));

    // The whole folder moved: the job follows it.
    const JobFileRead moved = read_job_file_text(text, "/archive/2026/site", "job.kvrjob");
    // Fatal, because the lines below dereference the optional; the reader's own message is printed
    // when no job comes back.
    ASSERT_TRUE(moved.job) << moved.error;
    EXPECT_EQ(moved.job->workbook, "/archive/2026/site/Inventory.xlsx");
    EXPECT_EQ(moved.job->photos[0], "/archive/2026/site/Photos/IR_1.jpg");
    // A path stored as absolute is not joined to the new folder, so the photo on the card keeps
    // its old place while the two relative paths move.
    EXPECT_EQ(moved.job->photos[1], "/cards/DCIM/IR_2.JPG");
    EXPECT_EQ(moved.job->include, job.include);
    EXPECT_EQ(moved.job->manual, job.manual);
    EXPECT_EQ(moved.job->filter, "panel");
    EXPECT_EQ(moved.job->client, job.client);
    EXPECT_EQ(moved.job->sheet_order, "rows");
}

TEST(JobFileText, RefusesWhatIsNoJobAndSaysWhy)
{
    // Each row holds the raw bytes of a file and a fragment its message must contain. The rows run
    // from unparsable text, through JSON of another kind or format version, to a proper header
    // with a missing or wrongly typed field, so each stage of the checks has its own wording.
    const struct {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty file", "", "is not a KVR Suite job file, or it is damaged: it is not readable JSON"},
        {"cut off", R"({"kind": "KVR Suite job", "version": 1, "workbook": "a.x)", "not readable JSON (at byte"},
        {"a workbook renamed", "PK\x03\x04 binary", "not readable JSON"},
        {"other JSON", R"({"company_name": "Brightline"})", "is not a KVR Suite job file (it holds other data)"},
        {"a list", "[1, 2]", "it holds other data"},
        {"another kind", R"({"kind": "KVR Suite company info", "version": 1})", "it holds other data"},
        {"newer format", R"({"kind": "KVR Suite job", "version": 7, "workbook": "a.xlsx"})",
         "was saved by a newer KVR Suite (job format 7). Update KVR Suite to open it."},
        {"no version", R"({"kind": "KVR Suite job", "workbook": "a.xlsx"})", "format version is missing"},
        {"no workbook", R"({"kind": "KVR Suite job", "version": 1})", "is damaged: it names no workbook."},
        {"photos not a list", R"({"kind": "KVR Suite job", "version": 1, "workbook": "a.xlsx", "photos": "x.jpg"})",
         "is damaged: \"photos\" is not a list of files."},
        {"a photo not a text", R"({"kind": "KVR Suite job", "version": 1, "workbook": "a.xlsx", "photos": [3]})",
         "\"photos\" is not a list of files"},
        {"ticks not true or false",
         R"({"kind": "KVR Suite job", "version": 1, "workbook": "a.xlsx", "include": {"101": 2}})",
         "\"include\" is not a table of ticks"},
        {"client not texts", R"({"kind": "KVR Suite job", "version": 1, "workbook": "a.xlsx", "client": [1]})",
         "\"client\" is not a table of texts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JobFileRead read = read_job_file_text(c.bytes, "/jobs", "site.kvrjob");
        EXPECT_FALSE(read.job);
        // The reader gets only bytes, so the name in the message comes from the third argument.
        EXPECT_THAT(read.error, HasSubstr("site.kvrjob"));
        EXPECT_THAT(read.error, HasSubstr(c.says));
    }
}

// ------------------------------------------------------------ Import & Pair

class JobFileView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The profile is cleared before the first view is built, so no settings or recent jobs
        // from an earlier test reach it. The folder is filled here too, but nothing is loaded:
        // each test chooses what to open.
        kvr::test::reset_profile();
        m_site = m_dir / "Riverside";
        fs::create_directories(m_site / "Photos");
        write_inventory(m_site / "Inventory.xlsx", kAssets);
        write_photo(m_site / "Photos" / "IR_0001.jpg");
        write_photo(m_site / "Photos" / "DSC_77.jpg", "102");
        write_photo(m_site / "Photos" / "loose.jpg");
        m_view = open_view();
    }
    void TearDown() override
    {
        // Views may still be reading files in the background, so each is given up to 20 seconds to
        // finish before it is destroyed. The temporary folder still exists at this point, since
        // members are destroyed only after TearDown.
        for (auto& v : m_views)
            wait_until([&] { return v->background_idle(); }, 20000);
        m_views.clear();
    }
    ImportPairDialog* open_view()
    {
        // The fixture owns the view and hands out a plain pointer. Later calls may grow the
        // vector, but that moves only the unique_ptrs, so pointers returned earlier stay valid
        // until TearDown clears them.
        m_views.push_back(std::make_unique<ImportPairDialog>());
        m_views.back()->resize(1200, 700);
        m_views.back()->show();
        return m_views.back().get();
    }
    // ASSERT_TRUE leaves only this helper when it fails: a timeout is recorded as a fatal failure,
    // but the calling test carries on with its next line.
    static void settle(ImportPairDialog* v) { ASSERT_TRUE(wait_until([&] { return v->background_idle(); }, 20000)); }

    // The job a thermographer puts together: a workbook, three photos, one
    // paired by hand, one row unticked, a filter, confirmed client details
    // and the workbook's row order.
    void make_job(ImportPairDialog* v)
    {
        ASSERT_TRUE(v->load_excel_path(qstr(m_site / "Inventory.xlsx"), false));
        v->add_photo_paths({qstr(m_site / "Photos" / "IR_0001.jpg"), qstr(m_site / "Photos" / "DSC_77.jpg"),
                            qstr(m_site / "Photos" / "loose.jpg")});
        // The photos must be read before the manual pairing below, so that background work does
        // not run alongside it.
        settle(v);
        // Rows are looked up by asset number each time, so the tests do not depend on where an
        // asset stands in the grid.
        ASSERT_TRUE(v->pair_row_with_photo(v->row_of_asset("103"), qstr(m_site / "Photos" / "loose.jpg")));
        // Unticking goes through the grid item's check state, the same state a click on the box
        // changes, and not through a separate setter.
        v->grid()->item(v->row_of_asset("101"), ImportPairDialog::ColInclude)->setCheckState(Qt::Unchecked);
        v->filter_box()->setText("room");
        v->set_client_choices({{"site_name", "Riverside North"}}, report::SheetOrder::WorkbookRows);
    }
    // What the user sees of a job.
    struct Seen {
        // The defaulted comparison covers all the members, so a single EXPECT_EQ on two snapshots
        // checks the whole visible job. A field added here also has to be filled in seen(), or it
        // compares equal without testing anything.
        QString workbook;
        QStringList photos;
        QStringList cells;
        std::vector<bool> ticks;
        QString filter;
        std::map<std::string, std::string> client;
        report::SheetOrder order;
        bool operator==(const Seen&) const = default;
    };
    static Seen seen(ImportPairDialog* v)
    {
        Seen s{v->workbook_path(), v->photos(), {}, {}, v->filter_box()->text(), v->client_details(),
               v->sheet_order()};
        // The fixed order gives cells and ticks stable positions: index 0 is asset 101, 1 is 102
        // and 2 is 103, whatever the grid's own row order.
        for (const char* asset : {"101", "102", "103"}) {
            const int r = v->row_of_asset(asset);
            s.cells << v->photo_cell(r);
            s.ticks.push_back(v->row_ticked(r));
        }
        return s;
    }

    // Declared before the views, and so destroyed after them, because members go in reverse order.
    kvr::test::TempDir m_dir;
    fs::path m_site;
    std::vector<std::unique_ptr<ImportPairDialog>> m_views;
    ImportPairDialog* m_view = nullptr;
};

TEST_F(JobFileView, ASavedJobOpensAsItWasAndHeadsTheRecentJobs)
{
    make_job(m_view);
    const fs::path file = m_site / "Riverside.kvrjob";
    ASSERT_TRUE(m_view->save_job_to(qstr(file)));
    EXPECT_EQ(m_view->job_file(), qstr(file));
    const Seen before = seen(m_view);
    EXPECT_EQ(before.cells[2], "loose.jpg");
    // Only asset 101 was unticked in make_job, which gives false for the first entry and true for
    // 102 and 103.
    EXPECT_EQ(before.ticks, (std::vector<bool>{false, true, true}));
    // Pretty JSON beside the workbook, photos relative to it.
    const auto doc = nlohmann::ordered_json::parse(kvr::test::read_file(file));
    EXPECT_EQ(doc["workbook"], "Inventory.xlsx");
    // The library turns a list of text pairs into an object, so the expected value is {"103":
    // "loose.jpg"}. Only the pair made by hand belongs here; pairs found automatically are not
    // stored as manual ones.
    EXPECT_EQ(doc["manual_pairs"], nlohmann::ordered_json({{"103", "loose.jpg"}}));
    EXPECT_EQ(doc["sheet_order"], "rows");

    // Another job is loaded meanwhile; opening the file brings this one back.
    ImportPairDialog* other = open_view();
    // The second view starts with a different workbook, a different asset and a filter that is not
    // the job's. Anything that opening the job failed to replace would show up as a difference in
    // the snapshots.
    write_inventory(m_dir / "Other.xlsx", {{"900", "Yard", "X-1", "", "1"}});
    ASSERT_TRUE(other->load_excel_path(qstr(m_dir / "Other.xlsx"), false));
    other->filter_box()->setText("zzz");
    ASSERT_TRUE(other->open_job_path(qstr(file)));
    settle(other);
    EXPECT_EQ(seen(other), before);
    EXPECT_EQ(other->job_file(), qstr(file));
    // The report request must carry the restored choices as well, not just the window.
    EXPECT_EQ(other->build_request().sheet_order, report::SheetOrder::WorkbookRows);
    EXPECT_EQ(other->build_request().client.at("site_name"), "Riverside North");

    remember_recent_job(qstr(m_dir / "older.kvrjob"));
    // The path remembered last goes to the front. Remembering it again must move the entry and not
    // add a second one, hence the count of 1.
    remember_recent_job(qstr(file));
    EXPECT_EQ(recent_jobs().first(), qstr(file));
    EXPECT_EQ(recent_jobs().count(qstr(file)), 1);
}

TEST_F(JobFileView, AJobThatCannotOpenSaysWhyAndLeavesTheLoadedJob)
{
    make_job(m_view);
    // Unfinished background work could still change the photo cells after the snapshot, and the
    // comparisons below would then blame the failed opening for it.
    settle(m_view);
    ASSERT_TRUE(m_view->save_job_to(qstr(m_site / "Riverside.kvrjob")));
    const Seen before = seen(m_view);

    JobFile elsewhere;
    // The folder "gone" is never created, so this job file is well formed and fails only when its
    // workbook is looked for.
    elsewhere.workbook = m_dir / "gone" / "Inventory.xlsx";
    kvr::test::write_file(m_dir / "gone.kvrjob", job_file_text(elsewhere, m_dir.path()));
    kvr::test::write_file(m_dir / "broken.kvrjob", "{\"kind\": \"KVR Suite job\", ");
    kvr::test::write_file(m_dir / "company.kvrjob", R"({"company_name": "Brightline"})");
    kvr::test::write_file(m_dir / "unreadable.xlsx", "not a zip");
    JobFile bad_workbook;
    // This workbook does exist, so the job gets past the search for the file and fails later, when
    // the content is read. That is why its case expects a different box title.
    bad_workbook.workbook = m_dir / "unreadable.xlsx";
    kvr::test::write_file(m_dir / "badwb.kvrjob", job_file_text(bad_workbook, m_dir.path()));
    const struct {
        const char* file;
        const char* title;
        const char* says;
    } cases[] = {
        {"gone.kvrjob", "Could not open the job", "The job's workbook was not found:"},
        {"broken.kvrjob", "Could not open the job", "broken.kvrjob is not a KVR Suite job file, or it is damaged"},
        {"company.kvrjob", "Could not open the job", "company.kvrjob is not a KVR Suite job file (it holds other data)"},
        {"no-such.kvrjob", "Could not open the job", "no-such.kvrjob could not be read"},
        {"badwb.kvrjob", "Could not read workbook", "unreadable.xlsx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The answer is arranged before the call, because the message box holds open_job_path()
        // until somebody closes it.
        auto box = answer_next_box("OK");
        EXPECT_FALSE(m_view->open_job_path(qstr(m_dir / c.file)));
        ASSERT_TRUE(box->shown);
        EXPECT_EQ(box->title, c.title);
        EXPECT_THAT(box->text.toStdString(), HasSubstr(c.says));
        // The workbook reading error has its own text and is not checked for this sentence. The
        // unchanged state below is checked in all five cases.
        if (std::string(c.title) == "Could not open the job")
            EXPECT_THAT(box->text.toStdString(), HasSubstr("The job you have open was left as it is."));
        settle(m_view);
        // The same view goes through the cases one after another, so a change left behind by one
        // failure would also be seen in those that follow. The job file name is compared
        // separately because the snapshot does not hold it.
        EXPECT_EQ(seen(m_view), before);
        EXPECT_EQ(m_view->job_file(), qstr(m_site / "Riverside.kvrjob"));
    }
}

TEST_F(JobFileView, PhotosThatMovedAreNamedAndAMovedJobFolderStillOpens)
{
    make_job(m_view);
    settle(m_view);
    ASSERT_TRUE(m_view->save_job_to(qstr(m_site / "Riverside.kvrjob")));

    // The whole folder copied to another place: everything is found there.
    const fs::path archive = m_dir / "archive" / "Riverside";
    fs::create_directories(archive.parent_path());
    // A rename leaves nothing at the old place. If the job file still pointed to the original
    // folder, the workbook and photos could not be found, so passing shows that the paths follow
    // the job file.
    fs::rename(m_site, archive);
    ImportPairDialog* v = open_view();
    ASSERT_TRUE(v->open_job_path(qstr(archive / "Riverside.kvrjob")));
    settle(v);
    EXPECT_EQ(v->workbook_path(), qstr(archive / "Inventory.xlsx"));
    EXPECT_EQ(v->photos().size(), 3);
    EXPECT_EQ(v->photo_cell(v->row_of_asset("103")), "loose.jpg");

    // One photo moved out of the folder: named, and the rest is there.
    fs::rename(archive / "Photos" / "loose.jpg", m_dir / "loose.jpg");
    ImportPairDialog* w = open_view();
    auto box = answer_next_box("OK");
    // A missing photo is a notice and not a failure: the call still returns true, and the job
    // opens with 3 - 1 = 2 photos.
    ASSERT_TRUE(w->open_job_path(qstr(archive / "Riverside.kvrjob")));
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Some photos were not found");
    EXPECT_THAT(box->text.toStdString(), HasSubstr("1 photo(s) of this job are not where the job file says"));
    EXPECT_THAT(box->text.toStdString(), HasSubstr((archive / "Photos" / "loose.jpg").string()));
    settle(w);
    EXPECT_EQ(w->photos().size(), 2);
}

TEST_F(JobFileView, AFolderOfPhotosIsAddedByPickerOrDropWithoutItsSubfolders)
{
    const fs::path card = m_dir / "DCIM";
    fs::create_directories(card / "older");
    write_photo(card / "IR_0102.JPG");
    write_photo(card / "ir_0101.jpg");
    write_photo(card / "older" / "IR_0100.jpg");
    kvr::test::write_file(card / "IR_0103.IS2", "fluke");
    kvr::test::write_file(card / "notes.txt", "x");
    // The order ignores case: by plain character codes "IR_0102.JPG" would come before
    // "ir_0101.jpg". Extensions match in either case and .IS2 counts as a photo, while notes.txt
    // and the picture in "older" are left out.
    EXPECT_EQ(photos_in_folder(qstr(card)),
              (QStringList{qstr(card / "ir_0101.jpg"), qstr(card / "IR_0102.JPG"), qstr(card / "IR_0103.IS2")}));

    ASSERT_TRUE(m_view->load_excel_path(qstr(m_site / "Inventory.xlsx"), false));
    EXPECT_TRUE(m_view->add_folder_button()->isVisible());
    ASSERT_TRUE(m_view->add_photo_folder_path(qstr(card)));
    settle(m_view);
    EXPECT_EQ(m_view->photos().size(), 3);

    // A folder dropped on the tray adds to the photos already there.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(qstr(m_site / "Photos"))});
    // A scroll area receives its drag and drop events on the viewport, so they are sent there and
    // not to the tray itself. The drag enter goes first, as in a real drag.
    QWidget* target = m_view->tray()->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The 3 photos from the card and the 3 in the job's folder make 6. The count is waited for,
    // since the drop may be accepted before its files are added.
    ASSERT_TRUE(wait_until([&] { return m_view->photos().size() == 6; }));
    settle(m_view);
    EXPECT_EQ(m_view->photo_cell(m_view->row_of_asset("101")), "IR_0001.jpg");

    // A folder without photos says so and adds nothing.
    const fs::path empty = m_dir / "empty";
    fs::create_directories(empty / "deeper");
    // The only picture sits one level down, so the folder counts as having no photos although its
    // tree contains one.
    write_photo(empty / "deeper" / "IR_9.jpg");
    auto box = answer_next_box("OK");
    EXPECT_FALSE(m_view->add_photo_folder_path(qstr(empty)));
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, "No photos in this folder");
    EXPECT_THAT(box->text.toStdString(), HasSubstr("Its subfolders are not searched"));
    EXPECT_EQ(m_view->photos().size(), 6);
}

// ------------------------------------------------------------ the main window

TEST(JobFileMenu, OpenRecentListsNewestFirstAndDropsMissingFilesWithANote)
{
    // This test does not use the fixture, so it resets the profile itself; recent jobs left by
    // another test would break the exact lists below.
    kvr::test::reset_profile();
    kvr::test::TempDir dir;
    for (const char* name : {"a.kvrjob", "b.kvrjob", "c.kvrjob"}) {
        // The content is no valid job, which does not matter here: the list depends on whether the
        // file exists, not on what it holds.
        kvr::test::write_file(dir / name, "{}");
        remember_recent_job(qstr(dir / name));
    }
    fs::remove(dir / "b.kvrjob");
    MainWindow window;
    QMenu* recent = window.recent_menu();
    ASSERT_TRUE(recent);
    // Emitting the signal has the menu brought up to date without showing it on screen.
    QMetaObject::invokeMethod(recent, "aboutToShow");
    QStringList texts, enabled;
    for (QAction* a : recent->actions()) {
        if (a->isSeparator())
            continue;
        texts << a->text();
        // Only enabled entries carry a path to open. The note about the missing file is disabled,
        // so it appears in texts but not in enabled: 2 jobs and 1 note make the 3 texts expected
        // below.
        if (a->isEnabled())
            enabled << a->data().toString();
    }
    EXPECT_EQ(enabled, (QStringList{qstr(dir / "c.kvrjob"), qstr(dir / "a.kvrjob")}));
    ASSERT_EQ(texts.size(), 3);
    EXPECT_THAT(texts[0].toStdString(), HasSubstr("c.kvrjob"));
    EXPECT_EQ(texts[2], "Removed from the list (file no longer there): b.kvrjob");
    // The missing file is dropped from the stored list too, not just from the menu, so the note is
    // not due again the next time.
    EXPECT_EQ(recent_jobs(), (QStringList{qstr(dir / "c.kvrjob"), qstr(dir / "a.kvrjob")}));

    // The File menu offers the job commands.
    QStringList file_entries;
    for (QAction* a : window.menuBar()->actions().first()->menu()->actions())
        file_entries << a->text();
    for (const char* entry : {"Open Job…", "Open Recent", "Save Job", "Save Job As…"})
        EXPECT_TRUE(file_entries.contains(entry)) << entry;
}

// Runs `then` once `ready` holds, polling from the event loop (a modal
// window's own loop included).
void when(const std::function<bool()>& ready, std::function<void()> then)
{
    // The application owns the timer, so polling goes on after this function returns. Anything the
    // callbacks capture by reference must still exist when the condition first holds.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, ready, then = std::move(then)] {
        if (!ready())
            return;
        // Stopped before `then` runs, because `then` may open a window with its own event loop,
        // and another tick there would run it a second time. deleteLater() keeps the timer alive
        // until control is back in the loop that called this slot.
        poll->stop();
        poll->deleteLater();
        then();
    });
    poll->start(20);
}

QFileDialog* open_file_dialog()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// The sample job's window is an Import & Pair view of its own: its File menu
// saves the sample as a job file, which opens again as it was.
TEST_F(JobFileView, TheSampleJobSavedFromItsWindowReopensAsItWas)
{
    const fs::path exe = m_dir / "exe";
    fs::create_directories(exe);
    // The fixture's folder becomes the sample job under the program folder. From here on m_site
    // names a path that no longer exists.
    fs::rename(m_site, exe / "Sample Job");
    set_program_dirs(qstr(exe), qstr(exe), QString());
    const fs::path kept = m_dir / "kept" / "Sample.kvrjob";
    fs::create_directories(kept.parent_path());

    MainWindow window;
    QString proposed;
    std::optional<Seen> in_sample;
    // The steps are nested in the order they happen: "Start" is answered, then the greeting's
    // "OK", then the sample window is used once it is the active modal window. Each step prepares
    // the next one before its window appears. They all run inside trigger() below, so the locals
    // captured by reference are still alive.
    answer_next_box(QStringLiteral("Start"), [&](QMessageBox*) {
        answer_next_box(QStringLiteral("OK"), [&](QMessageBox* box) {
            auto* sample = qobject_cast<ImportPairDialog*>(box->parentWidget());
            EXPECT_NE(sample, nullptr) << "the greeting belongs to the sample's window";
            if (!sample) {
                // Whatever window it is, it must not stay open for ever.
                when([] { return QApplication::activeModalWidget() != nullptr; },
                     [] { QApplication::activeModalWidget()->close(); });
                return;
            }
            // Once the greeting is closed and the photos are read.
            when([sample] { return QApplication::activeModalWidget() == sample && sample->background_idle(); },
                 [&, sample] {
                     // Taken before saving, so it records what the sample showed and not what
                     // saving may have changed.
                     in_sample = seen(sample);
                     // The chooser's handler is in place before the menu entry is triggered,
                     // because "Save Job As…" does not return until the chooser closes.
                     when([] { return open_file_dialog() != nullptr; }, [&] {
                         QFileDialog* chooser = open_file_dialog();
                         proposed = chooser->selectedFiles().value(0);
                         // Typed, as a user does: selectFile() leaves a
                         // name box that has focus as it is.
                         auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                         EXPECT_NE(name, nullptr);
                         if (name)
                             name->setText(qstr(kept));
                         static_cast<QDialog*>(chooser)->accept();  // QFileDialog hides it
                     });
                     if (auto* bar = sample->findChild<QMenuBar*>(QStringLiteral("sample_menu")))
                         for (QAction* a : bar->actions().value(0)->menu()->actions())
                             if (a->text() == QStringLiteral("Save Job As…"))
                                 a->trigger();
                     // Reached only after the save has returned. Closing the sample window ends
                     // its modal loop and lets the outer trigger() return.
                     sample->reject();
                 });
        });
    });
    QAction* build_sample = nullptr;
    for (QAction* a : window.findChildren<QAction*>())
        if (a->text() == QStringLiteral("Build Sample Job…"))
            build_sample = a;
    ASSERT_NE(build_sample, nullptr);
    build_sample->trigger();
    // The program folders are shared by the whole process, so they are put back before the checks,
    // where a fatal failure would skip the reset.
    set_program_dirs(QString(), QString(), QString());

    // Empty if the chain of windows broke off before the snapshot; the lines below dereference it.
    ASSERT_TRUE(in_sample);
    EXPECT_EQ(in_sample->workbook, qstr(exe / "Sample Job" / "Inventory.xlsx"));
    EXPECT_EQ(in_sample->photos.size(), 3);
    // Proposed beside the sample's workbook, named after it.
    EXPECT_EQ(proposed, qstr(exe / "Sample Job" / "Inventory.kvrjob"));
    ASSERT_TRUE(fs::exists(kept));
    // The test never calls remember_recent_job() here, so saving from the sample's window must
    // have put the job at the top of the list itself.
    EXPECT_EQ(recent_jobs().value(0), qstr(kept));

    auto* workspace = qobject_cast<ImportPairDialog*>(window.pair());
    ASSERT_NE(workspace, nullptr);
    ASSERT_TRUE(workspace->open_job_path(qstr(kept)));
    settle(workspace);
    Seen reopened = seen(workspace);
    // The workbook path is equal too, although the job file lies in "kept": the sample is outside
    // that folder, so its paths are stored as absolute.
    EXPECT_EQ(reopened, *in_sample);
}

// An installed program's folder, where the sample's workbook lives, takes no
// files: the job is then proposed in the user's usual folder, not where
// saving must fail.
TEST_F(JobFileView, AJobWhoseWorkbookFolderTakesNoFilesIsProposedInTheUsualFolder)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: folder permissions do not stop writes";
    const fs::path mine = m_dir / "Documents";
    fs::create_directories(mine);
    AppSettings().set(QStringLiteral("folders/last_dir"), qstr(mine));
    ASSERT_TRUE(m_view->load_excel_path(qstr(m_site / "Inventory.xlsx"), false));
    // Only the write bits go, so the folder can still be entered and its workbook read, but no new
    // file can be created in it.
    fs::permissions(m_site, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    QString proposed;
    when([] { return open_file_dialog() != nullptr; }, [&] {
        QFileDialog* chooser = open_file_dialog();
        proposed = chooser->selectedFiles().value(0);
        // Cancelling ends save_job_as() without writing a file; only the proposed path matters
        // here.
        chooser->reject();
    });
    m_view->save_job_as();
    // Write permission comes back before the check, because without it the folder's entries could
    // not be deleted during cleanup.
    fs::permissions(m_site, fs::perms::owner_write, fs::perm_options::add);
    // Only the folder part falls back to the remembered one; the name still comes from the
    // workbook, so Inventory.xlsx gives Inventory.kvrjob.
    EXPECT_EQ(proposed, qstr(mine / "Inventory.kvrjob"));
}

}  // namespace
}  // namespace kvr::app
