// The report build on a 100-photo job: the draft stage's own work (all but
// the one measuring conversion, which is left out by giving no converter)
// and the merge of 100 filled sheets. Peak memory is the process's maximum
// resident set. The LibreOffice conversion times are measured by hand with
// kvr-report (they dominate a real build).
//
// Uses the Sample Job made by the build: its workbook, and its six photos
// copied under 100 names.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/temp_folder.h"
#include "report/docx_assembly.h"
#include "report/report_build.h"

namespace fs = std::filesystem;
using namespace kvr::report;

namespace {

const fs::path kBin = KVR_BIN_DIR;

double peak_mb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

struct Job {
    fs::path dir;
    fs::path photos;
    explicit Job(int n)
    {
        dir = kvr::base::make_temp_folder("kvr_bench_build_");
        photos = dir / "photos";
        fs::create_directories(photos);
        std::vector<fs::path> sources;
        for (const auto& e : fs::directory_iterator(kBin / "Sample Job" / "Photos"))
            sources.push_back(e.path());
        std::sort(sources.begin(), sources.end());
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IR_%04d.jpg", 2000 + i);
            fs::copy_file(sources[static_cast<std::size_t>(i) % sources.size()], photos / name);
        }
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // Work folders land here, so the merge benchmark finds its own.
        fs::create_directories(dir / "tmp");
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    ~Job()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// KVR_BENCH_LOG=1 prints the build's log lines with the seconds since the
// first one, which shows where a build spends its time.
BuildOptions quiet_options()
{
    BuildOptions o;
    o.log = [](const std::string&) {};
    if (const char* v = std::getenv("KVR_BENCH_LOG"); v && *v == '1') {
        o.log = [start = std::chrono::steady_clock::now()](const std::string& line) {
            const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
            std::fprintf(stderr, "%7.2f  %s\n", t.count(), line.c_str());
        };
    }
    o.pdf.soffice = "kvr-no-such-soffice";  // the measuring conversion is not ours
    o.templates = locate_templates(kBin);
    return o;
}

void BM_DraftStage100Photos(benchmark::State& state)
{
    Job job(100);
    const BuildOptions o = quiet_options();
    for (auto _ : state)
        build_parts(kBin / "Sample Job" / "Riverside Inventory.xlsx", job.photos, {}, job.dir / "out" / "R.pdf", o);
    state.counters["peak_MB"] = peak_mb();
}
// The sheets are drawn on worker threads: CPU time is the whole process's.
BENCHMARK(BM_DraftStage100Photos)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

// The filled pieces of a 100-photo draft, kept from one build, merged again.
void BM_Merge100Sheets(benchmark::State& state)
{
    Job job(100);
    // A build's work folder goes away at its end: copy the pieces out while
    // the build logs its last sheet.
    BuildOptions o = quiet_options();
    const fs::path pieces = job.dir / "pieces";
    fs::create_directories(pieces);
    o.log = [&](const std::string& line) {
        // The merge runs right after the last sheet line; copy every piece then.
        if (line.rfind("  page 100/100", 0) != 0)
            return;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            if (e.path().filename().string().rfind("kvr_build_", 0) == 0)
                for (const auto& f : fs::directory_iterator(e.path()))
                    if (f.path().extension() == ".docx")
                        fs::copy_file(f.path(), pieces / f.path().filename(), fs::copy_options::overwrite_existing);
    };
    build_parts(kBin / "Sample Job" / "Riverside Inventory.xlsx", job.photos, {}, job.dir / "out" / "R.pdf", o);
    std::vector<fs::path> sheets;
    for (const auto& e : fs::directory_iterator(pieces))
        if (e.path().filename().string().rfind("_sheet_", 0) == 0)
            sheets.push_back(e.path());
    std::sort(sheets.begin(), sheets.end());
    if (sheets.size() != 100) {
        state.SkipWithError("could not collect the 100 sheet pieces");
        return;
    }
    // The back piece is rendered after that log line, so it is left out.
    for (auto _ : state)
        merge_docx(pieces / "front.docx", sheets, std::nullopt, job.dir / "merged.docx");
    state.counters["merged_MB"] = static_cast<double>(fs::file_size(job.dir / "merged.docx")) / 1e6;
    state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_Merge100Sheets)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
