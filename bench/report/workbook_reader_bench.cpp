// Reading a large client inventory: 5,000 asset rows x 22 columns of shared
// strings. Besides time, the counters give the bytes allocated at the peak
// of a read and the bytes the parsed sheet keeps, against the size of the
// sheet's XML, so that memory can be seen to follow the rows kept.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <sstream>

#include <benchmark/benchmark.h>

#include "office/xlsx_reader.h"
#include "office/zip_package.h"
#include "report/workbook_reader.h"
#include "synth/workbook_builder.h"

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(std::size_t n)
{
    if (!g_tracking.load(std::memory_order_relaxed))
        return;
    const long long live = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
    long long peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

}  // namespace

// Size-prefixed blocks so that delete knows what it frees.
void* operator new(std::size_t n)
{
    auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
    if (!p)
        throw std::bad_alloc();
    *p = n;
    note_alloc(n);
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept
{
    if (!q)
        return;
    auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
    if (g_tracking.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<long long>(*p));
    std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace {

std::filesystem::path fixture(std::size_t rows) { return kvr::synth::cached_large_inventory(rows); }

double xml_bytes(const std::filesystem::path& path)
{
    auto pkg = kvr::office::ZipPackage::open(path);
    double total = 0;
    for (const auto& name : pkg.names())
        if (name.find("worksheets/") != std::string::npos || name.find("sharedStrings") != std::string::npos)
            total += static_cast<double>(pkg.get(name).size());
    return total;
}

void BM_read_excel(benchmark::State& state)
{
    const auto path = fixture(static_cast<std::size_t>(state.range(0)));
    std::ostringstream sink;
    kvr::report::ReadExcelOptions opt;
    opt.current_year = 2025;
    opt.diagnostics = &sink;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto data = kvr::report::read_excel(path, opt);
        rows = data.rows.size();
        benchmark::DoNotOptimize(data);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_read_excel)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// One read of the sheet alone: peak allocation during the read and what the
// parsed sheet keeps, in MB, beside the uncompressed XML it came from.
void BM_sheet_memory(benchmark::State& state)
{
    const auto path = fixture(static_cast<std::size_t>(state.range(0)));
    double peak = 0, kept = 0;
    g_tracking = true;
    for (auto _ : state) {
        const long long base = g_live.load();
        g_peak.store(base);
        auto wb = kvr::office::XlsxWorkbook::open(path);
        const auto& sheet = wb.sheet(0);
        benchmark::DoNotOptimize(sheet);
        kept = static_cast<double>(g_live.load() - base);
        peak = static_cast<double>(g_peak.load() - base);
    }
    g_tracking = false;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["kept_MB"] = kept / 1e6;
    state.counters["xml_MB"] = xml_bytes(path) / 1e6;
}
BENCHMARK(BM_sheet_memory)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
