/*
 * Times thermal rendering on a synthetic 640x480 frame: the palette mapping alone, the mapping
 * with an isotherm, and the calculation of the display span. Each benchmark builds its frame
 * before the loop, and the two mapping runs also compute their span there, so neither cost enters
 * their figures. DoNotOptimize keeps the compiler from dropping results that nothing reads.
 */
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "analyzer/thermal_render.h"

namespace {

using kvr::decode::TempMatrix;

// A 640x480 scene: warm background, a hot spot and sensor noise.
TempMatrix scene()
{
    TempMatrix m;
    m.W = 640;
    m.H = 480;
    m.data.resize(static_cast<size_t>(m.W) * m.H);
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (int y = 0; y < m.H; ++y)
        for (int x = 0; x < m.W; ++x) {
            // Peaks at x 400, y 200 with 22 + 2 + 45 = 69 before noise; 100 pixels away the spot
            // adds only 45 * exp(-5), about 0.3.
            const double r2 = (x - 400.0) * (x - 400.0) + (y - 200.0) * (y - 200.0);
            m.at(x, y) = 22.0 + 0.01 * y + 45.0 * std::exp(-r2 / 2000.0) + noise(rng);
        }
    return m;
}

void BM_TempToRgbIronPlateau(benchmark::State& state)
{
    const TempMatrix m = scene();
    const auto [lo, hi] = kvr::analyzer::auto_span(m);
    for (auto _ : state) {
        QImage img = kvr::analyzer::temp_to_rgb(m, "Iron", lo, hi);
        benchmark::DoNotOptimize(img.constBits());
    }
}
BENCHMARK(BM_TempToRgbIronPlateau)->Unit(benchmark::kMillisecond);

void BM_TempToRgbWithIsotherm(benchmark::State& state)
{
    const TempMatrix m = scene();
    const auto [lo, hi] = kvr::analyzer::auto_span(m);
    const kvr::analyzer::Isotherm iso{"above", 40.0, std::nullopt};
    for (auto _ : state) {
        QImage img = kvr::analyzer::temp_to_rgb(m, "Iron", lo, hi, true, iso);
        benchmark::DoNotOptimize(img.constBits());
    }
}
BENCHMARK(BM_TempToRgbWithIsotherm)->Unit(benchmark::kMillisecond);

void BM_AutoSpan(benchmark::State& state)
{
    const TempMatrix m = scene();
    for (auto _ : state)
        benchmark::DoNotOptimize(kvr::analyzer::auto_span(m));
}
BENCHMARK(BM_AutoSpan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
