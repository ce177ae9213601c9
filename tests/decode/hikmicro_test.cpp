/*
 * Builds synthetic HIKMICRO photos and checks what the reader, the dispatch and the burn step make
 * of them. photo() gives a starting description that a test alters before writing it to a
 * temporary folder; expected numbers come from scene(), the writer's raw counts or fixed values.
 * The tests cover the sources of readings: a JSON sidecar, a CSV export, the raw block in the
 * photo, and the text burned into the picture, read by an OCR program. TESSERACT_CMD chooses that
 * program: a global environment points it at a script that recognises nothing, and ScopedEnv
 * overrides it for single tests.
 */
#include "decode/hikmicro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "base/text.h"
#include "decode/dispatch.h"
#include "decode/radiometric.h"
#include "support/test_support.h"
#include "synth/hikmicro_writer.h"

namespace kvr::decode::hikmicro {
namespace {

namespace fs = std::filesystem;
using base::trim;
using synth::HikmicroCsv;
using synth::HikmicroPhotoDesc;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// A warm 160 x 120 scene: a gradient with one hot spot.
double scene(int x, int y)
{
    // The spot is a cone of radius 8 added to the gradient. At its centre (100, 40) the value is
    // 22 + 5 - 0.8 + 40 = 66.2, at (104, 40) it is 22 + 5.2 - 0.8 + 20 = 46.4, and from distance 8
    // on nothing is added.
    const double d = std::hypot(x - 100, y - 40);
    return 22.0 + 0.05 * x - 0.02 * y + (d < 8 ? 40.0 * (1 - d / 8) : 0.0);
}

HikmicroPhotoDesc photo()
{
    HikmicroPhotoDesc s;
    s.field = scene;
    s.date = QDateTime(QDate(2024, 5, 14), QTime(10, 22, 31));
    return s;
}

QImage daylight(QColor colour = QColor(60, 130, 200))
{
    // At 640 x 480 the picture differs in size from the 160 x 120 frame and the 320 x 240 burned
    // pictures, so a test can tell by size which one it got back. The rectangle starts at (100,
    // 100), so pixel (10, 10) keeps the given colour.
    QImage img(640, 480, QImage::Format_RGB888);
    img.fill(colour);
    QPainter p(&img);
    p.fillRect(100, 100, 200, 150, QColor(230, 210, 40));
    return img;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive the change.
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was absent before is removed again, not set to an empty string, which a
    // program could tell apart.
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A stand-in for Tesseract: writes `text` where Tesseract writes its
// result and logs each run (the mask it was given, its folder's mode).
fs::path fake_tesseract(const fs::path& dir, const std::string& text)
{
    const fs::path script = dir / "fake-tesseract";
    // The text travels through a file of its own, so quotes or line breaks in it need no shell
    // escaping.
    write_file(dir / "ocr.txt", text);
    // The script takes $1 as the input picture and $2 as the output name without its ending. It
    // exits with 3 when the picture is missing; otherwise it appends one line to runs.log, the
    // picture's path and the folder's mode, and copies the prepared text to $2.txt. Counting lines
    // in the log therefore counts the runs that had a picture.
    write_file(script, "#!/bin/sh\n"
                       "[ -f \"$1\" ] || exit 3\n"
                       "echo \"$1 $(stat -c %a \"$(dirname \"$1\")\")\" >> '" +
                           (dir / "runs.log").string() +
                           "'\n"
                           "cp '" +
                           (dir / "ocr.txt").string() + "' \"$2.txt\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Photos without another source of readings end in OCR; unless a test is
// about OCR, a Tesseract that recognises nothing keeps them quick.
class NoTextOcr : public ::testing::Environment {
public:
    // Tests that need another program set TESSERACT_CMD through ScopedEnv, whose destructor brings
    // this value back.
    void SetUp() override
    {
        write_file(m_dir / "no-text", "#!/bin/sh\nexit 0\n");
        fs::permissions(m_dir / "no-text", fs::perms::owner_all);
        ::setenv("TESSERACT_CMD", (m_dir / "no-text").c_str(), 1);
    }

private:
    TempDir m_dir;
};
// Registration happens while globals are initialised, before the tests start. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const no_text_ocr = ::testing::AddGlobalTestEnvironment(new NoTextOcr);

// OCR work folders left in `tmp`.
int ocr_folders(const fs::path& tmp)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
        n += e.path().filename().string().rfind("kvr_ocr_", 0) == 0;
    return n;
}

int lines_in(const fs::path& p)
{
    // A missing file gives 0, because the stream fails to open and getline ends the loop at once.
    std::ifstream in(p);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        ++n;
    return n;
}

TEST(HikmicroRaw, CountsBecomeTemperaturesThroughTheFixedCalibration)
{
    TempDir dir;
    const HikmicroPhotoDesc s = photo();
    const fs::path jpg = dir / "IR_0001.jpg";
    synth::write_hikmicro_jpeg(s, jpg);
    const std::string bytes = read_file(jpg);

    EXPECT_TRUE(is_hikmicro(jpg));
    ASSERT_GE(_hdri_offset(bytes), 0);
    const auto m = decode_matrix(jpg);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->W, 160);
    ASSERT_EQ(m->H, 120);
    // One count is worth 0.02183 degrees. The count nearest to 22.0, the scene's value at (0, 0),
    // is 5109, and 0.02183 * 5109 - 89.519 is about 22.010. Comparing with the counts instead of
    // the scene keeps this step out of the check.
    const auto counts = synth::hikmicro_raw_counts(s);
    for (size_t i = 0; i < counts.size(); ++i)
        ASSERT_DOUBLE_EQ(m->data[i], 0.02183 * counts[i] - 89.519) << "pixel " << i;

    // A calibration of the caller's replaces the default.
    const auto k = decode_matrix(std::string_view(bytes), Calibration{0.0, 0.01, -10.0});
    ASSERT_TRUE(k);
    // at() takes the column before the row: (5, 7) is index 7 * 160 + 5 = 1125. The expected value
    // uses the second calibration number as the factor and the third as the offset.
    EXPECT_DOUBLE_EQ(k->at(5, 7), 0.01 * counts[7 * 160 + 5] - 10.0);

    const auto stats = matrix_measurements(jpg);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->hot_xy, (std::pair<int, int>{100, 40}));
    EXPECT_NEAR(stats->t_max, scene(100, 40), 0.02);
}

TEST(HikmicroRaw, DamagedBlocksGiveNoTemperaturesAndNoBurn)
{
    TempDir dir;
    const std::string good = synth::hikmicro_jpeg_bytes(photo());
    const size_t at = good.find("HDRI");
    ASSERT_NE(at, std::string::npos);
    // Returns a copy of the good photo with one 32-bit field replaced, lowest byte first, at an
    // offset counted from the "HDRI" mark. The value 0x10000 + 160 is written as A0 00 01 00, so a
    // reader that took the first two bytes alone would still see 160.
    auto with_u32 = [&](size_t off, uint32_t v) {
        std::string b = good;
        for (int i = 0; i < 4; ++i)
            b[at + off + i] = static_cast<char>(v >> (8 * i) & 0xFF);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool valid_block;
    };
    // Widths and heights of 0 and 5000 are refused by the header check, while a height of 4096
    // passes it and fails later, as 160 * 4096 samples do not fit in the file. The case cut at 44
    // + 160 * 120 leaves one byte per pixel after offset 44, too little for counts in the
    // thousands.
    const Case cases[] = {
        {"width 0", with_u32(12, 0), false},
        {"width 5000", with_u32(12, 5000), false},
        {"height 0", with_u32(16, 0), false},
        {"height 5000", with_u32(16, 5000), false},
        // The low 16 bits look right; the whole value does not.
        {"width above 16 bits", with_u32(12, 0x10000 + 160), true},
        {"samples cut short", good.substr(0, at + 44 + 160 * 120), true},
        {"header cut short", good.substr(0, at + 14), false},
        {"height past the end", with_u32(16, 4096), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "bad.jpg";
        write_file(p, c.bytes);
        EXPECT_EQ(_hdri_offset(c.bytes) >= 0, c.valid_block);
        EXPECT_FALSE(raw_matrix(std::string_view(c.bytes)));
        EXPECT_FALSE(decode_matrix(p));
        const Finding f = analyze(p);
        EXPECT_FALSE(f.sp1);
        EXPECT_FALSE(f.bx);
        // Burning is tried just where the header check fails, and the file must then keep its
        // bytes.
        if (!c.valid_block) {
            EXPECT_FALSE(write_display_over_raw(p, daylight()));
            EXPECT_EQ(read_file(p), c.bytes);
        }
    }
}

TEST(HikmicroSniff, ByteTest)
{
    TempDir dir;
    HikmicroPhotoDesc sdmp_only = photo();
    sdmp_only.hdri = false;
    sdmp_only.make = "";  // no "HIKMICRO" in the EXIF
    HikmicroPhotoDesc hdri_only = photo();
    hdri_only.sdmp = false;
    hdri_only.make = "";
    // With both blocks off and no make, this photo carries none of the three signs that are tested
    // one by one below.
    const std::string plain = synth::hikmicro_jpeg_bytes([] {
        HikmicroPhotoDesc s = photo();
        s.sdmp = s.hdri = false;
        s.make = "";
        return s;
    }());
    std::string sdmp_word = plain;
    // Position 2 is right behind the two-byte start mark of a JPEG. FF E4 opens an APP4 segment
    // and 00 0A is its length, 10, which counts the two length bytes and the eight of "SDMPxxxx".
    // The explicit 4 is needed because the literal holds a zero byte, where a plain C string would
    // end.
    sdmp_word.insert(2, std::string("\xFF\xE4\x00\x0A", 4) + "SDMPxxxx");
    struct Case {
        const char* name;
        std::string bytes;
        bool hikmicro;
    };
    const Case cases[] = {
        {"SDMP zip only", synth::hikmicro_jpeg_bytes(sdmp_only), true},
        {"HDRI block only", synth::hikmicro_jpeg_bytes(hdri_only), true},
        {"make HIKMICRO only", synth::hikmicro_jpeg_bytes([] {
             HikmicroPhotoDesc s = photo();
             s.sdmp = s.hdri = false;
             return s;
         }()),
         true},
        {"SDMP without Radiometric", sdmp_word, false},
        {"plain JPEG", plain, false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "x.jpg", c.bytes);
        EXPECT_EQ(is_hikmicro(dir / "x.jpg"), c.hikmicro);
    }
    EXPECT_FALSE(is_hikmicro(dir / "missing.jpg"));
    EXPECT_FALSE(is_hikmicro(dir.path()));
}

TEST(HikmicroAnalyze, CaptureParametersAnnotationsAndCameraFromAllBlocks)
{
    TempDir dir;
    HikmicroPhotoDesc s = photo();
    s.emissivity = 0.92;
    s.distance = 2.5;
    s.reflected = 24.0;
    s.atmospheric = 26.5;
    s.humidity = 61;
    s.extoptemp = 21.0;
    s.extoptrans = 0.9;
    s.palette = 3;
    s.serial = "Q98765";
    s.lens = "13 mm";
    s.rules = {{"Image", "Rect", {0, 0, 159, 119}}, {"P1", "Point", {100, 40}}};
    // Notes come first, so their Location hides the one in the zip template. Empty is dropped for
    // having no text, and " 1003 " keeps its spaces in the field list but loses them in f.kvr.
    s.tag_notes = {{"Location", "Pump Hall"}, {"Empty", ""}, {"Asset No.", " 1003 "}};
    // A template entry holds a name, its options and the indices ticked. Of {0, 2, 9} the 9 has no
    // option and is passed over, which leaves "Loose lug, Overload". A single option with nothing
    // ticked counts as typed text, while two options with nothing ticked give no field.
    s.zip_template = {{"Location", {"Ignored: the tag note comes first"}, {}},
                      {"Problem", {"Loose lug", "Corrosion", "Overload"}, {0, 2, 9}},
                      {"Recommendation", {"Re-torque", "Replace"}, {}},  // nothing ticked
                      {"Note", {" typed text "}, {}}};
    // The block ranks behind the zip: Problem is already filled and stays, Action is new and index
    // 1 picks "Next outage".
    s.hdri_template = {{"Problem", {"From the block"}, {}}, {"Action", {"Now", "Next outage"}, {1}}};
    const fs::path jpg = dir / "IR_0003.jpg";
    synth::write_hikmicro_jpeg(s, jpg);

    const Finding f = analyze(jpg);
    // The expected value is a whole number of 8192ths: 0.92 * 8192 = 7536.64 rounds to 7537, which
    // reads back as about 0.92004.
    EXPECT_DOUBLE_EQ(f.emissivity, std::llround(0.92 * 8192) / 8192.0);
    EXPECT_DOUBLE_EQ(f.distance, 2.5);
    EXPECT_DOUBLE_EQ(f.reflected, 24.0);
    EXPECT_DOUBLE_EQ(f.atmospheric, 26.5);
    EXPECT_DOUBLE_EQ(f.humidity, 61);
    EXPECT_DOUBLE_EQ(f.extoptemp, 21.0);
    EXPECT_NEAR(f.extoptrans, 0.9, 1e-4);
    EXPECT_EQ(f.palette, "3");
    ASSERT_TRUE(f.rules);
    ASSERT_EQ(f.rules->size(), 2u);
    EXPECT_EQ((*f.rules)[1].name, "P1");
    EXPECT_EQ((*f.rules)[1].type, "Point");
    EXPECT_EQ((*f.rules)[1].coord, (std::vector<int>{100, 40}));

    EXPECT_EQ(f.camera, "HIKMICRO G60");
    EXPECT_EQ(f.make, "HIKMICRO");
    EXPECT_EQ(f.serial, "Q98765");
    EXPECT_EQ(f.lens, "13 mm");
    EXPECT_EQ(f.date, "2024-05-14 10:22:31");

    const std::vector<Fields::Item> expected{{"Location", "Pump Hall"},
                                             {"Asset No.", " 1003 "},
                                             {"Problem", "Loose lug, Overload"},
                                             {"Note", "typed text"},
                                             {"Action", "Next outage"}};
    EXPECT_EQ(f.fields.items(), expected);
    EXPECT_EQ(f.kvr, "1003");
    // With no sidecar and no export, the readings are the raw frame's.
    ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
    const auto m = matrix_measurements(jpg);
    EXPECT_EQ(*f.sp1, m->t_max);
    EXPECT_EQ(f.bx->max, m->t_max);
    EXPECT_EQ(f.bx->min, m->t_min);
    EXPECT_EQ(*f.deltaT, m->deltaT);
}

TEST(HikmicroAnalyze, BlockParametersStandInWithoutTheZip)
{
    struct Case {
        const char* name;
        float e, r, h;
        bool hipt;
        double emissivity, reflected, humidity, atmospheric;
    };
    // Values in range are rounded: 0.873 to 0.87, 31.26 to 31.3, 44.6 to 45. Out of range, the
    // defaults 0.95 and 0 take their place, the same as without the chunk. The atmospheric
    // temperature follows the reflected one in each case.
    const Case cases[] = {
        {"in range", 0.873f, 31.26f, 44.6f, true, 0.87, 31.3, 45, 31.3},
        {"out of range", 1.5f, 300.0f, 120.0f, true, 0.95, 0.0, 0, 0.0},
        {"no chunk", 0.9f, 30.0f, 40.0f, false, 0.95, 0.0, 0, 0.0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HikmicroPhotoDesc s = photo();
        s.sdmp = false;
        s.make = "";
        s.hipt = c.hipt;
        s.hipt_emissivity = c.e;
        s.hipt_reflected = c.r;
        s.hipt_humidity = c.h;
        synth::write_hikmicro_jpeg(s, dir / "b.jpg");
        const Finding f = analyze(dir / "b.jpg");
        EXPECT_DOUBLE_EQ(f.emissivity, c.emissivity);
        EXPECT_DOUBLE_EQ(f.reflected, c.reflected);
        EXPECT_DOUBLE_EQ(f.humidity, c.humidity);
        EXPECT_DOUBLE_EQ(f.atmospheric, c.atmospheric);
        EXPECT_DOUBLE_EQ(f.distance, 0.0);
        EXPECT_DOUBLE_EQ(f.extoptrans, 1.0);
        EXPECT_EQ(f.camera, "HIKMICRO");
        EXPECT_EQ(f.make, "HIKMICRO");
        EXPECT_EQ(f.serial, "");
    }
}

TEST(HikmicroAnalyze, ZipMembersThatLieOrOverflowGiveNoData)
{
    // 9 MiB of blanks deflate to a few KiB: the member fits in one segment
    // but must not be inflated in full.
    const std::string big = "{\"Radiometric\":{\"TA\":{\"EnvironmentalParameters\":{\"Humidity\":77}}},\"pad\":\"" +
                            std::string(9u << 20, ' ') + "\"}";
    std::string zip = synth::hikmicro_zip({{"Radiometric.json", big}});
    // The length field of a JPEG segment has 16 bits, so a segment holds less than 64 KiB. Staying
    // below 60000 leaves room for the eight bytes put in front of the zip.
    ASSERT_LT(zip.size(), 60000u);
    // A copy whose headers claim 100 bytes: only the inflated bytes count.
    std::string lying = zip;
    // Zip files keep the uncompressed size at offset 22 of a local header and at offset 24 of a
    // central directory entry, so both copies are set to 100 (0x64). All four signature bytes are
    // compared because "PK" can also turn up in compressed data.
    for (size_t at = 0; (at = lying.find("PK", at)) != std::string::npos; at += 2) {
        if (lying.compare(at, 4, std::string("PK\x03\x04", 4)) == 0)
            lying.replace(at + 22, 4, std::string("\x64\0\0\0", 4));
        else if (lying.compare(at, 4, std::string("PK\x01\x02", 4)) == 0)
            lying.replace(at + 24, 4, std::string("\x64\0\0\0", 4));
    }
    TempDir dir;
    for (const std::string* z : {&zip, &lying}) {
        SCOPED_TRACE(z == &zip ? "honest size" : "lying size");
        HikmicroPhotoDesc s = photo();
        // With the writer's own zip and the parameter chunk off, a humidity of 77 could come from
        // nowhere but the inserted member.
        s.sdmp = false;
        s.hipt = false;
        std::string bytes = synth::hikmicro_jpeg_bytes(s);
        std::string payload = std::string("SDMP\1\0\0\0", 8) + *z;
        std::string seg("\xFF\xE4", 2);
        // The length is stored high byte first and includes its own two bytes, hence the + 2.
        seg += static_cast<char>((payload.size() + 2) >> 8);
        seg += static_cast<char>((payload.size() + 2) & 0xFF);
        bytes.insert(2, seg + payload);
        write_file(dir / "z.jpg", bytes);
        const Finding f = analyze(dir / "z.jpg");
        EXPECT_DOUBLE_EQ(f.humidity, 0);
        EXPECT_TRUE(decode_matrix(dir / "z.jpg"));
    }
}

TEST(HikmicroReadings, SidecarBeatsMatrixAndMissingValuesStayAbsent)
{
    struct Case {
        const char* name;
        const char* sidecar;
        std::optional<double> sp1, bx_max, bx_min, deltaT;
        bool has_bx;
    };
    // A sidecar replaces the raw readings as a whole: the photo has a raw frame, yet a value the
    // sidecar lacks stays absent. Units behind a number are dropped, while "21,0" with a comma
    // gives no minimum. A minimum without a maximum makes no box. An empty SP1 passes the turn to
    // P1.
    const Case cases[] = {
        {"all four, with units", R"({"Sp1": "25.4 °C", "BxMax": "58.2 °C", "BxMin": "21,0", "dT": "32.8C"})",
         25.4, 58.2, std::nullopt, 32.8, true},
        {"only the box maximum", R"({"R1 Max": "58.2"})", std::nullopt, 58.2, std::nullopt, std::nullopt, true},
        {"first non-empty key counts", R"({"SP1": "", "P1": "31", "R1Max": 40, "R1.Min": "20.5"})", 31.0, 40.0,
         20.5, std::nullopt, true},
        {"only a minimum", R"({"BxMin": "20"})", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    TempDir dir;
    const fs::path jpg = dir / "IR_0007.jpg";
    synth::write_hikmicro_jpeg(photo(), jpg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "IR_0007.kvr.json", c.sidecar);
        const Finding f = analyze(jpg);
        EXPECT_EQ(f.sp1, c.sp1);
        EXPECT_EQ(f.deltaT, c.deltaT);
        ASSERT_EQ(f.bx.has_value(), c.has_bx);
        if (c.has_bx) {
            EXPECT_EQ(f.bx->max, *c.bx_max);
            EXPECT_EQ(f.bx->min, c.bx_min);
        }
    }
}

TEST(HikmicroCsvExport, EveryFormWinsOverTheRawMatrixForTheAnalyzerAndTheFinding)
{
    // A scene unlike the raw one, so the source shows in every value.
    const int W = 160, H = 120;
    // The hot pixel (7, 9) is 30 + 0.07 + 2.25 + 50 = 82.32 and the coldest, (0, 0), is 30, so the
    // finding, rounded to one decimal, shows 82.3, 30 and 52.3. The raw scene peaks at 66.2.
    std::vector<double> csv_scene(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            csv_scene[y * W + x] = 30.0 + 0.01 * x + 0.25 * y + (x == 7 && y == 9 ? 50.0 : 0.0);
    struct Case {
        const char* name;
        HikmicroCsv form;
        const char* suffix;
        bool raw;
    };
    const Case cases[] = {
        {"camera form", HikmicroCsv::Camera, ".csv", true},
        {"spreadsheet form, quoted", HikmicroCsv::Spreadsheet, ".csv", true},
        {"semicolons and decimal commas", HikmicroCsv::Semicolon, "-1.csv", true},
        {"camera form, no raw block", HikmicroCsv::Camera, ".csv", false},
        {"spreadsheet form, no raw block", HikmicroCsv::Spreadsheet, "-1.csv", false},
        {"semicolons, no raw block", HikmicroCsv::Semicolon, ".csv", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps the ".csv" and "-1.csv" exports from lying side by side.
        TempDir dir;
        HikmicroPhotoDesc s = photo();
        s.hdri = c.raw;
        const fs::path jpg = dir / "IR_0010.jpg";
        synth::write_hikmicro_jpeg(s, jpg);
        write_file(dir / (std::string("IR_0010") + c.suffix), synth::hikmicro_csv(W, H, csv_scene, c.form));

        const auto m = decode_matrix(jpg);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->W, W);
        ASSERT_EQ(m->H, H);
        for (size_t i = 0; i < csv_scene.size(); ++i)
            ASSERT_NEAR(m->data[i], csv_scene[i], 0.006) << "pixel " << i;
        // The finding's readings are the same numbers the analyzer shows.
        const Finding f = analyze(jpg);
        ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
        EXPECT_DOUBLE_EQ(*f.sp1, 82.3);
        EXPECT_DOUBLE_EQ(f.bx->max, 82.3);
        EXPECT_EQ(f.bx->min, 30.0);
        EXPECT_DOUBLE_EQ(*f.deltaT, 52.3);
        // The dispatch's temperature field takes the same path.
        const auto field = _temp_field(jpg);
        ASSERT_TRUE(field);
        EXPECT_NEAR(field->at(7, 9), 82.32, 0.006);
    }
}

TEST(HikmicroCsvExport, UnusableExportsFallBackToTheRawMatrix)
{
    const char* cases[] = {
        "",
        "only,a,header\nwith,no,numbers\n",
        "0,1,2,3\n1,2,3,4\n",                     // far too narrow for the raw width
        "\xEF\xBB\xBF\"a\";\"b\"\n1;2;x;4\n",      // numbers stop early
    };
    TempDir dir;
    const fs::path jpg = dir / "IR_0011.jpg";
    synth::write_hikmicro_jpeg(photo(), jpg);
    // The bytes carry no path, so this call cannot see an export beside the photo and gives the
    // pure raw frame to compare with.
    const auto raw = decode_matrix(std::string_view(read_file(jpg)));
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        write_file(dir / "IR_0011.csv", text);
        const auto m = decode_matrix(jpg);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data, raw->data);
    }
}

TEST(HikmicroBurn, KeepsTheCameraOriginalAroundTheNewPicture)
{
    TempDir dir;
    HikmicroPhotoDesc s = photo();
    s.tag_notes = {{"Asset No.", "1001"}};
    s.hdri_template = {{"Problem", {"Hot lug"}, {}}};
    s.daylight = daylight();
    s.serial = "SN-42";
    const fs::path jpg = dir / "IR_0020.jpg";
    synth::write_hikmicro_jpeg(s, jpg);
    const std::string before = read_file(jpg);
    const Finding f0 = analyze(jpg);

    QImage marked(320, 240, QImage::Format_RGB888);
    marked.fill(QColor(255, 0, 255));
    ASSERT_TRUE(write_display_over_raw(jpg, marked));
    const std::string after = read_file(jpg);

    // The block may move when the picture in front of it changes size, so its position is looked
    // up in each version and the bytes from there to the end are compared.
    const size_t hdri_before = before.find("HDRI"), hdri_after = after.find("HDRI");
    EXPECT_EQ(after.substr(hdri_after), before.substr(hdri_before));
    // The new display picture is what a viewer shows.
    const QImage shown = QImage::fromData(QByteArray(after.data(), static_cast<qsizetype>(hdri_after)));
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), QSize(320, 240));
    // JPEG is lossy, so the magenta is tested with wide limits instead of exact channel values.
    EXPECT_GT(qRed(shown.pixel(10, 10)), 200);
    EXPECT_LT(qGreen(shown.pixel(10, 10)), 60);

    // Everything the camera recorded still reads back, through ExifTool too.
    EXPECT_EQ(base::trim(exiftool_run({"-s3", "-Make", exiftool_path_arg(jpg)})), "HIKMICRO");
    EXPECT_EQ(base::trim(exiftool_run({"-s3", "-DateTimeOriginal", exiftool_path_arg(jpg)})), "2024:05:14 10:22:31");
    const Finding f1 = analyze(jpg);
    EXPECT_EQ(f1.fields.items(), f0.fields.items());
    EXPECT_EQ(f1.kvr, "1001");
    EXPECT_EQ(f1.serial, "SN-42");
    EXPECT_EQ(f1.date, f0.date);
    EXPECT_EQ(f1.emissivity, f0.emissivity);
    EXPECT_EQ(f1.sp1, f0.sp1);
    EXPECT_EQ(decode_matrix(jpg)->data, decode_matrix(std::string_view(before))->data);
    ASSERT_TRUE(extract_visible(jpg, dir / "vis.jpg"));
    EXPECT_EQ(QImage(QString::fromStdString((dir / "vis.jpg").string())).size(), QSize(640, 480));
}

TEST(HikmicroBurn, FailuresLeaveTheFileAsItWas)
{
    TempDir dir;
    const fs::path jpg = dir / "IR_0021.jpg";
    synth::write_hikmicro_jpeg(photo(), jpg);
    const std::string before = read_file(jpg);
    QImage marked(320, 240, QImage::Format_RGB888);
    marked.fill(Qt::green);

    {
        SCOPED_TRACE("read-only photo");
        fs::permissions(jpg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        EXPECT_FALSE(write_display_over_raw(jpg, marked));
        EXPECT_EQ(read_file(jpg), before);
        // Write access comes back here so that the next failure stems from the size limit and not
        // from the permissions.
        fs::permissions(jpg, fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        SCOPED_TRACE("disk full");
        // A file-size limit makes the write fail the way a full disk does.
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write return an error instead.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Just the soft limit is lowered, because a process without privileges cannot raise a hard
        // limit again. 4096 bytes are far less than the 160 * 120 raw samples need.
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool wrote = write_display_over_raw(jpg, marked);
        // Limit and handler are restored before the results are checked, so that a failed check
        // still leaves them as they were for the later tests.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(wrote);
        EXPECT_EQ(read_file(jpg), before);
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path(), jpg) << "left behind: " << e.path();
    }
    {
        SCOPED_TRACE("no picture");
        EXPECT_FALSE(write_display_over_raw(jpg, QImage()));
        EXPECT_FALSE(write_display_over_raw(jpg, dir / "missing.png"));
        EXPECT_EQ(read_file(jpg), before);
    }
    {
        SCOPED_TRACE("SDMP-only photo");
        HikmicroPhotoDesc s = photo();
        s.hdri = false;
        synth::write_hikmicro_jpeg(s, dir / "sdmp.jpg");
        const std::string sdmp = read_file(dir / "sdmp.jpg");
        EXPECT_FALSE(write_display_over_raw(dir / "sdmp.jpg", marked));
        EXPECT_EQ(read_file(dir / "sdmp.jpg"), sdmp);
    }
}

TEST(HikmicroDaylight, SiblingEmbeddedAndTheUncopiedOriginal)
{
    TempDir dir;
    HikmicroPhotoDesc s = photo();
    s.daylight = daylight(QColor(20, 160, 60));
    synth::write_hikmicro_jpeg(s, dir / "IR_0030.jpg");
    // A picture with equal red, green and blue is not accepted as daylight. IR_0030-1 is taken as
    // a copy of IR_0030, so the original's green picture stands in for its grey one, whereas
    // IR_0031 has no such original.
    HikmicroPhotoDesc grey = photo();
    grey.daylight = QImage(640, 480, QImage::Format_RGB888);
    grey.daylight.fill(QColor(128, 128, 128));
    synth::write_hikmicro_jpeg(grey, dir / "IR_0030-1.jpg");
    synth::write_hikmicro_jpeg(grey, dir / "IR_0031.jpg");
    synth::write_hikmicro_jpeg(photo(), dir / "IR_0032.jpg");
    synth::write_hikmicro_jpeg(photo(), dir / "IR_0033.jpg");
    QImage vis(400, 300, QImage::Format_RGB888);
    vis.fill(QColor(200, 30, 30));
    // The _VIS picture lies beside a photo that was given no daylight picture; its own size, 400 x
    // 300, shows where the result came from.
    vis.save(QString::fromStdString((dir / "IR_0033_VIS.JPG").string()));

    struct Case {
        const char* photo;
        std::optional<QSize> size;  // nothing: no daylight picture
        QColor colour;
    };
    const Case cases[] = {
        {"IR_0030.jpg", QSize(640, 480), QColor(20, 160, 60)},
        {"IR_0030-1.jpg", QSize(640, 480), QColor(20, 160, 60)},  // grey copy: the original's
        {"IR_0031.jpg", std::nullopt, {}},                          // grey, no original
        {"IR_0032.jpg", std::nullopt, {}},                          // display picture only
        {"IR_0033.jpg", QSize(400, 300), QColor(200, 30, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        const fs::path out = dir / "out.jpg";
        // The output of the previous case is removed, so that a picture found below was written by
        // this call.
        fs::remove(out);
        const auto r = extract_visible(dir / c.photo, out);
        ASSERT_EQ(r.has_value(), c.size.has_value());
        if (!c.size)
            continue;
        const QImage img(QString::fromStdString(out.string()));
        EXPECT_EQ(img.size(), *c.size);
        const QColor px = img.pixelColor(10, 10);
        EXPECT_NEAR(px.red(), c.colour.red(), 8);
        EXPECT_NEAR(px.green(), c.colour.green(), 8);
        EXPECT_NEAR(px.blue(), c.colour.blue(), 8);
    }
    // The dispatch reaches the same picture.
    ASSERT_TRUE(embedded_visual(dir / "IR_0030.jpg", dir / "d.jpg"));
    EXPECT_EQ(QImage(QString::fromStdString((dir / "d.jpg").string())).size(), QSize(640, 480));
}

TEST(HikmicroOcr, ReadingsFromRecognisedText)
{
    struct Case {
        const char* text;
        std::optional<double> sp1, box, delta;
        bool consistent;
    };
    // Box maximum, spot and delta must fit together. In the first case 25.4 + 4.3 = 29.7 shows
    // that 297 lacks its point. With 40.0 and 30.0 the difference 10.0 replaces the delta 10.6
    // that was read, and consistent is false; a difference of 25.0 against a delta of 4.3 is too
    // far off and gives nothing. "29.7.1" is no number, and a spot alone is not enough.
    const Case cases[] = {
        // The delta repairs the decimal point OCR dropped from the box maximum.
        {"R1 Max 297 P1 25.4 Dt1 4.3", 25.4, 29.7, 4.3, true},
        {"Bx Max 58.2 Sp1 31.0 Dt 27.2", 31.0, 58.2, 27.2, true},
        {"Rl Max 41.5 PI 30.2", 30.2, 41.5, 11.3, true},  // l and I for 1, no delta
        {"R1 Max 40.0 P1 30.0 Dt1 10.6", 30.0, 40.0, 10.0, false},
        {"P1 25.4 Dt1 4.3", 25.4, 29.7, 4.3, true},  // box from spot and delta
        {"R1 Max 29.7 Dt1 4.3", 25.4, 29.7, 4.3, true},
        {"R1 Max 50.0 P1 25.0 Dt1 4.3", std::nullopt, std::nullopt, std::nullopt, false},  // cannot agree
        {"no readings here", std::nullopt, std::nullopt, std::nullopt, false},
        {"R1 Max 29.7.1 P1 25.4", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = _overlay_from_text(c.text);
        ASSERT_EQ(r.has_value(), c.sp1.has_value());
        if (!r)
            continue;
        EXPECT_DOUBLE_EQ(r->sp1, *c.sp1);
        EXPECT_DOUBLE_EQ(r->box_max, *c.box);
        EXPECT_DOUBLE_EQ(r->deltaT, *c.delta);
        EXPECT_EQ(r->consistent, c.consistent);
    }
}

// A photo whose temperatures are nowhere but in its burned-in readings.
HikmicroPhotoDesc overlay_only_photo()
{
    // Drawing text needs the GUI application's fonts.
    static int argc = 1;
    // QGuiApplication keeps referring to argc and argv, so they are static like the application
    // itself.
    static char name[] = "hikmicro_test";
    static char* argv[] = {name, nullptr};
    // A process can hold one application object, so an existing one is reused. The final 0 of
    // setenv leaves a platform chosen from outside in place.
    if (!QGuiApplication::instance()) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static QGuiApplication app(argc, argv);
    }
    HikmicroPhotoDesc s = photo();
    // Without the raw block there is no matrix to take readings from. The three texts agree: 29.7
    // - 25.4 = 4.3.
    s.hdri = false;
    s.overlay = {"R1 Max 29.7", "P1 25.4", "Dt1 4.3"};
    return s;
}

TEST(HikmicroOcr, FakeTesseractRunsOncePerPhotoInPrivateFoldersItLeavesClean)
{
    TempDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    // A temporary folder of its own lets ocr_folders count what this test leaves behind and
    // nothing else.
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    ScopedEnv cmd("TESSERACT_CMD", fake_tesseract(dir.path(), "R1 Max 297\n\nP1 25.4\n Dt1 4.3 \n").string());
    EXPECT_TRUE(tesseract_available());
    EXPECT_EQ(_tesseract_cmd(), (dir / "fake-tesseract").string());

    const fs::path jpg = dir / "IR_0040.jpg";
    synth::write_hikmicro_jpeg(overlay_only_photo(), jpg);
    const Finding f = analyze(jpg);
    ASSERT_TRUE(f.sp1 && f.bx && f.deltaT);
    EXPECT_DOUBLE_EQ(*f.sp1, 25.4);
    EXPECT_DOUBLE_EQ(f.bx->max, 29.7);
    EXPECT_FALSE(f.bx->min);
    EXPECT_DOUBLE_EQ(*f.deltaT, 4.3);
    EXPECT_EQ(lines_in(dir / "runs.log"), 2);  // page segmentation modes 11 and 6
    // 700 gives access to the owner alone; the script logs the mode while it runs, as the folder
    // is gone afterwards.
    EXPECT_THAT(read_file(dir / "runs.log"), HasSubstr(" 700\n"));
    EXPECT_EQ(ocr_folders(tmp), 0);

    analyze(jpg);
    EXPECT_EQ(lines_in(dir / "runs.log"), 2) << "the second look comes from the cache";
    // A changed photo is recognised again.
    fs::last_write_time(jpg, fs::last_write_time(jpg) + std::chrono::seconds(5));
    // The contents are the same; the newer modification time alone makes the cached result stale,
    // so both modes run again and the log grows to 2 + 2 = 4 lines.
    analyze(jpg);
    EXPECT_EQ(lines_in(dir / "runs.log"), 4);
    EXPECT_EQ(ocr_folders(tmp), 0);
}

TEST(HikmicroOcr, MissingOrFailingTesseractGivesNoReadings)
{
    TempDir dir;
    const fs::path jpg = dir / "IR_0041.jpg";
    synth::write_hikmicro_jpeg(overlay_only_photo(), jpg);
    write_file(dir / "fails", "#!/bin/sh\nexit 1\n");
    fs::permissions(dir / "fails", fs::perms::owner_all);
    {
        SCOPED_TRACE("failing program");
        ScopedEnv cmd("TESSERACT_CMD", (dir / "fails").string());
        const Finding f = analyze(jpg);
        EXPECT_FALSE(f.sp1 || f.bx || f.deltaT);
    }
    {
        SCOPED_TRACE("none anywhere");
        ScopedEnv cmd("TESSERACT_CMD", (dir / "missing").string());
        // PATH is narrowed to a folder that has no tesseract, so a copy installed on the machine
        // cannot stand in for the missing program.
        ScopedEnv path("PATH", dir.path().string());
        EXPECT_FALSE(tesseract_available());
        const Finding f = analyze(dir / "IR_0041.jpg");
        EXPECT_FALSE(f.sp1 || f.bx || f.deltaT);
    }
}

TEST(HikmicroOcr, RealTesseractReadsTheBurnedInReadings)
{
    if (!fs::exists("/usr/bin/tesseract"))
        GTEST_SKIP() << "tesseract-ocr is not installed";
    ScopedEnv cmd("TESSERACT_CMD", "/usr/bin/tesseract");
    TempDir dir;
    const fs::path jpg = dir / "IR_0042.jpg";
    synth::write_hikmicro_jpeg(overlay_only_photo(), jpg);
    const auto r = _overlay_measurements(read_file(jpg));
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->sp1, 25.4);
    EXPECT_DOUBLE_EQ(r->box_max, 29.7);
    EXPECT_DOUBLE_EQ(r->deltaT, 4.3);
}

TEST(HikmicroDispatch, WriterPhotosGoToThisReader)
{
    TempDir dir;
    HikmicroPhotoDesc s = photo();
    s.tag_notes = {{"KVR Infrared No.", "2002"}};
    synth::write_hikmicro_jpeg(s, dir / "a.jpg");
    HikmicroPhotoDesc by_make = photo();  // the make alone decides
    by_make.sdmp = by_make.hdri = false;
    synth::write_hikmicro_jpeg(by_make, dir / "b.jpg");

    EXPECT_EQ(_camera_make(dir / "a.jpg"), "HIKMICRO");
    const Finding a = analyze_any(dir / "a.jpg");
    EXPECT_EQ(a.kvr, "2002");
    EXPECT_EQ(a.make, "HIKMICRO");
    ASSERT_TRUE(_temp_field(dir / "a.jpg"));
    const Finding b = analyze_any(dir / "b.jpg");
    EXPECT_EQ(b.make, "HIKMICRO");
    EXPECT_EQ(b.camera, "HIKMICRO G60");
    // The make is enough to choose the reader, but without a raw block or an export there is no
    // temperature field.
    EXPECT_FALSE(_temp_field(dir / "b.jpg"));
}

TEST(HikmicroAnalyze, UnreadablePhotoIsTheOnlyFailure)
{
    TempDir dir;
    EXPECT_THAT([&] { analyze(dir / "gone.jpg"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("was not found")));
    // This file can be read but holds no JPEG. It still gives a record, with the default camera
    // name and no spot reading, unlike the missing file, which throws.
    write_file(dir / "junk.jpg", std::string(100, '\xFF'));
    const Finding f = analyze(dir / "junk.jpg");
    EXPECT_EQ(f.camera, "HIKMICRO");
    EXPECT_FALSE(f.sp1);
}

}  // namespace
}  // namespace kvr::decode::hikmicro
