// The dialogs' speed goals on the project's 2-core machine: Options opens in
// 150 ms, a site history of 150,000 scans opens in 1 s, a feedback body of
// five 8 MiB files is built in 0.3 s. Offscreen unless QT_QPA_PLATFORM says
// otherwise.

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDeadlineTimer>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTableWidget>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/feedback_sender.h"
#include "app/options_dialog.h"
#include "app/site_history.h"
#include "bench/app/throwaway_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

double since_ms(Clock::time_point start)
{
    // A double-based duration keeps fractions of a millisecond that a cast to whole milliseconds
    // would drop.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pumps events in slices of up to 5 ms, because the platform reports a window exposed only through
// the event loop. It also returns when the 10 s run out, so a window that never shows appears as a
// time of about 10,000 ms, not as an error.
void wait_exposed(QWidget& w)
{
    QDeadlineTimer deadline(10000);
    while (!(w.windowHandle() && w.windowHandle()->isExposed()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QTemporaryDir& scratch()
{
    // Created on first use and shared by the benchmarks that need files, so their file names must
    // differ. The folder is removed when the process exits normally.
    static QTemporaryDir dir;
    return dir;
}

void BM_OptionsOpens(benchmark::State& state)
{
    kvr::app::AppSettings settings;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Built anew each round inside the clock. It is destroyed only after the time has been
        // set, so tearing it down is not counted.
        kvr::app::OptionsDialog dialog(nullptr, settings);
        dialog.setStyleSheet(kvr::app::current_qss());
        dialog.show();
        wait_exposed(dialog);
        // Manual time is given in seconds: 150 ms is passed as 0.15.
        state.SetIterationTime(since_ms(start) / 1000.0);
    }
}
BENCHMARK(BM_OptionsOpens)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 150,000 scans: 15,000 assets of one site with ten yearly scans each, plus
// a second small site; read from the file as the menu entry does.
void BM_SiteHistoryOpens(benchmark::State& state)
{
    const std::filesystem::path file =
        std::filesystem::path(scratch().path().toStdString()) / "scan_history.json";
    {
        // The inner block frees the history and its JSON text before timing starts, and closes the
        // file, which flushes it for the loader.
        kvr::analytics::ScanHistory h;
        auto& site = h["Big Plant"];
        for (int a = 0; a < 15000; ++a) {
            auto& list = site["A-" + std::to_string(a)];
            // The month stays within 1 to 9, so the fixed "0" before it always gives two digits.
            // Asset 10 in year 3 gets 2018-02-15, a delta of (70 + 9) % 50 * 0.5 = 14.5 and 43.0.
            for (int y = 0; y < 10; ++y)
                list.push_back({std::to_string(2015 + y) + "-0" + std::to_string(1 + a % 9) + "-15",
                                (a * 7 + y * 3) % 50 * 0.5, 40.0 + y});
        }
        h["Small Site"]["1"] = {{"2024-01-01", 2.0, 30.0}};
        QFile out(QString::fromStdString(file.string()));
        out.open(QIODevice::WriteOnly);
        out.write(QByteArray::fromStdString(kvr::analytics::scan_history_json(h).dump()));
    }
    const kvr::units::Units units{"F", "m"};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto history = kvr::app::load_site_history(QString::fromStdString(file.string()));
        kvr::app::SiteHistoryDialog dialog(nullptr, std::move(history), units);
        // Selected by name so that the row counter below describes the large site whichever one
        // the dialog starts with.
        dialog.site_box()->setCurrentText(QStringLiteral("Big Plant"));
        dialog.show();
        wait_exposed(dialog);
        state.SetIterationTime(since_ms(start) / 1000.0);
        state.counters["rows"] = dialog.grid()->rowCount();
    }
}
BENCHMARK(BM_SiteHistoryOpens)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Building the multipart body of five 8 MiB attachments, read from disk.
void BM_FeedbackBody(benchmark::State& state)
{
    QStringList paths;
    for (int i = 0; i < kvr::app::MAX_FILES; ++i) {
        const QString path = scratch().filePath(QStringLiteral("attach%1.bin").arg(i));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // Each file is filled with its own letter, and closes at the end of its round, before the
        // timed loop.
        f.write(QByteArray(kvr::app::MAX_BYTES, char('a' + i)));
        paths << path;
    }
    const kvr::app::FeedbackMessage m{QStringLiteral("Subject"), QStringLiteral("Body"), {}};
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<kvr::app::FeedbackFile> files;
        for (const QString& p : paths)
            files.push_back({QFileInfo(p).fileName(), {}, p});
        const QByteArray body = kvr::app::multipart_body(
            kvr::app::feedback_fields(m, QStringLiteral("x@y.test"), QStringLiteral("Linux")),
            files, kvr::app::new_boundary());
        benchmark::DoNotOptimize(body.data());
        state.SetIterationTime(since_ms(start) / 1000.0);
        // Five files of 8 MiB should give slightly over 40, the excess being fields and part
        // headers.
        state.counters["body_MiB"] = double(body.size()) / 1048576.0;
    }
}
BENCHMARK(BM_FeedbackBody)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    // Comes first because QApplication reads the platform variable when constructed; being
    // destroyed last, its folder outlives the application.
    const kvr::bench::ThrowawayProfile profile;
    kvr::app::KvrApplication app(argc, argv);
    kvr::app::apply_theme(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
