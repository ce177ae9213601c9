// One inspection sheet from a finding: its context, the two pictures, the
// filled .docx. Target: under 40 ms a sheet apart from the thermal overlay
// picture itself, which BM_OverlayPart measures alone; and a long report
// must not hold its sheets in memory (each goes to its own file).
#include <sys/resource.h>

#include <cmath>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include "decode/dispatch.h"
#include "report/marker_overlay.h"
#include "report/report_contexts.h"
#include "report/template_sources.h"
#include "synth/flir_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::report;

const fs::path k_sheet = fs::path(KVR_TEMPLATE_DIR) / "report_page1.docx";

struct Job {
    QTemporaryDir tmp;
    fs::path dir;
    ReportFinding finding;
    ReportProperties props;

    Job()
    {
        dir = tmp.path().toStdString();
        // A FLIR E5-sized photograph (320 x 240) with a 640 x 480 daylight
        // picture, as most electrical inspections bring.
        kvr::synth::FlirPhotoDesc desc;
        desc.width = 320;
        desc.height = 240;
        desc.field = [](int x, int y) {
            const double r2 = (x - 200.0) * (x - 200.0) + (y - 90.0) * (y - 90.0);
            return 24.0 + 0.02 * y + 48.0 * std::exp(-r2 / 600.0);
        };
        desc.daylight = QImage(640, 480, QImage::Format_RGB32);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                desc.daylight.setPixel(x, y, qRgb(x * 255 / 640, 90 + (x * y) % 40, y * 255 / 480));
        kvr::synth::write_flir_jpeg(desc, dir / "FLIR0132.jpg");
        desc.daylight.save(QString::fromStdString((dir / "vis_FLIR0132.jpg").string()), "JPEG", 88);

        finding.path = dir / "FLIR0132.jpg";
        finding.stem = "FLIR0132";
        finding.visual = dir / "vis_FLIR0132.jpg";
        finding.camera = "FLIR E5";
        finding.date = "2026-06-01 10:42:17";
        InventoryRow row;
        row.kvr = "KVR-0412";
        row.label = "Main switchboard MSB-1 feeder 7 to MCC-3 (bottling line 2 conveyors)";
        row.loc = "Building 2, electrical room E-214";
        row.rating = "600V, 800A";
        row.sev = "8";
        row.comments = "Phase A 612A, phase B 640A, phase C 598A.";
        finding.row = row;
        props.company = "Smith & Sons Holdings Ltd";
        props.report_title = "Infrared Electrical Inspection Report";
        props.extra["brand_company"] = "Northwind Thermal Services";
    }
};

// The whole sheet: hottest pixel, overlay picture, clean daylight copy,
// context, render and save.
void BM_SheetWithOverlay(benchmark::State& state)
{
    Job job;
    int i = 0;
    for (auto _ : state) {
        const fs::path out = job.dir / "sheets" / ("_sheet_" + std::to_string(++i) + ".docx");
        benchmark::DoNotOptimize(render_sheet_docx(job.finding, job.props, out, k_sheet));
        state.PauseTiming();
        fs::remove_all(job.dir / "sheets");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SheetWithOverlay)->Unit(benchmark::kMillisecond);

// The overlay picture alone, as the sheet makes it: the temperature field,
// its hottest pixel and the drawn and encoded picture.
void BM_OverlayPart(benchmark::State& state)
{
    Job job;
    for (auto _ : state) {
        const auto field = kvr::decode::_temp_field(job.finding.path);
        const auto hot = hottest_pixel(*field);
        benchmark::DoNotOptimize(render_marker_overlay(job.finding.path,
                                                       {kvr::analyzer::Marker::spot(hot->first, hot->second)},
                                                       kvr::analyzer::RenderOptions{}, job.dir / "overlay.png",
                                                       std::nullopt));
    }
}
BENCHMARK(BM_OverlayPart)->Unit(benchmark::kMillisecond);

// Many sheets in a row: the memory the process holds must not grow with
// their number (reported as the peak resident size after the run).
void BM_ManySheetsMemory(benchmark::State& state)
{
    Job job;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 1; i <= n; ++i)
            render_sheet_docx(job.finding, job.props, job.dir / "many" / ("_sheet_" + std::to_string(i) + ".docx"),
                              k_sheet);
        state.PauseTiming();
        fs::remove_all(job.dir / "many");
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["s_per_sheet"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ManySheetsMemory)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    // Text on the overlay needs a GUI application (offscreen is enough).
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
