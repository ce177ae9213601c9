// kvr-make-flir: a scene description becomes a photograph the FLIR reader
// measures as described.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>

#include "decode/radiometric.h"
#include "support/test_support.h"

namespace {

using testing::HasSubstr;

// What a run of the tool leaves to check: its exit code, or -1 after a crash, and its error text.
struct Outcome {
    int code;
    std::string err;
};

Outcome make_flir(const std::vector<std::string>& args)
{
    QProcess p;
    QStringList list;
    for (const auto& a : args)
        list << QString::fromStdString(a);
    p.start(QStringLiteral(KVR_MAKE_FLIR), list);
    p.waitForFinished(60000);
    // A crashed process has no meaningful exit code, so -1 keeps it apart from the 0, 1 and 2 the
    // tests expect.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            p.readAllStandardError().toStdString()};
}

// A hot breaker lug in a panel: the kind of finding the tool is for.
const char* const kHotLug = R"({
  "width": 160, "height": 120,
  "background": 24.0,
  "gradient": {"x": 2.0, "y": -1.0},
  "noise": 0.05,
  "hot_spots": [{"x": 52, "y": 40, "radius": 9, "temp": 86.5}],
  "rects": [{"x": 10, "y": 70, "w": 60, "h": 6, "temp": 31.0}],
  "tools": [{"type": "spot", "x": 52, "y": 40},
            {"type": "area", "x": 40, "y": 30, "w": 24, "h": 20, "label": "Bx1"}],
  "annotations": [["Asset No.", "1001"], ["Location", "Tableau général – étage 2"]],
  "date": "2024-05-14 10:22:31",
  "camera": "FLIR E8-XT", "lens": "FOL6",
  "emissivity": 0.93, "reflected": 22.0,
  "raw": "tiff",
  "daylight": "panel.jpg"
})";

TEST(KvrMakeFlir, DescriptionBecomesAMeasurablePhoto)
{
    kvr::test::TempDir dir;
    kvr::test::write_file(dir / "lug.json", kHotLug);
    QImage panel(64, 48, QImage::Format_RGB888);
    panel.fill(QColor(150, 150, 140));
    // The description names the picture without a directory, so it is saved beside the JSON file
    // and has to be found from there.
    ASSERT_TRUE(panel.save(QString::fromStdString((dir / "panel.jpg").string())));

    const auto out = dir / "lug.jpg";
    const Outcome r = make_flir({(dir / "lug.json").string(), out.string()});
    ASSERT_EQ(r.code, 0) << r.err;

    const auto f = kvr::decode::analyze(out);
    // The readings are optional values, so each is asserted before it is dereferenced.
    ASSERT_TRUE(f.sp1);
    EXPECT_NEAR(*f.sp1, 86.5, 0.01);  // the spot sits on the hot spot's peak
    ASSERT_TRUE(f.bx);
    EXPECT_NEAR(f.bx->max, 86.5, 0.01);
    // the box's coolest pixel is background: 24 + gradient, within the noise
    EXPECT_NEAR(f.bx->min.value_or(NAN), 24.0 + 2.0 * 40 / 159 - 1.0 * 50 / 119, 0.06);
    ASSERT_TRUE(f.deltaT);
    // Delta-T is the box maximum minus the spot. Both see the same peak pixel here, so the
    // difference is exactly zero.
    EXPECT_DOUBLE_EQ(*f.deltaT, 0.0);
    EXPECT_EQ(f.kvr, "1001");
    ASSERT_TRUE(f.fields.find("Location"));
    EXPECT_EQ(*f.fields.find("Location"), "Tableau général – étage 2");
    EXPECT_EQ(f.camera, "FLIR E8-XT");
    EXPECT_EQ(f.lens, "FOL6");
    EXPECT_EQ(f.date, "2024-05-14 10:22:31");
    EXPECT_DOUBLE_EQ(f.emissivity, 0.93);
    EXPECT_DOUBLE_EQ(f.reflected, 22.0);

    const auto raw = kvr::decode::raw_thermal(out);
    // Converts the whole frame, which checks pixels that no measurement tool covers.
    const auto m = kvr::decode::raw2temp(*raw, kvr::decode::_tags(out));
    // The bar covers columns 10 to 69 and rows 70 to 75, and its own temperature replaces the
    // background there.
    EXPECT_NEAR(m.at(40, 72), 31.0, 0.06);        // inside the warm bar
    EXPECT_NEAR(m.at(159, 0), 26.0, 0.06);        // top right: full x gradient
    EXPECT_NEAR(m.at(0, 119), 23.0, 0.06);        // bottom left: full y gradient
}

// The example scenes (tests/synth/scenes) are typical electrical findings:
// the spot on a reference, the box on the suspect part, so delta-T is the
// rise a report grades.
TEST(KvrMakeFlir, ExampleScenesReadAsDesigned)
{
    struct Case {
        const char* scene;
        const char* kvr;
        double sp1, bx_max, deltaT;
    };
    // In each row the last number is the box maximum minus the spot: 47.8 - 34.0 = 13.8.
    const std::vector<Case> cases{
        {"hot_breaker_lug", "1001", 33.0, 92.4, 59.4},
        {"warm_phase_disconnect", "1002", 34.0, 47.8, 13.8},
        {"reference_panel", "1003", 27.9, 27.9, 0.0},
    };
    kvr::test::TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.scene);
        const auto out = dir / (std::string(tc.scene) + ".jpg");
        const auto desc = std::filesystem::path(KVR_SCENES_DIR) / (std::string(tc.scene) + ".json");
        const Outcome r = make_flir({desc.string(), out.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto f = kvr::decode::analyze(out);
        EXPECT_EQ(f.kvr, tc.kvr);
        // All three are dereferenced below, so one missing value ends the test here.
        ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
        // background and bodies carry +-0.06 °C of sensor noise; peaks none
        EXPECT_NEAR(*f.sp1, tc.sp1, 0.07);
        EXPECT_NEAR(f.bx->max, tc.bx_max, 0.07);
        // The difference combines the errors of two readings, 0.07 each, hence roughly double the
        // tolerance.
        EXPECT_NEAR(*f.deltaT, tc.deltaT, 0.15);
        EXPECT_EQ(f.camera, "FLIR E8-XT");
    }
}

TEST(KvrMakeFlir, BadDescriptionsAreReportedAndWriteNothing)
{
    struct Case {
        const char* name;
        const char* json;
        const char* message;
    };
    // Each message is only the fragment that tells the user what to correct, such as the offending
    // key, tool type or file name. The zero size case is well-formed JSON, so it is refused for
    // its content and not its syntax.
    const std::vector<Case> cases{
        {"not json", "{ width: 3", "parse error"},
        {"missing background", R"({"width": 8, "height": 8})", "background"},
        {"unknown key", R"({"width": 8, "height": 8, "background": 20, "colour": 1})",
         "unknown key \"colour\""},
        {"unknown tool", R"({"width": 8, "height": 8, "background": 20, "tools": [{"type": "blob"}]})",
         "blob"},
        {"bad raw", R"({"width": 8, "height": 8, "background": 20, "raw": "jpeg"})", "\"raw\""},
        {"bad date", R"({"width": 8, "height": 8, "background": 20, "date": "14/05/2024"})",
         "\"date\""},
        {"missing daylight", R"({"width": 8, "height": 8, "background": 20, "daylight": "nope.jpg"})",
         "nope.jpg"},
        {"zero size", R"({"width": 0, "height": 8, "background": 20})", "size"},
    };
    kvr::test::TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        kvr::test::write_file(dir / "d.json", tc.json);
        // All cases share this output path, so a file left behind by one run would also make the
        // later checks fail.
        const auto out = dir / "out.jpg";
        const Outcome r = make_flir({(dir / "d.json").string(), out.string()});
        // Code 1 stands for a description that cannot be used; wrong command-line use gives 2, as
        // checked at the end.
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr(tc.message));
        // A failed run must not leave a partial photograph that could be taken for a result.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // One argument is too few, since the tool takes a description and an output path.
    const Outcome usage = make_flir({"only-one-argument"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_THAT(usage.err, HasSubstr("usage: kvr-make-flir"));
}

}  // namespace
