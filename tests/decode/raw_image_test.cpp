/*
 * Builds small images with Qt, encodes them to PNG in memory and checks what decode_raw_image
 * makes of the bytes. The 16-bit cases start in scene(), pass through grey16_png() for the byte
 * order and png_bytes() for the encoding, and must come back as the same counts. Colour, alpha,
 * broken and oversized input has to come back with the problem named and no pixels.
 */
#include "decode/raw_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace kvr::decode::raw_image_internal {
namespace {

using Problem = RawDecode::Problem;

// The shifts are done in int, so the cast is what drops the bits above 16: 0x3305 gives 0x330533,
// then 0x0533.
uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

std::string png_bytes(const QImage& image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    // toStdString() copies by length, so the zero bytes inside a PNG survive.
    return out.toStdString();
}

// A 16-bit grey PNG whose samples are `counts`, written either properly
// (big-endian) or the way most FLIR cameras do (little-endian).
std::string grey16_png(int w, int h, const std::vector<uint16_t>& counts, bool little_endian)
{
    QImage image(w, h, QImage::Format_Grayscale16);
    for (int y = 0; y < h; ++y) {
        // Rows are fetched one by one because QImage pads each to a multiple of four bytes, while
        // counts is packed without gaps.
        auto* line = reinterpret_cast<uint16_t*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const uint16_t v = counts[static_cast<size_t>(y) * w + x];
            // QImage holds samples in host order and the PNG writer stores them big-endian, so a
            // sample swapped beforehand ends up little-endian in the file.
            line[x] = little_endian ? swap16(v) : v;
        }
    }
    return png_bytes(image);
}

// A smooth frame like a thermal scene: a gradient with a little texture.
std::vector<uint16_t> scene(int w, int h, uint16_t base, int spread)
{
    // Base and slopes together must stay below 65536, or the cast wraps and the frame is no longer
    // smooth. At 40 x 30 with base 40000 and spread 2000 the sum is at most 40000 + 1950 + 966 + 4
    // = 42920.
    std::vector<uint16_t> v(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<size_t>(y) * w + x] =
                static_cast<uint16_t>(base + (x * spread) / w + (y * spread) / (2 * h) + ((x * 7 + y * 3) % 5));
    return v;
}

TEST(DecodeRawImage, SixteenBitPngInEitherByteOrderGivesTheCounts)
{
    struct Case {
        const char* name;
        uint16_t base;
        int spread;
        bool little_endian;
    };
    // 0x3300 + small: read the wrong way round these counts average far below
    // 30000, which is where a mean-only rule keeps them swapped.
    const Case cases[] = {
        {"FLIR little-endian, counts near 13000", 0x3300, 60, true},
        {"FLIR little-endian, counts near 18000", 18000, 900, true},
        {"FLIR little-endian, counts near 7000", 7000, 3000, true},
        {"proper big-endian, counts near 13000", 0x3300, 60, false},
        {"proper big-endian, counts near 40000", 40000, 2000, false},
    };
    const int w = 40, h = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto counts = scene(w, h, c.base, c.spread);
        const RawDecode r = decode_raw_image(grey16_png(w, h, counts, c.little_endian));
        ASSERT_EQ(r.problem, Problem::none) << r.detail;
        EXPECT_EQ(r.raw.W, w);
        EXPECT_EQ(r.raw.H, h);
        EXPECT_EQ(r.raw.data, counts);
    }
}

TEST(DecodeRawImage, EightBitGreyPngKeepsItsValues)
{
    QImage image(3, 2, QImage::Format_Grayscale8);
    const uint8_t px[6] = {0, 10, 20, 200, 250, 255};
    for (int i = 0; i < 6; ++i)
        image.scanLine(i / 3)[i % 3] = px[i];
    const RawDecode r = decode_raw_image(png_bytes(image));
    ASSERT_EQ(r.problem, Problem::none) << r.detail;
    // Eight-bit samples are widened, not stretched: 255 stays 255 rather than becoming 65535.
    EXPECT_EQ(r.raw.data, (std::vector<uint16_t>{0, 10, 20, 200, 250, 255}));
}

TEST(DecodeRawImage, WhatIsNotSingleChannelGreyIsNoRawData)
{
    QImage colour(8, 8, QImage::Format_RGB888);
    colour.fill(QColor(200, 30, 30));
    QImage with_alpha(8, 8, QImage::Format_ARGB32);
    // Red, green and blue are equal here, so the alpha channel is what must get this one refused.
    with_alpha.fill(QColor(20, 20, 20, 128));
    struct Case {
        const char* name;
        std::string bytes;
        Problem expected;
    };
    const std::string good = grey16_png(8, 8, scene(8, 8, 15000, 40), true);
    // The TIFF header needs its explicit length of 8, since a plain C string would end at the
    // first zero byte, after II*.
    const Case cases[] = {
        {"8x8 colour stub", png_bytes(colour), Problem::not_grey},
        {"grey with alpha", png_bytes(with_alpha), Problem::not_grey},
        {"nothing at all", "", Problem::empty},
        {"a JPEG", std::string("\xff\xd8\xff\xe0", 4) + std::string(100, '\0'), Problem::not_grey},
        {"a PNG cut short", good.substr(0, good.size() / 2), Problem::damaged},
        {"a TIFF header only", std::string("II*\0\x08\0\0\0", 8), Problem::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawDecode r = decode_raw_image(c.bytes);
        EXPECT_EQ(r.problem, c.expected) << r.detail;
        EXPECT_TRUE(r.raw.data.empty());
    }
}

// Frames are read up to the size of the largest thermal sensors with room to
// spare; a header asking for more is refused before any pixel is held.
TEST(DecodeRawImage, FramesBeyondAnyThermalCameraAreRefused)
{
    struct Case {
        int w, h;
        Problem expected;
    };
    // 2049 x 4 is only 8196 pixels, far fewer than the accepted 1280 x 1024, so the refusal must
    // come from the length of one side and not from the area.
    for (const Case& c : {Case{1280, 1024, Problem::none}, Case{2049, 4, Problem::damaged},
                          Case{4, 2049, Problem::damaged}, Case{4096, 4096, Problem::damaged}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        QImage image(c.w, c.h, QImage::Format_Grayscale16);
        image.fill(0);
        const RawDecode r = decode_raw_image(png_bytes(image));
        EXPECT_EQ(r.problem, c.expected) << r.detail;
        if (c.expected == Problem::none)
            EXPECT_EQ(r.raw.data.size(), static_cast<size_t>(c.w) * c.h);
        else
            EXPECT_TRUE(r.raw.data.empty());
    }
}

}  // namespace
}  // namespace kvr::decode::raw_image_internal
