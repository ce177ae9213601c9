// Filling one inspection sheet: build its context, place the thermal overlay
// and the visible photograph, write the .docx. Target: under 40 ms a sheet.
#include <benchmark/benchmark.h>

#include <QColor>
#include <QImage>
#include <QRandomGenerator>

#include <filesystem>

#include "office/docx_template.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::office;

const fs::path k_sheet = fs::path(KVR_TEMPLATE_DIR) / "report_page1.docx";

struct Pictures {
    fs::path dir, overlay, visible;
    Pictures()
    {
        dir = fs::temp_directory_path() / "kvr_bench_docx";
        fs::create_directories(dir);
        overlay = dir / "overlay_FLIR0132.png";
        visible = dir / "img_FLIR0132_visual.jpg";
        // A thermal overlay as the renderer writes it (640 x 480 PNG with
        // sensor noise, so it compresses like a real one) and a visible
        // photograph re-encoded for Word (2048 x 1536 JPEG, quality 92,
        // about the size of a real one).
        QImage ir(640, 480, QImage::Format_RGB32);
        auto* rng = QRandomGenerator::global();
        for (int y = 0; y < ir.height(); ++y)
            for (int x = 0; x < ir.width(); ++x)
                ir.setPixel(x, y, qRgb(x * 255 / 640, rng->bounded(40) + 60, y * 255 / 480));
        ir.save(QString::fromStdString(overlay.string()), "PNG");
        QImage vis(2048, 1536, QImage::Format_RGB32);
        for (int y = 0; y < vis.height(); ++y)
            for (int x = 0; x < vis.width(); ++x)
                vis.setPixel(x, y, qRgb(x / 8, y / 6, 128 + rng->bounded(24)));
        vis.save(QString::fromStdString(visible.string()), "JPEG", 92);
    }
    ~Pictures() { fs::remove_all(dir); }
};

Context sheet_context(const Pictures& pics)
{
    return Context{
        {"report_title", "Infrared Electrical Inspection Report"},
        {"company_name", "Smith & Sons Holdings Ltd"},
        {"inspection_date", "2026-06-01"},
        {"site_location", "400 Quay Street, Port Ellis"},
        {"kvr_no", "KVR-0412"},
        {"fault_rating", RichText(RichRun{.text = "Repair Immediately", .color = "C00000", .bold = true, .size = 32,
                                          .font = "Calibri"})},
        {"equipment_label", "Main switchboard MSB-1 feeder 7 to MCC-3"},
        {"image_title", "FLIR0132.jpg"},
        {"image_date", "2026-06-01 10:42:17"},
        {"camera_model", "FLIR E5"},
        {"location", "Building 2, electrical room E-214"},
        {"label", "Main switchboard MSB-1 feeder 7 to MCC-3"},
        {"equipment_type", "Molded case circuit breaker"},
        {"rating", "800A 600V"},
        {"problem", "Phase B line-side lug 22.1 C above phases A and C."},
        {"recommendation", "De-energise, clean and re-torque the phase B lug."},
        {"action", "Work order raised"},
        {"sp1", "58.1 \xC2\xB0""C"},
        {"sp2", ""},
        {"bx_max", "80.2 \xC2\xB0""C"},
        {"delta_t", "22.1 \xC2\xB0""C"},
        {"emissivity", "0.95"},
        {"distance", "1.00 m"},
        {"atmospheric_temp", "20.0 \xC2\xB0""C"},
        {"relative_humidity", "50%"},
        {"reference_temp", "20.0 \xC2\xB0""C"},
        {"ext_optics_temp", "20.0 \xC2\xB0""C"},
        {"ext_optics_trans", "1.00"},
        {"lens", "FOL7"},
        {"technician_notes", "Load about 55% of rating. Phase A 612A, phase B 640A, phase C 598A."},
        {"footer_line", "Confidential"},
        {"brand_company", "Northwind Thermal Services"},
        {"brand_phone", "+1 902 555 0142"},
        {"brand_email", "reports@northwind-thermal.example"},
        {"brand_web", "northwind-thermal.example"},
        {"pa_rated", "800A"}, {"pb_rated", "800A"}, {"pc_rated", "800A"},
        {"pa_recorded", "612A"}, {"pb_recorded", "640A"}, {"pc_recorded", "598A"},
        {"n_rated", ""}, {"n_recorded", ""},
        {"ir_image", InlineImage{pics.overlay, 88}},
        {"digital_image", InlineImage{pics.visible, 88}},
        {"trend_spark", ""},
    };
}

// What one sheet of a build costs when the template is read for every sheet.
void BM_RenderSheetFromFile(benchmark::State& state)
{
    Pictures pics;
    const fs::path out = pics.dir / "_sheet_001_FLIR0132.docx";
    for (auto _ : state)
        render_docx(k_sheet, sheet_context(pics), out);
    state.counters["docx_kB"] = static_cast<double>(fs::file_size(out)) / 1024.0;
    state.counters["pictures_kB"] =
        static_cast<double>(fs::file_size(pics.overlay) + fs::file_size(pics.visible)) / 1024.0;
}
BENCHMARK(BM_RenderSheetFromFile)->Unit(benchmark::kMillisecond);

// The same with the template read and checked once for the whole build.
void BM_RenderSheetCompiledOnce(benchmark::State& state)
{
    Pictures pics;
    const DocxTemplate tpl = DocxTemplate::open(k_sheet);
    const fs::path out = pics.dir / "_sheet_001_FLIR0132.docx";
    for (auto _ : state)
        tpl.render_to(sheet_context(pics), out);
}
BENCHMARK(BM_RenderSheetCompiledOnce)->Unit(benchmark::kMillisecond);

// Filling alone, in memory: no pictures, no zip.
void BM_FillSheetTextOnly(benchmark::State& state)
{
    Pictures pics;
    const DocxTemplate tpl = DocxTemplate::open(k_sheet);
    Context ctx = sheet_context(pics);
    ctx["ir_image"] = "";
    ctx["digital_image"] = "";
    for (auto _ : state)
        benchmark::DoNotOptimize(tpl.render(ctx));
}
BENCHMARK(BM_FillSheetTextOnly)->Unit(benchmark::kMicrosecond);

// Writing the filled package alone: deflating the two pictures dominates.
void BM_SaveFilledSheet(benchmark::State& state)
{
    Pictures pics;
    const ZipPackage filled = DocxTemplate::open(k_sheet).render(sheet_context(pics));
    const fs::path out = pics.dir / "_sheet_001_FLIR0132.docx";
    for (auto _ : state)
        filled.save(out);
}
BENCHMARK(BM_SaveFilledSheet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
