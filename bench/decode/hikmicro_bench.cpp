// HikMicro reading speed on writer-made photos (640 x 480 sensor with a
// daylight picture and a CSV export beside one of them): analyze against
// one ExifTool request of the same size, the matrix alone, and a photo whose
// readings come from OCR (cached after the first look).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QGuiApplication>
#include <QImage>

#include "decode/hikmicro.h"
#include "decode/radiometric.h"
#include "synth/hikmicro_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::decode;

struct Photos {
    fs::path dir, raw, csv, ocr;
    Photos()
    {
        char tmpl[] = "/tmp/kvr_hik_bench_XXXXXX";
        dir = ::mkdtemp(tmpl);
        kvr::synth::HikmicroPhotoDesc s;
        s.width = 640;
        s.height = 480;
        s.rules = {{"Image", "Rect", {0, 0, 639, 479}}};
        s.field = [](int x, int y) { return 20.0 + 0.02 * x + 0.01 * y + ((x - 300) * (x - 300) + (y - 200) * (y - 200) < 400 ? 30.0 : 0.0); };
        s.tag_notes = {{"Asset No.", "1001"}, {"Location", "Main switchroom"}};
        s.daylight = QImage(1280, 960, QImage::Format_RGB888);
        s.daylight.fill(Qt::darkCyan);
        s.display_scale = 1;
        raw = dir / "raw.jpg";
        kvr::synth::write_hikmicro_jpeg(s, raw);
        csv = dir / "csv.jpg";
        kvr::synth::write_hikmicro_jpeg(s, csv);
        std::vector<double> t;
        for (uint16_t c : kvr::synth::hikmicro_raw_counts(s))
            t.push_back(kvr::synth::hikmicro_temperature(c));
        std::ofstream(dir / "csv.csv") << kvr::synth::hikmicro_csv(640, 480, t, kvr::synth::HikmicroCsv::Camera);
        s.hdri = false;
        s.width = 160;
        s.height = 120;
        s.display_scale = 2;
        s.overlay = {"R1 Max 29.7", "P1 25.4", "Dt1 4.3"};
        ocr = dir / "ocr.jpg";
        kvr::synth::write_hikmicro_jpeg(s, ocr);
    }
    ~Photos() { fs::remove_all(dir); }
};

Photos& photos()
{
    static Photos p;
    return p;
}

// One ExifTool request on the daemon: the floor under analyze.
void BM_ExifToolRequest(benchmark::State& state)
{
    const std::string arg = exiftool_path_arg(photos().raw);
    for (auto _ : state)
        benchmark::DoNotOptimize(exiftool_run({"-json", "-Make", "-Model", "-SerialNumber", "-LensModel",
                                               "-FocalLength", "-DateTimeOriginal", arg}));
}
BENCHMARK(BM_ExifToolRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeRawMatrix(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hikmicro::analyze(photos().raw));
}
BENCHMARK(BM_AnalyzeRawMatrix)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeCsvExport(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hikmicro::analyze(photos().csv));
}
BENCHMARK(BM_AnalyzeCsvExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// Readings from the burned-in overlay; the first look runs Tesseract,
// every later one is answered from the cache.
void BM_AnalyzeOcrCached(benchmark::State& state)
{
    if (!hikmicro::tesseract_available()) {
        state.SkipWithError("tesseract not found");
        return;
    }
    (void)hikmicro::analyze(photos().ocr);
    for (auto _ : state)
        benchmark::DoNotOptimize(hikmicro::analyze(photos().ocr));
}
BENCHMARK(BM_AnalyzeOcrCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMatrixCsv(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hikmicro::decode_matrix(photos().csv));
}
BENCHMARK(BM_DecodeMatrixCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractVisible(benchmark::State& state)
{
    const fs::path out = photos().dir / "vis.jpg";
    for (auto _ : state)
        benchmark::DoNotOptimize(hikmicro::extract_visible(photos().raw, out));
}
BENCHMARK(BM_ExtractVisible)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The OCR photo's burned-in readings are drawn with fonts.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
