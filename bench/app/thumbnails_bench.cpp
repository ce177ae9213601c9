// 300 photographs added to Import & Pair: how soon the first thumbnail shows,
// when the last thumbnail and every ExifTool look-up are in, and the longest
// stall of the event loop meanwhile (goal under 100 ms). The floor is the
// time ExifTool alone needs for the 300 pairing look-ups, one
// request each, measured again right before every run so that a machine
// whose load changes compares like with like; all background work should
// finish within that floor plus 20 %. The counters are medians over the
// runs, the stalls the worst of them; idle_stall is the longest stall of an
// idle event loop just before each run, the share of the machine's other
// load in max_stall.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "analyzer/image_state.h"
#include "app/import_pair_dialog.h"
#include "app/photo_thumbnails.h"
#include "bench/app/throwaway_profile.h"
#include "decode/flir_native.h"
#include "decode/radiometric.h"
#include "decode/radiometric_internal.h"
#include "support/test_support.h"
#include "synth/flir_writer.h"
#include "synth/workbook_builder.h"

namespace {

namespace fs = std::filesystem;
constexpr int PHOTOS = 300;
constexpr int MARKED = 20;

struct Fixture {
    kvr::test::TempDir dir;
    QStringList photos;
    QString workbook;
};

// ExifTool itself answering every pairing look-up in turn, in milliseconds
// (the in-process FLIR reader is off meanwhile, so the floor stays
// ExifTool's).
double exiftool_floor(const QStringList& photos)
{
    const bool native = kvr::decode::flir_native::enabled();
    kvr::decode::flir_native::set_enabled(false);
    struct Restore {
        bool on;
        ~Restore() { kvr::decode::flir_native::set_enabled(on); }
    } restore{native};
    QElapsedTimer t;
    t.start();
    for (const QString& p : photos)
        (void)kvr::app::extract_keys(p);
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// An event loop ticking every millisecond until `done` says so (asked at
// every tick with the time since start), waiting as the application does: a loop polling for events
// would take a core from ExifTool on a small machine. It keeps the longest
// gap between two ticks, how long a window would have stalled meanwhile.
class StallWatch {
public:
    explicit StallWatch(std::function<bool(qint64 elapsed_ns)> done) : m_done(std::move(done))
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const qint64 now = elapsed_ns();
            m_max_gap = std::max(m_max_gap, now - m_last_tick);
            m_last_tick = now;
            if (m_done(now))
                m_loop.quit();
        });
    }
    void start()
    {
        m_clock.start();
        m_ticker.start();
    }
    void run()
    {
        m_loop.exec();
        m_ticker.stop();
    }
    qint64 elapsed_ns() const { return m_clock.nsecsElapsed(); }
    // Something that blocked the loop outside it (a call made before run)
    // counts as a stall too.
    void add_stall(qint64 ns) { m_max_gap = std::max(m_max_gap, ns); }
    double longest_gap_ms() const { return static_cast<double>(m_max_gap) / 1e6; }

private:
    std::function<bool(qint64)> m_done;
    QElapsedTimer m_clock;
    QEventLoop m_loop;
    QTimer m_ticker;
    qint64 m_last_tick = 0;
    qint64 m_max_gap = 0;
};

// The longest stall of an event loop with nothing to do for `ms`: what the
// machine's other load alone costs the window meanwhile.
double idle_stall(int ms)
{
    StallWatch watch([ms](qint64 ns) { return ns > ms * 1000000LL; });
    watch.start();
    watch.run();
    return watch.longest_gap_ms();
}

// CPU time so far in milliseconds: of the whole process, or of this thread.
double cpu_ms(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Dropped at the end of main, which removes the 300 photographs.
std::unique_ptr<Fixture> g_fixture;

Fixture& fixture()
{
    if (!g_fixture) {
        g_fixture = std::make_unique<Fixture>();
        Fixture* fx = g_fixture.get();
        kvr::synth::WorkbookBuilder b;
        auto& s = b.add_sheet("Inventory");
        s.row(1, {std::string("KVR Infrared No."), std::string("Room / Location"),
                  std::string("IR Photo")});
        for (int i = 0; i < PHOTOS; ++i) {
            const std::string asset = std::to_string(1000 + i);
            s.row(static_cast<std::size_t>(i + 2), {asset, std::string("Room ") + asset, std::string()});
            kvr::synth::FlirPhotoDesc desc;
            desc.width = 320;
            desc.height = 240;
            desc.field = [i](int x, int y) { return 20.0 + (x + y + i) % 40; };
            desc.annotations = {{"Asset No.", asset}};
            const fs::path path = fx->dir / ("IR_" + std::to_string(5000 + i) + ".jpg");
            kvr::synth::write_flir_jpeg(desc, path);
            if (i < MARKED) {
                kvr::analyzer::EditorState state;
                state.markers = std::vector<kvr::analyzer::Marker>{
                    kvr::analyzer::Marker::box(40, 40, 200, 160), kvr::analyzer::Marker::spot(100, 100)};
                (void)kvr::analyzer::write_state_to_jpeg(path, state);
            }
            fx->photos << QString::fromStdString(path.string());
        }
        const fs::path wb = fx->dir / "inventory.xlsx";
        b.save(wb);
        fx->workbook = QString::fromStdString(wb.string());
        // Starts the ExifTool daemon.
        (void)kvr::app::extract_keys(fx->photos.first());
    }
    return *g_fixture;
}

void BM_AddPhotos(benchmark::State& state)
{
    Fixture& fx = fixture();
    std::vector<double> first_ms, all_ms, floor_ms, ratio, add_call_ms, cpu, gui_cpu;
    double stall_ms = 0, idle_stall_ms = 0;
    for (auto _ : state) {
        floor_ms.push_back(exiftool_floor(fx.photos));
        idle_stall_ms = std::max(idle_stall_ms, idle_stall(1000));
        auto view = std::make_unique<kvr::app::ImportPairDialog>();
        view->resize(1400, 900);
        view->show();
        view->load_excel_path(fx.workbook, false);
        QCoreApplication::processEvents();

        qint64 first = -1;
        StallWatch watch([&](qint64) { return view->background_idle(); });
        // The first thumbnail is visible when the first tray icon changes.
        QObject::connect(view->tray()->model(), &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                             if (first < 0 && (roles.isEmpty() || roles.contains(Qt::DecorationRole)))
                                 first = watch.elapsed_ns();
                         });
        const double cpu0 = cpu_ms(RUSAGE_SELF), gui0 = cpu_ms(RUSAGE_THREAD);
        watch.start();
        view->add_photo_paths(fx.photos);
        const qint64 after_add = watch.elapsed_ns();
        first = -1;
        watch.run();
        const qint64 all = watch.elapsed_ns();
        cpu.push_back(cpu_ms(RUSAGE_SELF) - cpu0);
        gui_cpu.push_back(cpu_ms(RUSAGE_THREAD) - gui0);
        watch.add_stall(after_add);
        first_ms.push_back(static_cast<double>(first) / 1e6);
        all_ms.push_back(static_cast<double>(all) / 1e6);
        ratio.push_back(all_ms.back() / floor_ms.back());
        stall_ms = std::max(stall_ms, watch.longest_gap_ms());
        add_call_ms.push_back(static_cast<double>(after_add) / 1e6);
        state.SetIterationTime(all_ms.back() / 1000.0);
        view.reset();
    }
    state.counters["first_thumb_ms"] = median(first_ms);
    state.counters["all_done_ms"] = median(all_ms);
    state.counters["exiftool_floor_ms"] = median(floor_ms);
    state.counters["all_vs_floor"] = median(ratio);
    state.counters["max_stall_ms"] = stall_ms;
    state.counters["idle_stall_ms"] = idle_stall_ms;
    state.counters["add_call_ms"] = median(add_call_ms);
    // Our process's CPU time until all is done (ExifTool's own not counted),
    // and the GUI thread's share of it.
    state.counters["cpu_ms"] = median(cpu);
    state.counters["gui_cpu_ms"] = median(gui_cpu);
}
BENCHMARK(BM_AddPhotos)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The background work of BM_AddPhotos one piece at a time on this thread,
// per photo: the quick picture of every photo, the marked picture of the
// marked ones, and the pairing keys (in the tray's batches of 40).
void BM_ThumbnailParts(benchmark::State& state)
{
    Fixture& fx = fixture();
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> quick, marked, keys;
    for (auto _ : state) {
        kvr::decode::radiometric_internal::clear_caches();
        auto t0 = clock::now();
        for (const QString& p : fx.photos)
            benchmark::DoNotOptimize(kvr::app::quick_thumbnail(p));
        quick.push_back(ms(clock::now() - t0) / PHOTOS);
        t0 = clock::now();
        for (int i = 0; i < MARKED; ++i)
            benchmark::DoNotOptimize(kvr::app::marked_thumbnail(fx.photos[i]));
        marked.push_back(ms(clock::now() - t0) / MARKED);
        t0 = clock::now();
        for (qsizetype from = 0; from < fx.photos.size(); from += 40)
            benchmark::DoNotOptimize(kvr::app::extract_keys(fx.photos.mid(from, 40)));
        keys.push_back(ms(clock::now() - t0) / PHOTOS);
    }
    state.counters["quick_ms"] = median(quick);
    state.counters["marked_ms"] = median(marked);
    state.counters["keys_ms"] = median(keys);
}
BENCHMARK(BM_ThumbnailParts)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // The view saves its job in the settings store.
    const kvr::bench::ThrowawayProfile profile;
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture.reset();
    return 0;
}
