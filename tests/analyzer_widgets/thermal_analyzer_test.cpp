/*
 * Drives a real ThermalAnalyzer window with mouse, key and button events over photos synthesized
 * into a temporary folder, then checks both the window and what reached the disk. Saved edits are
 * looked for in the JPEG comment, in a state sidecar and in an annotation sidecar, with ExifTool
 * as the independent reader. The fixture resets process-wide preferences and the load cache before
 * a test, and afterwards removes the window before it waits for the thread pool. Modal dialogs
 * block the call that opens them, so a test arms a timer-based answer first and inspects what it
 * saw afterwards. BatchTest extends the fixture with a five-photo job for "Apply to all", marker
 * burning and extracted pictures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include "analyzer/image_loader.h"
#include "analyzer/image_state.h"
#include "analyzer/widgets/analyzer_prefs.h"
#include "analyzer/widgets/temp_spin.h"
#include "analyzer/marked_burn.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "decode/flir_native.h"
#include "decode/hikmicro.h"
#include "decode/radiometric.h"
#include "gui/widget_test_support.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"
#include "synth/hikmicro_writer.h"

namespace kvr::analyzer {
namespace {

namespace fs = std::filesystem;
using test::answer_next_box;
using test::wait_until;

// Blocks until ExifTool ends. A program that cannot start or runs longer than 30 seconds gives an
// empty array, and the exit code is not examined, so a caller that depends on real output has to
// check that it is not empty.
QByteArray exiftool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("exiftool"), args);
    if (!p.waitForFinished(30000))
        return {};
    return p.readAllStandardOutput();
}

// The -b option makes ExifTool print the tag's bytes themselves instead of a one-line summary,
// which is what allows a byte-for-byte comparison before and after a save.
QByteArray raw_thermal_bytes(const fs::path& photo)
{
    return exiftool({QStringLiteral("-b"), QStringLiteral("-RawThermalImage"), QString::fromStdString(photo.string())});
}

// With -s3 only the value is printed, without the tag name, and trimming drops the line end. A
// photo without a comment gives an empty string, so a check for the state prefix is then simply
// false.
QString comment_of(const fs::path& photo)
{
    return QString::fromUtf8(exiftool({QStringLiteral("-s3"), QStringLiteral("-Comment"),
                                       QString::fromStdString(photo.string())}))
        .trimmed();
}

// A FLIR photo of 160 x 120 pixels: a ramp of 20..36 °C with a 70 °C hot
// block at columns 100..103, rows 60..63.
void write_photo(const fs::path& path, double offset = 0.0)
{
    synth::FlirPhotoDesc d;
    d.width = 160;
    d.height = 120;
    // The offset is captured by value because the function is stored in the description. With an
    // offset of 5, column 20 reads 20 + 2 + 5 = 27 °C and the hot block 75 °C.
    d.field = [offset](int x, int y) {
        if (x >= 100 && x <= 103 && y >= 60 && y <= 63)
            return 70.0 + offset;
        return 20.0 + x * 0.1 + offset;
    };
    d.annotations = {{"Asset No.", "A-17"}};
    synth::write_flir_jpeg(d, path);
}

// Adding half a pixel aims at the middle of the photo pixel, so that rounding to whole widget
// coordinates does not tip the click into a neighbouring pixel.
QPoint widget_at(ThermalCanvas* c, double px, double py) { return c->to_widget({px + 0.5, py + 0.5}).toPoint(); }

// Answers the next QInputDialog with `text`.
void answer_next_input(const QString& text)
{
    // This must be called before the action that opens the dialog: the dialog runs its own event
    // loop, and the timer fires inside it. Parenting to qApp keeps the timer alive after this
    // function returns.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, text] {
        // Until an input dialog is the active modal window the tick does nothing and the next one
        // looks again 20 ms later. Other kinds of modal window are left alone.
        auto* dlg = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        // Stopped before accepting, so that it cannot answer a second dialog. Deletion is deferred
        // because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        dlg->setTextValue(text);
        dlg->accept();
    });
    timer->start(20);
}

// Gives a test two photos that differ by 5 °C and at most one window, held in win. Tests that need
// another window setup assign win themselves, and TearDown still deletes it.
class AnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
            GTEST_SKIP() << "exiftool is not installed";
        // Preferences and the load cache live outside the fixture. Resetting them here keeps a
        // template or unit chosen by one test out of the next, even if that test never put them
        // back.
        set_analyzer_prefs({});
        clear_load_cache();
        a = dir / "IR_0001.jpg";
        b = dir / "IR_0002.jpg";
        write_photo(a);
        write_photo(b, 5.0);
    }
    // Runs even when SetUp skipped the test, in which case win is still null.
    void TearDown() override
    {
        if (win) {
            // Hiding sends no close event, so a test that ends with unsaved edits does not trigger
            // the save or the question that closing brings, which nobody would be there to answer.
            win->hide();
            delete win;
        }
        // Background loads may still be reading photos from the folder, so they have to finish
        // before the fixture's members are destroyed.
        QThreadPool::globalInstance()->waitForDone();
        std::error_code ec;
        // One test takes write permission from the folder, and without it the files inside could
        // not be deleted. Errors are ignored through ec because this is only cleanup.
        fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    QString qa() const { return QString::fromStdString(a.string()); }
    QString qb() const { return QString::fromStdString(b.string()); }

    // Needs a list with at least one path, since first() has no answer for an empty one. Call it
    // once per test: a second call would overwrite win and lose the earlier window.
    ThermalAnalyzer* open(const QStringList& nav)
    {
        win = new ThermalAnalyzer(nullptr);
        win->resize(1180, 760);
        // Shown before the photo is opened, so that the canvas has its laid-out size when
        // widget_at() later turns photo pixels into widget points.
        win->show();
        win->set_nav(nav);
        win->open_path(nav.first());
        QApplication::processEvents();
        return win;
    }
    // Takes photo pixels, not widget points. The click goes through the canvas's mouse handling,
    // so the edit is made the way a user makes it, with its dirty mark and undo step.
    void place_spot(int x, int y)
    {
        win->_set_mode(QStringLiteral("spot"));
        const QPoint at = widget_at(win->canvas(), x, y);
        QTest::mousePress(win->canvas(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(win->canvas(), Qt::LeftButton, Qt::NoModifier, at);
    }
    // The corners are photo pixels. The move between press and release is what gives the box its
    // extent, and it ends on the same point as the release.
    void drag_box(int x0, int y0, int x1, int y1)
    {
        win->_set_mode(QStringLiteral("box"));
        ThermalCanvas* c = win->canvas();
        QTest::mousePress(c, Qt::LeftButton, Qt::NoModifier, widget_at(c, x0, y0));
        QTest::mouseMove(c, widget_at(c, x1, y1));
        QTest::mouseRelease(c, Qt::LeftButton, Qt::NoModifier, widget_at(c, x1, y1));
    }

    test::PrivateTempDir dir;
    fs::path a, b;
    ThermalAnalyzer* win = nullptr;
};

// Checks the round trip through a photo change: leaving saves into the JPEG comment, the thermal
// data stays byte-identical, and returning restores equal markers.
TEST_F(AnalyzerTest, EditsSurviveNextInTheCommentWithTheRawThermalBytesUntouched)
{
    const QByteArray raw_before = raw_thermal_bytes(a);
    // Two failed reads would compare equal further down, so the reference must hold real data.
    ASSERT_FALSE(raw_before.isEmpty());
    open({qa(), qb()});
    EXPECT_FALSE(win->is_dirty());
    place_spot(101, 61);
    drag_box(90, 50, 110, 70);
    ASSERT_EQ(win->canvas()->markers().size(), 2u);
    EXPECT_TRUE(win->is_dirty());
    EXPECT_TRUE(win->windowTitle().endsWith(QStringLiteral(" ●")));
    // A copy, because the canvas's own list is replaced when the other photo opens.
    const std::vector<Marker> edited = win->canvas()->markers();

    ASSERT_TRUE(win->open_in_place(qb()));
    EXPECT_EQ(win->current_path(), qb());
    EXPECT_TRUE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:{")));
    EXPECT_EQ(raw_thermal_bytes(a), raw_before);
    // A writable photo holds its own state, so no state sidecar may appear beside it.
    EXPECT_FALSE(fs::exists(_state_sidecar(a)));
    const AnnotationSidecar sidecar = read_annotation_sidecar(a);
    EXPECT_EQ(sidecar._markers.size(), 2u);
    // The sidecar carries the label that came with the photo along with the new markers, although
    // the test never touched that label.
    ASSERT_NE(sidecar.annotations.find("Asset No."), nullptr);

    ASSERT_TRUE(win->open_in_place(qa()));
    EXPECT_EQ(win->canvas()->markers(), edited);
    // The box spans columns 90 to 110 and rows 50 to 70, so it contains the hot block and its
    // maximum is 70 °C. The spot at (101, 61) is also 70 °C, hence 70 - 70 = 0.0.
    EXPECT_EQ(win->delta_text(), QStringLiteral("ΔT: 0.0 °C   (Bx1 max − Sp1)"));
}

TEST_F(AnalyzerTest, ReadOnlyPhotoSavesIntoTheStateSidecarAndReopensWithTheEdit)
{
    // Only the photo loses its write bits. The folder stays writable, so a sidecar can still be
    // created next to it.
    fs::permissions(a, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    open({qa(), qb()});
    place_spot(10, 10);
    ASSERT_TRUE(win->_save(true));
    EXPECT_FALSE(win->is_dirty());
    EXPECT_TRUE(fs::exists(_state_sidecar(a)));
    EXPECT_FALSE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:")));
    // Goes to the other photo and back, so that the marker checked below has to come from storage
    // and not from the canvas's current contents.
    win->open_path(qb());
    QApplication::processEvents();
    win->open_path(qa());
    QApplication::processEvents();
    ASSERT_EQ(win->canvas()->markers().size(), 1u);
    EXPECT_EQ(win->canvas()->markers()[0].x, 10);
}

// Covers both ways of leaving a photo whose edits cannot be stored: moving on is refused outright,
// while closing offers a choice, and answering No keeps the window open.
TEST_F(AnalyzerTest, AFailedSaveWarnsOnNextAndCloseAndKeepsTheEdits)
{
    // Nothing can be written: the photo is read-only and, once it is open,
    // the state sidecar's name is taken by a folder (a read-only folder does
    // not stop root; a folder there at opening is saved edits that cannot be
    // read, which has its own test).
    fs::permissions(a, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    open({qa(), qb()});
    fs::create_directory(_state_sidecar(a));
    place_spot(10, 10);

    auto seen = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(win->open_in_place(qb()));
    EXPECT_TRUE(seen->shown);
    EXPECT_EQ(seen->title, QStringLiteral("Couldn't save this photo's edits"));
    EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("Staying on this photo"));
    EXPECT_EQ(win->current_path(), qa());
    EXPECT_TRUE(win->is_dirty());

    // Button texts are matched with their mnemonic ampersand. The new answer replaces the old one
    // in seen, so the checks below concern the close question only.
    seen = answer_next_box(QStringLiteral("&No"));
    win->close();
    EXPECT_TRUE(seen->shown);
    EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("Close anyway and lose the edits?"));
    EXPECT_TRUE(win->isVisible());
    EXPECT_TRUE(win->is_dirty());
}

// ExifTool failing to read the comment is not "no saved edits": the photo
// opens, the user is told, and neither Save nor "Save annotations" writes
// over the edits; once ExifTool works again, reopening brings them back.
TEST_F(AnalyzerTest, SavedEditsThatCannotBeReadAreNeverOverwritten)
{
    EditorState saved;
    saved.markers = std::vector<Marker>{Marker::spot(10, 10)};
    ASSERT_TRUE(write_state_to_jpeg(a, saved));
    ASSERT_TRUE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:")));
    // The whole file is kept as a reference, because a rewritten comment would show up here even
    // if the picture looked the same.
    const std::string photo_before = test::read_file(a);
    {
        test::TempDir no_tools;
        // PATH now names an empty folder, so ExifTool cannot be found. The old value comes back
        // when this block ends.
        const test::ScopedEnv path("PATH", no_tools.path().string());
        const bool native_was = decode::flir_native::enabled();
        decode::flir_native::set_enabled(false);  // every read goes to ExifTool
        // An ExifTool process started under the old PATH would not be affected by the change, so
        // it is ended here and the next read has to start a new one.
        decode::exiftool_stop();
        auto seen = answer_next_box(QStringLiteral("OK"));
        open({qa()});
        // The message may come up after open() has returned, so the event loop gets up to three
        // seconds to show it.
        wait_until([&] { return seen->shown; }, 3000);
        EXPECT_TRUE(seen->shown);
        EXPECT_EQ(seen->title, QStringLiteral("Saved edits not read"));
        EXPECT_THAT(seen->text.toStdString(),
                    ::testing::HasSubstr("The edits saved with IR_0001.jpg could not be read (ExifTool"));
        EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("then open the photo again."));

        // Makes the window dirty on purpose: refusing to save matters only when there is something
        // to save.
        win->_set_ann_field(QStringLiteral("Asset No."), QStringLiteral("B-9"));
        ASSERT_TRUE(win->is_dirty());
        seen = answer_next_box(QStringLiteral("OK"));
        EXPECT_FALSE(win->_save(false));
        EXPECT_EQ(seen->title, QStringLiteral("Save"));
        EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("Saving is off for this photo"));
        seen = answer_next_box(QStringLiteral("OK"));
        for (QPushButton* button : win->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Save annotations to photo"))
                button->click();
        EXPECT_EQ(seen->title, QStringLiteral("Save annotations"));
        EXPECT_EQ(test::read_file(a), photo_before);
        EXPECT_FALSE(fs::exists(_state_sidecar(a)));
        EXPECT_FALSE(fs::exists(annotation_sidecar(a)));

        // Leaving asks whether to drop the edits instead of trying to save.
        seen = answer_next_box(QStringLiteral("&Yes"));
        win->close();
        EXPECT_TRUE(seen->shown);
        EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("Saving is off for this photo"));
        EXPECT_EQ(test::read_file(a), photo_before);
        // The native reader switch is global to the process. It is put back by hand, as it has no
        // scope object like PATH, and would otherwise leak into later tests.
        decode::flir_native::set_enabled(native_was);
        decode::exiftool_stop();
    }
    // Without this, reopening could be served from the load made while ExifTool was missing. The
    // window was closed but not deleted, so it can be used again.
    clear_load_cache();
    win->open_path(qa());
    QApplication::processEvents();
    ASSERT_EQ(win->canvas()->markers().size(), 1u);
    EXPECT_EQ(win->canvas()->markers()[0].x, 10);
    // Saving was switched off by the failed read, not for the photo for good: after a successful
    // read it works again.
    EXPECT_TRUE(win->_save(true));
}

// A damaged active template no longer turns the form free-form in silence.
TEST_F(AnalyzerTest, UnreadableActiveTemplateIsShown)
{
    const fs::path tpl = dir / "Electrical Inspection Template.json";
    std::ofstream(tpl) << "not json";
    AnalyzerPrefs prefs;
    // The preference is a function that the window calls when it wants the path. It owns a copy of
    // the path because the stored preferences outlive this test's locals; the next SetUp replaces
    // them.
    prefs.active_template = [tpl] { return QString::fromStdString(tpl.string()); };
    set_analyzer_prefs(prefs);
    auto seen = answer_next_box(QStringLiteral("OK"));
    open({qa()});
    test::wait_until([&] { return seen->shown; }, 3000);
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->title, QStringLiteral("Text template not used"));
    EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr(tpl.filename().string()));
    // Checks the end of the message as well, since the advice must follow the cause as its own
    // paragraph.
    EXPECT_THAT(seen->text.toStdString(),
                ::testing::EndsWith("\n\nChoose another template in the TextTable Editor."));
}

TEST_F(AnalyzerTest, ReadOnlyFolderWarnsAndStaysDirty)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: folder permissions do not stop writes";
    open({qa(), qb()});
    place_spot(10, 10);
    // Done after opening and editing, so that only the save meets the read-only folder. The
    // photo's own permission bits are unchanged, and TearDown returns the folder's.
    fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto seen = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(win->open_in_place(qb()));
    EXPECT_EQ(seen->title, QStringLiteral("Couldn't save this photo's edits"));
    EXPECT_TRUE(win->is_dirty());
}

// A folder occupying the annotation file's name makes that one write impossible while the photo
// itself stays writable. The save as a whole must then count as failed, and the title keeps its
// dirty mark.
TEST_F(AnalyzerTest, AnUnwritableAnnotationFileIsAFailedSave)
{
    fs::create_directory(annotation_sidecar(a));
    open({qa(), qb()});
    place_spot(10, 10);
    auto seen = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(win->_save(false));
    EXPECT_EQ(seen->title, QStringLiteral("Save"));
    EXPECT_TRUE(win->is_dirty());
    EXPECT_THAT(win->windowTitle().toStdString(), ::testing::EndsWith(" ●"));
}

// The rename happens behind the open window. A save must notice that the photo is gone and must
// not leave sidecars under the old name, where they would belong to no photo.
TEST_F(AnalyzerTest, APhotoMovedAwayIsNotSavedBesideNothing)
{
    open({qa(), qb()});
    place_spot(10, 10);
    fs::rename(a, dir / "renamed.jpg");
    auto seen = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(win->_save(false));
    EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("moved, renamed or deleted"));
    EXPECT_TRUE(win->is_dirty());
    EXPECT_FALSE(fs::exists(_state_sidecar(a)));
    EXPECT_FALSE(fs::exists(annotation_sidecar(a)));
}

TEST_F(AnalyzerTest, APhotoChangedOnDiskIsOverwrittenOnlyWhenTheUserSaysSo)
{
    open({qa(), qb()});
    place_spot(10, 10);
    // Another program rewrites the photo meanwhile.
    write_photo(a, 1.0);
    // The rewrite can land so close to the first write that the two timestamps are equal. Moving
    // the time five seconds ahead makes the change visible whatever the file system's time
    // resolution.
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
    auto seen = answer_next_box(QStringLiteral("&No"));
    EXPECT_FALSE(win->_save(true));
    EXPECT_EQ(seen->title, QStringLiteral("Photo changed on disk"));
    EXPECT_TRUE(win->is_dirty());
    // Answering No must leave the other program's version without any state in it, and the edits
    // stay pending so that the second attempt can still save them.
    EXPECT_FALSE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:")));
    seen = answer_next_box(QStringLiteral("&Yes"));
    EXPECT_TRUE(win->_save(true));
    EXPECT_TRUE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:")));
    EXPECT_FALSE(win->is_dirty());
}

// A plain JPEG has no temperature matrix, yet its form fields can be edited. They must be saved
// when moving on and be back in the form on return.
TEST_F(AnalyzerTest, AnnotationsOfAPhotoWithoutTemperaturesAreSavedOnNext)
{
    const fs::path plain = dir / "plain.jpg";
    QImage img(64, 48, QImage::Format_RGB888);
    img.fill(Qt::darkGreen);
    ASSERT_TRUE(img.save(QString::fromStdString(plain.string()), "JPEG"));
    const QString qp = QString::fromStdString(plain.string());
    open({qp, qa()});
    EXPECT_FALSE(win->info().temp.has_value());
    win->_set_ann_field(QStringLiteral("Asset No."), QStringLiteral("B-9"));
    ASSERT_TRUE(win->open_in_place(qa()));
    const AnnotationSidecar sidecar = read_annotation_sidecar(plain);
    ASSERT_NE(sidecar.annotations.find("Asset No."), nullptr);
    EXPECT_EQ(*sidecar.annotations.find("Asset No."), "B-9");
    ASSERT_TRUE(win->open_in_place(qp));
    // The form offers no accessor used here, so the field is found by its accessible name and
    // current text among the window's line edits.
    bool shown = false;
    for (QLineEdit* e : win->findChildren<QLineEdit*>())
        shown = shown || (e->accessibleName() == QStringLiteral("Asset No.") && e->text() == QStringLiteral("B-9"));
    EXPECT_TRUE(shown);
}

TEST_F(AnalyzerTest, PrevAndNextFollowTheJobList)
{
    open({qa()});
    // Finds a button by its exact caption and returns null if none has it. The cast at the end
    // gives both return statements the same type, which the lambda's deduced result requires.
    const auto button = [this](const QString& text) {
        for (QPushButton* p : win->findChildren<QPushButton*>())
            if (p->text() == text)
                return p;
        return static_cast<QPushButton*>(nullptr);
    };
    QPushButton* next = button(QStringLiteral("Next ▶"));
    QPushButton* apply_all = button(QStringLiteral("Apply to all…"));
    ASSERT_NE(next, nullptr);
    ASSERT_NE(apply_all, nullptr);
    EXPECT_FALSE(next->isVisible()) << "a job of one photo hides Prev and Next";
    EXPECT_FALSE(apply_all->isVisible()) << "and Apply to all";
    // The job list can change while a photo is open, and the buttons have to follow without
    // reopening it.
    win->set_nav({qa(), qb()});
    EXPECT_TRUE(next->isVisible());
    EXPECT_TRUE(apply_all->isVisible());
    EXPECT_TRUE(next->isEnabled());
    // The position is counted from 1: the open photo has index 0 of two and is shown as 1 of 2.
    EXPECT_EQ(next->toolTip(), QStringLiteral("Photo 1 of 2 (PgDn)"));
    QTest::keyClick(win, Qt::Key_PageDown);
    EXPECT_EQ(win->current_path(), qb());
    // The second photo is the end of the list, so there is nothing further to go to.
    EXPECT_FALSE(next->isEnabled());
    QTest::keyClick(win, Qt::Key_PageUp);
    EXPECT_EQ(win->current_path(), qa());
}

TEST_F(AnalyzerTest, EscapeDuringADragCancelsItAndKeepsTheWindowOpen)
{
    open({qa()});
    drag_box(10, 10, 30, 30);
    win->_set_mode(QStringLiteral("select"));
    ThermalCanvas* c = win->canvas();
    // A copy rather than a reference, because the drag changes the marker in place and the
    // comparison needs its position from before.
    const Marker before = c->markers()[0];
    // The point (20, 20) lies inside the box from (10, 10) to (30, 30), so in select mode the
    // press takes hold of that box.
    QTest::mousePress(c, Qt::LeftButton, Qt::NoModifier, widget_at(c, 20, 20));
    QTest::mouseMove(c, widget_at(c, 60, 60));
    QTest::keyClick(c, Qt::Key_Escape);
    EXPECT_TRUE(win->isVisible());
    EXPECT_EQ(c->markers()[0], before);
    // The button is still down after Escape, so its release arrives late. It is delivered here
    // before the next Escape, which must find no gesture in progress.
    QTest::mouseRelease(c, Qt::LeftButton, Qt::NoModifier, widget_at(c, 60, 60));
    // Without a gesture Escape closes, saving first.
    QTest::keyClick(c, Qt::Key_Escape);
    EXPECT_FALSE(win->isVisible());
    EXPECT_TRUE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:")));
}

// Opens a photo without a daylight picture first and one with it second, so that the same two
// buttons are seen refusing, switching and being reset.
TEST_F(AnalyzerTest, DigitalAndSideBySideShowTheDaylightPictureOrSayThereIsNone)
{
    synth::FlirPhotoDesc d;
    d.width = 160;
    d.height = 120;
    d.field = [](int x, int) { return 20.0 + x * 0.1; };
    d.daylight = QImage(320, 240, QImage::Format_RGB888);
    d.daylight.fill(Qt::blue);
    const fs::path day = dir / "day.jpg";
    synth::write_flir_jpeg(d, day);
    const QString qd = QString::fromStdString(day.string());
    open({qa(), qd});
    const auto button = [this](const QString& text) {
        for (QPushButton* p : win->findChildren<QPushButton*>())
            if (p->text() == text)
                return p;
        return static_cast<QPushButton*>(nullptr);
    };
    QPushButton* digital = button(QStringLiteral("Digital"));
    QPushButton* split = button(QStringLiteral("IR+DV"));
    ASSERT_TRUE(digital && split);

    auto seen = answer_next_box(QStringLiteral("OK"));
    digital->click();
    EXPECT_EQ(seen->text, QStringLiteral("This photo has no embedded digital (visible-light) image."));
    // The click had already toggled the button, so the refusal must also take the check mark back.
    EXPECT_FALSE(digital->isChecked());
    EXPECT_FALSE(win->canvas()->showing_visual());

    ASSERT_TRUE(win->open_in_place(qd));
    digital->click();
    EXPECT_TRUE(win->canvas()->showing_visual());
    split->click();  // S while D is on: both halves
    EXPECT_FALSE(digital->isChecked());
    EXPECT_FALSE(win->canvas()->showing_visual());
    EXPECT_TRUE(win->canvas()->split_visual());
    // Opening a photo switches both views off.
    win->open_path(qa());
    EXPECT_FALSE(split->isChecked());
    EXPECT_FALSE(win->canvas()->split_visual());
}

// The stored state holds a palette, a range, an isotherm and a marker. Rendering after applying
// each would repeat the work, so the count may rise by just one.
TEST_F(AnalyzerTest, OpeningAPhotoWithStoredSettingsRendersItOnce)
{
    EditorState state;
    state.palette = "Rainbow";
    state.lo = 22.0;
    state.hi = 40.0;
    state.isotherm = Isotherm{"above", 30.0, std::nullopt};
    state.markers = std::vector<Marker>{Marker::box(90, 50, 110, 70)};
    ASSERT_TRUE(write_state_to_jpeg(a, state));
    // Another photo goes first, so that the window's own first render is already in the count
    // taken next.
    open({qb()});
    const int before = win->canvas()->render_count();
    win->open_path(qa());
    QApplication::processEvents();
    // Asks for the picture, so that a render put off until it is needed is included in the count.
    win->canvas()->rendered_image();
    EXPECT_EQ(win->canvas()->render_count(), before + 1);
    EXPECT_EQ(win->canvas()->palette(), "Rainbow");
    EXPECT_EQ(win->canvas()->iso(), state.isotherm);
    EXPECT_DOUBLE_EQ(win->canvas()->lo(), 22.0);
    // Restoring stored settings is not an edit: it must neither mark the photo dirty nor leave
    // something to undo.
    EXPECT_FALSE(win->is_dirty());
    EXPECT_EQ(win->undo_depth(), 0);
}

TEST_F(AnalyzerTest, ClosingSavesTheEditsWithoutAsking)
{
    open({qa()});
    place_spot(20, 20);
    win->close();
    EXPECT_FALSE(win->isVisible());
    EXPECT_TRUE(comment_of(a).startsWith(QStringLiteral("KVRSTATE1:")));
}

TEST_F(AnalyzerTest, UndoCoalescesASliderDragAndKeepsSixtySteps)
{
    open({qa()});
    auto* level = win->findChild<QSlider*>();
    ASSERT_NE(level, nullptr);
    // Five changes in quick succession stand for one drag of the slider, and together they must
    // make a single undo step.
    for (int i = 1; i <= 5; ++i)
        level->setValue(level->value() + 3);
    EXPECT_EQ(win->undo_depth(), 1);
    const double lo_after = win->canvas()->lo();
    win->undo();
    EXPECT_NE(win->canvas()->lo(), lo_after);
    win->redo();
    EXPECT_DOUBLE_EQ(win->canvas()->lo(), lo_after);

    for (int i = 0; i < 61; ++i)
        place_spot(5 + (i % 10) * 10, 5 + (i / 10) * 10);  // spots beyond ten are refused
    // Clearing the markers first keeps each round below the limit of ten spots, so that the click
    // is accepted. The 61 rounds offer more steps than the 60 the history keeps.
    for (int i = 0; i < 61; ++i) {
        win->_set_mode(QStringLiteral("spot"));
        win->canvas()->set_markers({});
        place_spot(30, 30);
    }
    EXPECT_EQ(win->undo_depth(), 60);
    // A new edit after an undo empties the redo stack.
    win->undo();
    EXPECT_EQ(win->redo_depth(), 1);
    place_spot(40, 40);
    EXPECT_EQ(win->redo_depth(), 0);
}

// Four key presses move the spot from column 50 to 54 but count as one edit, so a single undo
// takes it all the way back to 50.
TEST_F(AnalyzerTest, ArrowNudgesMakeOneUndoStep)
{
    open({qa()});
    place_spot(50, 50);
    const int depth = win->undo_depth();
    win->canvas()->setFocus();
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(win->canvas(), Qt::Key_Right);
    EXPECT_EQ(win->canvas()->markers()[0].x, 54);
    EXPECT_EQ(win->undo_depth(), depth + 1);
    win->undo();
    EXPECT_EQ(win->canvas()->markers()[0].x, 50);
}

TEST_F(AnalyzerTest, DeltaTDefaultsAndANegativeDifferenceIsRatedByItsSize)
{
    open({qa()});
    // With no markers placed, the difference falls back to the extremes of the whole picture.
    EXPECT_THAT(win->delta_text().toStdString(), ::testing::HasSubstr("(Image Max − Image Min)"));
    place_spot(101, 61);  // 70 °C
    drag_box(10, 10, 20, 20);  // max 22 °C
    // The box ends at column 20, where the ramp gives 20 + 2 = 22 °C, and the spot reads 70 °C: 22
    // - 70 = -48.0. The sign stays in the text, while the severity checked below goes by the size,
    // 48.
    EXPECT_THAT(win->delta_text().toStdString(), ::testing::StartsWith("ΔT: -48.0 °C"));
    EXPECT_THAT(win->delta_text().toStdString(), ::testing::HasSubstr("(Bx1 max − Sp1)"));
    bool rated = false;
    for (QLabel* l : win->findChildren<QLabel*>())
        rated = rated || l->text().startsWith(QStringLiteral("Suggested severity: 10"));
    EXPECT_TRUE(rated);
}

TEST_F(AnalyzerTest, AddFieldRefusesReservedNames)
{
    open({qa()});
    auto* add = [this] {
        for (QPushButton* p : win->findChildren<QPushButton*>())
            if (p->text() == QStringLiteral("Add field…"))
                return p;
        return static_cast<QPushButton*>(nullptr);
    }();
    ASSERT_NE(add, nullptr);
    // Two answers are armed for one click: the first fills in the name, the second dismisses the
    // refusal. The name is one the annotation sidecar uses for its marker list, so a field called
    // that would collide with it.
    answer_next_input(QStringLiteral("_markers"));
    auto seen = answer_next_box(QStringLiteral("OK"));
    add->click();
    EXPECT_TRUE(seen->shown);
    const EditorState state = win->_gather_state();
    EXPECT_THAT(*state.ann_order, ::testing::Not(::testing::Contains("_markers")));
    // An ordinary name goes through the same button, which shows that the refusal depends on the
    // name.
    answer_next_input(QStringLiteral("Panel"));
    add->click();
    EXPECT_THAT(*win->_gather_state().ann_order, ::testing::Contains("Panel"));
}

TEST_F(AnalyzerTest, ClosingDuringAPrefetchIsSafe)
{
    QStringList nav;
    for (int i = 0; i < 3; ++i) {
        const fs::path p = dir / ("N" + std::to_string(i) + ".jpg");
        write_photo(p, i);
        nav << QString::fromStdString(p.string());
    }
    win = new ThermalAnalyzer(nullptr);
    win->set_nav(nav);
    // The middle photo has a neighbour on both sides, so there is work to load ahead in either
    // direction.
    win->open_path(nav[1]);
    QApplication::processEvents();
    EXPECT_GE(win->prefetch_in_flight(), 0);
    // Deletes the window while loads may still be running. Waiting for the pool afterwards lets
    // late results arrive with the window gone, and a crash there is what this test would catch.
    delete win;
    // TearDown deletes win if it is set, so it has to be cleared here to avoid a second delete.
    win = nullptr;
    QThreadPool::globalInstance()->waitForDone();
    SUCCEED();
}

TEST_F(AnalyzerTest, WheelOverAValueControlScrollsThePanelInstead)
{
    open({qa()});
    // The low height makes the side panel overflow, so that its scroll bar has somewhere to go.
    win->resize(1180, 400);
    QApplication::processEvents();
    auto* spin = win->findChild<TempSpin*>();
    ASSERT_NE(spin, nullptr);
    QScrollBar* bar = win->findChild<QScrollArea*>()->verticalScrollBar();
    // Scrolling is clamped at the maximum, so the panel needs more than the 60 units expected
    // below.
    ASSERT_GT(bar->maximum(), 60) << "the side panel must be taller than the window here";
    bar->setValue(0);
    // Focus is given because a focused spin box would normally take the wheel and change its
    // value.
    spin->setFocus();
    const double before = spin->value();
    // An angle delta of -120 is one notch of an ordinary wheel, turned towards the user. From 0 it
    // must move the panel down by 60 and leave the value as it was.
    QWheelEvent wheel(QPointF(5, 5), spin->mapToGlobal(QPoint(5, 5)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(spin, &wheel);
    EXPECT_DOUBLE_EQ(spin->value(), before);
    EXPECT_EQ(bar->value(), 60);
}

// The value is held in Celsius and only shown and typed in the chosen unit. Typing 100 °F gives 68
// × 5 / 9 = 37.78, kept as 37.8, which is shown as 100.04, rounded to 100.0 °F.
TEST(TempSpinTest, ShowsAndReadsTheDisplayUnit)
{
    AnalyzerPrefs prefs;
    prefs.temp_unit = [] { return std::string("F"); };
    set_analyzer_prefs(prefs);
    TempSpin spin;
    spin.setRange(-50, 1500);
    spin.findChild<QLineEdit*>()->setText(QStringLiteral("100"));
    spin.interpretText();
    EXPECT_DOUBLE_EQ(spin.value(), 37.8);
    EXPECT_EQ(spin.text(), QStringLiteral("100.0 °F"));
    // Text without a number is dropped and the last valid value stays, rather than turning into
    // zero.
    spin.findChild<QLineEdit*>()->setText(QStringLiteral("no number"));
    spin.interpretText();
    EXPECT_DOUBLE_EQ(spin.value(), 37.8);
    // There is no fixture here to reset the preferences. The same spin box then formats in
    // Celsius, so the unit is looked up at the time of use and not fixed at construction.
    set_analyzer_prefs({});
    EXPECT_EQ(spin.textFromValue(36.4), QStringLiteral("36.4 °C"));
}

}  // namespace
}  // namespace kvr::analyzer

namespace kvr::analyzer {
namespace {

TEST(OpenFilterTest, MatchesPhotoExtensionsInAnyLetterCase)
{
    const QString filter = ThermalAnalyzer::open_filter();
    // Takes what follows the first parenthesis and drops the closing one: "Photos (*.a *.b)" would
    // become "*.a *.b", ready to be split at the spaces.
    const QString inner = filter.section(QLatin1Char('('), 1).chopped(1);
    const auto matches = [&inner](const QString& name) {
        // The converted pattern is anchored at both ends and is case-sensitive here, so the globs
        // themselves have to cover upper and lower case. Anchoring also keeps "*.jpg" from
        // matching a sidecar name that merely contains ".jpg".
        for (const QString& glob : inner.split(QLatin1Char(' ')))
            if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(glob)).match(name).hasMatch())
                return true;
        return false;
    };
    for (const char* name : {"IR_1.jpg", "IR_1.JPG", "IR_1.Jpg", "a.jPeG", "b.IS2", "c.Bmt", "d.irg"})
        EXPECT_TRUE(matches(QString::fromLatin1(name))) << name;
    for (const char* name : {"notes.txt", "IR_1.jpg.kvr.json", "x.png"})
        EXPECT_FALSE(matches(QString::fromLatin1(name))) << name;
}

}  // namespace
}  // namespace kvr::analyzer

// The window's tools beyond one photo's edits: "Apply to all…" over
// writer-made FLIR photos, the HikMicro marked-picture burn, and where the
// extracted pictures go.
namespace kvr::analyzer {
namespace {

using ojson = nlohmann::ordered_json;
using test::read_file;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A 160 x 120 FLIR photo carrying one camera spot at (40, 30).
void write_spot_photo(const fs::path& path, double offset)
{
    synth::FlirPhotoDesc d;
    d.field = [offset](int x, int) { return 20.0 + x * 0.1 + offset; };
    // The spot is stored as a camera measurement, not as an editor marker. It therefore appears in
    // the editor only while the photo has no saved marker list of its own.
    d.tools = {synth::MeasurementTool::spot(40, 30)};
    d.annotations = {{"Asset No.", "A-" + std::to_string(static_cast<int>(offset))}};
    synth::write_flir_jpeg(d, path);
}

// Presses "Apply" in the next "Apply to all" choice dialog.
void answer_apply_dialog()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        QWidget* w = QApplication::activeModalWidget();
        // The object name singles out this dialog. Other modal windows, such as the batch's
        // progress, are passed over and the timer goes on looking.
        if (!w || w->objectName() != QStringLiteral("apply_all_dialog"))
            return;
        timer->stop();
        timer->deleteLater();
        for (auto* b : w->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Apply"))
                b->click();
    });
    timer->start(20);
}

// Five photos of a job; the window opens on the first.
class BatchTest : public AnalyzerTest {
protected:
    void SetUp() override
    {
        AnalyzerTest::SetUp();
        // A skip in the base SetUp ends only that function, so it has to be checked here before
        // more photos are written.
        if (IsSkipped())
            return;
        for (int i = 0; i < 5; ++i) {
            photos.push_back(dir / ("IR_100" + std::to_string(i + 1) + ".jpg"));
            // The loop index serves as the temperature offset and ends up in the asset number, so
            // IR_1001.jpg has "A-0" and IR_1005.jpg has "A-4".
            write_spot_photo(photos.back(), i);
            nav << q(photos.back());
        }
    }
    void open_first() { open(nav); }
    void choose_palette(const QString& name)
    {
        // Picks the combo box by accessible name, since the window may hold several. Choosing a
        // name that is not in the list would leave a non-editable box unchanged.
        for (auto* c : win->findChildren<QComboBox*>())
            if (c->accessibleName() == QStringLiteral("Palette"))
                c->setCurrentText(name);
    }
    // An edited photo as a save leaves it: markers and annotations in the
    // state, the labels and "_markers" in the annotation sidecar.
    void edit(const fs::path& photo, int x)
    {
        EditorState s;
        // The box has fractional corners, so a batch that rounded or reformatted coordinates would
        // be noticed in the later text comparison.
        s.markers = std::vector<Marker>{Marker::spot(x, 20), Marker::box(10.5, 10.25, 60.75, 50)};
        decode::Fields f;
        f.set("Asset No.", "K-" + std::to_string(x));
        f.set("Problem", "Suspected loose connection.");
        s.annotations = f;
        s.palette = "Iron";
        // A failed assertion here leaves this helper but not the calling test, which goes on and
        // is reported as failed.
        ASSERT_TRUE(write_state_to_jpeg(photo, s));
        AnnotationSidecar side;
        side.annotations = f;
        side._markers = *s.markers;
        side._render.palette = "Iron";
        // A display setting the batch is not asked to change, there to show that it survives
        // beside the new palette.
        side._render.overlay_scale = 1.3;
        ASSERT_TRUE(write_annotation_sidecar(photo, side));
    }
    QString toast_text() const
    {
        for (auto* l : win->findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Applied to")))
                return l->text();
        return {};
    }

    std::vector<fs::path> photos;
    QStringList nav;
};

// Of the five photos the open one is the source and the other four are targets: two edited, one
// untouched and one with a damaged state sidecar. Three succeed and one is skipped.
TEST_F(BatchTest, SetsThePaletteKeepsMarkersAndAnnotationsAndSkipsAPhotoWhoseEditsCannotBeRead)
{
    edit(photos[1], 30);
    edit(photos[4], 70);
    // photos[2] was never edited; photos[3] has a damaged state sidecar.
    {
        // Valid JSON cut off after the colon, so the file exists but cannot be parsed. That must
        // be treated as unreadable edits and not as no edits.
        std::ofstream(_state_sidecar(photos[3]), std::ios::binary) << R"({"a":)";
    }
    const ojson state1 = read_state_json(photos[1]).value;
    const ojson state4 = read_state_json(photos[4]).value;
    const ojson side1 = read_annotation_sidecar_object(photos[1]).value;
    const ojson side4 = read_annotation_sidecar_object(photos[4]).value;
    const std::string broken_photo = read_file(photos[3]);
    const std::string broken_side = read_file(_state_sidecar(photos[3]));

    open_first();
    choose_palette(QStringLiteral("Rainbow"));
    QStringList saved;
    // Connected after the first photo is open, so that the list records the batch's saves in the
    // order they happen.
    QObject::connect(win, &ThermalAnalyzer::stateSaved, win, [&saved](const QString& p) { saved << p; });
    answer_apply_dialog();
    win->_batch_apply();

    EXPECT_EQ(toast_text(), QStringLiteral("Applied to 3 of 4 photo(s) — 1 skipped (file locked or syncing)"));
    EXPECT_EQ(saved, (QStringList{nav[1], nav[2], nav[4]}));
    for (const auto& [photo, before, side_before] :
         {std::tuple{photos[1], state1, side1}, std::tuple{photos[4], state4, side4}}) {
        SCOPED_TRACE(photo.filename().string());
        const StoredJson after = read_state_json(photo);
        ASSERT_TRUE(after.ok()) << *after.error;
        EXPECT_EQ(after.value["palette"], "Rainbow");
        // Comparing the dumped text of ordered JSON also catches a changed key order or number
        // format, which a comparison by value could let pass.
        EXPECT_EQ(after.value["markers"].dump(), before["markers"].dump());
        EXPECT_EQ(after.value["annotations"].dump(), before["annotations"].dump());
        ojson side_after = read_annotation_sidecar_object(photo).value;
        EXPECT_EQ(side_after["_render"]["palette"], "Rainbow");
        EXPECT_EQ(side_after["_render"]["overlay_scale"], 1.3);
        // The render settings are meant to change and were checked above, so they are removed from
        // both sides before the rest is compared as a whole.
        side_after.erase("_render");
        ojson expected = side_before;
        expected.erase("_render");
        EXPECT_EQ(side_after.dump(), expected.dump()) << "labels, asset number and markers";
    }
    // The damaged photo is reported and left exactly as it was.
    EXPECT_EQ(read_file(photos[3]), broken_photo);
    EXPECT_EQ(read_file(_state_sidecar(photos[3])), broken_side);
    EXPECT_FALSE(fs::exists(annotation_sidecar(photos[3])));

    // The never-edited photo got the palette but no marker list, so the
    // camera's spot still seeds the editor.
    const StoredJson fresh = read_state_json(photos[2]);
    // Exact equality: the state may hold the palette and nothing more. An empty marker list would
    // be a saved decision to have no markers and would suppress the camera's spot.
    EXPECT_EQ(fresh.value, ojson({{"palette", "Rainbow"}}));
    ASSERT_TRUE(win->open_in_place(nav[2]));
    EXPECT_EQ(win->canvas()->palette(), "Rainbow");
    ASSERT_EQ(win->canvas()->markers().size(), 1u);
    EXPECT_EQ(win->canvas()->markers()[0].x, 40);
    EXPECT_EQ(win->canvas()->markers()[0].y, 30);
}

TEST_F(BatchTest, TheStatusLineNamesTheSkippedPhotoAndWhy)
{
    {
        std::ofstream(_state_sidecar(photos[2]), std::ios::binary) << R"({"a":)";
    }
    open_first();
    DisplayChoices arctic;
    arctic.palette = "Arctic";
    // Calls the batch directly with an explicit list, so no choice dialog appears and the tally
    // can be read. A photo passed over for damaged edits counts as skipped, not as failed.
    const auto tally = win->run_batch({nav[1], nav[2]}, arctic);
    EXPECT_EQ(tally.done, 1);
    EXPECT_EQ(tally.skipped, 1);
    EXPECT_EQ(tally.failed, 0);
    // The reason must name both the photo and the damaged file. The state sidecar's name replaces
    // the photo's extension, hence IR_1003.kvrstate.json.
    bool named = false;
    for (auto* l : win->findChildren<QLabel*>())
        named = named || (l->text().contains(QStringLiteral("IR_1003.jpg")) &&
                          l->text().contains(QStringLiteral("IR_1003.kvrstate.json is damaged")));
    EXPECT_TRUE(named);
}

TEST_F(BatchTest, CancelStopsBeforeTheNextPhoto)
{
    open_first();
    choose_palette(QStringLiteral("Rainbow"));
    QStringList saved;
    // Cancel pressed while the first target is being written.
    QObject::connect(win, &ThermalAnalyzer::stateSaved, win, [this, &saved](const QString& p) {
        // The signal is delivered while the batch is still running, so the cancel takes effect
        // between this photo and the next.
        saved << p;
        if (auto* progress = win->findChild<QProgressDialog*>(QStringLiteral("apply_all_progress")))
            progress->cancel();
    });
    std::vector<std::string> before;
    for (const fs::path& p : photos)
        before.push_back(read_file(p));
    answer_apply_dialog();
    win->_batch_apply();

    EXPECT_EQ(saved, QStringList{nav[1]});
    // The photo already written counts as applied, and the three never reached are counted as
    // skipped: 4 - 1 = 3.
    EXPECT_EQ(toast_text(), QStringLiteral("Applied to 1 of 4 photo(s) — 3 skipped (file locked or syncing)"));
    EXPECT_EQ(read_state_json(photos[1]).value["palette"], "Rainbow");
    // Targets after the cancel must be byte-identical to before and have no new sidecar, so
    // nothing was begun on them.
    for (int i = 2; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_file(photos[i]), before[i]);
        EXPECT_FALSE(fs::exists(annotation_sidecar(photos[i])));
    }
}

// Follows one photo through a plain save, a save that burns the markers in, a save with moved
// markers and a save with none, and compares picture, raw matrix and kept copy on the way.
TEST_F(BatchTest, HikMicroBurnIsAskedPerSaveKeepsTheCameraPictureAndComesOffWithTheLastMarker)
{
    const fs::path photo = dir / "HM_0001.jpg";
    synth::HikmicroPhotoDesc d;
    d.field = [](int x, int y) { return 22.0 + 0.1 * x + 0.05 * y; };
    synth::write_hikmicro_jpeg(d, photo);
    // Converted to one fixed format, so that later comparisons are about pixels and not about how
    // the image was loaded.
    const QImage camera_picture = QImage(q(photo)).convertToFormat(QImage::Format_RGB32);
    const auto raw = decode::hikmicro::raw_matrix(photo);
    ASSERT_FALSE(camera_picture.isNull());
    ASSERT_TRUE(raw && can_burn(photo));
    // Loads the file again on each call, so it shows what is on disk at that moment.
    const auto picture = [&photo] { return QImage(q(photo)).convertToFormat(QImage::Format_RGB32); };

    win = new ThermalAnalyzer(nullptr);
    win->show();
    win->open_path(q(photo));
    QApplication::processEvents();
    ASSERT_TRUE(win->info().temp);
    win->canvas()->load_markers({Marker::spot(40, 30), Marker::box(10, 10, 60, 50)});

    // Not asked for: the picture stays the camera's.
    ASSERT_TRUE(win->_save(true));
    EXPECT_EQ(picture(), camera_picture);
    EXPECT_FALSE(fs::exists(_burn_original(photo)));

    // Asked for by this save: the marked picture replaces it, the camera's
    // photo is kept beside it, the raw block and the saved state are intact.
    const std::string before_burn = read_file(photo);
    win->save_burning_markers();
    const QImage burned = picture();
    EXPECT_NE(burned, camera_picture);
    EXPECT_TRUE(is_burned(photo));
    EXPECT_EQ(read_file(_burn_original(photo)), before_burn);
    const auto raw_after = decode::hikmicro::raw_matrix(photo);
    ASSERT_TRUE(raw_after);
    EXPECT_EQ(raw_after->data, raw->data);
    const StoredJson state = read_state_json(photo);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.value["markers"].size(), 2u);

    // A burned photo follows its markers at every save: moved markers burn
    // again from the temperatures (no marker twice), and with every marker
    // removed the camera's picture is back and the kept copy gone.
    win->canvas()->load_markers({Marker::spot(100, 80)});
    ASSERT_TRUE(win->_save(true));
    const QImage moved = picture();
    EXPECT_NE(moved, camera_picture);
    // Unlike the first burn as well as the camera's picture, so the marker's new place really was
    // drawn.
    EXPECT_NE(moved, burned);
    EXPECT_EQ(read_file(_burn_original(photo)), before_burn) << "the kept copy stays the camera's";
    win->canvas()->clear();
    ASSERT_TRUE(win->_save(true));
    EXPECT_EQ(picture(), camera_picture);
    EXPECT_FALSE(fs::exists(_burn_original(photo)));
    // An empty list is stored rather than left out, so the photo remembers that its markers were
    // removed and does not count as never edited.
    EXPECT_EQ(read_state_json(photo).value["markers"], ojson::array());
    EXPECT_EQ(decode::hikmicro::raw_matrix(photo)->data, raw->data);
}

// The temporary folder is shared by all users of the machine. An extracted picture must therefore
// lie in a subfolder that only its owner can enter, and not directly in the shared one.
TEST_F(BatchTest, ExtractedDaylightPicturesGoToAPrivateFolder)
{
    const fs::path photo = dir / "DV.jpg";
    synth::FlirPhotoDesc d;
    d.field = [](int x, int) { return 20.0 + x * 0.1; };
    d.daylight = QImage(64, 48, QImage::Format_RGB32);
    d.daylight.fill(Qt::darkGreen);
    synth::write_flir_jpeg(d, photo);
    win = new ThermalAnalyzer(nullptr);
    win->show();
    win->open_path(q(photo));
    QApplication::processEvents();
    QPushButton* digital = nullptr;
    for (auto* b : win->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Digital"))
            digital = b;
    ASSERT_NE(digital, nullptr);
    digital->click();
    ASSERT_TRUE(digital->isChecked());
    const fs::path shared = fs::temp_directory_path();
    bool found = false;
    for (const auto& e : fs::directory_iterator(shared)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. No extracted picture may sit at the top level.
        EXPECT_NE(e.path().filename().string().rfind("kvr_vis_", 0), 0u) << "predictable name in " << shared;
        if (!e.is_directory() || e.path().filename().string().rfind("kvr_editor_", 0) != 0)
            continue;
        for (const auto& f : fs::directory_iterator(e.path()))
            if (f.path().filename().string().rfind("kvr_vis_", 0) == 0) {
                found = true;
                // Compares the full set of permission bits, so any access for group or others
                // fails the check.
                EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
            }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kvr::analyzer
