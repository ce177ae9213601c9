/*
 * Checks how the import dialog and the program's exit path work with the thermal editor, using
 * real FLIR-style JPEGs written to a temporary folder. An edit is made by clicking on the editor's
 * canvas, and its saving is proved by reading the state back from the photo itself, not by asking
 * the editor. The tests also cover what happens when saving fails, and which command line
 * arguments count as photos.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <QListWidget>
#include <QTest>
#include <QThreadPool>

#include "analyzer/image_state.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "app/analyzer_launch.h"
#include "app/gui_test_support.h"
#include "app/import_pair_dialog.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;
using kvr::test::answer_next_box;
using kvr::test::wait_until;

QString qstr(const fs::path& p) { return QString::fromStdString(p.string()); }

void write_photo(const fs::path& path)
{
    synth::FlirPhotoDesc desc;
    desc.width = 80;
    desc.height = 60;
    desc.field = [](int x, int y) { return 20.0 + x * 0.5 + y * 0.1; };
    synth::write_flir_jpeg(desc, path);
}

// Aims at the middle of the pixel by adding 0.5 and lets the canvas convert it, so the click lands
// correctly whatever size the editor gives its canvas. It leaves the editor in spot mode.
void place_spot(analyzer::ThermalAnalyzer* w, int x, int y)
{
    w->_set_mode(QStringLiteral("spot"));
    const QPoint at = w->canvas()->to_widget({x + 0.5, y + 0.5}).toPoint();
    QTest::mousePress(w->canvas(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(w->canvas(), Qt::LeftButton, Qt::NoModifier, at);
}

TEST(AnalyzerLaunch, DoubleClickOpensOneEditorForTheJobAndSavedEditsBadgeTheThumbnail)
{
    kvr::test::reset_profile();
    kvr::test::TempDir dir;
    write_photo(dir / "A.jpg");
    write_photo(dir / "B.jpg");
    ImportPairDialog view;
    view.resize(1200, 700);
    view.show();
    view.add_photo_paths({qstr(dir / "A.jpg"), qstr(dir / "B.jpg")});
    ASSERT_TRUE(wait_until([&] { return view.background_idle(); }, 20000));

    // Matches the end of the item's text, so text in front of the file name does not matter. Gives
    // null when no item matches.
    const auto item_for = [&view](const QString& name) {
        for (int i = 0; i < view.tray()->count(); ++i)
            if (view.tray()->item(i)->text().endsWith(name))
                return view.tray()->item(i);
        return static_cast<QListWidgetItem*>(nullptr);
    };
    emit view.tray()->itemDoubleClicked(item_for(QStringLiteral("A.jpg")));
    auto editors = view.findChildren<analyzer::ThermalAnalyzer*>();
    ASSERT_EQ(editors.size(), 1);
    analyzer::ThermalAnalyzer* editor = editors.first();
    QApplication::processEvents();
    EXPECT_EQ(editor->current_path(), qstr(dir / "A.jpg"));
    place_spot(editor, 30, 30);
    ASSERT_TRUE(editor->is_dirty());

    // The second photo opens in the same window, which saves the first.
    emit view.tray()->itemDoubleClicked(item_for(QStringLiteral("B.jpg")));
    EXPECT_EQ(view.findChildren<analyzer::ThermalAnalyzer*>().size(), 1);
    EXPECT_EQ(editor->current_path(), qstr(dir / "B.jpg"));
    EXPECT_EQ(analyzer::read_state_from_jpeg(dir / "A.jpg").markers->size(), 1u);
    // The badge arrives after the save, through background work, so the test has to wait for both
    // the idle state and the role.
    ASSERT_TRUE(wait_until([&] {
        return view.background_idle() &&
               item_for(QStringLiteral("A.jpg"))->data(ImportPairDialog::EditedRole).toBool();
    }, 20000));
    editor->close();
    QApplication::processEvents();
    // Lets pool tasks finish before the dialog and the temporary folder are destroyed at the end
    // of the test.
    QThreadPool::globalInstance()->waitForDone();
}

TEST(AnalyzerLaunch, UnsavedEditsAreSavedBeforeTheProgramGoesOnOrTheUserIsAsked)
{
    kvr::test::TempDir dir;
    write_photo(dir / "A.jpg");
    QWidget owner;
    analyzer::ThermalAnalyzer* editor = open_in_analyzer(&owner, qstr(dir / "A.jpg"), {});
    QApplication::processEvents();
    place_spot(editor, 10, 10);
    // True means the caller may go on. The edit can still be saved here, so no answer to a
    // question is prepared.
    EXPECT_TRUE(settle_analyzers(&owner, QStringLiteral("Exit anyway?")));
    EXPECT_FALSE(editor->is_dirty());
    EXPECT_EQ(analyzer::read_state_from_jpeg(dir / "A.jpg").markers->size(), 1u);

    // Nothing can be written now: the user is asked and may stay.
    place_spot(editor, 20, 20);
    fs::permissions(dir / "A.jpg", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // A directory in the sidecar's place keeps a file from being written there. Together with the
    // read-only photo this closes both places the state could go.
    fs::create_directory(analyzer::_state_sidecar(dir / "A.jpg"));
    // Prepared before the call, since settle_analyzers returns only after the box has been
    // answered. No keeps the edits and gives false; Yes gives true.
    auto seen = answer_next_box(QStringLiteral("&No"));
    EXPECT_FALSE(settle_analyzers(&owner, QStringLiteral("Exit anyway and lose the edits?")));
    EXPECT_THAT(seen->text.toStdString(), ::testing::HasSubstr("Exit anyway and lose the edits?"));
    EXPECT_TRUE(editor->is_dirty());
    seen = answer_next_box(QStringLiteral("&Yes"));
    EXPECT_TRUE(settle_analyzers(&owner, QStringLiteral("Exit anyway and lose the edits?")));
    editor->close();
    QThreadPool::globalInstance()->waitForDone();
}

TEST(AnalyzerLaunch, PhotoArgumentsAreTheExistingFilesOnly)
{
    kvr::test::TempDir dir;
    write_photo(dir / "A.jpg");
    const QString a = qstr(dir / "A.jpg");
    struct Case {
        QStringList args;
        QStringList photos;
    };
    // A missing file, an option and a directory are each dropped without affecting the photo
    // beside them. The directory case shows that existing is not enough: the path must be a file.
    const Case cases[] = {
        {{QStringLiteral("kvr")}, {}},
        {{QStringLiteral("kvr"), a, qstr(dir / "missing.jpg")}, {a}},
        {{QStringLiteral("kvr"), QStringLiteral("--style"), a}, {a}},
        {{QStringLiteral("kvr"), qstr(dir.path())}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(photo_arguments(c.args), c.photos) << c.args.join(QLatin1Char(' ')).toStdString();
}

}  // namespace
}  // namespace kvr::app
