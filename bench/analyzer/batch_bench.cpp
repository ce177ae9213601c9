// "Apply to all" on FLIR 640x480 photos: one photo's palette and range copied
// into each other photo's state (through ExifTool) and annotation sidecar.
// Target: at least 2 photos a second. Google Benchmark's CPU column counts
// this process alone; ExifTool runs as a long-lived child, so the counters
// "cpu_s" (this process and its live children, from /proc) and "wall_s" give
// the whole cost of the timed rounds.
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include "analyzer/display_batch.h"
#include "analyzer/image_state.h"
#include "base/temp_folder.h"
#include "decode/radiometric.h"
#include "synth/flir_writer.h"

namespace {

namespace fs = std::filesystem;
namespace a = kvr::analyzer;

constexpr int PHOTOS = 12;

// Edited photos as a save leaves them: markers and annotations in the
// comment, the labels and markers in the annotation sidecar.
struct Job {
    kvr::base::TempFolder dir{"kvr_bench_batch_"};
    std::vector<fs::path> photos;
    Job()
    {
        for (int i = 0; i < PHOTOS; ++i) {
            kvr::synth::FlirPhotoDesc desc;
            desc.width = 640;
            desc.height = 480;
            desc.field = [i](int x, int y) { return 20.0 + i + 0.02 * x + 0.03 * y + ((x / 40 + y / 40) % 7); };
            desc.tools = {kvr::synth::MeasurementTool::spot(320, 240)};
            desc.daylight = QImage(640, 480, QImage::Format_RGB32);
            desc.daylight.fill(Qt::darkGray);
            const fs::path p = dir.path() / ("IR_" + std::to_string(1000 + i) + ".jpg");
            kvr::synth::write_flir_jpeg(desc, p);
            a::EditorState s;
            s.markers = std::vector<a::Marker>{a::Marker::spot(320, 240), a::Marker::box(40, 40, 200, 160)};
            kvr::decode::Fields f;
            f.set("Asset No.", "K-" + std::to_string(i));
            s.annotations = f;
            (void)a::write_state_to_jpeg(p, s);
            a::AnnotationSidecar side;
            side.annotations = f;
            side._markers = *s.markers;
            (void)a::write_annotation_sidecar(p, side);
            photos.push_back(p);
        }
    }
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double self_cpu()
{
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return seconds(self.ru_utime) + seconds(self.ru_stime);
}

// CPU seconds of the live descendants of `pid` (ExifTool and its perl).
double live_children_cpu(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            // Fields after the command name in parentheses: utime is the 12th, stime the 13th.
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string field;
            double ticks = 0;
            for (int i = 1; i <= 13 && rest >> field; ++i)
                if (i >= 12)
                    ticks += std::stod(field);
            total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) + live_children_cpu(child);
        }
    }
    return total;
}

void BM_ApplyToAll(benchmark::State& state)
{
    Job job;
    int round = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = self_cpu() + live_children_cpu(getpid());
    for (auto _ : state) {
        a::DisplayChoices c;
        c.palette = (round++ % 2) ? "Rainbow" : "Arctic";
        c.range = std::pair{21.0, 44.0};
        int done = 0;
        for (const fs::path& p : job.photos)
            done += a::apply_display_to_photo(p, c).outcome == a::BatchOutcome::done;
        if (done != PHOTOS)
            state.SkipWithError("a photo was not done");
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // The state must have gone into the comment, not the fallback sidecar.
    const std::string last = (round % 2) ? "Arctic" : "Rainbow";
    for (const fs::path& p : job.photos)
        if (fs::exists(a::_state_sidecar(p)) || a::read_state_json(p).value.value("palette", "") != last)
            state.SkipWithError("a state did not reach the photo's comment");
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = self_cpu() + live_children_cpu(getpid()) - cpu0;
    state.counters["photos/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PHOTOS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyToAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kvr::decode::exiftool_stop();
    return 0;
}
