// Speed of the Fluke, Testo and InfiRay readers, per photograph: the
// temperature matrix and the whole finding (what a report build asks).
// Targets: Testo 320 x 240 <= 20 ms, InfiRay JPEG <= 5 ms, Fluke 640 x 480
// export <= 100 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "decode/dispatch.h"
#include "decode/fluke.h"
#include "decode/infiray.h"
#include "decode/testo.h"
#include "synth/bmt_writer.h"
#include "synth/fluke_export_writer.h"
#include "synth/irg_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::decode;

// A folder of generated files for the run, removed at exit.
struct Fixture {
    // Root of the generated files. The destructor deletes it whole, while irg points into the
    // samples folder and is not made here.
    fs::path dir;
    fs::path bmt, is2, irg;
    std::vector<fs::path> cold_is2;  // more photos than the reader keeps parsed exports of
    // Writes each input once, so the benchmarks time reading and not generation. The process id in
    // the folder name keeps two runs at the same time out of each other's files.
    Fixture()
    {
        dir = fs::temp_directory_path() / ("kvr_bench_readers_" + std::to_string(::getpid()));
        fs::create_directories(dir);

        kvr::synth::BmtDesc b;
        b.W = 320;
        b.H = 240;
        // Row by row, 320 x 240 values, as W and H announce. The largest possible value is 6000 +
        // 7 * 319 + 3 * 239 + 16 = 8966, which fits uint16_t, and the modulo term breaks up the
        // smooth ramp.
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                b.counts.push_back(static_cast<uint16_t>(6000 + 7 * x + 3 * y + (x * y) % 17));
        b.temp_min_k = 291.0f;
        b.temp_max_k = 340.0f;
        b.daylight = QImage(1024, 768, QImage::Format_RGB888);
        b.daylight.fill(Qt::darkCyan);
        bmt = dir / "IR_0001.bmt";
        std::ofstream(bmt, std::ios::binary) << kvr::synth::bmt_bytes(b);

        kvr::synth::FlukeExportDesc f;
        f.W = 640;
        f.H = 480;
        // 307200 values between about 5 and 41.4: a slow sine of 15 either side of 20, plus a ramp
        // of up to 6.39 along each row.
        for (int i = 0; i < 640 * 480; ++i)
            f.celsius.push_back(20.0 + 15.0 * std::sin(i * 0.001) + (i % 640) * 0.01);
        f.emissivity = 0.95;
        f.reflected_c = 22.0;
        is2 = dir / "IR_0002.is2";
        kvr::synth::write_fluke_photo(is2);
        // The export lies beside the photo and shares its stem, IR_0002. The benchmarks pass just
        // the .is2 path, so the two names must stay in step.
        kvr::synth::write_fluke_export(dir / "IR_0002_tempexport.txt", f);
        // Eight further pairs, IR_10 to IR_17, all with the same temperatures as IR_0002, so the
        // first-read figure differs by file reuse and not by content.
        for (int i = 0; i < 8; ++i) {
            cold_is2.push_back(dir / ("IR_1" + std::to_string(i) + ".is2"));
            kvr::synth::write_fluke_photo(cold_is2.back());
            kvr::synth::write_fluke_export(dir / ("IR_1" + std::to_string(i) + "_tempexport.txt"), f);
        }

        // A variable that is set and not empty wins over the folder compiled in under the same
        // name.
        const char* samples = std::getenv("KVR_SAMPLES_DIR");
        irg = fs::path(samples && *samples ? samples : KVR_SAMPLES_DIR) / "infiray" / "test.jpg";
    }
    ~Fixture()
    {
        // The error_code overload reports failure without throwing, which matters in a destructor
        // that runs at exit.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and shared by all benchmarks after that. Those that go through run()
// evaluate it as an argument, so the files are written before their timed loop starts.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

template <class F>
void run(benchmark::State& state, const fs::path& file, F&& read)
{
    // A missing file, such as the InfiRay sample, marks this benchmark as failed and the others
    // still run. The check sits before the loop, so it is not timed, and DoNotOptimize keeps the
    // unused result from being dropped.
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        state.SkipWithError(("missing " + file.string()).c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(read(file));
}

void BM_TestoMatrix320x240(benchmark::State& s) { run(s, fixture().bmt, [](auto& p) { return testo::decode_matrix(p); }); }
void BM_TestoFinding320x240(benchmark::State& s) { run(s, fixture().bmt, [](auto& p) { return testo::analyze(p); }); }
void BM_InfiRayJpegMatrix(benchmark::State& s) { run(s, fixture().irg, [](auto& p) { return infiray::decode_matrix(p); }); }
void BM_InfiRayJpegFinding(benchmark::State& s) { run(s, fixture().irg, [](auto& p) { return infiray::analyze(p); }); }
void BM_FlukeExportMatrix640x480(benchmark::State& s) { run(s, fixture().is2, [](auto& p) { return fluke::decode_matrix(p); }); }
void BM_FlukeExportFinding640x480(benchmark::State& s) { run(s, fixture().is2, [](auto& p) { return fluke::analyze(p); }); }
// Each photo read once, as a report build does: no parsed export to reuse.
void BM_FlukeExportFindingFirstRead640x480(benchmark::State& s)
{
    // Steps through the eight cold photos and wraps, so index 8 reads photo 0 again after the
    // seven others have been read in between.
    std::size_t i = 0;
    for (auto _ : s)
        benchmark::DoNotOptimize(fluke::analyze(fixture().cold_is2[i++ % fixture().cold_is2.size()]));
}
// What a report build pays per photo through the dispatch (make tests included).
void BM_DispatchFindingFluke640x480(benchmark::State& s) { run(s, fixture().is2, [](auto& p) { return analyze_any(p); }); }
void BM_DispatchFindingTesto320x240(benchmark::State& s) { run(s, fixture().bmt, [](auto& p) { return analyze_any(p); }); }
void BM_DispatchFindingInfiRayJpeg(benchmark::State& s) { run(s, fixture().irg, [](auto& p) { return analyze_any(p); }); }

BENCHMARK(BM_TestoMatrix320x240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestoFinding320x240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfiRayJpegMatrix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfiRayJpegFinding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlukeExportMatrix640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlukeExportFinding640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlukeExportFindingFirstRead640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchFindingFluke640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchFindingTesto320x240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchFindingInfiRayJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
