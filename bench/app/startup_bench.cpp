// Start-up to a shown main window: the goal is under 1.5 s on the project's
// 2-core machine. Runs offscreen unless QT_QPA_PLATFORM says otherwise
// (DISPLAY=:99 QT_QPA_PLATFORM=xcb measures a real X server).
//
// Reported: app_init_ms, the QApplication with its theme (once per
// process), cold_ms, the first window including font and style warm-up,
// and the per-iteration time of later, warm windows.

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>

#include "app/app_settings.h"
#include "app/app_startup.h"
#include "app/main_window.h"
#include "bench/app/throwaway_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

double g_app_init_ms = 0;

// Builds the window exactly as start-up does and waits until the platform
// says it is on screen.
double open_and_show_ms()
{
    const auto start = Clock::now();
    std::unique_ptr<kvr::app::MainWindow> window = kvr::app::open_main_window();
    QDeadlineTimer deadline(10000);
    while (!(window->windowHandle() && window->windowHandle()->isExposed()) &&
           !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    window.reset();
    QCoreApplication::processEvents();
    return ms;
}

void BM_StartupToShownWindow(benchmark::State& state)
{
    static double cold_ms = -1;
    if (cold_ms < 0)
        cold_ms = open_and_show_ms();
    for (auto _ : state) {
        const double ms = open_and_show_ms();
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["app_init_ms"] = g_app_init_ms;
    state.counters["cold_ms"] = cold_ms;
    state.counters["cold_total_ms"] = g_app_init_ms + cold_ms;
}
BENCHMARK(BM_StartupToShownWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    // No welcome and no update check either.
    const kvr::bench::ThrowawayProfile profile;
    {
        kvr::app::AppSettings settings;
        settings.set(QStringLiteral("general/onboarding_shown"), true);
        settings.set(QStringLiteral("updates/auto_check"), false);
        settings.sync();
    }

    const auto start = Clock::now();
    kvr::app::prepare_process();
    kvr::app::_install_crash_net();
    kvr::app::KvrApplication app(argc, argv);
    kvr::app::apply_theme(app);
    g_app_init_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
