// The analytics section of a 100-finding job: each chart (targets: a chart
// within 100 ms, a trend card within 15 ms) and the whole analytics step of
// a draft, from the open workbook to the section written twice (target:
// 2 s), with the workbook opened once.
//   bench_analytics_charts [benchmark options]
//   bench_analytics_charts --gallery FOLDER   (the pictures and section of a
//                                             6- and a 100-finding job)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "analytics/analytics_charts.h"
#include "analytics/calendar.h"
#include "office/xlsx_reader.h"
#include "report/analytics_section.h"
#include "report/marker_overlay.h"
#include "report/severity_matrix.h"
#include "report/workbook_reader.h"
#include "synth/workbook_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr;
using kvr::synth::WorkbookBuilder;

constexpr int FINDINGS = 100;

fs::path temp_dir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "kvr-bench-analytics-charts";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

analytics::ChartFonts fonts()
{
    const auto& f = report::overlay_fonts();
    return {f.regular, f.bold};
}

// Three year sheets of n assets, each with a photo name.
fs::path make_workbook(int n, const fs::path& path)
{
    {
        WorkbookBuilder wb;
        for (const int year : {2026, 2025, 2024}) {
            auto& s = wb.add_sheet("IR Scan " + std::to_string(year));
            s.row(1, {std::string("Site Name:"), std::string("Riverside")});
            s.row(2, {std::string("Company:"), std::string("Acme, Inc.")});
            s.row(3, {std::string("Inspection Date:"), std::string("2026-11-18")});
            s.row(5, {std::string("KVR Infrared No."), std::string("Room / Location"),
                      std::string("Equipment Label"), std::string("IR Photo"), std::string("Comments"),
                      std::string("Severity"), std::string("Criticality")});
            for (int i = 0; i < n; ++i)
                s.row(6 + i, {double(1000 + i), std::string("Room ") + std::to_string(i % 9),
                              std::string("Panel LP-") + std::to_string(i), std::string("IR_") + std::to_string(i),
                              std::string(), double(1 + (i * 7 + year * (i % 3)) % 10), double(1 + (i * 3) % 10)});
        }
        wb.save(path);
    }
    return path;
}

const fs::path& workbook()
{
    static const fs::path path = make_workbook(FINDINGS, temp_dir() / "three_years.xlsx");
    return path;
}

// The findings of a job over the workbook's rows: one photograph per row,
// delta-T spread over every tier.
std::vector<report::ReportFinding> findings_for(const report::WorkbookData& data)
{
    std::vector<report::ReportFinding> findings;
    for (std::size_t i = 0; i < data.rows.size(); ++i) {
        report::ReportFinding f;
        f.kvr = data.rows[i].kvr;
        f.row = data.rows[i];
        f.row_index = i;
        f.stem = data.rows[i].photo;
        f.deltaT = static_cast<double>((i * 13) % 50);
        findings.push_back(f);
    }
    return findings;
}

// The analytics step of a draft into `work`; returns the section's path.
std::optional<fs::path> analytics_step(const fs::path& xlsx, const report::WorkbookData& data,
                                       const std::vector<report::ReportFinding>& findings, const fs::path& work)
{
    office::XlsxWorkbook book = office::XlsxWorkbook::open(xlsx);
    std::vector<std::optional<fs::path>> cards;
    auto in = report::_analytics_input(book, data.rows, findings, data.props, std::nullopt, work, cards);
    const int months = report::reinspection_months(in.nfpa_rows, data.props);
    if (auto ics = analytics::_write_reinspection_ics(work, report::calendar_event(data.props), months))
        in.ics_name = ics->filename().string();
    report::render_analytics_section(work / "analytics.docx", in);
    return report::render_analytics_section(work / "analytics.docx", in);
}

std::vector<report::InventoryRow> rows(int n)
{
    std::vector<report::InventoryRow> out;
    for (int i = 0; i < n; ++i) {
        report::InventoryRow r;
        r.kvr = std::to_string(1000 + i);
        r.sev = std::to_string(1 + (i * 7) % 10);
        r.crit = std::to_string(1 + i % 10);
        r.label = "Panel LP-" + std::to_string(i);
        out.push_back(r);
    }
    return out;
}

void BM_SeverityMatrix(benchmark::State& state)
{
    const auto flagged = rows(FINDINGS);
    const auto extra = rows(20);
    for (auto _ : state)
        benchmark::DoNotOptimize(report::severity_matrix_png(flagged, temp_dir() / "m.png", std::nullopt, extra));
}
BENCHMARK(BM_SeverityMatrix)->Unit(benchmark::kMillisecond);

void BM_Dashboard(benchmark::State& state)
{
    const std::map<std::string, int> counts{
        {"Repair Immediately", 12}, {"Repair Required", 30}, {"Potential Problem", 28}, {"Reference Only", 30}};
    for (auto _ : state)
        benchmark::DoNotOptimize(analytics::_dashboard_png(counts, temp_dir() / "d.png", fonts()));
}
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond);

void BM_WatchListChart(benchmark::State& state)
{
    analytics::AssetYears years;
    std::vector<analytics::ChartItem> items;
    for (int i = 0; i < 12; ++i) {
        const std::string k = std::to_string(i);
        for (int y = 2021; y <= 2026; ++y)
            years[k][y] = 1 + (i + y) % 10;
        items.push_back({k, "Panel", "Room", 8, 4, 4, {}});
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(analytics::_watchlist_trend_png(items, years, temp_dir() / "w.png", {}, fonts()));
}
BENCHMARK(BM_WatchListChart)->Unit(benchmark::kMillisecond);

void BM_TrendCard(benchmark::State& state)
{
    const std::map<int, double> years{{2022, 2}, {2023, 4}, {2024, 5}, {2025, 7}, {2026, 9}};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            analytics::_asset_trend_card_png("1001", "Main switchboard incomer", years, temp_dir() / "c.png", {}, fonts()));
}
BENCHMARK(BM_TrendCard)->Unit(benchmark::kMillisecond);

// What the draft does between reading the workbook and measuring the front
// matter: the analytics input with its trend cards, the calendar file and
// the section rendered twice.
void BM_AnalyticsStep100(benchmark::State& state)
{
    office::XlsxWorkbook wb = office::XlsxWorkbook::open(workbook());
    const report::WorkbookData data = report::read_excel(wb);
    const auto findings = findings_for(data);
    const fs::path work = temp_dir() / "work";
    fs::create_directories(work);
    for (auto _ : state)
        benchmark::DoNotOptimize(analytics_step(workbook(), data, findings, work));
}
BENCHMARK(BM_AnalyticsStep100)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes the charts and the section of a 6- and a 100-finding job into
// <folder>/6 and <folder>/100, for a person to look at.
int gallery(const fs::path& folder)
{
    for (const int n : {6, 100}) {
        const fs::path dir = folder / std::to_string(n);
        fs::create_directories(dir);
        const fs::path xlsx = make_workbook(n, dir / "job.xlsx");
        const report::WorkbookData data = report::read_excel(xlsx);
        const auto findings = findings_for(data);
        const auto docx = analytics_step(xlsx, data, findings, dir);
        std::printf("%s\n", docx ? docx->c_str() : "(no section)");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    report::overlay_fonts();
    if (argc == 3 && std::string(argv[1]) == "--gallery")
        return gallery(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(temp_dir());
    return 0;
}
