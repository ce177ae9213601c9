#include <cmath>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QTemporaryDir>

#include "report/marker_overlay.h"
#include "synth/flir_writer.h"

namespace {

using kvr::analyzer::Marker;
using kvr::decode::TempMatrix;
using kvr::report::OverlaySource;

// A 640x480 scene: warm background, a hot spot and sensor noise.
double scene(int x, int y)
{
    static std::mt19937 rng(42);
    static std::normal_distribution<double> noise(0.0, 0.3);
    const double r2 = (x - 400.0) * (x - 400.0) + (y - 200.0) * (y - 200.0);
    return 22.0 + 0.01 * y + 45.0 * std::exp(-r2 / 2000.0) + noise(rng);
}

OverlaySource source()
{
    OverlaySource s;
    s.temp = TempMatrix{640, 480, {}};
    s.temp.data.resize(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            s.temp.at(x, y) = scene(x, y);
    s.date_time_original = "2024:05:01 13:05:00";
    return s;
}

const std::vector<Marker> markers = {Marker::box(340, 150, 470, 260), Marker::spot(100, 400)};

// Drawing only: rendering, resizing, markers, panel and scale bar.
void BM_DrawOverlay640(benchmark::State& state)
{
    const OverlaySource s = source();
    for (auto _ : state) {
        QImage img = kvr::report::draw_marker_overlay(s, markers, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(img.constBits());
    }
}
BENCHMARK(BM_DrawOverlay640)->Unit(benchmark::kMillisecond);

// PNG encoding of the 1100x825 picture at zlib levels 0..9 (file size in KiB).
void BM_EncodePng(benchmark::State& state)
{
    const QImage img = kvr::report::draw_marker_overlay(source(), markers, std::nullopt, std::nullopt);
    QTemporaryDir dir;
    const auto out = std::filesystem::path(dir.path().toStdString()) / "out.png";
    for (auto _ : state)
        kvr::report::save_overlay_png(img, out, static_cast<int>(state.range(0)));
    state.counters["KiB"] = static_cast<double>(std::filesystem::file_size(out)) / 1024.0;
}
BENCHMARK(BM_EncodePng)->Arg(0)->Arg(1)->Arg(3)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// The whole call on a FLIR photograph from our writer: temperatures (cached
// raw image after the first round), tags, drawing and the PNG file.
void BM_RenderMarkerOverlayFile(benchmark::State& state)
{
    QTemporaryDir dir;
    kvr::synth::FlirPhotoDesc desc;
    desc.width = 640;
    desc.height = 480;
    desc.field = scene;
    const std::filesystem::path photo = std::filesystem::path(dir.path().toStdString()) / "IR_1.jpg";
    kvr::synth::write_flir_jpeg(desc, photo);
    const auto out = std::filesystem::path(dir.path().toStdString()) / "out.png";
    for (auto _ : state)
        kvr::report::render_marker_overlay(photo, markers, std::nullopt, out, std::nullopt);
}
BENCHMARK(BM_RenderMarkerOverlayFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
