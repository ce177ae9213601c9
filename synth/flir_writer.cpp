/*
 * Builds a FLIR-style radiometric JPEG in memory from a temperature field. The description is
 * checked first, then the scene becomes 16-bit counts through the constants as a reader will see
 * them after rounding. Those counts and the other metadata are packed into little-endian records,
 * gathered in one FFF block, cut into APP1 segments and inserted near the front of an ordinary
 * rendered JPEG. The put_ helpers overwrite bytes in a string already sized and zero-filled, while
 * the app_ helpers append big-endian values, so the two kinds suit records and containers
 * respectively. Nothing is shared between calls except constant tables.
 */
#include "synth/flir_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QString>

namespace kvr::synth {

namespace {

constexpr double kKelvin = 273.15;
// FFF bytes per APP1 segment, as FLIR's cameras fill them: with the 8-byte
// chunk header and the length field itself, just under the 64 KiB limit.
constexpr size_t kChunkData = 65524;

// --- little bits of binary packing ---

void put_le16(std::string& b, size_t at, uint16_t v)
{
    // Indexing does no bounds check and does not grow the string, so the caller must have sized
    // the record to cover at + 1.
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put_le32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Stores the bit pattern of the single-precision value, copied through memcpy because reading a
// float through an integer pointer is undefined. For example 1.0 becomes 0x3f800000 and lands as
// the bytes 00 00 80 3f.
void put_lef(std::string& b, size_t at, double v)
{
    const float f = static_cast<float>(v);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_le32(b, at, u);
}
// Copies at most field - 1 bytes and writes no terminator itself: the closing NUL is the zero
// already in the record, so the target must be zero-filled. Longer text would be cut silently,
// which is why check_desc limits the lengths beforehand.
void put_str(std::string& b, size_t at, const std::string& s, size_t field)
{
    std::memcpy(b.data() + at, s.data(), std::min(s.size(), field - 1));
}
void app_be16(std::string& b, uint16_t v)
{
    b += static_cast<char>(v >> 8);
    b += static_cast<char>(v & 0xff);
}
void app_be32(std::string& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The value ExifTool shows for `v` printed with `fmt`.
double printed(double v, const char* fmt)
{
    // Formatting and parsing back both follow the C locale's decimal point, so the pair agrees
    // with itself. With "%.2f", 0.954 comes back as 0.95.
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return std::strtod(buf, nullptr);
}
// Drops the precision that a 32-bit float field cannot hold, so that later arithmetic starts from
// the stored value.
double as_float(double v) { return static_cast<double>(static_cast<float>(v)); }

// --- the radiometric model ---

// Blackbody radiance of `t_c` °C in raw counts.
double planck(double t_c, const FlirConstants& c)
{
    // With the default constants 20 °C gives exp(1393.3 / 293.15), about 115.9, and so roughly
    // 11,640 before the offset. Subtracting the offset of -5790 raises that to about 17,430
    // counts.
    return c.planck_r1 / (c.planck_r2 * (std::exp(c.planck_b / (t_c + kKelvin)) - c.planck_f)) -
           c.planck_o;
}

// Gives the share of radiance that survives the air path, from two exponential terms weighted
// atm_x and 1 - atm_x. At distance 0 both exponentials are 1 and the weights add up to 1, so the
// result is exactly 1. The defaults (1 m, 20 °C, 50 %) give about 0.996.
double transmission(const FlirConstants& c)
{
    // The formula needs a fraction, so a percentage such as 50 is brought down to 0.5.
    double rh = c.humidity;
    if (rh > 1)
        rh /= 100.0;
    const double at = c.atmospheric;
    const double h2o =
        rh * std::exp(1.5587 + 0.06939 * at - 0.00027816 * at * at + 0.00000068455 * at * at * at);
    const double d = std::sqrt(c.distance / 2.0);
    const double s = std::sqrt(h2o);
    return c.atm_x * std::exp(-d * (c.atm_alpha1 + c.atm_beta1 * s)) +
           (1 - c.atm_x) * std::exp(-d * (c.atm_alpha2 + c.atm_beta2 * s));
}

// --- validation ---

void require(bool ok, const std::string& what)
{
    if (!ok)
        throw std::invalid_argument("FLIR photo: " + what);
}

// Bytes from 0x80 up are rejected whether char is signed (they are negative and fail the first
// test) or unsigned (they fail the second). An empty string passes.
bool printable_ascii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
}

// The size of a JPEG as its frame header gives it, without decoding the
// picture; invalid when the bytes are not a JPEG Qt can read.
QSize jpeg_size(const std::string& jpeg)
{
    // fromRawData does not copy, so the buffer and the reader borrow the caller's string; that
    // holds because both end with this function.
    QByteArray bytes = QByteArray::fromRawData(jpeg.data(), static_cast<qsizetype>(jpeg.size()));
    QBuffer buf(&bytes);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "jpeg");
    // ExifTool types the record by its first three bytes; anything else would
    // come back as "DAT" and no viewer would take it.
    if (jpeg.size() < 3 || jpeg.compare(0, 3, "\xff\xd8\xff") != 0 || !reader.canRead())
        return {};
    return reader.size();
}

// Must run before anything else touches the description. Later code narrows sizes and tool
// parameters to 16 bits, indexes by width and height and copies text into fixed fields, all
// without testing again.
void check_desc(const FlirPhotoDesc& s)
{
    require(s.width >= 1 && s.width <= 65535 && s.height >= 1 && s.height <= 65535,
            "size must be 1 to 65535 pixels on each side");
    // A filled vector takes precedence over the callback, which is then not needed. The width is
    // widened to size_t before multiplying, because 65535 x 65535 does not fit an int.
    if (!s.temperature.empty())
        require(s.temperature.size() == static_cast<size_t>(s.width) * s.height,
                "temperature field must hold width x height values");
    else
        require(static_cast<bool>(s.field), "no temperature field given");
    // The limits leave room for a closing NUL: a 32-byte field holds 31 characters, a 16-byte
    // field 15.
    require(s.camera_model.size() < 32 && s.lens.size() < 32 && s.serial.size() < 16 &&
                s.make.size() < 256,
            "camera model and lens must fit 31 bytes, serial 15, make 255");
    // Bare counts alone can be told too large before any work is done.
    require(s.raw_format != RawFormat::Tiff ||
                static_cast<size_t>(s.width) * s.height * 2 < 256 * kChunkData,
            "the FLIR block exceeds 256 JPEG segments");
    require(s.daylight.isNull() || s.daylight_jpeg.empty(),
            "give the daylight photograph as an image or as JPEG bytes, not both");
    require(s.daylight_jpeg.empty() || jpeg_size(s.daylight_jpeg).isValid(),
            "the daylight photograph's bytes are not a readable JPEG");
    for (const auto& t : s.tools) {
        // Tool labels are stored by widening each byte to a 16-bit character, which is right for
        // ASCII only; multi-byte UTF-8 would come out as several wrong characters.
        require(printable_ascii(t.label) && t.label.size() < 64,
                "tool label '" + t.label + "' must be printable ASCII, under 64 characters");
        for (int p : t.params)
            require(p >= 0 && p <= 65535, "tool parameters must be 0 to 65535");
    }
}

// Returns the scene row by row, either copied from the vector or sampled from the callback once
// per pixel. Callers run check_desc first, so one of the two sources exists and the result is not
// empty.
std::vector<double> scene(const FlirPhotoDesc& s)
{
    std::vector<double> t = s.temperature;
    if (t.empty()) {
        t.resize(static_cast<size_t>(s.width) * s.height);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                t[static_cast<size_t>(y) * s.width + x] = s.field(x, y);
    }
    // Checked here rather than in check_desc because callback values are known only after
    // sampling.
    for (double v : t)
        require(std::isfinite(v), "temperatures must be finite");
    return t;
}

// Rounds and limits a count to what 16 bits hold: -3 becomes 0 and 70000 becomes 65535. NaN is
// handled first because clamping leaves it NaN and converting that to an integer is undefined.
uint16_t to_count(double raw)
{
    if (std::isnan(raw))
        return 0;
    return static_cast<uint16_t>(std::clamp(std::round(raw), 0.0, 65535.0));
}

// Expects constants that already went through as_read_back. Counts made from the unrounded ones
// would decode to slightly different temperatures.
std::vector<uint16_t> counts_of(const std::vector<double>& temps, const FlirConstants& read_back)
{
    std::vector<uint16_t> out(temps.size());
    for (size_t i = 0; i < temps.size(); ++i)
        out[i] = to_count(counts_from_temperature(temps[i], read_back));
    return out;
}

// --- FFF records (little-endian, each starting with its byte-order word) ---

std::string raw_record(const FlirPhotoDesc& s, const std::vector<uint16_t>& counts)
{
    std::string rec(0x20, '\0');
    put_le16(rec, 0x00, 2);
    put_le16(rec, 0x02, static_cast<uint16_t>(s.width));
    put_le16(rec, 0x04, static_cast<uint16_t>(s.height));
    // These two fields hold the last column and row, not the size: a 160 x 120 image stores 159
    // and 119.
    put_le16(rec, 0x0c, static_cast<uint16_t>(s.width - 1));
    put_le16(rec, 0x10, static_cast<uint16_t>(s.height - 1));
    if (s.raw_format == RawFormat::Tiff) {
        std::string data(counts.size() * 2, '\0');
        for (size_t i = 0; i < counts.size(); ++i)
            put_le16(data, 2 * i, counts[i]);
        return rec + data;
    }
    // FLIR cameras write the PNG's 16-bit samples little-endian, against the
    // PNG rule; Qt writes them big-endian, so the values go in byte-swapped.
    QImage png(s.width, s.height, QImage::Format_Grayscale16);
    for (int y = 0; y < s.height; ++y) {
        auto* line = reinterpret_cast<uint16_t*>(png.scanLine(y));
        for (int x = 0; x < s.width; ++x) {
            const uint16_t v = counts[static_cast<size_t>(y) * s.width + x];
            // A count of 0x1234 is set as pixel value 0x3412, which Qt writes as the bytes 34 12,
            // and that is 0x1234 in little-endian order.
            line[x] = static_cast<uint16_t>((v >> 8) | (v << 8));
        }
    }
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    if (!png.save(&buf, "PNG"))
        throw std::runtime_error("FLIR photo: cannot encode the raw thermal image as PNG");
    return rec + bytes.toStdString();
}

std::string camera_record(const FlirPhotoDesc& s, const std::vector<uint16_t>& counts)
{
    const FlirConstants& c = s.constants;
    // The floats below are written as given, since the reader does its own rounding. Values stored
    // as counts must instead be computed from the rounded constants, so that they fit the same
    // scale as the image.
    const FlirConstants seen = as_read_back(c);
    // The size must cover the highest offset written: 0x33e is enough without a date, but the date
    // branch writes up to 0x466. Everything not set stays zero.
    const size_t size = s.date ? 0x9ac : 0x384;  // a shorter record carries no capture time
    std::string rec(size, '\0');
    put_le16(rec, 0x00, 2);
    put_le16(rec, 0x02, static_cast<uint16_t>(s.width));
    put_le16(rec, 0x04, static_cast<uint16_t>(s.height));
    put_le32(rec, 0x0c, static_cast<uint32_t>(s.width - 1));
    put_le32(rec, 0x10, static_cast<uint32_t>(s.height - 1));
    put_lef(rec, 0x20, c.emissivity);
    put_lef(rec, 0x24, c.distance);
    // Temperatures are stored in kelvin, so 20 °C goes in as 293.15; as_read_back mirrors this
    // addition and its loss in single precision.
    put_lef(rec, 0x28, c.reflected + kKelvin);
    put_lef(rec, 0x2c, c.atmospheric + kKelvin);
    put_lef(rec, 0x30, c.extoptemp + kKelvin);
    put_lef(rec, 0x34, c.extoptrans);
    put_lef(rec, 0x3c, c.humidity / 100.0);
    put_lef(rec, 0x58, c.planck_r1);
    put_lef(rec, 0x5c, c.planck_b);
    put_lef(rec, 0x60, c.planck_f);
    put_lef(rec, 0x70, c.atm_alpha1);
    put_lef(rec, 0x74, c.atm_alpha2);
    put_lef(rec, 0x78, c.atm_beta1);
    put_lef(rec, 0x7c, c.atm_beta2);
    put_lef(rec, 0x80, c.atm_x);
    // The calibrated range is written as pairs with growing margins. For the default -20 to 120 °C
    // these are 120 and -20, then 150 and -40, 120 and -20 again, and 170 and -60, each in kelvin.
    const auto [lo, hi] = s.camera_range;
    put_lef(rec, 0x90, hi + kKelvin);
    put_lef(rec, 0x94, lo + kKelvin);
    put_lef(rec, 0x98, hi + 30 + kKelvin);
    put_lef(rec, 0x9c, lo - 20 + kKelvin);
    put_lef(rec, 0xa0, hi + kKelvin);
    put_lef(rec, 0xa4, lo + kKelvin);
    put_lef(rec, 0xa8, hi + 50 + kKelvin);
    put_lef(rec, 0xac, lo - 40 + kKelvin);
    put_str(rec, 0xd4, s.camera_model, 32);
    put_str(rec, 0xf4, "T198547", 16);
    put_str(rec, 0x104, s.serial, 16);
    put_str(rec, 0x114, "3.2.4", 16);
    put_str(rec, 0x170, s.lens, 32);
    put_lef(rec, 0x1b4, s.field_of_view);
    // The offset is a signed integer, so -5790 is cast through int32_t to keep its two's
    // complement bits. lround and the std::round in as_read_back both take halves away from zero,
    // so the stored and the assumed offset agree.
    put_le32(rec, 0x308, static_cast<uint32_t>(static_cast<int32_t>(std::lround(c.planck_o))));
    put_lef(rec, 0x30c, c.planck_r2);
    put_le16(rec, 0x310, to_count(counts_from_temperature(lo - 20, seen)));
    put_le16(rec, 0x312, to_count(counts_from_temperature(hi + 30, seen)));

    // The display window: the camera's auto scale spans the scene unless told.
    uint16_t dlo, dhi;
    if (s.display_range) {
        dlo = to_count(counts_from_temperature(s.display_range->first, seen));
        dhi = to_count(counts_from_temperature(s.display_range->second, seen));
    } else {
        // Taken from the counts rather than the temperatures, so the window's ends are values that
        // occur in the image. check_desc guarantees at least one pixel, so the iterators can be
        // dereferenced.
        const auto [mn, mx] = std::minmax_element(counts.begin(), counts.end());
        dlo = *mn;
        dhi = *mx;
    }
    // A display range given high to low would otherwise make the difference below negative and
    // wrap in 16 bits.
    if (dlo > dhi)
        std::swap(dlo, dhi);
    // Stores the window as middle and width: counts 17000 to 17101 give 17051 and 101. The sum is
    // done in int, so two large counts do not overflow.
    put_le16(rec, 0x338, static_cast<uint16_t>((dlo + dhi + 1) / 2));
    put_le16(rec, 0x33c, static_cast<uint16_t>(dhi - dlo));

    if (s.date) {
        // Seconds since the epoch (UTC), milliseconds, and the zone as minutes
        // west of UTC: ExifTool shows the local clock time with its zone.
        put_le32(rec, 0x384, static_cast<uint32_t>(s.date->toSecsSinceEpoch()));
        put_le32(rec, 0x388, static_cast<uint32_t>(s.date->time().msec()));
        // The sign is turned round: a zone two hours east has an offset of 7200 seconds and is
        // stored as -120, the word 0xff88.
        put_le16(rec, 0x38c, static_cast<uint16_t>(static_cast<int16_t>(-s.date->offsetFromUtc() / 60)));
        put_le16(rec, 0x390, 70);    // focus step count
        put_lef(rec, 0x45c, c.distance);
        put_le16(rec, 0x464, 9);     // frame rate
    }
    return rec;
}

// Writes a 12-byte header and then one variable-length entry per tool, each beginning with its own
// length. Coordinates start at 0x24 and the label follows them directly, so its position depends
// on the number of parameters.
std::string measurement_record(const std::vector<MeasurementTool>& tools)
{
    std::string rec(12, '\0');
    put_le16(rec, 0, 1);
    put_le16(rec, 2, 12);
    uint16_t index = 0;
    for (const auto& t : tools) {
        const size_t coord_len = t.params.size() * 2;
        // Counts the fixed part, the coordinates and the label as 16-bit characters with a
        // terminator, then adds four spare bytes. A spot labelled "Sp1" needs 36 + 4 + 8 = 48 and
        // so becomes 52 bytes long.
        size_t len = 0x24 + coord_len + 2 * (t.label.size() + 1);
        len = std::max<size_t>(len + 4, 0x28);
        std::string r(len, '\0');
        put_le16(r, 0x00, static_cast<uint16_t>(len));
        put_le16(r, 0x04, static_cast<uint16_t>(coord_len));
        put_le16(r, 0x06, static_cast<uint16_t>(coord_len));
        put_le16(r, 0x08, static_cast<uint16_t>(len - 0x20));
        put_le16(r, 0x0a, static_cast<uint16_t>(t.type));
        // Incremented before use, so tools are numbered from 1.
        put_le16(r, 0x0c, ++index);
        for (size_t i = 0; i < t.params.size(); ++i)
            put_le16(r, 0x24 + 2 * i, static_cast<uint16_t>(t.params[i]));
        // Only the characters are written; the 16-bit terminator is the zero fill behind them,
        // which the length above has allowed for.
        for (size_t i = 0; i < t.label.size(); ++i)
            put_le16(r, 0x24 + coord_len + 2 * i, static_cast<uint8_t>(t.label[i]));
        rec += r;
    }
    return rec;
}

// FLIR's annotation text escapes a backslash as "\\" and any other character
// outside printable ASCII as a backslash and four hex digits. ExifTool turns
// each escape into one character, so a surrogate pair would come out as two
// broken ones: characters beyond U+FFFF go in as plain UTF-8, which it passes
// through untouched.
std::string escape_flir(const std::string& utf8)
{
    // Works on UTF-16 units, so each escape needs at most four hex digits: "é" becomes \00e9. A
    // line break becomes \000a, which keeps every annotation on one line of the record.
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    std::string out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u == '\\') {
            out += "\\\\";
        } else if (u >= 0x20 && u < 0x7f) {
            out += static_cast<char>(u);
        } else if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += text.mid(i, 2).toUtf8().toStdString();
            // Steps over the low half of the pair, which has already been written together with
            // the high half.
            ++i;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%04x", static_cast<unsigned>(u));
            out += buf;
        }
    }
    return out;
}

// Builds a 12-byte header followed by lines of text, three per annotation, numbered from 0 in the
// given order. The closing NUL ends the text.
std::string text_record(const std::vector<std::pair<std::string, std::string>>& annotations)
{
    std::string rec(12, '\0');
    put_le16(rec, 0, 1);
    for (size_t i = 0; i < annotations.size(); ++i) {
        const std::string n = std::to_string(i);
        rec += "." + n + " index\n";
        rec += "." + n + ".label unicode \"" + escape_flir(annotations[i].first) + "\"\n";
        rec += "." + n + ".value unicode \"" + escape_flir(annotations[i].second) + "\"\n";
    }
    rec += '\0';
    return rec;
}

QByteArray encode_jpeg(const QImage& img, int quality)
{
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    if (!img.convertToFormat(QImage::Format_RGB888).save(&buf, "JPG", quality))
        throw std::runtime_error("FLIR photo: cannot encode a JPEG image");
    return bytes;
}

// The EmbeddedImage record: the byte-order word 3, the picture's size, and
// from 0x20 on the encoded picture itself.
std::string embedded_record(const std::string& jpeg, QSize size)
{
    std::string rec(0x20, '\0');
    put_le16(rec, 0x00, 3);
    // Without the limit a side of 70000 would wrap to 4464 in the 16-bit field.
    put_le16(rec, 0x02, static_cast<uint16_t>(std::min(size.width(), 65535)));
    put_le16(rec, 0x04, static_cast<uint16_t>(std::min(size.height(), 65535)));
    return rec + jpeg;
}

// One entry of the FFF block: its type and subtype go into the directory, its bytes into the body.
struct Record {
    uint16_t type;
    uint16_t subtype;
    std::string data;
};

// The FFF block: header and record directory big-endian, as FLIR's own
// JPEGs have them; the records carry their own byte order.
std::string fff_block(const std::vector<Record>& records)
{
    const uint32_t dir_at = 0x40;
    std::string out;
    // The explicit length keeps the NUL inside the four-byte signature, which a plain C string
    // append would drop.
    out.append("FFF\0", 4);
    std::string creator("KVR Suite");
    creator.resize(16, '\0');
    out += creator;
    app_be32(out, 100);  // format version
    app_be32(out, dir_at);
    app_be32(out, static_cast<uint32_t>(records.size()));
    app_be32(out, static_cast<uint32_t>(records.size() + 1));  // next free index
    // The fields so far take 36 bytes; the fill brings the header to 0x40, where the directory was
    // announced to start.
    out.resize(0x40, '\0');

    // Record data begins right after the directory, whose entries are 0x20 bytes each. With three
    // records the first one lies at 0x40 + 0x60 = 0xa0. This offset and the body must grow by the
    // same amounts, or every later directory entry points to the wrong place.
    uint32_t at = dir_at + 0x20 * static_cast<uint32_t>(records.size());
    std::string body;
    for (const auto& r : records) {
        app_be16(out, r.type);
        app_be16(out, r.subtype);
        app_be32(out, 0x64);  // record version
        app_be32(out, 1);     // index id
        app_be32(out, at);
        // The size is that of the data alone; the padding added below is not counted. A 41-byte
        // record is entered as 41, and the next one starts 44 bytes further on.
        app_be32(out, static_cast<uint32_t>(r.data.size()));
        app_be32(out, 0);
        app_be32(out, 0);
        app_be32(out, 0);
        body += r.data;
        at += static_cast<uint32_t>(r.data.size());
        while (body.size() % 4) {  // keep every record 4-byte aligned
            body += '\0';
            ++at;
        }
    }
    return out + body;
}

// --- EXIF: Make, Model and DateTimeOriginal, so that tools sniffing the make
// see a FLIR photograph ---

struct IfdEntry {
    uint16_t tag;
    uint16_t type;  // 2 ASCII, 4 LONG
    std::string value;  // ASCII with its NUL, or 4 bytes for a LONG
};

// Builds a big-endian TIFF structure with a main directory and, when there is a date, a second
// EXIF directory behind it. The main one must be written first with an empty pointer, since the
// second one's position is known only afterwards.
std::string exif_block(const FlirPhotoDesc& s)
{
    std::vector<IfdEntry> ifd0{{0x010f, 2, s.make + '\0'}, {0x0110, 2, s.camera_model + '\0'}};
    std::vector<IfdEntry> exif;
    if (s.date) {
        const std::string dt =
            s.date->toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")).toStdString() + '\0';
        ifd0.push_back({0x0132, 2, dt});
        exif.push_back({0x9003, 2, dt});
    }
    // The length is given because the header contains zero bytes. Its last four bytes say that the
    // first directory starts at offset 8, directly behind them.
    std::string tiff("MM\0\x2a\0\0\0\x08", 8);
    // Appends one directory and the values too long for its entries. It returns where each entry's
    // 4-byte value field lies, in entry order, so that a pointer can be filled in later.
    auto write_ifd = [&tiff](const std::vector<IfdEntry>& entries) {
        const size_t start = tiff.size();
        // Long values follow the entry count, the 12-byte entries and the 4-byte link to the next
        // directory. Two entries starting at offset 8 put the first long value at 8 + 2 + 24 + 4 =
        // 38.
        size_t data_at = start + 2 + 12 * entries.size() + 4;
        std::string data;
        app_be16(tiff, static_cast<uint16_t>(entries.size()));
        std::vector<size_t> value_slots;
        for (const auto& e : entries) {
            app_be16(tiff, e.tag);
            app_be16(tiff, e.type);
            app_be32(tiff, static_cast<uint32_t>(e.type == 2 ? e.value.size() : 1));
            value_slots.push_back(tiff.size());
            // TIFF keeps values of up to four bytes in the entry itself, aligned to the left;
            // longer ones are replaced by their offset.
            if (e.value.size() <= 4) {
                std::string v = e.value;
                v.resize(4, '\0');
                tiff += v;
            } else {
                app_be32(tiff, static_cast<uint32_t>(data_at + data.size()));
                data += e.value;
                // TIFF wants value offsets to be even, so an odd-length string gets one extra zero
                // that its count does not include.
                if (data.size() % 2)
                    data += '\0';
            }
        }
        app_be32(tiff, 0);  // no next IFD
        tiff += data;
        return value_slots;
    };
    // The pointer entry has to exist before the directory is sorted and written, because it takes
    // part in the order and moves the long values by 12 bytes.
    if (!exif.empty())
        ifd0.push_back({0x8769, 4, std::string(4, '\0')});
    // TIFF requires the entries of a directory in ascending tag order.
    std::sort(ifd0.begin(), ifd0.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    const auto value_at = write_ifd(ifd0);
    if (!exif.empty()) {
        // Offsets count from the start of the TIFF header, which is index 0 of this string; the
        // "Exif" prefix is added only at the end and must not be included.
        const uint32_t exif_at = static_cast<uint32_t>(tiff.size());
        for (size_t i = 0; i < ifd0.size(); ++i)
            if (ifd0[i].tag == 0x8769)
                for (int k = 0; k < 4; ++k)
                    tiff[value_at[i] + k] = static_cast<char>((exif_at >> (8 * (3 - k))) & 0xff);
        write_ifd(exif);
    }
    return std::string("Exif\0\0", 6) + tiff;
}

std::string app1(const std::string& payload)
{
    std::string seg("\xff\xe1", 2);
    // A JPEG segment length includes its own two bytes but not the marker. The payload may
    // therefore be at most 65533 bytes; a full FLIR chunk has 8 + 65524 = 65532.
    app_be16(seg, static_cast<uint16_t>(payload.size() + 2));
    return seg + payload;
}

// The camera's own picture of the scene: an iron-like ramp over the display
// window (the camera's JPEG is only a rendering; nothing reads temperatures
// from it).
QImage render_visible(const FlirPhotoDesc& s, const std::vector<double>& temps)
{
    double lo, hi;
    if (s.display_range) {
        lo = s.display_range->first;
        hi = s.display_range->second;
    } else {
        const auto [mn, mx] = std::minmax_element(temps.begin(), temps.end());
        lo = *mn;
        hi = *mx;
    }
    // A uniform scene would otherwise divide by zero below; with a span of one degree its pixels
    // all get the first colour of the ramp.
    if (hi - lo < 1e-9)
        hi = lo + 1.0;
    static const std::array<std::array<double, 3>, 7> ramp{{{0, 0, 20},
                                                            {60, 0, 120},
                                                            {160, 10, 110},
                                                            {230, 60, 40},
                                                            {255, 140, 10},
                                                            {255, 215, 80},
                                                            {255, 255, 255}}};
    QImage img(s.width, s.height, QImage::Format_RGB888);
    for (int y = 0; y < s.height; ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < s.width; ++x) {
            const double t = temps[static_cast<size_t>(y) * s.width + x];
            // Maps the window onto the six intervals between the seven colours, with temperatures
            // outside it held at the ends. The middle of the window gives 3.0, exactly the fourth
            // colour.
            const double n = std::clamp((t - lo) / (hi - lo), 0.0, 1.0) * (ramp.size() - 1);
            // The hottest pixel has n = 6, and the limit makes that interval 5 with a fraction of
            // 1. It gets the last colour without reading past the table.
            const size_t i = std::min(static_cast<size_t>(n), ramp.size() - 2);
            const double f = n - static_cast<double>(i);
            for (int k = 0; k < 3; ++k)
                line[3 * x + k] = static_cast<uchar>(ramp[i][k] + f * (ramp[i + 1][k] - ramp[i][k]));
        }
    }
    return img;
}

}  // namespace

// Repeats for each constant what storage and printing do to it: narrowing to a float, then
// rounding to the digits shown. It has to stay in step with camera_record, since a field stored in
// another way there needs the same change here.
FlirConstants as_read_back(const FlirConstants& c)
{
    FlirConstants r = c;
    // Follows the stored form: add 273.15, narrow to a float, subtract again and round to one
    // decimal. So 20.04 °C is read back as 20.0.
    auto temp = [](double t_c) { return printed(as_float(t_c + kKelvin) - kKelvin, "%.1f"); };
    r.planck_r1 = printed(as_float(c.planck_r1), "%.8g");
    r.planck_b = printed(as_float(c.planck_b), "%.8g");
    r.planck_f = printed(as_float(c.planck_f), "%.8g");
    r.planck_o = std::round(c.planck_o);
    r.planck_r2 = printed(as_float(c.planck_r2), "%.8g");
    r.atm_alpha1 = printed(as_float(c.atm_alpha1), "%.6f");
    r.atm_alpha2 = printed(as_float(c.atm_alpha2), "%.6f");
    r.atm_beta1 = printed(as_float(c.atm_beta1), "%.6f");
    r.atm_beta2 = printed(as_float(c.atm_beta2), "%.6f");
    r.atm_x = printed(as_float(c.atm_x), "%.6f");
    r.emissivity = printed(as_float(c.emissivity), "%.2f");
    r.distance = printed(as_float(c.distance), "%.2f");
    r.reflected = temp(c.reflected);
    r.atmospheric = temp(c.atmospheric);
    r.extoptemp = temp(c.extoptemp);
    r.extoptrans = printed(as_float(c.extoptrans), "%.2f");
    // Humidity is stored as a fraction, so 50 percent becomes 0.5 here and 50.0 again after
    // printing.
    double rh = as_float(c.humidity / 100.0);
    if (rh > 2)  // ExifTool takes a stored value above 2 as a percentage
        rh /= 100.0;
    r.humidity = printed(rh * 100.0, "%.1f");
    return r;
}

double counts_from_temperature(double t_c, const FlirConstants& c)
{
    // The reader solves
    //   raw / (E tau W) = obj + (1-tau)/(E tau) atm + (1-E)/E refl + (1-W)/(E tau W) win
    // for the object radiance; multiplying out gives the raw count directly.
    const double e = c.emissivity;
    // Every term below uses the same constants, atmosphere included, so a caller must not mix
    // given and rounded values in one FlirConstants.
    const double tau = transmission(c);
    const double w = c.extoptrans;
    const double obj = planck(t_c, c);
    // Sums what reaches the sensor: the object's own radiance, the air's, the reflected
    // surroundings' and the window's. With a window transmission of 1 the last term vanishes, and
    // with an emissivity of 1 the reflected one does.
    const double raw = w * (e * tau * obj + (1 - tau) * planck(c.atmospheric, c) +
                            tau * (1 - e) * planck(c.reflected, c)) +
                       (1 - w) * planck(c.extoptemp, c);
    // Infinite results are turned into NaN too, so callers have one failure value to test;
    // to_count stores it as 0.
    return std::isfinite(raw) ? raw : std::nan("");
}

// These builders put the parameters in the order each tool type stores them. They check nothing;
// check_desc does that when a photograph is made.
MeasurementTool MeasurementTool::spot(int x, int y, std::string label)
{
    return {ToolType::Spot, {x, y}, std::move(label)};
}
MeasurementTool MeasurementTool::area(int x, int y, int w, int h, std::string label)
{
    return {ToolType::Area, {x, y, w, h}, std::move(label)};
}
MeasurementTool MeasurementTool::line(int x1, int y1, int x2, int y2, std::string label)
{
    return {ToolType::Line, {x1, y1, x2, y2}, std::move(label)};
}

// Takes the same steps as flir_jpeg_bytes, so both give the same counts provided a callback
// returns the same values each time. The counts are returned even when the raw format is None.
std::vector<uint16_t> raw_counts(const FlirPhotoDesc& desc)
{
    check_desc(desc);
    return counts_of(scene(desc), as_read_back(desc.constants));
}

std::string flir_jpeg_bytes(const FlirPhotoDesc& desc)
{
    check_desc(desc);
    // Sampled once and used for both the counts and the rendering, so the two pictures show the
    // same scene even if the callback varies between calls.
    const std::vector<double> temps = scene(desc);
    const FlirConstants c = as_read_back(desc.constants);
    const std::vector<uint16_t> counts = counts_of(temps, c);

    std::vector<Record> records;
    // The subtype tells the encoding of the raw data, 3 for PNG and 2 for bare counts, and must
    // match the branch taken in raw_record.
    if (desc.raw_format != RawFormat::None)
        records.push_back({0x01, static_cast<uint16_t>(desc.raw_format == RawFormat::Png ? 3 : 2),
                           raw_record(desc, counts)});
    // The camera record holds the constants as given; the reader sees them
    // rounded exactly as `c`, from which the counts were made.
    records.push_back({0x20, 1, camera_record(desc, counts)});
    if (!desc.tools.empty())
        records.push_back({0x21, 1, measurement_record(desc.tools)});
    if (!desc.annotations.empty())
        records.push_back({0x23, 1, text_record(desc.annotations)});
    // check_desc has refused a description with both forms, so the order of these branches hides
    // nothing.
    if (!desc.daylight.isNull())
        records.push_back({0x0e, 1, embedded_record(encode_jpeg(desc.daylight, desc.jpeg_quality).toStdString(),
                                                     desc.daylight.size())});
    else if (!desc.daylight_jpeg.empty())
        records.push_back({0x0e, 1, embedded_record(desc.daylight_jpeg, jpeg_size(desc.daylight_jpeg))});
    const std::string fff = fff_block(records);

    // Rounds up: a block of 100,000 bytes needs two chunks, of 65,524 and 34,476 bytes. The camera
    // record is present in every photograph, so there is at least one chunk and chunks - 1 below
    // does not wrap.
    const size_t chunks = (fff.size() + kChunkData - 1) / kChunkData;
    // The chunk number and the last chunk's number take one byte each, so 256 chunks, numbered 0
    // to 255, are the most that can be expressed.
    require(chunks <= 256, "the FLIR block exceeds 256 JPEG segments");
    std::string segments;
    for (size_t i = 0; i < chunks; ++i) {
        std::string payload("FLIR\0\x01", 6);
        payload += static_cast<char>(i);
        payload += static_cast<char>(chunks - 1);  // ExifTool reads this as total - 1
        payload += fff.substr(i * kChunkData, kChunkData);
        segments += app1(payload);
    }
    // The EXIF segment goes ahead of the FLIR ones, and an empty make leaves it out altogether.
    if (!desc.make.empty())
        segments = app1(exif_block(desc)) + segments;

    const QByteArray jpeg = encode_jpeg(render_visible(desc, temps), desc.jpeg_quality);
    std::string out(jpeg.constData(), static_cast<size_t>(jpeg.size()));
    // Our segments go after SOI and the JFIF APP0, before the tables.
    size_t at = 2;
    // APP0's length field sits at offset 4 and counts itself, so the segment ends at 4 plus that
    // length. The usual 16 gives 20. Without an APP0 the segments go directly after the two SOI
    // bytes.
    if (out.size() > 4 && static_cast<uint8_t>(out[2]) == 0xff && static_cast<uint8_t>(out[3]) == 0xe0)
        at = 4 + ((static_cast<uint8_t>(out[4]) << 8) | static_cast<uint8_t>(out[5]));
    out.insert(at, segments);
    return out;
}

void write_flir_jpeg(const FlirPhotoDesc& desc, const std::filesystem::path& path)
{
    // The bytes are complete before a file is opened, so an unusable description throws without
    // touching the disk.
    const std::string bytes = flir_jpeg_bytes(desc);
    // The temporary name lies in the target's own directory, which keeps the rename within one
    // file system. The target is replaced only after all bytes have been written.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // One test covers opening, writing and flushing, because a stream that failed earlier
        // stays failed. The enclosing block closes the file before the rename, which Windows would
        // refuse on an open file.
        if (!f.flush())
            throw std::runtime_error("cannot write " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
    }
}

}  // namespace kvr::synth
