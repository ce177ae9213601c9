/*
 * Turns synthetic thermal JPEGs, inventory rows and sidecar JSON files into report findings and
 * checks the result against a temperature scene known in advance. Photographs go into a temporary
 * folder, run() passes them to build_findings while collecting its log and progress calls, and the
 * tests compare pairing, order, readings and messages. Some tests call the listing, sidecar and
 * marker functions directly, so a finding can start from chosen readings. A sidecar is found by
 * its photograph's stem, IR_9.kvr.json for IR_9.jpg, and has to be on disk before the call that
 * reads it.
 */
#include "report/build_findings.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QImageReader>

#include "analyzer/image_loader.h"
#include "decode/dispatch.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

namespace kvr::report {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The scene every writer photograph shows: a gentle ramp with one hot
// pixel block, so spot and box readings have known values.
double scene(int x, int y)
{
    // The block is 4 by 3 pixels at 85 degrees. The ramp peaks at 59.25 in the corner (63, 47), so
    // a reading near 85 can only come from this block.
    if (x >= 40 && x <= 43 && y >= 10 && y <= 12)
        return 85.0;
    // The two slopes differ so that swapping x and y changes the result: (10, 20) gives 20 + 2.5 +
    // 10 = 32.5, while (20, 10) would give 30.
    return 20.0 + 0.25 * x + 0.5 * y;
}

// Tests fill this by position, as in {{}, true, colour}, so reordering the members breaks those
// calls or changes what they mean.
struct PhotoDesc {
    std::vector<std::pair<std::string, std::string>> annotations;
    bool daylight = false;
    QColor daylight_colour{30, 160, 60};
};

// Every photograph carries the same scene and the same camera tools, one spot and one area, so the
// expected camera readings hold for any file written here. Only the annotations and the daylight
// picture vary.
void write_photo(const fs::path& path, const PhotoDesc& desc = {})
{
    synth::FlirPhotoDesc s;
    s.width = 64;
    s.height = 48;
    s.field = scene;
    s.tools = {synth::MeasurementTool::spot(10, 20), synth::MeasurementTool::area(2, 2, 20, 10)};
    s.annotations = desc.annotations;
    // Without the flag the daylight image stays null. With it the picture is 96 by 72,
    // deliberately unlike the 64 by 48 thermal frame, so a size check can tell the two apart.
    if (desc.daylight) {
        s.daylight = QImage(96, 72, QImage::Format_RGB888);
        s.daylight.fill(desc.daylight_colour);
    }
    synth::write_flir_jpeg(s, path);
}

// The argument order is asset number, photo name, label. A row meant to pair by label alone
// therefore needs empty strings in front, as in row("", "", "mcc-2").
InventoryRow row(std::string kvr, std::string photo = "", std::string label = "")
{
    InventoryRow r;
    r.kvr = std::move(kvr);
    r.photo = std::move(photo);
    r.label = std::move(label);
    return r;
}

// Holds the findings together with everything the callbacks reported, in call order, so a test can
// check the sequence of messages as well as their text.
struct Job {
    std::vector<ReportFinding> findings;
    std::vector<std::string> log;
    std::vector<std::pair<int, int>> progress;

    // Compares the whole file name with its case, which keeps IR_0101.jpg and IR_0101.JPG apart.
    // The pointer leads into findings, so it is good only while the Job lives and the vector is
    // unchanged; a name that is absent gives nullptr.
    const ReportFinding* find(const std::string& name) const
    {
        for (const auto& f : findings)
            if (f.path.filename() == name)
                return &f;
        return nullptr;
    }
};

// Takes the options by value because it replaces both callbacks; a log or on_progress set by the
// caller is lost. Other settings, such as keep_rows and manual_by_photo, pass through.
Job run(const PhotoSource& source, const std::vector<InventoryRow>& rows, BuildFindingsOptions options = {})
{
    Job r;
    // Both callbacks hold a reference to the local r, so they may be called only while
    // build_findings runs.
    options.log = [&r](const std::string& line) { r.log.push_back(line); };
    options.on_progress = [&r](int done, int total) { r.progress.emplace_back(done, total); };
    r.findings = build_findings(source, rows, options);
    return r;
}

// One job exercises every pairing rule and its precedence, each photograph
// naming the row it must end on.
TEST(BuildFindings, PairsEachPhotoByTheFirstRuleThatFindsARow)
{
    test::TempDir dir;
    const std::vector<InventoryRow> rows = {
        /*0*/ row("A-1", "Panel-4.jpg"),
        /*1*/ row("A-2", "C:\\site\\photos\\IR_0007"),
        /*2*/ row("101.0"),
        /*3*/ row("A-3", "", " MCC-2 "),
        /*4*/ row("A-4", "dup"),
        /*5*/ row("A-5", "Dup.JPG"),  // the later of two same photo names wins
        /*6*/ row("77"),
        /*7*/ row("77.00"),           // the first of two same asset keys wins
        /*8*/ row("", "", "mcc-2"),   // the first of two same labels wins
        /*9*/ row("A-9", "manual-target"),
    };
    // The expected row is an index into rows, with nullopt for a photograph that must stay
    // unpaired. The expected asset number is the row's own text when paired: annotation 101 ends
    // as "101.0".
    struct Case {
        const char* file;
        std::vector<std::pair<std::string, std::string>> annotations;
        std::optional<size_t> expected_row;
        std::string expected_kvr;
    };
    const Case cases[] = {
        {"003_Panel-4.jpg", {}, 0, "A-1"},                               // digit prefix and extension
        {"IR_0007.jpg", {{"KVR Infrared No.", "A-3"}}, 1, "A-2"},        // photo name before asset number
        {"IR_0100.jpg", {{"KVR Infrared No.", "101"}}, 2, "101.0"},      // 101 and 101.0 are one asset
        {"IR_0101.jpg", {{"Label", "mcc-2"}}, 3, "A-3"},                 // label, trimmed and case-folded
        {"IR_0102.jpg", {{"Asset No.", "77"}, {"Label", "MCC-2"}}, 6, "77"},  // asset number before label
        {"dup.jpg", {}, 5, "A-5"},
        {"012_Manual.JPG", {{"KVR Infrared No.", "101"}}, 9, "A-9"},    // manual wins over everything
        {"IR_0103.jpg", {{"KVR Infrared No.", "Z-99"}}, std::nullopt, "Z-99"},  // unmatched keeps its own
    };
    for (const auto& c : cases)
        write_photo(dir / c.file, {c.annotations});

    // The manual keys are lower-case full file names, digit prefix and extension included, yet
    // they must match 012_Manual.JPG. With ten rows the valid indices are 0 to 9, so 99 must leave
    // IR_0103.jpg to the ordinary rules.
    BuildFindingsOptions options;
    options.manual_by_photo = {{"012_manual.jpg", 9}, {"ir_0103.jpg", 99}};  // 99: no such row, ignored
    const Job r = run(dir.path(), rows, options);

    ASSERT_EQ(r.findings.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ReportFinding* f = r.find(c.file);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->row_index, c.expected_row);
        EXPECT_EQ(f->row.has_value(), c.expected_row.has_value());
        if (c.expected_row) {
            EXPECT_EQ(*f->row, rows[*c.expected_row]);
        }
        EXPECT_EQ(f->kvr, c.expected_kvr);
        EXPECT_EQ(f->path, dir / c.file);
    }
    // Sorted as text: upper-case names before lower-case ones.
    EXPECT_EQ(r.findings.front().path.filename(), "003_Panel-4.jpg");
    EXPECT_EQ(r.findings[1].path.filename(), "012_Manual.JPG");
    EXPECT_EQ(r.find("003_Panel-4.jpg")->stem, "Panel-4");
    // ElementsAre also proves that nothing else was logged. Rows 4, 7 and 8 end without a
    // photograph, but no line mentions them because this job sets no keep_rows.
    EXPECT_THAT(r.log, ElementsAre("  ! 1 photo(s) matched no asset in the inventory: IR_0103.jpg"));
}

// Four photographs take four different paths: IR_0 cannot be read, IR_1 pairs, IR_2 pairs with an
// unchecked row and is dropped, and IR_3 matches nothing but stays in the report.
TEST(BuildFindings, UncheckedRowsUnreadablePhotosAndTheSummaryLines)
{
    test::TempDir dir;
    write_photo(dir / "IR_1.jpg", {{{"KVR Infrared No.", "1"}}});
    write_photo(dir / "IR_2.jpg", {{{"KVR Infrared No.", "2"}}});
    write_photo(dir / "IR_3.jpg", {{{"KVR Infrared No.", "unknown"}}});
    // An ordinary JPEG has a valid extension and picture but no radiometric data, so it passes the
    // listing and fails only when its temperatures are read.
    QImage plain(16, 16, QImage::Format_RGB888);
    plain.fill(Qt::gray);
    ASSERT_TRUE(plain.save(QString::fromStdString((dir / "IR_0.jpg").string())));

    const std::vector<InventoryRow> rows = {row("1"), row("2"), row("", "", "Spare feeder"), row("", ""),
                                            row("5")};
    BuildFindingsOptions options;
    options.keep_rows = std::set<size_t>{0, 2, 3, 4};  // row 1 ("2") unchecked
    const Job r = run(dir.path(), rows, options);

    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].path.filename(), "IR_1.jpg");
    EXPECT_EQ(r.findings[1].path.filename(), "IR_3.jpg");  // unpaired, still reported
    EXPECT_FALSE(r.findings[1].row.has_value());

    // The order matters here: lines about single photographs come first, in photograph order, and
    // the two summaries follow once all of them have been handled.
    ASSERT_EQ(r.log.size(), 4u);
    // The match stops at the opening bracket because the text after it is the reader's own reason,
    // which this test does not fix.
    EXPECT_THAT(r.log[0], HasSubstr("  ! skipped IR_0.jpg \u2014 could not read radiometric data ("));
    EXPECT_EQ(r.log[1], "  - skipped IR_2.jpg \u2014 its asset row is unchecked");
    EXPECT_EQ(r.log[2], "  ! 1 photo(s) matched no asset in the inventory: IR_3.jpg");
    // Rows 2, 3 and 4 are checked but unused. A row is named by its asset number, else its label,
    // else "?", which gives "5", "Spare feeder" and "?". Row 1 is unchecked and so is not counted.
    EXPECT_EQ(r.log[3], "  ! 3 selected asset(s) have no matching photo: Spare feeder, ?, 5");

    // Every photograph reports progress, skipped ones too.
    EXPECT_THAT(r.progress, ElementsAre(std::pair{1, 4}, std::pair{2, 4}, std::pair{3, 4}, std::pair{4, 4}));
}

TEST(BuildFindings, UnmatchedListStopsAtEightNames)
{
    // Nine is the smallest number that goes past the limit: eight names are printed and the ninth
    // becomes "(+1 more)", while the count at the front still says 9.
    test::TempDir dir;
    std::vector<fs::path> list;
    for (int i = 1; i <= 9; ++i) {
        list.push_back(dir / ("IR_0" + std::to_string(i) + ".jpg"));
        write_photo(list.back());
    }
    const Job r = run(list, {row("X")});
    ASSERT_EQ(r.findings.size(), 9u);
    EXPECT_THAT(r.log, ElementsAre("  ! 9 photo(s) matched no asset in the inventory: IR_01.jpg, IR_02.jpg, "
                                   "IR_03.jpg, IR_04.jpg, IR_05.jpg, IR_06.jpg, IR_07.jpg, IR_08.jpg (+1 more)"));
}

TEST(ListPhotos, EachFileOnceOnlyJpegsOnlyThisFolder)
{
    test::TempDir dir;
    // The files hold only "x", so being listed depends on the extension, in any case, and not on
    // the content being a real JPEG.
    for (const char* name : {"b.jpg", "a.JPEG", "c.Jpg", "notes.txt", "d.is2"})
        test::write_file(dir / name, "x");
    fs::create_directories(dir / "sub");
    test::write_file(dir / "sub" / "e.jpg", "x");
    fs::create_symlink(dir / "b.jpg", dir / "link.jpg");

    // link.jpg resolves to b.jpg and is dropped as a repeat, and sub/e.jpg is missing because the
    // listing does not go into subfolders.
    EXPECT_THAT(list_photos(dir.path()), ElementsAre(dir / "a.JPEG", dir / "b.jpg", dir / "c.Jpg"));

    // The same file by its own name, through "..", through a link and twice
    // verbatim is one photograph; a missing file stays (the reader reports it).
    const std::vector<fs::path> given = {dir / "b.jpg", dir / "sub" / ".." / "b.jpg", dir / "link.jpg",
                                         dir / "b.jpg", dir / "d.is2", dir / "missing.jpg"};
    EXPECT_THAT(list_photos(given), ElementsAre(dir / "b.jpg", dir / "missing.jpg"));
}

TEST(ListPhotos, PhotosTheReportLeavesOutAreNamedWithTheReason)
{
    test::TempDir dir;
    for (const char* name : {"b.jpg", "IR_1.is2", "IR_2.BMT", "IR_3.irg", "notes.txt"})
        test::write_file(dir / name, "x");
    // The result pairs a path with its reason. In a folder scan notes.txt is passed over silently,
    // since it is not a thermal photograph that somebody would miss from the report.
    const auto folder = left_out_photos(dir.path());
    ASSERT_EQ(folder.size(), 3u);
    EXPECT_EQ(folder[0].first, dir / "IR_1.is2");
    EXPECT_EQ(folder[1].first, dir / "IR_2.BMT");
    EXPECT_EQ(folder[2].first, dir / "IR_3.irg");
    for (const auto& [path, why] : folder)
        EXPECT_THAT(why, HasSubstr("only JPEG photographs go into the report"));

    // A given list names what it cannot take at all too.
    const auto given = left_out_photos(std::vector<fs::path>{dir / "b.jpg", dir / "IR_1.is2", dir / "logo.png"});
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[1].first, dir / "logo.png");
    EXPECT_THAT(given[1].second, HasSubstr("not a photograph of a supported camera"));

    // The build says so rather than dropping them without a word.
    write_photo(dir / "b.jpg");
    // b.jpg held only "x" until it was rewritten just above. It needs real radiometric data here,
    // or the build would have no finding to return.
    const Job r = run(dir.path(), {row("X")});
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_THAT(r.log, testing::Contains(HasSubstr("  - left out IR_2.BMT \u2014 only JPEG photographs")));
}

TEST(BuildFindings, SidecarLabelsAndAssetNumberOverrideTheCamera)
{
    test::TempDir dir;
    const fs::path photo = dir / "IR_5.jpg";
    write_photo(photo, {{{"KVR Infrared No.", "A-1"}, {"Location", "Room 1"}, {"Problem", "Hot lug"}}});
    test::write_file(dir / "IR_5.kvr.json", R"({
        "Location": "Room 2", "Problem": "", "Rating": null, "New label": "text",
        "_private": "not a label",
        "Asset No.": "B-7", "KVR": "  B-8 ", "KVR Infrared No.": "B-6"
    })");
    // Both B-7 and B-8 exist as rows, so choosing the wrong label would still pair, but with row
    // 0. The expected index 1 also shows that the spaces around "  B-8 " are trimmed before
    // matching.
    const Job r = run(std::vector{photo}, {row("B-7"), row("B-8")});
    ASSERT_EQ(r.findings.size(), 1u);
    const auto& f = r.findings[0];
    // "KVR" is the last asset label tried, so its value wins and pairs.
    EXPECT_EQ(f.kvr, "B-8");
    EXPECT_EQ(f.row_index, 1u);
    EXPECT_EQ(*f.fields.find("Location"), "Room 2");
    EXPECT_EQ(*f.fields.find("Problem"), "Hot lug");  // an empty sidecar value changes nothing
    EXPECT_EQ(*f.fields.find("New label"), "text");
    // A null value must not create a field, and a key starting with an underscore is kept out of
    // the labels.
    EXPECT_EQ(f.fields.find("Rating"), nullptr);
    EXPECT_EQ(f.fields.find("_private"), nullptr);
    EXPECT_FALSE(f.edit_markers.has_value());

    // Malformed sidecars leave the camera's record alone.
    for (const char* text : {"{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(text);
        test::write_file(dir / "IR_5.kvr.json", text);
        // The finding is new for each text, so a value merged in one round cannot hide a failure
        // in the next. The three texts are broken JSON, an array and a string; only an object may
        // change the finding.
        decode::Finding g;
        g.kvr = "cam";
        _merge_sidecar(photo, g);
        EXPECT_EQ(g.kvr, "cam");
        EXPECT_TRUE(g.fields.empty());
    }
}

// Readings of the writer's scene (the reader gives the field back to within
// the raw counts' rounding).
constexpr double TOL = 0.05;

TEST(ApplyMarkerEdits, FirstSpotAndFirstMeasurableBoxReplaceTheCameraReadings)
{
    test::TempDir dir;
    const fs::path photo = dir / "IR_9.jpg";
    write_photo(photo);

    // An empty bx_avg means the average is not checked, whereas an empty sp2 means the finding
    // must have no second spot.
    struct Case {
        const char* name;
        const char* sidecar;
        double sp1;
        double bx_max, bx_min;
        std::optional<double> bx_avg;
        std::optional<double> sp2 = std::nullopt;
    };
    // The camera's own: spot (10, 20) = 32.5; box 2..22 x 2..12 holds the ramp only.
    const double cam_sp1 = scene(10, 20);
    // A rect holds two corners, in any order, and both edges count. [45, 20, 38, 8] covers x 38 to
    // 45 and y 8 to 20, so its maximum is 85 and its minimum 33.5. [0, 0, 1, 1] is four pixels:
    // 20, 20.25, 20.5 and 20.75, average 20.375. [5, 5, 5, 9] has no width and is skipped.
    const Case cases[] = {
        {"spot and box",
         R"({"_markers": [{"type": "spot", "x": 41, "y": 11}, {"type": "box", "rect": [45, 20, 38, 8]},
                          {"type": "spot", "x": 0, "y": 0}, {"type": "box", "rect": [0, 0, 3, 3]}]})",
         85.0, 85.0, scene(38, 8), std::nullopt, scene(0, 0)},
        {"spot outside the picture reads the nearest edge pixel",
         R"({"_markers": [{"type": "spot", "x": -5, "y": 500}]})", scene(0, 47), scene(22, 12), scene(2, 2),
         std::nullopt},
        {"degenerate box skipped, the next box measured, unreadable markers skipped",
         R"({"_markers": [{"type": "box", "rect": [5, 5, 5, 9]}, {"type": "spot"}, {"type": "circle", "x": 1},
                          {"type": "box", "rect": [0, 0, 1, 1]}]})",
         cam_sp1, scene(1, 1), scene(0, 0), (scene(0, 0) + scene(1, 0) + scene(0, 1) + scene(1, 1)) / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "IR_9.kvr.json", c.sidecar);
        // The function is called directly, so the camera's readings must be set by hand. Whatever
        // the markers do not replace has to keep these values: in the second case the box stays
        // 31.5 to 21.5 while the spot moves to 43.5.
        ReportFinding f;
        f.sp1 = cam_sp1;
        f.bx = decode::BoxStats{scene(22, 12), scene(2, 2), std::nullopt};
        f.emissivity = 0.95;
        _apply_marker_edits(photo, f);
        ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
        EXPECT_NEAR(*f.sp1, c.sp1, TOL);
        EXPECT_NEAR(f.bx->max, c.bx_max, TOL);
        EXPECT_NEAR(f.bx->min.value_or(NAN), c.bx_min, TOL);
        if (c.bx_avg) {
            ASSERT_TRUE(f.bx->avg.has_value());
            EXPECT_NEAR(*f.bx->avg, *c.bx_avg, TOL);
        }
        // The difference is box maximum minus spot and may be negative: 31.5 - 43.5 gives -12 in
        // the second case. The extra 0.05 allows for rounding to one decimal.
        EXPECT_NEAR(*f.deltaT, c.bx_max - c.sp1, TOL + 0.05);
        // The sheet's "Spot Sp2" row reads the picture's second spot.
        EXPECT_EQ(f.sp2.has_value(), c.sp2.has_value());
        if (c.sp2 && f.sp2)
            EXPECT_NEAR(*f.sp2, *c.sp2, TOL);
        // This check is exact because it uses the finding's own readings, which shows that the
        // difference is computed after both the spot and the box have been replaced.
        EXPECT_DOUBLE_EQ(*f.deltaT, std::round((f.bx->max - *f.sp1) * 10) / 10);
        ASSERT_TRUE(f.edit_markers.has_value());
        // These sidecars have no "_render" entry, yet markers alone are enough for the finding to
        // carry render options.
        EXPECT_TRUE(f.render.has_value());
    }
}

TEST(ApplyMarkerEdits, DegenerateOnlyBoxKeepsTheCameraBoxButTakesTheNewSpot)
{
    test::TempDir dir;
    const fs::path photo = dir / "IR_9.jpg";
    write_photo(photo);
    test::write_file(dir / "IR_9.kvr.json",
                     R"({"_markers": [{"type": "box", "rect": [7, 7, 7, 7]}, {"type": "spot", "x": 41, "y": 11}],
                         "_render": {"emissivity": 0.0, "palette": "Rainbow"}})");
    ReportFinding f;
    f.sp1 = 30.0;
    // No pixel of the scene reaches 90, so finding 90 afterwards proves the box was kept and not
    // measured again. The difference must then mix old and new: 90 - 85 = 5.
    f.bx = decode::BoxStats{90.0, 20.0, std::nullopt};
    f.emissivity = 0.95;
    _apply_marker_edits(photo, f);
    EXPECT_NEAR(*f.sp1, 85.0, TOL);
    EXPECT_EQ(f.bx->max, 90.0);
    EXPECT_NEAR(*f.deltaT, 5.0, 0.06);
    EXPECT_EQ(f.emissivity, 0.95);  // a zero emissivity is no emissivity
    ASSERT_TRUE(f.render.has_value());
    EXPECT_EQ(f.render->palette, "Rainbow");
    // The box without area is not measured, but it stays in the list of markers beside the spot.
    ASSERT_EQ(f.edit_markers->size(), 2u);
}

TEST(ApplyMarkerEdits, EmissivityOfTheRenderOptionsRemeasures)
{
    test::TempDir dir;
    const fs::path photo = dir / "IR_9.jpg";
    write_photo(photo);
    test::write_file(dir / "IR_9.kvr.json",
                     R"({"_markers": [{"type": "spot", "x": 41, "y": 11}], "_render": {"emissivity": 0.6}})");
    // The finding starts empty, so sp1 can come only from the marker and there is no camera box to
    // subtract it from.
    ReportFinding f;
    _apply_marker_edits(photo, f);
    EXPECT_EQ(f.emissivity, 0.6);
    // Less emissive than the 0.95 the camera stored: the same radiance means
    // a hotter surface above the 20 °C surroundings.
    ASSERT_TRUE(f.sp1.has_value());
    EXPECT_GT(*f.sp1, 90.0);
    EXPECT_FALSE(f.deltaT.has_value());  // no box, no delta
}

// "Apply to all" stores display settings for photos never opened: no
// markers, only "_render". The picture takes them; the readings stay the
// camera's, read again where the camera placed its tools when the stored
// emissivity changes the temperatures.
TEST(ApplyMarkerEdits, RenderSettingsWithoutMarkersReachTheFinding)
{
    test::TempDir dir;
    const fs::path photo = dir / "IR_9.jpg";
    write_photo(photo);
    BuildFindingsOptions quiet;
    quiet.log = [](const std::string&) {};
    // This run, made before any sidecar exists, is the baseline for the cases below. An empty
    // inventory is enough, as an unpaired photograph is still reported.
    const auto camera = build_findings(std::vector{photo}, {}, quiet);
    ASSERT_EQ(camera.size(), 1u);
    const ReportFinding& cam = camera[0];
    ASSERT_TRUE(cam.sp1 && cam.bx && cam.sp1_xy && cam.bx_rect);
    EXPECT_FALSE(cam.render.has_value());  // nothing stored: drawn as the camera's

    struct Case {
        const char* name;
        const char* sidecar;
        std::optional<std::string> palette;
        double emissivity;
    };
    const Case cases[] = {
        {"palette and window", R"({"_render": {"palette": "Rainbow", "lo": 20.0, "hi": 60.0, "isotherm": null}})",
         "Rainbow", cam.emissivity},
        {"emissivity", R"({"Label": "Feeder 4", "_render": {"emissivity": 0.6}})", std::nullopt, 0.6},
    };
    for (const Case& c : cases) {
        // Each round overwrites the same sidecar, so the settings of one case do not carry over
        // into the next.
        SCOPED_TRACE(c.name);
        test::write_file(dir / "IR_9.kvr.json", c.sidecar);
        const auto got = build_findings(std::vector{photo}, {}, quiet);
        ASSERT_EQ(got.size(), 1u);
        const ReportFinding& f = got[0];
        ASSERT_TRUE(f.render.has_value());
        EXPECT_EQ(f.render->palette, c.palette);
        EXPECT_FALSE(f.edit_markers.has_value());
        EXPECT_EQ(f.emissivity, c.emissivity);
        ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
        // An empty palette marks the emissivity case, the one where temperatures must change. The
        // palette case must return the camera's readings exactly, because lo and hi only set the
        // window of the picture.
        if (!c.palette) {
            // Less emissive: the same radiance reads hotter, at the camera's places.
            EXPECT_GT(*f.sp1, *cam.sp1 + 1.0);
            EXPECT_GT(f.bx->max, cam.bx->max + 1.0);
            // Computes the temperature field separately at 0.6 and reads it at the baseline's
            // spot, so the exact match proves both the emissivity used and the place measured.
            const auto field = decode::_temp_field(photo, 0.6);
            ASSERT_TRUE(field);
            EXPECT_DOUBLE_EQ(*f.sp1, analyzer::spot_temp(*field, cam.sp1_xy->first, cam.sp1_xy->second));
            EXPECT_DOUBLE_EQ(*f.deltaT, std::round((f.bx->max - *f.sp1) * 10) / 10);
        } else {
            EXPECT_EQ(f.sp1, cam.sp1);
            EXPECT_EQ(f.bx->max, cam.bx->max);
            EXPECT_EQ(f.deltaT, cam.deltaT);
        }
    }
}

TEST(ApplyMarkerEdits, NothingChangesWithoutMarkersOrTemperatures)
{
    test::TempDir dir;
    const fs::path flir = dir / "IR_9.jpg";
    write_photo(flir);
    const fs::path plain = dir / "plain.jpg";
    QImage img(16, 16, QImage::Format_RGB888);
    img.fill(Qt::gray);
    ASSERT_TRUE(img.save(QString::fromStdString(plain.string())));
    test::write_file(dir / "plain.kvr.json", R"({"_markers": [{"type": "spot", "x": 1, "y": 1}]})");

    // An empty list, a missing key, an object in place of a list and broken JSON all count as no
    // markers. The null entry writes nothing, because plain.jpg already has its own sidecar.
    const std::pair<fs::path, const char*> cases[] = {
        {flir, R"({"_markers": []})"},
        {flir, R"({"Label": "x"})"},
        {flir, R"({"_markers": {"type": "spot"}})"},
        {flir, "garbage"},
        {plain, nullptr},  // markers, but no temperatures to measure them on
    };
    for (const auto& [photo, sidecar] : cases) {
        SCOPED_TRACE(sidecar ? sidecar : photo.string().c_str());
        if (sidecar)
            test::write_file(dir / "IR_9.kvr.json", sidecar);
        ReportFinding f;
        f.sp1 = 30.0;
        f.bx = decode::BoxStats{40.0, 20.0, std::nullopt};
        _apply_marker_edits(photo, f);
        EXPECT_EQ(f.sp1, 30.0);
        EXPECT_EQ(f.bx->max, 40.0);
        // Both a spot and a box are set, so a difference could be worked out; it stays empty
        // because the function must leave the finding untouched in these cases.
        EXPECT_FALSE(f.deltaT.has_value());
        EXPECT_FALSE(f.edit_markers.has_value());
    }
}

TEST(BuildFindings, EveryPhotoKeepsItsOwnDaylightPicture)
{
    // Stems that differ only in case, and a name that is not UTF-8.
    test::TempDir dir;
    // The first two files share the stem IR_0101, so daylight copies named by the stem alone would
    // overwrite each other. Any two of the colours differ by 170 in two channels, which makes a
    // mix-up plain.
    const std::vector<std::pair<std::string, QColor>> photos = {
        {"IR_0101.jpg", QColor(200, 30, 30)}, {"IR_0101.JPG", QColor(30, 30, 200)}, {"IR_\xff\xfe.jpg", QColor(30, 200, 30)}};
    for (const auto& [name, colour] : photos)
        write_photo(dir / name, {{}, true, colour});
    const Job r = run(dir.path(), {});
    ASSERT_EQ(r.findings.size(), photos.size());
    for (const auto& [name, colour] : photos) {
        SCOPED_TRACE(name);
        const ReportFinding* f = r.find(name);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(f->visual.has_value());
        // The file is opened by its path and decoded from memory because QString::fromStdString
        // reads its input as UTF-8 and would alter the name containing the bytes ff fe.
        std::ifstream in(*f->visual, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const QImage day = QImage::fromData(QByteArray::fromStdString(bytes));
        ASSERT_FALSE(day.isNull());
        const QColor got = day.pixelColor(48, 36);
        // JPEG compression shifts colours slightly, so a difference of up to 12 is accepted, far
        // below the 170 between the test colours.
        EXPECT_NEAR(got.red(), colour.red(), 12);
        EXPECT_NEAR(got.green(), colour.green(), 12);
        EXPECT_NEAR(got.blue(), colour.blue(), 12);
    }
}

TEST(BuildFindings, DaylightPhotoGoesToAPrivateRunFolder)
{
    test::TempDir dir;
    write_photo(dir / "004_IR_7.jpg", {{}, true});
    write_photo(dir / "IR_8.jpg", {{}, false});
    const Job r = run(dir.path(), {});
    ASSERT_EQ(r.findings.size(), 2u);

    const auto& with = r.findings[0];
    ASSERT_TRUE(with.visual.has_value());
    // The digit prefix 004_ is gone from the stem, and a number stands before it in the copy's
    // name.
    EXPECT_THAT(with.visual->filename().string(), ::testing::MatchesRegex("vis_[0-9]+_IR_7\\.jpg"));
    EXPECT_EQ(with.visual->parent_path(), daylight_dir());
    const QImage day(QString::fromStdString(with.visual->string()));
    EXPECT_EQ(day.size(), QSize(96, 72));
    EXPECT_FALSE(r.findings[1].visual.has_value());

    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // directory check even if it pointed to a real one.
    ASSERT_EQ(::lstat(daylight_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Mode 0700 gives access to the owner alone, and the next check requires that owner to be the
    // user running the process.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_THAT(daylight_dir().filename().string(), ::testing::StartsWith("kvr_ir_vis"));
}

}  // namespace
}  // namespace kvr::report
