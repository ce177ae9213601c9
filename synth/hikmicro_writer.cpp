/*
 * Turns a description of a scene into the bytes of a radiometric JPEG, and a matrix of
 * temperatures into CSV text. hikmicro_jpeg_bytes drives the photo path: hikmicro_raw_counts picks
 * and checks the source of the counts, a display picture is rendered from them unless one is
 * supplied, and metadata segments go between the start marker and the encoder's own segments. The
 * daylight JPEG and the raw block are appended after that, in this order. The counts are computed
 * once, so the rendered picture and the raw block show the same data.
 */
#include "synth/hikmicro_writer.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QImageWriter>
#include <QPainter>

namespace kvr::synth {
namespace {

using json = nlohmann::json;

constexpr double kA1 = 0.02183;
constexpr double kA0 = -89.519;
// Fixed-point scale of the "d3" numbers in the JSON: 0.95 is stored as round(0.95 × 8192) = 7782.
constexpr double kS = 8192.0;

void put16be(std::string& s, unsigned v)
{
    s += static_cast<char>(v >> 8 & 0xFF);
    s += static_cast<char>(v & 0xFF);
}
void put16le(std::string& s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
}
void put32le(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>(v >> (8 * i) & 0xFF);
}

std::string segment(unsigned marker, const std::string& payload)
{
    // The length field counts its own two bytes but not the marker, so an 8-byte payload is stored
    // with length 10 and 65533 bytes is the most that fits.
    if (payload.size() + 2 > 0xFFFF)
        throw std::invalid_argument("a JPEG segment cannot hold more than 65533 bytes");
    std::string s("\xFF", 1);
    s += static_cast<char>(marker);
    put16be(s, static_cast<unsigned>(payload.size() + 2));
    return s + payload;
}

std::string encode_jpeg(const QImage& image, int quality)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image.convertToFormat(QImage::Format_RGB888)))
        throw std::runtime_error("cannot encode a JPEG: " + writer.errorString().toStdString());
    return std::string(data.constData(), static_cast<size_t>(data.size()));
}

// A little-endian TIFF with IFD0 (Make, Model) and an EXIF IFD (capture
// time, serial number, lens), as ExifTool reads it from APP1.
std::string exif_payload(const HikmicroPhotoDesc& desc)
{
    struct Entry {
        uint16_t tag;
        std::string ascii;  // empty for the EXIF IFD pointer
    };
    // Entries are added in ascending tag order, which TIFF requires within a directory; a new tag
    // has to be slotted in by number.
    std::vector<Entry> ifd0{{0x010F, desc.make}};
    if (!desc.model.empty())
        ifd0.push_back({0x0110, desc.model});
    std::vector<Entry> exif;
    if (desc.date)
        exif.push_back({0x9003, desc.date->toString("yyyy:MM:dd HH:mm:ss").toStdString()});
    if (!desc.serial.empty())
        exif.push_back({0xA431, desc.serial});
    if (!desc.lens.empty())
        exif.push_back({0xA434, desc.lens});
    // The pointer is added only when the second directory has entries, matching the test that
    // decides below whether that directory is written.
    if (!exif.empty())
        ifd0.push_back({0x8769, ""});

    auto ifd_size = [](const std::vector<Entry>& e) { return 2 + 12 * e.size() + 4; };
    // Counts only values that don't fit the entry's 4-byte slot, with their NUL and padded to
    // even: "HIKMICRO" needs 9 bytes and takes 10. It has to agree with the padding in write_ifd,
    // or the precomputed offsets point at the wrong bytes.
    auto data_size = [](const std::vector<Entry>& e) {
        size_t n = 0;
        for (const auto& x : e)
            if (x.ascii.size() + 1 > 4)
                n += (x.ascii.size() + 2) & ~size_t(1);
        return n;
    };
    // Offsets count from the start of the TIFF, past its 8-byte header. With the default make,
    // model and serial alone, the first directory takes 42 bytes, its data starts at 50 and takes
    // 24, the second directory is at 74 and its data at 92.
    const size_t ifd0_at = 8;
    const size_t ifd0_data = ifd0_at + ifd_size(ifd0);
    const size_t exif_at = ifd0_data + data_size(ifd0);
    const size_t exif_data = exif_at + ifd_size(exif);

    auto write_ifd = [](std::string& out, const std::vector<Entry>& entries, size_t data_at, size_t exif_ptr) {
        std::string data;
        put16le(out, static_cast<unsigned>(entries.size()));
        for (const auto& e : entries) {
            put16le(out, e.tag);
            if (e.tag == 0x8769) {
                put16le(out, 4);
                put32le(out, 1);
                put32le(out, static_cast<uint32_t>(exif_ptr));
                continue;
            }
            put16le(out, 2);
            const std::string value = e.ascii + '\0';
            put32le(out, static_cast<uint32_t>(value.size()));
            // TIFF keeps a value of up to 4 bytes in the entry itself, so "G60" with its NUL goes
            // inline; a longer one leaves an offset here.
            if (value.size() <= 4) {
                std::string inline_value = value;
                inline_value.resize(4, '\0');
                out += inline_value;
            } else {
                put32le(out, static_cast<uint32_t>(data_at + data.size()));
                data += value;
                if (data.size() % 2)
                    data += '\0';
            }
        }
        put32le(out, 0);
        out += data;
    };
    std::string tiff("II*\0", 4);
    put32le(tiff, static_cast<uint32_t>(ifd0_at));
    write_ifd(tiff, ifd0, ifd0_data, exif_at);
    if (!exif.empty())
        write_ifd(tiff, exif, exif_data, 0);
    return std::string("Exif\0\0", 6) + tiff;
}

QImage iron_display(const HikmicroPhotoDesc& desc, const std::vector<uint16_t>& counts)
{
    const auto [lo_it, hi_it] = std::minmax_element(counts.begin(), counts.end());
    // Keeping hi at least one above lo avoids a division by zero when all counts are equal; such a
    // scene gets n = 0 throughout.
    const double lo = *lo_it, hi = std::max<double>(*hi_it, lo + 1);
    QImage img(desc.width, desc.height, QImage::Format_RGB888);
    for (int y = 0; y < desc.height; ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < desc.width; ++x) {
            // A dark-to-orange ramp keeps the burned-in white text the only
            // near-white in the picture, as on the camera.
            const double n = (counts[static_cast<size_t>(y) * desc.width + x] - lo) / (hi - lo);
            line[3 * x] = static_cast<uchar>(40 + 190 * n);
            line[3 * x + 1] = static_cast<uchar>(10 + 110 * n * n);
            line[3 * x + 2] = static_cast<uchar>(90 * (1 - n));
        }
    }
    const int scale = std::max(1, desc.display_scale);
    return img.scaled(desc.width * scale, desc.height * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void draw_overlay(QImage& img, const std::vector<std::string>& lines)
{
    // Returning before any font is touched lets a photo without text be made without a
    // QGuiApplication.
    if (lines.empty())
        return;
    img = img.convertToFormat(QImage::Format_RGB888);
    QPainter p(&img);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(std::max(10, img.height() / 14));
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    const int step = font.pixelSize() * 5 / 4;
    int y = step;
    for (const auto& l : lines) {
        p.drawText(font.pixelSize() / 2, y, QString::fromStdString(l));
        y += step;
    }
}

std::string fixed2(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::vector<double> scene_of(const HikmicroPhotoDesc& desc)
{
    const size_t n = static_cast<size_t>(desc.width) * static_cast<size_t>(desc.height);
    if (!desc.temperature.empty()) {
        if (desc.temperature.size() != n)
            throw std::invalid_argument("the scene must hold width × height temperatures");
        return desc.temperature;
    }
    if (!desc.field)
        throw std::invalid_argument("the photo needs temperatures, a field or counts");
    std::vector<double> t(n);
    for (int y = 0; y < desc.height; ++y)
        for (int x = 0; x < desc.width; ++x)
            t[static_cast<size_t>(y) * desc.width + x] = desc.field(x, y);
    return t;
}

}  // namespace

// Inverts the calibration to the nearest count: 20 °C gives 5016.9, stored as 5017, which reads
// back as about 20.002 °C. The clamp comes before the cast because converting an out-of-range
// double to an integer is undefined. A NaN would pass through the clamp, so callers must check
// first, as hikmicro_raw_counts does.
uint16_t hikmicro_counts(double t_c)
{
    const double raw = std::round((t_c - kA0) / kA1);
    return static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
}

double hikmicro_temperature(uint16_t counts) { return kA1 * counts + kA0; }

std::vector<uint16_t> hikmicro_raw_counts(const HikmicroPhotoDesc& desc)
{
    if (desc.width < 1 || desc.width > 4096 || desc.height < 1 || desc.height > 4096)
        throw std::invalid_argument("width and height must be 1..4096");
    const size_t n = static_cast<size_t>(desc.width) * static_cast<size_t>(desc.height);
    if (!desc.counts.empty()) {
        if (desc.counts.size() != n)
            throw std::invalid_argument("the counts must hold width × height values");
        return desc.counts;
    }
    std::vector<uint16_t> c;
    c.reserve(n);
    for (double t : scene_of(desc)) {
        if (!std::isfinite(t))
            throw std::invalid_argument("a temperature is not finite");
        c.push_back(hikmicro_counts(t));
    }
    return c;
}

json hikmicro_radiometric_json(const HikmicroPhotoDesc& desc)
{
    auto d3 = [](double v) { return json{{"d3", static_cast<long long>(std::llround(v * kS))}}; };
    // Starts as an array so that an empty rule list is written as [] and not null.
    json rules = json::array();
    for (const auto& r : desc.rules) {
        json rule = {{"Rule_Attributes",
                      {{"Name", r.name}, {"Region", {{"Type", r.type}, {"RegionCoord", {{"Coord_int", r.coord}}}}}}}};
        // These image-wide values reach the JSON only through a rule named "Image"; without one,
        // emissivity, distance and reflected are left out of it.
        if (r.name == "Image")
            rule["Rule_ExpertParameters"] = {{"Emissivity", d3(desc.emissivity)},
                                             {"Distance", d3(desc.distance)},
                                             {"ReflectedTemperature", d3(desc.reflected)}};
        rules.push_back(rule);
    }
    return {{"Radiometric",
             {{"TA",
               {{"EnvironmentalParameters",
                 {{"AtmosphericTemperature", d3(desc.atmospheric)}, {"Humidity", desc.humidity}}},
                {"IRWindow", {{"OpticsTemperature", d3(desc.extoptemp)}, {"OpticsTransmittance", d3(desc.extoptrans)}}},
                {"Rules", rules}}},
              {"IA", {{"PseudoColor", {{"PseudoColorType", desc.palette}}}}}}}};
}

// ordered_json keeps insertion order; plain json would sort the keys and put "Fields" ahead of
// "Version". Both the zip and the raw block get their template from here.
nlohmann::ordered_json hikmicro_template_json(const std::vector<HikmicroTemplateField>& fields)
{
    // The camera's key order: "Version" first, "IndexesOfChecked" last.
    nlohmann::ordered_json out = {{"Version", 0}, {"Fields", nlohmann::ordered_json::array()}};
    for (const auto& f : fields)
        out["Fields"].push_back(
            {{"Key", f.key}, {"CheckType", "single"}, {"Values", f.values}, {"IndexesOfChecked", f.checked}});
    return out;
}

std::string hikmicro_zip(const std::vector<std::pair<std::string, std::string>>& members)
{
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) {
        zip_error_fini(&err);
        throw std::runtime_error("cannot create a zip in memory");
    }
    // Takes a second reference so that the buffer outlives zip_close, which gives up the archive's
    // own; the finished bytes are read from it afterwards.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    zip_error_fini(&err);
    if (!z) {
        zip_source_free(src);
        throw std::runtime_error("cannot create a zip in memory");
    }
    for (const auto& [name, data] : members) {
        // The last argument 0 leaves the data with the caller. libzip reads it during zip_close,
        // so members has to stay alive until then.
        zip_source_t* part = zip_source_buffer(z, data.data(), data.size(), 0);
        // A successful add hands part to the archive, a failed one leaves it with us to free.
        // Without an overwrite flag a repeated member name fails here.
        if (!part || zip_file_add(z, name.c_str(), part, ZIP_FL_ENC_UTF_8) < 0) {
            if (part)
                zip_source_free(part);
            zip_discard(z);
            zip_source_free(src);
            throw std::runtime_error("cannot add " + name + " to the zip");
        }
    }
    // Compression and writing happen here. A failed close leaves the archive open, hence the
    // discard before our own reference is released.
    if (zip_close(z) != 0) {
        zip_discard(z);
        zip_source_free(src);
        throw std::runtime_error("cannot write the zip");
    }
    std::string out;
    if (zip_source_open(src) == 0) {
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_source_read(src, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        zip_source_close(src);
    }
    zip_source_free(src);
    return out;
}

std::string hikmicro_jpeg_bytes(const HikmicroPhotoDesc& desc)
{
    const std::vector<uint16_t> counts = hikmicro_raw_counts(desc);

    QImage display = desc.display.isNull() ? iron_display(desc, counts) : desc.display;
    draw_overlay(display, desc.overlay);
    const std::string jpeg = encode_jpeg(display, desc.jpeg_quality);

    // Our own start marker comes first; the one at the front of the encoded JPEG is cut off when
    // the two are joined.
    std::string head("\xFF\xD8", 2);
    if (!desc.make.empty())
        head += segment(0xE1, exif_payload(desc));
    if (desc.sdmp) {
        std::vector<std::pair<std::string, std::string>> members{
            {"Radiometric.json", hikmicro_radiometric_json(desc).dump()}};
        json notes = {{"BuildIn_TagNote", {{"Result", json::array()}}}};
        for (const auto& [name, value] : desc.tag_notes)
            notes["BuildIn_TagNote"]["Result"].push_back({{"Name", name}, {"Value", value}});
        members.emplace_back("TagNote.json", notes.dump());
        if (!desc.zip_template.empty())
            members.emplace_back("NonBuiltInTagNote.json", hikmicro_template_json(desc.zip_template).dump());
        // The camera's SDMP header: magic, a version word, the zip.
        std::string payload("SDMP\x01\x00\x00\x00", 8);
        payload += hikmicro_zip(members);
        head += segment(0xE4, payload);
    }
    // The encoder's own JFIF segment follows ours.
    std::string out = head + jpeg.substr(2);

    if (!desc.daylight.isNull())
        out += encode_jpeg(desc.daylight, desc.jpeg_quality);

    if (desc.hdri) {
        std::string block("HDRI", 4);
        put32le(block, 1);  // version
        put32le(block, 0);
        put32le(block, static_cast<uint32_t>(desc.width));
        put32le(block, static_cast<uint32_t>(desc.height));
        put32le(block, 16);  // bits per sample
        // Zero-fills the header from 24 bytes to 44, where the counts start. At 160 × 120 they
        // take 38400 bytes, so what follows them begins at 38444 within the block.
        block.resize(44, '\0');
        for (uint16_t c : counts)
            put16le(block, c);
        if (desc.hipt) {
            block += "HIPT";
            float v[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, desc.hipt_emissivity, desc.hipt_reflected, desc.hipt_humidity};
            for (float f : v) {
                uint32_t u;
                std::memcpy(&u, &f, sizeof u);
                put32le(block, u);
            }
        }
        // The text follows directly, with no length or separator, and is indented with tabs,
        // unlike the compact copy in the zip.
        if (!desc.hdri_template.empty())
            block += hikmicro_template_json(desc.hdri_template).dump(1, '\t');
        out += block;
    }
    return out;
}

void write_hikmicro_jpeg(const HikmicroPhotoDesc& desc, const std::filesystem::path& path)
{
    // The bytes are built before the file is opened, so a bad description throws without
    // truncating an existing file.
    const std::string bytes = hikmicro_jpeg_bytes(desc);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then is still seen by the check.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string hikmicro_csv(int width, int height, const std::vector<double>& temps, HikmicroCsv form)
{
    if (temps.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
        throw std::invalid_argument("the scene must hold width × height temperatures");
    std::string out;
    if (form != HikmicroCsv::Camera) {
        const char* sep = form == HikmicroCsv::Semicolon ? ";" : ",";
        out += std::string("\"File\"") + sep + "\"export\"\r\n";
        out += std::string("\"Width\"") + sep + std::to_string(width) + "\r\n";
        out += std::string("\"Height\"") + sep + std::to_string(height) + "\r\n";
        out += std::string("\"Emissivity\"") + sep + (form == HikmicroCsv::Semicolon ? "0,95" : "0.95") + "\r\n";
        out += "\r\n";
    }
    for (int y = 0; y < height; ++y) {
        if (form == HikmicroCsv::Camera)
            out += std::to_string(y);
        for (int x = 0; x < width; ++x) {
            std::string v = fixed2(temps[static_cast<size_t>(y) * width + x]);
            // For 20.5 and 21 in row 0 the three forms give 0,20.50,21.00 and "20.50","21.00" and
            // 20,50;21,00. Camera puts its comma before each value because the row index comes
            // first.
            switch (form) {
            case HikmicroCsv::Camera: out += "," + v; break;
            case HikmicroCsv::Spreadsheet: out += (x ? ",\"" : "\"") + v + "\""; break;
            case HikmicroCsv::Semicolon:
                std::replace(v.begin(), v.end(), '.', ',');
                out += (x ? ";" : "") + v;
                break;
            }
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace kvr::synth
