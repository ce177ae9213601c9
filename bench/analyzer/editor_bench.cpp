// The editor's interactive costs at the two common sensor sizes: a repaint
// while a marker is dragged, a level/span or palette change, an emissivity
// step, opening a photo (prefetched and cold) and Save + Next.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QMouseEvent>
#include <QPixmap>

#include "analyzer/image_loader.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "analyzer/widgets/thermal_canvas.h"
#include "synth/flir_writer.h"

namespace {

namespace fs = std::filesystem;
using kvr::analyzer::ThermalAnalyzer;
using kvr::analyzer::ThermalCanvas;

// A FLIR photo of the given size with a spot and a box, written once.
fs::path photo(int w, int index = 0)
{
    // Keyed by width and index, so each combination is written once per process and later calls
    // only look up the path. A new process writes the files again.
    static std::map<std::pair<int, int>, fs::path> made;
    const auto key = std::make_pair(w, index);
    if (auto it = made.find(key); it != made.end())
        return it->second;
    kvr::synth::FlirPhotoDesc desc;
    desc.width = w;
    desc.height = w * 3 / 4;
    // A slope plus 40-pixel tiles that add 0 to 6 degrees. For index 0 the pixel (100, 50) gets 20
    // + 2 + 1.5 + 3 = 26.5. The index raises the whole field by one degree per step, so photos of
    // one size differ in content.
    desc.field = [index](int x, int y) {
        return 20.0 + index + 0.02 * x + 0.03 * y + ((x / 40 + y / 40) % 7);
    };
    // Positions scale with the width: at 640 the spot is at (320, 240), the middle of the picture,
    // and at 1280 it is at (640, 480). The area comes last because BM_DragRepaint takes the last
    // marker as its box.
    desc.tools = {kvr::synth::MeasurementTool::spot(w / 2, w * 3 / 8),
                  kvr::synth::MeasurementTool::area(w / 8, w / 8, w / 4, w / 5)};
    const fs::path out =
        fs::temp_directory_path() / ("kvr_bench_editor_" + std::to_string(w) + "_" + std::to_string(index) + ".jpg");
    kvr::synth::write_flir_jpeg(desc, out);
    made[key] = out;
    return out;
}

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// A canvas showing the photo's field at its natural size, with a box.
struct CanvasAt {
    explicit CanvasAt(int w)
    {
        const auto info = kvr::analyzer::load_image(photo(w));
        // The extra TOP_MARGIN leaves the picture its full w by w * 3 / 4 pixels, 640 by 480 for
        // the smaller size.
        canvas.resize(w, w * 3 / 4 + ThermalCanvas::TOP_MARGIN);
        canvas.set_data(info.temp, QImage());
        canvas.load_markers(kvr::analyzer::camera_markers(info.tags));
        // Asks for the rendered picture once here, so that the first rendering falls outside the
        // timed loops.
        canvas.rendered_image();
    }
    ThermalCanvas canvas;
};

void BM_DragRepaint(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    CanvasAt c(w);
    // This is the box only as long as photo() lists the area after the spot; the centre below is
    // computed from its rect.
    const auto& box = c.canvas.markers().back();
    const QPointF centre = c.canvas.to_widget({(box.rect[0] + box.rect[2]) / 2, (box.rect[1] + box.rect[3]) / 2});
    QMouseEvent press(QEvent::MouseButtonPress, centre, c.canvas.mapToGlobal(centre), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // The press starts the drag and no release follows, so every move in the loop belongs to the
    // same drag.
    QApplication::sendEvent(&c.canvas, &press);
    QPixmap target(c.canvas.size());
    int step = 0;
    for (auto _ : state) {
        // The x offset runs from -10 to 9 and then starts again, so each move lands somewhere
        // other than the one before while staying near the centre.
        const QPointF at = centre + QPointF((step++ % 20) - 10, 3);
        // A move event names no button as its cause but reports the left one as held, as Qt does
        // during a real drag.
        QMouseEvent move(QEvent::MouseMove, at, c.canvas.mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&c.canvas, &move);
        c.canvas.render(&target);
    }
}
BENCHMARK(BM_DragRepaint)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_LevelSpanChange(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    CanvasAt c(w);
    QPixmap target(c.canvas.size());
    int step = 0;
    for (auto _ : state) {
        // The low end cycles from 20.0 to 24.5 in half degrees and the width stays at 15, so each
        // iteration sets a span that differs from the previous one.
        const double lo = 20.0 + (step++ % 10) * 0.5;
        c.canvas.set_span(lo, lo + 15);
        c.canvas.render(&target);
    }
}
BENCHMARK(BM_LevelSpanChange)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_PaletteChange(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    CanvasAt c(w);
    QPixmap target(c.canvas.size());
    const char* names[] = {"Iron", "Rainbow", "Arctic", "White-hot", "Black-hot"};
    int step = 0;
    for (auto _ : state) {
        // Cycling through five names means that no iteration asks for the palette set just before
        // it.
        c.canvas.set_palette(names[step++ % 5]);
        c.canvas.render(&target);
    }
}
BENCHMARK(BM_PaletteChange)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_EmissivityStep(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    ThermalAnalyzer win;
    win.resize(1400, 900);
    win.open_path(qpath(photo(w)));
    QApplication::processEvents();
    // The spin box is found by its accessible name, and the loop below dereferences the result.
    // Renaming the control in the window therefore means changing the text here too.
    QDoubleSpinBox* emis = nullptr;
    for (auto* s : win.findChildren<QDoubleSpinBox*>())
        if (s->accessibleName() == QStringLiteral("Emissivity"))
            emis = s;
    QPixmap target(win.canvas()->size());
    int step = 0;
    for (auto _ : state) {
        // Values cycle from 0.80 to 0.89. A spin box signals only a changed value, so setting the
        // same one again would leave out the work being measured.
        emis->setValue(0.80 + (step++ % 10) * 0.01);
        win.canvas()->render(&target);
    }
}
BENCHMARK(BM_EmissivityStep)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// Opening a photo whose neighbour read already ran (the load cache holds it).
void BM_OpenPrefetched(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const QString a = qpath(photo(w, 0));
    const QString b = qpath(photo(w, 1));
    ThermalAnalyzer win;
    win.resize(1400, 900);
    // Both photos are opened once before the loop, so that the timed opens find them already read.
    win.open_path(a);
    win.open_path(b);
    QApplication::processEvents();
    int step = 0;
    for (auto _ : state) {
        win.open_path(step++ % 2 ? a : b);
        QApplication::processEvents();
        win.canvas()->rendered_image();
    }
}
BENCHMARK(BM_OpenPrefetched)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCold(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const QString a = qpath(photo(w, 0));
    ThermalAnalyzer win;
    win.resize(1400, 900);
    for (auto _ : state) {
        state.PauseTiming();
        // Emptying the cache and renewing the file's time both happen while the clock is paused.
        // Without them, iterations after the first could be served from an earlier read.
        kvr::analyzer::clear_load_cache();
        fs::last_write_time(photo(w, 0), fs::file_time_type::clock::now());
        state.ResumeTiming();
        win.open_path(a);
        QApplication::processEvents();
        win.canvas()->rendered_image();
    }
}
BENCHMARK(BM_OpenCold)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

// One spot placed, then Next: the save through ExifTool and the next open.
void BM_SaveAndNext(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    // Photos 2 and 3 are used by this benchmark alone. It saves into its files, and the other
    // benchmarks need photos 0 and 1 unchanged.
    const QString a = qpath(photo(w, 2));
    const QString b = qpath(photo(w, 3));
    ThermalAnalyzer win;
    win.resize(1400, 900);
    win.set_nav({a, b});
    win.open_path(a);
    QApplication::processEvents();
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ThermalCanvas* c = win.canvas();
        c->set_mode(QStringLiteral("spot"));
        // The spot moves along x from 10 to 59 at y 10 and then starts again. Placing it is
        // paused, so only the save and the next open are timed.
        const QPointF at = c->to_widget({10.0 + step % 50, 10.0});
        QMouseEvent press(QEvent::MouseButtonPress, at, c->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(c, &press);
        c->set_markers({});  // keeps the photo small and the spot count below the limit
        state.ResumeTiming();
        // Photo a is open at the start, so step 0 goes to b and step 1 back to a: each call leaves
        // one photo for the other.
        win.open_in_place(step++ % 2 ? a : b);
        QApplication::processEvents();
    }
}
// Real time is reported because ExifTool works in a separate process, whose CPU time would not be
// counted here.
BENCHMARK(BM_SaveAndNext)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The platform plugin is chosen when QApplication is constructed, so this must come first. The
    // benchmarks then run without a display, unless the caller has set a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
