/*
 * Checks that decoding an embedded raw image yields exactly the 16-bit counts that went in, or a
 * named problem and no counts. Inputs are built in memory, by Qt for ordinary images, by libpng
 * where row filter, interlacing and IDAT size matter, and byte by byte for a stream libpng would
 * not write. The later tests run the same bytes through the fast PNG reader and the libpng reader,
 * with libpng's answer as the reference. The fast reader may decline a file, so tests that need it
 * to accept one assert that separately. The last test repeats the comparison on sample camera
 * files.
 */
#include "decode/raw_image.h"

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "decode/flir_native.h"
#include "support/test_support.h"

namespace kvr::decode::raw_image_internal {
namespace {

using Problem = RawDecode::Problem;

uint16_t swap16(uint16_t v)
{
    // The shifts work on int, so the high byte survives above bit 15 until the cast drops it:
    // 0x3301 gives 0x330133 before the mask to 16 bits, then 0x0133.
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

std::string png_bytes(const QImage& image)
{
    // The buffer writes into `out`, which therefore has to outlive it. A failed save is recorded
    // by EXPECT and the helper still returns whatever was written.
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return out.toStdString();
}

// A 16-bit grey PNG whose samples are `counts`, written either properly
// (big-endian) or the way most FLIR cameras do (little-endian).
std::string grey16_png(int w, int h, const std::vector<uint16_t>& counts, bool little_endian)
{
    // Qt keeps these samples in host order and its PNG writer stores them big-endian. Swapping a
    // sample first therefore leaves it little-endian in the file, while the header still describes
    // an ordinary 16-bit PNG.
    QImage image(w, h, QImage::Format_Grayscale16);
    for (int y = 0; y < h; ++y) {
        // Rows are fetched one at a time because QImage pads each scan line to four bytes, so an
        // odd width leaves a gap between rows.
        auto* line = reinterpret_cast<uint16_t*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const uint16_t v = counts[static_cast<size_t>(y) * w + x];
            line[x] = little_endian ? swap16(v) : v;
        }
    }
    return png_bytes(image);
}

// A smooth frame like a thermal scene: a gradient with a little texture.
std::vector<uint16_t> scene(int w, int h, uint16_t base, int spread)
{
    std::vector<uint16_t> v(static_cast<size_t>(w) * h);
    // Integer division makes the slopes step. With w 40, h 30, base 13056 and spread 60, the last
    // pixel adds 58 across, 29 down and a texture of (273 + 87) % 5 = 0, giving 13143. Base and
    // spread have to leave room below 65536, or the cast wraps and the frame is no longer smooth.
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
        // The same counts are expected back for both byte orders. The header is alike in both, so
        // the decoder has to tell them apart from the samples.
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
    // Three 8-bit pixels do not fill a four-byte scan line, so the fill below goes by row and
    // column: i = 4 lands in row 1, column 1, with 250.
    QImage image(3, 2, QImage::Format_Grayscale8);
    const uint8_t px[6] = {0, 10, 20, 200, 250, 255};
    for (int i = 0; i < 6; ++i)
        image.scanLine(i / 3)[i % 3] = px[i];
    const RawDecode r = decode_raw_image(png_bytes(image));
    ASSERT_EQ(r.problem, Problem::none) << r.detail;
    // Values are widened and not rescaled: 255 stays 255 and does not become 65535.
    EXPECT_EQ(r.raw.data, (std::vector<uint16_t>{0, 10, 20, 200, 250, 255}));
}

TEST(DecodeRawImage, WhatIsNotSingleChannelGreyIsNoRawData)
{
    QImage colour(8, 8, QImage::Format_RGB888);
    colour.fill(QColor(200, 30, 30));
    QImage with_alpha(8, 8, QImage::Format_ARGB32);
    with_alpha.fill(QColor(20, 20, 20, 128));
    struct Case {
        const char* name;
        std::string bytes;
        Problem expected;
    };
    // A valid grey PNG to cut in half: it still begins as a PNG, so the expected answer is damaged
    // and not not_grey.
    const std::string good = grey16_png(8, 8, scene(8, 8, 15000, 40), true);
    // Literals with zero bytes inside are given their length, since a plain C string would end at
    // the first zero.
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
        // A refusal must not carry part of a frame along with its problem.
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
    // The limit applies to each side by itself: 2049 x 4 has just 8196 pixels, far fewer than the
    // accepted 1280 x 1024, and is still refused.
    for (const Case& c : {Case{1280, 1024, Problem::none}, Case{2049, 4, Problem::damaged},
                          Case{4, 2049, Problem::damaged}, Case{4096, 4096, Problem::damaged}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // The image really has the size its header states, so a refusal comes from the size and
        // not from missing data.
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

// ---- the fast PNG path against libpng ----

// A grey PNG written by libpng with one row filter (or all of them, chosen
// row by row), its stream cut into IDATs of `idat` bytes.
std::string libpng_grey(int w, int h, int depth, int filters, const std::vector<uint16_t>& px,
                        size_t idat = 8192, bool interlaced = false)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands over its output in pieces, and the callback finds `out` again through the I/O
    // pointer registered here.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), depth, PNG_COLOR_TYPE_GRAY,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Given several filter flags, libpng picks one for each row. This and the buffer size below
    // have to be set before any row is written.
    png_set_filter(png, 0, filters);
    // The compression buffer bounds the data in one IDAT, so a small value spreads the zlib stream
    // over many chunks.
    png_set_compression_buffer_size(png, idat);
    png_write_info(png, info);
    const size_t bpp = depth / 8;
    std::vector<unsigned char> rows(static_cast<size_t>(w) * h * bpp);
    // PNG stores 16-bit samples high byte first, so 0x3412 is written as 0x34, 0x12. At 8 bits the
    // low byte alone is kept. The loop runs over `px`, which must not hold more than w * h values
    // or it would write past `rows`.
    for (size_t i = 0; i < px.size(); ++i) {
        if (bpp == 2) {
            rows[2 * i] = static_cast<unsigned char>(px[i] >> 8);
            rows[2 * i + 1] = static_cast<unsigned char>(px[i]);
        } else {
            rows[i] = static_cast<unsigned char>(px[i]);
        }
    }
    // png_write_image needs the whole frame as row pointers, and runs the Adam7 passes itself when
    // interlacing is on. The pointers refer into `rows`, which must stay unmoved until it returns.
    std::vector<png_bytep> pointers(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        pointers[static_cast<size_t>(y)] = rows.data() + static_cast<size_t>(y) * w * bpp;
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Where the fast path reads a PNG, libpng reads the same counts from it.
void expect_fast_path_agrees(const std::string& bytes)
{
    const auto fast = decode_plain_png(bytes);
    // Declining is a permitted answer here and passes without a check. A caller that expects the
    // fast path to take the file must assert so itself.
    if (!fast)
        return;
    const RawDecode slow = decode_png_with_libpng(bytes);
    // ASSERT leaves this helper only; the calling test goes on with its next case.
    ASSERT_EQ(slow.problem, Problem::none) << "the fast path read a PNG libpng refuses: " << slow.detail;
    EXPECT_EQ(fast->W, slow.raw.W);
    EXPECT_EQ(fast->H, slow.raw.H);
    EXPECT_TRUE(fast->data == slow.raw.data) << "counts differ";
}

// Noise on a slope: every filter's predictor is put to work, Paeth's three
// choices included.
std::vector<uint16_t> noisy(int w, int h, int depth)
{
    std::vector<uint16_t> v(static_cast<size_t>(w) * h);
    // A fixed seed and wrapping unsigned arithmetic give the same frame on every run, so a failing
    // size can be reproduced.
    uint32_t r = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        // Every third sample can jump by up to 3999 and the others by up to 39, which mixes sharp
        // edges with near-flat stretches. At depth 8 the sum is cut to its low byte, so 20000
        // starts from 32.
        const uint32_t noise = (r >> 16) % (i % 3 == 0 ? 4000 : 40);
        v[i] = static_cast<uint16_t>((20000 + i * 7 + noise) & (depth == 16 ? 0xffff : 0xff));
    }
    return v;
}

TEST(DecodeRawImage, PlainPngsOfEveryRowFilterReadAsLibpngReadsThem)
{
    struct Filter {
        const char* name;
        int flag;
    };
    const Filter filters[] = {{"None", PNG_FILTER_NONE}, {"Sub", PNG_FILTER_SUB},     {"Up", PNG_FILTER_UP},
                              {"Average", PNG_FILTER_AVG}, {"Paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
    // The sizes cover the filters' edges: a single column has no left neighbour, and a single row
    // none above. At 37 x 17 and 16 bits there are 17 * 75 = 1275 bytes before compression, for
    // IDATs of at most 100 bytes.
    for (int depth : {8, 16})
        for (const Filter& f : filters)
            for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 9}, std::pair{3, 2}, std::pair{7, 9}, std::pair{8, 16},
                                std::pair{37, 17}, std::pair{64, 48}}) {
                SCOPED_TRACE(std::to_string(depth) + "-bit, " + f.name + ", " + std::to_string(w) + "x" +
                             std::to_string(h));
                const std::string png = libpng_grey(w, h, depth, f.flag, noisy(w, h, depth), 100);
                // Without this a declined file would pass unnoticed, as the comparison below
                // accepts that.
                ASSERT_TRUE(decode_plain_png(png).has_value()) << "a plain PNG went to libpng";
                expect_fast_path_agrees(png);
            }
}

// A 16-bit grey PNG, no filters, whose zlib stream keeps every byte in a
// stored block of its own (six times the rows' size), in IDATs of at most
// `idat` bytes.
std::string stored_block_png(int w, int h, const std::vector<uint16_t>& px, size_t idat)
{
    std::string rows;
    for (int y = 0; y < h; ++y) {
        // Each row opens with its filter type, 0 for None.
        rows += '\0';
        for (int x = 0; x < w; ++x) {
            rows += static_cast<char>(px[static_cast<size_t>(y) * w + x] >> 8);
            rows += static_cast<char>(px[static_cast<size_t>(y) * w + x]);
        }
    }
    std::string stream("\x78\x01", 2);
    // A block is a header byte, set to 1 on the last block, then the length 1 and its complement,
    // both low byte first, then the data byte. A 6 x 5 frame has 5 * 13 = 65 row bytes, so 390
    // bytes of blocks and 396 with the zlib header and checksum.
    for (size_t i = 0; i < rows.size(); ++i)
        stream += std::string(1, i + 1 == rows.size() ? '\1' : '\0') + std::string("\1\0\xfe\xff", 4) + rows[i];
    // The checksum covers the uncompressed rows, not the blocks, and is stored high byte first.
    // The inner call returns Adler-32's starting value.
    const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(rows.data()),
                                static_cast<uInt>(rows.size()));
    for (int i = 0; i < 4; ++i)
        stream += static_cast<char>(adler >> (24 - 8 * i));
    // The length counts the data alone, while the CRC covers type and data, hence the skip of four
    // bytes and the size plus four.
    auto chunk = [](const char* type, const std::string& data) {
        std::string c;
        for (int i = 0; i < 4; ++i)
            c += static_cast<char>(data.size() >> (24 - 8 * i));
        c += type;
        c += data;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(data.size() + 4));
        for (int i = 0; i < 4; ++i)
            c += static_cast<char>(crc >> (24 - 8 * i));
        return c;
    };
    std::string ihdr;
    for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)})
        for (int i = 0; i < 4; ++i)
            ihdr += static_cast<char>(v >> (24 - 8 * i));
    // Bit depth 16, then zeros for grey, the standard compression and filter methods, and no
    // interlacing.
    ihdr += std::string("\x10\0\0\0\0", 5);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
    // substr shortens the last piece. At 7 bytes a chunk, a 396-byte stream takes 57 IDATs, the
    // last with 4 bytes, so block headers are split between chunks.
    for (size_t at = 0; at < stream.size(); at += idat)
        png += chunk("IDAT", stream.substr(at, idat));
    return png + chunk("IEND", "");
}

TEST(DecodeRawImage, DamagedOrUnusualPngsGetLibpngsAnswer)
{
    const int w = 40, h = 30;
    const std::string good = libpng_grey(w, h, 16, PNG_ALL_FILTERS, noisy(w, h, 16), 300);
    // The search finds the chunk's type, and its four-byte length comes just before, so `idat` is
    // where the chunk begins.
    const size_t idat = good.find("IDAT") - 4;
    // Recomputes the CRC of the chunk starting at `chunk`, whose length field must already be
    // right. Without it an altered chunk would fail on its checksum and never test what lies
    // behind. The uint8_t casts stop bytes above 0x7f from being sign-extended into the length.
    auto with_crc = [](std::string png, size_t chunk) {
        const uint32_t len = (uint32_t(uint8_t(png[chunk])) << 24) | (uint32_t(uint8_t(png[chunk + 1])) << 16) |
                             (uint32_t(uint8_t(png[chunk + 2])) << 8) | uint8_t(png[chunk + 3]);
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(png.data() + chunk + 4), len + 4));
        for (int i = 0; i < 4; ++i)
            png[chunk + 8 + len + i] = static_cast<char>(crc >> (24 - 8 * i));
        return png;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool fast;  // whether the fast path may read it
    };
    // False demands that the fast path declines; true merely allows it to read the file. Cutting
    // 20 bytes removes the 12-byte IEND and the last 8 bytes before it.
    std::vector<Case> cases = {
        {"interlaced", libpng_grey(w, h, 16, PNG_ALL_FILTERS, noisy(w, h, 16), 300, true), false},
        {"cut short", good.substr(0, good.size() - 20), false},
        {"a wrong CRC", [&] { std::string b = good; b[idat + 20] ^= 1; return b; }(), false},
        {"bytes after IEND", good + "trailing", true},
        // A stream six times its rows' size, of stored blocks only, in one
        // IDAT and cut across its blocks into many.
        {"stored blocks in one IDAT", stored_block_png(6, 5, noisy(6, 5, 16), 100000), true},
        {"stored blocks over short IDATs", stored_block_png(6, 5, noisy(6, 5, 16), 7), true},
        {"an unknown critical chunk", [&] {
             // The capital first letter marks a chunk as critical, so a reader that does not know
             // it may not skip it. It is empty, and its CRC is filled in by with_crc.
             std::string b = good;
             const std::string chunk = with_crc(std::string("\0\0\0\0ZZZZ\0\0\0\0", 12), 0);
             return b.insert(idat, chunk);
         }(), false},
        {"an ancillary chunk", [&] {
             // The small first letter marks this chunk as ancillary, so it can be skipped without
             // changing the counts.
             std::string b = good;
             const std::string chunk = with_crc(std::string("\0\0\0\x03tEXtabc\0\0\0\0", 15), 0);
             return b.insert(idat, chunk);
         }(), true},
    };
    // Every byte of the first IDAT changed in turn, its CRC made right: a
    // broken stream, a filter type PNG lacks, or counts that differ but
    // are the same to both readers.
    const uint32_t first_len = (uint32_t(uint8_t(good[idat + 2])) << 8) | uint8_t(good[idat + 3]);
    for (size_t i = 0; i < first_len; ++i) {
        std::string b = good;
        // The offset of 8 passes the length and type. XOR with a non-zero value guarantees that
        // the byte really changes.
        b[idat + 8 + i] = static_cast<char>(b[idat + 8 + i] ^ 0x5a);
        cases.push_back({"a changed stream byte", with_crc(b, idat), true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fast) {
            EXPECT_FALSE(decode_plain_png(c.bytes).has_value());
        }
        // Stored-block files have to be read by the fast path, not just allowed to be: their
        // stream is longer than the rows it unpacks to, and that alone is no reason to decline.
        if (std::string_view(c.name).rfind("stored blocks", 0) == 0) {
            EXPECT_TRUE(decode_plain_png(c.bytes).has_value());
        }
        expect_fast_path_agrees(c.bytes);
        // And the whole decode answers as libpng's does.
        const RawDecode whole = decode_raw_image(c.bytes);
        const RawDecode slow = decode_png_with_libpng(c.bytes);
        // Compares the problem even where both readers fail, a case the helper above leaves
        // unchecked when the fast path declines.
        EXPECT_EQ(whole.problem, slow.problem);
    }
}

TEST(DecodeRawImage, CamerasRawPngsTakeTheFastPathWithLibpngsCounts)
{
    KVR_REQUIRE_SAMPLES("flir");
    namespace fs = std::filesystem;
    int pngs = 0;
    for (const auto& e : fs::directory_iterator(kvr::test::samples_dir() / "flir")) {
        if (e.path().extension() != ".jpg")
            continue;
        const auto raw = flir_native::reply_for(flir_native::Request::raw, kvr::test::read_file(e.path()),
                                                e.path().string());
        // Samples that give no raw image, or one not stored as PNG, are passed over and not
        // counted.
        if (!raw || raw->compare(0, 4, "\x89PNG") != 0)
            continue;
        SCOPED_TRACE(e.path().filename().string());
        ++pngs;
        EXPECT_TRUE(decode_plain_png(*raw).has_value());
        expect_fast_path_agrees(*raw);
    }
    // Guards against a pass in which the loop compared nothing.
    EXPECT_GT(pngs, 0) << "no sample stores its counts as PNG";
}

}  // namespace
}  // namespace kvr::decode::raw_image_internal
