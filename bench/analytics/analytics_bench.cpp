// Analytics over a large client inventory: prior-year reading, the trend and
// the multi-year history of a workbook with two year sheets of 5,000 assets,
// plus storing a camera-sized logo through the Lanczos resampler.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QImage>

#include "analytics/analytics.h"
#include "report/branding.h"
#include "report/lanczos.h"
#include "synth/workbook_builder.h"

namespace {

namespace fs = std::filesystem;
using kvr::synth::WorkbookBuilder;
using kvr::synth::XValue;

constexpr int ASSETS = 5000;

fs::path temp_dir()
{
    // The folder is created on the first call and kept for the process; a folder left by an
    // earlier run is accepted as it is.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "kvr-bench-analytics";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const fs::path& two_year_workbook()
{
    // Built on the first call and then shared by the three workbook benchmarks. Each of them calls
    // this before its timed loop, so writing 10,000 rows is not part of any result.
    static const fs::path path = [] {
        WorkbookBuilder wb;
        for (const int year : {2026, 2025}) {
            auto& s = wb.add_sheet(std::to_string(year));
            s.row(1, {std::string("Site Name:"), std::string("Riverside")});
            s.row(4, {std::string("KVR Infrared No."), std::string("Room / Location"),
                      std::string("Equipment Label"), std::string("Comments"), std::string("Severity"),
                      std::string("Criticality")});
            // Assets fill rows 5 to 5004, directly below the header in row 4. The year shifts the
            // severity by one step: asset 1 has 7 in 2026 and 6 in 2025, and a 10 in 2025 wraps to
            // 1 in 2026. Criticality depends on i alone, so it is the same in both years.
            for (int i = 0; i < ASSETS; ++i)
                s.row(5 + i, {double(i + 1), std::string("Room ") + std::to_string(i),
                              std::string("Panel LP-") + std::to_string(i),
                              std::string("Phase B warmer than A and C at asset ") + std::to_string(i),
                              double(1 + (i * 7 + year) % 10), double(1 + i % 5)});
        }
        fs::path p = temp_dir() / "two_years.xlsx";
        wb.save(p);
        return p;
    }();
    return path;
}

void BM_ReadPriorYear(benchmark::State& state)
{
    const fs::path& p = two_year_workbook();
    for (auto _ : state) {
        auto prior = kvr::analytics::read_prior_year(p);
        benchmark::DoNotOptimize(prior);
    }
}
BENCHMARK(BM_ReadPriorYear)->Unit(benchmark::kMillisecond);

void BM_ReadYearAssetSevs(benchmark::State& state)
{
    const fs::path& p = two_year_workbook();
    for (auto _ : state) {
        auto years = kvr::analytics::read_year_asset_sevs(p);
        benchmark::DoNotOptimize(years);
    }
}
BENCHMARK(BM_ReadYearAssetSevs)->Unit(benchmark::kMillisecond);

void BM_ComputeTrend(benchmark::State& state)
{
    // The prior year is read once, outside the loop, so only the comparison is timed.
    const auto prior = kvr::analytics::read_prior_year(two_year_workbook());
    std::vector<kvr::analytics::TrendRow> rows;
    // The keys run from "1.0" to "5000.0", the same numbers the sheets hold as numeric cells.
    // Severities cycle through 1 to 10.
    for (int i = 0; i < ASSETS; ++i)
        rows.push_back({std::to_string(i + 1) + ".0", std::to_string(1 + i % 10), "Panel", "Room"});
    for (auto _ : state) {
        auto t = kvr::analytics::compute_trend(rows, prior);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ComputeTrend)->Unit(benchmark::kMillisecond);

// A 12-megapixel photograph picked as the report logo.
void BM_SaveLogo(benchmark::State& state)
{
    const fs::path src = temp_dir() / "big_logo.jpg";
    // The picture stays in the temporary folder and is reused by later runs. After a change to the
    // pattern or size below, the old file has to be deleted for the change to take effect.
    if (!fs::exists(src)) {
        QImage img(4000, 3000, QImage::Format_RGB32);
        // Red and green ramps that repeat every 256 pixels, with an XOR pattern in blue, give the
        // JPEG detail that a flat fill would lack.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                img.setPixel(x, y, qRgb(x % 256, y % 256, (x ^ y) % 256));
        img.save(QString::fromStdString(src.string()), "JPEG", 90);
    }
    // Replaces APPDATA for the whole process before the first save_logo call, so code that reads
    // it from here on gets the benchmark folder.
    setenv("APPDATA", temp_dir().c_str(), 1);
    for (auto _ : state) {
        auto stored = kvr::report::save_logo(src);
        if (!stored)
            state.SkipWithError("save_logo failed");
    }
}
BENCHMARK(BM_SaveLogo)->Unit(benchmark::kMillisecond);

void BM_LanczosOnly(benchmark::State& state)
{
    // A flat image held in memory leaves file reading and JPEG decoding out of the measurement.
    // The target of 900 by 675 keeps the 4:3 shape of the source.
    QImage img(4000, 3000, QImage::Format_ARGB32);
    img.fill(qRgba(10, 120, 200, 255));
    for (auto _ : state) {
        QImage out = kvr::report::lanczos_resize(img, 900, 675);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LanczosOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
