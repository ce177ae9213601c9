// FLIR decoding speed: analyze against ExifTool's own answer time, the
// per-photo conversion of counts, cached reads and many threads at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "decode/exiftool.h"
#include "decode/flir_native.h"
#include "decode/radiometric.h"
#include "decode/radiometric_internal.h"
#include "decode/raw_image.h"
#include "synth/flir_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::decode;

// The shared samples: KVR_SAMPLES_DIR when set (a worktree's build points
// beside the worktree), else where the build found them.
fs::path samples_root()
{
    const char* env = std::getenv("KVR_SAMPLES_DIR");
    return env && *env ? fs::path(env) : fs::path(KVR_SAMPLES_DIR);
}

// Every sample photograph that carries raw data.
const std::vector<fs::path>& photos()
{
    static const std::vector<fs::path> list = [] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(samples_root() / "flir", ec))
            if (e.path().extension() == ".jpg")
                out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return list;
}

bool have_photos(benchmark::State& state)
{
    if (photos().empty()) {
        state.SkipWithError("no FLIR samples in " KVR_SAMPLES_DIR "/flir");
        return false;
    }
    return true;
}

std::vector<std::string> tag_args(const fs::path& p)
{
    return {"-j", "-FLIR:all", "-XPComment", "-Make", "-Model", exiftool_path_arg(p)};
}

std::vector<std::string> raw_args(const fs::path& p)
{
    return {"-b", "-RawThermalImage", exiftool_path_arg(p)};
}

// analyze with empty caches and a running daemon, one photo per iteration
// in turn.
void BM_AnalyzeColdCaches(benchmark::State& state)
{
    if (!have_photos(state))
        return;
    exiftool_run({"-ver"});  // the daemon is up
    size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        radiometric_internal::clear_caches();
        const fs::path& p = photos()[i++ % photos().size()];
        state.ResumeTiming();
        benchmark::DoNotOptimize(analyze(p));
    }
    state.SetLabel("per photo");
}
BENCHMARK(BM_AnalyzeColdCaches)->Unit(benchmark::kMillisecond)->Iterations(60);

// ExifTool's own answer time for the same two requests through the daemon,
// without any decoding: the floor analyze is measured against.
void BM_ExifToolDaemonTwoRequests(benchmark::State& state)
{
    if (!have_photos(state))
        return;
    exiftool_run({"-ver"});
    size_t i = 0;
    for (auto _ : state) {
        const fs::path& p = photos()[i++ % photos().size()];
        benchmark::DoNotOptimize(exiftool_internal::daemon_request(tag_args(p), false));
        benchmark::DoNotOptimize(exiftool_internal::daemon_request(raw_args(p), true));
    }
    state.SetLabel("per photo");
}
BENCHMARK(BM_ExifToolDaemonTwoRequests)->Unit(benchmark::kMillisecond)->Iterations(60);

// Cold analyze of one 640 x 480 photograph read in-process (0: the SC660's
// bare counts, 1: a writer-made photograph with PNG counts, as most cameras
// store them), quoted against ExifTool's own answer time for the same two
// requests through the daemon, measured in the same run just before.
void BM_AnalyzeColdNative640x480(benchmark::State& state)
{
    static const fs::path written = [] {
        kvr::synth::FlirPhotoDesc s;
        s.width = 640;
        s.height = 480;
        s.field = [](int x, int y) { return 20.0 + 30.0 * std::sin(x / 40.0) * std::cos(y / 30.0); };
        s.tools = {kvr::synth::MeasurementTool::spot(320, 240), kvr::synth::MeasurementTool::area(100, 100, 200, 150)};
        const fs::path p = fs::temp_directory_path() / "kvr_bench_native_640x480.jpg";
        kvr::synth::write_flir_jpeg(s, p);
        return p;
    }();
    const fs::path p = state.range(0) == 0 ? samples_root() / "flir" / "IR_2412.jpg" : written;
    if (!fs::exists(p)) {
        state.SkipWithError("IR_2412.jpg not found");
        return;
    }
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    exiftool_run({"-ver"});
    std::vector<double> floor;
    for (int k = 0; k < 15; ++k) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(exiftool_internal::daemon_request(tag_args(p), false));
        benchmark::DoNotOptimize(exiftool_internal::daemon_request(raw_args(p), true));
        floor.push_back(ms(clock::now() - t0));
    }
    std::sort(floor.begin(), floor.end());
    flir_native::set_enabled(true);
    std::vector<double> ours;
    for (auto _ : state) {
        state.PauseTiming();
        radiometric_internal::clear_caches();
        state.ResumeTiming();
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(analyze(p));
        ours.push_back(ms(clock::now() - t0));
    }
    std::sort(ours.begin(), ours.end());
    const double median = ours[ours.size() / 2];
    state.counters["exiftool_floor_ms"] = floor[floor.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["times_faster"] = floor[floor.size() / 2] / median;
    state.SetLabel(p.filename().string());
}
BENCHMARK(BM_AnalyzeColdNative640x480)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(60);

// The same two requests with one ExifTool start each.
void BM_ExifToolOneShotTwoRequests(benchmark::State& state)
{
    if (!have_photos(state))
        return;
    size_t i = 0;
    for (auto _ : state) {
        const fs::path& p = photos()[i++ % photos().size()];
        benchmark::DoNotOptimize(exiftool_internal::run_once(tag_args(p)));
        benchmark::DoNotOptimize(exiftool_internal::run_once(raw_args(p)));
    }
    state.SetLabel("per photo");
}
BENCHMARK(BM_ExifToolOneShotTwoRequests)->Unit(benchmark::kMillisecond)->Iterations(12);

// Our own share of a cold analyze: decoding the raw image bytes and parsing
// the tag JSON, without ExifTool.
void BM_DecodeOurShare(benchmark::State& state)
{
    if (!have_photos(state))
        return;
    std::vector<std::string> raws, jsons;
    for (const auto& p : photos()) {
        raws.push_back(exiftool_run_binary(raw_args(p)));
        jsons.push_back(exiftool_run(tag_args(p)));
    }
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % raws.size();
        benchmark::DoNotOptimize(raw_image_internal::decode_raw_image(raws[k]));
        benchmark::DoNotOptimize(nlohmann::json::parse(jsons[k]));
    }
    state.SetLabel("per photo");
}
BENCHMARK(BM_DecodeOurShare)->Unit(benchmark::kMicrosecond);

// A second analyze of an unchanged photo: both caches hit.
void BM_AnalyzeCached(benchmark::State& state)
{
    if (!have_photos(state))
        return;
    for (const auto& p : photos())
        analyze(p);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(analyze(photos()[i++ % photos().size()]));
    state.SetLabel("per photo");
}
BENCHMARK(BM_AnalyzeCached)->Unit(benchmark::kMicrosecond);

// Counts to °C for a 640x480 frame, on one core.
void BM_Raw2Temp640x480(benchmark::State& state)
{
    const fs::path p = samples_root() / "flir" / "IR_2412.jpg";
    if (!fs::exists(p)) {
        state.SkipWithError("IR_2412.jpg not found");
        return;
    }
    const auto raw = raw_thermal(p);
    const TagMap tags = _tags(p);
    for (auto _ : state)
        benchmark::DoNotOptimize(raw2temp(*raw, tags));
    state.SetItemsProcessed(state.iterations() * raw->W * raw->H);
}
BENCHMARK(BM_Raw2Temp640x480)->Unit(benchmark::kMillisecond);

// The worst case for the table: counts spread over the whole 16-bit range.
void BM_Raw2Temp640x480FullRange(benchmark::State& state)
{
    RawThermal raw;
    raw.W = 640;
    raw.H = 480;
    raw.data.resize(640 * 480);
    uint32_t x = 12345;
    for (auto& v : raw.data) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<uint16_t>(x >> 16);
    }
    const TagMap tags = {{"Emissivity", 0.95}, {"ObjectDistance", "1.0 m"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(raw2temp(raw, tags));
}
BENCHMARK(BM_Raw2Temp640x480FullRange)->Unit(benchmark::kMillisecond);

// Many callers at once (GUI, build worker, thumbnail tasks), cold caches:
// every thread analyzes every photo and must get the serial answer.
void BM_AnalyzeManyThreads(benchmark::State& state)
{
    if (!have_photos(state))
        return;
    std::vector<fs::path> usable;
    std::vector<Finding> expected;
    for (const auto& p : photos()) {
        try {
            expected.push_back(analyze(p));
            usable.push_back(p);
        } catch (const std::exception&) {
        }
    }
    const int threads = static_cast<int>(state.range(0));
    std::atomic<int> wrong{0};
    for (auto _ : state) {
        state.PauseTiming();
        radiometric_internal::clear_caches();
        state.ResumeTiming();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (size_t k = 0; k < usable.size(); ++k) {
                    const size_t j = (k + static_cast<size_t>(t)) % usable.size();
                    const Finding f = analyze(usable[j]);
                    if (f.sp1 != expected[j].sp1 || f.camera != expected[j].camera || f.date != expected[j].date)
                        ++wrong;
                }
            });
        }
        for (auto& th : pool)
            th.join();
    }
    if (wrong)
        state.SkipWithError("a thread got another photo's answer");
    state.SetItemsProcessed(state.iterations() * threads * static_cast<int64_t>(usable.size()));
}
BENCHMARK(BM_AnalyzeManyThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
