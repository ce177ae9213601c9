// Crafted headers against every reader of raw frames: a frame wider or taller
// than any camera's (decode/frame_limits.h) is refused, one at the cap is
// read, and a header that claims more samples than the file holds gives
// nothing. The FLIR raw image has its own cases in raw_image_test.cpp.
#include <gtest/gtest.h>

#include <QImage>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "decode/fluke.h"
#include "decode/frame_limits.h"
#include "decode/hikmicro.h"
#include "decode/infiray.h"
#include "decode/testo.h"
#include "synth/bmt_writer.h"
#include "support/test_support.h"
#include "synth/irg_writer.h"

namespace kvr::decode {
namespace {

constexpr int cap = kMaxFrameSide;

void put_u32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// An appended HDRI block declaring w x h and holding `samples` samples.
std::string hdri(std::uint32_t w, std::uint32_t h, std::size_t samples)
{
    std::string b = "HDRI" + std::string(hikmicro::_HDRI_HDR_LEN - 4, '\0');
    put_u32(b, 12, w);
    put_u32(b, 16, h);
    b.append(2 * samples, '\x10');
    return b;
}

// A temperature export of h rows of w values (with the row index first).
std::string export_text(int w, int h)
{
    std::string t = "All temperatures in C.\n";
    for (int y = 0; y < h; ++y) {
        t += std::to_string(y);
        for (int x = 0; x < w; ++x)
            t += "\t2" + std::to_string(x % 10);
        t += '\n';
    }
    return t;
}

std::string bmt(int w, int h, int declared_rows = -1)
{
    synth::BmtDesc d;
    d.W = w;
    d.H = h;
    d.counts.assign(static_cast<std::size_t>(w) * h, 7000);
    d.temp_min_k = 290.15f;
    d.temp_max_k = 331.65f;
    d.declared_rows = declared_rows;
    return synth::bmt_bytes(d);
}

std::string irg(int rows, int cols)
{
    synth::IrgDesc d;
    d.rows = rows;
    d.cols = cols;
    d.celsius.assign(static_cast<std::size_t>(rows) * cols, 25.0);
    return synth::irg_bytes(d);
}

std::string infiray_jpeg(int w, int h)
{
    synth::InfiRayJpegDesc d;
    d.W = w;
    d.H = h;
    d.celsius.assign(static_cast<std::size_t>(w) * h, 25.0);
    d.picture = QImage(64, 48, QImage::Format_RGB888);
    d.picture.fill(Qt::gray);
    return synth::infiray_jpeg_bytes(d);
}

std::optional<std::pair<int, int>> size_of(const std::optional<TempMatrix>& m)
{
    if (!m)
        return std::nullopt;
    return std::pair{m->W, m->H};
}

TEST(FrameCaps, EveryReaderRefusesFramesPastTheCapAndHeadersPastTheData)
{
    using Read = std::function<std::optional<TempMatrix>()>;
    struct Case {
        const char* name;
        Read read;
        std::optional<std::pair<int, int>> size;  // absent: refused
    };
    const auto hik = [](std::string b) { return [b] { return hikmicro::raw_matrix(std::string_view(b)); }; };
    const auto fluke = [](std::string t) { return [t] { return fluke::_parse_matrix(t); }; };
    const auto testo = [](std::string b) { return [b] { return testo::decode_matrix(std::string_view(b)); }; };
    const auto infiray = [](std::string b) { return [b] { return infiray::decode_matrix(std::string_view(b)); }; };
    const std::pair at_cap{cap, 2};
    const Case cases[] = {
        {"HikMicro HDRI at the cap", hik(hdri(cap, 2, 2 * cap)), at_cap},
        {"HikMicro HDRI one wider", hik(hdri(cap + 1, 2, 2 * (cap + 1))), std::nullopt},
        {"HikMicro HDRI one taller", hik(hdri(2, cap + 1, 2 * (cap + 1))), std::nullopt},
        {"HikMicro HDRI of 4096 x 4096 (a valid block)", hik(hdri(4096, 4096, 16)), std::nullopt},
        {"HikMicro HDRI claiming more samples than it holds", hik(hdri(cap, cap, cap)), std::nullopt},
        {"Fluke export at the cap", fluke(export_text(cap, 2)), at_cap},
        {"Fluke export one wider", fluke(export_text(cap + 1, 2)), std::nullopt},
        {"Fluke export one taller", fluke(export_text(10, cap + 1)), std::nullopt},
        {"Testo at the cap", testo(bmt(cap, 2)), at_cap},
        {"Testo one wider", testo(bmt(cap + 1, 2)), std::nullopt},
        {"Testo declaring more rows than it holds", testo(bmt(64, 2, 2000)), std::nullopt},
        {"InfiRay .irg at the cap", infiray(irg(2, cap)), at_cap},
        {"InfiRay .irg one wider", infiray(irg(2, cap + 1)), std::nullopt},
        {"InfiRay JPEG at the cap", infiray(infiray_jpeg(cap, 2)), at_cap},
        {"InfiRay JPEG one wider", infiray(infiray_jpeg(cap + 1, 2)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size_of(c.read()), c.size);
    }
}

// The HikMicro CSV export and the Fluke export file are held to the same cap
// and to a file size no export reaches.
TEST(FrameCaps, ExportFilesPastAnyCameraAreNotRead)
{
    const auto csv = [](int w, int h) {
        std::string t;
        for (int y = 0; y < h; ++y) {
            t += std::to_string(y);
            for (int x = 0; x < w; ++x)
                t += ",2" + std::to_string(x % 10) + ".5";
            t += '\n';
        }
        return t;
    };
    EXPECT_EQ(size_of(hikmicro::_csv_matrix(csv(16, cap), std::nullopt)), (std::pair{16, cap}));
    EXPECT_EQ(size_of(hikmicro::_csv_matrix(csv(cap, 2), std::nullopt)), (std::pair{cap, 2}));
    EXPECT_FALSE(hikmicro::_csv_matrix(csv(16, cap + 1), std::nullopt));
    EXPECT_FALSE(hikmicro::_csv_matrix(csv(cap + 1, 2), std::nullopt));

    test::TempDir dir;
    const auto big = dir / "big.txt";
    std::string text = export_text(10, 10);
    text.resize(kMaxExportTextBytes + 1, '\n');
    synth::write_bytes(big, text);
    EXPECT_FALSE(fluke::_read_text(big));
    synth::write_bytes(big, export_text(10, 10));
    EXPECT_EQ(size_of(fluke::read_export_matrix(big)), (std::pair{10, 10}));
}

// A whole-file reader takes no file larger than a photograph can be: a valid
// photo grown past the size (sparse, so the test costs no disk) is not read,
// where the same photo at its own size is.
TEST(FrameCaps, PhotoFilesPastAnyCameraAreNotRead)
{
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string file, bytes;
        std::function<std::optional<TempMatrix>(const std::filesystem::path&)> read;
        std::function<bool(const std::filesystem::path&)> is_make;
    } cases[] = {
        {"Testo .bmt", "a.bmt", bmt(64, 2), [](const auto& p) { return testo::decode_matrix(p); },
         [](const auto& p) { return testo::is_testo(p); }},
        {"InfiRay .irg", "a.irg", irg(2, 64), [](const auto& p) { return infiray::decode_matrix(p); },
         [](const auto& p) { return infiray::is_infiray(p); }},
        {"InfiRay JPEG", "a.jpg", infiray_jpeg(64, 2), [](const auto& p) { return infiray::decode_matrix(p); },
         [](const auto& p) { return infiray::is_infiray(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.file;
        synth::write_bytes(path, c.bytes);
        ASSERT_TRUE(c.is_make(path));
        ASSERT_TRUE(c.read(path));
        std::filesystem::resize_file(path, kMaxPhotoFileBytes + 1);
        EXPECT_FALSE(c.read(path));
        if (c.file == std::string("a.jpg"))  // .bmt and .irg files are known by their names alone
            EXPECT_FALSE(c.is_make(path));
    }
}

// A path whose size can't be known beforehand (a folder named like a photo)
// is read a piece at a time: a photo-sized buffer for it would be a quarter
// gigabyte of memory touched for nothing on every listing of it.
TEST(FrameCaps, APathOfUnknownSizeCostsNoPhotoSizedBuffer)
{
    test::TempDir dir;
    const auto peak_kib = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    const long before = peak_kib();
    for (const char* name : {"folder.bmt", "folder.irg", "folder.jpg"}) {
        SCOPED_TRACE(name);
        std::filesystem::create_directory(dir / name);
        EXPECT_FALSE(testo::decode_matrix(dir / name));
        EXPECT_FALSE(infiray::decode_matrix(dir / name));
    }
    EXPECT_FALSE(infiray::is_infiray(dir / "folder.jpg"));
    EXPECT_LT(peak_kib() - before, long{64} * 1024) << "peak memory grew by a photo-sized buffer";
}

}  // namespace
}  // namespace kvr::decode
