// The writer's photographs as the real ExifTool reads them back.

#include "synth/flir_writer.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTimeZone>

#include "support/test_support.h"

namespace {

using kvr::synth::FlirConstants;
using kvr::synth::FlirPhotoDesc;
using kvr::synth::MeasurementTool;
using kvr::synth::RawFormat;
using kvr::synth::ToolType;
using testing::HasSubstr;

// Runs ExifTool as a separate process and returns everything it printed on standard output, zero
// bytes included, so the same helper serves JSON answers and binary extraction.
std::string exiftool(const std::vector<std::string>& args)
{
    QProcess p;
    QStringList list;
    // The arguments go to the process as a list with no shell between, so spaces in paths and
    // patterns such as %d%f need no quoting.
    for (const auto& a : args)
        list << QString::fromStdString(a);
    p.start(QStringLiteral("exiftool"), list);
    // The wait is false after 60 seconds and also when the program could not be started, so a
    // machine without ExifTool gets this exception and not an empty answer.
    if (!p.waitForFinished(60000))
        throw std::runtime_error("exiftool did not finish");
    return p.readAllStandardOutput().toStdString();
}

// The first object of ExifTool's JSON answer for one file.
nlohmann::json tags(const std::filesystem::path& file, std::vector<std::string> args)
{
    // The option goes in front and the file name at the back, so callers pass only the tags they
    // want. ExifTool answers with an array holding one object per file, even for a single file.
    args.insert(args.begin(), "-j");
    args.push_back(file.string());
    const auto j = nlohmann::json::parse(exiftool(args));
    // at() throws on an empty array, which ends the test here and not at a later lookup.
    return j.at(0);
}

// How the reader takes a value: the first white-space-separated piece.
double num(const nlohmann::json& v)
{
    // ExifTool leaves plain numbers unquoted in its JSON but quotes values that carry a unit, so
    // both forms have to be handled.
    if (v.is_number())
        return v.get<double>();
    // strtod stops at the first character that cannot belong to the number: "3.46 m" gives 3.46.
    // Text that does not start with a number gives 0.
    return std::strtod(v.get<std::string>().c_str(), nullptr);
}

// A scene with structure everywhere: a ramp plus a hot disc.
double scene(int x, int y)
{
    // Squared distance from the disc's centre at column 50, row 40.
    const double d2 = (x - 50.0) * (x - 50.0) + (y - 40.0) * (y - 40.0);
    // At the centre the exponential is 1, so the scene peaks near 18 + 7.5 + 2 + 55 = 82.5. Ten
    // pixels away d2 is 100 and the disc adds only about 10.4.
    return 18.0 + 0.15 * x + 0.05 * y + 55.0 * std::exp(-d2 / 60.0);
}

// A valid description that the tests start from; each then changes only the parts it is about. At
// 120 x 90 it has 10800 pixels, which keeps the files small.
FlirPhotoDesc small_desc()
{
    FlirPhotoDesc s;
    s.width = 120;
    s.height = 90;
    s.field = scene;
    return s;
}

// Gives each test a directory and a short way to put a photograph into it. GoogleTest builds a new
// fixture object for every test, so the directory member is not shared between tests.
class FlirWriterTest : public testing::Test {
protected:
    // A test that needs several photographs at once must pass different names, because the default
    // name would lead to the same path again.
    std::filesystem::path write(const FlirPhotoDesc& s, const std::string& name = "photo.jpg")
    {
        const auto path = m_dir / name;
        kvr::synth::write_flir_jpeg(s, path);
        return path;
    }
    kvr::test::TempDir m_dir;
};

// The reader works from ExifTool's printed values, so the constants the
// counts are made from must be exactly those values.
TEST_F(FlirWriterTest, PrintedConstantsAreTheReadBackConstants)
{
    // The name is only for the failure trace; the constants are what the photograph is written
    // with.
    struct Case {
        const char* name;
        FlirConstants c;
    };
    FlirConstants e5;  // a FLIR E5's calibration and awkward capture values
    e5.planck_r1 = 14144.4228515625;
    e5.planck_b = 1385.5;
    e5.planck_f = 2.5;
    e5.planck_o = -7494;
    e5.planck_r2 = 0.0277009233832359;
    // 0.955 lies halfway between two printed values at two decimals, as 24.35 below does at one
    // decimal, so these inputs expose any difference between the writer's rounding and ExifTool's.
    e5.emissivity = 0.955;
    e5.distance = 3.456;
    e5.reflected = 24.35;
    e5.atmospheric = -12.25;
    e5.extoptemp = 31.05;
    e5.extoptrans = 0.855;
    e5.humidity = 63.37;
    FlirConstants dry;
    // The low end: a humidity below 1 and a distance of exactly 0, which must come back as values
    // and not as missing tags.
    dry.humidity = 0.4;
    dry.emissivity = 0.1;
    dry.distance = 0;
    const std::vector<Case> cases{{"defaults", FlirConstants{}}, {"e5", e5}, {"dry", dry}};

    // One ExifTool run answers for all the photographs. This calls exiftool() directly because
    // tags() keeps only the first object of the answer.
    std::vector<std::string> args{"-j", "-FLIR:all"};
    for (size_t i = 0; i < cases.size(); ++i) {
        FlirPhotoDesc s = small_desc();
        s.constants = cases[i].c;
        // Files are appended in the order of the cases, and the loop further down relies on that
        // when it pairs all[i] with cases[i].
        args.push_back(write(s, "c" + std::to_string(i) + ".jpg").string());
    }
    const auto all = nlohmann::json::parse(exiftool(args));  // in the order given
    // Has to stop the test on a mismatch, since the next loop indexes the answer by case number.
    ASSERT_EQ(all.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        SCOPED_TRACE(tc.name);
        const auto& t = all[i];
        // The expected values are the constants after rounding, not the ones asked for: 63.37
        // cannot survive being printed with one decimal.
        const FlirConstants r = kvr::synth::as_read_back(tc.c);
        const std::vector<std::pair<const char*, double>> expect{
            {"PlanckR1", r.planck_r1},
            {"PlanckB", r.planck_b},
            {"PlanckF", r.planck_f},
            {"PlanckO", r.planck_o},
            {"PlanckR2", r.planck_r2},
            {"AtmosphericTransAlpha1", r.atm_alpha1},
            {"AtmosphericTransAlpha2", r.atm_alpha2},
            {"AtmosphericTransBeta1", r.atm_beta1},
            {"AtmosphericTransBeta2", r.atm_beta2},
            {"AtmosphericTransX", r.atm_x},
            {"Emissivity", r.emissivity},
            {"ObjectDistance", r.distance},
            {"ReflectedApparentTemperature", r.reflected},
            {"AtmosphericTemperature", r.atmospheric},
            {"IRWindowTemperature", r.extoptemp},
            {"IRWindowTransmission", r.extoptrans},
            {"RelativeHumidity", r.humidity},
        };
        for (const auto& [tag, value] : expect) {
            // The JSON object is const here, and nlohmann's const operator[] must not be used with
            // a missing key, so presence is asserted before the lookup.
            ASSERT_TRUE(t.contains(tag)) << tag;
            // Compared with no tolerance on purpose. Counts made from even slightly different
            // constants would turn back into slightly different temperatures.
            EXPECT_EQ(num(t[tag]), value) << tag << " printed " << t[tag].dump();
        }
        // and the rounding keeps what was asked for, to the printed precision
        EXPECT_NEAR(r.emissivity, tc.c.emissivity, 0.005 + 1e-9);
        // Half of the last printed digit is the most that rounding may move a value: 24.35 may
        // become 24.3 or 24.4. The small extra term leaves room for floating-point error.
        EXPECT_NEAR(r.reflected, tc.c.reflected, 0.05 + 1e-6);
        EXPECT_NEAR(r.humidity, tc.c.humidity, 0.05 + 1e-6);
    }
}

TEST_F(FlirWriterTest, CameraIdentityDateAndDisplayWindowReadBack)
{
    FlirPhotoDesc s = small_desc();
    s.camera_model = "FLIR E8-XT";
    s.lens = "FOL6";
    s.serial = "72001234";
    // The zone is given in seconds east of UTC: 2 * 3600 becomes +02:00. The 250 milliseconds show
    // that the fraction is stored too.
    s.date = QDateTime(QDate(2024, 5, 14), QTime(10, 22, 31, 250), QTimeZone(2 * 3600));
    s.display_range = std::make_pair(20.0, 60.0);
    const auto path = write(s);
    const auto t = tags(path, {"-FLIR:all", "-Make", "-Model", "-ExifIFD:DateTimeOriginal"});

    EXPECT_EQ(t.value("CameraModel", ""), "FLIR E8-XT");
    EXPECT_EQ(t.value("LensModel", ""), "FOL6");
    // A serial made only of digits comes out of ExifTool as a JSON number, and value() with a text
    // default would throw on it. dump() gives the digits as text.
    EXPECT_EQ(t["CameraSerialNumber"].dump(), "72001234");
    EXPECT_EQ(t.value("Make", ""), "FLIR Systems AB");
    EXPECT_EQ(t.value("Model", ""), "FLIR E8-XT");
    // The FLIR record keeps the local clock time with its zone; the reader
    // cuts it to its first 19 characters.
    EXPECT_EQ(t.value("DateTimeOriginal", ""), "2024:05:14 10:22:31.250+02:00");
    EXPECT_EQ(t.value("RawThermalImageWidth", 0), 120);
    EXPECT_EQ(t.value("RawThermalImageHeight", 0), 90);

    // RawValueMedian +- RawValueRange / 2 are the counts of 20 and 60 °C.
    const FlirConstants r = kvr::synth::as_read_back(s.constants);
    // The rounded constants are used for the conversion because they are the ones the stored
    // counts are built on.
    const double lo = kvr::synth::counts_from_temperature(20.0, r);
    const double hi = kvr::synth::counts_from_temperature(60.0, r);
    const double med = num(t["RawValueMedian"]);
    const double rng = num(t["RawValueRange"]);
    // Two integer roundings fit within one count: half a count from the median and a quarter from
    // half the range, 0.75 together. A median of 12000 with a range of 3000 would mean a window
    // from 10500 to 13500.
    EXPECT_NEAR(med - rng / 2, lo, 1.0);
    EXPECT_NEAR(med + rng / 2, hi, 1.0);
}

TEST_F(FlirWriterTest, OptionalPartsAreAbsentWhenNotGiven)
{
    FlirPhotoDesc s = small_desc();
    // The raw image and the make are switched off explicitly because a description has both unless
    // told otherwise. Date, daylight image, tools and annotations are simply left unset.
    s.raw_format = RawFormat::None;
    s.make.clear();
    const auto t = tags(write(s), {"-FLIR:all", "-Make", "-Model", "-Warning"});
    EXPECT_FALSE(t.contains("RawThermalImage"));
    EXPECT_FALSE(t.contains("RawThermalImageType"));
    EXPECT_FALSE(t.contains("DateTimeOriginal"));
    EXPECT_FALSE(t.contains("EmbeddedImage"));
    EXPECT_FALSE(t.contains("Meas1Type"));
    EXPECT_FALSE(t.contains("Label0"));
    EXPECT_FALSE(t.contains("Make"));
    // The streamed text is evaluated only when the check fails, which is when the key exists, so
    // the const lookup is valid there.
    EXPECT_FALSE(t.contains("Warning")) << t["Warning"];
    // still a FLIR photograph: the camera record is there
    EXPECT_EQ(t.value("CameraModel", ""), "FLIR E40bx");
    // 0.95 is the emissivity of a description whose constants were not touched.
    EXPECT_EQ(num(t["Emissivity"]), 0.95);
}

// The raw image comes back byte for byte: PNG with FLIR's little-endian
// samples, or bare counts that ExifTool wraps in a TIFF header. The large
// frame spreads the FLIR block over many APP1 segments.
TEST_F(FlirWriterTest, RawThermalImageReadsBackExactly)
{
    struct Case {
        const char* name;
        RawFormat format;
        int w, h;
    };
    // At 640 x 480 the samples take 614400 bytes. An APP1 segment carries at most 65533, so at
    // least ten are needed and joining them in order is tested. One pixel is the other extreme,
    // with just two bytes of samples.
    const std::vector<Case> cases{{"png", RawFormat::Png, 120, 90},
                                  {"tiff", RawFormat::Tiff, 120, 90},
                                  {"tiff 640x480", RawFormat::Tiff, 640, 480},
                                  {"tiff one pixel", RawFormat::Tiff, 1, 1}};
    std::vector<FlirPhotoDesc> descs;
    // -b asks for the raw bytes and -w sends them to a file per photograph: %d is its directory
    // and %f its name without extension, so raw0.jpg yields raw0.raw.
    std::vector<std::string> args{"-b", "-RawThermalImage", "-w", "%d%f.raw"};
    for (size_t i = 0; i < cases.size(); ++i) {
        FlirPhotoDesc s;
        s.width = cases[i].w;
        s.height = cases[i].h;
        // The slopes differ in x and y and a five-step pattern of 0 to 1.6 degrees lies on top, so
        // shifted, swapped or mirrored pixels change the counts. Pixel (1, 0) is 10 + 0.07 + 2 *
        // 0.4 = 10.87.
        s.field = [](int x, int y) { return 10.0 + 0.07 * x - 0.03 * y + ((x * 7 + y * 13) % 5) * 0.4; };
        s.raw_format = cases[i].format;
        args.push_back(write(s, "raw" + std::to_string(i) + ".jpg").string());
        // Kept so that the expected counts can be computed from the very description that was
        // written.
        descs.push_back(s);
    }
    // Must follow the loop, when all photographs exist. The returned text is not needed because -w
    // directs the images to files.
    exiftool(args);  // one run extracts every raw image beside its photo

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& tc = cases[i];
        SCOPED_TRACE(tc.name);
        const std::string raw = kvr::test::read_file(m_dir / ("raw" + std::to_string(i) + ".raw"));
        std::vector<uint16_t> got;
        if (tc.format == RawFormat::Png) {
            QImage img;
            ASSERT_TRUE(img.loadFromData(reinterpret_cast<const uchar*>(raw.data()),
                                         static_cast<int>(raw.size()), "PNG"));
            // The loop below reads each row as 16-bit samples, which is only valid for this
            // format.
            ASSERT_EQ(img.format(), QImage::Format_Grayscale16);
            ASSERT_EQ(img.width(), tc.w);
            ASSERT_EQ(img.height(), tc.h);
            for (int y = 0; y < tc.h; ++y) {
                // Rows are fetched one at a time because QImage aligns each row to four bytes, so
                // the buffer need not be continuous.
                const auto* line = reinterpret_cast<const uint16_t*>(img.constScanLine(y));
                // PNG defines 16-bit samples as high byte first. A count of 0x1234 stored low byte
                // first is therefore decoded as 0x3412, and exchanging the two bytes restores it.
                for (int x = 0; x < tc.w; ++x)  // the PNG holds the bytes swapped
                    got.push_back(static_cast<uint16_t>((line[x] >> 8) | (line[x] << 8)));
            }
        } else {
            // Two bytes per pixel, so 120 x 90 gives 21600. Widening the first factor makes the
            // whole product size_t.
            const size_t n = static_cast<size_t>(tc.w) * tc.h * 2;
            // There must be a header in front of the samples, and the subtraction below must not
            // wrap around.
            ASSERT_GT(raw.size(), n);
            // The mark of a little-endian TIFF. The explicit length keeps the zero byte, which
            // would otherwise end the string after three characters.
            ASSERT_EQ(raw.substr(0, 4), std::string("II*\0", 4));
            // The samples are taken from the end of the file, so the length of the header does not
            // matter.
            const auto* p = reinterpret_cast<const uint8_t*>(raw.data() + raw.size() - n);
            // Low byte first: 0x34 followed by 0x12 becomes 0x1234, whatever the byte order of the
            // machine running the test.
            for (size_t k = 0; k < n; k += 2)
                got.push_back(static_cast<uint16_t>(p[k] | (p[k + 1] << 8)));
        }
        // Comparing whole vectors checks the number of samples and their row by row order as well
        // as the values.
        EXPECT_EQ(got, kvr::synth::raw_counts(descs[i]));
    }
}

TEST_F(FlirWriterTest, MeasurementToolsReadBackWithTypesParamsAndLabels)
{
    FlirPhotoDesc s = small_desc();
    const int w = s.width, h = s.height;
    // With a 120 x 90 frame, Bx1 spans 110 + 9 = 119 and 82 + 7 = 89, the last column and row. Bx2
    // reaches to 135, and the last spot uses the largest storable value; both must be stored as
    // given, without clipping. The alarm has no label and the difference no parameters.
    s.tools = {
        MeasurementTool::spot(0, 0, "Sp1"),
        MeasurementTool::spot(w - 1, h - 1, "Sp2"),
        MeasurementTool::area(w - 10, h - 8, 9, 7, "Bx1"),     // ends on the last pixel
        MeasurementTool::area(w - 5, h - 5, 20, 20, "Bx2"),    // runs past the edge
        MeasurementTool::line(0, h / 2, w - 1, h / 2, "Li1"),
        {ToolType::Ellipse, {60, 45, 50, 40, 70, 50}, "El1"},
        {ToolType::Alarm, {0, 1, 0, 1, 9142, 0, 9142, 0}, ""},
        {ToolType::Difference, {}, "Dt1"},
        MeasurementTool::spot(65535, 0, "A very long tool label, still fine"),
    };
    const auto t = tags(write(s), {"-FLIR:all"});
    const std::vector<std::string> names{"Spot", "Spot", "Area", "Area", "Line",
                                         "Ellipse", "Alarm", "Difference", "Spot"};
    for (size_t i = 0; i < s.tools.size(); ++i) {
        // ExifTool counts measurements from 1, unlike annotations, whose labels start at 0.
        const std::string pre = "Meas" + std::to_string(i + 1);
        SCOPED_TRACE(pre);
        // ExifTool lists parameters separated by single spaces, so the expected text is built the
        // same way: a spot at the origin gives "0 0", and a tool without parameters an empty
        // string.
        std::string params;
        for (int p : s.tools[i].params)
            params += (params.empty() ? "" : " ") + std::to_string(p);
        EXPECT_EQ(t.value(pre + "Type", ""), names[i]);
        const auto& got = t[pre + "Params"];
        EXPECT_EQ(got.is_string() ? got.get<std::string>() : got.dump(), params);
        // The "?" default tells a missing label from an empty one: the alarm's label has to be
        // present and empty.
        EXPECT_EQ(t.value(pre + "Label", "?"), s.tools[i].label);
    }
    // Nine tools were given, so a tenth would be an invented one.
    EXPECT_FALSE(t.contains("Meas10Type"));
}

// Annotation text in any script comes back exactly, including the
// characters FLIR's text record has to escape.
TEST_F(FlirWriterTest, AnnotationsReadBackAsLabelValuePairs)
{
    FlirPhotoDesc s = small_desc();
    // Besides several scripts, the list covers quotes, backslashes, line breaks and tabs, an empty
    // value, an empty label, and outer spaces that must not be trimmed.
    s.annotations = {
        {"KVR Infrared No.", "1001"},
        {"Location", "Salle électrique – bâtiment Nord"},
        {"Equipment Type / Description", "Disjoncteur 3×400 A · 東京 · Ωμ"},
        {"Problem", "Lug \"A\" hot \\ see photo 🔥"},
        {"Recommendation", "Torque to 40 Nm\nthen rescan"},
        {"Rating", ""},
        {"", "value without label"},
        {"Tabs\tand  spaces ", " padded "},
        {"Ninth", "slot 8"},
    };
    const auto t = tags(write(s), {"-FLIR:all", "-Warning"});
    EXPECT_FALSE(t.contains("Warning")) << t["Warning"];
    for (size_t i = 0; i < s.annotations.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [label, value] = s.annotations[i];
        const std::string n = std::to_string(i);
        ASSERT_TRUE(t.contains("Label" + n));
        // A value such as "1001" arrives as a JSON number, so anything that is not a string is
        // turned back into text before comparing.
        auto text = [&](const std::string& key) {
            const auto& v = t[key];
            return v.is_string() ? v.get<std::string>() : v.dump();
        };
        EXPECT_EQ(text("Label" + n), label);
        EXPECT_EQ(text("Value" + n), value);
    }
}

TEST_F(FlirWriterTest, DaylightImageIsEmbedded)
{
    FlirPhotoDesc s = small_desc();
    QImage day(64, 48, QImage::Format_RGB888);
    const QColor quad[4] = {QColor(200, 30, 30), QColor(30, 200, 30), QColor(30, 30, 200),
                            QColor(240, 240, 240)};
    // Row half times two plus column half picks the colour: pixel (40, 10) gets index 1, pixel
    // (40, 30) index 3. Four different quarters reveal a flipped image or exchanged colour
    // channels.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            day.setPixelColor(x, y, quad[(y >= 24) * 2 + (x >= 32)]);
    s.daylight = day;
    const auto path = write(s);
    const auto t = tags(path, {"-FLIR:EmbeddedImageWidth", "-FLIR:EmbeddedImageHeight",
                               "-FLIR:EmbeddedImageType"});
    EXPECT_EQ(t.value("EmbeddedImageWidth", 0), 64);
    EXPECT_EQ(t.value("EmbeddedImageHeight", 0), 48);
    EXPECT_EQ(t.value("EmbeddedImageType", ""), "JPG");

    const std::string jpg = exiftool({"-b", "-EmbeddedImage", path.string()});
    QImage got;
    ASSERT_TRUE(got.loadFromData(reinterpret_cast<const uchar*>(jpg.data()),
                                 static_cast<int>(jpg.size()), "JPG"));
    // Guards the pixel lookups below against a smaller image.
    ASSERT_EQ(got.size(), day.size());
    for (int q = 0; q < 4; ++q) {
        // The middle of each quarter, for example (48, 36) for index 3, far from the colour
        // borders that JPEG compression blurs.
        const QColor c = got.pixelColor(16 + 32 * (q % 2), 12 + 24 * (q / 2));
        // JPEG is lossy, so each channel may move a little, but far less than the quarters differ
        // from one another.
        EXPECT_NEAR(c.red(), quad[q].red(), 12) << q;
        EXPECT_NEAR(c.green(), quad[q].green(), 12) << q;
        EXPECT_NEAR(c.blue(), quad[q].blue(), 12) << q;
    }
    // the photograph itself stays a plain JPEG of the thermal rendering
    QImage main(QString::fromStdString(path.string()));
    EXPECT_EQ(main.size(), QSize(s.width, s.height));
}

// A camera stores its daylight JPEG as it was encoded; bytes handed in must
// come out unchanged, with the frame's own size in the record header.
TEST_F(FlirWriterTest, DaylightJpegBytesAreStoredAsGiven)
{
    // A size unlike the thermal 120 x 90, so the two cannot be confused in the record.
    QImage day(300, 200, QImage::Format_RGB888);
    day.fill(QColor(180, 170, 150));
    QByteArray encoded;
    QBuffer buf(&encoded);
    buf.open(QIODevice::WriteOnly);
    ASSERT_TRUE(day.save(&buf, "JPG", 75));
    FlirPhotoDesc s = small_desc();
    // The conversion keeps the full length, including zero bytes inside the JPEG.
    s.daylight_jpeg = encoded.toStdString();
    const auto path = write(s);
    const auto t = tags(path, {"-FLIR:EmbeddedImageWidth", "-FLIR:EmbeddedImageHeight",
                               "-FLIR:EmbeddedImageType"});
    // The description states no size for these bytes, so 300 x 200 can only come from the JPEG
    // itself.
    EXPECT_EQ(t.value("EmbeddedImageWidth", 0), 300);
    EXPECT_EQ(t.value("EmbeddedImageHeight", 0), 200);
    EXPECT_EQ(t.value("EmbeddedImageType", ""), "JPG");
    // A picture decoded and compressed again would look alike but fail this byte comparison.
    EXPECT_EQ(exiftool({"-b", "-EmbeddedImage", path.string()}), s.daylight_jpeg);
}

TEST(FlirWriterDesc, UnusableDescsAreRefused)
{
    struct Case {
        const char* name;
        // Applied to a fresh valid description, so each case breaks one thing and the message can
        // be tied to it.
        std::function<void(FlirPhotoDesc&)> spoil;
        const char* message;
    };
    // The short field case leaves the field function in place, so a wrong number of given
    // temperatures must be refused even though another source exists.
    const std::vector<Case> cases{
        {"zero width", [](FlirPhotoDesc& s) { s.width = 0; }, "size"},
        {"too tall", [](FlirPhotoDesc& s) { s.height = 70000; }, "size"},
        {"short field", [](FlirPhotoDesc& s) { s.temperature.assign(10, 20.0); }, "width x height"},
        {"no field", [](FlirPhotoDesc& s) { s.field = nullptr; }, "no temperature"},
        {"nan", [](FlirPhotoDesc& s) { s.field = [](int, int) { return std::nan(""); }; }, "finite"},
        {"tool label", [](FlirPhotoDesc& s) { s.tools = {MeasurementTool::spot(1, 1, "Sp°")}; }, "ASCII"},
        {"tool param", [](FlirPhotoDesc& s) { s.tools = {MeasurementTool::spot(-1, 1)}; }, "0 to 65535"},
        {"model", [](FlirPhotoDesc& s) { s.camera_model = std::string(40, 'M'); }, "31 bytes"},
        {"daylight twice", [](FlirPhotoDesc& s) {
             s.daylight = QImage(8, 8, QImage::Format_RGB888);
             s.daylight_jpeg = "\xff\xd8\xff";
         }, "not both"},
        {"daylight not a JPEG", [](FlirPhotoDesc& s) { s.daylight_jpeg = "\x89PNG\r\n\x1a\n"; }, "readable JPEG"},
        {"daylight cut short", [](FlirPhotoDesc& s) { s.daylight_jpeg = "\xff\xd8\xff\xe0"; }, "readable JPEG"},
        {"too big", [](FlirPhotoDesc& s) {
             // Bare counts take 4000 * 2500 * 2 = 20000000 bytes, more than 300 full APP1
             // segments, while the frame size alone is still accepted. Tiff is chosen because it
             // does not compress.
             s.width = 4000;
             s.height = 2500;
             s.raw_format = RawFormat::Tiff;
         }, "256"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FlirPhotoDesc s = small_desc();
        tc.spoil(s);
        // Both the exception type and a piece of its message must match, so a refusal for some
        // other reason does not pass.
        EXPECT_THAT([&] { (void)kvr::synth::flir_jpeg_bytes(s); },
                    testing::ThrowsMessage<std::invalid_argument>(HasSubstr(tc.message)));
    }
}

}  // namespace
