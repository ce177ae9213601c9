/*
 * Lays out two kinds of thermal file in memory, a flat binary with an optional JPEG tail and a
 * JPEG that carries its data in application segments, and offers a file writer for such bytes. In
 * both, count_of turns °C into 16-bit fractions of a kelvin. The read-back functions call it with
 * the same scale and undo it, so they give the temperatures as rounded by storage. The scale has
 * to stay equal on both sides.
 */
#include "synth/irg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <QBuffer>
#include <QByteArray>

namespace kvr::synth {

namespace {

void put16(std::string& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

void append16(std::string& b, std::uint16_t v)
{
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}

// At 16 steps per kelvin, 25 °C is 4770.4, stored as 4770 and read back as 24.975 °C. The clamp
// stops values below absolute zero or above the scale's top from wrapping in the cast.
std::uint16_t count_of(double c, double per_kelvin)
{
    return static_cast<std::uint16_t>(std::clamp(std::lround((c + 273.15) * per_kelvin), 0L, 65535L));
}

std::string jpeg_of(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 90);
    return bytes.toStdString();
}

// The length includes its own two bytes, so payload may hold at most 65533 bytes; a longer one
// would store a wrong length.
void segment(std::string& out, unsigned char marker, const std::string& payload)
{
    out.push_back('\xFF');
    out.push_back(static_cast<char>(marker));
    const std::size_t len = payload.size() + 2;
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
    out += payload;
}

}  // namespace

void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("could not write " + path.string());
}

// The order is header, n preview bytes, 2n bytes of counts, then the daylight JPEG. header_length
// must be at least 12 for the fixed fields, and celsius must hold rows × cols values, at least
// one.
std::string irg_bytes(const IrgDesc& d)
{
    const double per_kelvin = d.tenth_kelvin ? 10.0 : 16.0;
    const std::size_t n = static_cast<std::size_t>(d.rows) * static_cast<std::size_t>(d.cols);
    std::string b(static_cast<std::size_t>(d.header_length), '\0');
    b[0] = d.tenth_kelvin ? '\xBA' : '\xCA';
    b[1] = d.tenth_kelvin ? '\xAB' : '\xAC';
    put16(b, 2, d.header_length_zero ? 0 : static_cast<std::uint16_t>(d.header_length));
    put16(b, 8, static_cast<std::uint16_t>(d.rows));
    put16(b, 10, static_cast<std::uint16_t>(d.cols));
    // The field at 42 ends at byte 44, so a shorter header leaves both out. An emissivity of 0.95
    // is stored as 9500.
    if (d.header_length >= 44) {
        put16(b, 30, static_cast<std::uint16_t>(std::lround(d.emissivity * 1e4)));
        put16(b, 42, static_cast<std::uint16_t>(std::lround(d.distance * 1e4)));
    }
    // The 8-bit preview: the temperatures stretched over 0..255.
    const auto [lo, hi] = std::minmax_element(d.celsius.begin(), d.celsius.end());
    // In a scene from 20 to 30 °C, 25 becomes 128; a uniform scene gets zeros instead of a
    // division by zero.
    for (std::size_t i = 0; i < n; ++i)
        b.push_back(static_cast<char>(*hi > *lo ? std::lround((d.celsius[i] - *lo) / (*hi - *lo) * 255) : 0));
    for (std::size_t i = 0; i < n; ++i)
        append16(b, count_of(d.celsius[i], per_kelvin));
    if (!d.daylight.isNull())
        b += jpeg_of(d.daylight);
    return b;
}

std::vector<double> irg_read_back(const IrgDesc& d)
{
    const double per_kelvin = d.tenth_kelvin ? 10.0 : 16.0;
    std::vector<double> out;
    for (double c : d.celsius)
        out.push_back(count_of(c, per_kelvin) / per_kelvin - 273.15);
    return out;
}

std::string infiray_jpeg_bytes(const InfiRayJpegDesc& d)
{
    const std::size_t n = static_cast<std::size_t>(d.W) * static_cast<std::size_t>(d.H);
    std::string frames(2 * n, '\0');  // the 8-bit preview slot, as wide as the temperature slot
    for (std::size_t i = 0; i < n; ++i)
        append16(frames, count_of(d.celsius[i], 64.0));

    QImage picture = d.picture;
    if (picture.isNull()) {
        picture = QImage(d.W, d.H, QImage::Format_RGB888);
        picture.fill(Qt::gray);
    }
    const std::string jpeg = jpeg_of(picture);  // FF D8, its segments, scan, FF D9

    std::string out("\xFF\xD8", 2);
    if (d.ijpeg_header) {
        std::string h(0x50, '\0');
        h[1] = 2;
        h[3] = 1;
        std::memcpy(&h[4], "IJPEG", 5);
        auto put64 = [&](std::size_t at, std::uint64_t v) {
            for (int i = 0; i < 8; ++i)
                h[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        put64(0x20, 2 * n);
        put16(h, 0x2a, static_cast<std::uint16_t>(d.W));
        put16(h, 0x2c, static_cast<std::uint16_t>(2 * d.H));
        put64(0x30, 2 * n);
        put16(h, 0x3a, static_cast<std::uint16_t>(d.W));
        put16(h, 0x3c, static_cast<std::uint16_t>(2 * d.H));
        segment(out, 0xE2, h);
    }
    // One segment can't hold the data of a larger picture: 160 × 120 gives 76800 bytes, cut into
    // 65533 and 11267. The odd limit can split a count between two segments, so the payloads must
    // be joined before decoding.
    for (std::size_t at = 0; at < frames.size(); at += 65533)
        segment(out, 0xE3, frames.substr(at, 65533));
    std::string app5(0x28, '\0');
    auto putf = [&](std::size_t at, float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int i = 0; i < 4; ++i)
            app5[at + static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    };
    putf(0x00, 24.1f);
    putf(0x04, static_cast<float>(d.distance));
    putf(0x08, static_cast<float>(d.emissivity));
    segment(out, 0xE5, app5);
    // The encoder's start marker is dropped, as out already begins with one.
    out += jpeg.substr(2);
    return out;
}

std::vector<double> infiray_jpeg_read_back(const InfiRayJpegDesc& d)
{
    std::vector<double> out;
    for (double c : d.celsius)
        out.push_back(count_of(c, 64.0) / 64.0 - 273.15);
    return out;
}

}  // namespace kvr::synth
