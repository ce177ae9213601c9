/*
 * Writes HIKMICRO photographs from small descriptions and checks the bytes mostly with readers
 * other than the writer's own code. The layout test makes one file and takes it apart in turn:
 * ExifTool for camera tags, unzip for the JSON members, Qt for the two pictures, and fixed offsets
 * for the raw counts. Markers found in the bytes drive these steps, and the position of HDRI both
 * ends the daylight picture and anchors the raw block. The other test expects unusable
 * descriptions to be refused with std::invalid_argument.
 */
#include "synth/hikmicro_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <QImage>

#include <nlohmann/json.hpp>

#include "decode/radiometric.h"
#include "support/test_support.h"

namespace kvr::synth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Standard output of a shell command (Info-ZIP's unzip reads the zip here,
// not our own code).
std::string shell(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // A failed start returns empty text, which the JSON parser then rejects with an exception.
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(HikmicroWriter, OutsideReadersSeeTheWholeLayout)
{
    test::TempDir dir;
    HikmicroPhotoDesc s;
    s.width = 80;
    s.height = 60;
    s.field = [](int x, int y) { return 20.0 + 0.5 * x + 0.1 * y; };
    s.model = "HIKMICRO G40";
    s.serial = "G40-0042";
    s.lens = "9.7 mm";
    s.date = QDateTime(QDate(2025, 2, 3), QTime(4, 5, 6));
    s.emissivity = 0.93;
    s.tag_notes = {{"Location", "Pump Hall – MCC 1"}};
    // A field with two options, of which index 1, "Hot", is ticked.
    s.zip_template = {{"Problem", {"Loose", "Hot"}, {1}}};
    s.daylight = QImage(200, 150, QImage::Format_RGB888);
    s.daylight.fill(Qt::blue);
    const fs::path jpg = dir / "w.jpg";
    write_hikmicro_jpeg(s, jpg);
    const std::string bytes = test::read_file(jpg);

    const json exif = json::parse(decode::exiftool_run(
        {"-json", "-Make", "-Model", "-SerialNumber", "-LensModel", "-DateTimeOriginal", decode::exiftool_path_arg(jpg)}))[0];
    EXPECT_EQ(exif.value("Make", ""), "HIKMICRO");
    EXPECT_EQ(exif.value("Model", ""), "HIKMICRO G40");
    EXPECT_EQ(exif.value("SerialNumber", ""), "G40-0042");
    EXPECT_EQ(exif.value("LensModel", ""), "9.7 mm");
    EXPECT_EQ(exif.value("DateTimeOriginal", ""), "2025:02:03 04:05:06");

    // The SDMP segment's zip, as unzip sees it.
    const size_t sdmp = bytes.find("SDMP");
    ASSERT_NE(sdmp, std::string::npos);
    // A JPEG segment's length sits just before its payload, high byte first, and counts its own
    // two bytes. 0x12 0x34 means 4660, so 4658 bytes follow. The casts stop bytes above 127 from
    // turning negative.
    const size_t seg_len = static_cast<unsigned char>(bytes[sdmp - 2]) << 8 | static_cast<unsigned char>(bytes[sdmp - 1]);
    const std::string payload = bytes.substr(sdmp, seg_len - 2);
    // The archive begins at its first local file header; what precedes it in the segment is
    // dropped before unzip sees it.
    const size_t pk = payload.find(std::string("PK\x03\x04", 4));
    ASSERT_NE(pk, std::string::npos);
    test::write_file(dir / "sdmp.zip", payload.substr(pk));
    const std::string zip = (dir / "sdmp.zip").string();
    EXPECT_EQ(json::parse(shell("unzip -p '" + zip + "' Radiometric.json")), hikmicro_radiometric_json(s));
    const json rad = json::parse(shell("unzip -p '" + zip + "' Radiometric.json"));
    // The emissivity is stored as a whole number of 1/8192 steps: 0.93 * 8192 = 7618.56 becomes
    // 7619.
    EXPECT_EQ(rad["Radiometric"]["TA"]["Rules"][0]["Rule_ExpertParameters"]["Emissivity"]["d3"], std::llround(0.93 * 8192));
    EXPECT_EQ(json::parse(shell("unzip -p '" + zip + "' TagNote.json"))["BuildIn_TagNote"]["Result"][0]["Value"],
              "Pump Hall – MCC 1");
    EXPECT_EQ(json::parse(shell("unzip -p '" + zip + "' NonBuiltInTagNote.json"))["Fields"][0]["IndexesOfChecked"],
              json::array({1}));

    // Display picture first, daylight second, both whole JPEGs.
    const QImage display = QImage::fromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // The display picture is twice the 80 x 60 scene in each direction.
    EXPECT_EQ(display.size(), QSize(160, 120));
    // Starting at 4 skips the JPEG start mark at the head of the file.
    const size_t second = bytes.find(std::string("\xFF\xD8\xFF", 3), 4);
    ASSERT_NE(second, std::string::npos);
    const size_t hdri = bytes.find("HDRI");
    ASSERT_GT(hdri, second);
    const QImage day = QImage::fromData(QByteArray(bytes.data() + second, static_cast<qsizetype>(hdri - second)));
    EXPECT_EQ(day.size(), QSize(200, 150));

    // The raw block: width, height and counts the calibration maps back to
    // the scene within half a count.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        // Goes from the highest byte down because the number is stored low byte first: 50 00 00 00
        // in hex is 80.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    EXPECT_EQ(u32(hdri + 12), 80u);
    EXPECT_EQ(u32(hdri + 16), 60u);
    for (int y = 0; y < 60; y += 7)
        for (int x = 0; x < 80; x += 9) {
            // Counts start 44 bytes after the marker, two bytes each, row by row. Pixel (9, 7) is
            // number 569, so it lies at 44 + 1138 = 1182.
            const size_t at = hdri + 44 + 2 * (static_cast<size_t>(y) * 80 + x);
            const uint16_t c = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                                     static_cast<unsigned char>(bytes[at + 1]) << 8);
            // Rounding to the nearest count costs at most half a step, about 0.0109 degrees.
            EXPECT_NEAR(hikmicro_temperature(c), s.field(x, y), 0.02183 / 2 + 1e-9);
        }
    EXPECT_NE(bytes.find("HIPT", hdri), std::string::npos);
}

TEST(HikmicroWriter, RejectsUnusableDescriptions)
{
    struct Case {
        const char* name;
        HikmicroPhotoDesc desc;
    };
    // Left at its defaults, it has neither a field nor a list of temperatures.
    HikmicroPhotoDesc no_source;
    HikmicroPhotoDesc wide;
    wide.width = 5000;
    wide.field = [](int, int) { return 20.0; };
    HikmicroPhotoDesc short_scene;
    short_scene.temperature = {1, 2, 3};
    HikmicroPhotoDesc not_finite;
    not_finite.field = [](int, int) { return NAN; };
    const Case cases[] = {{"no temperatures", no_source},
                          {"width 5000", wide},
                          {"scene too short", short_scene},
                          {"not finite", not_finite}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(hikmicro_jpeg_bytes(c.desc), std::invalid_argument);
    }
}

}  // namespace
}  // namespace kvr::synth
