// Writes the report's thermal pictures for the shared camera samples and for
// writer photographs with markers near the edges, in both units and with the
// switch combinations that matter, so a person can look at them:
//   bench_report_overlay_gallery [out-folder]   (default /tmp/kvr-look/overlay)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QFont>
#include <QGuiApplication>
#include <QPainter>

#include "analyzer/image_loader.h"
#include "decode/dispatch.h"
#include "decode/radiometric.h"
#include "report/marker_overlay.h"
#include "synth/flir_writer.h"

namespace fs = std::filesystem;
using kvr::analyzer::Marker;
using kvr::analyzer::OverlayShow;
using kvr::analyzer::RenderOptions;
using kvr::report::OverlaySource;

namespace {

// Collects what the drawing needs from one photograph. Temperatures are required and their absence
// throws; tags are optional, so a failure there leaves the range or date at its default and the
// picture is still drawn.
OverlaySource load(const fs::path& photo, const fs::path& logo)
{
    OverlaySource s;
    auto t = kvr::decode::_temp_field(photo);
    if (!t)
        throw kvr::report::NoRadiometricData();
    s.temp = std::move(*t);
    try {
        const auto tags = kvr::decode::_tags(photo);
        s.camera_range = kvr::decode::camera_display_range(tags);
        // The key is tested before the lookup because tags is const and the lookup cannot add a
        // missing entry.
        if (tags.contains("DateTimeOriginal") && tags["DateTimeOriginal"].is_string())
            s.date_time_original = tags["DateTimeOriginal"].get<std::string>();
    } catch (const std::exception&) {
    }
    s.logo = logo;
    return s;
}

// Draws and writes one picture, then prints its path. The unit is "C" or "F" for temperatures,
// while the second unit stays at "m".
void save(const OverlaySource& s, const std::vector<Marker>& m, const RenderOptions& r, const std::string& unit,
          const fs::path& out)
{
    kvr::report::save_overlay_png(kvr::report::draw_marker_overlay(s, m, r, kvr::units::Units{unit, "m"}), out);
    std::printf("%s\n", out.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin when constructed.
    // It replaces a value set by the caller.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/kvr-look/overlay");
    fs::create_directories(out);
    std::printf("fonts: regular '%s', bold '%s', found %d\n", qPrintable(kvr::report::overlay_fonts().regular),
                qPrintable(kvr::report::overlay_fonts().bold), kvr::report::overlay_fonts().found);

    // A contractor logo with transparency.
    QImage logo(600, 200, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the transparent background has to be filled in.
    logo.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is saved.
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(20, 90, 200));
        p.setPen(Qt::NoPen);
        p.drawEllipse(10, 10, 180, 180);
        QFont f(kvr::report::overlay_fonts().bold);
        f.setPixelSize(110);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(200, 0, 400, 200), Qt::AlignVCenter, QStringLiteral("ACME"));
    }
    // Written before the first load(), since each source carries just this path and not the
    // picture.
    const fs::path logo_path = out / "logo_source.png";
    logo.save(QString::fromStdString(logo_path.string()));

    // Real photographs with the camera's own measurement tools, or a spot on
    // the hottest pixel when the camera stored none.
    const fs::path samples = fs::path(KVR_SAMPLES_DIR) / "flir";
    // Without the samples folder the writer pictures below are still made.
    if (fs::is_directory(samples)) {
        for (const auto& e : fs::directory_iterator(samples)) {
            // The comparison is case-sensitive, so a file ending in ".JPG" is passed over.
            if (!e.is_regular_file() || e.path().extension() != ".jpg")
                continue;
            // One sample that cannot be read or drawn is reported and the loop goes on to the
            // next.
            try {
                const OverlaySource s = load(e.path(), logo_path);
                std::vector<Marker> m = kvr::analyzer::camera_markers(kvr::decode::_tags(e.path()));
                if (m.empty()) {
                    const auto mm = kvr::decode::matrix_measurements(s.temp);
                    m.push_back(Marker::spot(mm->hot_xy.first, mm->hot_xy.second));
                }
                // Spaces become underscores in the output name: "test image" turns into
                // "test_image", which also meets the test for the extra Fahrenheit picture.
                std::string stem = e.path().stem().string();
                for (char& c : stem)
                    if (c == ' ')
                        c = '_';
                save(s, m, {}, "C", out / ("sample_" + stem + "_C.png"));
                if (stem == "FLIR0132" || stem == "test_image")
                    save(s, m, {}, "F", out / ("sample_" + stem + "_F.png"));
            } catch (const std::exception& ex) {
                std::printf("skip %s: %s\n", e.path().c_str(), ex.what());
            }
        }
    }

    // Writer photograph: markers on the edges and corners.
    const fs::path photo = out / "writer_edges.jpg";
    kvr::synth::FlirPhotoDesc desc;
    desc.width = 160;
    desc.height = 120;
    // A gentle ramp with a narrow hot spot centred on (120, 30), where the value is 24 + 6 + 2.4 +
    // 40 = 72.4.
    desc.field = [](int x, int y) {
        const double d2 = (x - 120.0) * (x - 120.0) + (y - 30.0) * (y - 30.0);
        return 24.0 + 0.05 * x + 0.08 * y + 40.0 * std::exp(-d2 / 60.0);
    };
    desc.date = QDateTime(QDate(2024, 5, 1), QTime(0, 7));
    kvr::synth::write_flir_jpeg(desc, photo);
    const OverlaySource s = load(photo, logo_path);
    // The last pixel is (159, 119). The first box touches the right edge, the second the left and
    // bottom edges, three spots sit in corners and the last lies on the hot centre.
    const std::vector<Marker> edges = {Marker::box(100, 10, 159, 50), Marker::box(0, 90, 60, 119),
                                       Marker::spot(159, 0),          Marker::spot(0, 119),
                                       Marker::spot(159, 119),        Marker::spot(120, 30)};
    for (double scale : {0.5, 0.8, 1.0, 1.6, 3.0}) {
        RenderOptions r;
        r.overlay_scale = scale;
        // Ten times the scale, cut to a whole number: 0.5 gives "5" and 1.6 gives "16". Scales
        // that differ in the second decimal would share a name and overwrite each other.
        const std::string tag = std::to_string(static_cast<int>(scale * 10));
        save(s, edges, r, "C", out / ("writer_edges_S" + tag + "_C.png"));
        save(s, edges, r, "F", out / ("writer_edges_S" + tag + "_F.png"));
    }
    // The name becomes part of the file name, so it must be unique among the combinations.
    struct Combo {
        const char* name;
        OverlayShow show;
    };
    OverlayShow off;
    // Names each switch in turn. A switch added to OverlayShow later keeps its default here until
    // it is listed, and thumb, copied from this, inherits that too.
    off.box = off.spot = off.max = off.min = off.avg = off.panel = off.scale = off.logo = off.labels = false;
    // Starts from the defaults and adds the two values, unlike thumb, which starts from everything
    // off.
    OverlayShow min_avg;
    min_avg.min = min_avg.avg = true;
    OverlayShow no_labels;
    no_labels.labels = false;
    OverlayShow thumb = off;  // the Import & Pair thumbnail: markers only
    thumb.box = thumb.spot = thumb.max = true;
    for (const Combo& c : {Combo{"all_off", off}, Combo{"min_avg", min_avg}, Combo{"no_labels", no_labels},
                           Combo{"thumbnail", thumb}}) {
        RenderOptions r;
        r.show = c.show;
        save(s, edges, r, "C", out / (std::string("writer_") + c.name + ".png"));
    }
    // The limit of 50 falls inside the fixed 20 to 70 span and is passed within about 7 pixels of
    // the hot centre, which the box surrounds. The centre at 72.4 lies above the span, and the
    // spot at (20, 60) reads about 29.8, below the limit.
    RenderOptions iso;
    iso.palette = "Rainbow";
    iso.isotherm = kvr::analyzer::Isotherm{"above", 50.0, std::nullopt};
    iso.lo = 20.0;
    iso.hi = 70.0;
    save(s, {Marker::box(100, 10, 140, 50), Marker::spot(20, 60)}, iso, "C", out / "writer_rainbow_isotherm.png");
    return 0;
}
