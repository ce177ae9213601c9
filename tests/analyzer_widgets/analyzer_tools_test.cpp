// The analyzer window's tools beyond one photo's edits, driven offscreen:
// "Apply to all…" over writer-made FLIR photos, the HikMicro marked-picture
// burn, and where the extracted pictures go; saved through the real
// ExifTool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QImage>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include "analyzer/image_loader.h"
#include "analyzer/image_state.h"
#include "analyzer/widgets/analyzer_prefs.h"
#include "analyzer/marked_burn.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "decode/hikmicro.h"
#include "gui/widget_test_support.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"
#include "synth/hikmicro_writer.h"

namespace kvr::analyzer {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using test::read_file;
using test::wait_until;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// A 160 x 120 FLIR photo carrying one camera spot at (40, 30).
void write_photo(const fs::path& path, double offset)
{
    // The field rises 0.1 per column and shifts by the offset, so the spot at column 40 reads 24.0
    // in the first photo and 27.0 in the one written with offset 3. Different offsets give photos
    // with different content.
    synth::FlirPhotoDesc d;
    d.field = [offset](int x, int) { return 20.0 + x * 0.1 + offset; };
    d.tools = {synth::MeasurementTool::spot(40, 30)};
    d.annotations = {{"Asset No.", "A-" + std::to_string(static_cast<int>(offset))}};
    synth::write_flir_jpeg(d, path);
}

// Presses "Apply" in the next "Apply to all" choice dialog.
void answer_apply_dialog()
{
    // Callers start this before the call that opens the dialog, because the click has to arrive
    // while that dialog is already up and holding the caller. Polling avoids having to know when
    // it appears.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        QWidget* w = QApplication::activeModalWidget();
        // No modal widget yet, or a different one on top: leave the timer running and look again
        // 20 ms later.
        if (!w || w->objectName() != QStringLiteral("apply_all_dialog"))
            return;
        // Stopped before the click, so that events processed as a result of the click cannot tick
        // the timer again. It is inside its own timeout handler here, hence deleteLater() and not
        // delete.
        timer->stop();
        timer->deleteLater();
        for (auto* b : w->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Apply"))
                b->click();
    });
    timer->start(20);
}

// A store's bytes, or "(none)" when the file is missing.
std::string bytes_or_none(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string("(none)"); }

// Five photos, IR_0001.jpg to IR_0005.jpg, written with offsets 0 to 4. `nav` lists them in the
// same order as `photos`, so index i means the same file in both; file numbers run one higher, so
// index 2 is IR_0003.jpg.
class BatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before any photo exists and the test body does not run, but
        // TearDown still does, so it has to cope with a null `win`.
        if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
            GTEST_SKIP() << "exiftool is not installed";
        // Preferences and the load cache are not owned by the window, so they are reset here to
        // keep one test's settings or loaded photos from reaching the next.
        set_analyzer_prefs({});
        clear_load_cache();
        for (int i = 0; i < 5; ++i) {
            photos.push_back(dir / ("IR_000" + std::to_string(i + 1) + ".jpg"));
            write_photo(photos.back(), i);
            nav << q(photos.back());
        }
    }
    void TearDown() override
    {
        // The window goes first, then the wait lets jobs still in the global pool finish. `dir` is
        // a member and is destroyed after TearDown, so those jobs do not lose their files midway.
        if (win) {
            win->hide();
            delete win;
        }
        QThreadPool::globalInstance()->waitForDone();
    }
    void open_first()
    {
        // Created without a parent, so the fixture owns it and TearDown deletes it.
        win = new ThermalAnalyzer(nullptr);
        win->resize(1180, 760);
        win->show();
        win->set_nav(nav);
        win->open_path(nav.first());
        QApplication::processEvents();
    }
    void choose_palette(const QString& name)
    {
        // The combo box is found by its accessible name because the test has no accessor for it.
        // On a list that is not editable, setCurrentText() ignores a name that is not an entry, so
        // a misspelt palette leaves the old choice in place.
        for (auto* c : win->findChildren<QComboBox*>())
            if (c->accessibleName() == QStringLiteral("Palette"))
                c->setCurrentText(name);
    }
    // An edited photo as a save leaves it: markers and annotations in the
    // state, the labels and "_markers" in the annotation sidecar.
    void edit(const fs::path& photo, int x)
    {
        // For x = 30 this gives a spot at (30, 20) and the asset number "K-30". The box has
        // fractional corners so that a later rewrite which rounded coordinates would show up in
        // the comparison.
        EditorState s;
        s.markers = std::vector<Marker>{Marker::spot(x, 20), Marker::box(10.5, 10.25, 60.75, 50)};
        decode::Fields f;
        f.set("Asset No.", "K-" + std::to_string(x));
        f.set("Problem", "Suspected loose connection.");
        s.annotations = f;
        s.palette = "Iron";
        ASSERT_TRUE(write_state_to_jpeg(photo, s));
        AnnotationSidecar side;
        side.annotations = f;
        side._markers = *s.markers;
        side._render.palette = "Iron";
        // A value beside the palette in the same "_render" object, there to show that changing the
        // palette leaves its neighbours alone.
        side._render.overlay_scale = 1.3;
        ASSERT_TRUE(write_annotation_sidecar(photo, side));
    }
    QString toast_text() const
    {
        // The first label starting with "Applied to" is taken as the toast. Without one the result
        // is empty, so a comparison with the expected text fails.
        for (auto* l : win->findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Applied to")))
                return l->text();
        return {};
    }

    test::PrivateTempDir dir;
    std::vector<fs::path> photos;
    QStringList nav;
    ThermalAnalyzer* win = nullptr;
};

// The open photo, index 0, is not a target, which leaves four. Indexes 1, 2 and 4 are written and
// index 3 is skipped, hence "3 of 4" and "1 skipped".
TEST_F(BatchTest, SetsThePaletteKeepsMarkersAndAnnotationsAndSkipsAPhotoWhoseEditsCannotBeRead)
{
    edit(photos[1], 30);
    edit(photos[4], 70);
    // photos[2] was never edited; photos[3] has a damaged state sidecar.
    {
        // JSON cut off in mid-object. The stream is a temporary, closed at the end of the
        // statement, so the bytes are on disk before anything reads them.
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
    // Connected before the batch starts, since _batch_apply() has done its work by the time it
    // returns. The list then shows which photos were written and in what order; the skipped one
    // must not appear.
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
        // Compared as text: ordered_json keeps key order, so dump() also catches reordered keys,
        // which comparing single values would miss.
        EXPECT_EQ(after.value["markers"].dump(), before["markers"].dump());
        EXPECT_EQ(after.value["annotations"].dump(), before["annotations"].dump());
        ojson side_after = read_annotation_sidecar_object(photo).value;
        EXPECT_EQ(side_after["_render"]["palette"], "Rainbow");
        EXPECT_EQ(side_after["_render"]["overlay_scale"], 1.3);
        // "_render" is taken out of both sides because its palette is meant to differ. What
        // remains must match exactly.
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
    // Compared as a whole object, so an extra key such as an empty "markers" list would fail the
    // test.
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
    // run_batch() is called directly, so no choice dialog has to be answered, and its tally can be
    // checked by number.
    const auto tally = win->run_batch({nav[1], nav[2]}, DisplayChoices{std::string("Arctic")});
    EXPECT_EQ(tally.done, 1);
    EXPECT_EQ(tally.skipped, 1);
    EXPECT_EQ(tally.failed, 0);
    // Both texts must be in the same label: the photo's name and the reason, which names its state
    // sidecar.
    bool named = false;
    for (auto* l : win->findChildren<QLabel*>())
        named = named || (l->text().contains(QStringLiteral("IR_0003.jpg")) &&
                          l->text().contains(QStringLiteral("IR_0003.kvrstate.json is damaged")));
    EXPECT_TRUE(named);
}

TEST_F(BatchTest, CancelStopsBeforeTheNextPhoto)
{
    open_first();
    choose_palette(QStringLiteral("Rainbow"));
    QStringList saved;
    // Cancel pressed while the first target is being written.
    QObject::connect(win, &ThermalAnalyzer::stateSaved, win, [this, &saved](const QString& p) {
        // The signal arrives while the batch is still running, after the first target was written.
        // That photo therefore counts as done, and the three behind it are reported as skipped: 1
        // of 4.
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
    EXPECT_EQ(toast_text(), QStringLiteral("Applied to 1 of 4 photo(s) — 3 skipped (file locked or syncing)"));
    EXPECT_EQ(read_state_json(photos[1]).value["palette"], "Rainbow");
    // Starts at 2 because index 0 is the open photo and index 1 was written before the cancel took
    // effect.
    for (int i = 2; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_file(photos[i]), before[i]);
        EXPECT_FALSE(fs::exists(annotation_sidecar(photos[i])));
    }
}

TEST_F(BatchTest, HikMicroBurnIsAskedPerSaveKeepsTheCameraPictureAndComesOffWithTheLastMarker)
{
    const fs::path photo = dir / "HM_0001.jpg";
    synth::HikmicroPhotoDesc d;
    d.field = [](int x, int y) { return 22.0 + 0.1 * x + 0.05 * y; };
    synth::write_hikmicro_jpeg(d, photo);
    // Both sides of the later comparisons are converted to the same pixel format, so that a
    // difference means different pixels and not a different storage format.
    const QImage camera_picture = QImage(q(photo)).convertToFormat(QImage::Format_RGB32);
    const auto raw = decode::hikmicro::raw_matrix(photo);
    ASSERT_FALSE(camera_picture.isNull());
    ASSERT_TRUE(raw && can_burn(photo));
    // Reads the file again at each call, so it shows what the last save left on disk.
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
    EXPECT_NE(moved, burned);
    EXPECT_EQ(read_file(_burn_original(photo)), before_burn) << "the kept copy stays the camera's";
    win->canvas()->clear();
    ASSERT_TRUE(win->_save(true));
    EXPECT_EQ(picture(), camera_picture);
    EXPECT_FALSE(fs::exists(_burn_original(photo)));
    // An empty list is stored, not a missing key. A photo without the key gets the camera's spots
    // again, as the palette test shows.
    EXPECT_EQ(read_state_json(photo).value["markers"], ojson::array());
    EXPECT_EQ(decode::hikmicro::raw_matrix(photo)->data, raw->data);
}

TEST_F(BatchTest, ExtractedDaylightPicturesGoToAPrivateFolder)
{
    const fs::path photo = dir / "DV.jpg";
    synth::FlirPhotoDesc d;
    d.field = [](int x, int) { return 20.0 + x * 0.1; };
    // A small embedded daylight picture, so that the "Digital" view has something to extract.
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
    // rfind(prefix, 0) gives 0 exactly when the name starts with the prefix. No entry directly in
    // the shared temp folder may start with "kvr_vis_"; such files are looked for one level down,
    // inside "kvr_editor_" folders.
    for (const auto& e : fs::directory_iterator(shared)) {
        EXPECT_NE(e.path().filename().string().rfind("kvr_vis_", 0), 0u) << "predictable name in " << shared;
        if (!e.is_directory() || e.path().filename().string().rfind("kvr_editor_", 0) != 0)
            continue;
        for (const auto& f : fs::directory_iterator(e.path()))
            if (f.path().filename().string().rfind("kvr_vis_", 0) == 0) {
                found = true;
                // The full permission bits must equal owner_all, which is mode 0700: group and
                // others have no access to the folder.
                EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
            }
    }
    // Without this check the loops would also pass when no picture had been extracted.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kvr::analyzer
