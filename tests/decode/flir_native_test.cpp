/*
 * Compares the native FLIR reader with ExifTool by putting the same request to both, with a scope
 * guard that switches the reader on or off around each call. Requests are built from a fixed
 * table; JSON replies are compared tag by tag, the other replies byte by byte, and the finished
 * findings field by field. The photographs are samples, files from the synthetic writer, and
 * copies whose FLIR block is taken apart, edited and put together again. A request the reader
 * declines is skipped, except where a test insists on a native answer. The last tests need no
 * reference: they check cut files, the switched-off reader and the cache of raw images.
 */
#include "decode/flir_native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <QDateTime>
#include <QImage>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include "decode/radiometric.h"
#include "decode/radiometric_internal.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"

// The native FLIR reader against the real ExifTool: wherever the reader
// answers, its answer must be ExifTool's; where it does not, ExifTool does.
namespace kvr::decode {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reader on or off for one scope.
class NativeReader {
public:
    // The old state is saved before the body changes it and put back by the destructor, so guards
    // can nest. The callback in native_says() relies on this: exiftool_says() switches the reader
    // off inside a scope that has it on, and on return it is on again.
    explicit NativeReader(bool on) : m_was(flir_native::enabled()) { flir_native::set_enabled(on); }
    ~NativeReader() { flir_native::set_enabled(m_was); }

private:
    bool m_was;
};

// One request without its file: `head` holds the arguments that come before the path, and `binary`
// picks exiftool_run_binary() over exiftool_run(). `name` is more than a label, since the tests
// look up "tags" and "raw thermal image" in the set of answered requests.
struct Read {
    const char* name;
    std::vector<std::string> head;
    bool binary;
};

// The order and shape of the entries matter: "tags" must stay first because the sample test uses
// reads()[0], and each head needs at least two arguments because expect_same_answers() looks at
// head[1].
const std::vector<Read>& reads()
{
    static const std::vector<Read> list{
        {"tags", {"-j", "-FLIR:all", "-XPComment", "-Make", "-Model"}, false},
        {"pairing tags", {"-s", "-j", "-FLIR:all", "-XPComment"}, false},
        {"raw thermal image", {"-b", "-RawThermalImage"}, true},
        {"make", {"-s3", "-Make"}, false},
        {"embedded image", {"-b", "-EmbeddedImage"}, true},
        {"comment", {"-s3", "-Comment"}, false},
    };
    return list;
}

std::vector<std::string> args_for(const Read& r, const fs::path& file)
{
    std::vector<std::string> a = r.head;
    a.push_back(exiftool_path_arg(file));
    return a;
}

// The reference answer. The guard keeps the reader off until the run has returned, so that the
// reader under test cannot supply its own reference.
std::string exiftool_says(const std::vector<std::string>& args, bool binary)
{
    NativeReader off(false);
    return binary ? exiftool_run_binary(args) : exiftool_run(args);
}

// Empty when the reader declines the request. The callback is the way for the reader to get
// ExifTool's text for arguments it does not answer itself; it passes false for binary, so it
// serves text requests only.
std::optional<std::string> native_says(const std::vector<std::string>& args, bool binary)
{
    NativeReader on(true);
    return flir_native::answer(args, binary, [](const std::vector<std::string>& a) {
        return exiftool_says(a, false);
    });
}

// The tags some part of the system reads.
bool system_reads(const std::string& tag)
{
    static const std::set<std::string> names{
        "SourceFile", "Emissivity", "ObjectDistance", "ReflectedApparentTemperature",
        "AtmosphericTemperature", "IRWindowTemperature", "IRWindowTransmission", "RelativeHumidity",
        "PlanckR1", "PlanckR2", "PlanckB", "PlanckF", "PlanckO", "AtmosphericTransAlpha1",
        "AtmosphericTransAlpha2", "AtmosphericTransBeta1", "AtmosphericTransBeta2", "AtmosphericTransX",
        "RawValueMedian", "RawValueRange", "LensModel", "CameraModel", "Model", "Make",
        "DateTimeOriginal", "RawThermalImageType", "RawThermalImage", "XPComment"};
    // regex_match needs the whole tag to fit: Label12 and Meas1Type count as read by the system,
    // while Meas1 or Label alone do not.
    static const std::regex numbered("(Label|Value)[0-9]+|Meas[0-9]+(Type|Params|Label)");
    return names.count(tag) || std::regex_match(tag, numbered);
}

// The objects of a JSON reply by the file they describe.
std::map<std::string, json> objects_by_file(const std::string& text)
{
    std::map<std::string, json> out;
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an array, so the result is an empty map.
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_array())
        return out;
    for (const json& o : parsed)
        if (o.is_object() && o.contains("SourceFile"))
            out[o["SourceFile"].get<std::string>()] = o;
    return out;
}

// Every tag the native reader gives is ExifTool's, with the same JSON type
// and text, and no tag the system reads is missing.
void expect_same_tags(const json& native, const json& exiftool)
{
    // The check is deliberately uneven. A tag from the reader must exist in ExifTool's reply with
    // an equal value, but a tag that only ExifTool gives is an error only if system_reads() knows
    // it.
    for (auto it = native.begin(); it != native.end(); ++it) {
        SCOPED_TRACE(it.key());
        // This has to leave the function on a missing tag, because operator[] on a const json
        // object is undefined for a key that is not there.
        ASSERT_TRUE(exiftool.contains(it.key())) << "ExifTool has no such tag";
        EXPECT_EQ(it->type_name(), exiftool[it.key()].type_name());
        // dump() keeps the quotes and the number format, so 12 and "12" differ, and so do 1 and
        // 1.0, which the type name alone would both call a number.
        EXPECT_EQ(it->dump(), exiftool[it.key()].dump());
    }
    for (auto it = exiftool.begin(); it != exiftool.end(); ++it) {
        if (system_reads(it.key())) {
            EXPECT_TRUE(native.contains(it.key())) << "missing " << it.key();
        }
    }
}

void expect_same_tag_text(const std::string& native, const std::string& exiftool)
{
    // Matching by SourceFile makes the order of the objects irrelevant. With equal sizes and each
    // native file found on the other side, the two sets of files are the same.
    const auto n = objects_by_file(native), e = objects_by_file(exiftool);
    ASSERT_EQ(n.size(), e.size()) << native << "\n---\n" << exiftool;
    for (const auto& [file, obj] : n) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(e.count(file));
        expect_same_tags(obj, e.at(file));
    }
}

// Runs the full analysis with the reader on or off. The caches are cleared first, otherwise the
// second of two runs on a file could be served from the results of the first and the comparison
// would prove nothing. `failure` is written only when analyze() throws.
std::optional<Finding> analyzed(const fs::path& file, bool native, std::string* failure)
{
    NativeReader reader(native);
    radiometric_internal::clear_caches();
    try {
        return analyze(file);
    } catch (const std::exception& e) {
        *failure = e.what();
        return std::nullopt;
    }
}

void expect_same_finding(const fs::path& file)
{
    std::string native_failure, exiftool_failure;
    const auto n = analyzed(file, true, &native_failure);
    const auto e = analyzed(file, false, &exiftool_failure);
    // Both runs must succeed or both must fail. When both fail, the messages have to be equal too,
    // so the choice of reader does not change the reported error.
    ASSERT_EQ(n.has_value(), e.has_value()) << native_failure << " / " << exiftool_failure;
    if (!n) {
        EXPECT_EQ(native_failure, exiftool_failure);
        return;
    }
    EXPECT_EQ(n->fields, e->fields);
    EXPECT_EQ(n->kvr, e->kvr);
    EXPECT_EQ(n->sp1, e->sp1);
    EXPECT_EQ(n->bx.has_value(), e->bx.has_value());
    // The values are read only when both sides have them; a box on one side alone has already been
    // reported by the line above.
    if (n->bx && e->bx) {
        EXPECT_EQ(n->bx->max, e->bx->max);
        EXPECT_EQ(n->bx->min, e->bx->min);
        EXPECT_EQ(n->bx->avg, e->bx->avg);
    }
    EXPECT_EQ(n->deltaT, e->deltaT);
    // The first element spells out std::pair and so fixes the type of the list; the braced ones
    // after it must convert to that same pair type.
    for (auto [a, b] : {std::pair{n->emissivity, e->emissivity}, {n->distance, e->distance},
                        {n->atmospheric, e->atmospheric}, {n->humidity, e->humidity},
                        {n->reflected, e->reflected}, {n->extoptemp, e->extoptemp},
                        {n->extoptrans, e->extoptrans}})
        EXPECT_EQ(a, b);
    EXPECT_EQ(n->lens, e->lens);
    EXPECT_EQ(n->camera, e->camera);
    EXPECT_EQ(n->date, e->date);
}

// Every request on `file`: a native answer, when there is one, is ExifTool's.
// Returns the names of the requests the reader answered.
std::set<std::string> expect_same_answers(const fs::path& file)
{
    std::set<std::string> answered;
    for (const Read& r : reads()) {
        SCOPED_TRACE(r.name);
        const auto args = args_for(r, file);
        const auto native = native_says(args, r.binary);
        if (!native)
            continue;
        answered.insert(r.name);
        const std::string reference = exiftool_says(args, r.binary);
        // The "-j" stands first in "tags" and second in "pairing tags", so both places are
        // checked. JSON is compared by tag because the reader may leave out tags that the system
        // does not read; other replies must match to the byte.
        if (r.head[1] == "-j" || r.head[0] == "-j")
            expect_same_tag_text(*native, reference);
        else
            EXPECT_TRUE(*native == reference) << "native " << native->size() << " bytes, ExifTool "
                                              << reference.size() << " bytes";
    }
    return answered;
}

// ---- real photographs ----

std::vector<fs::path> sample_photos()
{
    std::vector<fs::path> out;
    std::error_code ec;
    // The error code makes a missing folder give an empty range instead of an exception. Directory
    // order is unspecified, hence the sort below.
    for (const auto& e : fs::recursive_directory_iterator(kvr::test::samples_dir() / "flir", ec))
        if (e.is_regular_file())
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FlirNative, AnswersEverySampleAsExifToolDoes)
{
    KVR_REQUIRE_SAMPLES("flir");
    for (const fs::path& file : sample_photos()) {
        SCOPED_TRACE(file.string());
        const auto answered = expect_same_answers(file);
        // A camera's photograph with a raw image and nothing unusual is read
        // natively; anything else may be left to ExifTool.
        const json tags = json::parse(exiftool_says(args_for(reads()[0], file), false))[0];
        // Only a PNG or TIFF raw image obliges the reader to answer. For other files a refusal is
        // accepted, but an answer it does give has already been compared. contains() comes first
        // because the const lookup needs an existing key.
        const bool plain = tags.contains("RawThermalImageType") &&
                           (tags["RawThermalImageType"] == "PNG" || tags["RawThermalImageType"] == "TIFF");
        if (plain) {
            EXPECT_TRUE(answered.count("tags"));
            EXPECT_TRUE(answered.count("raw thermal image"));
        }
        expect_same_finding(file);
    }
}

TEST(FlirNative, PairingKeysOfManyPhotosMixNativeAndExifToolAnswers)
{
    KVR_REQUIRE_SAMPLES("flir");
    std::vector<std::string> args{"-s", "-j", "-FLIR:all", "-XPComment"};
    for (const fs::path& file : sample_photos())
        args.push_back(exiftool_path_arg(file));
    // All photographs go into one request, and the reader must answer it even if it cannot read
    // some of them itself: it can get those from ExifTool through the callback in native_says().
    const auto native = native_says(args, false);
    ASSERT_TRUE(native.has_value());
    expect_same_tag_text(*native, exiftool_says(args, false));
}

// ---- photographs from our writer ----

synth::FlirPhotoDesc base_desc()
{
    synth::FlirPhotoDesc s;
    s.width = 64;
    s.height = 48;
    // A slope in both directions, from 18.0 at (0, 0) to 18 + 31.5 + 11.75 = 61.25 at (63, 47), so
    // swapped axes or shifted rows would change the values.
    s.field = [](int x, int y) { return 18.0 + 0.5 * x + 0.25 * y; };
    s.tools = {synth::MeasurementTool::spot(10, 12), synth::MeasurementTool::area(20, 10, 15, 12)};
    s.annotations = {{"Asset No.", "A-17"}, {"Location", "Room 2"}};
    // The 789 milliseconds and the offset of one hour make a lost fraction or a dropped time zone
    // show up in the compared capture time.
    s.date = QDateTime(QDate(2024, 3, 9), QTime(14, 5, 6, 789), QTimeZone(3600));
    return s;
}

// One variation of base_desc(). The test applies `change` to a fresh description, so cases do not
// add up. `name` also becomes the file name and must be valid as one.
struct WriterCase {
    const char* name;
    std::function<void(synth::FlirPhotoDesc&)> change;
};

// The case west of UTC uses an offset of -19,800 seconds, that is -05:30. Its local time of
// 23:59:59.005 on 31 December 2019 is 05:29:59.005 on 1 January 2020 in UTC, so a mix-up of the
// two changes even the year.
const std::vector<WriterCase>& writer_cases()
{
    static const std::vector<WriterCase> list{
        {"PNG raw data", [](auto&) {}},
        {"TIFF raw data", [](auto& s) { s.raw_format = synth::RawFormat::Tiff; }},
        {"no raw data", [](auto& s) { s.raw_format = synth::RawFormat::None; }},
        {"no EXIF block", [](auto& s) { s.make = ""; }},
        {"no capture time", [](auto& s) { s.date.reset(); }},
        {"time zone west of UTC",
         [](auto& s) { s.date = QDateTime(QDate(2019, 12, 31), QTime(23, 59, 59, 5), QTimeZone(-5 * 3600 - 1800)); }},
        {"untyped and unusual tools",
         [](auto& s) {
             // Besides a line, the list has an alarm with eight raw parameters, a type number cast
             // straight into the enum with only two parameters and no label, and a spot on the
             // last pixel of the 64 x 48 image.
             s.tools = {synth::MeasurementTool::line(1, 2, 30, 40),
                        {synth::ToolType::Alarm, {0, 1, 0, 1, 9142, 0, 9142, 0}, "1"},
                        {static_cast<synth::ToolType>(42), {3, 4}, ""},
                        synth::MeasurementTool::spot(63, 47, "Sp~")};
         }},
        {"annotations that need escaping",
         [](auto& s) {
             // These values test how text turns into JSON: quotes and backslashes need escaping,
             // "12", "0012" and "TRUE" could be taken for a number or a boolean, and the emoji
             // takes four bytes in UTF-8, so it needs a surrogate pair in UTF-16.
             // expect_same_tags() checks both type and text.
             s.annotations = {{"KVR Infrared No.", "12"},        {"Équipement", "Disjoncteur \"principal\""},
                              {"Path", "C:\\temp\\x"},            {"Flag", "TRUE"},
                              {"Number", "0012"},                 {"Emoji", "hot \xF0\x9F\x94\xA5 spot"},
                              {"Chinese", "\xE9\x85\x8D\xE7\x94\xB5"}, {"Blank", ""}};
         }},
        {"daylight picture",
         [](auto& s) {
             // base_desc() sets no daylight picture. This one has a size other than the 64 x 48 of
             // the raw image, so confusing the two would be noticed.
             s.daylight = QImage(40, 30, QImage::Format_RGB888);
             s.daylight.fill(QColor(90, 140, 200));
         }},
        {"odd constants",
         [](auto& s) {
             s.constants.humidity = 0.4;  // stored as 0.004: ExifTool keeps small values as fractions
             s.constants.emissivity = 0.125;
             s.constants.distance = 123.456;
             s.constants.reflected = -40.05;
             s.constants.planck_o = -123456;
             s.camera_range = {-0.01, 1500};
             s.camera_model = "Camera 7";
             s.lens = "";
         }},
        {"large TIFF over several segments",
         [](auto& s) {
             // At two bytes a pixel this is 153,600 bytes, which takes at least three segments of
             // 65,524 bytes.
             s.width = 320;
             s.height = 240;
             s.raw_format = synth::RawFormat::Tiff;
         }},
    };
    return list;
}

TEST(FlirNative, AnswersWriterPhotosAsExifToolDoes)
{
    kvr::test::TempDir dir;
    for (const WriterCase& c : writer_cases()) {
        SCOPED_TRACE(c.name);
        synth::FlirPhotoDesc desc = base_desc();
        c.change(desc);
        const fs::path file = dir / (std::string(c.name) + ".jpg");
        synth::write_flir_jpeg(desc, file);
        const auto answered = expect_same_answers(file);
        // Without raw data the reader is free to decline, but whatever it answers has still been
        // compared above.
        if (desc.raw_format != synth::RawFormat::None) {
            EXPECT_TRUE(answered.count("tags"));
            EXPECT_TRUE(answered.count("raw thermal image"));
        }
        expect_same_finding(file);
    }
}

// ---- damaged and unusual files ----

// The FFF block of a JPEG written by our writer, changed and split again
// into segments of the same size.
struct FlirJpeg {
    // `before` starts with the two-byte start marker of the JPEG, which is why edits that add a
    // segment at the front insert at offset 2.
    std::string before, after;  // the JPEG around the FLIR segments
    std::string fff;
    // The segment length field has 16 bits and counts itself (2 bytes) and the FLIR header (8
    // bytes): 65,524 + 10 = 65,534, which still fits.
    size_t chunk = 65524;
};

// Walks the segments from just after the start marker up to the start of scan (0xda), collecting
// the FLIR data. It expects the FLIR segments to be adjacent, since anything between the first and
// the last is in neither `before` nor `after`. `first` can use 0 for "none yet" because pos starts
// at 2.
FlirJpeg split(const std::string& jpeg)
{
    FlirJpeg out;
    size_t pos = 2, first = 0, last = 0;
    while (pos + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[pos + 1]) != 0xda) {
        const size_t len = (static_cast<uint8_t>(jpeg[pos + 2]) << 8) | static_cast<uint8_t>(jpeg[pos + 3]);
        if (jpeg.compare(pos + 4, 5, std::string("FLIR\0", 5)) == 0) {
            if (!first)
                first = pos;
            // The data begins after the marker (2), the length (2) and the FLIR header (8), so at
            // pos + 12. The length covers itself and that header, so a length of 65,534 leaves
            // 65,524 bytes of data.
            out.fff += jpeg.substr(pos + 12, len - 10);
            last = pos + 2 + len;
        }
        pos += 2 + len;
    }
    out.before = jpeg.substr(0, first);
    out.after = jpeg.substr(last);
    return out;
}

// Wraps a payload as an APP1 segment, length high byte first. The payload may have at most 65,533
// bytes, as the length adds 2 and must fit in 16 bits.
std::string segment(const std::string& payload)
{
    const size_t n = payload.size() + 2;
    return std::string("\xff\xe1", 2) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) + payload;
}

// The reverse of split(): cuts the block into chunks, rounding up, so 65,525 bytes make two.
// Payload byte 6 is the chunk's index and byte 7 the index of the last chunk, one less than the
// total; each is a single byte, which limits a block to 256 chunks. `chunk_edit` gets the payload
// with its header and may return an empty string to drop the chunk.
std::string join(const FlirJpeg& j, const std::function<std::string(size_t i, size_t total, std::string)>& chunk_edit = {})
{
    const size_t total = (j.fff.size() + j.chunk - 1) / j.chunk;
    std::string segs;
    for (size_t i = 0; i < total; ++i) {
        std::string payload("FLIR\0\x01", 6);
        payload += static_cast<char>(i);
        payload += static_cast<char>(total - 1);
        payload += j.fff.substr(i * j.chunk, j.chunk);
        if (chunk_edit)
            payload = chunk_edit(i, total, payload);
        if (!payload.empty())
            segs += segment(payload);
    }
    return j.before + segs + j.after;
}

void be32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}
uint32_t get_be32(const std::string& b, size_t at)
{
    // Each byte goes through uint8_t because a signed char of 0x80 or more would be sign-extended
    // and overwrite the higher bytes.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
void le16(std::string& b, size_t at, uint16_t v)
{
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
}

// Directory entry `i` of the FFF block, and the record it points to.
size_t entry(int i) { return 0x40 + 0x20 * static_cast<size_t>(i); }
// The block header has the record count at 0x1c, and entries of 0x20 bytes start at 0x40, so entry
// 1 is at 0x60. An entry begins with its type and holds the record's offset at 0x0c. Callers use
// the result as an offset without a check, so they must ask for a type the block contains.
size_t record_of(const std::string& fff, uint16_t type)
{
    const uint32_t n = get_be32(fff, 0x1c);
    for (uint32_t i = 0; i < n; ++i)
        if (((static_cast<uint8_t>(fff[entry(i)]) << 8) | static_cast<uint8_t>(fff[entry(i) + 1])) == type)
            return get_be32(fff, entry(i) + 0x0c);
    return std::string::npos;
}

// Gives the directory entry of the record of `type` the length `len`.
void set_record_length(std::string& fff, uint16_t type, uint32_t len)
{
    // Only the directory changes; the record's bytes stay in place. This lets a test make a record
    // look cut short without moving the ones behind it.
    for (uint32_t i = 0; i < get_be32(fff, 0x1c); ++i)
        if (((static_cast<uint8_t>(fff[entry(i)]) << 8) | static_cast<uint8_t>(fff[entry(i) + 1])) == type)
            be32(fff, entry(i) + 0x10, len);
}

struct Damage {
    const char* name;
    // Takes the parts by value, so each damage starts from an intact copy of the base photograph.
    std::function<std::string(FlirJpeg)> make;
};

TEST(FlirNative, DamagedOrUnusualFilesAreAnsweredAsExifToolDoesOrLeftToIt)
{
    synth::FlirPhotoDesc desc = base_desc();
    desc.width = 200;
    desc.height = 180;
    desc.raw_format = synth::RawFormat::Tiff;  // 72,000 bytes: two segments
    desc.daylight = QImage(32, 24, QImage::Format_RGB888);
    desc.daylight.fill(Qt::darkGreen);
    const FlirJpeg base = split(synth::flir_jpeg_bytes(desc));
    // The chunk edits below change the chunk with index 1, so with a single chunk they would do
    // nothing.
    ASSERT_GT(base.fff.size(), base.chunk);

    // Turns an in-place edit of the block into a Damage function. The inner lambda copies `f`,
    // since it outlives the parameter. join() then writes correct segments around the edited
    // block, so the JPEG itself stays well formed.
    auto fff_edit = [](std::function<void(std::string&)> f) {
        return [f](FlirJpeg j) {
            f(j.fff);
            return join(j);
        };
    };
    // The edits aim at the block's header (version at 0x14, directory offset at 0x18, record count
    // at 0x1c) and at the entries (offset at 0x0c, length at 0x10). Several lengths sit on a
    // boundary, such as 12 and 11 for the measurement record, where one byte decides whether the
    // header fits.
    const std::vector<Damage> damages{
        {"record past the end", fff_edit([](std::string& f) { be32(f, entry(0) + 0x0c, f.size() + 4); })},
        {"record longer than the block", fff_edit([](std::string& f) { be32(f, entry(0) + 0x10, f.size()); })},
        {"directory past the end", fff_edit([](std::string& f) { be32(f, 0x18, f.size() - 8); })},
        {"huge record count", fff_edit([](std::string& f) { be32(f, 0x1c, 0xffffffffu); })},
        {"unknown version", fff_edit([](std::string& f) { be32(f, 0x14, 7); })},
        {"little-endian header and directory",
         fff_edit([](std::string& f) {
             // The count is read before the swaps: afterwards a count of 5 would read as
             // 0x05000000 and the loop would run far past the directory.
             const uint32_t n = get_be32(f, 0x1c);
             auto swap32 = [&](size_t at) { std::reverse(f.begin() + at, f.begin() + at + 4); };
             auto swap16 = [&](size_t at) { std::reverse(f.begin() + at, f.begin() + at + 2); };
             for (size_t at : {0x14, 0x18, 0x1c, 0x20})
                 swap32(at);
             for (uint32_t i = 0; i < n; ++i) {
                 swap16(entry(i));
                 swap16(entry(i) + 2);
                 // An entry is two 16-bit fields followed by 32-bit ones, so the first four bytes
                 // are swapped in pairs and the rest in fours. The records themselves are not
                 // touched and keep their own byte order.
                 for (size_t k = 4; k < 0x20; k += 4)
                     swap32(entry(i) + k);
             }
         })},
        {"raw image claiming 65535 x 65535",
         fff_edit([](std::string& f) {
             // The claimed size is about 4.29 billion pixels while the record holds 200 x 180 =
             // 36,000, so a reader that trusted the header would read or allocate far too much.
             const size_t r = record_of(f, 1);
             le16(f, r + 2, 0xffff);
             le16(f, r + 4, 0xffff);
         })},
        {"raw record in big-endian order", fff_edit([](std::string& f) { le16(f, record_of(f, 1), 0x0200); })},
        {"camera record of unknown byte order", fff_edit([](std::string& f) { le16(f, record_of(f, 0x20), 0); })},
        {"camera record cut short", fff_edit([](std::string& f) { set_record_length(f, 0x20, 0x300); })},
        {"camera record ending inside the capture time",
         fff_edit([](std::string& f) { set_record_length(f, 0x20, 0x388); })},
        // Each record's fixed part, and one byte less.
        {"raw record of its header alone", fff_edit([](std::string& f) { set_record_length(f, 1, 0x20); })},
        {"embedded picture of one byte", fff_edit([](std::string& f) { set_record_length(f, 0x0e, 0x21); })},
        {"embedded record of its header alone", fff_edit([](std::string& f) { set_record_length(f, 0x0e, 0x20); })},
        {"embedded record of unknown byte order", fff_edit([](std::string& f) { le16(f, record_of(f, 0x0e), 0); })},
        {"measurement record of its header alone", fff_edit([](std::string& f) { set_record_length(f, 0x21, 12); })},
        {"measurement record shorter than its header",
         fff_edit([](std::string& f) { set_record_length(f, 0x21, 11); })},
        {"tool running past its record",
         fff_edit([](std::string& f) { le16(f, record_of(f, 0x21) + 12 + 4, 0x4000); })},
        {"two camera records", fff_edit([](std::string& f) {
             // Only the low byte of the type is changed, which turns the measurement record 0x21
             // into a second record of type 0x20 with contents that do not suit it.
             for (uint32_t i = 0; i < get_be32(f, 0x1c); ++i)
                 if (f[entry(i) + 1] == 0x21)
                     f[entry(i) + 1] = 0x20;
         })},
        {"a chunk missing", [](FlirJpeg j) {
             // The remaining chunk still names 1 as the last index, so the gap can be detected.
             return join(j, [](size_t i, size_t, std::string p) { return i == 1 ? std::string() : p; });
         }},
        {"chunk totals that disagree", [](FlirJpeg j) {
             return join(j, [](size_t i, size_t, std::string p) {
                 // Chunk 1 now gives 5 as the last index while chunk 0 gives 1.
                 if (i == 1)
                     p[7] = 5;
                 return p;
             });
         }},
        {"a chunk given twice", [](FlirJpeg j) {
             return join(j, [](size_t i, size_t, std::string p) {
                 // Both chunks now carry index 0, and index 1 does not occur.
                 if (i == 1)
                     p[6] = 0;
                 return p;
             });
         }},
        {"two comments", [](FlirJpeg j) {
             // Each comment segment is 7 bytes: marker, a length of 5 (itself and three letters)
             // and the text. The explicit 14 is needed because the zero byte in the length would
             // otherwise end the string.
             j.before.insert(2, std::string("\xff\xfe\x00\x05one\xff\xfe\x00\x05two", 14));
             return join(j);
         }},
        {"comment ending in NULs", [](FlirJpeg j) {
             // The length of 9 covers itself, four letters and three NULs; with the marker that
             // makes 11 bytes.
             j.before.insert(2, std::string("\xff\xfe\x00\x09KVRS\0\0\0", 11));
             return join(j);
         }},
        {"comment with a line break", [](FlirJpeg j) {
             j.before.insert(2, std::string("\xff\xfe\x00\x07a\nb c", 9));
             return join(j);
         }},
        {"XMP naming another make", [](FlirJpeg j) {
             const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                                     "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                     "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                                     "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='Other' "
                                     "tiff:Model='Other 2'/></rdf:RDF></x:xmpmeta>";
             // Added at the end of `before`, the XMP lands directly ahead of the FLIR segments and
             // offers a second make and model for the same tags.
             j.before += segment(xmp);
             return join(j);
         }},
        {"file cut inside the FLIR segments", [](FlirJpeg j) { return join(j).substr(0, j.before.size() + 40000); }},
        {"file cut inside the picture", [](FlirJpeg j) {
             // Takes 200 bytes off the end of the file, whereas the case above cuts 40,000 bytes
             // into the first FLIR segment, which is 65,536 bytes long with its marker.
             const std::string whole = join(j);
             return whole.substr(0, whole.size() - 200);
         }},
    };
    kvr::test::TempDir dir;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const fs::path file = dir / (std::string(d.name) + ".jpg");
        kvr::test::write_file(file, d.make(base));
        // The set of answered requests is ignored here: the reader may decline any of these files,
        // but it may not answer differently.
        expect_same_answers(file);
        expect_same_finding(file);
    }
}

// Without ExifTool: every cut of a photograph is either read as the whole
// photograph is or not read at all, and nothing outside the bytes is read
// (the sanitizer builds catch that).
TEST(FlirNative, EveryCutOfAPhotoIsReadWholeOrNotAtAll)
{
    synth::FlirPhotoDesc desc = base_desc();
    // The photograph is kept small because each of the six requests parses it again for every
    // third length.
    desc.width = 24;
    desc.height = 18;
    const std::string bytes = synth::flir_jpeg_bytes(desc);
    using flir_native::Request;
    for (Request r : {Request::tags, Request::pairing_tags, Request::raw, Request::make, Request::embedded,
                      Request::comment}) {
        const auto whole = flir_native::reply_for(r, bytes, "/x.jpg");
        for (size_t n = 0; n < bytes.size(); n += 3) {
            const auto cut = flir_native::reply_for(r, std::string_view(bytes).substr(0, n), "/x.jpg");
            if (cut) {
                // If the whole photograph gives no answer to a request, a cut must not give one
                // either. The check also guards the dereference below.
                ASSERT_TRUE(whole.has_value()) << "cut at " << n;
                ASSERT_EQ(*cut, *whole) << "cut at " << n;
            }
        }
    }
}

TEST(FlirNative, SwitchedOffItLeavesEveryRequestToExifTool)
{
    kvr::test::TempDir dir;
    const fs::path file = dir / "p.jpg";
    synth::write_flir_jpeg(base_desc(), file);
    NativeReader off(false);
    for (const Read& r : reads())
        EXPECT_FALSE(flir_native::answer(args_for(r, file), r.binary, {})) << r.name;
}

// A report build reads every photograph twice (findings, then sheets); the
// raw images of a hundred photographs stay cached between the two.
TEST(FlirNative, RawCacheHoldsAHundredPhotos)
{
    kvr::test::TempDir dir;
    std::vector<fs::path> files;
    synth::FlirPhotoDesc desc = base_desc();
    desc.width = 160;
    desc.height = 120;
    for (int i = 0; i < 100; ++i) {
        // A different asset number in each photograph keeps the files from being byte for byte the
        // same.
        desc.annotations = {{"Asset No.", std::to_string(i)}};
        files.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
        synth::write_flir_jpeg(desc, files.back());
    }
    // Starts from an empty cache, so entries left by earlier tests take no room from the hundred
    // photographs.
    radiometric_internal::clear_caches();
    // Holding the pointers keeps the first objects alive. Otherwise an evicted image could be
    // freed and a newly decoded one land at the same address, and the comparison below would pass
    // by chance.
    std::vector<std::shared_ptr<const RawThermal>> first;
    for (const auto& f : files)
        first.push_back(raw_thermal(f));
    // Equal addresses show that the same object came back and was not decoded again. Reading in
    // the same order as before is the hard case for a cache that drops its oldest entries first:
    // one that is too small would already have lost the first photograph.
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(raw_thermal(files[i]).get(), first[i].get()) << files[i];
}

}  // namespace
}  // namespace kvr::decode
