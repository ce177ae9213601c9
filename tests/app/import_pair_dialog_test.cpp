/*
 * Drives the import and pairing view through real workbooks and synthetic photos in a temporary
 * folder, and checks what the user sees: grid, tray, status line, message boxes and the saved job.
 * The fixture gives each of its tests a clean profile and a fresh visible view. Photos are read in
 * the background, so a test adds them, calls settle() and only then looks at pairs. A message box
 * has to be expected before the action that raises it, with answer_next_box(), whose result then
 * tells what was shown. The plain tests check key reading and the quick thumbnail without any
 * view.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include "analyzer/image_state.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "app/app_gui.h"
#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/import_pair_dialog.h"
#include "app/main_window.h"
#include "app/photo_thumbnails.h"
#include "report/build_findings.h"
#include "report/workbook_reader.h"
#include "gui_test_support.h"
#include "pair_fixture.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"
#include "synth/workbook_builder.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;
using kvr::test::answer_next_box;
using kvr::test::wait_until;
using ::testing::HasSubstr;

// Owns the folder and the view of one test. A test may destroy the view itself, for example to
// start a second one on the same profile; view() must not be called after that, while stored_job()
// still works because it reads the settings and not the view.
class ImportPairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The profile is cleared before the view is built, so a job saved by the previous test
        // can't reach this one.
        kvr::test::reset_profile();
        m_view = std::make_unique<ImportPairDialog>();
        m_view->resize(1200, 700);
        m_view->show();
    }
    void TearDown() override
    {
        // The null check serves tests that have already reset the view. Background work may still
        // be reading photos from m_dir, so it is given time to end before the view, and later the
        // folder, go away.
        if (m_view)
            wait_until([&] { return m_view->background_idle(); }, 20000);
        m_view.reset();
    }

    ImportPairDialog& view() { return *m_view; }
    // Reads the saved job through a new AppSettings each time, so it returns what was stored and
    // not a value remembered by the view.
    QString stored_job() const
    {
        return AppSettings().get_string(QStringLiteral("session/last"));
    }
    // ASSERT_TRUE returns from the function it stands in, which here is settle() and not the test:
    // on a timeout the failure is recorded, but the calling test carries on with its next line.
    void settle() { ASSERT_TRUE(wait_until([&] { return view().background_idle(); }, 20000)); }
    // A paired photo's item reads "✓ DSC_77.jpg" and an unpaired one "DSC_77.jpg", so both forms
    // are accepted and callers pass the bare file name. The result is -1 for a photo that is not
    // listed, and QListWidget::item(-1) is null.
    int tray_index(const QString& name)
    {
        for (int i = 0; i < view().tray()->count(); ++i) {
            QString t = view().tray()->item(i)->text();
            if (t == name || t == QStringLiteral("✓ ") + name)
                return i;
        }
        return -1;
    }

    // Declared before the view so that it is destroyed after it: members go in reverse order, and
    // the view holds paths into this folder.
    kvr::test::TempDir m_dir;
    std::unique_ptr<ImportPairDialog> m_view;
};

TEST_F(ImportPairTest, LoadsTheWorkbookIntoTheGridAndKeepsItWhenAnotherFailsToRead)
{
    EXPECT_TRUE(view().guide()->isVisible());
    const fs::path wb = m_dir / "inventory.xlsx";
    // The 2 asks for two hidden assets on top of the listed ones. They must not reach the grid,
    // which has 3 rows, but the workbook label has to count them.
    write_inventory(wb, kAssets, 2);
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));

    QTableWidget* grid = view().grid();
    ASSERT_EQ(grid->rowCount(), 3);
    EXPECT_FALSE(view().guide()->isVisible());
    EXPECT_TRUE(view().edit_excel_button()->isVisible());
    EXPECT_EQ(view().workbook_label()->text(),
              QStringLiteral("inventory.xlsx   (2 hidden assets excluded)"));
    // Rows are looked up by asset number and not by position, so the checks don't depend on the
    // order in which the grid shows the assets.
    const int r = view().row_of_asset(QStringLiteral("101"));
    ASSERT_GE(r, 0);
    // With no photo added yet, the cell falls back to the photo name written in the workbook. The
    // same name is kept under WorkbookPhotoRole, apart from the displayed text, so it is still
    // there when a paired photo takes over the cell.
    EXPECT_EQ(view().photo_cell(r), QStringLiteral("IR_0001"));
    EXPECT_EQ(grid->item(r, ImportPairDialog::ColInclude)->data(ImportPairDialog::WorkbookPhotoRole),
              QStringLiteral("IR_0001"));
    // The index of the asset in workbook order, counted from 0. It is stored with the item and is
    // separate from the grid row r.
    EXPECT_EQ(grid->item(r, ImportPairDialog::ColInclude)->data(ImportPairDialog::RowIndexRole), 0);
    EXPECT_TRUE(view().row_ticked(r));
    // Severity 9 is coloured; text that is no number keeps the default look.
    EXPECT_NE(grid->item(r, ImportPairDialog::ColSeverity)->background().style(), Qt::NoBrush);
    const int text_row = view().row_of_asset(QStringLiteral("103"));
    EXPECT_EQ(grid->item(text_row, ImportPairDialog::ColSeverity)->background().style(), Qt::NoBrush);
    EXPECT_THAT(view().status_label()->text().toStdString(),
                HasSubstr("3 of 3 assets included in the report"));

    // A file that is not a workbook: the reader's message, the old grid stays.
    const fs::path bad = m_dir / "broken.xlsx";
    kvr::test::write_file(bad, "not a zip at all");
    // Armed before the load because the box comes up inside load_excel_path(): once that call has
    // returned, the box has been shown and answered, which is why the next check needs no waiting.
    auto box = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(view().load_excel_path(qstr(bad), false));
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, QStringLiteral("Could not read workbook"));
    EXPECT_THAT(box->text.toStdString(), HasSubstr("broken.xlsx"));
    EXPECT_EQ(view().grid()->rowCount(), 3);
    // The path must stay with the rows: a grid of inventory.xlsx with the path of broken.xlsx
    // would save and build a job from the wrong file.
    EXPECT_EQ(view().workbook_path(), qstr(wb));
}

// The empty grid's guide is read on the grid's field colour: its heading is
// in the theme's text colour, in either theme and after a switch while open.
TEST_F(ImportPairTest, TheEmptyGuideHeadingIsInTheThemesTextColour)
{
    struct Case {
        const char* theme;
        const Palette* palette;
    };
    // Both themes run on the same open view, so the second round also covers a switch from dark to
    // light while the guide is showing.
    for (const Case c : {Case{"Dark", &DARK}, Case{"Light", &LIGHT}}) {
        SCOPED_TRACE(c.theme);
        AppSettings().set(QStringLiteral("appearance/theme"), QString::fromLatin1(c.theme));
        apply_theme(*qApp);
        // Lets the style change reach the widgets before the grid is grabbed; without it the
        // picture could still show the previous theme.
        QApplication::processEvents();
        const QImage shot = view().grid()->grab().toImage();
        const QColor ink(c.palette->text);
        // Below the header row, whose captions are in the text colour too.
        const int header = view().grid()->horizontalHeader()->height() + 4;
        // Counts pixels within 40 of the theme's text colour, since smoothed letter edges blend
        // with the background and match it only roughly. The threshold of 400 needs a whole large
        // heading in that colour, not a few stray pixels.
        const int near_ink = kvr::test::pixels_near(
            shot, QRect(0, header, shot.width(), shot.height() - header), ink, 40);
        // "Build your first report in 3 steps", bold at 19 px.
        EXPECT_GT(near_ink, 400);
    }
    // The style sheet belongs to the application, which all tests of this program share, so it is
    // taken off again for the tests that follow.
    qApp->setStyleSheet(QString());
}

// Follows one job through automatic pairing, a refused pairing, a move by hand, a removal and a
// return. Each stage starts from the state the one before it left, so the order of the blocks
// matters.
TEST_F(ImportPairTest, PairsByHandRefusesPlainPhotosAndForgetsRemovedOnes)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "001_IR_0001.jpg");
    write_photo(m_dir / "DSC_77.jpg", "102.0");  // the camera typed the number as a decimal
    write_photo(m_dir / "flat.jpg", {}, synth::RawFormat::None);
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    auto told = answer_next_box(QStringLiteral("OK"));
    // DSC_77.jpg is passed twice on purpose: four paths go in and three photos must come out.
    view().add_photo_paths({qstr(m_dir / "001_IR_0001.jpg"), qstr(m_dir / "DSC_77.jpg"),
                            qstr(m_dir / "flat.jpg"), qstr(m_dir / "DSC_77.jpg")});
    settle();
    // The automatic pairing says so too, as pairing by hand does.
    ASSERT_TRUE(wait_until([&] { return told->shown; }));
    EXPECT_EQ(told->title, QStringLiteral("Photo not paired"));
    EXPECT_THAT(told->text.toStdString(),
                HasSubstr("flat.jpg can't go into the report: it holds no temperature data (a plain "
                          "photo, not a radiometric thermal image)."));

    EXPECT_EQ(view().photos().size(), 3) << "a path added twice is listed once";
    // These row numbers are taken once and used to the end of the test, which holds only while the
    // grid is neither reloaded nor sorted.
    const int r101 = view().row_of_asset(QStringLiteral("101"));
    const int r102 = view().row_of_asset(QStringLiteral("102"));
    const int r103 = view().row_of_asset(QStringLiteral("103"));
    // The grid names the photo each asset got, and says how in its tooltip.
    EXPECT_EQ(view().photo_cell(r101), QStringLiteral("001_IR_0001.jpg"));
    EXPECT_EQ(view().photo_cell(r102), QStringLiteral("DSC_77.jpg"));
    EXPECT_THAT(view().grid()->item(r102, ImportPairDialog::ColPhoto)->toolTip().toStdString(),
                HasSubstr("paired by asset number"));
    EXPECT_EQ(view().photo_cell(r103), QString());
    EXPECT_EQ(view().tray()->item(tray_index(QStringLiteral("DSC_77.jpg")))->text(),
              QStringLiteral("✓ DSC_77.jpg"));
    // The plain photo is counted apart, not among the unpaired ones.
    EXPECT_THAT(view().status_label()->text().toStdString(),
                HasSubstr("2 of 2 photos paired: 1 by photo name, 1 by asset number"));
    // The counts add up to the three photos in the tray: two that can be paired and are, and one
    // plain photo. Had flat.jpg been counted with the others, the line would read "2 of 3".
    EXPECT_THAT(view().status_label()->text().toStdString(),
                HasSubstr("1 photo has no temperature data (plain photos, left out of the report)"));
    QListWidgetItem* flat = view().tray()->item(tray_index(QStringLiteral("flat.jpg")));
    ASSERT_NE(flat, nullptr);
    EXPECT_THAT(flat->toolTip().toStdString(), HasSubstr("No radiometric data"));

    // By hand, a plain photo is refused and says why; nothing changes.
    view().grid()->item(r103, ImportPairDialog::ColInclude)->setCheckState(Qt::Unchecked);
    auto box = answer_next_box(QStringLiteral("OK"));
    EXPECT_FALSE(view().pair_row_with_photo(r103, qstr(m_dir / "flat.jpg")));
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, QStringLiteral("Photo not paired"));
    EXPECT_THAT(box->text.toStdString(), HasSubstr("flat.jpg can't go into the report"));
    // Checks the pairing itself and not just the box: the refusal must leave the photo without a
    // row.
    EXPECT_FALSE(view().pairing_of(qstr(m_dir / "flat.jpg")).row);

    // A radiometric photo moves to the row it is paired with by hand: a
    // photo goes with one asset, as in the report.
    EXPECT_TRUE(view().pair_row_with_photo(r103, qstr(m_dir / "001_IR_0001.jpg")));
    // The move has two sides. Asset 103 gains the photo, and asset 101, which had it by photo
    // name, loses it and shows the workbook's own text in italics, so the photo is never counted
    // for two assets.
    EXPECT_EQ(view().photo_cell(r103), QStringLiteral("001_IR_0001.jpg"));
    EXPECT_TRUE(view().row_ticked(r103)) << "pairing ticks the row";
    EXPECT_EQ(view().photo_cell(r101), QStringLiteral("IR_0001")) << "the workbook's own name again";
    EXPECT_TRUE(view().grid()->item(r101, ImportPairDialog::ColPhoto)->font().italic());
    EXPECT_EQ(view().pairing_of(qstr(m_dir / "001_IR_0001.jpg")).by, report::PairedBy::Manual);
    EXPECT_THAT(view().status_label()->text().toStdString(), HasSubstr("1 by hand"));
    // The request carries only pairs made by hand, so DSC_77.jpg, paired by asset number, is
    // absent. The key 2 is the workbook index of asset 103, counted from 0, and the file name is
    // in lower case.
    EXPECT_EQ(view().build_request().links,
              (std::map<int, QString>{{2, QStringLiteral("001_ir_0001.jpg")}}));

    // Removing the photo with Delete forgets the pairing by hand; brought
    // back, it pairs by its name again.
    view().activateWindow();
    // Key presses depend on focus, and a widget gets focus only in the active window, so the
    // window has to be active before the Delete key is sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    view().tray()->clearSelection();
    view().tray()->item(tray_index(QStringLiteral("001_IR_0001.jpg")))->setSelected(true);
    view().tray()->setFocus();
    QTest::keyClick(view().tray(), Qt::Key_Delete);
    EXPECT_EQ(view().photos().size(), 2);
    EXPECT_EQ(view().photo_cell(r103), QString());
    EXPECT_TRUE(view().row_ticked(r103)) << "rows stay ticked";
    // Adding the photo again has to start from nothing. If the pairing by hand had survived the
    // removal, the photo would return to asset 103 and the request would hold a link again.
    view().add_photo_paths({qstr(m_dir / "001_IR_0001.jpg")});
    settle();
    EXPECT_EQ(view().photo_cell(r101), QStringLiteral("001_IR_0001.jpg"));
    EXPECT_EQ(view().pairing_of(qstr(m_dir / "001_IR_0001.jpg")).by, report::PairedBy::PhotoName);
    EXPECT_TRUE(view().build_request().links.empty());
}

// Plain photos are named when the automatic pairing meets them, once each
// while they stay in the tray; a photo taken out and added again is named
// again.
TEST_F(ImportPairTest, AutomaticPairingNamesPlainPhotosOnce)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "IR_0001.jpg");
    write_photo(m_dir / "phone.jpg", {}, synth::RawFormat::None);
    // Carries asset number 102 but no temperature data, so it shows that being plain outranks a
    // matching number.
    write_photo(m_dir / "copy.jpg", "102", synth::RawFormat::None);
    write_photo(m_dir / "DSC_9.jpg", "103");
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));

    // Two plain photos in one batch share a single box with a plural title and one bullet each;
    // the radiometric IR_0001.jpg is not part of the count.
    auto both = answer_next_box(QStringLiteral("OK"));
    view().add_photo_paths({qstr(m_dir / "IR_0001.jpg"), qstr(m_dir / "phone.jpg"), qstr(m_dir / "copy.jpg")});
    settle();
    ASSERT_TRUE(wait_until([&] { return both->shown; }));
    EXPECT_EQ(both->title, QStringLiteral("Photos not paired"));
    EXPECT_THAT(both->text.toStdString(), HasSubstr("2 photos can't go into the report"));
    EXPECT_THAT(both->text.toStdString(), HasSubstr("• phone.jpg"));
    EXPECT_THAT(both->text.toStdString(), HasSubstr("• copy.jpg"));
    EXPECT_FALSE(view().pairing_of(qstr(m_dir / "copy.jpg")).row) << "its asset number does not pair it";

    // This answerer is expected to find nothing. Adding DSC_9.jpg pairs the tray again with
    // phone.jpg and copy.jpg still in it, and neither may be named a second time.
    auto quiet = answer_next_box(QStringLiteral("OK"), {}, 1500);
    view().add_photo_paths({qstr(m_dir / "DSC_9.jpg")});
    settle();
    // The condition never holds, so this runs for the full 1700 ms, longer than the 1500 ms the
    // answerer was given. Ending earlier would miss a late box, and would leave this answerer free
    // to take the box expected below.
    wait_until([] { return false; }, 1700);  // until its answerer gives up
    EXPECT_FALSE(quiet->shown) << quiet->text.toStdString();

    view().tray()->clearSelection();
    view().tray()->item(tray_index(QStringLiteral("phone.jpg")))->setSelected(true);
    view().remove_selected_photos();
    auto again = answer_next_box(QStringLiteral("OK"));
    view().add_photo_paths({qstr(m_dir / "phone.jpg")});
    settle();
    ASSERT_TRUE(wait_until([&] { return again->shown; }));
    EXPECT_EQ(again->title, QStringLiteral("Photo not paired"));
    EXPECT_THAT(again->text.toStdString(), HasSubstr("phone.jpg can't go into the report"));
    // copy.jpg never left the tray, so only the photo that was removed and added again may be
    // named.
    EXPECT_THAT(again->text.toStdString(), ::testing::Not(HasSubstr("copy.jpg")));
}

// The tray and the report build pair through one rule; every photo of a
// job with each way of pairing is asked of both.
TEST_F(ImportPairTest, TheTrayPairsEveryPhotoAsTheBuildDoes)
{
    // Asset 102 and the yard assets name no photo in the workbook, so they can be reached only by
    // number, label or hand. Asset 103 names its photo with a folder and an upper-case extension,
    // which must still match IR_0003.jpg.
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, {
                            {"101", "Boiler room", "LP-1", "IR_0001", "9"},
                            {"102", "Main room", "MCC-2", "", "2"},
                            {"103", "Roof", "RTU-3", "DCIM\\IR_0003.JPG", "4"},
                            {"104", "Yard", "TX-1", "", "5"},
                            {"105", "Yard", "TX-2", "", "5"},
                        });
    struct Case {
        const char* photo;
        const char* asset;    // the camera's asset number
        const char* label;    // the camera's "Label" field
        const char* sidecar;  // the analyzer's sidecar, or null
        bool radiometric;
        const char* by_hand;  // asset paired by hand, or null
        const char* want;     // asset it pairs with, "" for none
        report::PairedBy rule;
    };
    // The rows also fix which source wins. DSC_3.jpg says 101 in the camera and 104 in the
    // sidecar, and goes to 104. DSC_4.jpg says 101 but is paired by hand, and goes to 105. " mcc-2
    // " finds label MCC-2 in spite of blanks and case. IR_0001.jpg matches asset 101 by name, yet
    // stays unpaired because it is plain.
    const Case cases[] = {
        {"001_IR_0001.jpg", "", "", nullptr, true, nullptr, "101", report::PairedBy::PhotoName},
        {"IR_0003.jpg", "", "", nullptr, true, nullptr, "103", report::PairedBy::PhotoName},
        {"DSC_1.jpg", "102.0", "", nullptr, true, nullptr, "102", report::PairedBy::AssetNumber},
        {"DSC_2.jpg", "", " mcc-2 ", nullptr, true, nullptr, "102", report::PairedBy::Label},
        {"DSC_3.jpg", "101", "", R"({"Asset No.": "104"})", true, nullptr, "104",
         report::PairedBy::AssetNumber},
        {"DSC_4.jpg", "101", "", nullptr, true, "105", "105", report::PairedBy::Manual},
        {"IR_0001.jpg", "", "", nullptr, false, nullptr, "", report::PairedBy::None},
        {"DSC_5.jpg", "999", "Nowhere", nullptr, true, nullptr, "", report::PairedBy::None},
    };
    QStringList paths;
    for (const Case& c : cases) {
        synth::FlirPhotoDesc desc;
        desc.width = 40;
        desc.height = 30;
        // A plain slope of temperatures, from 20.0 in the first pixel to 20 + 39 × 0.5 + 29 × 0.1
        // = 42.4 in the last. The values play no part in pairing.
        desc.field = [](int x, int y) { return 20.0 + x * 0.5 + y * 0.1; };
        desc.raw_format = c.radiometric ? synth::RawFormat::Png : synth::RawFormat::None;
        // An empty string means that the camera wrote no such field, so the annotation is left out
        // and not written with an empty value.
        if (*c.asset)
            desc.annotations.push_back({"Asset No.", c.asset});
        if (*c.label)
            desc.annotations.push_back({"Label", c.label});
        synth::write_flir_jpeg(desc, m_dir / c.photo);
        // Written before the photos are added, so that the sidecar is in place when the view reads
        // each photo's keys.
        if (c.sidecar)
            kvr::test::write_file(analyzer::annotation_sidecar(m_dir / c.photo), c.sidecar);
        paths << qstr(m_dir / c.photo);
    }
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    auto plain = answer_next_box(QStringLiteral("OK"));
    view().add_photo_paths(paths);
    settle();
    ASSERT_TRUE(wait_until([&] { return plain->shown; }));
    EXPECT_THAT(plain->text.toStdString(), HasSubstr("IR_0001.jpg can't go into the report"));
    for (const Case& c : cases) {
        // Done after settle(), so the automatic result is already there: DSC_4.jpg first belongs
        // to asset 101 by its number, and the pairing by hand has to override that.
        if (c.by_hand) {
            ASSERT_TRUE(view().pair_row_with_photo(view().row_of_asset(QString::fromUtf8(c.by_hand)),
                                                   qstr(m_dir / c.photo)));
        }
    }

    // The build, given what the view hands it.
    const auto data = report::read_excel(wb);
    report::BuildFindingsOptions options;
    options.log = [](const std::string&) {};
    // Turns the view's map round. The view gives row to photo, while the build wants photo to row,
    // looked up by the file name in lower case. The row is a workbook index in both, so it also
    // fits data.rows.
    for (const auto& [row, photo] : view().build_request().links)
        options.manual_by_photo[photo.toLower().toStdString()] = static_cast<std::size_t>(row);
    std::vector<fs::path> photos;
    for (const Case& c : cases)
        photos.push_back(m_dir / c.photo);
    // Holds an empty asset for a finding without a row. A photo for which the build makes no
    // finding is read as empty too, so "not paired" compares equal whichever way the build
    // expresses it.
    std::map<std::string, std::string> built;  // photo -> asset
    for (const auto& f : report::build_findings(photos, data.rows, options))
        built[f.path.filename().string()] = f.row_index ? data.rows[*f.row_index].kvr : "";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.photo);
        // Three things have to agree for each photo: the tray's pairing with the expected asset
        // and rule, the build's asset with the tray's, and the check mark in the tray with whether
        // there is a pairing at all.
        const report::Pairing tray = view().pairing_of(qstr(m_dir / c.photo));
        const std::string tray_asset = tray.row ? data.rows[*tray.row].kvr : "";
        EXPECT_EQ(tray_asset, c.want);
        EXPECT_EQ(tray.by, c.rule);
        const auto it = built.find(c.photo);
        EXPECT_EQ(it == built.end() ? std::string() : it->second, tray_asset) << "the build differs";
        EXPECT_EQ(view().tray()->is_marked(qstr(m_dir / c.photo)), !tray_asset.empty());
    }
    // Two photos went to asset 102; the grid names both.
    EXPECT_EQ(view().photo_cell(view().row_of_asset(QStringLiteral("102"))),
              QStringLiteral("DSC_1.jpg, DSC_2.jpg"));
}

// A click on a photo selects its asset, and a row chosen in the grid selects
// its photos; a right click leaves the row selected for pairing by hand.
TEST_F(ImportPairTest, APhotoAndItsAssetSelectEachOther)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "DSC_77.jpg", "102");
    write_photo(m_dir / "IR_0001.jpg");
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    view().add_photo_paths({qstr(m_dir / "DSC_77.jpg"), qstr(m_dir / "IR_0001.jpg")});
    settle();
    const int r102 = view().row_of_asset(QStringLiteral("102"));
    const int r101 = view().row_of_asset(QStringLiteral("101"));

    QListWidget* tray = view().tray();
    // The rectangle is in the coordinates of the list's viewport, so the clicks are sent to
    // viewport() and not to the list itself.
    const QRect rect = tray->visualItemRect(tray->item(tray_index(QStringLiteral("DSC_77.jpg"))));
    QTest::mouseClick(tray->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_EQ(view().grid()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view().grid()->selectionModel()->selectedRows().front().row(), r102);

    view().grid()->setFocus();
    // Goes the other way, from grid to tray. The photo selected so far is DSC_77.jpg, so exactly
    // one selected item named IR_0001.jpg shows that the old selection was replaced and not
    // extended.
    view().grid()->setCurrentCell(r101, ImportPairDialog::ColAsset);
    ASSERT_EQ(tray->selectedItems().size(), 1);
    EXPECT_EQ(PhotoTray::file_name(tray->selectedItems().front()), QStringLiteral("IR_0001.jpg"));

    // A right click on another photo keeps row 101 selected for pairing.
    QTest::mouseClick(tray->viewport(), Qt::RightButton, {}, rect.center());
    ASSERT_FALSE(view().grid()->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(view().grid()->selectionModel()->selectedRows().front().row(), r101);
}

TEST(PhotoKeys, FirstAssetFieldWinsInTheFixedOrder)
{
    // Traces of the rule: " 17 " is trimmed to 17; "KVR Infrared No." beats "KVR" though it comes
    // second in the tags, so 4 wins over 9; an empty "Asset No." lets "Asset Number" supply 8; the
    // bare number 12 is read as text; a label such as "Notes" is no asset field. Only the presence
    // of RawThermalImage makes a photo radiometric. Broken or empty input gives empty keys.
    const struct {
        const char* json;
        const char* asset;
        bool radiometric;
    } cases[] = {
        {R"j([{"Label0":"Asset No.","Value0":" 17 ","RawThermalImage":"(Binary data)"}])j", "17", true},
        {R"j([{"Label0":"KVR","Value0":"9","Label1":"KVR Infrared No.","Value1":"4"}])j", "4", false},
        {R"j([{"Label0":"Asset No.","Value0":"","Label1":"Asset Number","Value1":"8"}])j", "8", false},
        {R"j([{"Label3":"Notes","Value3":"hot"}])j", "", false},
        {R"j([{"Label0":"KVR","Value0":12}])j", "12", false},
        {"not json", "", false},
        {"[]", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const PhotoKeys keys = keys_from_tags(QByteArray(c.json));
        EXPECT_EQ(keys.asset, QString::fromUtf8(c.asset));
        EXPECT_EQ(keys.radiometric, c.radiometric);
    }
}

// One ExifTool request for many photos leaves out the files ExifTool cannot
// read; every answer must still land on its own photo.
TEST(PhotoKeys, ManyPhotosInOneRequestAnswerAsEachAlone)
{
    // The names include a blank and a letter outside ASCII, so a path that is split or wrongly
    // encoded on its way to the reader shows up as a missing answer.
    kvr::test::TempDir dir;
    write_photo(dir / "a.jpg", "101");
    write_photo(dir / "b c.jpg", "102");
    QImage(32, 24, QImage::Format_RGB32).save(qstr(dir / "plain.jpg"));
    write_photo(dir / "ünnamed.jpg");
    write_photo(dir / "d.jpg", "104");
    // missing.jpg is never written and stands near the front on purpose. If answers were matched
    // by position, everything behind the gap would move up one place, and asset 102 of "b c.jpg"
    // would land on plain.jpg.
    const struct {
        const char* name;
        const char* asset;
        bool radiometric;
    } cases[] = {
        {"a.jpg", "101", true},
        {"missing.jpg", "", false},
        {"plain.jpg", "", false},
        {"b c.jpg", "102", true},
        {"ünnamed.jpg", "", true},
        {"d.jpg", "104", true},
    };
    QStringList photos;
    for (const auto& c : cases)
        photos << qstr(dir / c.name);
    const std::vector<PhotoKeys> keys = extract_keys(photos);
    // One entry for each path asked for, in the same order, including files that could not be
    // read. The loop below relies on this when it uses one index for both lists.
    ASSERT_EQ(keys.size(), std::size(cases));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(keys[i].asset, QString::fromUtf8(cases[i].asset));
        EXPECT_EQ(keys[i].radiometric, cases[i].radiometric);
        // The overload for a single photo is the yardstick: asking for many at once may be faster
        // but must not change an answer.
        const PhotoKeys alone = extract_keys(photos[static_cast<qsizetype>(i)]);
        EXPECT_EQ(keys[i].asset, alone.asset);
        EXPECT_EQ(keys[i].radiometric, alone.radiometric);
    }
}

// ExifTool failing is not the photos' fault: they are neither called plain
// photos nor dropped from the pairing; the status line says what went wrong.
// FLIR photos are read in-process; a JPEG that reader leaves to ExifTool
// takes its batch there. In a fresh process whose ExifTool can't be found,
// so the other tests keep theirs.
TEST_F(ImportPairTest, PhotosExifToolCannotReadAreUnknownNotPlain)
{
    // In this style GoogleTest starts the test program again for the child and runs this test from
    // its beginning. The child therefore has its own fixture, and no ExifTool that an earlier test
    // may have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "001_IR_0001.jpg");
    QImage(32, 24, QImage::Format_RGB32).save(qstr(m_dir / "plain.jpg"));
    // An empty folder that becomes the child's whole PATH, so a search for ExifTool there finds
    // nothing.
    const fs::path no_tools = m_dir / "no-tools";
    fs::create_directories(no_tools);
    // The statement runs in the child, whose failed expectations would not reach the parent.
    // Results are therefore gathered in ok, with "&& ok" last so that each step runs even after an
    // earlier one failed, and become the exit code. The status line goes to stderr because that is
    // the text the pattern is matched against.
    EXPECT_EXIT(
        {
            ::setenv("PATH", no_tools.c_str(), 1);
            const std::vector<PhotoKeys> keys = extract_keys(QStringList{qstr(m_dir / "plain.jpg")});
            bool ok = keys.size() == 1 && !keys[0].plain() && !keys[0].unread.isEmpty();
            ok = view().load_excel_path(qstr(wb), false) && ok;
            auto told = answer_next_box(QStringLiteral("OK"), {}, 3000);
            view().add_photo_paths({qstr(m_dir / "001_IR_0001.jpg"), qstr(m_dir / "plain.jpg")});
            ok = wait_until([&] { return view().background_idle(); }, 20000) && ok;
            const QString status = view().status_label()->text();
            std::fprintf(stderr, "%s\n", status.toStdString().c_str());
            // No box calling them plain photos; the FLIR one still pairs by
            // its file name.
            ok = ok && !told->shown && !status.contains(QStringLiteral("no temperature data")) &&
                 view().photo_cell(view().row_of_asset(QStringLiteral("101"))) == QStringLiteral("001_IR_0001.jpg");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "1 of 2 photos paired.*2 photos could not be read, so they pair by file name only: .*ExifTool");
}

// Asset 101 is the control row: the filter hides it, so the "None" and "All" buttons must leave
// its tick alone while 102 and 103 follow them.
TEST_F(ImportPairTest, FilterAndBulkIncludeChangeOnlyVisibleRows)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    const int r101 = view().row_of_asset(QStringLiteral("101"));
    const int r102 = view().row_of_asset(QStringLiteral("102"));
    const int r103 = view().row_of_asset(QStringLiteral("103"));

    // Typed with blanks around it and in capitals, so the filter has to trim and ignore case to
    // match "Main panel room" and "Panel RTU-3". One match is in the room and the other in the
    // label, so both columns are searched.
    QTest::keyClicks(view().filter_box(), QStringLiteral(" PANEL "));
    EXPECT_TRUE(view().grid()->isRowHidden(r101));
    EXPECT_FALSE(view().grid()->isRowHidden(r102)) << "room 'Main panel room'";
    EXPECT_FALSE(view().grid()->isRowHidden(r103)) << "label 'Panel RTU-3'";

    // "None", "All", "None" makes every press change something: each step starts from the opposite
    // state in the two visible rows.
    const struct {
        const char* button;
        bool t101, t102, t103;
    } steps[] = {
        {"None", true, false, false},
        {"All", true, true, true},
        {"None", true, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.button);
        // The buttons have no accessor, so they are found by their caption; renaming one would
        // make its step press nothing and fail on the ticks.
        for (QPushButton* b : view().findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8(step.button))
                QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(view().row_ticked(r101), step.t101);
        EXPECT_EQ(view().row_ticked(r102), step.t102);
        EXPECT_EQ(view().row_ticked(r103), step.t103);
    }
    // All rows have to be visible again, because the bulk choice below is, like the buttons,
    // limited to what the filter shows.
    view().filter_box()->clear();
    write_photo(m_dir / "001_IR_0001.jpg");
    write_photo(m_dir / "other.jpg");
    view().add_photo_paths({qstr(m_dir / "001_IR_0001.jpg"), qstr(m_dir / "other.jpg")});
    settle();
    view().grid()->item(r102, ImportPairDialog::ColInclude)->setCheckState(Qt::Unchecked);
    // Only asset 101 has a photo in the tray, so the result is 1 of 3. other.jpg pairs with
    // nothing and must not tick any row.
    view().bulk_include(ImportPairDialog::Bulk::WithPhotos);
    EXPECT_TRUE(view().row_ticked(r101)) << "paired by the workbook's photo name";
    EXPECT_FALSE(view().row_ticked(r102));
    EXPECT_FALSE(view().row_ticked(r103)) << "named no photo";
    EXPECT_THAT(view().status_label()->text().toStdString(), HasSubstr("1 of 3 assets included"));
}

// Checks the saved job field by field, then opens a second view on the same profile to see that
// the job comes back. The store is read straight after the changes, since a save that waited for
// the event loop would be lost if the program ended there.
TEST_F(ImportPairTest, EveryChangeIsSavedAtOnceAndRestoresExactly)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "DSC_77.jpg", "102");
    write_photo(m_dir / "gone.jpg");
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    view().add_photo_paths({qstr(m_dir / "DSC_77.jpg"), qstr(m_dir / "gone.jpg")});
    settle();
    const int r103 = view().row_of_asset(QStringLiteral("103"));
    const int r101 = view().row_of_asset(QStringLiteral("101"));
    view().pair_row_with_photo(r103, qstr(m_dir / "gone.jpg"));
    view().update_status();
    // A tick, with no event loop turn afterwards: already on disk.
    view().grid()->item(r101, ImportPairDialog::ColInclude)->setCheckState(Qt::Unchecked);
    view().filter_box()->setText(QStringLiteral("room"));
    {
        QSettings disk(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromUtf8(SETTINGS_ORGANISATION),
                       QString::fromUtf8(SETTINGS_APPLICATION));
        const QJsonObject job =
            QJsonDocument::fromJson(disk.value(QStringLiteral("session/last")).toString().toUtf8())
                .object();
        // Either the native or the ini store: read what the application wrote.
        const QJsonObject saved = job.isEmpty()
                                      ? QJsonDocument::fromJson(stored_job().toUtf8()).object()
                                      : job;
        EXPECT_EQ(saved.value("excel").toString(), qstr(wb));
        EXPECT_EQ(saved.value("filter").toString(), QStringLiteral("room"));
        // Ticks are stored by asset number as Qt::CheckState values, 0 for unticked and 2 for
        // ticked. Keying by number and not by row lets them survive a workbook whose rows have
        // moved.
        EXPECT_EQ(saved.value("checks").toObject().value("101").toInt(), 0);
        EXPECT_EQ(saved.value("checks").toObject().value("103").toInt(), 2);
        // "pairs" lists every pairing, "manual" only those made by hand. Keeping them apart lets a
        // restore treat asset 102 as automatic, free to change, and asset 103 as the user's own
        // choice.
        EXPECT_EQ(saved.value("pairs").toObject().value("103").toString(), QStringLiteral("gone.jpg"));
        EXPECT_EQ(saved.value("pairs").toObject().value("102").toString(), QStringLiteral("DSC_77.jpg"));
        EXPECT_EQ(saved.value("manual").toObject().value("103").toString(), QStringLiteral("gone.jpg"));
        EXPECT_FALSE(saved.value("manual").toObject().contains("102")) << "paired by asset number";
        EXPECT_EQ(saved.value("photos").toArray().size(), 2);
    }
    const QString saved_text = stored_job();
    // The first view has to be gone before the second opens, as at a real restart; two views would
    // otherwise write to the same saved job.
    m_view.reset();

    // The next start: the summary counts saved photos, the restore shows
    // the same ticks, pairs and filter.
    fs::remove(m_dir / "gone.jpg");
    ImportPairDialog next;
    const auto summary = next.saved_session_summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->workbook_name, QStringLiteral("inventory.xlsx"));
    EXPECT_EQ(summary->photo_count, 2);
    ASSERT_TRUE(next.restore_last_session());
    ASSERT_TRUE(wait_until([&] { return next.background_idle(); }, 20000));
    EXPECT_EQ(next.photos(), QStringList{qstr(m_dir / "DSC_77.jpg")});
    EXPECT_FALSE(next.row_ticked(next.row_of_asset(QStringLiteral("101"))));
    EXPECT_EQ(next.photo_cell(next.row_of_asset(QStringLiteral("103"))), QString())
        << "its photo is gone, so the asset shows none";
    EXPECT_EQ(next.photo_cell(next.row_of_asset(QStringLiteral("102"))), QStringLiteral("DSC_77.jpg"));
    EXPECT_EQ(next.filter_box()->text(), QStringLiteral("room"));
    // The filter "room" has to act on the grid and not just stand in the box: asset 103 is hidden,
    // asset 101 stays visible.
    EXPECT_TRUE(next.grid()->isRowHidden(next.row_of_asset(QStringLiteral("103")))) << "filter applied";
    EXPECT_FALSE(next.grid()->isRowHidden(next.row_of_asset(QStringLiteral("101"))));
    (void)saved_text;
}

TEST_F(ImportPairTest, SavedJobsThatCannotBeResumedAreNotOffered)
{
    // Covers each stage at which resuming can stop: no text, text that is not JSON, JSON that is
    // not an object, and a well-formed job whose workbook no longer exists.
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"empty", QString()},
        {"corrupt", QStringLiteral("{\"excel\": ")},
        {"workbook gone", QStringLiteral("{\"excel\":\"") + qstr(m_dir / "nope.xlsx") +
                              QStringLiteral("\",\"photos\":[]}")},
        {"not an object", QStringLiteral("[1,2]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings().set(QStringLiteral("session/last"), c.text);
        // The offer and the restore are asked separately and must agree; a job that is offered but
        // can't be restored would lead the user into a dead end. The grid has to stay empty, since
        // the view is reused for the next case.
        EXPECT_FALSE(view().saved_session_summary());
        EXPECT_FALSE(view().restore_last_session());
        EXPECT_EQ(view().grid()->rowCount(), 0);
    }
}

TEST_F(ImportPairTest, FollowsAWorkbookSavedByReplaceAndSaysWhenItIsGone)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    // Shorter delays than the program normally needs, so that the reloads below happen well within
    // their 4000 ms limits.
    view().watch().set_delays({50, 20});
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    const int r102 = view().row_of_asset(QStringLiteral("102"));
    // This tick is the user's own change, and must outlast the reload that replaces all rows.
    view().grid()->item(r102, ImportPairDialog::ColInclude)->setCheckState(Qt::Unchecked);

    // Saved while a build runs: the due reload waits until the build is over.
    view().set_build_active(true);
    auto more = kAssets;
    more.push_back({"104", "Yard", "TX-1", "", "1"});
    write_inventory(wb, more);
    // Waits until the reload has come due and been put off at least twice. Without this, a grid
    // that still has 3 rows could simply mean that the save had not been noticed yet.
    ASSERT_TRUE(wait_until([&] { return view().watch().held_waits() >= 2; }, 4000));
    EXPECT_EQ(view().grid()->rowCount(), 3);
    view().set_build_active(false);
    ASSERT_TRUE(wait_until([&] { return view().grid()->rowCount() == 4; }, 4000));
    EXPECT_FALSE(view().row_ticked(view().row_of_asset(QStringLiteral("102")))) << "ticks kept";
    // An asset that is new in the workbook has no earlier tick to keep, so it arrives ticked like
    // the rows of a first load.
    EXPECT_TRUE(view().row_ticked(view().row_of_asset(QStringLiteral("104"))));
    EXPECT_THAT(view().status_label()->text().toStdString(),
                HasSubstr("(asset list refreshed from Excel)"));

    // A second save by replace is followed too (the watch was re-added).
    more.push_back({"105", "Yard", "TX-2", "", "1"});
    // Replacing a file ends a watch on the old one, so a view that did not watch the path again
    // would see the first save and miss this one.
    write_inventory(wb, more);
    ASSERT_TRUE(wait_until([&] { return view().grid()->rowCount() == 5; }, 4000));

    // A save the reader cannot take: the box says why, and the status line
    // that the grid still shows the earlier rows.
    auto box = answer_next_box(QStringLiteral("OK"));
    kvr::test::write_file(m_dir / "half.tmp", "half-written, not a zip");
    // The rename puts the broken file in place in one step, as programs do that save by replacing,
    // so the reader meets finished content that is wrong and not a file still being written.
    fs::rename(m_dir / "half.tmp", wb);
    ASSERT_TRUE(wait_until([&] { return box->shown; }, 4000));
    EXPECT_EQ(box->title, QStringLiteral("Could not read workbook"));
    // Waited for separately, because the status line can change only after the box has been
    // answered and the failed reload has run to its end.
    ASSERT_TRUE(wait_until(
        [&] { return view().status_label()->text().contains(QStringLiteral("not refreshed from Excel")); },
        4000));
    EXPECT_EQ(view().grid()->rowCount(), 5);

    // Moves the workbook away with nothing put in its place. Unlike the broken save this opens no
    // box here: the label and the status line report it, and the 5 rows stay usable.
    fs::rename(wb, m_dir / "renamed.xlsx");
    ASSERT_TRUE(wait_until(
        [&] { return view().status_label()->text().contains(QStringLiteral("moved or deleted")); },
        4000));
    EXPECT_EQ(view().grid()->rowCount(), 5) << "rows stay as loaded";
    EXPECT_THAT(view().workbook_label()->text().toStdString(), HasSubstr("moved or deleted"));
}

TEST_F(ImportPairTest, NewJobAsksWhatItClearsAndNoKeepsEverything)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"})
        write_photo(m_dir / n);
    view().add_photo_paths({qstr(m_dir / "a.jpg"), qstr(m_dir / "b.jpg"), qstr(m_dir / "c.jpg")});

    // Button captions include the mnemonic sign, so the text to match is "&No" and not "No".
    auto box = answer_next_box(QStringLiteral("&No"));
    view().new_job();
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, QStringLiteral("Start a new job?"));
    EXPECT_THAT(box->text.toStdString(),
                HasSubstr("Clear 3 photos to start a report for a new client?"));
    // "No" is the default, so pressing Enter without reading keeps the job.
    EXPECT_EQ(box->default_button, QStringLiteral("&No"));
    EXPECT_EQ(view().photos().size(), 3);

    settle();
    view().tray()->clearSelection();
    // Removes the second and third photo and leaves one, so the next question has to use the
    // singular "1 photo" and, with a workbook now loaded, name the asset list as well.
    for (int i = 1; i < 3; ++i)
        view().tray()->item(i)->setSelected(true);
    view().remove_selected_photos();
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    box = answer_next_box(QStringLiteral("&Yes"));
    view().new_job();
    EXPECT_THAT(box->text.toStdString(), HasSubstr("Clear the asset list and 1 photo to start"));
    EXPECT_EQ(view().grid()->rowCount(), 0);
    EXPECT_EQ(view().tray()->count(), 0);
    EXPECT_TRUE(view().guide()->isVisible());
    EXPECT_EQ(view().workbook_label()->text(), QStringLiteral("no file loaded"));
    EXPECT_FALSE(view().edit_excel_button()->isVisible());
    // A new job also has to overwrite the stored one; otherwise the next start would offer the job
    // that was just cleared.
    EXPECT_EQ(stored_job(), QString()) << "the empty job is saved as empty text";
}

// "Edit in Excel" opens the workbook with the desktop's program for it, and
// where nothing opens it (no handler on this offscreen desktop) says so and
// names the file, instead of appearing to work.
TEST_F(ImportPairTest, EditInExcelOpensTheWorkbookOrSaysThatNothingDid)
{
    // Three outcomes are checked in turn: no workbook loaded, a program that opens the file, and
    // nothing that opens it.
    auto none = answer_next_box(QStringLiteral("OK"));
    view().edit_in_excel();
    ASSERT_TRUE(none->shown);
    EXPECT_EQ(none->title, QStringLiteral("Edit in Excel"));
    EXPECT_EQ(none->text, QStringLiteral("Load an asset list first."));

    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    {
        kvr::test::UrlRecorder recorder;
        // From here to the matching unset, Qt hands every file link to the recorder's open slot
        // instead of looking for a program.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        auto quiet = answer_next_box(QStringLiteral("OK"), {}, 300);
        view().edit_excel_button()->click();
        // Taken off before the recorder goes out of scope, and because the last part of the test
        // needs a desktop on which nothing handles files.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        ASSERT_EQ(recorder.opened.size(), 1);
        EXPECT_EQ(recorder.opened[0].toLocalFile(), qstr(wb));
        // The guard against a box gives up before the next is armed.
        EXPECT_FALSE(wait_until([&] { return quiet->shown; }, 500));
    }
    auto nothing = answer_next_box(QStringLiteral("OK"));
    view().edit_excel_button()->click();
    ASSERT_TRUE(nothing->shown);
    EXPECT_EQ(nothing->title, QStringLiteral("Could not open the workbook"));
    EXPECT_THAT(nothing->text.toStdString(),
                HasSubstr("No program on this computer opened the workbook"));
    // The path is shown with the platform's own separators, so that the user can copy it into a
    // file manager.
    EXPECT_TRUE(nothing->text.contains(QDir::toNativeSeparators(qstr(wb)))) << nothing->text.toStdString();
}

// The tray's marked pictures have names anyone can work out from the photo's
// path: they live in the program's own folder, which no other user can enter
// or plant a file in, never loose in the shared temporary folder.
// The tray's first picture is decoded at a reduced scale: whatever the
// photo's size and shape, it must be the whole picture shrunk to the icon,
// not a blur of a decode smaller than the icon, nor squashed or cut.
TEST(QuickThumbnail, IsTheWholePictureShrunkToTheIcon)
{
    kvr::test::TempDir tmp;
    // Covers shapes as well as sizes: the usual 4:3, a very wide strip, a portrait, and a photo of
    // only 90 × 60. In each case the icon must keep the photo's proportions.
    const QSize sizes[] = {{640, 480}, {320, 240}, {208, 156}, {150, 100}, {1200, 240}, {240, 320}, {90, 60}};
    for (const QSize size : sizes) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        // Stripes a few icon pixels wide, which a decode below the icon's
        // size smears, over a red left half that a cut or a turn misplaces.
        QImage picture(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                // Scaling to 104 by 78 steps makes the pattern the same for every photo size: x =
                // 320 of 640 and x = 160 of 320 both give u = 52. One wave takes 2π / 1.3, about
                // 4.8 steps, across.
                const double u = 104.0 * x / size.width(), v = 78.0 * y / size.height();
                // The product of sine and cosine lies between -1 and 1, so the value stays within
                // 7 and 247 and needs no clamping; 255 - stripe then lies within 8 and 248.
                const int stripe = int(127 + 120 * std::sin(u * 1.3) * std::cos(v * 0.9));
                picture.setPixel(x, y, qRgb(x < size.width() / 2 ? 230 : 30, stripe, 255 - stripe));
            }
        const QString path = QString::fromStdString((tmp / "photo.jpg").string());
        ASSERT_TRUE(picture.save(path, "JPEG", 95));

        const QImage got = quick_thumbnail(path).image.convertToFormat(QImage::Format_RGB32);
        // The yardstick decodes the photo at full size and shrinks it smoothly afterwards. Both
        // pictures get the same pixel format, so that their channels can be compared directly.
        const QImage want = QImage(path)
                                .scaled(TRAY_ICON_W, TRAY_ICON_H, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_RGB32);
        // Stops here if the sizes differ: the loops below read both pictures at the same
        // coordinates.
        ASSERT_EQ(got.size(), want.size());
        double total = 0;
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x) {
                const QRgb a = got.pixel(x, y), b = want.pixel(x, y);
                total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        // The mean difference per colour channel, out of 255. An exact match can't be asked for,
        // since the two ways of shrinking round differently. For a picture of 104 × 78 there are 3
        // × 8112 = 24336 channel values, so the total has to stay below 97344.
        EXPECT_LT(total / (3.0 * got.width() * got.height()), 4.0);
    }
}

TEST_F(ImportPairTest, MarkedTrayPicturesStayInAPrivateFolder)
{
    write_photo(m_dir / "marked.jpg");
    analyzer::EditorState state;
    // A photo needs a marker to count as edited, and the file examined below belongs to such a
    // photo.
    state.markers = std::vector<analyzer::Marker>{analyzer::Marker::spot(20, 20)};
    ASSERT_TRUE(analyzer::write_state_to_jpeg(m_dir / "marked.jpg", state));
    view().add_photo_paths({qstr(m_dir / "marked.jpg")});
    settle();
    ASSERT_TRUE(view().tray()->item(0)->data(ImportPairDialog::EditedRole).toBool());

    const fs::path png = tray_png_path(qstr(m_dir / "marked.jpg")).toStdString();
    ASSERT_TRUE(fs::is_regular_file(png)) << png;
    // The name is a fixed prefix with 12 hexadecimal digits, so it does not reveal the photo's own
    // name.
    EXPECT_THAT(png.filename().string(), ::testing::MatchesRegex("kvr_tray_[0-9a-f]{12}\\.png"));
    const fs::path shared = fs::path(QDir::tempPath().toStdString());
    EXPECT_NE(png.parent_path(), shared);
    // The folder sits directly in the temporary folder, so the picture is exactly one level down.
    EXPECT_EQ(png.parent_path().parent_path(), shared);
    struct stat st {};
    // lstat() describes the entry itself where stat() would follow a link, so a link to some other
    // folder would fail the directory check.
    ASSERT_EQ(::lstat(png.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real folder, not a link";
    // The mask 07777 keeps the special bits along with the permissions, so the mode must be
    // exactly 0700: full access for the owner, none for group and others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_FALSE(fs::exists(shared / png.filename()));
}

TEST_F(ImportPairTest, MarkedPhotosGetTheBadgeAndCountAsEdited)
{
    write_photo(m_dir / "plain.jpg");
    write_photo(m_dir / "marked.jpg");
    analyzer::EditorState state;
    state.markers = std::vector<analyzer::Marker>{analyzer::Marker::box(10, 10, 40, 30)};
    ASSERT_TRUE(analyzer::write_state_to_jpeg(m_dir / "marked.jpg", state));
    view().add_photo_paths({qstr(m_dir / "plain.jpg"), qstr(m_dir / "marked.jpg")});
    settle();

    // Both item pointers are kept to the end of the test, which works only because a refresh
    // changes the item and does not replace it.
    QListWidgetItem* marked = view().tray()->item(tray_index(QStringLiteral("marked.jpg")));
    QListWidgetItem* plain = view().tray()->item(tray_index(QStringLiteral("plain.jpg")));
    EXPECT_TRUE(marked->data(ImportPairDialog::EditedRole).toBool());
    EXPECT_FALSE(plain->data(ImportPairDialog::EditedRole).toBool());
    EXPECT_THAT(view().status_label()->text().toStdString(), HasSubstr("1 of 2 edited  (1 to go)"));
    EXPECT_TRUE(QFileInfo::exists(tray_png_path(qstr(m_dir / "marked.jpg"))));

    // The badge's blue sits in the top-right corner of the marked icon only.
    auto badge_pixels = [](QListWidgetItem* item) {
        const QImage icon = item->icon().pixmap(TRAY_ICON_W, TRAY_ICON_H).toImage();
        const int r = std::max(12, icon.width() / 6);
        int n = 0;
        for (int y = 3; y < 3 + r; ++y)
            for (int x = icon.width() - 3 - r; x < icon.width() - 3; ++x)
                n += icon.pixelColor(x, y).name() == QStringLiteral("#2e9fde") ? 1 : 0;
        return n;
    };
    EXPECT_GT(badge_pixels(marked), 20);
    EXPECT_EQ(badge_pixels(plain), 0);

    // Saving a first marker elsewhere and refreshing adds the badge in place.
    ASSERT_TRUE(analyzer::write_state_to_jpeg(m_dir / "plain.jpg", state));
    view().refresh_thumbnail(qstr(m_dir / "plain.jpg"));
    settle();
    EXPECT_TRUE(plain->data(ImportPairDialog::EditedRole).toBool());
    EXPECT_THAT(view().status_label()->text().toStdString(), HasSubstr("2 of 2 edited"));
}

TEST_F(ImportPairTest, DropsLoadWorkbooksAndPhotosAndRefuseUnknownFiles)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "DSC_77.jpg", "102");
    kvr::test::write_file(m_dir / "notes.docx", "x");
    auto drop = [&](const std::vector<fs::path>& files) {
        QStringList paths;
        for (const auto& f : files)
            paths << qstr(f);
        return view().drop_files(paths);
    };

    auto box = answer_next_box(QStringLiteral("OK"));
    // One drop with a workbook, a photo and a file of neither kind: the first two are taken, the
    // third is named in a box, and the result is true because something was accepted.
    EXPECT_TRUE(drop({wb, m_dir / "DSC_77.jpg", m_dir / "notes.docx"}));
    // The box may come up after the drop has returned, so it is waited for here and not checked at
    // once.
    ASSERT_TRUE(wait_until([&] { return box->shown; }));
    EXPECT_EQ(box->title, QStringLiteral("Not a workbook or photo"));
    EXPECT_THAT(box->text.toStdString(), HasSubstr("notes.docx"));
    settle();
    EXPECT_EQ(view().workbook_path(), qstr(wb));
    EXPECT_EQ(view().photos(), QStringList{qstr(m_dir / "DSC_77.jpg")});
    EXPECT_EQ(view().photo_cell(view().row_of_asset(QStringLiteral("102"))), QStringLiteral("DSC_77.jpg"));

    box = answer_next_box(QStringLiteral("OK"));
    // With nothing usable in the drop the result is false, but the user is still told why.
    EXPECT_FALSE(drop({m_dir / "notes.docx"}));
    ASSERT_TRUE(wait_until([&] { return box->shown; }));
}

TEST_F(ImportPairTest, EmbeddedViewIgnoresEscapeAndEnterPressesNoButton)
{
    // Stand-alone (the Sample Job's window) with a job loaded: Escape keeps
    // the window and the job.
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    view().grid()->setFocus();
    // Sent to the grid as well as to the window, because a key that the focused widget does not
    // use is passed on to its parent.
    QTest::keyClick(view().grid(), Qt::Key_Escape);
    QTest::keyClick(&view(), Qt::Key_Escape);
    EXPECT_TRUE(view().isVisible());
    EXPECT_EQ(view().grid()->rowCount(), 3);
    view().set_embedded(true);
    QTest::keyClick(&view(), Qt::Key_Escape);
    EXPECT_TRUE(view().isVisible());
    // In a Qt dialog, push buttons are autoDefault unless told otherwise, and Enter would then
    // press one while the user is typing in the filter. Every button is checked, so one added
    // later must switch this off too.
    for (QPushButton* b : view().findChildren<QPushButton*>()) {
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_FALSE(b->isDefault());
        EXPECT_FALSE(b->autoDefault());
    }
}

// ---------------------------------------------------------------- keyboard

TEST_F(ImportPairTest, SpaceTogglesIncludeOnEverySelectedVisibleRow)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    QTableWidget* grid = view().grid();
    const int boiler = view().row_of_asset(QStringLiteral("101"));
    const int panel = view().row_of_asset(QStringLiteral("102"));
    const int roof = view().row_of_asset(QStringLiteral("103"));

    // Each case sets ticks, selection and filter, then presses Space twice. The second press shows
    // that the toggle works from the state the first one left.
    struct Case {
        const char* name;
        std::vector<bool> before;  // rows 101, 102, 103
        std::vector<int> selected;
        int current;               // the only row when nothing is selected
        const char* filter;
        std::vector<bool> after_one, after_two;
    };
    // The rule is that if all affected rows are ticked they are unticked, and otherwise all are
    // ticked. With 101 ticked and 102 not, the first press ticks both and the second unticks both,
    // while 103 is not selected and stays as it was.
    const Case cases[] = {
        {"all ticked: unticked", {true, true, true}, {boiler, roof}, -1, "",
         {false, true, false}, {true, true, true}},
        {"mixed: all ticked first", {true, false, true}, {boiler, panel}, -1, "",
         {true, true, true}, {false, false, true}},
        {"nothing selected: the current row", {true, true, true}, {}, panel, "",
         {true, false, true}, {true, true, true}},
        // "room" leaves the roof out of sight: it keeps its tick.
        {"hidden rows stay", {true, true, true}, {boiler, panel, roof}, -1, "room",
         {false, false, true}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view().filter_box()->setText(QString::fromLatin1(c.filter));
        const int rows[] = {boiler, panel, roof};
        for (int i = 0; i < 3; ++i)
            grid->item(rows[i], ImportPairDialog::ColInclude)
                ->setCheckState(c.before[static_cast<std::size_t>(i)] ? Qt::Checked : Qt::Unchecked);
        grid->clearSelection();
        // NoUpdate moves the current cell without selecting its row. An ordinary setCurrentCell()
        // would select it, and the case with nothing selected would not be tested.
        if (c.current >= 0)
            grid->selectionModel()->setCurrentIndex(grid->model()->index(c.current, ImportPairDialog::ColAsset),
                                                    QItemSelectionModel::NoUpdate);
        // Goes through the selection model so that rows add up, and so that a row the filter hides
        // can be selected as well.
        for (int r : c.selected)
            grid->selectionModel()->select(grid->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        for (const auto* expected : {&c.after_one, &c.after_two}) {
            QTest::keyClick(grid, Qt::Key_Space);
            int ticked = 0;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(view().row_ticked(rows[i]), (*expected)[static_cast<std::size_t>(i)])
                    << "row " << i << (expected == &c.after_one ? " after one press" : " after two");
                // Counts over all three rows, hidden ones included, because the status line speaks
                // of the whole job and not of the filtered view.
                ticked += view().row_ticked(rows[i]) ? 1 : 0;
            }
            // The status and the saved job follow each press.
            EXPECT_THAT(view().status_label()->text().toStdString(),
                        HasSubstr(std::to_string(ticked) + " of 3 assets included"));
            const QJsonObject checks =
                QJsonDocument::fromJson(stored_job().toUtf8()).object()[QStringLiteral("checks")].toObject();
            EXPECT_EQ(checks[QStringLiteral("101")].toInt(), view().row_ticked(boiler) ? 2 : 0);
        }
    }
}

TEST_F(ImportPairTest, TabLeavesTheGridAsOneStopAndShiftTabComesBack)
{
    const fs::path wb = m_dir / "inventory.xlsx";
    write_inventory(wb, kAssets);
    write_photo(m_dir / "IR_0001.jpg");
    ASSERT_TRUE(view().load_excel_path(qstr(wb), false));
    view().add_photo_paths({qstr(m_dir / "IR_0001.jpg")});
    settle();
    view().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    QTableWidget* grid = view().grid();
    grid->setFocus();
    // Starts in the first column, where the table's usual Tab handling would move to the next cell
    // and keep the focus.
    grid->setCurrentCell(0, ImportPairDialog::ColInclude);

    QTest::keyClick(grid, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view().tray()) << "Tab walked into the next cell";
    EXPECT_EQ(grid->currentColumn(), ImportPairDialog::ColInclude);
    // Then the tray's buttons and the build button, in reading order.
    const QString build = QStringLiteral("Build report  →");
    QStringList stops;
    // Stops at the build button or after six presses, so a focus chain that never reaches the
    // button ends in a failed check and not in an endless loop.
    while (stops.size() < 6 && !stops.contains(build)) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        stops << (button ? button->text() : QStringLiteral("(not a button)"));
    }
    ASSERT_FALSE(stops.isEmpty());
    EXPECT_EQ(stops.first(), QStringLiteral("Add photos…")) << stops.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(stops.last(), build) << stops.join(QStringLiteral(", ")).toStdString();
    // As many steps back as were made forward from the tray, so the focus must end on the tray
    // again.
    for (qsizetype i = 0; i < stops.size(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), view().tray());
    QTest::keyClick(view().tray(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), grid);
    // The grid still has its current row on return, so the user goes on from where they left.
    EXPECT_EQ(grid->currentRow(), 0);
}

TEST_F(ImportPairTest, EnterOnAThumbnailOpensItInTheEditor)
{
    write_photo(m_dir / "A.jpg");
    write_photo(m_dir / "B.jpg");
    view().add_photo_paths({qstr(m_dir / "A.jpg"), qstr(m_dir / "B.jpg")});
    settle();
    view().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    PhotoTray* tray = view().tray();
    tray->setFocus();
    // B.jpg is the second photo added, so an editor that simply opened the first one would be
    // caught.
    tray->setCurrentRow(tray_index(QStringLiteral("B.jpg")));
    QTest::keyClick(tray, Qt::Key_Return);
    // The editor is a child of the view, which is how it is found here; exactly one must have
    // opened for one key press.
    const auto editors = view().findChildren<analyzer::ThermalAnalyzer*>();
    ASSERT_EQ(editors.size(), 1);
    EXPECT_EQ(editors.first()->current_path(), qstr(m_dir / "B.jpg"));
    editors.first()->close();
}

// Ctrl+B is the build button's own path, in a window of its own (the Sample
// Job) as in the main window, where the File menu owns the key: two owners
// in one window would make it ambiguous and neither would fire.
TEST_F(ImportPairTest, CtrlBBuildsFromAWindowOfItsOwnAndOnceWhenEmbedded)
{
    view().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    // With no workbook loaded, the build stops at once with this box. That makes it a cheap sign
    // that the shortcut reached the build without running one.
    auto box = answer_next_box(QStringLiteral("OK"));
    QTest::keyClick(view().grid(), Qt::Key_B, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return box->shown; }));
    EXPECT_EQ(box->title, QStringLiteral("Select a workbook"));

    // The stand-alone view is removed first, so that the main window's embedded view is the only
    // one left to answer the key.
    m_view.reset();
    MainWindow window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The main window exposes its view only through an interface, so the cast is needed to reach
    // the grid.
    auto* embedded = qobject_cast<ImportPairDialog*>(window.pair());
    ASSERT_NE(embedded, nullptr);
    embedded->grid()->setFocus();
    box = answer_next_box(QStringLiteral("OK"));
    QTest::keyClick(embedded->grid(), Qt::Key_B, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return box->shown; })) << "Ctrl+B did nothing";
    EXPECT_EQ(box->title, QStringLiteral("Select a workbook"));
}

// Headers of one word cannot wrap: a column narrower than its header cuts
// the centred text off at both edges. The themed window of a 1280 x 800
// screen, with the tray holding its buttons and title, is the tight case.
TEST_F(ImportPairTest, OneWordHeadersAreNotCutOffOnASmallScreen)
{
    write_inventory(m_dir / "inv.xlsx", kAssets);
    // Kept so that it can be put back at the end, since the style sheet applies to every widget of
    // the program.
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet(current_qss());
    view().resize(1280, 740);
    ASSERT_TRUE(view().load_excel_path(qstr(m_dir / "inv.xlsx"), false));

    // The theme and the new size reach the grid through posted events: wait
    // until the one-word columns are as wide as their headers ask, then look
    // at the pixels (a fault times out here and shows below).
    QHeaderView* header = view().grid()->horizontalHeader();
    // The result is not checked: if the columns never grow wide enough, the pixel check below
    // fails with the column's name and width, which says more than a timeout.
    wait_until([&] {
        for (int c = 0; c < ImportPairDialog::ColComments; ++c)
            if (!view().grid()->horizontalHeaderItem(c)->text().contains(QLatin1Char(' ')) &&
                header->sectionSize(c) < header->sectionSizeHint(c))
                return false;
        return true;
    }, 2000);
    const QImage picture = header->grab().toImage();
    for (int c = 0; c < ImportPairDialog::ColComments; ++c) {
        const QString text = view().grid()->horizontalHeaderItem(c)->text();
        // A caption with a blank in it can break into two lines, so a column narrower than the
        // full text is no fault there.
        if (text.contains(QLatin1Char(' ')))
            continue;
        SCOPED_TRACE(text.toStdString());
        // Text too wide is clipped where the theme's 5 px padding begins, so
        // the light text then reaches that far left (the sort arrow may sit
        // at the right edge).
        const int left = header->sectionViewportPosition(c);
        int lit = 0;
        // Looks at the first 7 px of the column: 5 px of padding, which stay dark, and 2 px more,
        // where clipped text would begin. Centred text that fits starts further right, so not one
        // light pixel is allowed.
        for (int x = left; x < left + 7; ++x)
            for (int y = 0; y < picture.height(); ++y)
                lit += qGray(picture.pixel(x, y)) > 128 ? 1 : 0;
        EXPECT_EQ(lit, 0) << "column " << c << " is " << header->sectionSize(c) << " px wide";
    }
    qApp->setStyleSheet(before);
}

}  // namespace
}  // namespace kvr::app
