/*
 * Times build_findings over 100 synthetic FLIR photographs and, for comparison, a plain loop that
 * analyses each photograph and extracts its daylight picture. Both benchmarks share one lazily
 * built job: a temporary folder of photographs, marker files for half of them, and the inventory
 * rows that name them. Each iteration clears the decoder's caches first, so a later round does not
 * profit from an earlier one. The gap between the two results is what the build adds to the bare
 * reading.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "decode/dispatch.h"
#include "decode/radiometric_internal.h"
#include "report/build_findings.h"
#include "synth/flir_writer.h"

namespace {

namespace fs = std::filesystem;
// The benchmark names and the division by 100 rely on this value. Files run from IR_1000 to
// IR_1099, and the floor benchmark rebuilds the same names from it.
constexpr int PHOTOS = 100;

// 100 copies of one writer photograph (160x120 with a daylight picture),
// each with its own asset number, and half of them with edited markers.
struct Job {
    // Owns the folder and deletes it when the shared job is destroyed at exit, so dir is valid
    // just as long as this member lives.
    QTemporaryDir tmp;
    fs::path dir;
    std::vector<kvr::report::InventoryRow> rows;

    Job()
    {
        dir = tmp.path().toStdString();
        kvr::synth::FlirPhotoDesc desc;
        desc.width = 160;
        desc.height = 120;
        desc.field = [](int x, int y) { return 20.0 + 0.2 * x + 0.1 * y; };
        desc.tools = {kvr::synth::MeasurementTool::spot(80, 60), kvr::synth::MeasurementTool::area(10, 10, 50, 40)};
        desc.annotations = {{"KVR Infrared No.", "0"}};
        desc.daylight = QImage(640, 480, QImage::Format_RGB888);
        desc.daylight.fill(QColor(90, 120, 150));
        // Encoded once and written 100 times: the photographs differ in name alone and all carry
        // the number "0" inside. The distinct number comes from row.kvr.
        const std::string bytes = kvr::synth::flir_jpeg_bytes(desc);
        for (int i = 0; i < PHOTOS; ++i) {
            const std::string name = "IR_" + std::to_string(1000 + i);
            const fs::path p = dir / (name + ".jpg");
            FILE* f = std::fopen(p.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            // Even numbers get a marker file, 50 in all. Its spot at (30, 40) and its box differ
            // from the camera's own tools set above.
            if (i % 2 == 0) {
                FILE* s = std::fopen((dir / (name + ".kvr.json")).c_str(), "wb");
                const std::string side =
                    R"({"Location": "Room", "_markers": [{"type": "spot", "x": 30, "y": 40},)"
                    R"( {"type": "box", "rect": [5, 5, 60, 50]}], "_render": {"palette": "Iron"}})";
                std::fwrite(side.data(), 1, side.size(), s);
                std::fclose(s);
            }
            kvr::report::InventoryRow row;
            row.kvr = std::to_string(i);
            row.photo = name;
            rows.push_back(row);
        }
    }
};

// Called before the timed loops, so writing the photographs is not measured.
Job& job()
{
    static Job j;
    return j;
}

void BM_BuildFindings100(benchmark::State& state)
{
    Job& j = job();
    kvr::report::BuildFindingsOptions options;
    options.log = [](const std::string&) {};
    for (auto _ : state) {
        // Inside the timed loop, so its small cost is counted. Without it the second and third
        // rounds could reuse readings from the first.
        kvr::decode::radiometric_internal::clear_caches();
        auto findings = kvr::report::build_findings(j.dir, j.rows, options);
        benchmark::DoNotOptimize(findings.data());
    }
}
// Time per iteration / 100 = cost per photograph.
BENCHMARK(BM_BuildFindings100)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: one reading and one daylight extraction per photograph.
void BM_AnalyzeAndDaylight100(benchmark::State& state)
{
    Job& j = job();
    QTemporaryDir out;
    // Every round uses the same 100 output names, so the folder does not grow with the iterations.
    const fs::path od = out.path().toStdString();
    for (auto _ : state) {
        kvr::decode::radiometric_internal::clear_caches();
        for (int i = 0; i < PHOTOS; ++i) {
            const fs::path p = j.dir / ("IR_" + std::to_string(1000 + i) + ".jpg");
            auto f = kvr::decode::analyze_any(p);
            benchmark::DoNotOptimize(f.sp1);
            auto v = kvr::decode::embedded_visual(p, od / ("vis_" + std::to_string(i) + ".jpg"));
            benchmark::DoNotOptimize(v);
        }
    }
}
BENCHMARK(BM_AnalyzeAndDaylight100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The application object is created first and outlives the run, because the job and its Qt objects
// are built inside the benchmarks.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
