/*
 * Answers a fixed set of ExifTool command lines for FLIR photographs by reading the JPEG itself,
 * and gives nothing back where it cannot reproduce ExifTool's output. answer() matches the
 * argument list, load() turns the file into a Photo, and reply() builds the text or bytes from it.
 * Parsing runs from the JPEG segments to the EXIF block and to the FLIR chunks, which are joined
 * into one FFF block and split into records. Each part of a Photo carries a state, and a reply is
 * refused when a part it depends on is odd. Parsed photos are shared through a cache keyed by file
 * stamp, and a process-wide switch turns the reader off.
 */
#include "decode/flir_native.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>

#include "base/lru_cache.h"
#include "decode/frame_limits.h"
#include "decode/radiometric_internal.h"

namespace kvr::decode::flir_native {
namespace {

// ---- bounds-checked reading ----

bool fits(std::string_view b, uint64_t at, uint64_t n)
{
    // Testing `at` first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With 100 bytes, at = 96 and n = 8 the test is 8 <= 4, so the range is refused.
    return at <= b.size() && n <= b.size() - at;
}

// The cast to unsigned matters because char may be signed: a byte 0xff would otherwise widen to -1
// and spoil the shifts and comparisons built on it.
uint8_t u8(std::string_view b, size_t at)
{
    return static_cast<uint8_t>(b[at]);
}

// Callers check the range with fits() first.
uint16_t u16(std::string_view b, size_t at, bool le)
{
    return le ? static_cast<uint16_t>(u8(b, at) | (u8(b, at + 1) << 8))
              : static_cast<uint16_t>((u8(b, at) << 8) | u8(b, at + 1));
}

uint32_t u32(std::string_view b, size_t at, bool le)
{
    uint32_t v = 0;
    // Byte i of the result has weight 8 * i, so big-endian input is read from its far end. The
    // bytes 00 00 01 02 give 0x02 first, then 0x01 << 8, which makes 258.
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(u8(b, at + (le ? i : 3 - i))) << (8 * i);
    return v;
}

float f32(std::string_view b, size_t at, bool le)
{
    const uint32_t u = u32(b, at, le);
    float f;
    // Copying the bits is the defined way to view an integer as a float; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&f, &u, 4);
    return f;
}

// The byte order of a record (true: little-endian) that holds at least the
// `min_size` bytes its reader takes without further checks; nothing for a
// shorter record or an unclear order. FLIR records start with a small word
// (1, 2 or 3) that tells their byte order; ExifTool swaps when the word reads
// 0x100 or more. A word that reads small both ways, or large both ways,
// leaves the order to whatever record came before, so such a record is not
// read here.
std::optional<bool> record_order(std::string_view rec, size_t min_size)
{
    // The lower bound of 2 keeps the two byte reads below in range whatever minimum the caller
    // passes.
    if (rec.size() < std::max<size_t>(min_size, 2))
        return std::nullopt;
    // The bytes 02 00 mean little-endian and 00 02 big-endian; 00 00 and 02 01 both end in
    // nothing.
    const uint8_t a = u8(rec, 0), b = u8(rec, 1);
    if (a != 0 && b == 0)
        return true;
    if (a == 0 && b != 0)
        return false;
    return std::nullopt;
}

bool printable_ascii(std::string_view s)
{
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7e). An empty string passes.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Strict check: stray continuation bytes, cut sequences, overlong forms, surrogates and code
// points above 0x10ffff all fail. Text that passes can go into the JSON without re-encoding.
bool valid_utf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = u8(s, i);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is refused before its next byte is read.
            if (i + k >= s.size())
                return false;
            const uint8_t d = u8(s, i + k);
            if ((d & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // The smallest code point that needs this many bytes. C0 80 decodes to 0, which is below
        // 0x80, so the overlong form is refused.
        const uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

// Writes one to three bytes, which covers code points up to 0xffff. Both callers pass a 16-bit
// value and reject surrogates beforehand, so no four-byte form is needed. U+00B0 becomes C2 B0.
void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string printf_str(const char* fmt, double v)
{
    // A finite float has at most 39 digits before the point, so the formats used in this reader
    // fit the buffer. Anything longer would be cut by snprintf, not written past the end.
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// ---- the photograph as far as the requests need it ----

enum class Part { absent, ok, odd };

struct Tag {
    std::string name;
    std::string value;  // as ExifTool prints it
};

// A run of bytes in the FFF block.
struct Place {
    // Offsets are kept instead of views because a Photo is moved after parsing, and moving a
    // string may move its bytes.
    size_t at, len;
};

// Everything a reply needs, owned by value, so the file's bytes can be released after parsing. In
// the Part members, absent means nothing was found, ok means fully read, and odd means found but
// not to be answered from.
struct Photo {
    // Set when the segment walk reaches the picture data; every reply requires it.
    bool jpeg_ok = false;

    // Absent is acceptable for the tag replies, while the make reply insists on ok.
    Part exif = Part::absent;
    // XPComment as ExifTool shows it: IFD0's over the EXIF directory's.
    std::optional<std::string> xp_comment;
    bool xmp_make = false;    // a make or model in XMP competes with EXIF's
    // These may already be filled when `exif` ends up odd, so check the state before using them.
    std::optional<std::string> make, model;

    Part comment = Part::absent;
    std::string comment_text;

    Part fff = Part::absent;
    std::string fff_bytes;  // the joined FFF block
    // read_fff() refuses a block that ends without this being set.
    bool camera_info = false;
    std::vector<Tag> flir;  // FLIR tags in ExifTool's order
    // Stays empty when the raw picture is a PNG, so it can be put in front of the picture in both
    // cases.
    std::string tiff_header;  // put before bare counts, as ExifTool does
    std::optional<Place> raw, embedded;  // the pictures, in fff_bytes
};

// ---- EXIF: Make, Model, and whether an XPComment is there ----

struct IfdEntry {
    uint16_t tag, type;
    uint32_t count;
    size_t value_at;  // the entry's value field
};

// Reads one directory's entries without following its link to the next. Nothing is returned if the
// table runs past the block; the values the entries point to are not checked here.
std::optional<std::vector<IfdEntry>> read_ifd(std::string_view tiff, uint32_t at, bool le)
{
    if (!fits(tiff, at, 2))
        return std::nullopt;
    const uint16_t n = u16(tiff, at, le);
    // The sum is widened to 64 bits so that an offset close to 2^32 cannot wrap round and pass the
    // check.
    if (!fits(tiff, uint64_t{at} + 2, uint64_t{n} * 12))
        return std::nullopt;
    std::vector<IfdEntry> out;
    out.reserve(n);
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = at + 2 + size_t{i} * 12;
        out.push_back({u16(tiff, e, le), u16(tiff, e + 2, le), u32(tiff, e + 4, le), e + 8});
    }
    return out;
}

// An ASCII value up to its first NUL; nothing when it is not plain ASCII
// text inside the block.
std::optional<std::string> ascii_value(std::string_view tiff, const IfdEntry& e, bool le)
{
    // TIFF type 2 is ASCII.
    if (e.type != 2)
        return std::nullopt;
    // A value of up to four bytes sits in the entry's own field; a longer one is reached through
    // an offset stored there. "FLIR" with its NUL counts 5 bytes, so it lies elsewhere in the
    // block.
    const uint64_t at = e.count <= 4 ? e.value_at : u32(tiff, e.value_at, le);
    if (!fits(tiff, at, e.count))
        return std::nullopt;
    std::string_view v = tiff.substr(at, e.count);
    // Without a NUL, find() gives npos and the whole value is kept.
    v = v.substr(0, v.find('\0'));
    // ExifTool's text output trims and translates what is not plain text;
    // such values are left to it.
    if (!printable_ascii(v) || (!v.empty() && (v.front() == ' ' || v.back() == ' ')))
        return std::nullopt;
    return std::string(v);
}

// Windows' XP text: UCS-2, always little-endian; NULs dropped as ExifTool's
// JSON output drops them. Nothing for half a surrogate pair or an odd length.
std::optional<std::string> xp_text(std::string_view tiff, const IfdEntry& e, bool le)
{
    // TIFF types 1 (BYTE) and 7 (UNDEFINED) are the ones taken as raw bytes.
    if (e.type != 1 && e.type != 7)
        return std::nullopt;
    const uint64_t at = e.count <= 4 ? e.value_at : u32(tiff, e.value_at, le);
    if (!fits(tiff, at, e.count) || e.count % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < e.count; i += 2) {
        const uint16_t c = u16(tiff, at + i, true);
        // One surrogate gives up the entire value, even when its partner follows, since the units
        // are converted one by one.
        if (c >= 0xd800 && c <= 0xdfff)
            return std::nullopt;
        if (c != 0)
            append_utf8(out, c);
    }
    return out;
}

// Takes the TIFF block that follows the "Exif" header and fills make, model and XPComment. The
// state is set to odd at the start and to ok on the last line, so each early return leaves the
// block refused.
void read_exif(std::string_view tiff, Photo& p)
{
    if (p.exif != Part::absent) {  // two EXIF blocks
        p.exif = Part::odd;
        return;
    }
    p.exif = Part::odd;
    if (tiff.size() < 8)
        return;
    bool le;
    // The length is given explicitly because the signature holds a NUL, which would end an
    // ordinary literal comparison early.
    if (tiff.substr(0, 4) == std::string_view("II*\0", 4))
        le = true;
    else if (tiff.substr(0, 4) == std::string_view("MM\0*", 4))
        le = false;
    else
        return;
    auto ifd0 = read_ifd(tiff, u32(tiff, 4, le), le);
    if (!ifd0)
        return;
    std::optional<std::string> ifd0_xp, exif_xp;
    for (const IfdEntry& e : *ifd0) {
        if (e.tag == 0x010f || e.tag == 0x0110) {
            auto& slot = e.tag == 0x010f ? p.make : p.model;
            // A repeated tag is refused, because choosing between the two values would be a guess
            // at what ExifTool prints.
            if (slot)
                return;
            slot = ascii_value(tiff, e, le);
            if (!slot)
                return;
        } else if (e.tag == 0x9c9c) {
            // The same rule holds for XPComment within each directory; one in IFD0 and one in the
            // EXIF directory may coexist.
            if (ifd0_xp)
                return;
            ifd0_xp = xp_text(tiff, e, le);
            if (!ifd0_xp)
                return;
        } else if (e.tag == 0x8769) {
            // The pointer to the EXIF directory must be a single LONG (4) or IFD (13), otherwise
            // its field cannot be used as an offset.
            if (e.count != 1 || (e.type != 4 && e.type != 13))
                return;
            auto sub = read_ifd(tiff, u32(tiff, e.value_at, le), le);
            if (!sub)
                return;
            for (const IfdEntry& s : *sub) {
                if (s.tag != 0x9c9c)
                    continue;
                if (exif_xp)
                    return;
                exif_xp = xp_text(tiff, s, le);
                if (!exif_xp)
                    return;
            }
        }
    }
    // Presence decides, not content: an empty XPComment in IFD0 still hides the one in the EXIF
    // directory.
    p.xp_comment = ifd0_xp ? ifd0_xp : exif_xp;
    p.exif = Part::ok;
}

// ---- the FFF records ----

const char* tool_type(uint16_t t)
{
    // Slot 0 is a filler so that the type number indexes the table directly. The caller prints an
    // unlisted type as "Unknown (n)".
    static const std::array<const char*, 9> names{nullptr, "Spot",    "Area",  "Ellipse",   "Line",
                                                  "Endpoint", "Alarm", "Unused", "Difference"};
    return t >= 1 && t <= 8 ? names[t] : nullptr;
}

// The printed value of a fixed-size string field: up to its first NUL.
std::optional<std::string> fixed_string(std::string_view rec, size_t at, size_t len)
{
    // substr() throws if `at` lies past the end, so callers must have checked the record's size; a
    // short tail would merely be clamped.
    std::string_view v = rec.substr(at, len);
    v = v.substr(0, v.find('\0'));
    if (!printable_ascii(v))
        return std::nullopt;
    return std::string(v);
}

// Turns the camera record into printed tags. They are collected locally and added to the photo
// after the last check, so a refused record leaves no partial set behind.
bool read_camera_info(std::string_view rec, Photo& p)
{
    // Everything the system reads sits below 0x340; a shorter record would
    // let the maker notes' emissivity show through in ExifTool's answer.
    const auto order = record_order(rec, 0x340);
    if (!order)
        return false;
    const bool le = *order;
    std::vector<Tag> tags;
    // The helpers below cannot stop the reading, so they clear this flag and carry on with a
    // placeholder; the flag is tested once at the end.
    bool ok = true;
    auto flt = [&](size_t at) {
        const double v = f32(rec, at, le);
        if (!std::isfinite(v))
            ok = false;
        return v;
    };
    auto add = [&](const char* name, std::string value) { tags.push_back({name, std::move(value)}); };
    // The record holds kelvins and the tag is printed in degrees Celsius: 295.15 becomes "22.0 C".
    auto kelvin = [&](const char* name, size_t at) { add(name, printf_str("%.1f C", flt(at) - 273.15)); };
    auto str = [&](const char* name, size_t at, size_t len) {
        auto v = fixed_string(rec, at, len);
        if (!v)
            ok = false;
        add(name, v.value_or(""));
    };

    // The order of the calls from here on is the order of the tags in the JSON, so a new field
    // must be inserted at its place in ExifTool's output.
    add("Emissivity", printf_str("%.2f", flt(0x20)));
    add("ObjectDistance", printf_str("%.2f m", flt(0x24)));
    kelvin("ReflectedApparentTemperature", 0x28);
    kelvin("AtmosphericTemperature", 0x2c);
    kelvin("IRWindowTemperature", 0x30);
    add("IRWindowTransmission", printf_str("%.2f", flt(0x34)));
    {
        double rh = flt(0x3c);
        // A stored 0.5 and a stored 50 both print as "50.0 %": the first is multiplied by 100, the
        // second is divided by 100 beforehand. A value up to 2 counts as a fraction.
        if (rh > 2)  // some files give the humidity as a percentage
            rh /= 100;
        add("RelativeHumidity", printf_str("%.1f %%", rh * 100));
    }
    add("PlanckR1", printf_str("%.8g", flt(0x58)));
    // Kept as a number for the zero test at the end, since read_fff() later divides by it.
    const double planck_b = flt(0x5c);
    add("PlanckB", printf_str("%.8g", planck_b));
    add("PlanckF", printf_str("%.8g", flt(0x60)));
    add("AtmosphericTransAlpha1", printf_str("%.6f", flt(0x70)));
    add("AtmosphericTransAlpha2", printf_str("%.6f", flt(0x74)));
    add("AtmosphericTransBeta1", printf_str("%.6f", flt(0x78)));
    add("AtmosphericTransBeta2", printf_str("%.6f", flt(0x7c)));
    add("AtmosphericTransX", printf_str("%.6f", flt(0x80)));
    kelvin("CameraTemperatureRangeMax", 0x90);
    kelvin("CameraTemperatureRangeMin", 0x94);
    kelvin("CameraTemperatureMaxClip", 0x98);
    kelvin("CameraTemperatureMinClip", 0x9c);
    kelvin("CameraTemperatureMaxWarn", 0xa0);
    kelvin("CameraTemperatureMinWarn", 0xa4);
    kelvin("CameraTemperatureMaxSaturated", 0xa8);
    kelvin("CameraTemperatureMinSaturated", 0xac);
    str("CameraModel", 0xd4, 32);
    str("CameraPartNumber", 0xf4, 16);
    str("CameraSerialNumber", 0x104, 16);
    str("CameraSoftware", 0x114, 16);
    str("LensModel", 0x170, 32);
    str("LensPartNumber", 0x190, 16);
    str("LensSerialNumber", 0x1a0, 16);
    add("FieldOfView", printf_str("%.1f deg", flt(0x1b4)));
    str("FilterModel", 0x1ec, 16);
    str("FilterPartNumber", 0x1fc, 32);
    str("FilterSerialNumber", 0x21c, 32);
    // The only signed count in this record: the bits ffffffff must print as -1, not as 4294967295.
    add("PlanckO", std::to_string(static_cast<int32_t>(u32(rec, 0x308, le))));
    add("PlanckR2", printf_str("%.8g", flt(0x30c)));
    add("RawValueRangeMin", std::to_string(u16(rec, 0x310, le)));
    add("RawValueRangeMax", std::to_string(u16(rec, 0x312, le)));
    add("RawValueMedian", std::to_string(u16(rec, 0x338, le)));
    add("RawValueRange", std::to_string(u16(rec, 0x33c, le)));

    // The later fields are there only when the record is long enough; one
    // cut in half is left to ExifTool.
    auto whole = [&](size_t at, size_t len) {
        // Three outcomes: the field is there, it is absent, or the record ends inside it. For the
        // date at 0x384 with 10 bytes, a record of 0x38e bytes or more has it, one of 0x384 or
        // less lacks it, and a length in between refuses the record.
        if (rec.size() >= at + len)
            return true;
        if (rec.size() > at)
            ok = false;
        return false;
    };
    if (whole(0x384, 10)) {
        const int64_t tm = u32(rec, 0x384, le);
        const uint32_t ms = u32(rec, 0x388, le) & 0xffff;
        const int tz = static_cast<int16_t>(u16(rec, 0x38c, le));
        // The zone is stored in minutes with the opposite sign to the printed one. A stored -120
        // adds 7200 seconds to the time and prints as "+02:00".
        const int64_t t = tm - int64_t{tz} * 60;
        std::string text;
        // Zero after the zone shift prints as an all-zero date, not as the first second of 1970.
        if (t == 0) {
            text = "0000:00:00 00:00:00";
        } else {
            const time_t tt = static_cast<time_t>(t);
            struct tm g {};
            // The zone shift is already in `t`, so the conversion must be the UTC one; localtime
            // would shift the time a second time by the machine's own zone.
            if (!gmtime_r(&tt, &g))
                return false;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%4d:%.2d:%.2d %.2d:%.2d:%.2d", g.tm_year + 1900, g.tm_mon + 1,
                          g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
            text = buf;
        }
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%.3u", ms);
        int zone = -tz;
        // The sign is taken before the absolute value, so that the division and remainder below
        // work on a positive number. -90 gives '-', 1 and 30, printed "-01:30".
        const char sign = zone < 0 ? '-' : '+';
        zone = std::abs(zone);
        char zbuf[32];
        std::snprintf(zbuf, sizeof zbuf, "%c%.2d:%.2d", sign, zone / 60, zone % 60);
        add("DateTimeOriginal", text + frac + zbuf);
    }
    if (whole(0x390, 2))
        add("FocusStepCount", std::to_string(u16(rec, 0x390, le)));
    if (whole(0x45c, 4))
        add("FocusDistance", printf_str("%.1f m", flt(0x45c)));
    if (whole(0x464, 2))
        add("FrameRate", std::to_string(u16(rec, 0x464, le)));
    // A zero PlanckB is refused here because the peak sensitivity is computed by dividing by it.
    if (!ok || planck_b == 0)
        return false;
    p.flir.insert(p.flir.end(), tags.begin(), tags.end());
    p.camera_info = true;
    return true;
}

// The raw and embedded picture records: a 0x20-byte header with the byte
// order and the picture's width and height, then the picture itself.
struct PictureRecord {
    bool le;
    uint16_t width, height;
    // A view into the FFF block, valid while that block is neither moved nor changed.
    std::string_view data;  // never empty
};

std::optional<PictureRecord> picture_record(std::string_view rec)
{
    // One byte more than the 0x20-byte header, which is what guarantees that the picture data is
    // not empty.
    const auto order = record_order(rec, 0x21);
    if (!order)
        return std::nullopt;
    return PictureRecord{*order, u16(rec, 2, *order), u16(rec, 4, *order), rec.substr(0x20)};
}

// The tags ExifTool shows for a picture record (`name` "RawThermalImage":
// its Width, Height, Type and the binary placeholder of `size` bytes), and
// where the picture lies in the FFF block.
Place publish_picture(std::string_view fff, const PictureRecord& pic, const std::string& name,
                      const std::string& type, size_t size, Photo& p)
{
    p.flir.push_back({name + "Width", std::to_string(pic.width)});
    p.flir.push_back({name + "Height", std::to_string(pic.height)});
    p.flir.push_back({name + "Type", type});
    p.flir.push_back({name, "(Binary data " + std::to_string(size) + " bytes, use -b option to extract)"});
    // The subtraction gives an offset because the picture's view was cut from this same block; a
    // view of a copy would give a meaningless number.
    return {static_cast<size_t>(pic.data.data() - fff.data()), pic.data.size()};
}

// Accepts a PNG as it stands, or bare little-endian counts, for which it builds the TIFF header
// that the raw reply puts in front. Any other content refuses the whole FFF block.
bool read_raw(std::string_view fff, std::string_view rec, Photo& p)
{
    const auto pic = picture_record(rec);
    if (!pic)
        return false;
    const bool le = pic->le;
    const uint16_t w = pic->width, h = pic->height;
    const std::string_view data = pic->data;
    std::string type;
    if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        type = "PNG";
    } else if (le && data.size() == size_t{w} * h * 2) {
        // Two bytes per pixel must match the data length exactly: 320 by 240 needs 153600 bytes.
        // The product is formed in size_t so that large dimensions do not overflow.
        type = "TIFF";
        // ExifTool's header for bare little-endian 16-bit grey counts.
        auto le16 = [](std::string& s, uint16_t v) {
            s += static_cast<char>(v & 0xff);
            s += static_cast<char>(v >> 8);
        };
        auto le32 = [](std::string& s, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                s += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        std::string& t = p.tiff_header;
        // The explicit length keeps the NULs. The last four bytes say that the directory starts at
        // offset 8, directly after this header.
        t.assign("II*\0\x08\0\0\0", 8);
        // This count must equal the number of entry() calls below.
        le16(t, 14);
        // Writes one 12-byte directory entry with a count of 1. A 16-bit value may go out as 32
        // bits because in little-endian order its two bytes still come first in the field.
        auto entry = [&](uint16_t tag, uint16_t type_, uint32_t value) {
            le16(t, tag);
            le16(t, type_);
            le32(t, 1);
            le32(t, value);
        };
        entry(0x00fe, 4, 0);
        entry(0x0100, 4, w);
        entry(0x0101, 4, h);
        entry(0x0102, 3, 16);
        entry(0x0103, 3, 1);
        entry(0x0106, 3, 1);
        // The pixels start at 0xcc = 204: 8 header bytes, 2 for the count, 14 * 12 = 168 for the
        // entries, 4 for the next-directory link, 6 for three shorts and 16 for two rationals.
        // Adding an entry moves this offset and both resolution offsets.
        entry(0x0111, 4, 0xcc);
        entry(0x0115, 3, 1);
        entry(0x0116, 4, h);
        entry(0x0117, 4, static_cast<uint32_t>(size_t{w} * h * 2));
        // The two resolutions lie at 0xbc = 188 and 0xc4 = 196, eight bytes each, right before the
        // pixels.
        entry(0x011a, 5, 0xbc);
        entry(0x011b, 5, 0xc4);
        entry(0x011c, 3, 1);
        entry(0x0128, 3, 2);
        // A zero link ends the chain: there is no further directory.
        le32(t, 0);
        // No entry points at these three shorts, but their six bytes bring the resolutions to
        // 0xbc.
        for (int i = 0; i < 3; ++i)
            le16(t, 16);
        // Both resolutions are written as the fraction 72/1.
        le32(t, 72);
        le32(t, 1);
        le32(t, 72);
        le32(t, 1);
    } else {
        // JPEG, big-endian or short counts: ExifTool hands these out as
        // they are and nothing here could decode them.
        return false;
    }
    // The size in the placeholder counts the built header too, so it agrees with the number of
    // bytes the raw reply returns.
    p.raw = publish_picture(fff, *pic, "RawThermalImage", type, p.tiff_header.size() + data.size(), p);
    return true;
}

bool read_embedded(std::string_view fff, std::string_view rec, Photo& p)
{
    const auto pic = picture_record(rec);
    if (!pic)
        return false;
    const std::string_view data = pic->data;
    // substr() clamps to the data's length, so a picture shorter than a signature falls through to
    // "DAT". Unlike the raw picture, unknown content is accepted here.
    const char* type = data.substr(0, 4) == "\x89PNG" ? "PNG" : data.substr(0, 3) == "\xff\xd8\xff" ? "JPG" : "DAT";
    p.embedded = publish_picture(fff, *pic, "EmbeddedImage", type, data.size(), p);
    return true;
}

// Walks the measurement tools, which follow a 12-byte header and each begin with their own length.
// Leaving the loop is the normal end and keeps the tags gathered so far, while returning false
// refuses the whole FFF block.
bool read_measurements(std::string_view rec, Photo& p)
{
    const auto order = record_order(rec, 12);
    if (!order)
        return false;
    const bool le = *order;
    size_t pos = 12;
    for (int i = 1;; ++i) {
        if (pos + 2 > rec.size())
            break;
        const size_t len = u16(rec, pos, le);
        // The minimum length keeps the fixed fields read below inside the record and makes each
        // round move forward, so a zero length ends the list instead of looping.
        if (len < 0x28 || pos + len > rec.size())
            break;
        const std::string pre = "Meas" + std::to_string(i);
        const size_t coord_len = u16(rec, pos + 4, le);
        const uint16_t type = u16(rec, pos + 0x0a, le);
        const char* name = tool_type(type);
        p.flir.push_back({pre + "Type", name ? name : "Unknown (" + std::to_string(type) + ")"});
        // The Type tag has already been added at this point and stays, although the list ends
        // here.
        if (pos + 0x24 + coord_len > rec.size())
            break;
        // An empty or odd-sized parameter list prints in ways not worth
        // copying; ExifTool reads those.
        if (coord_len == 0 || coord_len % 2)
            return false;
        std::string params;
        for (size_t k = 0; k < coord_len; k += 2) {
            if (k)
                params += ' ';
            params += std::to_string(u16(rec, pos + 0x24 + k, le));
        }
        p.flir.push_back({pre + "Params", params});
        std::string label;
        // The label fills the rest of the entry in 16-bit units, up to the first one below 0x20 or
        // above 0x7f. With len = 0x30 and 4 bytes of coordinates it starts at 0x28 and has room
        // for four characters.
        for (size_t q = 0x24 + coord_len; q + 1 < len; q += 2) {
            const uint16_t ch = u16(rec, pos + q, le);
            if (ch < 0x20 || ch > 0x7f)
                break;
            label += static_cast<char>(ch);
        }
        p.flir.push_back({pre + "Label", label});
        pos += len;
    }
    return true;
}

// The lines of FLIR's annotation text (".0.label unicode \"Asset No.\"")
// as ExifTool reads them: per line, the first place where a digit run, the
// word label, value or param, the type and a quoted value follow, the value
// running to the line's last quote. Nothing when a value is not valid
// UTF-8 or holds an escape of half a surrogate pair.
std::optional<std::vector<Tag>> read_text(std::string_view rec)
{
    std::vector<Tag> out;
    if (rec.size() < 12)
        return out;
    // The text starts after a 12-byte header and ends at the first NUL; a shorter record counts as
    // having no lines.
    std::string_view dat = rec.substr(12);
    dat = dat.substr(0, dat.find('\0'));
    size_t line_start = 0;
    while (line_start <= dat.size()) {
        size_t line_end = dat.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = dat.size();
        const std::string_view line = dat.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        const size_t last_quote = line.rfind('"');
        if (last_quote == std::string_view::npos)
            continue;
        // `s` stands for one character of any kind before the digits. In .0.label unicode "Asset
        // No." the match is at s = 0: one digit, then the separator at 2 and the word at 3, which
        // gives the tag Label0 with the value Asset No.
        for (size_t s = 0; s + 1 < line.size(); ++s) {
            size_t d = s + 1;
            while (d < line.size() && line[d] >= '0' && line[d] <= '9')
                ++d;
            const size_t digits = d - (s + 1);
            if (digits == 0)
                continue;
            // The digit run is greedy, then gives back one digit to serve as
            // the separator when the word follows the run directly.
            std::optional<std::pair<size_t, size_t>> hit;  // (digit count, word start)
            // For .12label the full run puts the word at index 4, which reads "abel"; with one
            // digit fewer it is at 3 and matches, giving the number 1.
            for (size_t k : {digits, digits - 1}) {
                if (k == 0)
                    continue;
                const size_t word = s + 1 + k + 1;
                // substr() would throw past the end; a start exactly at the end is allowed and
                // simply matches nothing.
                if (word > line.size())
                    continue;
                for (std::string_view w : {"label", "value", "param"}) {
                    if (line.substr(word, w.size()) != w)
                        continue;
                    size_t q = word + w.size();
                    std::string_view rest = line.substr(q);
                    for (std::string_view ty : {" unicode \"", " text \""}) {
                        // The type text ends with the opening quote, so the line's last quote must
                        // come after it. Two quotes in a row are an empty value and still match.
                        if (rest.substr(0, ty.size()) == ty && q + ty.size() <= last_quote) {
                            hit = std::make_pair(k, word);
                            break;
                        }
                    }
                    if (hit)
                        break;
                }
                if (hit)
                    break;
            }
            if (!hit)
                continue;
            const auto [k, word] = *hit;
            const std::string_view number = line.substr(s + 1, k);
            const std::string_view kw = line.substr(word, 5);
            size_t q = word + 5;
            const bool unicode = line.substr(q, 9) == " unicode ";
            // Skips " unicode " or " text ", nine or six characters, which leaves `q` on the
            // opening quote.
            q += unicode ? 9 : 6;
            const std::string_view raw = line.substr(q + 1, last_quote - (q + 1));
            std::string value;
            // Escapes are decoded for unicode values alone; a backslash in a text value stays as
            // it is.
            if (unicode && raw.find('\\') != std::string_view::npos) {
                for (size_t i = 0; i < raw.size(); ++i) {
                    // A lone backslash at the very end has nothing to escape and is kept.
                    if (raw[i] != '\\' || i + 1 >= raw.size()) {
                        value += raw[i];
                        continue;
                    }
                    // Four hex digits after the backslash form one code point, so \00b0 becomes
                    // the degree sign. Before anything else the backslash is dropped and the next
                    // character kept.
                    const std::string_view hex = raw.substr(i + 1, 4);
                    if (hex.size() == 4 && std::all_of(hex.begin(), hex.end(), [](char c) {
                            return std::isxdigit(static_cast<unsigned char>(c));
                        })) {
                        const uint32_t cp = static_cast<uint32_t>(std::strtoul(std::string(hex).c_str(), nullptr, 16));
                        if (cp >= 0xd800 && cp <= 0xdfff)
                            return std::nullopt;
                        append_utf8(value, cp);
                        // Skips the four digits; the loop's own step passes the backslash's
                        // position.
                        i += 4;
                    } else {
                        value += raw[i + 1];
                        ++i;
                    }
                }
            } else {
                value.assign(raw);
            }
            if (!valid_utf8(value))
                return std::nullopt;
            // The keyword with a capital first letter and the number make the name: "value" and
            // "3" give Value3.
            std::string name(1, static_cast<char>(kw[0] - 'a' + 'A'));
            name += kw.substr(1);
            name += number;
            out.push_back({name, value});
            // One line yields at most one tag, from its leftmost match.
            break;
        }
        if (line_end == dat.size())
            break;
    }
    return out;
}

// Reads the joined FFF block: header, directory, then each record by its type. As in read_exif(),
// the state is odd until the last line, so a single refused record withdraws the tag and picture
// replies, even if tags were already collected.
void read_fff(Photo& p)
{
    const std::string_view fff = p.fff_bytes;
    p.fff = Part::odd;
    if (fff.size() < 0x40 || fff.substr(0, 4) != std::string_view("FFF\0", 4))
        return;
    bool le;
    // The word at 0x14 has to read 100 to 199 in one of the two orders, and that order then holds
    // for the header and the directory. Records find their own order.
    const uint32_t v_le = u32(fff, 0x14, true), v_be = u32(fff, 0x14, false);
    if (v_le >= 100 && v_le < 200)
        le = true;
    else if (v_be >= 100 && v_be < 200)
        le = false;
    else
        return;
    const uint32_t dir = u32(fff, 0x18, le), count = u32(fff, 0x1c, le);
    // The directory has 0x20 bytes per entry; the product is widened because a large count would
    // overflow 32 bits.
    if (!fits(fff, dir, uint64_t{count} * 0x20))
        return;
    auto creator = fixed_string(fff, 4, 16);
    if (!creator)
        return;
    p.flir.push_back({"CreatorSoftware", *creator});

    std::set<uint16_t> seen;
    std::vector<Tag> text_tags;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = dir + size_t{i} * 0x20;
        const uint16_t type = u16(fff, e, le);
        // Entries of type 0 are skipped before their offset and length are looked at.
        if (type == 0)
            continue;
        const uint32_t at = u32(fff, e + 0x0c, le), len = u32(fff, e + 0x10, le);
        // The range is checked for record types that are not read as well, so one bad entry
        // refuses the block.
        if (!fits(fff, at, len))
            return;  // ExifTool stops at such a record
        const std::string_view rec = fff.substr(at, len);
        const bool known = type == 0x01 || type == 0x0e || type == 0x20 || type == 0x21 || type == 0x23 ||
                           type == 0x2e;
        if (known && !seen.insert(type).second)
            return;  // two records of one kind: which one ExifTool shows is its business
        switch (type) {
        case 0x01:
            if (!read_raw(fff, rec, p))
                return;
            break;
        case 0x0e:
            if (!read_embedded(fff, rec, p))
                return;
            break;
        case 0x20:
            if (!read_camera_info(rec, p))
                return;
            break;
        case 0x21:
            if (!read_measurements(rec, p))
                return;
            break;
        case 0x23: {
            auto t = read_text(rec);
            if (!t)
                return;
            for (const Tag& tag : *t)
                p.flir.push_back(tag);
            break;
        }
        case 0x2e: {
            // Parameter text uses the same line format; a label or value line
            // there would add tags of the same names.
            auto t = read_text(rec);
            if (!t)
                return;
            for (const Tag& tag : *t)
                if (tag.name.rfind("Param", 0) != 0)
                    return;
            break;
        }
        default:
            break;  // palette, picture-in-picture, GPS...: nothing the system reads
        }
    }
    if (!p.camera_info)
        return;
    // A name that occurs twice, such as two Label0 lines, would put the same key into the JSON
    // object twice.
    std::set<std::string> names;
    for (const Tag& t : p.flir)
        if (!names.insert(t.name).second)
            return;
    // The search cannot fail, because `camera_info` is set together with the tags that include
    // PlanckB. The division uses the printed value with its eight digits: 1500 gives 9.59, printed
    // "9.6 um".
    const double b = std::strtod(std::find_if(p.flir.begin(), p.flir.end(), [](const Tag& t) {
                                     return t.name == "PlanckB";
                                 })->value.c_str(),
                                 nullptr);
    p.flir.push_back({"PeakSpectralSensitivity", printf_str("%.1f um", 14387.6515 / b)});
    p.fff = Part::ok;
}

// ---- the JPEG ----

void read_jpeg(std::string_view b, Photo& p)
{
    // Walks the segments up to the picture data. Any break in the marker structure returns early
    // and leaves `jpeg_ok` false, which refuses all requests for this photo.
    if (b.size() < 4 || u8(b, 0) != 0xff || u8(b, 1) != 0xd8)
        return;
    std::vector<std::optional<std::string_view>> chunks;
    int flir_total = -1;
    bool flir_odd = false;
    size_t pos = 2;
    for (;;) {
        if (pos >= b.size() || u8(b, pos) != 0xff)
            return;
        // A marker may be preceded by any number of 0xff fill bytes.
        while (pos < b.size() && u8(b, pos) == 0xff)
            ++pos;
        if (pos >= b.size())
            return;
        const uint8_t marker = u8(b, pos++);
        if (marker == 0xda)
            break;  // the picture data; FLIR's segments all come before it
        // A stuffed zero, an end marker or a second start marker has no place before the picture
        // data.
        if (marker == 0x00 || marker == 0xd9 || marker == 0xd8)
            return;
        // Restart markers and TEM stand alone, without a length field to skip.
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01)
            continue;
        if (!fits(b, pos, 2))
            return;
        // The length counts its own two bytes, so 2 is the least possible value and the payload
        // has len - 2 bytes.
        const size_t len = u16(b, pos, false);
        if (len < 2 || !fits(b, pos, len))
            return;
        const std::string_view seg = b.substr(pos + 2, len - 2);
        pos += len;
        if (marker == 0xfe) {
            // With a second comment it is unclear which one to report, so the comment reply is
            // withdrawn; the other replies are not affected.
            if (p.comment != Part::absent) {
                p.comment = Part::odd;
            } else {
                p.comment = Part::ok;
                // Some programs end the comment with NULs, which ExifTool drops.
                std::string_view c = seg;
                while (!c.empty() && c.back() == '\0')
                    c.remove_suffix(1);
                p.comment_text.assign(c);
            }
        } else if (marker == 0xea && seg.substr(0, 8) == std::string_view("UNICODE\0", 8)) {
            p.comment = Part::odd;  // a second kind of comment
        } else if (marker == 0xe1) {
            if (seg.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
                read_exif(seg.substr(6), p);
            } else if (seg.substr(0, 5) == std::string_view("FLIR\0", 5)) {
                if (seg.size() < 8) {
                    flir_odd = true;
                    continue;
                }
                // Byte 6 is this chunk's number from 0 and byte 7 is the last number, so a 2 there
                // means three chunks, numbered 0 to 2.
                const int num = u8(seg, 6), total = u8(seg, 7) + 1;
                if (flir_total < 0) {
                    flir_total = total;
                    chunks.assign(static_cast<size_t>(total), std::nullopt);
                }
                // Chunks are stored by number, so their order in the file does not matter. A
                // differing total, a number out of range or a slot already filled spoils the set.
                if (total != flir_total || num >= total || chunks[static_cast<size_t>(num)])
                    flir_odd = true;
                else
                    chunks[static_cast<size_t>(num)] = seg.substr(8);
            } else if (seg.find("ns.adobe.com/tiff/1.0") != std::string_view::npos ||
                       seg.find("tiff:Make") != std::string_view::npos ||
                       seg.find("tiff:Model") != std::string_view::npos) {
                // XMP that may carry a make or model of its own.
                p.xmp_make = true;
            }
        }
    }
    // Set before the FLIR data is looked at, so make and comment can be answered for a JPEG that
    // has no usable FFF block.
    p.jpeg_ok = true;
    if (flir_total < 0)
        return;
    if (flir_odd || std::any_of(chunks.begin(), chunks.end(), [](const auto& c) { return !c; })) {
        p.fff = Part::odd;
        return;
    }
    // The raw and embedded pictures are kept as offsets into the joined
    // block, so the block stays with the photo.
    for (const auto& c : chunks)
        p.fff_bytes.append(*c);
    read_fff(p);
}


// ---- replies ----

// ExifTool's JSON number: what it prints without quotes.
bool json_number(std::string_view s)
{
    // Accepts an optional sign, digits, a fraction and an exponent, and the whole string must be
    // used up. "0.95" is a number, while "1.00 m" is left over at the blank and gets quoted.
    size_t i = 0;
    const size_t n = s.size();
    auto digits = [&] {
        const size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < n && s[i] == '-')
        ++i;
    const size_t int_start = i;
    const size_t whole = digits();
    // A leading zero makes the value a string, so a serial number such as 0123 keeps its zero. So
    // do more than 15 digits, which a double could not hold exactly.
    if (whole == 0 || whole > 15 || (whole > 1 && s[int_start] == '0'))
        return false;
    if (i < n && s[i] == '.') {
        ++i;
        const size_t frac = digits();
        if (frac == 0 || frac > 16)
            return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        const size_t exp = digits();
        if (exp == 0 || exp > 3)
            return false;
    }
    return i == n;
}

// NULs are dropped and other control characters escaped. Bytes from 0x80 up pass unchanged, so the
// input should already be valid UTF-8.
std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%.4X", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + '"';
}

// A value as ExifTool's JSON output writes it: booleans and numbers bare.
std::string json_value(std::string_view s)
{
    // The bare word goes out in lower case however it was written, so a label text of TRUE becomes
    // true.
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "true" || lower == "false")
        return lower;
    if (json_number(s))
        return std::string(s);
    return json_string(s);
}

Photo parse(std::string_view bytes)
{
    Photo p;
    read_jpeg(bytes, p);
    return p;
}

std::optional<std::string> tags_object(const Photo& p, const std::string& source, bool with_make)
{
    // An absent EXIF block is accepted and an odd one is not, since its XPComment could then be
    // wrong. The path goes into the JSON as text and therefore has to be UTF-8.
    if (!p.jpeg_ok || p.fff != Part::ok || p.exif == Part::odd || !valid_utf8(source))
        return std::nullopt;
    // Matters just when make and model are asked for; the pairing request does not include them.
    if (with_make && p.xmp_make)
        return std::nullopt;
    std::string out = "{\n  \"SourceFile\": " + json_string(source);
    auto add = [&](const std::string& name, const std::string& value) {
        out += ",\n  \"" + name + "\": " + json_value(value);
    };
    for (const Tag& t : p.flir)
        add(t.name, t.value);
    if (p.xp_comment)
        add("XPComment", *p.xp_comment);
    if (with_make) {
        if (p.make)
            add("Make", *p.make);
        if (p.model)
            add("Model", *p.model);
    }
    return out + "\n}";
}

// Picks the answer out of a parsed photo without changing it. An empty optional means "ask
// ExifTool", which differs from an empty string, a valid answer.
std::optional<std::string> reply(Request request, const Photo& p, const std::string& source)
{
    switch (request) {
    case Request::tags:
        if (auto obj = tags_object(p, source, true))
            return "[" + *obj + "]";
        return std::nullopt;
    case Request::pairing_tags:
        return tags_object(p, source, false);
    case Request::raw:
        if (!p.jpeg_ok || p.fff != Part::ok || !p.raw)
            return std::nullopt;
        // For a PNG the header is empty and the picture goes out as stored; for bare counts the
        // result is a complete TIFF file.
        return p.tiff_header + p.fff_bytes.substr(p.raw->at, p.raw->len);
    case Request::embedded:
        if (!p.jpeg_ok || p.fff != Part::ok || !p.embedded)
            return std::nullopt;
        return p.fff_bytes.substr(p.embedded->at, p.embedded->len);
    case Request::make:
        if (!p.jpeg_ok || p.exif != Part::ok || p.xmp_make || !p.make || p.make->empty())
            return std::nullopt;
        return *p.make;
    case Request::comment: {
        // A photo without a comment passes this test and yields an empty string as its answer.
        if (!p.jpeg_ok || p.comment == Part::odd)
            return std::nullopt;
        const std::string& c = p.comment_text;
        // Text output turns control characters into dots and trims blanks;
        // such comments are left to ExifTool.
        const bool plain = valid_utf8(c) && std::none_of(c.begin(), c.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
        });
        if (!plain || (!c.empty() && (c.front() == ' ' || c.back() == ' ')))
            return std::nullopt;
        return c;
    }
    }
    return std::nullopt;
}

// ---- files ----

std::atomic<bool>& switch_state()
{
    // The environment is read once, at first use; after that the switch changes through
    // set_enabled(). Any value but exactly "exiftool" leaves the reader on.
    static std::atomic<bool> on = [] {
        const char* v = std::getenv("KVR_FLIR_READER");
        return !(v && std::string_view(v) == "exiftool");
    }();
    return on;
}

// Recently read photos: the tags and the raw image of one photo are asked
// for one after the other.
base::LruCache<std::shared_ptr<const Photo>>& photo_cache()
{
    // Holding shared pointers lets a caller go on using a photo that the cache has dropped in the
    // meantime.
    static base::LruCache<std::shared_ptr<const Photo>> cache(8);
    return cache;
}

std::shared_ptr<const Photo> load(const std::string& path)
{
    // The stamp is taken before the file is read and is the cache key. A photo that parses as odd
    // is cached too, while a failed read is not and will be tried again.
    const std::string stamp = radiometric_internal::file_stamp(path);
    if (auto hit = photo_cache().get(stamp))
        return *hit;
    // Larger files are no camera's photographs; ExifTool may have them.
    struct stat st {};
    // Requiring a regular file keeps a directory or a pipe, whose size says nothing about its
    // content, from being read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxPhotoFileBytes)
        return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Fewer bytes than stat reported, for instance because the file has just shrunk, means no
    // photo instead of one padded with zeros.
    if (static_cast<size_t>(in.gcount()) != bytes.size())
        return nullptr;
    auto photo = std::make_shared<const Photo>(parse(bytes));
    photo_cache().put(stamp, photo);
    return photo;
}

bool is_path(const std::string& arg)
{
    // An argument with a leading dash is an option to ExifTool, not a file.
    return !arg.empty() && arg[0] != '-';
}

bool starts_with(const std::vector<std::string>& args, std::initializer_list<const char*> head)
{
    if (args.size() < head.size())
        return false;
    size_t i = 0;
    for (const char* h : head)
        if (args[i++] != h)
            return false;
    return true;
}

std::optional<std::string> answer_one(Request request, const std::string& path)
{
    if (!is_path(path))
        return std::nullopt;
    const auto photo = load(path);
    if (!photo)
        return std::nullopt;
    return reply(request, *photo, path);
}

// The pairing keys of several photos: the readable ones here, the rest from
// ExifTool, as one JSON array (matched back by SourceFile, so the order of
// the objects does not matter).
std::optional<std::string> answer_pairing(const std::vector<std::string>& args, const AskExifTool& ask)
{
    std::vector<std::string> objects;
    // The first four arguments are the options that answer() has matched; they are repeated in
    // front of the files passed on to ExifTool. The caller guarantees that there are at least
    // five.
    std::vector<std::string> rest(args.begin(), args.begin() + 4);
    for (size_t i = 4; i < args.size(); ++i) {
        if (!is_path(args[i]))
            return std::nullopt;
        if (auto obj = answer_one(Request::pairing_tags, args[i]))
            objects.push_back(std::move(*obj));
        else
            rest.push_back(args[i]);
    }
    // With nothing read here, the caller can just as well send the request on unchanged.
    if (objects.empty())
        return std::nullopt;
    if (rest.size() > 4) {
        if (!ask)
            return std::nullopt;
        std::string other;
        try {
            other = ask(rest);
        } catch (...) {
            // ExifTool is then asked for the whole request, and a lasting
            // failure is reported from there.
            return std::nullopt;
        }
        const size_t open = other.find_first_not_of(" \t\r\n");
        const size_t close = other.find_last_not_of(" \t\r\n");
        // Blank output is accepted: the remaining photos then have no object in the result.
        if (open != std::string::npos) {
            if (other[open] != '[' || other[close] != ']' || close <= open)
                return std::nullopt;
            // The brackets are cut off so that ExifTool's objects can join the list as one piece:
            // [{a},{b}] contributes {a},{b}, commas included.
            const std::string inner = other.substr(open + 1, close - open - 1);
            if (inner.find_first_not_of(" \t\r\n") != std::string::npos)
                objects.push_back(inner);
        }
    }
    std::string out = "[";
    for (size_t i = 0; i < objects.size(); ++i)
        out += (i ? ",\n" : "") + objects[i];
    return out + "]";
}

}  // namespace

bool enabled()
{
    return switch_state().load();
}

void set_enabled(bool on)
{
    switch_state().store(on);
}

// Makes the next request for any file read it again.
void forget_files()
{
    photo_cache().clear();
}

// Works on bytes in memory, past both the cache and the switch; `source` is used just as the
// SourceFile text in the tag replies.
std::optional<std::string> reply_for(Request request, std::string_view bytes, const std::string& source)
{
    return reply(request, parse(bytes), source);
}

// Recognises a request by its exact options in their exact order, along with the `binary` flag.
// Any other list returns nothing, as do a switched-off reader and an exception, so the caller
// needs a single fallback.
std::optional<std::string> answer(const std::vector<std::string>& args, bool binary, const AskExifTool& ask)
{
    if (!enabled())
        return std::nullopt;
    try {
        // Six arguments are five options and one file; this request returns a JSON array even for
        // a single photo.
        if (!binary && args.size() == 6 && starts_with(args, {"-j", "-FLIR:all", "-XPComment", "-Make", "-Model"}))
            return answer_one(Request::tags, args[5]);
        // One or more files may follow the four options; each is answered here or handed to `ask`.
        if (!binary && args.size() >= 5 && starts_with(args, {"-s", "-j", "-FLIR:all", "-XPComment"}))
            return answer_pairing(args, ask);
        if (args.size() != 3)
            return std::nullopt;
        if (binary && starts_with(args, {"-b", "-RawThermalImage"}))
            return answer_one(Request::raw, args[2]);
        if (binary && starts_with(args, {"-b", "-EmbeddedImage"}))
            return answer_one(Request::embedded, args[2]);
        if (!binary && starts_with(args, {"-s3", "-Make"}))
            return answer_one(Request::make, args[2]);
        if (!binary && starts_with(args, {"-s3", "-Comment"}))
            return answer_one(Request::comment, args[2]);
    } catch (...) {
        // Lack of memory and the like: ExifTool answers instead.
    }
    return std::nullopt;
}

}  // namespace kvr::decode::flir_native
