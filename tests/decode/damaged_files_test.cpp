// Damaged copies of real and synthesised camera files: every reader gives a
// record (maybe without temperatures), never a crash, a hang or a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode/dispatch.h"
#include "decode/reader_registry.h"
#include "support/test_support.h"
#include "synth/bmt_writer.h"
#include "synth/fluke_export_writer.h"
#include "synth/irg_writer.h"

namespace kvr::decode {
namespace {

namespace fs = std::filesystem;

struct Original {
    std::string name;   // the copies keep its extension, so the same reader takes them
    std::string bytes;
};

std::vector<Original> originals()
{
    std::vector<Original> out;
    const fs::path samples = test::samples_dir();
    for (const char* rel : {"testo/IR_EXAMPLE.BMT", "infiray/test.jpg", "infiray/example.irg"}) {
        std::error_code ec;
        if (!samples.empty() && fs::exists(samples / rel, ec))
            out.push_back({fs::path(rel).filename().string(), test::read_file(samples / rel)});
    }
    synth::BmtDesc bmt;
    bmt.W = 32;
    bmt.H = 24;
    for (int i = 0; i < 32 * 24; ++i)
        bmt.counts.push_back(static_cast<uint16_t>(5000 + i));
    bmt.temp_min_k = 290.0f;
    bmt.temp_max_k = 300.0f;
    bmt.daylight = QImage(16, 12, QImage::Format_RGB888);
    bmt.daylight.fill(Qt::gray);
    out.push_back({"synth.bmt", synth::bmt_bytes(bmt)});
    synth::IrgDesc irg;
    irg.rows = 24;
    irg.cols = 32;
    for (int i = 0; i < 24 * 32; ++i)
        irg.celsius.push_back(20.0 + 0.01 * i);
    irg.tenth_kelvin = true;
    out.push_back({"synth.irg", synth::irg_bytes(irg)});
    return out;
}

// Runs every operation of the reader the registry picks for the file.
void read_everything(const fs::path& file, const fs::path& out)
{
    const CameraReader& reader = reader_for(file);
    try {
        (void)reader.analyze(file);
    } catch (const std::exception& e) {
        // Only the default reader reports a photo without raw data by failing.
        EXPECT_EQ(&reader, &default_reader()) << reader.make << ": " << e.what();
    }
    if (reader.temperatures) {
        if (const auto m = reader.temperatures(file, std::nullopt)) {
            EXPECT_EQ(m->data.size(), static_cast<std::size_t>(m->W) * static_cast<std::size_t>(m->H));
        }
    }
    if (reader.daylight)
        (void)reader.daylight(file, out);
    if (reader.picture)
        (void)reader.picture(file);
}

TEST(DamagedFiles, TruncatedCopiesGiveNoTemperaturesAndNoCrash)
{
    test::TempDir dir;
    for (const auto& o : originals()) {
        const std::size_t n = o.bytes.size();
        for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{16}, std::size_t{128},
                                 n / 4, n / 2, n - n / 8, n - 1}) {
            SCOPED_TRACE(o.name + " cut to " + std::to_string(keep));
            const fs::path file = dir / o.name;
            test::write_file(file, o.bytes.substr(0, keep));
            read_everything(file, dir / "out.jpg");
            // The temperatures sit before the daylight picture in every
            // layout: a copy cut in half has none left to read.
            if (keep <= n / 2) {
                EXPECT_FALSE(_temp_field(file)) << "read temperatures from a copy cut short";
            }
        }
    }
}

TEST(DamagedFiles, BitFlippedCopiesAreReadSafely)
{
    test::TempDir dir;
    std::mt19937 rng(20240611);
    for (const auto& o : originals()) {
        // Flips in the first kilobytes hit the headers and schema, where
        // sizes and offsets live; the rest spread over the whole file.
        for (int round = 0; round < 40; ++round) {
            std::string bytes = o.bytes;
            const std::size_t span = round < 20 ? std::min<std::size_t>(bytes.size(), 32768) : bytes.size();
            for (int k = 0; k < 1 + round % 8; ++k) {
                const std::size_t at = std::uniform_int_distribution<std::size_t>(0, span - 1)(rng);
                bytes[at] = static_cast<char>(bytes[at] ^ (1u << std::uniform_int_distribution<int>(0, 7)(rng)));
            }
            SCOPED_TRACE(o.name + " round " + std::to_string(round));
            const fs::path file = dir / o.name;
            test::write_file(file, bytes);
            read_everything(file, dir / "out.jpg");
        }
    }
}

TEST(DamagedFiles, FlukeExportCutShortStillReadsItsWholeRows)
{
    test::TempDir dir;
    synth::write_fluke_photo(dir / "IR_9.is2");
    synth::FlukeExportDesc d;
    d.W = 40;
    d.H = 30;
    d.celsius.assign(1200, 21.5);
    const std::string full = synth::fluke_export_bytes(d);
    for (std::size_t keep : {full.size() / 2, full.size() * 3 / 4, full.size() - 12}) {
        SCOPED_TRACE(keep);
        test::write_file(dir / "IR_9_tempexport.txt", full.substr(0, keep));
        read_everything(dir / "IR_9.is2", dir / "out.png");
        const auto m = _temp_field(dir / "IR_9.is2");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->W, 40);
        EXPECT_LT(m->H, 30);
    }
}

}  // namespace
}  // namespace kvr::decode
