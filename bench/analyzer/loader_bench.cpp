/*
 * Times the opening of a thermal photo layer by layer: ExifTool's requests alone, the reader's
 * calls on top of them, then the whole load_image, cold and repeated. The photo benchmarks share
 * one generated file, and the cold ones change its modification time before each measured pass so
 * that no cache answers. They also send ExifTool a version request before the loop, which keeps
 * its start-up out of the results. Box statistics are timed separately on a matrix in memory.
 */
#include <chrono>
#include <string>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "analyzer/image_loader.h"
#include "decode/radiometric.h"
#include "synth/flir_writer.h"

namespace {

namespace fs = std::filesystem;

// A 640x480 FLIR photo from our writer (the size of the cameras' larger
// sensors), written once into the temporary folder.
const fs::path& photo()
{
    static const fs::path p = [] {
        kvr::synth::FlirPhotoDesc desc;
        desc.width = 640;
        desc.height = 480;
        // A slope plus 40-pixel tiles that add 0 to 6 degrees, so the field is neither flat nor a
        // plain ramp.
        desc.field = [](int x, int y) { return 20.0 + 0.02 * x + 0.03 * y + ((x / 40 + y / 40) % 7); };
        desc.tools = {kvr::synth::MeasurementTool::spot(320, 240),
                      kvr::synth::MeasurementTool::area(100, 100, 200, 150)};
        desc.annotations = {{"Asset No.", "A-1"}};
        const fs::path out = fs::temp_directory_path() / "kvr_bench_loader_640.jpg";
        kvr::synth::write_flir_jpeg(desc, out);
        return out;
    }();
    return p;
}

// A new modification time makes every cache (ours and the reader's) miss.
void touch(const fs::path& p)
{
    // The growing offset sets the first call one second ahead of the clock and the second two
    // seconds ahead. Calls in quick succession thus get different times even where the file system
    // stores whole seconds.
    static int tick = 0;
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
}

// What ExifTool alone takes for the loader's two requests.
void BM_ExifToolRequests(benchmark::State& state)
{
    const std::string arg = kvr::decode::exiftool_path_arg(photo());
    kvr::decode::exiftool_run({"-ver"});  // daemon up
    for (auto _ : state) {
        state.PauseTiming();
        touch(photo());  // as for a cold open
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            kvr::decode::exiftool_run({"-j", "-FLIR:all", "-XPComment", "-Make", "-Model", arg}));
        // The first request returns the tags as JSON, this one the raw sensor image as bytes.
        benchmark::DoNotOptimize(kvr::decode::exiftool_run_binary({"-b", "-RawThermalImage", arg}));
    }
}
BENCHMARK(BM_ExifToolRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's two cached calls on a changed file: ExifTool plus decoding.
void BM_ReaderCold(benchmark::State& state)
{
    kvr::decode::exiftool_run({"-ver"});
    for (auto _ : state) {
        state.PauseTiming();
        touch(photo());
        state.ResumeTiming();
        benchmark::DoNotOptimize(kvr::decode::_tags(photo()));
        benchmark::DoNotOptimize(kvr::decode::raw_thermal(photo()));
    }
}
BENCHMARK(BM_ReaderCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadImageCold(benchmark::State& state)
{
    kvr::decode::exiftool_run({"-ver"});
    for (auto _ : state) {
        state.PauseTiming();
        touch(photo());
        state.ResumeTiming();
        const kvr::analyzer::LoadedImage img = kvr::analyzer::load_image(photo());
        // A load without temperatures would skip part of the work, so its time must not pass for a
        // valid result.
        if (!img.temp)
            state.SkipWithError("no temperatures");
    }
}
BENCHMARK(BM_LoadImageCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both measured in the same iterations, so a busy machine weighs on both
// alike; the counter "ratio" is cold open time over ExifTool's time.
void BM_ColdOpenOverExifTool(benchmark::State& state)
{
    using clk = std::chrono::steady_clock;
    const std::string arg = kvr::decode::exiftool_path_arg(photo());
    kvr::decode::exiftool_run({"-ver"});
    double exiftool_ms = 0;
    double open_ms = 0;
    for (auto _ : state) {
        // The file is touched before each of the two halves, and both touches lie outside the
        // measured intervals. Without the second one, load_image might profit from work done for
        // the requests before it.
        touch(photo());
        const auto t0 = clk::now();
        kvr::decode::exiftool_run({"-j", "-FLIR:all", "-XPComment", "-Make", "-Model", arg});
        kvr::decode::exiftool_run_binary({"-b", "-RawThermalImage", arg});
        const auto t1 = clk::now();
        touch(photo());
        const auto t2 = clk::now();
        const kvr::analyzer::LoadedImage img = kvr::analyzer::load_image(photo());
        const auto t3 = clk::now();
        benchmark::DoNotOptimize(img.temp);
        exiftool_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        open_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    // The counters are means per iteration, while the ratio is taken from the totals: 300 ms for
    // ExifTool and 360 ms for opening over 30 iterations give 10, 12 and 1.2.
    state.counters["exiftool_ms"] = exiftool_ms / state.iterations();
    state.counters["open_ms"] = open_ms / state.iterations();
    state.counters["ratio"] = open_ms / exiftool_ms;
}
// The benchmark's own time column covers both halves and the touches, so the comparison is to be
// read from the counters.
BENCHMARK(BM_ColdOpenOverExifTool)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_LoadImageAgain(benchmark::State& state)
{
    // One touch and one load before the loop put the current state of the file into the cache; the
    // file then stays unchanged, so the timed loads are repeats.
    touch(photo());
    kvr::analyzer::load_image(photo());
    for (auto _ : state) {
        const kvr::analyzer::LoadedImage img = kvr::analyzer::load_image(photo());
        benchmark::DoNotOptimize(img.temp->data.data());
    }
}
BENCHMARK(BM_LoadImageAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoxStatsFullFrame(benchmark::State& state)
{
    kvr::decode::TempMatrix m;
    m.W = 640;
    m.H = 480;
    m.data.resize(640 * 480);
    // Values run from 20.00 to 29.76 and repeat every 977 pixels. As 977 is not a multiple of the
    // width, neighbouring rows differ.
    for (size_t i = 0; i < m.data.size(); ++i)
        m.data[i] = 20.0 + static_cast<double>(i % 977) * 0.01;
    // The last two arguments are W - 1 and H - 1, the bottom right pixel, so they must follow any
    // change of the matrix size.
    for (auto _ : state)
        benchmark::DoNotOptimize(kvr::analyzer::box_stats(m, 0, 0, 639, 479));
}
BENCHMARK(BM_BoxStatsFullFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
